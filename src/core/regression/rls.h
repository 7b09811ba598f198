#pragma once
// Exponentially weighted recursive least squares in square-root information
// form: an upper-triangular factor R of the decayed Gram matrix plus the
// decayed ridge prior, shared by all targets, and per target the rotated
// right-hand side u with R beta = u. Rows enter by Givens rotations.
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
#include "core/kernels/scratch.h"
#include "core/kernels/stats.h"

namespace kestrune::core {

struct RlsCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  double ridge = 1.0;  // prior precision: P0 = I / ridge
  std::optional<std::vector<std::vector<double>>> coef_prior;  // n_targets x p
  double min_periods = 0.0;

  // The first failing rule as an error; ok when all pass.
  Status check() const;
  // p: coefficients per target.
  std::size_t width() const { return n_features + (add_intercept ? 1 : 0); }
  bool operator==(const RlsCfg&) const = default;
};

struct Rls {
  // Saved fields, in record order.
  RlsCfg cfg;
  std::vector<double> r;                  // p*p row-major; upper triangle used
  std::vector<std::vector<double>> u;     // n_targets x p
  std::vector<std::vector<double>> beta;  // n_targets x p, intercept first
  double w_sum = 0.0;                     // every row's weight, decayed
  std::vector<double> w_target;           // learned rows' weight per target, decayed
  bool seen = false;
  // The rows a learn rotates in are the calling thread's (rls.cpp).

  static constexpr std::string_view kind = "rls";

  // The model as configured, or the configuration check's message.
  static Result<Rls> build(RlsCfg cfg);

  // Predicts the row (into `values`, NaN where not ready), then learns it;
  // returns w_sum before the row. A row is learned only with w > 0 and every
  // target present.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values) {
    return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
  }
  // The prediction without learning; returns w_sum.
  double score(std::span<const double> x, std::vector<double>& values) const;
  double score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
    return score(x, values);
  }

  // Readiness reads this weight for every target: rls offers no weight per
  // target (w_target weighs the learned rows only).
  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const { return cfg.n_targets; }
  const std::vector<std::vector<double>>& coef() const { return beta; }
  Rls to_state() const { return *this; }

  // A saved model: the schema version, the configuration's check again, the
  // shapes of r, u and beta, then the target weights (an empty list becomes
  // n_targets copies of w_sum). The dispatch has matched the kind.
  static Result<Rls> from_state(std::uint32_t schema_version, Rls saved);
  // The same on the decoded record where it lies (a load then moves it once,
  // into its place); a refused record is left half restored.
  static Status restore_in_place(std::uint32_t schema_version, Rls& saved);

  bool operator==(const Rls&) const = default;
};

}  // namespace kestrune::core
