#pragma once
// Holt's level-and-trend smoother in continuous clock time, one per target,
// without features: a level, a slope per clock unit and the time since the
// target's last label; the forecast is level + slope x elapsed time. Level
// and slope forget with their own half-lives, so uneven gaps between labels
// weigh by their length.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"

namespace kestrune::core {

struct HoltCfg {
  // Saved fields, in record order.
  std::uint64_t n_targets = 0;
  double level_halflife = 0.0;  // clock units; +inf never forgets
  double trend_halflife = 0.0;  // clock units; +inf: the slope forgets nothing
  double min_periods = 0.0;     // model-wide weight before any output
  bool trend = true;            // false: the slope stays 0

  // The first failing rule.
  Status check() const;
  bool operator==(const HoltCfg&) const = default;
};

struct Holt {
  // Saved fields, in record order (the saved form is the record itself);
  // one entry per target in every list.
  HoltCfg cfg;
  std::vector<double> level;  // as of the target's last label
  std::vector<double> trend;  // slope per clock unit
  std::vector<bool> seen;     // the target has had a label
  double w_sum = 0.0;         // every row's weight, decayed with the level half-life
  std::vector<double> since;  // clock time since the target's last label
  std::vector<double> w_level;
  std::vector<double> w_trend;

  static constexpr std::string_view kind = "holt";

  // The model as configured, or the configuration check's message.
  static Result<Holt> build(HoltCfg cfg);

  // The forecast for the row's time (into `values`; NaN for unseen targets
  // and while the model is not ready), then learns the row's labels; returns
  // w_sum before the row. x is not used; y holds one entry per target.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  // The forecast dt after the last learned row, without learning; returns
  // w_sum. x is not used. Reads the model only.
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;

  // Per target (level, slope); (NaN, NaN) before its first label.
  std::vector<std::vector<double>> coef() const;
  // Per target, the weight behind its level decayed to now (one entry per
  // target that has both lists) into `out`; always true.
  bool target_weights_into(std::vector<double>& out) const;
  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const { return cfg.n_targets; }

  // The saved form: the record itself.
  Holt to_state() const { return *this; }
  // A saved model: the layout version; a `since` of the wrong length becomes
  // zeros and missing level and slope weights take the saved w_sum; then
  // every list must hold one entry per target.
  static Result<Holt> from_state(std::uint32_t schema_version, Holt saved);

  bool operator==(const Holt&) const = default;

 private:
  double level_factor(double span) const;
  double trend_factor(double span) const;
};

}  // namespace kestrune::core
