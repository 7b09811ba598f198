/*
 * Learns weighted, decaying moments of features and targets when some targets are missing on a
 * row, and recovers the moments of recent rows by subtraction. Acc::push updates the Gram
 * matrices, then each target's cross and target moments, then the all-row feature means.
 * Acc::snapshot freezes that state at a row's clock, and window_difference_into later removes the
 * snapshot, decayed by x, from the live store. Means, variances and covariances are kept
 * normalized by weight, so decay touches only the weights and the sums of squared weights.
 */
#include "core/kernels/gaps.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

namespace {

// A compensation vector shorter or longer than its partner reads as zeros.
inline double lo_at(const std::vector<double>& lo, std::size_t partner, std::size_t i) {
  return lo.size() == partner ? lo[i] : 0.0;
}

// ...and becomes zeros of its partner's length just before its first write.
inline void ready_lo(std::vector<double>& lo, std::size_t partner) {
  if (lo.size() != partner) lo.assign(partner, 0.0);
}

// Called only inside an assert, which vanishes when NDEBUG is defined; the attribute keeps such
// builds free of an unused-function warning.
[[maybe_unused]] bool row_has_nan(std::span<const double> x,
                                  std::span<const std::optional<double>> y) {
  for (double v : x)
    if (std::isnan(v)) return true;
  for (const auto& v : y)
    if (v && std::isnan(*v)) return true;
  return false;
}

std::vector<double> scaled(const std::vector<double>& v, double f) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * f;
  return out;
}

std::uint64_t sizes_of_rows(const std::vector<std::vector<double>>& rows) {
  std::uint64_t n = 0;
  for (const auto& r : rows) n += r.size();
  return n;
}

}  // namespace

// ---- Cross and TargetMoments ----

Cross Cross::zeros(std::size_t n, std::size_t p) {
  Cross c;
  c.m.assign(p, 0.0);
  c.mj.assign(n, std::vector<double>(p, 0.0));
  c.my.assign(n, 0.0);
  c.c.assign(n, std::vector<double>(p, 0.0));
  c.m_lo.assign(p, 0.0);
  c.my_lo.assign(n, 0.0);
  c.mj_lo.assign(n, std::vector<double>(p, 0.0));
  return c;
}

void Cross::set_zeros(std::size_t n, std::size_t p) {
  w = 0.0;
  m.assign(p, 0.0);
  // Resizing keeps the existing row vectors, so the assign on each row can reuse the storage it
  // already has.
  mj.resize(n);
  for (auto& r : mj) r.assign(p, 0.0);
  my.assign(n, 0.0);
  c.resize(n);
  for (auto& r : c) r.assign(p, 0.0);
  m_lo.assign(p, 0.0);
  my_lo.assign(n, 0.0);
  mj_lo.resize(n);
  for (auto& r : mj_lo) r.assign(p, 0.0);
}

std::vector<double> Cross::rows_combined(std::size_t j) const {
  if (j >= mj.size() || j >= c.size() || j >= my.size())
    invariant_breach("Cross::rows_combined: no such target");
  // Adding the product of the means turns a covariance back into a mean of products. Rows of
  // unequal length are cut to the shorter one.
  const std::size_t n = std::min(mj[j].size(), c[j].size());
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = c[j][k] + my[j] * mj[j][k];
  return out;
}

bool Cross::shape_matches(std::size_t n, std::size_t p) const {
  if (m.size() != p || my.size() != n || !matrix_shape_matches(n, p, mj) || !matrix_shape_matches(n, p, c))
    return false;
  // Only the outer length of mj_lo matters here: push replaces a row of the wrong length by zeros,
  // or reads it as zeros, and does the same for m_lo and my_lo.
  return mj_lo.empty() || mj_lo.size() == n;
}

