#pragma once
// What every saved model shares: the schema versions a restore reads, the
// refusal texts of a saved state, and the header check every model's
// from_state runs first.
#include <cstdint>
#include <string_view>

#include "codec/result.h"

namespace kestrune::core {

// The current version of saved model states, and the oldest one still read.
inline constexpr std::uint32_t kModelStateSchema = 20;
inline constexpr std::uint32_t kOldestModelStateSchema = 14;

// The refusals of a saved model state, as errors of the ordinary kind.
struct StateError {
  // "state schema version {saved} not supported (current: 20)"
  static Error schema(std::uint32_t saved);
  // "state is for a different model: expected {expected}, found {found}"
  static Error different_model(std::string_view expected, std::string_view found);
  // "invalid state: {text}"
  static Error invalid(std::string_view text);
};

// The saved header's check: a schema version this build reads.
Status check_state_schema(std::uint32_t schema_version);

}  // namespace kestrune::core
