/*
 * Fits linear models on a stream of rows under a quantile or Huber loss, by recasting each row as
 * a weighted least-squares update. A learn call scores the row first, then uses the residual to
 * pick a reduced weight (Huber) or a shifted target (quantile), and folds the result into that
 * target's decayed means and covariances. Coefficients are recomputed from these moments only when
 * the solve schedule is due, so between solves the predictions lag behind the data. Weights,
 * feature moments, cross moments and target mean belong together per target and have to change in
 * step.
 */
#include "core/regression/robust.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/tiny_mul.h"
#include "core/regression/robust_solve.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Ages an accumulator by Z for a row it does not take: the weights decay,
// the moments stay.
void age(EwCov& acc, double z) {
  acc.flush_pending();
  acc.w_sum = acc.w_sum * z;
  acc.prior_scale = decay_mul(acc.prior_scale, z);
  // Falls by z squared, as a sum of squared weights does when each weight is multiplied by z: z =
  // 0.5 leaves a quarter.
  if (acc.q_sum) *acc.q_sum = *acc.q_sum * (z * z);
}

// A missing entry reads as 0, so an empty or short list means no correction.
double lo_at(const std::vector<double>& lo, std::size_t i) { return i < lo.size() ? lo[i] : 0.0; }

}  // namespace

Status RobustCfg::check() const {
  if (solve_share && !(std::isfinite(*solve_share) && *solve_share > 0))
    return Error::compute("solve_share must be finite and > 0");
  if (n_features == 0 || n_targets == 0) return Error::compute("n_features and n_targets must be >= 1");
  if (const auto* q = std::get_if<QuantileLoss>(&loss)) {
    if (!(q->tau > 0 && q->tau < 1)) return Error::compute("quantile must be in (0, 1)");
  } else if (const auto* h = std::get_if<HuberLoss>(&loss)) {
    if (!(h->delta > 0)) return Error::compute("huber_delta must be > 0");
  }
  // Zero is allowed here, because the ridge is only added to the diagonal at solve time.
  if (ridge < 0) return Error::compute("ridge must be >= 0");
  if (quantile_eps <= 0) return Error::compute("quantile_eps must be > 0");
  return {};
}

Result<Robust> Robust::build(RobustCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t P = cfg.width();
  const std::size_t T = cfg.n_targets;
  EwCov acc = EwCov::make(P);
  acc.disable_runs();
  Robust m;
  // Each target gets its own copy: the same row can enter with different weights per target, or be
  // missing for one of them.
  m.cov.assign(T, acc);
  m.wj.assign(T, 0.0);
  m.wobs.assign(T, 0.0);
  m.cross.assign(T, std::vector<double>(P, 0.0));
  m.ybar.assign(T, 0.0);
  m.sig2.assign(T, 0.0);
  m.wsig.assign(T, 0.0);
  m.ybar_lo.assign(T, 0.0);
  m.work.v.x_buf.assign(P, 0.0);
  m.cfg = std::move(cfg);
  return m;
}

double Robust::score(std::span<const double> x, std::vector<double>& values) const {
  const std::size_t T = cfg.n_targets;
  values.assign(T, kNaN);
  // The negated comparison also holds predictions back when the weight is NaN.
  if (!(w_raw >= cfg.min_periods) || !beta) return w_raw;
  const std::size_t n = std::min({T, beta->size(), wj.size()});
  for (std::size_t t = 0; t < n; ++t) {
    // The solve gives a target without weight all-zero coefficients; staying NaN keeps that from
    // looking like a prediction of 0.
    if (!(wj[t] > 0)) continue;
    const std::vector<double>& b = (*beta)[t];
    double v;
    if (cfg.add_intercept) {
      if (b.empty()) invariant_breach("robust: an intercept model without coefficients");
      v = b[0];
      const std::size_t m = std::min(x.size(), b.size() - 1);
      for (std::size_t k = 0; k < m; ++k) v += x[k] * b[k + 1];
    } else {
      v = 0.0;
      const std::size_t m = std::min(x.size(), b.size());
      for (std::size_t k = 0; k < m; ++k) v += x[k] * b[k];
    }
    values[t] = v;
  }
  return w_raw;
}