double TargetMoments::blend(TargetMoments& into, const TargetMoments& from, std::size_t j, double a,
                            double b) {
  if (j >= into.mean.size() || j >= into.var.size() || j >= into.q.size() || j >= from.mean.size() ||
      j >= from.var.size() || j >= from.q.size())
    invariant_breach("TargetMoments::blend: no such target");
  // The distance between the means is taken before either is overwritten, because the variance
  // needs the old pair. The weights are expected as shares that sum to 1: with a = b = 0.5, means
  // 0 and 2 and both variances 1, the variance becomes 1 + 0.25 * 4 = 2 and the mean 1.
  const double d = into.mean[j] - from.mean[j];
  into.var[j] = (b * from.var[j] + a * into.var[j]) + ((a * b) * d) * d;
  into.mean[j] = b * from.mean[j] + a * into.mean[j];
  ready_lo(into.mean_lo, into.mean.size());
  // The old compensation term belonged to the mean just replaced; keeping it would shift the next
  // deviation.
  into.mean_lo[j] = 0.0;
  into.q[j] = a * into.q[j] + b * from.q[j];
  return into.q[j];
}

TargetMoments TargetMoments::window_difference(const TargetMoments& live, const TargetMoments& snap,
                                               std::span<const WindowEntry> table, std::size_t n,
                                               double x) {
  TargetMoments out;
  window_difference_into(live, snap, table, n, x, out);
  return out;
}

void TargetMoments::window_difference_into(const TargetMoments& live, const TargetMoments& snap,
                                           std::span<const WindowEntry> table, std::size_t n,
                                           double x, TargetMoments& out) {
  if (table.size() < n || live.mean.size() < n || live.var.size() < n || live.q.size() < n ||
      snap.mean.size() < n || snap.var.size() < n || snap.q.size() < n)
    invariant_breach("TargetMoments::window_difference: lengths do not match");
  // The output is resized and written entry by entry while the inputs are still being read, so
  // sharing an object would corrupt the subtraction.
  if (&out == &live || &out == &snap)
    invariant_breach("TargetMoments::window_difference_into: the output is an input");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  out.mean.resize(n);
  out.var.resize(n);
  out.q.resize(n);
  out.mean_lo.clear();
  for (std::size_t t = 0; t < n; ++t) {
    const WindowEntry& e = table[t];
    if (!e.valid) {
      out.mean[t] = nan;
      out.var[t] = nan;
      out.q[t] = 0.0;
      continue;
    }
    // Solves the pooling formulas for the unknown part. With live weight 4 and decayed snapshot
    // weight 2, g = 1 and f = 2; a live mean of 3, a snapshot mean of 1, a live variance of 4 and
    // a snapshot variance of 0 give a window mean of 3 + 2 = 5 and a variance of 8 - 0 - 2 * 4 =
    // 0.
    const double d = snap.mean[t] - live.mean[t];
    out.mean[t] = live.mean[t] - e.g * d;
    double v = (e.f * live.var[t] - e.g * snap.var[t]) - ((e.g * e.f) * d) * d;
    // Rounding can push the difference slightly below zero; the comparison also turns NaN into 0.
    out.var[t] = v > 0 ? v : 0.0;
    // Squared weights decay by the square of the factor, hence x * x where plain weights take x.
    double q = live.q[t] - (x * x) * snap.q[t];
    out.q[t] = q > 0 ? q : 0.0;
  }
}

// ---- Acc ----

Acc Acc::make(std::size_t n, std::size_t dim, std::uint64_t block_rows, bool track_runs) {
  EwCov g = EwCov::make(dim);
  if (!track_runs) g.disable_runs();
  g.flush_pending();
  g.pending.block_rows = block_rows;
  Acc acc;
  acc.grams.grams.push_back(std::move(g));
  // Every target starts out reading matrix 0; push adds further matrices only once targets that
  // share one differ in presence.
  acc.grams.of.assign(n, 0);
  acc.wj.assign(n, 0.0);
  acc.cross = Cross::zeros(n, dim);
  acc.tm.mean.assign(n, 0.0);
  acc.tm.var.assign(n, 0.0);
  acc.tm.q.assign(n, 0.0);
  acc.tm.mean_lo.assign(n, 0.0);
  return acc;
}

