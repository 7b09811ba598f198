#include "core/detectors/corrchange_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/checked.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this distance from one a correlation has no spread left to measure.
constexpr double kUnitCorrGap = 0x1.0p-46;
}  // namespace

double rows_corr(const CorrRows& rows, std::size_t k, std::size_t i, std::size_t j) {
  if (k < 2) return kNaN;
  double si = 0.0;
  double sj = 0.0;
  for (std::size_t r = 0; r < k; ++r) {
    const double* row = rows.row(r);
    si += row[i];
    sj += row[j];
  }
  const double kd = static_cast<double>(k);
  const double mi = si / kd;
  const double mj = sj / kd;
  double sxy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  for (std::size_t r = 0; r < k; ++r) {
    const double* row = rows.row(r);
    const double a = row[i] - mi;
    const double b = row[j] - mj;
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  const double q = sxx * syy;
  return q > 0.0 ? sxy / std::sqrt(q) : kNaN;
}

namespace {
// Mean in two passes: the plain mean, then the mean of what it left over.
void two_pass_mean(const CorrRows& rows, std::size_t col, double& m, double& f) {
  const std::size_t L = rows.size();
  const double Ld = static_cast<double>(L);
  double s = 0.0;
  for (std::size_t r = 0; r < L; ++r) s += rows.at(r, col);
  m = s / Ld;
  double e = 0.0;
  for (std::size_t r = 0; r < L; ++r) e += rows.at(r, col) - m;
  f = e / Ld;
}

// Bartlett weight of lag k.
double bartlett(std::size_t k, std::uint64_t b) {
  return 1.0 - static_cast<double>(k) / static_cast<double>(b);
}
}  // namespace

namespace {
// The pair's long-run deviation from its columns' deviations e = x - m - f
// over the L rows and their sums of squares.
double pair_lrsd_of(const double* ei, const double* ej, std::size_t L, double qi, double qj,
                    std::uint64_t b) {
  const double Ld = static_cast<double>(L);
  double sij = 0.0;
  for (std::size_t r = 0; r < L; ++r) sij += ei[r] * ej[r];
  const double vi = qi / Ld;
  const double vj = qj / Ld;
  if (!(vi > 0.0) || !(vj > 0.0)) return kNaN;
  const double sdi = std::sqrt(vi);
  const double sdj = std::sqrt(vj);
  const double rho = (sij / Ld) / (sdj * sdi);
  if (1.0 - rho * rho <= kUnitCorrGap) return kNaN;
  // The influence of each row on the correlation; grows once per thread.
  struct Influence {
    std::vector<double> v;
  };
  std::vector<double>& psi = thread_scratch<Influence>().v;
  psi.resize(L);
  for (std::size_t r = 0; r < L; ++r) {
    const double a = ei[r] / sdi;
    const double c = ej[r] / sdj;
    psi[r] = a * c - (a * a + c * c) * rho / 2.0;
  }
  const std::size_t lags = static_cast<std::size_t>(std::min<std::uint64_t>(b, L));
  double g0 = 0.0;
  for (std::size_t r = 0; r < L; ++r) g0 += psi[r] * psi[r];
  g0 /= Ld;
  double tail = 0.0;
  for (std::size_t k = 1; k < lags; ++k) {
    double g = 0.0;
    for (std::size_t r = 0; r + k < L; ++r) g += psi[r + k] * psi[r];
    tail += bartlett(k, b) * (g / Ld);
  }
  const double V = bartlett(0, b) * g0 + 2.0 * tail;
  return V > 0.0 ? std::sqrt(V) : kNaN;
}

// Column `col`'s deviations from its two-pass mean into e[0 .. L) and their
// sum of squares.
double deviations_of(const CorrRows& rows, std::size_t col, double* e) {
  double m, f;
  two_pass_mean(rows, col, m, f);
  double q = 0.0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double v = rows.at(r, col) - m - f;
    e[r] = v;
    q += v * v;
  }
  return q;
}
}  // namespace

double pair_long_run_sd(const CorrRows& rows, std::size_t i, std::size_t j, std::uint64_t b) {
  const std::size_t L = rows.size();
  if (L <= 3) return kNaN;
  struct PairDeviations {
    std::vector<double> v;
  };
  std::vector<double>& e = thread_scratch<PairDeviations>().v;
  e.resize(2 * L);
  const double qi = deviations_of(rows, i, e.data());
  const double qj = deviations_of(rows, j, e.data() + L);
  return pair_lrsd_of(e.data(), e.data() + L, L, qi, qj, b);
}

