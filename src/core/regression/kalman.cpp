/*
 * Fits one linear model per target as a Kalman filter, so coefficients can drift from row to row
 * and optionally shrink towards zero. A learned row first reverts beta and p, is scaled by the
 * statistics of earlier rows, and is predicted; then the targets take process noise, the gain
 * correction and a residual variance update in turn. The row enters the scaler last, so prediction
 * and correction see the same scales. Scoring repeats the reversion and scaling on per-thread
 * lists and leaves the model unchanged. A restored model passes shape checks before value checks,
 * and its work lists are sized at the end.
 */
#include "core/kernels/thread_scratch.h"
#include "core/regression/kalman.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLn2 = 0.6931471805599453;
constexpr const char* kWrongShape = "kalman: state has the wrong shape";

// Entry k of a list that holds one value for every column or one per column.
double per_column(const std::vector<double>& v, std::size_t k) { return v.size() == 1 ? v[0] : v[k]; }

void resize_to(std::vector<double>& v, std::size_t n, double fill) { v.assign(n, fill); }

}  // namespace

Status KalmanCfg::check() const {
  if (n_features < 1 || n_targets < 1) return Error::compute("n_features and n_targets must be >= 1");
  const std::size_t d = width();
  if (!q) {
    if (halflife.size() != 1 && halflife.size() != d)
      return Error::compute(fmt::format("kalman: halflife must have length 1 or {}", d));
    // The negated comparison also refuses NaN, which a plain h <= 0 would let through. Infinity
    // passes and later gives the column zero process noise.
    for (double h : halflife)
      if (!(h > 0)) return Error::compute("kalman: halflife values must be > 0 (inf pins)");
  } else {
    if (q->size() != d) return Error::compute(fmt::format("kalman: q must have length {}", d));
    for (double v : *q)
      if (!(v >= 0)) return Error::compute("kalman: q values must be >= 0");
  }
  if (revert_halflife.size() != 1 && revert_halflife.size() != d)
    return Error::compute(fmt::format("kalman: revert_halflife must have length 1 or {}", d));
  for (double h : revert_halflife)
    if (!(h > 0)) return Error::compute("kalman: revert_halflife values must be > 0 (inf = random walk)");
  if (!(p0 > 0)) return Error::compute("kalman: p0 must be > 0");
  if (obs_var && !(*obs_var > 0)) return Error::compute("kalman: obs_var must be > 0");
  return {};
}

Result<Kalman> Kalman::build(KalmanCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t d = cfg.width();
  const std::size_t T = cfg.n_targets;
  // The starting covariance is p0 on the diagonal of a row-major matrix: d = 2 and p0 = 4 give 4,
  // 0, 0, 4.
  std::vector<double> p0(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) p0[i * d + i] = cfg.p0;
  Kalman m;
  m.stats = EwDiag::make(d);
  m.beta.assign(T, std::vector<double>(d, 0.0));
  m.p.assign(cfg.share_p ? 1 : T, p0);
  // A zero variance means no residual has been measured yet; learn then takes 1.0 as the
  // observation variance unless obs_var is set.
  m.sig2.assign(T, 0.0);
  m.wsig.assign(T, 0.0);
  m.wj.assign(T, 0.0);
  // Moved only now because the lines above still read cfg, and before prepare, which takes the
  // width from the member.
  m.cfg = std::move(cfg);
  m.prepare();
  return m;
}

void Kalman::prepare() {
  const std::size_t d = cfg.width();
  Work& w = work.v;
  // The size of x_buf stands for all seven lists, so they must be resized together. With an
  // unchanged width the call costs one comparison and keeps their contents.
  if (w.x_buf.size() == d) return;
  resize_to(w.x_buf, d, 0.0);
  resize_to(w.z, d, 0.0);
  resize_to(w.pz, d, 0.0);
  resize_to(w.gain, d, 0.0);
  resize_to(w.revert, d, 1.0);
  resize_to(w.scales, d, 1.0);
  resize_to(w.noise, d, 0.0);
}

void Kalman::fill_z(std::span<const double> x, std::span<double> scales,
                    std::span<double> z) const {
  const std::size_t d = cfg.width();
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  EwDiag::fill_column_scales(cfg.standardize, lead, stats, scales);
  // The intercept column stays exactly 1, neither centred nor scaled.
  if (lead) z[0] = 1.0;
  for (std::size_t i = lead; i < d; ++i) {
    const double v = x[i - lead];
    if (!cfg.standardize) {
      z[i] = v;
    } else if (lead) {
      // The mean is held in two parts, subtracted one after the other; an entry missing from m_lo
      // counts as zero.
      const double lo = i < stats.m_lo.size() ? stats.m_lo[i] : 0.0;
      z[i] = (v - stats.m[i] - lo) / scales[i];
    } else {
      // Without an intercept the filter does not centre: scale only.
      z[i] = v / scales[i];
    }
  }
}