void Acc::push(std::span<const double> x, std::span<const std::optional<double>> y, bool pairwise,
               double a, double w) {
  assert(!std::isnan(a) && !std::isnan(w) && !row_has_nan(x, y));
  // Share of this row in the feature means over all rows, worked out from the weight before the
  // row. It is applied after the target loop and does not depend on which targets are present.
  const double denom = cross.w * a + w;
  const double alpha0 = denom > 0 ? w / denom : 0.0;

  std::vector<EwCov>& gs = grams.grams;
  std::vector<std::uint64_t>& of = grams.of;
  if (pairwise) {
    for (EwCov& g : gs) g.push(x, a, w);
  } else {
    const std::size_t g0 = gs.size();
    // One flag per matrix: the calling thread's list, overwritten here.
    struct Flags {
      std::vector<std::uint8_t> v;
    };
    std::uint8_t* fl = nullptr;
    const std::size_t nt = std::min(y.size(), of.size());
    // One matrix (every target read it so far): its flag stays in a
    // register instead of a list written and read back at once.
    std::uint8_t one = 0;
    if (g0 == 1) {
      for (std::size_t t = 0; t < nt; ++t) {
        if (of[t] >= g0) invariant_breach("Acc::push: a target reads no matrix");
        // Bit value 1 records a present reader and 2 a missing one, so a result of 3 means that
        // readers of the same matrix disagree on this row.
        one |= y[t] ? 1 : 2;
      }
    } else {
      std::vector<std::uint8_t>& flags = thread_scratch<Flags>().v;
      flags.assign(g0, 0);
      fl = flags.data();
      for (std::size_t t = 0; t < nt; ++t) {
        if (of[t] >= g0) invariant_breach("Acc::push: a target reads no matrix");
        fl[of[t]] |= y[t] ? 1 : 2;
      }
    }
    // The bound stays at the count from before the loop. A matrix appended by a split has already
    // taken this row's decay and has no flag, so it must not be visited.
    for (std::size_t g = 0; g < g0; ++g) {
      switch (g0 == 1 ? one : fl[g]) {
        case 1:
          gs[g].push(x, a, w);
          break;
        case 2:
          gs[g].decay_without_row(x, a);
          break;
        case 3: {
          // A weightless row does not separate the targets.
          if (w == 0 && gs[g].w_sum * a > 0) {
            gs[g].push(x, a, w);
            break;
          }
          // The copy is taken before the row is learned, so it carries the shared history without
          // this row. With two targets on matrix 0 and only the first present, the copy becomes
          // matrix 1, of changes from {0, 0} to {0, 1}, and matrix 0 alone learns the row.
          EwCov split = gs[g];
          split.decay_without_row(x, a);
          // One more matrix, and no room kept for others: splits are few.
          gs.reserve(gs.size() + 1);
          gs.push_back(std::move(split));
          const std::uint64_t f = gs.size() - 1;
          for (std::size_t t = 0; t < nt; ++t)
            if (of[t] == g && !y[t]) of[t] = f;
          gs[g].push(x, a, w);
          break;
        }
        // No target looked at above reads this matrix, so it is neither pushed nor decayed.
        default:
          break;
      }
    }
  }

  const std::size_t p = cross.m.size();
  for (std::size_t j = 0; j < y.size(); ++j) {
    if (j >= wj.size() || j >= tm.q.size() || j >= tm.var.size() || j >= tm.mean.size() ||
        j >= cross.my.size() || j >= cross.mj.size() || j >= cross.c.size())
      invariant_breach("Acc::push: a target beyond the store");
    const double Wn = w + wj[j] * a;
    // A missing target, or one left without weight, only ages: its weight falls by a and its
    // squared weights by a * a, while its means and covariances stay, being normalized by weight.
    if (!y[j] || !(Wn > 0)) {
      tm.q[j] = tm.q[j] * (a * a);
      wj[j] = wj[j] * a;
      continue;
    }
    const double yj = *y[j];
    // keep and alpha are the shares of the old rows and of the new one and sum to 1. An old weight
    // of 3 with a = 1 and w = 1 gives 0.75 and 0.25; from mean 0 and variance 0, a target value of
    // 4 then yields mean 1 and variance 0.1875 * 16 = 3.
    const double keep = (wj[j] * a) / Wn;
    const double alpha = w / Wn;

    // Cross moments of the features with the target.
    std::vector<double>& mjr = cross.mj[j];
    std::vector<double>& cr = cross.c[j];
    const double dy = (yj - cross.my[j]) - lo_at(cross.my_lo, cross.my.size(), j);
    const double f = (keep * alpha) * dy;
    std::size_t nk = std::min({x.size(), mjr.size(), cr.size()});
    if (alpha > 0) {
      nk = std::min(nk, p);
      // Resizing may add empty rows, which still read as zeros; only the row of this target is
      // filled in before it is written.
      if (cross.mj_lo.size() != cross.mj.size()) cross.mj_lo.resize(cross.mj.size());
      ready_lo(cross.mj_lo[j], mjr.size());
      std::vector<double>& lor = cross.mj_lo[j];
      for (std::size_t k = 0; k < nk; ++k) {
        // The deviation is from the mean before this row, as is dy. The factor keep * alpha holds
        // only for old means, so the mean must move after dx is taken.
        const double dx = (x[k] - mjr[k]) - lor[k];
        cr[k] = f * dx + keep * cr[k];
        compensated_add(mjr[k], lor[k], alpha * dx);
      }
      ready_lo(cross.my_lo, cross.my.size());
      compensated_add(cross.my[j], cross.my_lo[j], alpha * dy);
    } else {
      // With w = 0 the factor f is 0 and keep is 1, so the covariances hold their values. The
      // means and compensation vectors are only read here, and a missing compensation row is not
      // created.
      const std::vector<double>* lor =
          j < cross.mj_lo.size() && cross.mj_lo[j].size() == mjr.size() ? &cross.mj_lo[j] : nullptr;
      for (std::size_t k = 0; k < nk; ++k) {
        const double dx = (x[k] - mjr[k]) - (lor ? (*lor)[k] : 0.0);
        cr[k] = f * dx + keep * cr[k];
      }
    }

    // Target mean and variance.
    const double dy2 = (yj - tm.mean[j]) - lo_at(tm.mean_lo, tm.mean.size(), j);
    tm.var[j] = keep * tm.var[j] + ((keep * alpha) * dy2) * dy2;
    if (alpha > 0) {
      ready_lo(tm.mean_lo, tm.mean.size());
      compensated_add(tm.mean[j], tm.mean_lo[j], alpha * dy2);
    }
    tm.q[j] = tm.q[j] * (a * a) + w * w;
    wj[j] = Wn;
  }

  if (alpha0 > 0) {
    ready_lo(cross.m_lo, cross.m.size());
    const std::size_t nk = std::min(x.size(), cross.m.size());
    for (std::size_t k = 0; k < nk; ++k) {
      const double d = (x[k] - cross.m[k]) - cross.m_lo[k];
      compensated_add(cross.m[k], cross.m_lo[k], alpha0 * d);
    }
  }
  // Updated last, since alpha0 rests on the weight before the row.
  cross.w = w + a * cross.w;
}

