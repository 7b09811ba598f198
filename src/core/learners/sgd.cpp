/*
 * Trains one linear model per target by stochastic gradient steps, with a choice of loss, step
 * schedule, feature scaling and coefficient constraint. learn standardises the row, predicts and
 * steps each target, and only then feeds the raw row to the scaler, projects and advances the
 * weights. With a scaler the coefficients live in standardised units, and coef_into converts them
 * back to raw ones. Working buffers belong to the calling thread or the stack, so the model itself
 * holds only what to_state saves.
 */
#include "core/kernels/thread_scratch.h"
#include "core/learners/sgd.h"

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
// Keeps the AdaGrad division finite while a squared-gradient sum is still zero; without it a zero
// gradient would give infinity times zero, which is NaN.
constexpr double kAdaGradFloor = 1e-8;

// Sum of b[j]*z[j] in eight interleaved lanes, combined in a fixed order so
// every build gives the same bits.
double dot8(std::span<const double> b, std::span<const double> z) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The length comes from b, so z must be at least as long.
  for (std::size_t j = 0; j < b.size(); ++j) s[j % 8] += b[j] * z[j];
  return ((s[2] + s[6]) + (s[4] + s[5])) + ((s[7] + s[3]) + (s[0] + s[1]));
}

// The loss's slope in the prediction p for label y.
double slope(const SgdLoss& loss, double p, double y) {
  // For logistic and poisson, p has already been through the link in predict, and p - y is then
  // the slope of the log loss in the linear score.
  const double r = p - y;
  switch (loss.kind) {
    case SgdLoss::Kind::squared:
    case SgdLoss::Kind::poisson:
    case SgdLoss::Kind::logistic:
      return r;
    case SgdLoss::Kind::huber:
      return std::clamp(r, -loss.value, loss.value);
    case SgdLoss::Kind::quantile:
      // With quantile 0.9, a label above the prediction gives -0.9 and one below gives 0.1, so
      // under-prediction pulls nine times harder.
      return (y < p ? 1.0 : 0.0) - loss.value;
    case SgdLoss::Kind::epsilon_insensitive:
      if (std::fabs(r) <= loss.value) return 0.0;
      return r > 0 ? 1.0 : (r < 0 ? -1.0 : r);  // NaN stays NaN
  }
  return r;
}

double clip(double g, double bound) { return std::clamp(g, -bound, bound); }

// The calling thread's row buffer for score, which runs under a shared borrow.
std::vector<double>& thread_row() {
  struct Row {
    std::vector<double> v;
  };
  return thread_scratch<Row>().v;
}

// What learning a row works in: the raw and the standardised row (p each,
// intercept first), the column scales, which targets stepped (a wide row's,
// on the stack otherwise), and the projection's buffers. The calling
// thread's: a row overwrites what it reads.
struct Work {
  std::vector<double> raw, z, scales;
  std::vector<unsigned char> stepped;
  ProjectScratch project;
};

// Buffers are resized only when the model's shape differs from the last one used on this thread,
// and otherwise keep their old contents. Repeated calls with the same cfg therefore leave earlier
// spans valid, which learn relies on when it calls this again for the projection.
Work& work_for(const SgdCfg& cfg) {
  Work& k = thread_scratch<Work>();
  const std::size_t p = cfg.width();
  if (k.z.size() != p) k.z.assign(p, 0.0);
  if (k.raw.size() != p) k.raw.assign(p, 0.0);
  if (k.scales.size() != p) k.scales.assign(p, 1.0);
  if (k.stepped.size() != cfg.n_targets) k.stepped.assign(cfg.n_targets, 0);
  return k;
}
}  // namespace

Status SgdCfg::check() const {
  if (n_features < 1 || n_targets < 1)
    return Error::compute("sgd: n_features and n_targets must be >= 1");
  if (!(learning_rate > 0)) return Error::compute("sgd: learning_rate must be > 0");
  if (!(l2 >= 0)) return Error::compute("sgd: l2 must be >= 0");
  // Infinity passes this test and makes clip a no-op; NaN is refused.
  if (!(clip_gradient > 0)) return Error::compute("sgd: clip_gradient must be > 0 (use inf to disable)");
  switch (loss.kind) {
    case SgdLoss::Kind::huber:
      if (!(loss.value > 0)) return Error::compute("sgd: huber delta must be > 0");
      break;
    case SgdLoss::Kind::quantile:
      if (!(loss.value > 0 && loss.value < 1)) return Error::compute("sgd: quantile must be in (0, 1)");
      break;
    case SgdLoss::Kind::epsilon_insensitive:
      if (!(loss.value >= 0)) return Error::compute("sgd: eps must be >= 0");
      break;
    // The remaining losses do not read loss.value, so it goes unchecked.
    default:
      break;
  }
  if (schedule.kind == LearningRate::Kind::inv_scaling && !(schedule.power >= 0))
    return Error::compute("sgd: inv_scaling power must be >= 0");
  if (constraint)
    KS_TRY(constraint->check(n_features, "sgd"));
  return {};
}

