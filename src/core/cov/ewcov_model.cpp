/*
 * Keeps exponentially decayed means and co-moments of a stream of rows and reports statistics from
 * them. EwCovModel::learn first reads out the state as it stood before the row, then feeds the
 * quantiles, the lagged co-moments, the window's ring and the main accumulator, in that order, and
 * last refreshes the principal components. EwCovModel::score does the same readout and changes
 * nothing in the model. With a window, the reported state is the live accumulator less the decayed
 * oldest snapshot. Build and restore both run EwCovCfg::check, on whose rules the readout depends.
 */
#include "core/cov/ewcov_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::core {

struct EwCovModel::EigenWork {
  ::Eigen::MatrixXd m;
  // Built in place at the size it serves: the sized constructor leaves the
  // status member unset, so the solver must never be copied or moved.
  std::optional<::Eigen::SelfAdjointEigenSolver<::Eigen::MatrixXd>> solver;
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool has_stat(const std::vector<EwCovStat>& stats, EwCovStat s) {
  return std::find(stats.begin(), stats.end(), s) != stats.end();
}

// Slots one statistic fills. This has to match what readout puts for it, since learn also uses
// these widths to find the mahal slot.
std::size_t stat_width(EwCovStat s, std::size_t n, std::size_t n_lags) {
  switch (s) {
    case EwCovStat::mean:
    case EwCovStat::var:
    case EwCovStat::std:
      return n;
    case EwCovStat::cov:
    case EwCovStat::corr:
    case EwCovStat::partial_corr:
      // The inner test keeps n = 0 from wrapping the unsigned subtraction; n = 4 gives 4 * 3 / 2 =
      // 6 pairs.
      return n * (n - (n > 0 ? 1 : 0)) / 2;
    case EwCovStat::mahal:
      return 1;
    case EwCovStat::lag_corr:
      return n * n * n_lags;
  }
  return 0;
}

// The slots after the statistics: the quantiles, then the components.
std::size_t tail_width(const EwCovCfg& cfg) {
  // A component takes n loadings plus its variance, share and score: 4 features, 2 levels and 2
  // components give 2 + 7 * 2 = 16.
  return cfg.mahal_quantiles.size() + (static_cast<std::size_t>(cfg.n_features) + 3) * static_cast<std::size_t>(cfg.pca);
}

// Takes off rounding overshoot such as 1.0000000000000002. NaN fails both comparisons and passes
// through.
double clamp_unit(double v) { return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v); }

// s[i] = sqrt(c[i][i]) where that is > 0, else 0; two at a time where the
// target has two-lane square roots (each lane rounds as the scalar root does).
void std_devs(const std::vector<double>& c, std::size_t n, double* s) {
  const double* const cc = c.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2) {
    // _mm_set_pd takes the high lane first, so entry i lands in the low lane and is stored at
    // s[i].
    const __m128d v = _mm_set_pd(cc[(i + 1) * n + i + 1], cc[i * n + i]);
    const __m128d pos = _mm_cmpgt_pd(v, _mm_setzero_pd());
    // The root of a negative entry is NaN; the mask clears its bits to 0, as the scalar loop below
    // does.
    _mm_storeu_pd(s + i, _mm_and_pd(_mm_sqrt_pd(v), pos));
  }
#endif
  for (; i < n; ++i) {
    const double v = cc[i * n + i];
    s[i] = v > 0 ? std::sqrt(v) : 0.0;
  }
}

// A missing compensation entry reads as 0, so a shorter or empty list is accepted.
double lo_at(const std::vector<double>& lo, std::size_t i) { return i < lo.size() ? lo[i] : 0.0; }

