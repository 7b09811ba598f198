/*
 * Forecasts each target by running its last level along its slope, then pulls both toward a new
 * label by weighted averages. Time without a usable label is only added up per target, and the
 * forgetting for the whole gap is applied at the next one; the factor is the same because halvings
 * over successive spans multiply. A target's forecast is taken before its label changes anything,
 * and scoring reads the same state without touching it.
 */
#include "core/learners/holt.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/gaps.h"
#include "core/learners/learner_common.h"

namespace kestrune::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2^(-span/h); an infinite half-life of either sign forgets nothing.
double halving(double span, double h) { return std::isinf(h) ? 1.0 : std::exp2(-span / h); }
}  // namespace

Status HoltCfg::check() const {
  if (n_targets < 1) return Error::compute("holt: n_targets must be >= 1");
  // Written as a negation so that NaN is refused too, while +inf passes.
  if (!(level_halflife > 0)) return Error::compute("holt: level_halflife must be > 0");
  if (!(trend_halflife > 0))
    return Error::compute("holt: trend_halflife must be > 0 (inf forgets no slope)");
  return {};
}

double Holt::level_factor(double span) const { return halving(span, cfg.level_halflife); }
double Holt::trend_factor(double span) const { return halving(span, cfg.trend_halflife); }

Result<Holt> Holt::build(HoltCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t T = cfg.n_targets;
  Holt m;
  m.level.assign(T, 0.0);
  m.trend.assign(T, 0.0);
  m.seen.assign(T, false);
  m.since.assign(T, 0.0);
  m.w_level.assign(T, 0.0);
  m.w_trend.assign(T, 0.0);
  m.cfg = cfg;
  return m;
}

double Holt::score(std::span<const double> /*x*/, double dt, std::vector<double>& values) const {
  const std::size_t T = cfg.n_targets;
  values.assign(T, kNaN);
  // Readiness is one test for the whole model, on w_sum as stored; dt does not lower it.
  if (!learners::ready(w_sum, cfg.min_periods)) return w_sum;
  // A level of 10, a slope of 0.5, 3 units since the label and dt = 2 forecast 12.5.
  for (std::size_t i = 0; i < T; ++i)
    if (seen[i]) values[i] = (since[i] + dt) * trend[i] + level[i];
  return w_sum;
}

double Holt::learn(std::span<const double> /*x*/, std::span<const std::optional<double>> y,
                   double dt, double w, std::vector<double>& values) {
  assert(!std::isnan(w));
  const std::size_t T = cfg.n_targets;
  if (y.size() < T) invariant_breach("holt: fewer target values than targets");
  // This factor serves the model-wide total only; each target decays over its own span since its
  // last label.
  const double a = level_factor(dt);
  values.assign(T, kNaN);
  const double w_before = w_sum;
  const bool is_ready = learners::ready(w_before, cfg.min_periods);
  for (std::size_t i = 0; i < T; ++i) {
    const bool usable = y[i] && std::isfinite(*y[i]) && w > 0;
    if (!seen[i]) {
      // The first usable label becomes the level outright. The row gets no forecast, and the slope
      // keeps zero weight until a later label. Before that, since stays 0 because no gap is
      // counted for an unseen target.
      if (usable) {
        level[i] = *y[i];
        w_level[i] = w;
        seen[i] = true;
      }
      continue;
    }
    const double span = since[i] + dt;
    const double forecast = trend[i] * span + level[i];
    if (is_ready) values[i] = forecast;
    if (!usable) {
      since[i] = span;
      continue;
    }
    const double label = *y[i];
    const double prev = level[i];
    // With level 10, slope 0.5, span 2, half-life 2 and w_level 1, the forecast is 11 and g is
    // 0.5. A label of 14 at w = 1 gives (14 + 5.5) / 1.5 = 13, and w_level becomes 1.5.
    const double g = level_factor(span) * w_level[i];
    level[i] = (label * w + forecast * g) / (w + g);
    w_level[i] = w + g;
    // Two labels at the same clock time move the level but not the slope, which would divide by a
    // zero span. In the example above the observed slope is (13 - 10) / 2 = 1.5; with q = 1 the
    // new slope is (1.5 + 0.5) / 2 = 1.
    if (span > 0 && cfg.trend) {
      const double q = trend_factor(span) * w_trend[i];
      trend[i] = (((level[i] - prev) / span) * w + q * trend[i]) / (w + q);
      w_trend[i] = w + q;
    }
    since[i] = 0.0;
  }
  w_sum = w + a * w_sum;
  return w_before;
}

// The level is the one at the last label, not carried forward to now.
std::vector<std::vector<double>> Holt::coef() const {
  std::vector<std::vector<double>> out;
  out.reserve(cfg.n_targets);
  for (std::size_t i = 0; i < cfg.n_targets; ++i)
    out.push_back(seen[i] ? std::vector<double>{level[i], trend[i]} : std::vector<double>{kNaN, kNaN});
  return out;
}

bool Holt::target_weights_into(std::vector<double>& out) const {
  const std::size_t n = std::min(w_level.size(), since.size());
  out.resize(n);
  // The decay is worked out for the output only; w_level itself keeps its value from the last
  // label.
  for (std::size_t i = 0; i < n; ++i) out[i] = w_level[i] * level_factor(since[i]);
  return true;
}

Result<Holt> Holt::from_state(std::uint32_t schema_version, Holt saved) {
  KS_TRY(check_state_schema(schema_version));
  // A configuration no build would take is no saved model of ours.
  if (Status ok = saved.cfg.check(); !ok.ok()) return StateError::invalid(ok.error().message);
  const std::size_t T = saved.cfg.n_targets;
  // The lists read from the file bound the target count before anything is
  // sized from it.
  const Error wrong_shape = StateError::invalid("holt: the state has the wrong shape");
  if (saved.level.size() != T || saved.trend.size() != T || saved.seen.size() != T) return wrong_shape;
  if (saved.since.size() != T) saved.since.assign(T, 0.0);
  // Older saves carry no per-target weights: take the model-wide total.
  if (!fill_target_weights(saved.w_level, T, saved.w_sum) ||
      !fill_target_weights(saved.w_trend, T, saved.w_sum))
    return wrong_shape;
  return saved;
}

}  // namespace kestrune::core