bool Acc::shape_matches(std::size_t n, std::size_t p) const {
  const auto& gs = grams.grams;
  if (gs.empty()) return false;
  for (const EwCov& g : gs)
    if (g.k != p || g.m.size() != p || g.c.size() != p * p) return false;
  if (grams.of.size() != n) return false;
  // Every matrix is read by some target. A store has at most one matrix a
  // target, so a word of flags mostly does: a restore checks every stream.
  if (gs.size() <= 64) {
    std::uint64_t read = 0;
    for (std::uint64_t g : grams.of) {
      if (g >= gs.size()) return false;
      read |= std::uint64_t{1} << g;
    }
    // All matrices are read when the lowest gs.size() bits are set, for example 7 for three
    // matrices. Shifting a 64-bit value by 64 is undefined, so 64 matrices need the separate full
    // mask.
    if (read != (gs.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << gs.size()) - 1)) return false;
  } else {
    std::vector<char> read(gs.size(), 0);
    for (std::uint64_t g : grams.of) {
      if (g >= gs.size()) return false;
      read[g] = 1;
    }
    for (char r : read)
      if (!r) return false;
  }
  // var and q are checked too: a store whose target moments are short could
  // not take a row for the targets beyond their end.
  if (wj.size() != n || tm.mean.size() != n || tm.var.size() != n || tm.q.size() != n) return false;
  return cross.shape_matches(n, p);
}

