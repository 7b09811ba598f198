#pragma once
// How a clusterer (kmeans) or the hmm seeds its centres from the first rows.
#include <cstdint>

namespace kestrune::core {

enum class SeedRule : std::uint8_t { first, farthest, kmeanspp, lloyd };

}  // namespace kestrune::core