// c + prior * scale * I into `a`, factored into `fac`; false when the
// factorisation fails.
bool factor_regularised(const EwCov& acc, std::vector<double>& a, JitteredCholesky& fac) {
  const std::size_t n = acc.k;
  if (acc.c.size() != n * n) invariant_breach("ew_cov: co-moments of the wrong length");
  // The prior goes onto a copy, so the accumulator's own co-moments stay unregularised for var,
  // cov and corr.
  a.assign(acc.c.begin(), acc.c.end());
  const double add = acc.precision_prior * acc.precision_scale;
  for (std::size_t i = 0; i < n; ++i) a[i * n + i] = a[i * n + i] + add;
  return solve_jittered_into(a, n, fac);
}

// The symmetrised inverse through the factor, into `p` (n*n); false when an
// entry is not finite.
bool inverse_into(const JitteredCholesky& fac, std::size_t n, std::vector<double>& p) {
  // Solves against the identity, one right-hand side per column. The input matrix is not needed
  // any more, so `p` may be the buffer that was factored.
  p.assign(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) p[j * n + j] = 1.0;
  fac.solve_rhs(p, n);
  // p[j*n + i] is entry (i, j) of the inverse.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      // Rounding can leave the two halves slightly apart; averaging makes them equal, so callers
      // may read either triangle.
      const double v = (p[j * n + i] + p[i * n + j]) / 2.0;
      p[i * n + j] = v;
      p[j * n + i] = v;
    }
  }
  for (double v : p)
    if (!std::isfinite(v)) return false;
  return true;
}

// Writes the n largest components of the symmetric k by k matrix `s` into `out`. On false `out`
// may be partly overwritten, so a caller must drop it.
bool pca_into(std::span<const double> s, std::size_t k, std::size_t n, const Pca* prev, Pca& out,
              EwCovModel::EigenWork& ew) {
  if (s.size() != k * k || n < 1 || n > k) return false;
  // Non-finite input is turned away before the solver sees it.
  for (double v : s)
    if (!std::isfinite(v)) return false;
  // A new workspace has a 0 by 0 matrix and k is at least 1 here, so the first call builds the
  // solver; later calls of the same size reuse it.
  if (static_cast<std::size_t>(ew.m.rows()) != k) {
    ew.m.resize(static_cast<::Eigen::Index>(k), static_cast<::Eigen::Index>(k));
    ew.solver.emplace(static_cast<::Eigen::Index>(k));
  }
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      ew.m(static_cast<::Eigen::Index>(i), static_cast<::Eigen::Index>(j)) = s[i * k + j];
  ew.solver->compute(ew.m, ::Eigen::ComputeEigenvectors);
  if (ew.solver->info() != ::Eigen::Success) return false;
  const auto& vals = ew.solver->eigenvalues();
  const auto& vecs = ew.solver->eigenvectors();

  out.eig.resize(n);
  out.loadings.resize(n * k);
  const bool prev_usable = prev != nullptr;
  for (std::size_t c = 0; c < n; ++c) {
    // Eigen returns eigenvalues in increasing order, so component 0 comes from the last column:
    // with k = 5, column 4.
    const auto col = static_cast<::Eigen::Index>(k - 1 - c);
    out.eig[c] = vals(col);
    double* v = out.loadings.data() + c * k;
    for (std::size_t i = 0; i < k; ++i) v[i] = vecs(static_cast<::Eigen::Index>(i), col);
    bool decided = false;
    bool negate = false;
    // An eigenvector's sign is arbitrary. Matching it to the previous one keeps loadings and
    // scores from flipping between refreshes; a component without a predecessor falls through to
    // the rule below.
    if (prev_usable && prev->eig.size() > c && prev->loadings.size() == k * prev->eig.size()) {
      const double* pv = prev->loadings.data() + c * k;
      double dot = 0.0;
      for (std::size_t i = 0; i < k; ++i) dot += pv[i] * v[i];
      if (dot != 0.0) {
        decided = true;
        negate = dot < 0.0;  // NaN keeps the sign
      }
    }
    if (!decided) {
      // With nothing to match, the loading of largest magnitude is made positive: (0.6, -0.8)
      // becomes (-0.6, 0.8). The first one wins a tie.
      std::size_t big = 0;
      for (std::size_t i = 1; i < k; ++i)
        if (std::fabs(v[i]) > std::fabs(v[big])) big = i;
      negate = v[big] < 0.0;
    }
    if (negate)
      for (std::size_t i = 0; i < k; ++i) v[i] = -v[i];
  }
  // The trace covers all k features, not just the n kept components: for eigenvalues 3 and 1 with
  // n = 1, the reported share is 3 / 4.
  double tr = 0.0;
  for (std::size_t i = 0; i < k; ++i) tr += s[i * k + i];
  out.trace = tr;
  for (double e : out.eig)
    if (!std::isfinite(e)) return false;
  for (double l : out.loadings)
    if (!std::isfinite(l)) return false;
  return true;
}

