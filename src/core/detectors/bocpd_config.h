#pragma once
// Built configuration of Bayesian online change-point detection (bocpd).
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/result.h"

namespace kestrune::core {

enum class BocpdEmission : std::uint8_t { gaussian, diag, robust };

// Fields in their saved order.
struct BocpdCfg {
  std::uint64_t n_features = 0;
  double hazard = 250.0;  // expected rows between change points
  bool hazard_from_row = false;
  BocpdEmission emission = BocpdEmission::diag;
  std::optional<std::vector<double>> prior_mean;
  double prior_kappa = 1.0;
  std::optional<double> prior_nu;
  std::optional<std::vector<double>> prior_scale;
  double robust_beta = 0.0;
  double prune_below = 1e-6;
  std::uint64_t max_run = 10000;
  double min_periods = 1.0;

  // The first failing rule (checked by the model builder).
  Status check() const;
  bool operator==(const BocpdCfg&) const = default;
};

}  // namespace kestrune::core