void all_pair_long_run_sds(const CorrRows& rows, std::uint64_t b, std::vector<double>& out) {
  const std::size_t n = rows.d;
  const std::size_t L = rows.size();
  out.assign(n * (n - (n > 0 ? 1 : 0)) / 2, kNaN);
  if (L <= 3) return;
  // Every column's deviations once, column after column.
  struct AllDeviations {
    std::vector<double> e, q;
  };
  AllDeviations& lists = thread_scratch<AllDeviations>();
  std::vector<double>& e = lists.e;
  std::vector<double>& q = lists.q;
  e.resize(n * L);
  q.resize(n);
  for (std::size_t c = 0; c < n; ++c) q[c] = deviations_of(rows, c, e.data() + c * L);
  std::size_t p = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j, ++p)
      out[p] = pair_lrsd_of(e.data() + i * L, e.data() + j * L, L, q[i], q[j], b);
}

double long_run_sd(const CorrRows& rows, std::size_t col, std::uint64_t b) {
  const std::size_t L = rows.size();
  if (L == 0) return kNaN;
  const double Ld = static_cast<double>(L);
  double s = 0.0;
  for (std::size_t r = 0; r < L; ++r) s += rows.at(r, col);
  const double m = s / Ld;
  const std::size_t lags = static_cast<std::size_t>(std::min<std::uint64_t>(b, L));
  double V = 0.0;
  for (std::size_t k = 0; k < lags; ++k) {
    double c = 0.0;
    for (std::size_t r = 0; r + k < L; ++r) c += (rows.at(r + k, col) - m) * (rows.at(r, col) - m);
    c = (k == 0 ? c : 2.0 * c) / Ld;
    V += bartlett(k, b) * c;
  }
  return V > 0.0 ? std::sqrt(V) : kNaN;
}

std::uint64_t auto_bandwidth(std::size_t rows) {
  const std::uint64_t b = saturating_u64(std::floor(std::log(static_cast<double>(rows))));
  return b == 0 ? 1 : b;
}

std::uint64_t corr_bandwidth(const CorrChangeCfg& cfg, std::size_t rows) {
  return cfg.bandwidth ? *cfg.bandwidth : auto_bandwidth(rows);
}

namespace {
// Buffers of the correlation sweeps; each thread's grow once.
struct HalfScratch {
  std::vector<double> sum, mean, sq, centred, first, second;
};

// Every pair's correlation over rows [0, k) of `rows` into out[0 .. P), in
// pair order, with s.mean holding the k rows' column means. Row by row over
// all pairs at once, but each sum runs over the rows in the same order and
// with the same operations as rows_corr, so the values are rows_corr's to
// the bit.
void corrs_about_means(const CorrRows& rows, std::size_t k, HalfScratch& s, double* out) {
  const std::size_t n = rows.d;
  const std::size_t P = n * (n - (n > 0 ? 1 : 0)) / 2;
  std::fill(out, out + P, 0.0);
  s.sq.assign(n, 0.0);
  s.centred.resize(2 * n);
  // Distinct buffers: the compiler need not reload one after a store to another.
  double* __restrict acc = out;
  double* __restrict sq = s.sq.data();
  double* __restrict cen = s.centred.data();
  double* __restrict cen1 = cen + n;
  const double* __restrict mean = s.mean.data();
  // Two rows at a time: each sum takes the first row's term, then the
  // second's, as row by row, while it is loaded and stored once.
  std::size_t r = 0;
  for (; r + 2 <= k; r += 2) {
    const double* __restrict row0 = rows.row(r);
    const double* __restrict row1 = rows.row(r + 1);
    for (std::size_t c = 0; c < n; ++c) {
      cen[c] = row0[c] - mean[c];
      cen1[c] = row1[c] - mean[c];
      sq[c] = (sq[c] + cen[c] * cen[c]) + cen1[c] * cen1[c];
    }
    double* __restrict a = acc;
    for (std::size_t i = 0; i < n; ++i) {
      const double ci = cen[i];
      const double di = cen1[i];
      for (std::size_t j = i + 1; j < n; ++j, ++a) *a = (*a + ci * cen[j]) + di * cen1[j];
    }
  }
  for (; r < k; ++r) {
    const double* __restrict row = rows.row(r);
    for (std::size_t c = 0; c < n; ++c) {
      cen[c] = row[c] - mean[c];
      sq[c] += cen[c] * cen[c];
    }
    double* __restrict a = acc;
    for (std::size_t i = 0; i < n; ++i) {
      const double ci = cen[i];
      for (std::size_t j = i + 1; j < n; ++j) *a++ += ci * cen[j];
    }
  }
  std::size_t p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j, ++p) {
      const double q = sq[i] * sq[j];
      acc[p] = q > 0.0 ? acc[p] / std::sqrt(q) : kNaN;
    }
  }
}