// Created on first use, so work areas that never compute components carry no solver.
std::shared_ptr<EwCovModel::EigenWork>& eigen_of(EwCovModel::Work& w) {
  if (!w.eigen) w.eigen = std::make_shared<EwCovModel::EigenWork>();
  return w.eigen;
}

// Scratch shared by score and learn. An earlier call may have served a model of another width, so
// buffers are resized before use.
EwCovModel::Work& thread_work() {
  return thread_scratch<EwCovModel::Work>();
}

}  // namespace

// ---- configuration ----

Status EwCovCfg::check() const {
  // Returns the first rule broken. The conditions are written as !(in range), so NaN is refused
  // along with values outside the range.
  const std::uint64_t k = n_features;
  if (k == 0) return Error::compute("ew_cov: at least one column is required");
  if (k == 1 && (has_stat(stats, EwCovStat::cov) || has_stat(stats, EwCovStat::corr) ||
                 has_stat(stats, EwCovStat::partial_corr)))
    return Error::compute("ew_cov: cov/corr/partial_corr need at least two columns");
  if (has_stat(stats, EwCovStat::partial_corr) && !precision_prior)
    return Error::compute(
        "ew_cov: partial_corr needs `precision_prior` (it is computed from the regularized "
        "precision matrix)");
  if (has_stat(stats, EwCovStat::mahal) && !precision_prior)
    return Error::compute(
        "ew_cov: mahal needs `precision_prior` (the co-moments are singular until k independent "
        "rows have been seen)");
  // learn takes the score it feeds to the quantiles from the mahal output slot, so that slot has
  // to exist.
  if (!mahal_quantiles.empty() && !has_stat(stats, EwCovStat::mahal))
    return Error::compute("ew_cov: mahal_quantiles needs \"mahal\" in `stats`");
  if (window) {
    if (!(std::isfinite(*window) && *window > 0))
      return Error::compute(fmt::format(
          "ew_cov: window must be finite and > 0 (got {}); it is clock units of history to keep, "
          "and `None` is the ordinary accumulator that keeps all of it",
          message_number(*window)));
    if (window_every && *window_every == 0) return Error::compute("ew_cov: window_every must be >= 1");
    if (!lags.empty())
      return Error::compute(
          "ew_cov: window and lags do not combine yet; the lagged co-moments are a second "
          "accumulator with its own ring, and truncating one and not the other would report a "
          "windowed corr beside an unwindowed lagcorr");
    if (!mahal_quantiles.empty())
      return Error::compute(
          "ew_cov: window and mahal_quantiles do not combine; the P^2 quantiles are accumulated "
          "over every score the stream has produced, so thresholding a windowed distance against "
          "them compares two different histories");
  } else if (window_every) {
    return Error::compute("ew_cov: window_every needs `window`");
  }
  if (has_stat(stats, EwCovStat::lag_corr) && lags.empty())
    return Error::compute(
        "ew_cov: lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])");
  if (!lags.empty()) {
    // The accumulator this returns is dropped; just its error matters here, and build calls it
    // again to keep the result.
    auto lag = EwLagCov::check_lags(k, lags);
    if (!lag.ok()) return Error::compute("ew_cov: " + lag.error().message);
  }
  for (double q : mahal_quantiles)
    if (!(q > 0 && q < 1))
      return Error::compute(fmt::format(
          "ew_cov: mahal_quantiles must be strictly between 0 and 1, got {}", message_number(q)));
  // pca_into refuses more components than columns, so the limit is enforced up front.
  if (pca > k)
    return Error::compute(fmt::format("ew_cov: pca asks for {} components of {} columns", pca, k));
  if (pca > 0 && pca_every == 0) return Error::compute("ew_cov: pca_every must be >= 1");
  return {};
}