AccSnap Acc::snapshot(double a) const {
  AccSnap s;
  s.grams.grams.reserve(grams.grams.size());
  for (const EwCov& g : grams.grams) s.grams.grams.push_back(g.snapshot(a));
  s.grams.of = grams.of;
  // Decay scales all past weights alike, so the ratios copied below are unaffected; only the
  // weight sums take a, and the squared sums a * a.
  s.wj = scaled(wj, a);
  s.cross.w = cross.w * a;
  s.cross.m = cross.m;
  s.cross.mj = cross.mj;
  s.cross.my = cross.my;
  s.cross.c = cross.c;
  TargetMoments t;
  t.mean = tm.mean;
  t.var = tm.var;
  t.q = scaled(tm.q, a * a);
  s.tm = std::move(t);
  return s;
}

std::uint64_t held_bytes(const AccSnap& s) {
  // The first 8 bytes stand for cross.w. The vectors are counted by their lengths, not by their
  // capacities.
  std::uint64_t b = 8;
  for (const Moments& m : s.grams.grams) b += held_bytes(m);
  const Cross& c = s.cross;
  b += 8 * (s.grams.of.size() + s.wj.size() + c.m.size() + c.my.size() + c.m_lo.size() +
            c.my_lo.size());
  b += 8 * (sizes_of_rows(c.mj) + sizes_of_rows(c.c) + sizes_of_rows(c.mj_lo));
  if (s.tm) b += 8 * (s.tm->mean.size() + s.tm->var.size() + s.tm->q.size());
  return b;
}

std::uint64_t held_bytes_when_split(const AccSnap& s) {
  const std::size_t have = s.grams.grams.size();
  const std::size_t most = std::max(have, s.grams.of.size());
  std::uint64_t per = 0;
  // Each matrix still to come is charged at the size of the largest one held: with one matrix and
  // three targets, two such amounts are added.
  for (const Moments& m : s.grams.grams) per = std::max(per, held_bytes(m));
  return held_bytes(s) + (most - have) * per;
}

bool fill_target_weights(std::vector<double>& weights, std::size_t n, double w_sum) {
  if (weights.empty()) weights.assign(n, w_sum);
  return weights.size() == n;
}

void add_vector_into_rows(Cross& cross) {
  for (auto& row : cross.mj) {
    const std::size_t nk = std::min(row.size(), cross.m.size());
    for (std::size_t k = 0; k < nk; ++k) row[k] += cross.m[k];
  }
  // Drops the compensation terms, since the rows have changed. The addition is not idempotent: a
  // second call would add m again.
  cross.mj_lo.assign(cross.mj.size(), std::vector<double>(cross.m.size(), 0.0));
}

// ---- window view ----

std::optional<std::pair<double, std::vector<double>>> window_target_weights(const Acc& acc,
                                                                            const AccSnap& snap,
                                                                            double x) {
  std::vector<double> wt;
  const std::optional<double> W = window_target_weights_into(acc, snap, x, wt);
  if (!W) return std::nullopt;
  return std::pair{*W, std::move(wt)};
}