// Returns false without writing r when no halflife is finite, so a caller must then skip the
// reversion, as learn does, or fill in ones itself, as score does.
bool Kalman::fill_revert(double dt, std::span<double> r) const {
  const auto& rh = cfg.revert_halflife;
  if (std::none_of(rh.begin(), rh.end(), [](double h) { return std::isfinite(h); })) return false;
  for (std::size_t k = 0; k < r.size(); ++k) {
    const double h = per_column(rh, k);
    // After 20 clock units a halflife of 10 leaves 2^-2 = 0.25 of the coefficient. The separate
    // case for infinity keeps an infinite dt from giving inf / inf = NaN.
    r[k] = std::isinf(h) ? 1.0 : std::exp2(-dt / h);
  }
  return true;
}

double Kalman::learn(std::span<const double> x, std::span<const std::optional<double>> y,
                     const DecayStep& step, double w, std::vector<double>& values) {
  const double dt = step.dt;
  prepare();
  const std::size_t d = cfg.width();
  const std::size_t T = cfg.n_targets;
  if (x.size() != cfg.n_features) invariant_breach("kalman: the row's width differs from n_features");
  if (y.size() < T) invariant_breach("kalman: fewer target values than targets");
  Work& wk = work.v;
  const double f = step.factor_for(cfg.decay);

  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (lead) wk.x_buf[0] = 1.0;
  std::copy(x.begin(), x.end(), wk.x_buf.begin() + static_cast<std::ptrdiff_t>(lead));

  // Reversion towards zero, of the coefficients and their covariances.
  if (fill_revert(dt, wk.revert)) {
    const std::vector<double>& r = wk.revert;
    for (auto& b : beta) {
      const std::size_t n = std::min(b.size(), d);
      for (std::size_t k = 0; k < n; ++k) b[k] = b[k] * r[k];
    }
    // Scaling coefficient k by r[k] scales the covariance of k and j by both factors: r = 0.5 and
    // 0.25 multiply the off-diagonal entries by 0.125. The factors are multiplied first, so
    // mirrored entries get the same product and a symmetric matrix stays symmetric to the bit.
    for (auto& P : p)
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = 0; k < d; ++k) P[j * d + k] = (r[k] * r[j]) * P[j * d + k];
  }

  fill_z(x, wk.scales, wk.z);
  const std::vector<double>& z = wk.z;

  // The prediction, made before the row is learned.
  const double w_before = stats.w_sum;
  values.assign(T, kNaN);
  if (w_before >= cfg.min_periods) {
    for (std::size_t t = 0; t < T; ++t) {
      // A target without learned weight keeps NaN, even when the scaler has seen enough rows for
      // the others.
      if (!(wj[t] > 0)) continue;
      const std::size_t n = std::min(beta[t].size(), d);
      // Adding to -0.0 returns the other operand unchanged, signed zeros included, whereas a start
      // of 0.0 would turn a sum of negative zeros positive. score starts the same way to match bit
      // for bit.
      double s = -0.0;
      for (std::size_t k = 0; k < n; ++k) s += z[k] * beta[t][k];
      values[t] = s;
    }
  }

  for (std::size_t t = 0; t < T; ++t) {
    // With share_p the targets correct this one matrix in turn, so a later target starts from what
    // the earlier ones left.
    std::vector<double>& P = p[cfg.share_p ? 0 : t];

    double R;
    if (cfg.obs_var) {
      R = *cfg.obs_var;
    } else {
      if (cfg.share_p) {
        double s = -0.0;
        for (double v : sig2) s += v;
        R = s / static_cast<double>(T);
      } else {
        R = sig2[t];
      }
      // Covers the start, when sig2 is still zero, and a NaN; without it the default process noise
      // would be zero on the first rows.
      if (!(R > 0)) R = 1.0;
    }

    // Time update; a shared matrix takes it once per row.
    if (!cfg.share_p || t == 0) {
      for (std::size_t k = 0; k < d; ++k) {
        double qk;
        if (cfg.q) {
          qk = (*cfg.q)[k];
        } else {
          const double h = per_column(cfg.halflife, k);
          // Noise per clock unit is R * (ln 2 / h)^2: h = 10 and R = 1 give about 0.0048, so a gap
          // of dt = 2 adds about 0.0096 to the diagonal.
          const double a = kLn2 / h;
          qk = std::isinf(h) ? 0.0 : R * (a * a);
        }
        wk.noise[k] = qk;
        P[k * d + k] = qk * dt + P[k * d + k];
      }
    }

    // A missing value, or a weight that is zero, negative or NaN, only decays the target's two
    // weights. The process noise above has already been added, so uncertainty grows over
    // unobserved rows too.
    const bool observed = y[t].has_value() && w > 0;
    if (!observed) {
      wj[t] = wj[t] * f;
      wsig[t] = wsig[t] * f;
      continue;
    }
    const double yt = *y[t];
    std::vector<double>& pz = wk.pz;
    for (std::size_t j = 0; j < d; ++j) {
      double acc = 0.0;
      const double* row = P.data() + j * d;
      for (std::size_t k = 0; k < d; ++k) acc += row[k] * z[k];
      pz[j] = acc;
    }
    double s = -0.0;
    for (std::size_t k = 0; k < d; ++k) s += z[k] * pz[k];
    const std::size_t nb = std::min(beta[t].size(), d);
    // Computed afresh instead of read from values[t], which is NaN until the model is ready, while
    // the correction must run from the first observed row.
    double yhat = -0.0;
    for (std::size_t k = 0; k < nb; ++k) yhat += z[k] * beta[t][k];
    // The innovation variance: a row of weight w counts as an observation with variance R / w, so
    // w = 4 and R = 2 contribute 0.5. With one column, P = 1, z = 1 and R / w = 1, S is 2 and the
    // gain 0.5; an error of 4 then moves beta by 2 and P falls to 0.5.
    const double S = R / w + s;
    const double e = yt - yhat;
    // An infinite target or an unusable variance must not reach beta or P, where a NaN would
    // persist through later rows.
    if (std::isfinite(S) && S > 0 && std::isfinite(e)) {
      std::vector<double>& K = wk.gain;
      for (std::size_t k = 0; k < d; ++k) K[k] = pz[k] / S;
      for (std::size_t k = 0; k < nb; ++k) beta[t][k] += K[k] * e;
      // pz was computed in full before P changes, so the update can run in place. Both mirrored
      // entries lose the same v, which keeps P symmetric.
      for (std::size_t j = 0; j < d; ++j) {
        P[j * d + j] -= K[j] * pz[j];
        for (std::size_t k = j + 1; k < d; ++k) {
          const double v = pz[k] * K[j];
          P[j * d + k] -= v;
          P[k * d + j] -= v;
        }
      }
    }
    wsig[t] = wsig[t] * f;
    if (std::isfinite(values[t])) {
      const double a = wsig[t];
      const double r = yt - values[t];
      // A decayed weighted mean of squared prediction errors: sig2 = 1 at weight 3, then a
      // residual of 3 at weight 1, gives (9 + 3) / 4 = 3 at weight 4. It uses the prediction made
      // before the correction, so rows without one add nothing.
      const double v = (w * (r * r) + a * sig2[t]) / (w + a);
      if (std::isfinite(v)) {
        sig2[t] = v;
        wsig[t] = w + a;
      }
    }
    wj[t] = wj[t] * f + w;
  }

  // The scaler takes the raw row with its intercept, not z, once per row whether or not a target
  // was observed.
  stats.push(wk.x_buf, f, w);
  return w_before;
}