Result<Sgd> Sgd::build(SgdCfg cfg) {
  KS_TRY(cfg.check());
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  Sgd m;
  m.beta.assign(T, std::vector<double>(p, 0.0));
  // The sums exist only for ada_grad and stay empty otherwise; from_state holds saved models to
  // the same rule.
  if (cfg.schedule.kind == LearningRate::Kind::ada_grad) m.g2.assign(T, std::vector<double>(p, 0.0));
  m.w_target.assign(T, 0.0);
  // The scaler has p columns, one of them for the intercept, so its indices line up with those of
  // beta.
  if (cfg.scale_features) m.scaler = EwDiag::make(p);
  m.cfg = std::move(cfg);
  // Start inside the constraint.
  if (m.cfg.constraint) m.project_all(std::nullopt, work_for(m.cfg).project);
  return m;
}

// The constraint must be set, since it is dereferenced unchecked. Without scales the coefficients
// are projected as they stand; the intercept is left out either way.
void Sgd::project_all(std::optional<std::span<const double>> scales, ProjectScratch& project) {
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  for (auto& b : beta) cfg.constraint->project(std::span<double>(b).subspan(lead), scales, project);
}

// Writes the model's input row into z, the intercept's 1.0 first. The scaler is only read here:
// learn pushes the row into it later, which is why the decay is passed along.
void Sgd::fill_row(std::span<const double> x, double decay, std::span<double> z) const {
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (lead) z[0] = 1.0;
  if (scaler)
    scaler->standardize_with_row(x, decay, cfg.add_intercept, z.subspan(lead));
  else
    std::copy(x.begin(), x.end(), z.begin() + static_cast<std::ptrdiff_t>(lead));
}

double Sgd::predict(std::size_t t, std::span<const double> z) const {
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  const std::span<const double> b(beta[t]);
  // The intercept is kept out of the lanes, so a feature falls in the same lane with or without
  // one.
  double eta = dot8(b.subspan(lead), z.subspan(lead));
  if (lead) eta += b[0];
  switch (cfg.loss.kind) {
    case SgdLoss::Kind::logistic:
      return learners::logistic(eta);
    // NaN is passed through by hand because std::max(-30.0, NaN) returns -30, which would disguise
    // a broken score as a tiny finite rate.
    case SgdLoss::Kind::poisson:
      // Bounded so a wild coefficient cannot overflow the rate.
      return std::isnan(eta) ? eta : std::exp(std::min(30.0, std::max(-30.0, eta)));
    default:
      return eta;
  }
}

double Sgd::score(std::span<const double> x, double dt, std::vector<double>& values) const {
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  if (x.size() + (cfg.add_intercept ? 1 : 0) != p)
    invariant_breach("sgd: the row's width differs from n_features");
  values.assign(T, kNaN);
  bool any = false;
  for (std::size_t t = 0; t < T; ++t) any = any || learners::ready(w_target[t], cfg.min_periods);
  // With no target ready, the row need not be standardised at all.
  if (!any) return w_sum;
  std::vector<double>& z = thread_row();
  z.resize(p);
  fill_row(x, decay_factor(cfg.decay, dt), z);
  for (std::size_t t = 0; t < T; ++t)
    if (learners::ready(w_target[t], cfg.min_periods)) values[t] = predict(t, z);
  return w_sum;
}