// The same over rows [0, k) into `out`, resized to the pair count.
void pair_corrs(const CorrRows& rows, std::size_t k, HalfScratch& s, std::vector<double>& out) {
  const std::size_t n = rows.d;
  out.assign(n * (n - (n > 0 ? 1 : 0)) / 2, 0.0);
  if (k < 2) {
    std::fill(out.begin(), out.end(), kNaN);
    return;
  }
  const double kd = static_cast<double>(k);
  s.mean.assign(n, 0.0);
  for (std::size_t r = 0; r < k; ++r) {
    const double* row = rows.row(r);
    for (std::size_t c = 0; c < n; ++c) s.mean[c] += row[c];
  }
  for (double& m : s.mean) m /= kd;
  corrs_about_means(rows, k, s, out.data());
}
}  // namespace

void prefix_pair_corrs(const CorrRows& rows, std::vector<double>& out) {
  struct Prefix : HalfScratch {};
  HalfScratch& s = thread_scratch<Prefix>();
  const std::size_t n = rows.d;
  const std::size_t P = n * (n - (n > 0 ? 1 : 0)) / 2;
  const std::size_t L = rows.size();
  out.resize(L < 2 ? 0 : (L - 1) * P);
  if (L < 2) return;
  // The column sums of the first k rows are the running sums at row k, added
  // in the same order as a sum over those rows alone.
  s.sum.assign(n, 0.0);
  s.mean.resize(n);
  for (std::size_t k = 1; k <= L; ++k) {
    const double* row = rows.row(k - 1);
    for (std::size_t c = 0; c < n; ++c) s.sum[c] += row[c];
    if (k < 2) continue;
    const double kd = static_cast<double>(k);
    for (std::size_t c = 0; c < n; ++c) s.mean[c] = s.sum[c] / kd;
    corrs_about_means(rows, k, s, out.data() + (k - 2) * P);
  }
}

double window_stat(const CorrChangeCfg& cfg, const CorrRows& rows) {
  const std::size_t n = static_cast<std::size_t>(cfg.span_rows);
  if (rows.size() < sat_add(n, n)) return kNaN;
  struct Halves : HalfScratch {};
  HalfScratch& s = thread_scratch<Halves>();
  pair_corrs(rows, n, s, s.first);
  pair_corrs(rows.drop(n), n, s, s.second);
  double out = 0.0;
  for (std::size_t p = 0; p < s.first.size(); ++p) {
    const double r1 = s.first[p];
    const double r2 = s.second[p];
    if (!std::isfinite(r1) || !std::isfinite(r2)) return kNaN;
    const double diff = std::fabs(r1 - r2);
    if (cfg.norm == ChangeNorm::l1)
      out += diff;
    else if (diff > out)
      out = diff;
  }
  return out;
}

std::optional<double> perm_crit(const CorrChangeCfg& cfg, const CorrRows& window, SplitMix64& rng,
                                PermScratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(cfg.span_rows);
  const std::size_t total = sat_add(n, n);
  const std::size_t block = static_cast<std::size_t>(cfg.perm_block);
  // A restored state's configuration is not checked again; an empty window
  // or block has nothing to permute.
  if (total == 0 || block == 0 || window.size() < total) return std::nullopt;
  const std::size_t d = window.d;
  const std::size_t B = total / block + (total % block != 0 ? 1 : 0);
  scratch.order.resize(B);
  for (std::size_t k = 0; k < B; ++k) scratch.order[k] = k;
  scratch.rows.resize(total * d);
  scratch.kept.clear();
  const CorrRows permuted = CorrRows::flat(scratch.rows, d);
  for (std::uint64_t draw = 0; draw < cfg.n_perm; ++draw) {
    for (std::size_t m = B; m >= 2; --m) {
      const std::size_t j = static_cast<std::size_t>(rng.next() % m);
      std::swap(scratch.order[m - 1], scratch.order[j]);
    }
    double* out = scratch.rows.data();
    for (const std::size_t k : scratch.order) {
      const std::size_t end = std::min((k + 1) * block, total);
      for (std::size_t r = k * block; r < end; ++r) {
        const double* src = window.row(r);
        out = std::copy(src, src + d, out);
      }
    }
    const double stat = window_stat(cfg, permuted);
    if (std::isfinite(stat)) scratch.kept.push_back(stat);
  }
  const std::size_t K = scratch.kept.size();
  if (K == 0) return std::nullopt;
  // Every kept value is finite and >= +0, so a plain sort orders them as a
  // stable one would, without the stable sort's buffer.
  std::sort(scratch.kept.begin(), scratch.kept.end());
  const std::uint64_t q = saturating_u64(std::ceil(static_cast<double>(K) * (1.0 - cfg.alpha)));
  const std::size_t pick = static_cast<std::size_t>(std::clamp<std::uint64_t>(q, 1, K));
  return scratch.kept[pick - 1];
}

}  // namespace kestrune::core