std::size_t EwCovCfg::output_width() const {
  const std::size_t n = static_cast<std::size_t>(n_features);
  // With 3 features, mean, cov and one component: 3 + 3 + (3 + 3) = 12 slots.
  std::size_t w = tail_width(*this);
  for (EwCovStat s : stats) w += stat_width(s, n, lags.size());
  return w;
}

// ---- build ----

Result<EwCovModel> EwCovModel::build(const EwCovCfg& cfg) {
  KS_TRY(cfg.check());
  EwCovModel m;
  m.cfg = cfg;
  m.cov = EwCov::make(static_cast<std::size_t>(cfg.n_features));
  // Without a prior, readout makes no factorisation.
  if (cfg.precision_prior)
    if (auto st = m.cov.with_precision_prior(*cfg.precision_prior); !st.ok())
      return std::move(st).error();
  // Runs stay on just for windowed models; restore_in_place applies the same rule to a saved
  // state.
  if (!cfg.window) m.cov.disable_runs();
  auto qs = P2Quantile::make_each(cfg.mahal_quantiles);
  if (!qs.ok()) return std::move(qs).error();
  m.mahal_q = std::move(qs).value();
  if (!cfg.lags.empty()) {
    auto lag = EwLagCov::check_lags(cfg.n_features, cfg.lags);
    if (!lag.ok()) return Error::compute("ew_cov: " + lag.error().message);
    m.lag = std::move(lag).value();
  }
  if (cfg.window) {
    const double w = *cfg.window;
    if (!(std::isfinite(w) && w > 0))
      return Error::compute(fmt::format("window must be > 0 (got {})", message_number(w)));
    // Without an explicit `window_every`, the ring is made with 1.
    const std::uint64_t every = cfg.window_every.value_or(1);
    if (every < 1) return Error::compute("window_every must be >= 1");
    m.win = Windowed<Moments>::make(w, every);
  }
  return m;
}

std::vector<std::string> EwCovModel::output_names(std::span<const std::string> features,
                                                  std::span<const EwCovStat> stats,
                                                  std::span<const double> mahal_quantiles,
                                                  std::uint64_t pca,
                                                  std::span<const std::uint64_t> lags) {
  return ew_cov_output_names(features, stats, mahal_quantiles, pca, lags);
}

// ---- readout ----

double EwCovModel::effective_weight() const {
  // Weight inside the window: the live total less the oldest snapshot's weight, aged to the
  // present. With 10 live, a snapshot of 8 and a decay factor of 0.5 since then, 10 - 4 = 6
  // remains.
  const double live = cov.w_sum;
  if (win && !win->snaps.ring.empty()) {
    const auto& front = win->snaps.ring.front();
    // A snapshot of weight 0 has nothing to subtract, so the live total stands.
    if (front.second.w != 0) {
      const double r = live - front.second.w * decay_factor(cfg.decay, win->clock - front.first);
      // A remainder this small beside the total is rounding residue of the subtraction, so it
      // counts as 0, as do negative and non-finite ones.
      return r > 1e-12 * live && std::isfinite(r) ? r : 0.0;
    }
  }
  return live;
}