double Sgd::learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
                  double w, std::vector<double>& values) {
  assert(!std::isnan(w));
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  if (x.size() + lead != p) invariant_breach("sgd: the row's width differs from n_features");
  if (y.size() < T) invariant_breach("sgd: fewer target values than targets");
  // The row's working lists: on the stack for the usual widths, else the
  // calling thread's.
  constexpr std::size_t kOnStack = 32;
  // Three uninitialised rows of 32: raw, standardised and scales. Each must be written before it
  // is read.
  double local[3 * kOnStack];
  unsigned char local_stepped[kOnStack];
  // Either dimension above 32 moves all four lists off the stack; 32 features plus an intercept
  // make p = 33 and already do.
  Work* const wide = p > kOnStack || T > kOnStack ? &work_for(cfg) : nullptr;
  const std::span<double> raw = wide ? std::span<double>(wide->raw) : std::span<double>(local, p);
  const std::span<double> zrow = wide ? std::span<double>(wide->z) : std::span<double>(local + kOnStack, p);
  const std::span<double> scales =
      wide ? std::span<double>(wide->scales) : std::span<double>(local + 2 * kOnStack, p);
  const std::span<unsigned char> stepped =
      wide ? std::span<unsigned char>(wide->stepped) : std::span<unsigned char>(local_stepped, T);
  const double e = decay_factor(cfg.decay, dt);
  // The raw row is kept only for the scaler's push after the steps, which needs unstandardised
  // values.
  if (scaler) {
    if (lead) raw[0] = 1.0;
    std::copy(x.begin(), x.end(), raw.begin() + static_cast<std::ptrdiff_t>(lead));
  }
  fill_row(x, e, zrow);
  // The sums of every target fade, labelled or not, before this row's gradients are added. For
  // other schedules g2 is empty and nothing happens.
  if (!(e == 1.0))
    for (auto& row : g2)
      for (double& v : row) v = v * e;

  values.assign(T, kNaN);
  const double w_before = w_sum;
  // The stack copy starts uninitialised, and the marks are read only when there is a constraint.
  if (cfg.constraint) std::fill(stepped.begin(), stepped.end(), 0);
  const double lr = cfg.learning_rate;
  const double bound = cfg.clip_gradient;
  const bool ada = cfg.schedule.kind == LearningRate::Kind::ada_grad;
  // Uses the weight before this row, so a new model starts at the full rate. With lr 0.1, power
  // 0.5 and w_sum 3 the rate is 0.1 / 2 = 0.05.
  const double rho = cfg.schedule.kind == LearningRate::Kind::inv_scaling
                         ? lr / std::pow(1.0 + w_sum, cfg.schedule.power)
                         : lr;
  const std::span<const double> z(zrow);

  for (std::size_t t = 0; t < T; ++t) {
    const double pred = predict(t, z);
    if (learners::ready(w_target[t], cfg.min_periods)) values[t] = pred;
    if (!y[t] || !std::isfinite(*y[t]) || !(w > 0)) continue;
    const double q = slope(cfg.loss, pred, *y[t]);
    // The intercept's gradient: weighted and clipped like the others, but without the l2 term.
    const double g0 = clip(w * q, bound);
    std::vector<double>& b = beta[t];
    if (ada) {
      std::vector<double>& acc = g2[t];
      if (lead) {
        // The square is added before the root is taken, so a first gradient of 0.5 gives a sum of
        // 0.25 and a step of about lr, whatever the gradient's size.
        acc[0] += g0 * g0;
        b[0] -= (lr / (std::sqrt(acc[0]) + kAdaGradFloor)) * g0;
      }
      for (std::size_t j = lead; j < p; ++j) {
        const double g = clip(cfg.l2 * b[j] + (z[j] * q) * w, bound);
        acc[j] += g * g;
        b[j] -= (lr / (std::sqrt(acc[j]) + kAdaGradFloor)) * g;
      }
    } else {
      if (lead) b[0] -= g0 * rho;
      for (std::size_t j = lead; j < p; ++j) {
        // The clip covers penalty and data term together, coefficient by coefficient. With l2
        // 0.01, b 2, z 3, q 0.5 and w 1 the sum is 0.02 + 1.5 = 1.52, which a bound of 1 cuts to
        // 1. The row weight does not scale the penalty.
        const double g = clip(cfg.l2 * b[j] + (z[j] * q) * w, bound);
        b[j] -= g * rho;
      }
    }
    if (cfg.constraint) stepped[t] = 1;
  }

  // Comes after the steps, so they all used the scaler as it stood before this row, and before the
  // projection, which needs the new scales.
  if (scaler) scaler->push(raw, e, w);
  if (cfg.constraint) {
    if (scaler) {
      // The bounds hold in raw units: project every target against the
      // scales the row just moved.
      if (w > 0) {
        EwDiag::fill_column_scales(true, lead, *scaler, scales);
        project_all(std::span<const double>(scales).subspan(lead), work_for(cfg).project);
      }
    } else {
      // Without a scaler nothing but a step can move a coefficient, so targets that did not step
      // still satisfy the constraint.
      for (std::size_t t = 0; t < T; ++t)
        if (stepped[t])
          cfg.constraint->project(std::span<double>(beta[t]).subspan(lead), std::nullopt, work_for(cfg).project);
    }
  }
  // Both weights advance last because the readiness tests and the inv_scaling rate above must see
  // their old values.
  w_sum = w_sum * e + w;
  for (std::size_t t = 0; t < T; ++t)
    w_target[t] = w_target[t] * e + (y[t] && std::isfinite(*y[t]) ? w : 0.0);
  return w_before;
}

