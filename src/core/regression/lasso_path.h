#pragma once
// Elastic-net coefficients for a whole decreasing path of penalties, by
// cyclic coordinate descent on standardised features, from the weighted
// moments of a gap-aware store (live or windowed), warm-started from the
// previous solution.
#include <cstdint>
#include <span>
#include <vector>

#include "core/kernels/ewcov.h"
#include "core/kernels/gaps.h"

namespace kestrune::core {

// Per target, per penalty, p coefficients (the intercept first when there is one).
using PathCoefs = std::vector<std::vector<std::vector<double>>>;

struct PathSettings {
  std::size_t n_features = 0;
  bool add_intercept = false;
  std::span<const double> penalties;  // never increasing
  double l1_ratio = 1.0;
  std::uint32_t max_cd_iters = 100;
  double cd_tol = 1e-10;
  bool pairwise = false;  // feature means per target (pairwise) or per matrix (own rows)
};

// The moments a solve reads: one Gram matrix per entry of `grams` over the p
// learned-row columns, the matrix of each target, the per-target weights, and
// the feature-by-target cross moments.
struct PathMoments {
  std::span<const EwCov> grams;
  std::span<const std::uint64_t> of;
  std::span<const double> weights;
  const Cross* cross = nullptr;
  bool window = false;  // a window view: a target without weight gets NaN, not zeros
};

struct PathWork {
  std::vector<double> sd, r, mu, b;
  std::vector<double> R;      // n x n
  std::vector<double> denom;  // per feature: the diagonal plus the ridge term of a penalty
  std::vector<std::uint8_t> unit;  // per feature: that denominator is exactly 1
};

// Fills `out` (n_targets x P x p) and returns the number of (target, penalty)
// pairs that stopped at the sweep cap without converging. `prev`, when given,
// has the same shape and seeds each target's first penalty.
std::uint64_t solve_lasso_path(const PathSettings& s, const PathMoments& mo, const PathCoefs* prev,
                               PathCoefs& out, PathWork& work);

}  // namespace kestrune::core