double Robust::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                     const DecayStep& step, double w, std::vector<double>& values) {
  const double dt = step.dt;
  const std::size_t P = cfg.width();
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != P) invariant_breach("robust: the row's width differs from n_features");
  if (y.size() < T) invariant_breach("robust: fewer target values than targets");
  std::vector<double>& xb = work.v.x_buf;
  if (xb.size() != P) xb.assign(P, 0.0);
  if (lead) xb[0] = 1.0;
  std::copy(x.begin(), x.end(), xb.begin() + static_cast<std::ptrdiff_t>(lead));

  const double Z = step.factor_for(cfg.decay);
  // Must run before the moments change: the residuals below need predictions made without this
  // row.
  const double w_before = score(x, values);
  const bool valid = w > 0 && std::isfinite(w);
  // Only a valid weight moves the moments; an invalid one is a weight of 0.
  const double w_add = valid ? w : 0.0;
  const double Pf = static_cast<double>(P);

  // The target mean is held as ybar plus a small correction, so tiny steps are not lost to
  // rounding. A correction list of the wrong length restarts at zeros.
  auto add_to_ybar = [this, T](std::size_t i, double d) {
    if (ybar_lo.size() != T) ybar_lo.assign(T, 0.0);
    compensated_add(ybar[i], ybar_lo[i], d);
  };

  for (std::size_t i = 0; i < T; ++i) {
    wsig[i] = wsig[i] * Z;
    EwCov& acc = cov[i];
    // A missing value only decays this target's weights; the other targets still learn the row.
    if (!y[i]) {
      age(acc, Z);
      wj[i] = wj[i] * Z;
      wobs[i] = wobs[i] * Z;
      continue;
    }
    const double yv = *y[i];
    // wobs counts observed rows at full weight, while wj counts only the weight that entered the
    // moments, so wj falls behind when rows are down-weighted or taken as pinball steps.
    const double a_obs = wobs[i] * Z;
    wobs[i] = a_obs + w_add;
    const double a_j = wj[i] * Z;
    const double s = sig2[i] > 0 ? std::sqrt(sig2[i]) : 1.0;
    const double pv = values[i];
    const double r = yv - pv;

    double omega = w_add;
    double ystar = yv;
    bool outside = false;
    double h = 0.0;
    if (const auto* hub = std::get_if<HuberLoss>(&cfg.loss)) {
      double f = 1.0;
      if (std::isfinite(pv) && r != 0) {
        const double band = hub->delta * s;
        // Inside the band a row counts fully; beyond it the weight falls as band / |r|, which
        // makes the loss grow linearly. With band 1.5 and residual 6 the row counts a quarter.
        f = band >= std::fabs(r) ? 1.0 : band / std::fabs(r);
      }
      omega = f * w_add;
    } else {
      const double tau = std::get<QuantileLoss>(cfg.loss).tau;
      // Rows enter as ordinary least squares while there is no prediction or too little weight:
      // with P = 4, until wj reaches 4 and wobs reaches 12.
      const bool plain = Pf > a_j || !std::isfinite(pv) || 3.0 * Pf > a_obs;
      if (!plain) {
        // fmax takes the floor when the power is NaN.
        h = std::fmax(cfg.quantile_eps, std::pow(Pf / a_obs, 0.4)) * s;
        if (std::fabs(r) < h)
          ystar = yv + (tau - 0.5) * (2.0 * h);
        else
          outside = true;
      }
      if (outside) {
        // A pinball step on the moments instead of a pushed row.
        age(acc, Z);
        wj[i] = a_j;
        const double psi = r > 0 ? tau : tau - 1.0;
        // The factor 2h puts the step on the scale of the rows inside the band, so both kinds
        // agree at its edge.
        const double g = ((2.0 * w_add) * h) * psi;
        if (a_j > 0 && std::isfinite(g)) {
          // Estimates how strongly a step moves the prediction at this row, treating features as
          // uncorrelated. A feature that never varied but deviates now makes L infinite, which
          // reduces the step to 0.
          double L = 1.0;
          for (std::size_t k = lead; k < P; ++k) {
            const double e = (xb[k] - acc.m[k]) - lo_at(acc.m_lo, k);
            const double ckk = acc.c[k * P + k];
            L += ckk > 0 ? (e * e) / ckk : (e == 0 ? 0.0 : kInf);
          }
          const double q = g / a_j;
          const double rl = std::fabs(r) / L;
          // Limits the step to |r| / L so that it does not overshoot the residual. With r = 2 and
          // L = 4 the cap is 0.5: q = 0.8 is cut to 0.5, q = 0.3 stays.
          const double step = rl < std::fabs(q) ? std::copysign(rl, q) : q;
          const std::size_t n = std::min(cross[i].size(), P);
          for (std::size_t k = 0; k < n; ++k) {
            const double e = (xb[k] - acc.m[k]) - lo_at(acc.m_lo, k);
            cross[i][k] += e * step;
          }
          if (step != 0) add_to_ybar(i, step);
        }
      }
    }

    if (!outside) {
      // Without weight there is nothing to push, and Wn below could be 0 and spoil the divisions.
      if (!(omega > 0)) {
        age(acc, Z);
        wj[i] = a_j;
        continue;
      }
      const double lo = lo_at(ybar_lo, i);
      // Merges the row as a weighted average. With a_j = 3, omega = 1 and dy = 2, alpha is 0.25,
      // the cross moments gain 0.375 times each feature deviation, and the target mean rises by
      // 0.5.
      const double Wn = a_j + omega;
      const double alpha = omega / Wn;
      const double beta_ = a_j / Wn;
      const double dy = (ystar - ybar[i]) - lo;
      const double ba = (beta_ * alpha) * dy;
      const std::size_t n = std::min(cross[i].size(), P);
      for (std::size_t k = 0; k < n; ++k) {
        const double e = (xb[k] - acc.m[k]) - lo_at(acc.m_lo, k);
        cross[i][k] = beta_ * cross[i][k] + ba * e;
      }
      add_to_ybar(i, alpha * dy);
      // Comes after the cross moments, whose deviations are taken from the feature means before
      // this row.
      acc.push(xb, Z, omega);
      wj[i] = Wn;
    }

    // The residual scale behind the reweighting, from raw values.
    if (std::isfinite(pv)) {
      const double d = yv - pv;
      // Weighted mean of squared residuals, with wsig already decayed above: w = 1, residual 3,
      // wsig = 3 and sig2 = 1 give 3. Two zero weights give NaN, which the next test drops.
      const double v = (w * (d * d) + wsig[i] * sig2[i]) / (w + wsig[i]);
      if (std::isfinite(v)) {
        sig2[i] = v;
        wsig[i] = w + wsig[i];
      }
    }
  }

  w_raw = Z * w_raw + w;
  clock_since_solve += dt;
  // Stops at the maximum instead of wrapping to 0, which would postpone the row limit below.
  if (rows_since_solve < std::numeric_limits<std::uint32_t>::max()) ++rows_since_solve;
  if (valid) weight_since_solve += w;

  // With a share, a solve waits for enough new weight relative to the total: share 0.1 and w_raw
  // 50 need 5. Otherwise the clock decides, and an interval of 0 or less solves on each row.
  bool due = cfg.solve_share ? weight_since_solve >= *cfg.solve_share * w_raw
                             : (cfg.solve_every <= 0 || clock_since_solve >= cfg.solve_every);
  due = due || rows_since_solve >= cfg.max_rows_between_solves;
  // The first solve does not wait for the schedule, since score returns NaN until coefficients
  // exist.
  due = due || (!beta && w_raw >= cfg.min_periods);
  if (due) solve();
  return w_before;
}

