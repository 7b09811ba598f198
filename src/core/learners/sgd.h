#pragma once
// Linear model per target learned by one stochastic-gradient step per row:
// six losses, three step-size schedules, gradient clipping, an L2 penalty,
// optional running standardisation of the features (shared by all targets)
// and optional coefficient bounds with a sum, which hold in raw units.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/constraint.h"
#include "core/kernels/optional_box.h"
#include "core/kernels/scaler.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

// The loss and the value its variant carries.
struct SgdLoss {
  enum class Kind : std::uint8_t { squared, huber, quantile, epsilon_insensitive, poisson, logistic };
  Kind kind = Kind::squared;
  double value = 0.0;  // huber: delta; quantile: tau; epsilon_insensitive: eps; else unused

  static SgdLoss squared() { return {Kind::squared, 0.0}; }
  static SgdLoss huber(double delta) { return {Kind::huber, delta}; }
  static SgdLoss quantile(double tau) { return {Kind::quantile, tau}; }
  static SgdLoss epsilon_insensitive(double eps) { return {Kind::epsilon_insensitive, eps}; }
  static SgdLoss poisson() { return {Kind::poisson, 0.0}; }
  static SgdLoss logistic() { return {Kind::logistic, 0.0}; }
  bool operator==(const SgdLoss&) const = default;
};

// The step-size schedule and the power of inverse scaling.
struct LearningRate {
  enum class Kind : std::uint8_t { constant, inv_scaling, ada_grad };
  Kind kind = Kind::constant;
  double power = 0.0;  // inv_scaling only

  static LearningRate constant() { return {Kind::constant, 0.0}; }
  static LearningRate inv_scaling(double power) { return {Kind::inv_scaling, power}; }
  static LearningRate ada_grad() { return {Kind::ada_grad, 0.0}; }
  bool operator==(const LearningRate&) const = default;
};

struct SgdCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  SgdLoss loss;
  double learning_rate = 0.01;
  LearningRate schedule;
  double l2 = 0.0;
  double min_periods = 0.0;
  bool scale_features = false;
  double clip_gradient = 1000.0;  // +inf: no clipping
  OptionalBox<Constraint> constraint;  // with coefficient bounds only: boxed

  // The first failing rule.
  Status check() const;
  // p: coefficients per target, the intercept first.
  std::size_t width() const { return n_features + (add_intercept ? 1 : 0); }
  bool operator==(const SgdCfg&) const = default;
};

// The saved form. Fields in order: cfg, scaler, beta, g2, w_sum, w_target.
struct SgdV3 {
  SgdCfg cfg;
  std::optional<EwDiagWire> scaler;
  std::vector<std::vector<double>> beta;
  std::vector<std::vector<double>> g2;
  double w_sum = 0.0;
  std::vector<double> w_target;
  bool operator==(const SgdV3&) const = default;
};

struct Sgd {
  SgdCfg cfg;
  std::vector<std::vector<double>> beta;  // n_targets x p, in the learned (scaled) units
  std::vector<std::vector<double>> g2;    // n_targets x p with ada_grad, else empty
  std::vector<double> w_target;           // weight of rows with a finite label, decayed
  // p columns, the intercept's included; with scale_features only, so boxed.
  OptionalBox<EwDiag> scaler;
  double w_sum = 0.0;                     // every row's weight, decayed
  // What a row works in is the calling thread's (sgd.cpp).

  static constexpr std::string_view kind = "sgd";

  // The model as configured (starting inside its constraint), or the
  // configuration check's message.
  static Result<Sgd> build(SgdCfg cfg);

  // Predicts the row (into `values`, NaN where a target is not ready), then
  // learns it; returns w_sum before the row. y holds one entry per target.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The prediction without learning, the row standardised with the decay
  // of dt; returns w_sum. Reads the model only (its row buffer is the
  // calling thread's own): safe on many threads at once.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // Per target, the p coefficients in the units of the raw features.
  std::vector<std::vector<double>> coef() const;
  // The same lists end to end into `out` (replaced): nothing is allocated
  // once `out` has its size.
  void coef_into(std::vector<double>& out) const;
  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const { return cfg.n_targets; }

  SgdV3 to_state() const;
  // A saved model: the scaler's own shape, the layout version, then the
  // scaler and AdaGrad sums against the configuration, the shapes, and the
  // target weights (an empty list becomes n_targets copies of w_sum).
  static Result<Sgd> from_state(std::uint32_t schema_version, SgdV3 saved);

  bool operator==(const Sgd&) const = default;

 private:
  // The row as the coefficients see it into `z` (p values, intercept first).
  void fill_row(std::span<const double> x, double decay, std::span<double> z) const;
  // The output of target t for the row z.
  double predict(std::size_t t, std::span<const double> z) const;
  void project_all(std::optional<std::span<const double>> scales, ProjectScratch& project);
};

}  // namespace kestrune::core