const EwCov& EwCovModel::windowed_cov(std::optional<EwCov>& holder) const {
  // Remembers whether the caller supplied a holder, so that one made here and left unused can be
  // emptied again.
  const bool had = holder.has_value();
  if (!had) holder.emplace();
  const EwCov& a = windowed_cov(*holder);
  if (&a == &cov && !had) holder.reset();
  return a;
}

// Returns `cov` itself when there is nothing to subtract, otherwise `holder` filled with the
// difference. The reference lasts as long as whichever it names, and the next call with the same
// holder overwrites it.
const EwCov& EwCovModel::windowed_cov(EwCov& holder) const {
  if (win && !win->snaps.ring.empty()) {
    const auto& front = win->snaps.ring.front();
    if (front.second.w != 0) {
      const double z = decay_factor(cfg.decay, win->clock - front.first);
      if (!cov.window_difference_into(front.second, z, holder)) {
        // A window that holds nothing measurable.
        cov.empty_like_into(holder);
        // The emptied sum is present exactly when the snapshot carries one.
        holder.q_sum = front.second.q ? std::optional<double>(0.0) : std::nullopt;
      }
      return holder;
    }
  }
  return cov;
}

std::optional<std::vector<double>> precision(const EwCov& acc) {
  // Without a positive prior there is no result; the negated test also turns away NaN.
  if (!(acc.precision_prior > 0)) return std::nullopt;
  std::vector<double> a;
  JitteredCholesky fac;
  if (!factor_regularised(acc, a, fac)) return std::nullopt;
  // `a` held the regularised matrix and now receives the inverse, which is solved from `fac`
  // alone.
  if (!inverse_into(fac, static_cast<std::size_t>(acc.k), a)) return std::nullopt;
  return a;
}

