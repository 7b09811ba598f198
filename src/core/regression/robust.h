#pragma once
// Robust exponentially weighted linear regression, for the huber and quantile
// kinds: each row enters the per-target moments with a Huber weight, or as a
// pseudo-observation of the pinball loss, and the coefficients are re-solved
// from the moments on a cadence.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/scratch.h"
#include "core/kernels/solve.h"
#include "core/kernels/stats.h"

namespace kestrune::core {

struct HuberLoss {
  static constexpr std::string_view name = "huber";
  double delta = 1.5;
  bool operator==(const HuberLoss&) const = default;
};
struct QuantileLoss {
  static constexpr std::string_view name = "quantile";
  double tau = 0.5;
  bool operator==(const QuantileLoss&) const = default;
};
// Saved as a one-entry table keyed by the variant's name.
using RobustLoss = std::variant<HuberLoss, QuantileLoss>;

struct RobustCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  RobustLoss loss;
  double ridge = 1e-6;
  bool standardize = false;
  double min_periods = 0.0;
  double solve_every = 0.0;  // clock units; 0 solves every row
  std::uint32_t max_rows_between_solves = 4294967295u;
  double quantile_eps = 0.001;
  std::optional<double> solve_share;

  // The first failing rule as an error; ok when all pass.
  Status check() const;
  // P: regressor columns (the intercept included).
  std::size_t width() const { return n_features + (add_intercept ? 1 : 0); }
  bool operator==(const RobustCfg&) const = default;
};

struct Robust {
  // Saved fields, in record order.
  RobustCfg cfg;
  std::vector<EwCov> cov;                  // per target, P columns, run trackers off
  std::vector<double> wj;                  // robust weight pushed per target, decayed
  std::vector<double> wobs;                // valid weight of rows carrying the target
  std::vector<std::vector<double>> cross;  // per target: columns x working target
  std::vector<double> ybar;                // mean of the working target
  std::vector<double> sig2;                // residual variance
  std::vector<double> wsig;                // weight behind sig2
  double w_raw = 0.0;                      // every row's raw weight, decayed
  std::optional<std::vector<std::vector<double>>> beta;
  double clock_since_solve = 0.0;
  std::uint32_t rows_since_solve = 0;
  double weight_since_solve = 0.0;
  std::uint64_t solve_failures = 0;
  std::vector<double> ybar_lo;  // may be empty in a saved state

  // Not saved.
  struct Work {
    std::vector<double> x_buf;  // P: the regressor row
    std::vector<double> a;      // the solve's matrix
    std::vector<double> rhs;    // its right-hand side, then the solution
    std::vector<std::size_t> active;
    std::vector<double> d;     // column scales
    std::vector<double> coef;  // one target's new coefficients
    JitteredCholesky fac;
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "robust";

  // The model as configured, or the configuration check's message.
  static Result<Robust> build(RobustCfg cfg);

  // Predicts the row (into `values`, NaN where not ready), then learns it and
  // solves when the cadence says so; returns w_raw before the row.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values) {
    return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
  }
  // The prediction without learning; returns w_raw.
  double score(std::span<const double> x, std::vector<double>& values) const;
  double score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
    return score(x, values);
  }

  // Re-solves every target's coefficients from the moments.
  void solve();

  double effective_weight() const { return w_raw; }
  // Replaces `out` with the valid weight per target; always true.
  bool target_weights_into(std::vector<double>& out) const {
    out.assign(wobs.begin(), wobs.end());
    return true;
  }
  std::uint64_t output_width() const { return cfg.n_targets; }
  const std::optional<std::vector<std::vector<double>>>& coef() const { return beta; }
  Robust to_state() const { return *this; }

  // A saved model: the schema version, the configuration's check again, then
  // the shapes of every per-target part; the run trackers are switched off.
  // The dispatch has matched the kind.
  static Result<Robust> from_state(std::uint32_t schema_version, Robust saved);

  bool operator==(const Robust&) const = default;

 private:
  bool solve_target(std::size_t t, std::vector<double>& out);
};

}  // namespace kestrune::core
