/*
 * Predicts each row from weights derived on the fly from per-target accumulators, then folds the
 * row's gradient into those accumulators. Learning, scoring and the coefficient report all derive
 * weights through the same function, so they agree on the same state. While learning, the row's
 * decay is first noted for every target, then applied to a target when it is taught, and the
 * weight totals move only after the last target is done. Building sizes the per-target lists and
 * restoring checks or fills them, because the other methods index them without tests.
 */
#include "core/learners/ftrl.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/gaps.h"
#include "core/learners/learner_common.h"

namespace kestrune::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives 1 for zero too, but weight_at calls it only after |z| has exceeded the L1 threshold, so a
// zero z never gets here.
double sgn(double z) { return z < 0.0 ? -1.0 : 1.0; }
}  // namespace

Status FtrlCfg::check() const {
  if (n_features < 1 || n_targets < 1)
    return Error::compute("n_features and n_targets must be >= 1");
  // The comparisons here and below are negated so that NaN, which fails every ordering, is refused
  // along with the values out of range.
  if (!(alpha > 0)) return Error::compute("ftrl: alpha must be > 0");
  if (!(beta >= 0) || !(l1 >= 0) || !(l2 >= 0))
    return Error::compute("ftrl: beta, l1 and l2 must be >= 0");
  if (strict_binary && loss == FtrlLoss::squared)
    return Error::compute("ftrl: strict_binary applies to the logistic loss only");
  return {};
}

// An infinite half-life and a factor of exactly 1 both count as no forgetting, and weight_at then
// works from n instead of prox.
bool FtrlCfg::forgets() const {
  if (decay.kind == Decay::Kind::Halflife) return std::isfinite(decay.value);
  return decay.value != 1.0;
}

Result<Ftrl> Ftrl::build(FtrlCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  Ftrl m;
  m.n.assign(T, std::vector<double>(p, 0.0));
  m.zz = m.n;
  m.prox = m.n;
  m.w_target.assign(T, 0.0);
  m.scale.assign(T, 1.0);
  m.w_taught.assign(T, 0.0);
  m.pending.assign(T, 1.0);
  m.cfg = std::move(cfg);
  m.prepare();
  return m;
}

void Ftrl::prepare() {
  const std::size_t p = cfg.width();
  if (work.v.row.size() != p) work.v.row.assign(p, 0.0);
  if (work.v.weights.size() != p) work.v.weights.assign(p, 0.0);
}

// A z within the L1 threshold gives exactly 0. While nothing decays, the increments summed in prox
// telescope to sqrt(n) / alpha, so both branches would agree at scale 1. Decay breaks that link,
// since the root of a decayed n is not the decayed sum of its increments, so the forgetting branch
// reads prox.
double Ftrl::weight_at(std::size_t k, std::size_t j) const {
  const double z = zz[k][j];
  if (cfg.forgets()) {
    const double s = scale[k];
    const double l1 = cfg.l1 * s;
    const double b = (cfg.beta / cfg.alpha) * s;
    const double l2 = cfg.l2 * s;
    if (std::fabs(z) <= l1) return 0.0;
    const double d = (prox[k][j] + b) + l2;
    // With beta and l2 at 0 and no increments yet, d is 0, and the weight is 0 rather than a
    // division by zero.
    return d > 0.0 ? (sgn(z) * l1 - z) / d : 0.0;
  }
  if (std::fabs(z) <= cfg.l1) return 0.0;
  // With z = -3, l1 = 1, n = 4, alpha = 0.5, beta = 1 and l2 = 1 this is (-1 + 3) / (3 / 0.5 + 1)
  // = 2/7.
  return (sgn(z) * cfg.l1 - z) / ((std::sqrt(n[k][j]) + cfg.beta) / cfg.alpha + cfg.l2);
}

double Ftrl::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != p) invariant_breach("ftrl: the row's width differs from n_features");
  values.assign(T, kNaN);
  for (std::size_t k = 0; k < T; ++k) {
    if (!learners::ready(w_target[k], cfg.min_periods)) continue;
    // Starting from -0.0 keeps the sign of a sum of negative zeros, which a start from 0.0 would
    // turn positive.
    double v = -0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double xj = j < lead ? 1.0 : x[j - lead];
      v += xj * weight_at(k, j);
    }
    values[k] = cfg.loss == FtrlLoss::logistic ? learners::logistic(v) : v;
  }
  return w_sum;
}