double EwCovModel::readout(std::span<const double> x, std::vector<double>& values, Work& wk) const {
  // Fills `values` in the order of the output names and returns the effective weight. The row `x`
  // matters just to the distance and the component scores; the other outputs come from the stored
  // state.
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  // The width (as cfg.output_width() gives it) and what the statistics
  // read, in one pass over them.
  std::size_t width = tail_width(cfg);
  // `skips` marks lagged slots that will be stepped over, which must then hold NaN beforehand.
  bool want_s = false, want_pcorr = false, want_mahal = false, skips = false;
  for (EwCovStat stat : cfg.stats) {
    width += stat_width(stat, n, cfg.lags.size());
    want_s = want_s || stat == EwCovStat::std || stat == EwCovStat::corr || stat == EwCovStat::lag_corr;
    want_pcorr = want_pcorr || stat == EwCovStat::partial_corr;
    want_mahal = want_mahal || stat == EwCovStat::mahal;
    skips = skips || (stat == EwCovStat::lag_corr && !lag);
  }
  const double E = effective_weight();
  // Too little weight gives a full-width row of NaN, so the layout stays the same during warm-up.
  // A NaN weight fails the comparison and ends here too.
  if (width == 0 || !(E >= cfg.min_periods)) {
    values.assign(width, kNaN);
    return E;
  }
  // Every slot is written below but those of components not computed yet
  // and of lagged correlations without their accumulator: only then are the
  // slots set to NaN first.
  if (skips || cfg.pca > 0)
    values.assign(width, kNaN);
  else
    values.resize(width);

  // `A` may refer to wk.window or to the live `cov`; the shape check guards the unchecked indexing
  // below.
  const EwCov& A = windowed_cov(wk.window);
  if (A.k != n || A.m.size() != n || A.c.size() != n * n)
    invariant_breach("ew_cov: accumulator of the wrong shape");
  const std::vector<double>& m = A.m;
  const std::vector<double>& c = A.c;

  std::vector<double>& s = wk.s;
  // Filled just when std, corr or lag_corr asks for it; otherwise the contents are left over and
  // must not be read.
  s.resize(n);
  if (want_s) std_devs(c, n, s.data());

  // One factorisation serves the partial correlations and the distance.
  bool factored = false;
  bool have_q = false;
  if ((want_pcorr || want_mahal) && A.precision_prior > 0) {
    factored = factor_regularised(A, wk.prec, wk.fac);
    // The inverse replaces the matrix in wk.prec. It is skipped when just the distance is wanted,
    // because that needs the factor alone.
    if (factored && want_pcorr) have_q = inverse_into(wk.fac, n, wk.prec);
  }

  std::size_t at = 0;
  // Writes the next slot without a bounds check, so the puts and skips below must add up to
  // `width`.
  auto put = [&values, &at](double v) { values[at++] = v; };
  for (EwCovStat stat : cfg.stats) {
    switch (stat) {
      case EwCovStat::mean:
        for (std::size_t i = 0; i < n; ++i) put(m[i]);
        break;
      case EwCovStat::var:
        for (std::size_t i = 0; i < n; ++i) {
          const double v = c[i * n + i];
          // A diagonal entry that is negative or NaN reads as variance 0.
          put(v > 0 ? v : 0.0);
        }
        break;
      case EwCovStat::std:
        for (std::size_t i = 0; i < n; ++i) put(s[i]);
        break;
      case EwCovStat::cov:
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = i + 1; j < n; ++j) put(c[i * n + j]);
        break;
      case EwCovStat::corr:
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = i + 1; j < n; ++j) {
            const double ss = s[i] * s[j];
            // A feature without variance has no defined correlation, so its pairs read NaN instead
            // of 0.
            put(ss > 0 ? clamp_unit(c[i * n + j] / ss) : kNaN);
          }
        break;
      case EwCovStat::partial_corr:
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = i + 1; j < n; ++j) {
            if (!have_q) {
              put(kNaN);
              continue;
            }
            const std::vector<double>& q = wk.prec;
            const double d = std::sqrt(q[j * n + j]) * std::sqrt(q[i * n + i]);
            // Minus the off-diagonal precision over the root of both diagonals: for 2 and 2 with
            // -1 between them, 1 / 2 = 0.5. A NaN or zero divisor gives NaN.
            put(d > 0 ? clamp_unit(-q[i * n + j] / d) : kNaN);
          }
        break;
      case EwCovStat::mahal: {
        double v = kNaN;
        if (factored) {
          if (x.size() != n) invariant_breach("ew_cov: a row of the wrong length");
          std::vector<double>& e = wk.e;
          e.resize(n);
          // The mean is held in two parts, m and m_lo; subtracting both keeps digits that m alone
          // has lost.
          for (std::size_t i = 0; i < n; ++i) e[i] = (x[i] - m[i]) - lo_at(A.m_lo, i);
          std::vector<double>& z = wk.z;
          z.assign(e.begin(), e.end());
          // Solves for z instead of using the inverse, then S = e . z. For a regularised matrix
          // diag(4, 1) and e = (2, 1), z = (0.5, 1), S = 2 and the distance is about 1.414.
          wk.fac.solve_rhs(z, 1);
          double S = 0.0;
          for (std::size_t i = 0; i < n; ++i) S += e[i] * z[i];
          // Rounding can push a tiny S below 0, which would make the root NaN.
          if (std::isfinite(S)) v = std::sqrt(S > 0 ? S : 0.0);
        }
        put(v);
        break;
      }
      case EwCovStat::lag_corr: {
        const std::size_t nl = cfg.lags.size();
        if (!lag) {
          // Steps over the slots, already NaN, so the values that follow keep their places.
          at += n * n * nl;
          break;
        }
        for (std::size_t l = 0; l < nl; ++l)
          for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
              const double ss = s[i] * s[j];
              // Covers ordered pairs, since feature i against lagged j differs from j against
              // lagged i. The ratio is not clamped, unlike corr.
              put(ss > 0 ? lag->at(l, i, j) / ss : kNaN);
            }
        break;
      }
    }
  }
  // learn pushes the row's own distance after this readout, so the estimates reflect earlier rows
  // alone.
  for (const P2Quantile& q : mahal_q) put(q.estimate());
  const std::size_t npc = static_cast<std::size_t>(cfg.pca);
  if (npc > 0 && pca) {
    const std::size_t have = pca->eig.size();
    for (std::size_t u = 0; u < npc; ++u) {
      if (u >= have) {
        // Fewer components may be stored than are configured; the missing ones keep their NaN.
        at += n + 3;
        continue;
      }
      const double ev = pca->eig[u];
      put(ev);
      put(pca->trace > 0 ? ev / pca->trace : kNaN);
      const double* load = pca->loadings.data() + u * n;
      for (std::size_t i = 0; i < n; ++i) put(load[i]);
      double score = 0.0;
      const std::size_t nx = std::min(x.size(), n);
      // The loadings date from the last refresh, while the mean is the current one of the window.
      for (std::size_t i = 0; i < nx; ++i) score += ((x[i] - m[i]) - lo_at(A.m_lo, i)) * load[i];
      put(score);
    }
  }
  return E;
}

