/*
 * Keeps running weighted means and spreads for features and for clusters, and measures distances
 * scaled by them. FeatureMoments holds a main set and a slower, outlier-resistant long-run set;
 * feature_weights combines both variances into per-feature factors. Those factors feed
 * weighted_d2, through which ClusterSummary updates its radius in push and merge. Both moment sets
 * fade only by their weights, so decay belongs before the update of the same row.
 */
#include "core/clusters/moments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/ewcov.h"

namespace kestrune::core {

double weighted_d2(std::span<const double> x, std::span<const double> c, std::span<const double> w) {
  // Only the centre's length is summed; a longer row is accepted and its tail ignored.
  if (x.size() < c.size() || w.size() < c.size()) invariant_breach("weighted_d2: a row or weight list shorter than the centre");
  double d = 0.0;
  for (std::size_t j = 0; j < c.size(); ++j) {
    const double e = x[j] - c[j];
    d += w[j] * (e * e);
  }
  return d;
}

// Divides by the largest term before squaring, so big distances do not overflow. Terms 3e200 and
// 4e200 give m = 4e200 and s = 1.5625, hence 5e200, where plain squares would reach infinity.
double safe_distance(std::span<const double> x, std::span<const double> c, std::span<const double> w) {
  double m = 0.0;
  for (std::size_t j = 0; j < c.size(); ++j) {
    const double t = std::fabs(std::sqrt(w[j]) * (x[j] - c[j]));
    if (t > m) m = t;  // NaN terms are skipped
  }
  if (m == 0 || !std::isfinite(m)) return m;
  double s = 0.0;
  for (std::size_t j = 0; j < c.size(); ++j) {
    const double t = std::sqrt(w[j]) * (x[j] - c[j]) / m;
    s += t * t;
  }
  return m * std::sqrt(s);
}

FeatureMoments FeatureMoments::make(std::size_t n) {
  FeatureMoments m;
  m.mean.assign(n, 0.0);
  m.var.assign(n, 0.0);
  m.mean_lo.assign(n, 0.0);
  m.w_long.assign(n, 0.0);
  m.mean_long.assign(n, 0.0);
  m.mean_long_lo.assign(n, 0.0);
  m.var_long.assign(n, 0.0);
  // Each feature owns five consecutive slots, at 5 * j to 5 * j + 4, for the values that start its
  // long-run moments.
  m.start.assign(5 * n, 0.0);
  m.start_w.assign(5 * n, 0.0);
  m.n_start.assign(n, 0);
  return m;
}

void FeatureMoments::repair() {
  const std::size_t n = mean.size();
  // Losing the low part costs only some precision, so it restarts at zero without resetting the
  // rest.
  if (mean_lo.size() != n) mean_lo.assign(n, 0.0);
  bool bad = w_long.size() != n || mean_long.size() != n || mean_long_lo.size() != n ||
             var_long.size() != n || n_start.size() != n || start.size() != 5 * n ||
             start_w.size() != 5 * n;
  // A count above 5 would make update write outside the feature's own slots.
  for (std::size_t j = 0; !bad && j < n; ++j) bad = n_start[j] > 5;
  if (!bad) return;
  // States from before the long-run moments: they start over.
  w_long.assign(n, 0.0);
  mean_long.assign(n, 0.0);
  mean_long_lo.assign(n, 0.0);
  var_long.assign(n, 0.0);
  start.assign(5 * n, 0.0);
  start_w.assign(5 * n, 0.0);
  n_start.assign(n, 0);
}

namespace {

// The middle of five values under the IEEE total order.
double middle_of_five(std::array<double, 5> v) {
  std::sort(v.begin(), v.end(), total_less);
  return v[2];
}

}  // namespace

void FeatureMoments::update(std::span<const double> x, double weight) {
  const double total = w + weight;
  if (!(total > 0)) return;
  repair();
  const std::size_t n = std::min({mean.size(), var.size(), x.size()});
  const double t = weight / total;
  const double u = w / total;
  for (std::size_t j = 0; j < n; ++j) {
    // The deviation is taken from the old mean and serves both updates. From w = 1, mean 0 and var
    // 0, the value 2 with weight 1 gives var 0.25 * 4 = 1 and mean 1.
    const double d = (x[j] - mean[j]) - mean_lo[j];
    var[j] = t * u * d * d + u * var[j];
    if (t > 0) compensated_add(mean[j], mean_lo[j], t * d);
  }
  w = total;
  if (!(weight > 0)) return;

  if (x.size() > n_start.size()) invariant_breach("FeatureMoments::update: a row longer than the moments");
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (n_start[j] == 5) {
      const double d = (x[j] - mean_long[j]) - mean_long_lo[j];
      const double v = var_long[j];
      if (d == 0 || v != 0) {
        const double H = w_long[j];
        // Capping the row's weight at the weight so far means one row can at most double it:
        // weight 50 against H = 10 counts as 10, so g is 0.5.
        const double J = H > 0 ? std::min(weight, H) : weight;
        const double R = J + H;
        const double v100 = 100.0 * v;
        // Deviations are clipped at ten long-run standard deviations.
        const double c = (0 < v100 && v100 < d * d) ? std::copysign(std::sqrt(v100), d) : d;
        const double h = H / R;
        const double g = J / R;
        var_long[j] = h * v + h * g * (c * c);
        compensated_add(mean_long[j], mean_long_lo[j], g * c);
        w_long[j] = R;
        continue;
      }
      // A degenerate start (all five equal) meets a new value: start again.
      n_start[j] = 0;
      w_long[j] = 0.0;
    }
    const std::uint32_t b = n_start[j];
    start[5 * j + b] = x[j];
    start_w[5 * j + b] = weight;
    n_start[j] = b + 1;
    if (b == 4) {
      std::array<double, 5> vals, dev, ws;
      for (std::size_t i = 0; i < 5; ++i) {
        vals[i] = start[5 * j + i];
        ws[i] = start_w[5 * j + i];
      }
      // Medians keep one wild value from setting the start: 1, 2, 3, 4, 100 give a centre of 3 and
      // squared deviations 4, 1, 0, 1, 9409, whose median is 1.
      const double med = middle_of_five(vals);
      for (std::size_t i = 0; i < 5; ++i) dev[i] = (vals[i] - med) * (vals[i] - med);
      mean_long[j] = med;
      mean_long_lo[j] = 0.0;
      var_long[j] = middle_of_five(dev);
      w_long[j] = 5.0 * middle_of_five(ws);
    }
  }
}