std::optional<double> window_target_weights_into(const Acc& acc, const AccSnap& snap, double x,
                                                 std::vector<double>& weights) {
  if (snap.cross.w == 0) return std::nullopt;
  const std::size_t n = acc.wj.size();
  // The live weight still contains the snapshot's rows, shrunk by x since then: a live weight of
  // 10, a snapshot weight of 8 and x = 0.5 leave 6 for the window.
  const double W = acc.cross.w - x * snap.cross.w;
  // A remainder this small relative to the live weight is treated as no window at all. Writing the
  // test as a negation also catches NaN. The subtraction in Acc::window_difference_into uses the
  // same threshold, so keep the two equal.
  if (!(W > 1e-12 * acc.cross.w) || !std::isfinite(W)) {
    weights.assign(n, 0.0);
    return 0.0;
  }
  if (snap.wj.size() < n) invariant_breach("window_target_weights: lengths do not match");
  weights.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double e = acc.wj[t] - x * snap.wj[t];
    weights[t] = std::isfinite(e) && e > 1e-12 * acc.wj[t] ? e : 0.0;
  }
  return W;
}

std::optional<AccView> Acc::window_difference(const AccSnap& snap, double x) const {
  AccView view;
  if (!window_difference_into(snap, x, view)) return std::nullopt;
  return view;
}

