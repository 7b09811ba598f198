#include "core/kernels/ewcov.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/lanes2.h"
#include "core/kernels/thread_scratch.h"
#include "core/kernels/tiny_mul.h"

namespace kestrune::core {

namespace {

[[maybe_unused]] bool has_nan(std::span<const double> v) {
  for (double x : v)
    if (std::isnan(x)) return true;
  return false;
}

// Both triangles equal to the bit.
bool is_symmetric(std::span<const double> c, std::size_t k) {
  for (std::size_t i = 1; i < k; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (std::bit_cast<std::uint64_t>(c[i * k + j]) != std::bit_cast<std::uint64_t>(c[j * k + i])) return false;
  return true;
}

// The working lists of a row, a block fold and a window. Every use
// overwrites what it reads, so they belong to the calling thread, not to
// each accumulator, and none of these steps calls another while it holds
// them.
struct Work {
  // A wide row's deviation from the mean, then the same times beta * alpha
  // (full update).
  std::vector<double> dx;
  std::vector<double> cw;    // block fold: effective row weights
  std::vector<double> prod;  // block fold: lower triangle of X'X
  std::vector<double> mean;  // block fold: block mean, rounding left in it, deviations
  std::vector<double> delta;          // window: snapshot mean minus live mean
  std::vector<std::uint8_t> dropped;  // window: columns whose co-moments are zeroed
};

Work& work() {
  return thread_scratch<Work>();
}

// Columns up to which a row's working values live on the stack.
constexpr std::size_t kRowOnStack = 32;

// `v` holding at least n values, for a use that writes every one it reads.
double* work_list(std::vector<double>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// A window whose variance is at most this share of the terms it was computed
// from has lost it in the subtraction.
constexpr double kCancelShare = 1.4210854715202004e-14;  // 2^-46

// The lower triangle of c (k x k) updated as c = beta c + (ba d[i]) d[j],
// each new entry stored to its mirror while it is at hand. K > 0 fixes k at
// compile time (the loops then unroll); K = 0 reads it from `kk`.
template <std::size_t K>
[[gnu::always_inline]] inline void symmetric_update(double* cc, std::size_t kk, const double* d, double beta,
                                                    double ba) {
  const std::size_t k = K > 0 ? K : kk;
  const lanes2::V2 beta2 = {beta, beta};
#pragma GCC unroll 8
  for (std::size_t i = 0; i < k; ++i) {
    double* row = cc + i * k;
    const double bi = ba * d[i];
    const lanes2::V2 bi2 = {bi, bi};
    std::size_t j = 0;
#pragma GCC unroll 4
    for (; j + 2 <= i + 1; j += 2) {
      const lanes2::V2 v = beta2 * lanes2::load2(row + j) + bi2 * lanes2::load2(d + j);
      lanes2::store2(row + j, v);
      cc[j * k + i] = v[0];
      cc[(j + 1) * k + i] = v[1];
    }
    if (j == i) row[i] = beta * row[i] + bi * d[i];
  }
}

}  // namespace

Runs Runs::make(std::size_t k) {
  Runs r;
  r.x.assign(k, 0.0);
  r.start.assign(k, -1);
  return r;
}

void Runs::note_row(std::span<const double> row, std::int64_t row_number) {
  if (off) return;
  if (row.size() != x.size() || row.size() != start.size()) *this = make(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    // `!(a == b)` also counts NaN on either side as a change.
    if (start[i] == -1 || !(row[i] == x[i])) {
      x[i] = row[i];
      start[i] = row_number;
    }
  }
}

std::uint64_t held_bytes(const Moments& s) { return 8 * (s.m.size() + s.c.size()) + 24; }

EwCov EwCov::make(std::size_t k) {
  EwCov e;
  e.k = k;
  e.m.assign(k, 0.0);
  e.c.assign(k * k, 0.0);
  e.runs = Runs::make(k);
  e.m_lo.assign(k, 0.0);
  return e;
}

Status EwCov::with_precision_prior(double prior) {
  if (!(std::isfinite(prior) && prior > 0))
    return Error::compute("EwCov::with_precision_prior: prior must be finite and > 0");
  precision_prior = prior;
  precision_scale = 1.0;
  return {};
}

Result<EwCov> EwCov::from_moments(std::size_t k, std::span<const double> means,
                                  std::span<const double> cov, double w, double prior) {
  if (means.size() != k || cov.size() != k * k)
    return Error::compute(
        fmt::format("EwCov::from_moments: {} columns need {} means and {} co-moments, got {} and {}", k,
                    k, k * k, means.size(), cov.size()));
  if (!std::isfinite(w) || w < 0) return Error::compute("EwCov::from_moments: w_sum must be finite and >= 0");
  EwCov e = make(k);
  KS_TRY(e.with_precision_prior(prior));
  e.w_sum = w;
  e.m.assign(means.begin(), means.end());
  e.c.assign(cov.begin(), cov.end());
  e.q_sum = 0.0;
  return e;
}

void EwCov::push(std::span<const double> x, double a, double b) {
  assert(!std::isnan(a) && !std::isnan(b) && !has_nan(x));
  const double W = w_sum;
  if (b < 0) return;
  if (b == 0 && W > 0 && a * W == 0) {
    // The decay wipes out all weight and the row brings none.
    flush_pending();
    w_sum = a * W;
    if (q_sum) *q_sum = (a * a) * *q_sum;
    prior_scale = decay_mul(prior_scale, a);
    return;
  }
  const double D = a * W;
  const double Wn = b + D;
  if (!(Wn > 0)) return;  // nothing changes, not even the decay

  if (b > 0 && b > 1e-12 * a * W) {
    ++rows_learned;
    runs.note_row(x, static_cast<std::int64_t>(rows_learned));
  }
  if (pending.block_rows > 0) {
    hold(x, a, b);
    return;
  }

  const std::size_t kk = k;
  if (c.size() != kk * kk) invariant_breach("EwCov::push: lengths do not match");
  if (m_lo.size() != kk) m_lo.assign(kk, 0.0);
  // The row's deviation: on the stack for the usual widths, else in the
  // calling thread's list.
  double local[2 * kRowOnStack];
  double* const dx = kk <= kRowOnStack ? local : work_list(work().dx, 2 * kk);
  const std::size_t n = std::min({kk, x.size(), m.size()});
  for (std::size_t i = 0; i < n; ++i) dx[i] = (x[i] - m[i]) - m_lo[i];
  for (std::size_t i = n; i < kk; ++i) dx[i] = 0.0;

  const double alpha = b / Wn;
  const double beta = D / Wn;
  // C <- (1 - alpha)(C + alpha dx dx'), dx against the mean before the row.
  // Entry (i, j) takes ((beta alpha) dx[max(i,j)]) dx[min(i,j)]: with both
  // triangles equal before the row, the upper one would come out equal to the
  // lower one to the bit, so only the lower one is computed and then mirrored.
  // A matrix taken from outside may differ between its triangles in the last
  // bits: it takes the full update, which is exact for any matrix.
  const double ba = beta * alpha;
  const double* __restrict d = dx;
  double* __restrict cc = c.data();
  std::uint8_t& symmetric = sym.v;
  if (symmetric == 0) symmetric = is_symmetric(c, kk) ? 1 : 2;
  if (symmetric == 1) {
    switch (kk) {
      case 2: symmetric_update<2>(cc, kk, d, beta, ba); break;
      case 3: symmetric_update<3>(cc, kk, d, beta, ba); break;
      case 4: symmetric_update<4>(cc, kk, d, beta, ba); break;
      case 5: symmetric_update<5>(cc, kk, d, beta, ba); break;
      case 6: symmetric_update<6>(cc, kk, d, beta, ba); break;
      case 7: symmetric_update<7>(cc, kk, d, beta, ba); break;
      case 8: symmetric_update<8>(cc, kk, d, beta, ba); break;
      case 9: symmetric_update<9>(cc, kk, d, beta, ba); break;
      case 10: symmetric_update<10>(cc, kk, d, beta, ba); break;
      case 11: symmetric_update<11>(cc, kk, d, beta, ba); break;
      case 12: symmetric_update<12>(cc, kk, d, beta, ba); break;
      case 13: symmetric_update<13>(cc, kk, d, beta, ba); break;
      default: symmetric_update<0>(cc, kk, d, beta, ba); break;
    }
  } else {
    double* __restrict bd = dx + kk;
    for (std::size_t i = 0; i < kk; ++i) bd[i] = ba * d[i];
    for (std::size_t i = 0; i < kk; ++i) {
      double* __restrict row = cc + i * kk;
      const double bi = bd[i], di = d[i];
      for (std::size_t j = 0; j <= i; ++j) row[j] = beta * row[j] + bi * d[j];
      for (std::size_t j = i + 1; j < kk; ++j) row[j] = beta * row[j] + bd[j] * di;
    }
  }
  if (alpha > 0)
    for (std::size_t i = 0; i < n; ++i) compensated_add(m[i], m_lo[i], alpha * dx[i]);
  precision_scale = beta <= 0 ? 1.0 : decay_mul(precision_scale, beta);
  w_sum = Wn;
  if (q_sum) *q_sum = b * b + (a * a) * *q_sum;
  prior_scale = decay_mul(prior_scale, a);
}

void EwCov::hold(std::span<const double> x, double a, double b) {
  if (b < 0) return;
  const double W = w_sum;
  const double Wn = b + a * W;
  if (!(Wn > 0)) return;
  if (pending.lam.empty()) {
    // The lists keep their capacity across flushes: only the first block allocates.
    pending.w_open = W;
  }
  pending.x.insert(pending.x.end(), x.begin(), x.end());
  pending.lam.push_back(a);
  pending.w.push_back(b);
  const double keep = (a * W) / Wn;
  precision_scale = keep <= 0 ? 1.0 : decay_mul(precision_scale, keep);
  w_sum = Wn;
  if (q_sum) *q_sum = b * b + (a * a) * *q_sum;
  prior_scale = decay_mul(prior_scale, a);
  if (pending.lam.size() >= pending.block_rows) flush_pending();
}

void EwCov::flush_pending() {
  Pending& p = pending;
  const std::size_t L = p.lam.size();
  if (L == 0) return;
  auto drop = [&p] {
    p.x.clear();
    p.lam.clear();
    p.w.clear();
  };
  const std::size_t kk = k;
  if (p.x.size() != L * kk || p.w.size() != L) return drop();

  // Effective weight of each held row: its weight times the decays after it.
  Work& wk = work();
  std::vector<double>& cw = wk.cw;
  cw.resize(L);
  double G = 1.0;
  for (std::size_t j = L; j-- > 0;) {
    cw[j] = p.w[j] * G;
    G = G * p.lam[j];
  }
  const double W = w_sum;
  if (!(W > 0)) return drop();
  double I = -0.0;
  std::size_t r = L;
  for (std::size_t j = 0; j < L; ++j) {
    I += cw[j];
    if (r == L && cw[j] > 0) r = j;
  }
  if (r == L) return drop();
  if (c.size() != kk * kk || m.size() != kk) invariant_breach("EwCov::flush_pending: lengths do not match");
  if (m_lo.size() != kk) m_lo.assign(kk, 0.0);

  std::vector<double>& v = wk.mean;
  v.assign(3 * kk, -0.0);
  double* xbar = v.data();
  double* e = xbar + kk;
  double* d = e + kk;
  double* X = p.x.data();
  const double* xr = X + r * kk;
  // Block mean, taken against the first weighted row for accuracy.
  for (std::size_t j = 0; j < L; ++j) {
    if (!(cw[j] > 0)) continue;
    const double* xj = X + j * kk;
    for (std::size_t i = 0; i < kk; ++i) e[i] += cw[j] * (xj[i] - xr[i]);
  }
  for (std::size_t i = 0; i < kk; ++i) xbar[i] = xr[i] + e[i] / I;
  for (std::size_t i = 0; i < kk; ++i) e[i] = -0.0;
  for (std::size_t j = 0; j < L; ++j) {
    double* xj = X + j * kk;
    for (std::size_t i = 0; i < kk; ++i) xj[i] = xj[i] - xbar[i];
    if (cw[j] > 0)
      for (std::size_t i = 0; i < kk; ++i) e[i] += cw[j] * xj[i];
  }
  // e: the rounding left in the block mean (zero in exact arithmetic).
  for (std::size_t i = 0; i < kk; ++i) e[i] = e[i] / I;
  for (std::size_t j = 0; j < L; ++j) {
    const double sc = std::sqrt(cw[j]);
    double* xj = X + j * kk;
    for (std::size_t i = 0; i < kk; ++i) xj[i] = xj[i] * sc;
  }
  // From here xbar holds the block mean against the old compensated mean.
  for (std::size_t i = 0; i < kk; ++i) {
    xbar[i] = (xbar[i] - m[i]) - m_lo[i];
    d[i] = xbar[i] + e[i];
  }

  const double f_old = (G * p.w_open) / W;
  const double f_new = I / W;
  const double ff = f_old * f_new;
  // Lower triangle of X'X, rows taken in order.
  std::vector<double>& prod = wk.prod;
  prod.assign(kk * kk, -0.0);
  for (std::size_t j = 0; j < L; ++j) {
    const double* xj = X + j * kk;
    for (std::size_t i = 0; i < kk; ++i) {
      const double xi = xj[i];
      double* pi = prod.data() + i * kk;
      for (std::size_t t = 0; t <= i; ++t) pi[t] += xi * xj[t];
    }
  }
  const double inv_w = 1.0 / W;
  for (std::size_t i = 0; i < kk; ++i) {
    double* ci = c.data() + i * kk;
    const double* pi = prod.data() + i * kk;
    const double di = ff * d[i];
    const double ei = f_new * e[i];
    for (std::size_t t = 0; t <= i; ++t) {
      double val = ci[t] * f_old;
      val = val + inv_w * pi[t];
      ci[t] = val + (di * d[t] - ei * e[t]);
    }
  }
  for (std::size_t i = 0; i < kk; ++i)
    for (std::size_t t = 0; t < i; ++t) c[t * kk + i] = c[i * kk + t];
  sym.v = 1;

  for (std::size_t i = 0; i < kk; ++i) {
    compensated_add(m[i], m_lo[i], f_new * xbar[i]);
    if (e[i] != 0) compensated_add(m[i], m_lo[i], f_new * e[i]);
  }
  drop();
}

void EwCov::set_moments(std::span<const double> means, std::span<const double> cov,
                        std::optional<double> q, double w) {
  flush_pending();
  if (means.size() != k || cov.size() != k * k) invariant_breach("EwCov::set_moments: lengths do not match");
  sym.v = 0;
  m.assign(means.begin(), means.end());
  m_lo.assign(k, 0.0);
  c.assign(cov.begin(), cov.end());
  w_sum = w;
  q_sum = q;
  runs.x.clear();
  runs.start.clear();
}

Moments EwCov::snapshot(double s) const {
  Moments out;
  out.w = w_sum * s;
  out.m = m;
  out.c = c;
  out.rows = rows_learned;
  if (q_sum) out.q = *q_sum * (s * s);
  return out;
}

void EwCov::frame_into(EwCov& out) const {
  if (&out == this) invariant_breach("EwCov::frame_into: the output is the accumulator itself");
  out.k = k;
  out.prior_scale = prior_scale;
  out.precision_prior = precision_prior;
  out.precision_scale = precision_scale;
  out.runs.off = runs.off;
  out.runs.x.clear();
  out.runs.start.clear();
  out.rows_learned = rows_learned;
  out.m_lo.assign(k, 0.0);
  // Folding the held block would only touch the moments, which the caller
  // overwrites; the lists then end empty. A block with no held row keeps its
  // lists as they are.
  if (pending.lam.empty()) {
    out.pending = pending;
  } else {
    out.pending.block_rows = pending.block_rows;
    out.pending.w_open = pending.w_open;
    out.pending.x.clear();
    out.pending.lam.clear();
    out.pending.w.clear();
  }
}

EwCov EwCov::empty_like() const {
  EwCov out;
  empty_like_into(out);
  return out;
}

void EwCov::empty_like_into(EwCov& out) const {
  frame_into(out);
  out.m.assign(k, 0.0);
  out.c.assign(k * k, 0.0);
  out.sym.v = 0;
  out.w_sum = 0.0;
  out.q_sum = q_sum ? std::optional<double>(0.0) : std::nullopt;
}

std::optional<EwCov> EwCov::window_difference(const Moments& snap, double s) const {
  EwCov out;
  if (!window_difference_into(snap, s, out)) return std::nullopt;
  return out;
}

bool EwCov::window_difference_into(const Moments& snap, double s, EwCov& out) const {
  const double D = w_sum;
  const double E = snap.w * s;
  const double Wn = D - E;
  if (!(Wn > 1e-12 * D) || !std::isfinite(Wn)) return false;
  const std::size_t kk = k;
  if (snap.m.size() != kk || snap.c.size() != kk * kk || m.size() != kk || c.size() != kk * kk)
    invariant_breach("EwCov::window_difference: lengths do not match");
  if (&out == this) invariant_breach("EwCov::window_difference_into: the output is the accumulator itself");

  const double g = E / Wn;
  const double f = D / Wn;
  const double gf = g * f;
  Work& wk = work();
  std::vector<double>& delta = wk.delta;
  std::vector<double>& mw = out.m;
  std::vector<double>& cw = out.c;
  delta.resize(kk);
  mw.resize(kk);
  cw.resize(kk * kk);
  for (std::size_t i = 0; i < kk; ++i) {
    delta[i] = snap.m[i] - m[i];
    mw[i] = m[i] - g * delta[i];
  }
  for (std::size_t i = 0; i < kk; ++i) {
    const double di = gf * delta[i];
    for (std::size_t j = 0; j < kk; ++j)
      cw[i * kk + j] = (f * c[i * kk + j] - g * snap.c[i * kk + j]) - di * delta[j];
  }
  std::vector<std::uint8_t>& zero = wk.dropped;
  zero.assign(kk, 0);
  for (std::size_t i = 0; i < kk; ++i) {
    double& v = cw[i * kk + i];
    if (v < 0) v = 0.0;
    if (v <= kCancelShare * (g * snap.c[i * kk + i] + f * c[i * kk + i])) zero[i] = 1;
  }
  // Columns that held one value through the whole window: their run began at
  // or before the window's first row (the snapshot's row count + 1).
  if (snap.rows && runs.x.size() == kk && runs.start.size() == kk) {
    const std::uint64_t rows = *snap.rows;
    for (std::size_t j = 0; j < kk; ++j) {
      const std::int64_t st = runs.start[j];
      if (st < 0) continue;
      if (st == 0 || static_cast<std::uint64_t>(st) - 1 <= rows) {
        mw[j] = runs.x[j];
        zero[j] = 1;
      }
    }
  }
  for (std::size_t i = 0; i < kk; ++i) {
    if (!zero[i]) continue;
    for (std::size_t j = 0; j < kk; ++j) {
      cw[i * kk + j] = 0.0;
      cw[j * kk + i] = 0.0;
    }
  }
  std::optional<double> qw;
  if (q_sum && snap.q) qw = std::max(*q_sum - (s * s) * *snap.q, 0.0);

  frame_into(out);
  out.w_sum = Wn;
  out.q_sum = qw;
  out.sym.v = 0;
  return true;
}

void EwCov::disable_runs() {
  runs.x.clear();
  runs.start.clear();
  runs.off = true;
}

void EwCov::decay_without_row(std::span<const double> x, double a) {
  if (pending.block_rows > 0 && w_sum * a > 0) {
    hold(x, a, 0.0);
    return;
  }
  flush_pending();
  w_sum = w_sum * a;
  prior_scale = decay_mul(prior_scale, a);
  if (q_sum) *q_sum = *q_sum * (a * a);
}

void reset_runs_of_accumulators(std::span<EwCov> accs) {
  for (EwCov& e : accs) e.disable_runs();
}

}  // namespace kestrune::core
