#pragma once
// Passive-aggressive regression with an epsilon-insensitive loss: a linear
// model per target over a shared row that moves only when a row's error
// exceeds eps, by the smallest step that brings it back to eps (capped or
// softened by c), then back inside its coefficient bounds. The coefficients
// never decay; the decay weighs only the readiness weights.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/constraint.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

enum class PaMode : std::uint8_t { pa, pa1, pa2 };

struct PaCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  PaMode mode = PaMode::pa1;
  double c = 1.0;    // the step cap of pa1, the softening of pa2
  double eps = 0.1;  // insensitivity width
  double min_periods = 0.0;
  std::optional<Constraint> constraint;

  // The first failing rule.
  Status check() const;
  // p: coefficients per target, the intercept first.
  std::size_t width() const { return n_features + (add_intercept ? 1 : 0); }
  bool operator==(const PaCfg&) const = default;
};

struct Pa {
  // Saved fields, in record order (the saved form is the record itself).
  PaCfg cfg;
  std::vector<std::vector<double>> beta;  // n_targets x p, intercept first
  double w_sum = 0.0;                     // every row's weight, decayed
  std::vector<double> w_target;           // weight of rows with a finite label, decayed

  // Not saved: the row (intercept first) and the projection's buffers.
  struct Work {
    std::vector<double> row;
    ProjectScratch project;
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "pa";

  // The model as configured (starting inside its constraint), or the
  // configuration check's message.
  static Result<Pa> build(PaCfg cfg);

  // Sizes the row buffer (a restored or copied model starts without it).
  void prepare();

  // Predicts the row (into `values`, NaN where a target is not ready), then
  // learns it; returns w_sum before the row. y holds one entry per target.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The prediction without learning (dt is not used); returns w_sum. Reads
  // the model only: safe on many threads at once.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  const std::vector<std::vector<double>>& coef() const { return beta; }
  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const { return cfg.n_targets; }

  // The saved form: the record itself (the work buffers are not copied).
  Pa to_state() const { return *this; }
  // A saved model: the layout version, the coefficients' shape, then the
  // target weights (an empty list becomes n_targets copies of w_sum).
  static Result<Pa> from_state(std::uint32_t schema_version, Pa saved);

  bool operator==(const Pa&) const = default;
};

}  // namespace kestrune::core