// Writes one target's coefficients into out, which must hold P entries. On false, out may be
// partly filled and must not be used. A successful solve still adds its attempt count to
// solve_failures.
bool Robust::solve_target(std::size_t t, std::vector<double>& out) {
  const std::size_t P = cfg.width();
  const EwCov& acc = cov[t];
  const std::vector<double>& m = acc.m;
  const std::vector<double>& c = acc.c;
  const std::vector<double>& cr = cross[t];
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  // The slopes are fitted on centered moments, so the intercept is recovered from the means, and
  // only once the slopes are in original units. Starting at -0.0 keeps a sum of negative zeros
  // negative.
  auto intercept = [&] {
    if (lead) {
      double s = -0.0;
      for (std::size_t l = 1; l < P; ++l) s += m[l] * out[l];
      out[0] = ybar[t] - s;
    }
  };
  // Unscaled columns are all active at scale 1: the usual widths take the
  // fixed-width solve, which builds the system from the moments itself.
  if (!cfg.standardize) {
    if (const UnscaledSolve fixed = unscaled_solve_for(P - lead, lead != 0)) {
      std::fill(out.begin(), out.end(), 0.0);
      std::uint32_t attempt = 0;
      if (!fixed(c.data(), m.data(), cr.data(), ybar[t], cfg.ridge, out.data(), attempt)) {
        ++solve_failures;
        return false;
      }
      solve_failures += attempt;
      intercept();
      return true;
    }
  }
  Work& wk = work.v;
  std::vector<std::size_t>& act = wk.active;
  std::vector<double>& d = wk.d;
  act.clear();
  d.assign(P, 1.0);
  // Column l of the system is regressor column l + lead.
  for (std::size_t l = 0; l + lead < P; ++l) {
    const std::size_t k = l + lead;
    if (lead) {
      const double v = c[k * P + k];
      if (cfg.standardize) {
        d[k] = std::sqrt(std::max(v, 0.0));
        // A column with zero or infinite variance has no usable scale; left out, it keeps
        // coefficient 0.
        if (v > 0 && v < kInf) act.push_back(k);
      } else {
        act.push_back(k);
      }
    } else {
      // Without an intercept the fit passes through the origin, so the scale uses the moment about
      // zero: mean 3 and variance 16 give 5.
      if (cfg.standardize) d[k] = std::sqrt(std::max(m[k] * m[k] + c[k * P + k], 0.0));
      if (d[k] > 0) act.push_back(k);
    }
  }
  std::fill(out.begin(), out.end(), 0.0);
  const std::size_t na = act.size();
  // Unscaled columns (every scale 1) skip the divisions by 1, which change
  // no bit.
  const bool scaled = cfg.standardize;
  if (na > 0) {
    wk.a.resize(na * na);
    wk.rhs.resize(na);
    for (std::size_t a = 0; a < na; ++a) {
      const std::size_t ka = act[a];
      for (std::size_t b = 0; b < na; ++b) {
        const std::size_t kb = act[b];
        const double raw = lead ? c[ka * P + kb] : m[ka] * m[kb] + c[ka * P + kb];
        wk.a[a * na + b] = scaled ? raw / (d[ka] * d[kb]) : raw;
      }
      // Added after scaling, so with standardize the penalty weighs on all columns alike, whatever
      // their units.
      wk.a[a * na + a] += cfg.ridge;
      const double g = lead ? cr[ka] : m[ka] * ybar[t] + cr[ka];
      wk.rhs[a] = scaled ? g / d[ka] : g;
    }
    std::uint32_t attempt = 0;
    if (const SmallSolve small = small_solve_for(na)) {
      if (!small(wk.a.data(), wk.rhs.data(), attempt)) {
        ++solve_failures;
        return false;
      }
    } else {
      if (!solve_jittered_into(wk.a, na, wk.fac)) {
        ++solve_failures;
        return false;
      }
      attempt = wk.fac.attempt;
      wk.fac.solve_rhs(wk.rhs, 1);
    }
    solve_failures += attempt;
    // Dividing by the scale again turns standardized slopes back into the features' own units.
    for (std::size_t a = 0; a < na; ++a) out[act[a]] = scaled ? wk.rhs[a] / d[act[a]] : wk.rhs[a];
  }
  intercept();
  return true;
}