bool Acc::window_difference_into(const AccSnap& snap, double x, AccView& view) const {
  if (snap.cross.w == 0) return false;
  const std::size_t n = wj.size();
  const std::size_t p = cross.m.size();
  if (snap.wj.size() < n) invariant_breach("Acc::window_difference: lengths do not match");

  std::vector<WindowEntry>& table = view.entries.v;
  table.assign(n, WindowEntry{});
  view.wj.assign(n, 0.0);
  for (std::size_t t = 0; t < n; ++t) {
    const double E = x * snap.wj[t];
    const double D = wj[t];
    const double e = D - E;
    if (e > 1e-12 * D && std::isfinite(e)) {
      // The factors are relative to the window's weight and differ by 1: D = 4 and E = 1 leave e =
      // 3, g = 1/3 and f = 4/3. Entries that fail the test stay invalid with window weight 0.
      table[t] = {true, E / e, D / e};
      view.wj[t] = e;
    }
  }
  if (snap.tm) {
    // Kept across calls so that its lists keep their capacity.
    if (!view.tm) view.tm.emplace();
    TargetMoments::window_difference_into(tm, *snap.tm, table, n, x, *view.tm);
  } else {
    view.tm.reset();
  }

  const auto& gs = grams.grams;
  const double W = cross.w - x * snap.cross.w;
  view.cross.set_zeros(n, p);
  view.grams.resize(gs.size());
  if (!(W > 1e-12 * cross.w && std::isfinite(W))) {
    // The window weighs nothing measurable.
    for (std::size_t i = 0; i < gs.size(); ++i) gs[i].empty_like_into(view.grams[i]);
    // Single targets may have had valid entries, so the moments computed above are overwritten to
    // match the empty window.
    if (snap.tm) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      view.tm->mean.assign(n, nan);
      view.tm->var.assign(n, nan);
      view.tm->q.assign(n, 0.0);
      view.tm->mean_lo.clear();
    }
    return true;
  }

  Cross& vc = view.cross;
  const Cross& sc = snap.cross;
  if (sc.my.size() < n || sc.mj.size() < n || sc.c.size() < n || cross.my.size() < n ||
      cross.mj.size() < n || cross.c.size() < n)
    invariant_breach("Acc::window_difference: lengths do not match");
  vc.w = W;
  // The same backward pooling as for one target, with the all-row weights in place of the target's
  // own.
  const double r = (x * sc.w) / W;
  const std::size_t nm = std::min({vc.m.size(), cross.m.size(), sc.m.size()});
  for (std::size_t k = 0; k < nm; ++k) vc.m[k] = cross.m[k] - r * (sc.m[k] - cross.m[k]);
  for (std::size_t t = 0; t < n; ++t) {
    const WindowEntry& e = table[t];
    // Targets without window weight keep the zeros written by set_zeros.
    if (!e.valid) continue;
    const double dy = sc.my[t] - cross.my[t];
    const double gf = e.g * e.f;
    const std::size_t nk = std::min({vc.c[t].size(), vc.mj[t].size(), cross.c[t].size(),
                                     cross.mj[t].size(), sc.c[t].size(), sc.mj[t].size()});
    for (std::size_t k = 0; k < nk; ++k) {
      const double dx = sc.mj[t][k] - cross.mj[t][k];
      // The variance formula with the product of two mean distances in place of a square. Both
      // distances come from the live store and the snapshot, so the order of the writes to the
      // view does not matter. A covariance may be negative and is not clamped.
      vc.c[t][k] = (e.f * cross.c[t][k] - e.g * sc.c[t][k]) - (gf * dx) * dy;
      vc.mj[t][k] = cross.mj[t][k] - e.g * dx;
    }
    vc.my[t] = cross.my[t] - e.g * dy;
  }

  // Each live matrix maps to the snapshot matrix of its first target: matrices
  // only split after a snapshot and never merge.
  const auto& of = grams.of;
  for (std::size_t i = 0; i < gs.size(); ++i) {
    bool done = false;
    // A split copies the history shared so far, so two live matrices may both subtract the same
    // snapshot matrix: with of {0, 0} in the snapshot and {0, 1} now, both subtract matrix 0.
    // Without a usable match the view gets an empty matrix instead.
    const auto it = std::find(of.begin(), of.end(), i);
    if (it != of.end()) {
      const std::size_t t = static_cast<std::size_t>(it - of.begin());
      if (t < snap.grams.of.size() && snap.grams.of[t] < snap.grams.grams.size())
        done = gs[i].window_difference_into(snap.grams.grams[snap.grams.of[t]], x, view.grams[i]);
    }
    if (!done) gs[i].empty_like_into(view.grams[i]);
  }

  // A feature whose window variance vanished has no cross moment either.
  for (std::size_t t = 0; t < n && t < of.size(); ++t) {
    if (!table[t].valid || of[t] >= view.grams.size()) continue;
    const EwCov& g = view.grams[of[t]];
    const std::size_t gk = g.k;
    auto& row = vc.c[t];
    for (std::size_t k = 0; k < row.size() && k < gk; ++k)
      if (g.c[k * gk + k] <= 0) row[k] = 0.0;
  }
  return true;
}

std::vector<double> window_residual_variances(double view_weight, std::span<const double> wsig,
                                              std::span<const double> sig2,
                                              std::span<const double> snap_wsig,
                                              std::span<const double> snap_sig2, double x,
                                              std::size_t n) {
  std::vector<double> out(n, 0.0);
  if (!(view_weight > 0)) return out;
  if (wsig.size() < n || sig2.size() < n || snap_wsig.size() < n || snap_sig2.size() < n)
    invariant_breach("window_residual_variances: lengths do not match");
  for (std::size_t t = 0; t < n; ++t) {
    const double h = wsig[t];
    const double l = x * snap_wsig[t];
    const double e = h - l;
    if (std::isfinite(e) && e > 1e-12 * h) {
      // Weight times variance is additive over rows, so the snapshot's part is subtracted and the
      // rest divided by the remaining weight; no mean shift enters. With h = 10, sig2 = 2, l = 5
      // and a snapshot variance of 1 this gives (20 - 5) / 5 = 3. Targets with no measurable
      // window weight keep 0.
      const double v = (h * sig2[t] - l * snap_sig2[t]) / e;
      out[t] = v > 0 ? v : 0.0;
    }
  }
  return out;
}

}  // namespace kestrune::core