double EwCovModel::score(std::span<const double> x, std::vector<double>& values) const {
  return readout(x, values, thread_work());
}

// Scores the row against the state before it, then learns it. `values` and the returned weight
// therefore leave this row out, and the order of the updates below matters.
double EwCovModel::learn(std::span<const double> x, const DecayStep& step, double w,
                         std::vector<double>& values) {
  const double dt = step.dt;
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  // Checked before anything changes, so a bad row leaves the model as it was.
  if (x.size() != n) invariant_breach("ew_cov: a row of the wrong length");
  Work& wk = thread_work();
  const double E = readout(x, values, wk);

  if (!mahal_q.empty()) {
    // Finds the mahal slot by adding up the widths ahead of it: after mean and cov of 3 features
    // it is slot 6.
    std::size_t pos = 0;
    for (EwCovStat s : cfg.stats) {
      if (s == EwCovStat::mahal) break;
      pos += stat_width(s, n, cfg.lags.size());
    }
    const double v = pos < values.size() ? values[pos] : kNaN;
    // Warm-up rows and failed factorisations give NaN, which is kept out of the quantiles, as are
    // rows without positive weight.
    if (w > 0 && std::isfinite(v))
      for (P2Quantile& q : mahal_q) q.push(v);
  }

  const double z = step.factor_for(cfg.decay);
  // Must come before cov.push: the lagged co-moments take the mean and weight as they were without
  // this row.
  if (lag) lag->push(x, cov.m, cov.m_lo, cov.w_sum, z, w);
  // Also before cov.push, so a snapshot holds earlier rows alone and the later subtraction leaves
  // this row in the window.
  if (win) ring_step(*win, dt, [this, z] { return cov.snapshot(z); });
  cov.push(x, z, w);

  if (cfg.pca > 0) {
    // Stops at the largest value instead of wrapping to 0, which would put off the next refresh.
    if (since_pca != std::numeric_limits<std::uint64_t>::max()) ++since_pca;
    // The first components are computed once the weight reaches min_periods, then again after
    // pca_every rows. This row is already in the accumulator here, so the result first shows in
    // the next readout.
    if (effective_weight() >= cfg.min_periods && (!pca || since_pca >= cfg.pca_every)) {
      const EwCov& A = windowed_cov(wk.window);
      if (pca_into(A.c, n, static_cast<std::size_t>(cfg.pca), pca ? &*pca : nullptr, wk.next,
                   *eigen_of(wk)))
        pca = wk.next;  // a copy: the model's lists keep their own storage
      // Reset after a failure too: older components then stay for another pca_every rows, while a
      // model that has none tries again on the next row.
      since_pca = 0;
    }
  }
  return E;
}