double Ftrl::learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
                   double w, std::vector<double>& values) {
  // The stream refuses NaN weights; one here would poison w_taught, scale
  // and w_sum for good.
  assert(!std::isnan(w));
  prepare();
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != p) invariant_breach("ftrl: the row's width differs from n_features");
  if (y.size() < T) invariant_breach("ftrl: fewer target values than targets");
  std::vector<double>& row = work.v.row;
  std::vector<double>& om = work.v.weights;
  if (lead) row[0] = 1.0;
  std::copy(x.begin(), x.end(), row.begin() + static_cast<std::ptrdiff_t>(lead));

  const double e = decay_factor(cfg.decay, dt);
  if (!(e == 1.0))
    for (double& f : pending) f = f * e;

  values.assign(T, kNaN);
  const double w_before = w_sum;
  const bool logistic = cfg.loss == FtrlLoss::logistic;
  const bool forgets = cfg.forgets();
  // The largest |x_j| of the row bounds every gradient component.
  double most = 0.0;
  // A NaN feature can be passed over here because it makes v, and with it the bound below, NaN.
  for (double v : row)
    if (!std::isnan(v)) most = std::max(most, std::fabs(v));

  for (std::size_t k = 0; k < T; ++k) {
    double v = -0.0;
    for (std::size_t j = 0; j < p; ++j) {
      // The weights are kept because the step below must use the ones that made this prediction,
      // not ones derived from half-updated accumulators.
      om[j] = weight_at(k, j);
      v += row[j] * om[j];
    }
    if (logistic) v = learners::logistic(v);
    if (learners::ready(w_target[k], cfg.min_periods)) values[k] = v;
    if (!y[k] || !(w > 0)) continue;

    double t = *y[k];
    if (logistic) {
      if (cfg.strict_binary) {
        // A refused label leaves before pending is applied, so the collected decay waits for the
        // next label that teaches.
        if (!(t == 0.0 || t == 1.0)) continue;
      } else {
        t = std::clamp(t, 0.0, 1.0);
      }
    }

    // Three rows at e = 0.5 since the last teaching, this one included, make due 0.125. Resetting
    // pending to 1 keeps that decay from being applied twice.
    const double due = pending[k];
    if (!(due == 1.0)) {
      for (double& a : n[k]) a = a * due;
      for (double& a : zz[k]) a = a * due;
      for (double& a : prox[k]) a = a * due;
      pending[k] = 1.0;
    }
    w_taught[k] = w_taught[k] * e + w;
    // w_target still excludes this row, hence the same e and w as above. With e = 0.5 and w = 1, a
    // taught, an unlabelled and a taught row give (0.5 * 0.5 + 1) / (1 * 0.5 + 1) = 0.833. When
    // every row teaches, the ratio stays 1.
    if (forgets) scale[k] = (w_target[k] * e + w) / w_taught[k];

    const double r = v - t;
    const double bound = std::fabs(r) * w * most;
    // The square is tested because the update computes g * g: a bound of 1e200 is finite, its
    // square is not. Only the gradient is dropped, as the decay and w_taught have already moved.
    if (!std::isfinite(bound * bound)) continue;

    std::vector<double>& nk = n[k];
    std::vector<double>& zk = zz[k];
    std::vector<double>& pk = prox[k];
    for (std::size_t j = 0; j < p; ++j) {
      const double g = row[j] * r * w;
      const double n0 = nk[j];
      const double n1 = g * g + n0;
      // With alpha = 0.1, n0 = 9 and g = 4, n1 is 25 and sigma is (5 - 3) / 0.1 = 20.
      const double sigma = (std::sqrt(n1) - std::sqrt(n0)) / cfg.alpha;
      zk[j] = (g - om[j] * sigma) + zk[j];
      nk[j] = n1;
      pk[j] = sigma + pk[j];
    }
  }

  // The totals move after the loop because readiness and scale above need them as they were before
  // this row.
  w_sum = w_sum * e + w;
  const bool strict = logistic && cfg.strict_binary;
  for (std::size_t i = 0; i < T; ++i) {
    double c = 0.0;
    // A label that does not count adds nothing, yet the target's old weight still decays.
    if (y[i] && std::isfinite(*y[i]) && (!strict || *y[i] == 0.0 || *y[i] == 1.0)) c = w;
    w_target[i] = w_target[i] * e + c;
  }
  return w_before;
}

// Weights are reported whether or not a target has reached min_periods.
std::vector<std::vector<double>> Ftrl::coef() const {
  const std::size_t p = cfg.width();
  std::vector<std::vector<double>> out(cfg.n_targets, std::vector<double>(p, 0.0));
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t j = 0; j < p; ++j) out[k][j] = weight_at(k, j);
  return out;
}

Result<Ftrl> Ftrl::from_state(std::uint32_t schema_version, Ftrl saved) {
  KS_TRY(check_state_schema(schema_version));
  // A configuration no build would take is no saved model of ours.
  if (Status ok = saved.cfg.check(); !ok.ok()) return StateError::invalid(ok.error().message);
  const std::size_t p = saved.cfg.width();
  const std::size_t T = saved.cfg.n_targets;
  // A width that wrapped around is no width at all.
  if (p < saved.cfg.n_features || !matrix_shape_matches(T, p, saved.n) ||
      !matrix_shape_matches(T, p, saved.zz) || !matrix_shape_matches(T, p, saved.prox))
    return StateError::invalid("ftrl: the accumulators have the wrong shape");
  if (!fill_target_weights(saved.w_target, T, saved.w_sum))
    return StateError::invalid("ftrl: the target weights have the wrong shape");
  // Only a state lacking all three lists is filled in, as one with no decay outstanding; having
  // just some of them is a shape error. This follows the target weights because w_taught is copied
  // from them.
  if (saved.scale.empty() && saved.w_taught.empty() && saved.pending.empty()) {
    saved.scale.assign(T, 1.0);
    saved.w_taught = saved.w_target;
    saved.pending.assign(T, 1.0);
  }
  if (saved.scale.size() != T || saved.w_taught.size() != T || saved.pending.size() != T)
    return StateError::invalid("ftrl: the penalties' scale has the wrong shape");
  saved.prepare();
  return saved;
}

}  // namespace kestrune::core
