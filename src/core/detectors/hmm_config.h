#pragma once
// Built configuration of the Gaussian hidden Markov model (hmm).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/kernels/clock_rules.h"
#include "core/learners/ew_class_config.h"
#include "core/kernels/seed_rule.h"

namespace kestrune::core {

// Fields in their saved order.
struct HmmCfg {
  std::uint64_t n_features = 0;
  std::uint64_t k = 0;
  Decay decay = Decay::none();
  Covariance covariance = Covariance::full;
  double precision_prior = 0.0;
  double min_periods = 0.0;
  bool learn = true;
  double transition_prior = 1.0;
  std::optional<std::vector<double>> transition;  // k*k, row-major
  std::optional<std::vector<double>> means;       // k*n, state-major
  std::optional<std::vector<double>> covs;        // k*n*n
  std::uint64_t warm_rows = 50;
  SeedRule seed_rule = SeedRule::lloyd;
  std::uint64_t seed = 0;
  // (A, B), each k*k row-major: the time-varying transition coefficients.
  std::optional<std::pair<std::vector<double>, std::vector<double>>> tvtp;
  bool operator==(const HmmCfg&) const = default;
};

}  // namespace kestrune::core