double Kalman::score(std::span<const double> x, double dt, std::vector<double>& values) const {
  const std::size_t d = cfg.width();
  const std::size_t T = cfg.n_targets;
  values.assign(T, kNaN);
  const double w_now = stats.w_sum;
  if (!(w_now >= cfg.min_periods)) return w_now;
  // Checked only once the model is ready; a longer row is accepted and its extra values are not
  // read.
  if (x.size() < cfg.n_features) invariant_breach("kalman: the row is shorter than n_features");
  // Scoring may run on several threads at once; each keeps its own lists.
  struct ScoreLists {
    std::vector<double> scales, z, r;
  };
  // The lists may still hold another model's values and width, so they are resized here, and z and
  // r are then written in full before use.
  ScoreLists& lists = thread_scratch<ScoreLists>();
  std::vector<double>& scales = lists.scales;
  std::vector<double>& z = lists.z;
  std::vector<double>& r = lists.r;
  scales.resize(d);
  z.resize(d);
  r.resize(d);
  fill_z(x, scales, z);
  if (!fill_revert(dt, r)) std::fill(r.begin(), r.end(), 1.0);
  for (std::size_t t = 0; t < T; ++t) {
    if (!(wj[t] > 0)) continue;
    const std::size_t n = std::min(beta[t].size(), d);
    double s = -0.0;
    // The coefficient is reverted before it meets z, in the order learn uses, so the rounding
    // agrees.
    for (std::size_t k = 0; k < n; ++k) s += (beta[t][k] * r[k]) * z[k];
    values[t] = s;
  }
  return w_now;
}

