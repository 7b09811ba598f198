#pragma once
// Per-coordinate FTRL-proximal linear learner with L1 and L2 penalties, one
// weight vector per target over a shared feature row; logistic or squared
// loss. Forgetting is lazy per target: a target's accumulators take the decay
// collected since its last label only when it is taught again.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

enum class FtrlLoss : std::uint8_t { logistic, squared };

struct FtrlCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  double alpha = 0.1;  // learning-rate scale
  double beta = 1.0;   // learning-rate smoothing
  double l1 = 0.0;
  double l2 = 1.0;
  double min_periods = 0.0;
  bool strict_binary = false;  // logistic: learn only from labels exactly 0 or 1
  FtrlLoss loss = FtrlLoss::logistic;

  // The first failing rule.
  Status check() const;
  // p: coordinates per target, the intercept first.
  std::size_t width() const { return n_features + (add_intercept ? 1 : 0); }
  // Decay that actually forgets: penalties then scale with the taught weight.
  bool forgets() const;
  bool operator==(const FtrlCfg&) const = default;
};

struct Ftrl {
  // Saved fields, in record order (the saved form is the record itself).
  FtrlCfg cfg;
  std::vector<std::vector<double>> n;     // n_targets x p: squared gradients
  std::vector<std::vector<double>> zz;    // n_targets x p: the z accumulators
  std::vector<std::vector<double>> prox;  // n_targets x p: summed rate increments
  double w_sum = 0.0;                     // every row's weight, decayed
  std::vector<double> w_target;           // weight of rows with a usable label, decayed
  std::vector<double> scale;              // penalty factor per target (forgetting only)
  std::vector<double> w_taught;           // weight taught, decayed at teaching rows only
  std::vector<double> pending;            // decay not yet applied to the target's rows

  // Not saved: the row (intercept first) and one target's weights.
  struct Work {
    std::vector<double> row, weights;
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "ftrl";

  // The model as configured, or the configuration check's message.
  static Result<Ftrl> build(FtrlCfg cfg);

  // Sizes the work buffers (a restored or copied model starts without them).
  void prepare();

  // Predicts the row (into `values`, NaN where a target is not ready), then
  // learns it; returns w_sum before the row. y holds one entry per target.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The prediction without learning or decay (dt is not used); returns w_sum.
  // Reads the model only: safe on many threads at once.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // Per target, the p current weights (intercept first).
  std::vector<std::vector<double>> coef() const;
  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const { return cfg.n_targets; }

  // The saved form: the record itself (the work buffers are not copied).
  Ftrl to_state() const { return *this; }
  // A saved model: the layout version, then the shapes of the accumulators;
  // missing per-target lists are filled from the saved totals.
  static Result<Ftrl> from_state(std::uint32_t schema_version, Ftrl saved);

  bool operator==(const Ftrl&) const = default;

 private:
  // Target k's weight on coordinate j, from the accumulators as they stand.
  double weight_at(std::size_t k, std::size_t j) const;
};

}  // namespace kestrune::core
