/*
 * Fits one linear model per target online, each labelled row moving the coefficients just far
 * enough to bring the error back to eps. Models come from build or from_state, and both run the
 * same configuration check. learn predicts from the old coefficients, then steps and projects
 * target by target, and moves the readiness weights last. score reads the same coefficients and
 * weights but changes nothing.
 */
#include "core/learners/pa.h"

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
}  // namespace

Status PaCfg::check() const {
  if (n_features < 1 || n_targets < 1)
    return Error::compute("pa: n_features and n_targets must be >= 1");
  // The negated comparison also refuses NaN, which a plain c <= 0 test would let through.
  if (!(c > 0)) return Error::compute("pa: c must be > 0");
  if (!(eps >= 0)) return Error::compute("pa: eps must be >= 0");
  if (constraint)
    KS_TRY(constraint->check(n_features, "pa"));
  return {};
}

Result<Pa> Pa::build(PaCfg cfg) {
  KS_TRY(cfg.check());
  Pa m;
  m.beta.assign(cfg.n_targets, std::vector<double>(cfg.width(), 0.0));
  m.w_target.assign(cfg.n_targets, 0.0);
  // Moved only now because the assigns above still read cfg; prepare and the projection below then
  // use m.cfg.
  m.cfg = std::move(cfg);
  m.prepare();
  if (m.cfg.constraint) {
    const std::size_t lead = m.cfg.add_intercept ? 1 : 0;
    // All-zero coefficients may lie outside the constraint, so each target is projected before its
    // first row. The subspan leaves the intercept unconstrained.
    for (auto& b : m.beta)
      m.cfg.constraint->project(std::span<double>(b).subspan(lead), std::nullopt, m.work.v.project);
  }
  return m;
}

void Pa::prepare() {
  const std::size_t p = cfg.width();
  if (work.v.row.size() != p) work.v.row.assign(p, 0.0);
}

double Pa::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != cfg.width()) invariant_breach("pa: the row's width differs from n_features");
  values.assign(T, kNaN);
  for (std::size_t t = 0; t < T; ++t) {
    // Targets short of min_periods keep the NaN set above.
    if (!learners::ready(w_target[t], cfg.min_periods)) continue;
    const std::vector<double>& b = beta[t];
    double v = lead ? b[0] : 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) v += x[j] * b[j + lead];
    values[t] = v;
  }
  return w_sum;
}

double Pa::learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
                 double w, std::vector<double>& values) {
  assert(!std::isnan(w));
  prepare();
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != p) invariant_breach("pa: the row's width differs from n_features");
  if (y.size() < T) invariant_breach("pa: fewer target values than targets");
  std::vector<double>& row = work.v.row;
  // The leading 1.0 lets the intercept step like any other coefficient. It also adds 1 to norm2,
  // so an all-zero feature row can still teach the intercept.
  if (lead) row[0] = 1.0;
  std::copy(x.begin(), x.end(), row.begin() + static_cast<std::ptrdiff_t>(lead));

  const double e = decay_factor(cfg.decay, dt);
  double norm2 = -0.0;
  for (double v : row) norm2 += v * v;

  values.assign(T, kNaN);
  const double w_before = w_sum;
  for (std::size_t t = 0; t < T; ++t) {
    std::vector<double>& b = beta[t];
    double pred = -0.0;
    for (std::size_t j = 0; j < p; ++j) pred += row[j] * b[j];
    if (learners::ready(w_target[t], cfg.min_periods)) values[t] = pred;
    // A skipped target keeps its coefficients, yet its weights still advance below. The norm2 test
    // avoids dividing by zero on an all-zero row without an intercept, and fails for NaN as well.
    if (!y[t] || !(norm2 > 0) || !std::isfinite(pred) || !(w > 0) || !std::isfinite(*y[t])) continue;

    const double r = *y[t] - pred;
    const double loss = std::max(std::fabs(r) - cfg.eps, 0.0);
    if (loss == 0.0) continue;
    // With row (1, 2), label 3, prediction 1 and eps 0.1, norm2 is 5 and loss 1.9. Mode pa gives
    // tau 0.38, which moves the prediction by 0.38 * 5 to 2.9, exactly eps short of the label.
    // With c = 1, pa1 leaves 0.38 uncapped and pa2 gives 1.9 / 5.5, about 0.345.
    double tau = 0.0;
    switch (cfg.mode) {
      case PaMode::pa: tau = loss / norm2; break;
      case PaMode::pa1: tau = std::min(loss / norm2, cfg.c); break;
      case PaMode::pa2: tau = loss / (norm2 + 0.5 / cfg.c); break;
    }
    // Light rows step less; heavy ones no more than a full step.
    tau = tau * std::min(w, 1.0);
    const double sign = std::signbit(r) ? -1.0 : 1.0;
    for (std::size_t j = 0; j < p; ++j) b[j] += row[j] * sign * tau;
    if (cfg.constraint)
      cfg.constraint->project(std::span<double>(b).subspan(lead), std::nullopt, work.v.project);
  }

  // Updated after the loop, so readiness above counts earlier rows only. With w_sum 10, e 0.5 and
  // w 1 the new sum is 6.
  w_sum = w_sum * e + w;
  for (std::size_t t = 0; t < T; ++t)
    w_target[t] = w_target[t] * e + (y[t] && std::isfinite(*y[t]) ? w : 0.0);
  return w_before;
}

Result<Pa> Pa::from_state(std::uint32_t schema_version, Pa saved) {
  KS_TRY(check_state_schema(schema_version));
  // With n_features at its 64-bit maximum and an intercept, width() wraps to 0, which the
  // comparison below catches.
  const std::size_t p = saved.cfg.width();
  const std::size_t T = saved.cfg.n_targets;
  // A width that wrapped around is no width at all.
  if (p < saved.cfg.n_features || !matrix_shape_matches(T, p, saved.beta))
    return StateError::invalid("pa: the coefficients have the wrong shape");
  // The build's checks, the projection's bounds for every feature among them.
  if (Status ok = saved.cfg.check(); !ok.ok()) return StateError::invalid(ok.error().message);
  if (!fill_target_weights(saved.w_target, T, saved.w_sum))
    return StateError::invalid("pa: the target weights have the wrong shape");
  saved.prepare();
  return saved;
}

}  // namespace kestrune::core