// Writes the coefficients in raw units, target after target. With scale 4, mean 10, slope 2 and
// intercept 5, the raw slope is 0.5 and the intercept 5 - 10 * 0.5 = 0; for x = 14 both forms give
// 7.
void Sgd::coef_into(std::vector<double>& out) const {
  out.clear();
  if (!scaler) {
    for (const auto& b : beta) out.insert(out.end(), b.begin(), b.end());
    return;
  }
  const std::size_t lead = cfg.add_intercept ? 1 : 0;
  struct Scales {
    std::vector<double> v;
  };
  std::vector<double>& s = thread_scratch<Scales>().v;
  s.resize(lead + cfg.n_features);
  EwDiag::fill_column_scales(true, lead, *scaler, s);
  for (const auto& row : beta) {
    const std::size_t at = out.size();
    out.insert(out.end(), row.begin(), row.end());
    // Taken after the insert, which may reallocate out and would leave an earlier pointer
    // dangling.
    double* b = out.data() + at;
    double shift = 0.0;
    for (std::size_t j = lead; j < row.size(); ++j) {
      b[j] = b[j] / s[j];
      shift += scaler->m[j] * b[j];
    }
    if (lead) b[0] = b[0] - shift;
  }
}

// Cuts the flat list from coef_into back into one row per target.
std::vector<std::vector<double>> Sgd::coef() const {
  std::vector<double> flat;
  coef_into(flat);
  std::vector<std::vector<double>> out;
  std::size_t at = 0;
  for (const auto& row : beta) {
    out.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(at),
                     flat.begin() + static_cast<std::ptrdiff_t>(at + row.size()));
    at += row.size();
  }
  return out;
}

SgdV3 Sgd::to_state() const {
  SgdV3 s;
  s.cfg = cfg;
  if (scaler) s.scaler = scaler->to_wire();
  s.beta = beta;
  s.g2 = g2;
  s.w_sum = w_sum;
  s.w_target = w_target;
  return s;
}

Result<Sgd> Sgd::from_state(std::uint32_t schema_version, SgdV3 saved) {
  // The scaler's own reader speaks first: it runs as the state is read.
  std::optional<EwDiag> scaler;
  if (saved.scaler) {
    KS_ASSIGN(scaler, EwDiag::from_wire(*saved.scaler));
  }
  KS_TRY(check_state_schema(schema_version));
  const SgdCfg& cfg = saved.cfg;
  const std::size_t p = cfg.width();
  const std::size_t T = cfg.n_targets;
  // Later code tests whether the scaler is present, not scale_features, so the two must agree.
  if (scaler.has_value() != cfg.scale_features)
    return StateError::invalid("sgd: the state's scaler does not match its cfg's scale_features");
  const bool ada = cfg.schedule.kind == LearningRate::Kind::ada_grad;
  // learn indexes g2 by target under ada_grad, so the count must match exactly, and be zero for
  // other schedules.
  if (saved.g2.size() != (ada ? T : 0))
    return StateError::invalid("sgd: the state's AdaGrad sums do not match its cfg's schedule");
  // A width that wrapped around is no width at all.
  bool fits = p >= cfg.n_features && (!scaler || scaler->k == p) && saved.beta.size() == T;
  for (const auto& row : saved.beta) fits = fits && row.size() == p;
  for (const auto& row : saved.g2) fits = fits && row.size() == p;
  if (!fits) return StateError::invalid("sgd: state has the wrong shape");
  if (!fill_target_weights(saved.w_target, T, saved.w_sum))
    return StateError::invalid("sgd: the state's target weights have the wrong shape");
  // The build's checks, the projection's bounds for every feature among them.
  if (Status ok = cfg.check(); !ok.ok()) return StateError::invalid(ok.error().message);
  Sgd m;
  // cfg is a reference into saved, so it must not be read after this move.
  m.cfg = std::move(saved.cfg);
  m.beta = std::move(saved.beta);
  m.g2 = std::move(saved.g2);
  m.w_target = std::move(saved.w_target);
  if (scaler) m.scaler = std::move(*scaler);
  m.w_sum = saved.w_sum;
  return m;
}

}  // namespace kestrune::core