std::optional<Pca> EwCovModel::pca_of(std::span<const double> s, std::size_t k, std::size_t n,
                                      const Pca* prev) {
  // Uses a workspace of its own, so it needs no model and touches no shared scratch.
  Pca out;
  EigenWork ew;
  if (!pca_into(s, k, n, prev, out, ew)) return std::nullopt;
  return out;
}

// ---- window ----

std::optional<WindowForecast> EwCovModel::window_held() const {
  if (!win) return std::nullopt;
  return window_forecast(*win, window_snapshot_bytes());
}

// Needs a window. Before the first snapshot the size is estimated from the accumulator: 3 features
// give 8 * (3 + 9) + 24 = 120 bytes. Afterwards the newest snapshot is measured.
std::uint64_t EwCovModel::window_snapshot_bytes() const {
  return win->snaps.ring.empty() ? 8 * (cov.m.size() + cov.c.size()) + 24
                                 : held_bytes(win->snaps.ring.back().second);
}

void EwCovModel::set_window_budget(BudgetMode mode, double mib) {
  if (!win) return;
  // The qualifier is needed because the member of the same name hides the free function.
  core::set_window_budget(win->snaps, mode, mib);
}

// ---- restore ----

Result<EwCovModel> EwCovModel::from_state(std::uint32_t schema_version, EwCovModel saved) {
  // Checks and completes `saved` in place, so what is returned includes the repairs.
  KS_TRY(restore_in_place(schema_version, saved));
  return saved;
}

Status EwCovModel::restore_in_place(std::uint32_t schema_version, EwCovModel& saved) {
  // The version comes first, before any field is interpreted.
  KS_TRY(check_state_schema(schema_version));
  EwCovModel& m = saved;
  const EwCovCfg& cfg = m.cfg;
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  // A state saved without the lag accumulator gets a new one, made as in build, so its lagged
  // history starts over.
  if (!m.lag && !cfg.lags.empty()) {
    auto lag = EwLagCov::check_lags(cfg.n_features, cfg.lags);
    if (!lag.ok()) return StateError::invalid(lag.error().message);
    m.lag = std::move(lag).value();
  }
  // The configuration is outside input too: every width below follows from it.
  if (Status st = cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  // The rest of the build's checks: the prior the accumulator starts from.
  if (cfg.precision_prior)
    if (Status prior = EwCov{}.with_precision_prior(*cfg.precision_prior); !prior.ok())
      return StateError::invalid(prior.error().message);

  const Error wrong = StateError::invalid("ew_cov: the state has the wrong shape");
  // Later code indexes these lists by n without checking, so wrong lengths must be refused here.
  if (m.lag) {
    const EwLagCov& l = *m.lag;
    if (l.k != cfg.n_features || l.lags != cfg.lags || l.c.size() != n * n * cfg.lags.size())
      return wrong;
    for (const auto& row : l.ring)
      if (row.size() != n) return wrong;
  }
  // Fewer components than configured are accepted, since readout leaves their slots NaN; more are
  // not.
  if (m.pca && (m.pca->eig.size() > cfg.pca || m.pca->loadings.size() != n * m.pca->eig.size()))
    return wrong;
  if (m.cov.k != cfg.n_features || m.cov.m.size() != n || m.cov.c.size() != n * n) return wrong;
  if (m.mahal_q.size() != cfg.mahal_quantiles.size()) return wrong;
  // Window state and window setting must come together: learn and readout look at `win` alone,
  // never at cfg.window.
  if (m.win.has_value() != cfg.window.has_value()) return wrong;
  if (m.win)
    for (const auto& [clock, snap] : m.win->snaps.ring)
      if (snap.m.size() != n || snap.c.size() != n * n) return wrong;

  if (!m.win) {
    m.cov.disable_runs();
  } else if (m.cov.runs.off) {
    // Refused instead of switched back on: build leaves the runs on for a windowed model.
    return StateError::invalid("ew_cov: a windowed state whose runs are off");
  }
  return Status{};
}

}  // namespace kestrune::core
