/*
 * Folds rows into decayed statistics that the readouts turn into scores without changing them. A
 * push updates the joint moments first, since the squared-error mean divides by their new total
 * weight. The hit rate keeps its own weight, as some rows have no direction.
 */
#include "core/kernels/metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/kernels/tiny_mul.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// +1 for +0 and positives, -1 for -0 and negatives.
double direction(double v) { return std::signbit(v) ? -1.0 : 1.0; }

}  // namespace

SlotMetrics SlotMetrics::make() {
  SlotMetrics s;
  s.joint = EwCov::make(2);
  s.joint.disable_runs();
  return s;
}

void SlotMetrics::push(bool logistic, double p, double y, double a, double w, double r) {
  // Written as !(w > 0) so that a NaN weight is skipped too; the weights still age, while mse and
  // hits stay put.
  if (!std::isfinite(p) || !std::isfinite(y) || !(w > 0)) {
    joint.flush_pending();
    joint.w_sum = a * joint.w_sum;
    if (joint.q_sum) *joint.q_sum = (a * a) * *joint.q_sum;
    joint.prior_scale = decay_mul(joint.prior_scale, a);
    hit_w = a * hit_w;
    return;
  }
  const std::array<double, 2> row{p, y};
  joint.push(row, a, w);
  const double W = joint.w_sum;
  if (W > 0) {
    const double e = y - p;
    mse = (w * (e * e) + (W - w) * mse) / W;
  }
  bool hit = false;
  if (logistic) {
    hit = (y > 0.5) == (p > 0.5);
  } else {
    // A target at the reference level points nowhere.
    if (y == r) {
      hit_w = a * hit_w;
      return;
    }
    hit = direction(p - r) == direction(y - r);
  }
  const double h = hit ? 1.0 : 0.0;
  const double kept = a * hit_w;
  const double hw = w + kept;
  // With a 0.5, hit_w 2, hits 0.5 and a hit of weight 1: kept is 1, hw 2 and hits 0.75.
  hits = (h * w + kept * hits) / hw;
  hit_w = hw;
}

double SlotMetrics::correlation() const {
  if (joint.c.size() < 4) return kNaN;
  const double c00 = std::max(joint.c[0], 0.0);
  const double c11 = std::max(joint.c[3], 0.0);
  // Two roots, because the product of two variances of 1e-200 would underflow to zero.
  const double den = std::sqrt(c00) * std::sqrt(c11);
  if (!(den > 0)) return kNaN;
  const double r = joint.c[1] / den;
  if (std::isnan(r)) return kNaN;
  return std::clamp(r, -1.0, 1.0);
}

double SlotMetrics::r_squared() const {
  if (joint.c.size() < 4) return kNaN;
  const double c11 = joint.c[3];
  // Not clamped: negative once mse exceeds c11.
  return c11 > 0 ? 1.0 - mse / c11 : kNaN;
}

double SlotMetrics::hit_rate() const { return hit_w > 0 ? hits : kNaN; }

}  // namespace kestrune::core
