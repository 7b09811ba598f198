#pragma once
// Time-varying linear regression: each target's coefficient vector is the
// hidden state of a Kalman filter, drifting by per-column process noise and
// optionally pulled back towards zero. Rows may be standardised through a
// diagonal scaler first, so the coefficients live in scaled units.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/scaler.h"
#include "core/kernels/scratch.h"
#include "core/kernels/stats.h"

namespace kestrune::core {

struct KalmanCfg {
  // Saved fields, in record order.
  std::uint64_t n_features = 0;
  std::uint64_t n_targets = 0;
  bool add_intercept = false;
  Decay decay;
  std::vector<double> halflife;               // 1 or p entries; process noise when q is absent
  std::optional<std::vector<double>> q;       // p entries: noise per column and clock unit
  std::optional<double> obs_var;              // absent: estimated per target
  double p0 = 1.0;
  bool share_p = false;
  double min_periods = 0.0;
  std::vector<double> revert_halflife = {std::numeric_limits<double>::infinity()};  // 1 or p
  bool standardize = false;

  // The first failing rule as an error; ok when all pass.
  Status check() const;
  // p: coefficients per target (the learned row's width).
  std::size_t width() const { return n_features + (add_intercept ? 1 : 0); }
  bool operator==(const KalmanCfg&) const = default;
};

// The saved form of the model, fields in record order.
struct KalmanV3 {
  KalmanCfg cfg;
  EwDiagWire stats;
  std::vector<std::vector<double>> beta;
  std::vector<std::vector<double>> p;
  std::vector<double> sig2;
  std::vector<double> wsig;
  std::vector<double> wj;
  bool operator==(const KalmanV3&) const = default;
};

struct Kalman {
  // Saved fields, in record order.
  KalmanCfg cfg;
  EwDiag stats;                            // over the p learned-row columns
  std::vector<std::vector<double>> beta;   // n_targets x p, scaled units
  std::vector<std::vector<double>> p;      // p*p each: one, or one per target
  std::vector<double> sig2;
  std::vector<double> wsig;
  std::vector<double> wj;

  // Not saved: the row, its standardised form, P z, the gain, the reversion
  // factors, the column scales and the process noise.
  struct Work {
    std::vector<double> x_buf, z, pz, gain, revert, scales, noise;
  };
  Scratch<Work> work;

  static constexpr std::string_view kind = "kalman";

  // The model as configured, or the configuration check's message.
  static Result<Kalman> build(KalmanCfg cfg);

  // Sizes the work lists to p (a copy or a restored model has none).
  void prepare();
  void resize_buffers() { prepare(); }

  // Predicts the row (into `values`, one per target, NaN where not ready),
  // then learns it; returns the scaler's weight before the row. x holds
  // n_features values, y at least n_targets.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values) {
    return learn(x, y, DecayStep::of(cfg.decay, dt), w, values);
  }
  // The prediction for x at dt clock units after the last learned row,
  // bit for bit what learn would return there; returns the weight.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // One scale per learned-row column (all ones without standardisation).
  std::vector<double> column_scales() const;
  // The coefficients in raw feature units.
  std::vector<std::vector<double>> coef() const;

  double effective_weight() const { return stats.w_sum; }
  // Replaces `out` with the learned weight per target; always true.
  bool target_weights_into(std::vector<double>& out) const {
    out.assign(wj.begin(), wj.end());
    return true;
  }
  std::uint64_t output_width() const { return cfg.n_targets; }
  Kalman to_state() const { return *this; }

  KalmanV3 to_wire() const;
  // The decoded record checked against its own configuration: the scaler's
  // own message, "kalman: state has the wrong shape", or the model.
  static Result<Kalman> from_wire(KalmanV3 wire);
  // A saved model: the schema version, the configuration's check again, then
  // the shapes. The dispatch has matched the kind.
  static Result<Kalman> from_state(std::uint32_t schema_version, KalmanV3 saved);
  // The same for a model record: its wire form goes through the shape checks
  // again, since a state may arrive without the file decoder's.
  static Result<Kalman> from_state(std::uint32_t schema_version, const Kalman& saved) {
    return from_state(schema_version, saved.to_wire());
  }

  bool operator==(const Kalman&) const = default;

 private:
  // The standardised row of x (p entries) with scales as work space.
  void fill_z(std::span<const double> x, std::span<double> scales, std::span<double> z) const;
  // Reversion factors for a span dt; false when no entry can revert.
  bool fill_revert(double dt, std::span<double> r) const;
};

}  // namespace kestrune::core