// Means and variances stay as they are, because fading all past weights equally does not change an
// average; it only makes later rows count for more.
void FeatureMoments::decay(double f, double f_long) {
  w = f * w;
  for (double& v : w_long) v = f_long * v;
}

void FeatureMoments::feature_weights(bool standardize, double scale_floor, std::span<double> mw) const {
  const std::size_t n = std::min(var.size(), mw.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (!standardize) {
      mw[j] = 1.0;
      continue;
    }
    const double floor = scale_floor * (j < var_long.size() ? var_long[j] : 0.0);
    // The floor stops a briefly quiet feature from dominating: var 0.01 with var_long 4 and
    // scale_floor 0.1 uses 0.4, so the weight is 2.5 instead of 100.
    const double v = (std::isnan(floor) || std::isnan(var[j])) ? var[j] : std::max(floor, var[j]);
    const double inv = 1.0 / v;
    // A zero or NaN variance, or one so small that its inverse overflows, falls back to weight 1.
    mw[j] = (v > 0 && inv != std::numeric_limits<double>::infinity()) ? inv : 1.0;
  }
}

void ClusterSummary::push(std::span<const double> x, std::span<const double> mw, double weight) {
  const double total = n + weight;
  if (!(total > 0)) return;
  // The distance must be measured before the centre moves. With n = 1, r2 = 0, D = 4 and weight 1
  // the new radius is 0.5 * 0.5 * 4 = 1.
  const double D = weighted_d2(x, c, mw);
  const double f = weight / total;
  const std::size_t m = std::min(c.size(), x.size());
  for (std::size_t j = 0; j < m; ++j) c[j] = c[j] + f * (x[j] - c[j]);
  // On overflow the old radius stays, though the centre and the weight still take the row.
  if (std::isfinite(D)) {
    const double s = n / total;
    r2 = s * f * D + s * r2;
  }
  n = total;
}

void ClusterSummary::merge(const ClusterSummary& other, std::span<const double> mw) {
  const double total = n + other.n;
  if (!(total > 0)) return;
  const double D = weighted_d2(other.c, c, mw);
  const double fo = other.n / total;
  const double fs = n / total;
  const std::size_t m = std::min(c.size(), other.c.size());
  for (std::size_t j = 0; j < m; ++j) c[j] = c[j] + fo * (other.c[j] - c[j]);
  // The spread between the centres is added to the weighted average of both radii: weights 1 and
  // 3, D = 4 and zero radii give 0.75.
  if (std::isfinite(D)) r2 = fo * fs * D + (fo * other.r2 + fs * r2);
  n = total;
}

// The centre keeps its length, so the summary can be used again: with n = 0 the next push has f =
// 1 and moves the centre onto the row.
void ClusterSummary::clear() {
  n = 0.0;
  r2 = 0.0;
  std::fill(c.begin(), c.end(), 0.0);
}

}  // namespace kestrune::core
