#pragma once
// Covariance structure of the class (ew_class) and state (hmm) densities, and
// its spec word reader, which both kinds share (so its message names ew_class).
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/result.h"

namespace kestrune::core {

enum class Covariance : std::uint8_t { full, shared, diagonal };

// "full", "shared" or "diagonal" exactly; otherwise
// "unknown ew_class covariance {quoted} (expected full, shared or diagonal)".
Result<Covariance> parse_covariance(std::string_view word);

}  // namespace kestrune::core
