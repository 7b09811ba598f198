/*
 * Builds weighted histograms of target values against binned feature values, one block of slots
 * per target, and learns bin edges from held rows. A row goes through `decay` first and `push`
 * second, because `push` divides its weight by the `scale` that `decay` has just moved. When
 * `scale` would fall under a floor, `decay` multiplies it into the weights and squared deviations
 * and starts again from 1. `edges_from` yields finite, strictly increasing lists, which
 * `from_edges` turns into slot offsets and zeroed slots.
 */
#include "core/marginal/margbins.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <utility>

#include "core/kernels/checked.h"

namespace kestrune::core::marginal {

namespace {

constexpr double kRescaleFloor = 1e-150;

// NaN fails the first comparison, so it is refused along with zero, negatives and infinity.
bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

}  // namespace

Result<MarginalBins> MarginalBins::from_edges(std::vector<std::vector<double>> edges, std::uint64_t t) {
  BinCfg probe;
  probe.edges = std::move(edges);
  probe.budget_mib = std::numeric_limits<double>::infinity();
  KS_TRY(check_bins(probe, probe.edges->size(), t));
  MarginalBins b;
  b.p = probe.edges->size();
  b.n_targets = t;
  b.edges = std::move(*probe.edges);
  b.off.assign(b.p + 1, 0);
  // k edges cut the line into k + 1 bins, so edge lists of sizes 2, 0 and 3 give the offsets 0, 3,
  // 4, 8.
  for (std::size_t i = 0; i < b.p; ++i) b.off[i + 1] = b.off[i] + b.edges[i].size() + 1;
  // An overflowing product becomes the largest integer, so the allocation throws instead of
  // wrapping to lists that are too short.
  const std::uint64_t n = checked_mul(t, b.slots()).value_or(kU64Max);
  b.w.assign(n, 0.0);
  b.mean.assign(n, 0.0);
  b.m2.assign(n, 0.0);
  b.mean_lo.assign(n, 0.0);
  return b;
}

// An x equal to an edge belongs to the bin on its right: edges {1, 2} put 0.5 in bin 0, 1 in bin 1
// and 2 in bin 2. NaN would land in the last bin, so callers test for finite values first.
std::size_t MarginalBins::bin_of(std::size_t i, double x) const {
  const std::vector<double>& e = edges[i];
  return static_cast<std::size_t>(std::upper_bound(e.begin(), e.end(), x) - e.begin());
}

void MarginalBins::add_range(std::span<const double> x, std::span<const double> y,
                             std::span<const std::uint8_t> y_has, double e, std::size_t f0, std::size_t f1) {
  add_range(x, y, y_has, e, f0, f1,
            Slots{w.data(), mean.data(), m2.data(), mean_lo.data(), static_cast<std::size_t>(slots()), 0});
}

// Writes go through `into` alone, which must cover the slots off[f0] to off[f1] - 1 for every
// target.
void MarginalBins::add_range(std::span<const double> x, std::span<const double> y,
                             std::span<const std::uint8_t> y_has, double e, std::size_t f0, std::size_t f1,
                             const Slots& into) const {
  // Each feature's slot is found once per row, then every target adds to it.
  constexpr std::size_t kBatch = 32;
  constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t slot[kBatch];
  for (std::size_t a = f0; a < f1; a += kBatch) {
    const std::size_t z = std::min(f1, a + kBatch);
    for (std::size_t i = a; i < z; ++i)
      slot[i - a] = std::isfinite(x[i]) ? static_cast<std::size_t>(off[i]) + bin_of(i, x[i]) - into.first : kNoSlot;
    for (std::size_t j = 0; j < y.size(); ++j) {
      if (!y_has[j] || !std::isfinite(y[j])) continue;
      const double yj = y[j];
      double* wj = into.w + j * into.stride;
      double* mj = into.mean + j * into.stride;
      double* qj = into.m2 + j * into.stride;
      double* lj = into.mean_lo + j * into.stride;
      for (std::size_t i = a; i < z; ++i) {
        const std::size_t k = slot[i - a];
        if (k == kNoSlot) continue;
        // A slot without weight takes the value as its mean outright, dropping any mean or
        // deviation left from before its weight decayed to zero.
        if (wj[k] <= 0.0) {
          wj[k] = e;
          mj[k] = yj;
          qj[k] = 0.0;
          lj[k] = 0.0;
          continue;
        }
        // The mean is the sum of mj and lj, lj being what rounding cut off mj. With weight 1, mean
        // 2 and a new y of 4 at e = 1, d is 2, the mean becomes 3 and m2 grows by (4 - 3) * 2 = 2.
        const double d = yj - mj[k] - lj[k];
        const double c = e / (wj[k] + e) * d + lj[k];
        const double m = mj[k] + c;
        lj[k] = c - (m - mj[k]);
        mj[k] = m;
        qj[k] += (yj - m - lj[k]) * (d * e);
        wj[k] += e;
      }
    }
  }
}

void MarginalBins::push(std::span<const double> x, std::span<const double> y,
                        std::span<const std::uint8_t> y_has, double wt) {
  if (!positive_finite(wt)) return;
  bool any_y = false;
  for (std::size_t j = 0; j < y.size(); ++j) any_y = any_y || (y_has[j] && std::isfinite(y[j]));
  if (!any_y) return;
  fit_mean_lo();
  add_range(x, y, y_has, wt / scale, 0, static_cast<std::size_t>(p));
  for (std::size_t i = 0; i < p; ++i)
    if (std::isfinite(x[i])) empty = false;
}

// Makes the same tests as `decay`, so a caller can act before the units of the weights change.
bool MarginalBins::would_renormalise(double lam) const {
  return std::isfinite(lam) && lam >= 0.0 && !empty && !(scale * lam >= kRescaleFloor);
}

void MarginalBins::decay(double lam) {
  if (!(std::isfinite(lam) && lam >= 0.0) || empty) return;
  const double f = scale * lam;
  if (f >= kRescaleFloor) {
    scale = f;
    return;
  }
  // The squared deviations are in scale units like the weights, so they move
  // with them; otherwise a bin's variance would jump by 1/f.
  for (double& v : w) v *= f;
  for (double& v : m2) v *= f;
  scale = 1.0;
  // A factor of 0 or underflow can wipe out every weight; later decays then return at once.
  empty = std::all_of(w.begin(), w.end(), [](double v) { return v == 0.0; });
}

std::vector<std::vector<double>> edges_from(const std::vector<HeldRow>& held, std::uint64_t p,
                                            std::uint64_t n_bins, BinRule rule) {
  std::vector<std::vector<double>> out(p);
  std::vector<std::pair<double, double>> pairs;
  std::vector<double> c;
  for (std::size_t i = 0; i < p; ++i) {
    pairs.clear();
    for (const HeldRow& r : held)
      if (i < r.x.size() && std::isfinite(r.x[i]) && positive_finite(r.w)) pairs.emplace_back(r.x[i], r.w);
    // No edges means one bin that takes all finite values.
    if (n_bins < 2 || pairs.size() < 2) continue;
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t n = pairs.size();
    std::vector<double> cand;
    if (rule == BinRule::fixed) {
      const double lo = pairs.front().first;
      const double hi = pairs.back().first;
      for (std::uint64_t k = 1; k < n_bins; ++k)
        cand.push_back(lo + static_cast<double>(k) * (hi - lo) / static_cast<double>(n_bins));
    } else {
      c.resize(n);
      double run = 0.0;
      for (std::size_t k = 0; k < n; ++k) c[k] = run += pairs[k].second;
      const double T = c[n - 1];
      std::size_t P = 0;
      std::uint64_t Q = n_bins;
      // P is the first row of the open bin and Q the bins still to fill; S is an equal share of
      // the weight left. Values 1, 2, 3, 4 of weight 1 in two bins give S = 2, passed at value 3,
      // so the edge is 3.
      while (P < n) {
        const double R = P == 0 ? 0.0 : c[P - 1];
        const double S = (T - R) / static_cast<double>(Q);
        if (!(S > 0.0 && std::isfinite(S))) break;
        std::size_t V = P;
        while (V < n && !(c[V] - R > S)) ++V;
        if (V == n) break;
        double edge = pairs[V].first;
        // A value tied across the whole share cannot be split, so the edge moves to the next
        // larger value: 1, 1, 1, 2 in two bins gives the edge 2.
        if (!(edge > pairs[P].first)) {
          std::size_t a = V + 1;
          while (a < n && !(pairs[a].first > pairs[V].first)) ++a;
          if (a == n) break;
          edge = pairs[a].first;
        }
        cand.push_back(edge);
        if (Q == 2) break;
        --Q;
        while (P < n && pairs[P].first < edge) ++P;
      }
    }
    const double smallest = pairs.front().first;
    std::vector<double>& e = out[i];
    for (std::size_t k = 0; k < cand.size(); ++k) {
      if (k > 0 && cand[k] == cand[k - 1]) continue;
      // An edge at the smallest value would leave the first bin empty. When all values are equal,
      // no edge survives.
      if (std::isfinite(cand[k]) && cand[k] > smallest) e.push_back(cand[k]);
    }
  }
  return out;
}

}  // namespace kestrune::core::marginal