std::vector<double> Kalman::column_scales() const {
  std::vector<double> s(cfg.width(), 1.0);
  EwDiag::fill_column_scales(cfg.standardize, cfg.add_intercept ? 1 : 0, stats, s);
  return s;
}

std::vector<std::vector<double>> Kalman::coef() const {
  if (!cfg.standardize) return beta;
  const std::vector<double> s = column_scales();
  std::vector<std::vector<double>> out;
  out.reserve(beta.size());
  for (const auto& b : beta) {
    std::vector<double> c(b.size(), 0.0);
    const std::size_t n = std::min(b.size(), s.size());
    if (!cfg.add_intercept) {
      for (std::size_t j = 0; j < n; ++j) c[j] = b[j] / s[j];
    } else if (n > 0) {
      // Undoing the centring moves the means into the intercept. With b = 5, 4, scale 2 and mean
      // 3, the slope is 4 / 2 = 2, the shift 3 * 2 = 6 and the raw intercept 5 - 6 = -1.
      double shift = -0.0;
      for (std::size_t j = 1; j < n; ++j) {
        c[j] = b[j] / s[j];
        shift += stats.m[j] * c[j];
      }
      c[0] = b[0] - shift;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The values are matched to the fields of KalmanV3 by position; sig2, wsig and wj share a type, so
// swapping them would still compile.
KalmanV3 Kalman::to_wire() const { return {cfg, stats.to_wire(), beta, p, sig2, wsig, wj}; }

Result<Kalman> Kalman::from_wire(KalmanV3 wire) {
  auto stats = EwDiag::from_wire(wire.stats);
  if (!stats.ok()) return std::move(stats).error();
  const std::size_t d = wire.cfg.width();
  const std::size_t T = wire.cfg.n_targets;
  const EwDiag& s = stats.value();
  // A width that wrapped around is no width at all.
  if (d < wire.cfg.n_features || s.k != d) return Error::compute(kWrongShape);
  // Rows index these lists per column: one value for all, or one per column.
  const auto per_column_list = [d](const std::vector<double>& v) { return v.size() == 1 || v.size() == d; };
  const auto& c = wire.cfg;
  if ((c.q && c.q->size() != d) || !per_column_list(c.halflife) || !per_column_list(c.revert_halflife))
    return Error::compute(kWrongShape);
  const std::size_t n_p = wire.cfg.share_p ? 1 : T;
  if (!matrix_shape_matches(T, d, wire.beta) || !matrix_shape_matches(n_p, d * d, wire.p))
    return Error::compute(kWrongShape);
  if (wire.sig2.size() != T || wire.wsig.size() != T || wire.wj.size() != T)
    return Error::compute(kWrongShape);
  // Nothing is moved out of the record until every check has passed. The work lists stay empty
  // here; from_state or the next learn sizes them.
  Kalman m;
  m.cfg = std::move(wire.cfg);
  m.stats = std::move(stats).value();
  m.beta = std::move(wire.beta);
  m.p = std::move(wire.p);
  m.sig2 = std::move(wire.sig2);
  m.wsig = std::move(wire.wsig);
  m.wj = std::move(wire.wj);
  return m;
}

Result<Kalman> Kalman::from_state(std::uint32_t schema_version, KalmanV3 saved) {
  KS_TRY(check_state_schema(schema_version));
  // Shapes first (what a row indexes), then the configuration's values.
  auto m = from_wire(std::move(saved));
  // The shape check reports a plain compute error; it is rewrapped so that a bad saved state is
  // reported as a state error.
  if (!m.ok()) return StateError::invalid(m.error().message);
  if (Status st = m.value().cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  Kalman out = std::move(m).value();
  out.resize_buffers();
  return out;
}

}  // namespace kestrune::core
