#pragma once
// Initial centres of a clusterer (kmeans) or of the hmm's states, picked from
// a batch of weighted rows. Pure: reads the rows, owns its random generator.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/kernels/seed_rule.h"

namespace kestrune::core {

using Centres = std::vector<std::vector<double>>;

// SplitMix64; one draw gives (z >> 11) * 2^-53 in [0, 1).
struct SplitMix64 {
  std::uint64_t state = 0;
  std::uint64_t next();
  double uniform();
};

// k centres from `rows` (each of n values) under `rule`; none when there are
// fewer than k rows, or, for `first` without `fallback`, fewer than k
// distinct rows. `w`: the n feature weights of every distance.
std::optional<Centres> seed_centres(std::span<const std::vector<double>> rows,
                                    std::span<const double> weights, std::size_t k, SeedRule rule,
                                    std::uint64_t seed, bool fallback, std::span<const double> w);

// The k-means++ draws from the caller's generator (k <= rows).
Centres seed_kmeanspp(std::span<const std::vector<double>> rows, std::span<const double> weights,
                      std::size_t k, std::span<const double> w, SplitMix64& gen);

}  // namespace kestrune::core