void Robust::solve() {
  const std::size_t P = cfg.width();
  const std::size_t T = cfg.n_targets;
  // Each target's new coefficients depend only on its own old ones, so the
  // list is rewritten in place; a failed target keeps what it had.
  if (!beta) beta.emplace(T, std::vector<double>(P, 0.0));
  for (std::size_t t = 0; t < T; ++t) {
    std::vector<double>& b = (*beta)[t];
    if (!(wj[t] > 0)) {
      std::fill(b.begin(), b.end(), 0.0);
      continue;
    }
    // Solving into scratch first means a failed solve cannot damage the target's current
    // coefficients.
    std::vector<double>& out = work.v.coef;
    out.resize(P);
    if (solve_target(t, out)) std::copy(out.begin(), out.end(), b.begin());
  }
  // Reset even if a target failed, so its next try follows the normal schedule.
  rows_since_solve = 0;
  clock_since_solve = 0.0;
  weight_since_solve = 0.0;
}

Result<Robust> Robust::from_state(std::uint32_t schema_version, Robust saved) {
  KS_TRY(check_state_schema(schema_version));
  // The shapes below are sized from the configuration: check it first.
  if (Status st = saved.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  const std::size_t P = saved.cfg.width();
  const std::size_t T = saved.cfg.n_targets;
  // A width that wrapped around is no width at all.
  bool ok = P >= saved.cfg.n_features && saved.cov.size() == T && matrix_shape_matches(T, P, saved.cross) &&
            saved.wj.size() == T && saved.wobs.size() == T && saved.ybar.size() == T &&
            saved.sig2.size() == T && saved.wsig.size() == T &&
            (!saved.beta || matrix_shape_matches(T, P, *saved.beta));
  // The solver indexes c as a P by P matrix, so each accumulator's own sizes must match too.
  // ybar_lo goes unchecked because short lists read as 0 and learn resizes it before writing.
  for (std::size_t i = 0; ok && i < saved.cov.size(); ++i) {
    const EwCov& a = saved.cov[i];
    ok = a.k == P && a.m.size() == P && a.c.size() == P * P;
  }
  if (!ok) return StateError::invalid("robust: the accumulators have the wrong shape");
  reset_runs_of_accumulators(saved.cov);
  saved.work.v.x_buf.assign(P, 0.0);
  return saved;
}

}  // namespace kestrune::core
