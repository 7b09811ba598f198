/*
 * Predicts a row's class from one exponentially decayed mean and covariance per class, taken as
 * Gaussian densities weighted by each class's share of the weight. Scoring and learning both go
 * through posterior(): score() works in the calling thread's scratch, while learn() works in the
 * model's own buffers, where full-covariance factors are kept between rows. learn() predicts
 * first, then steps the window ring, then updates the accumulators, so neither the prediction nor
 * a snapshot contains the row being learned. With a window, the oldest snapshot is decayed to the
 * present and subtracted from the live accumulators before they are read.
 */
#include "core/kernels/thread_scratch.h"
#include "core/learners/ew_class.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/checked.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/model_state.h"
#include "core/kernels/quad_lanes.h"
#include "core/kernels/window_rules.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

Status EwClassCfg::check() const {
  if (n_features == 0) return Error::compute("ew_class: n_features must be >= 1");
  if (n_classes < 2) return Error::compute("ew_class: n_classes must be >= 2");
  if (!(std::isfinite(precision_prior) && precision_prior > 0))
    return Error::compute("ew_class: precision_prior must be finite and > 0");
  // The negated comparison also refuses NaN, which would pass a plain `min_periods < 0` test.
  if (!(min_periods >= 0)) return Error::compute("ew_class: min_periods must be >= 0");
  if (window_every && !window) return Error::compute("ew_class: window_every needs `window`");
  // Per class: the accumulator, its factor and its window copy, each about n^2 + 2n values.
  const auto nn = checked_mul(n_features, n_features);
  // 2 * n cannot wrap here: n * n fitted in 64 bits, so n is below 2^32. For n = 3 this gives 9 +
  // 6 = 15 values, and 45 for the three copies.
  const auto per = nn ? checked_add(*nn, 2 * n_features) : std::nullopt;
  const auto three = per ? checked_mul(*per, 3) : std::nullopt;
  KS_TRY(fixed_state_refusal("ew_class", "features", n_features,
                             "three n_features x n_features matrices per class", three));
  // `*three` relies on the check above having returned when the product overflowed.
  return fixed_state_refusal("ew_class", "classes", n_classes,
                             "three n_features x n_features matrices per class",
                             checked_mul(*three, n_classes));
}

// The ring templates find this overload through its argument type. The 8 bytes are for n_eff, and
// the sum saturates instead of wrapping, so a huge snapshot still counts as over budget.
std::uint64_t held_bytes(const ClassMoments& s) {
  std::uint64_t b = 8;
  for (const Moments& m : s.classes) b = sat_add(b, held_bytes(m));
  return b;
}

// The config is checked before anything is sized from it, and moved into the model only at the end
// because the steps between still read it.
Result<EwClass> EwClass::build(EwClassCfg cfg) {
  KS_TRY(cfg.check());
  EwClass m;
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  m.classes.reserve(static_cast<std::size_t>(cfg.n_classes));
  for (std::uint64_t i = 0; i < cfg.n_classes; ++i) {
    EwCov acc = EwCov::make(n);
    KS_TRY(acc.with_precision_prior(cfg.precision_prior));
    // The window difference reads the run trackers; without a window they cost for nothing.
    if (!cfg.window) acc.disable_runs();
    m.classes.push_back(std::move(acc));
  }
  KS_TRY(window_rule_error(cfg.window, cfg.window_every));
  if (cfg.window) m.win = Windowed<ClassMoments>::make(*cfg.window, cfg.window_every.value_or(1));
  m.cfg = std::move(cfg);
  return m;
}

// The weight the prediction rests on: all of n_eff, or what is left after taking off the oldest
// snapshot's weight decayed to now. With n_eff 10, a snapshot of 8 and a factor of 0.5, that is 10
// - 4 = 6.
double EwClass::effective_weight() const {
  if (!win || win->snaps.ring.empty()) return n_eff;
  const auto& [t_s, snap] = win->snaps.ring.front();
  if (!(snap.n_eff > 0)) return n_eff;
  const double W = n_eff - snap.n_eff * decay_factor(cfg.decay, win->clock - t_s);
  // A remainder this small next to n_eff is rounding noise from the subtraction, so the window
  // counts as empty.
  if (!(W > 1e-12 * n_eff) || !std::isfinite(W)) return 0.0;
  return W;
}

// Writes K + 1 values: the winning class index, then one probability per class. All stay NaN when
// no prediction can be made. Returns true only when a matrix could not be factored, which learn()
// counts; too little weight or a non-finite row returns false.
bool EwClass::posterior(std::span<const double> x, bool ready, std::vector<double>& values,
                        Work& wk, bool cached) const {
  const std::size_t K = static_cast<std::size_t>(cfg.n_classes);
  const std::size_t n = static_cast<std::size_t>(cfg.n_features);
  values.assign(K + 1, kNaN);
  if (!ready) return false;
  if (effective_weight() < cfg.min_periods) return false;

  // The class accumulators: live, or over the window.
  const bool windowed = win && !win->snaps.ring.empty() && win->snaps.ring.front().second.n_eff != 0;
  // Each class is rebuilt as live minus decayed snapshot, into buffers reused from row to row. A
  // class whose difference cannot be formed is read as empty instead of falling back to its live
  // values, which would mix rows from outside the window into the comparison.
  if (windowed) {
    const auto& [t_s, snap] = win->snaps.ring.front();
    const double xs = decay_factor(cfg.decay, win->clock - t_s);
    if (wk.window.size() != K) wk.window.resize(K);
    for (std::size_t i = 0; i < K; ++i) {
      const bool ok = i < snap.classes.size() && classes[i].window_difference_into(snap.classes[i], xs, wk.window[i]);
      if (!ok) classes[i].empty_like_into(wk.window[i]);
    }
  }
  auto acc = [&](std::size_t i) -> const EwCov& { return windowed ? wk.window[i] : classes[i]; };

  // -0.0 is the exact identity of addition, so the first term enters the sum with its bits
  // unchanged, even if it is itself -0.0.
  double T = -0.0;
  for (std::size_t i = 0; i < K; ++i) T += acc(i).w_sum;
  if (!(T > 0)) return false;

  // Classes without weight keep minus infinity, which the exponential below turns into a
  // probability of exactly 0. Only those in `taking` get a matrix and a row of `dev`, so r counts
  // rows there and i is the class index.
  wk.logl.assign(K, -kInf);
  wk.taking.clear();
  for (std::size_t i = 0; i < K; ++i)
    if (acc(i).w_sum > 0) wk.taking.push_back(i);
  const std::size_t m = wk.taking.size();
  wk.dev.resize(m * n);
  for (std::size_t r = 0; r < m; ++r) {
    const EwCov& a = acc(wk.taking[r]);
    for (std::size_t j = 0; j < n; ++j) {
      // The mean is held as a main part and a small correction. The main part comes off first, so
      // that the correction is not lost against a large x; a missing correction reads as 0.
      const double lo = j < a.m_lo.size() ? a.m_lo[j] : 0.0;
      wk.dev[r * n + j] = (x[j] - a.m[j]) - lo;
    }
  }
  wk.forms.resize(m);
  wk.mat.resize(n * n);

  // c + ridge * I into the work matrix, scaled by p and added when `add`.
  // Row by row without a test per entry: the diagonal entry is set after
  // its row from the value it had before.
  auto class_matrix = [&](const EwCov& a, double p, bool add) {
    const double ridge = a.precision_prior * a.precision_scale;
    for (std::size_t r = 0; r < n; ++r) {
      const double* src = a.c.data() + r * n;
      double* dst = wk.mat.data() + r * n;
      const double diag = src[r] + ridge;
      if (add) {
        const double before = dst[r];
        for (std::size_t c = 0; c < n; ++c) dst[c] = dst[c] + p * src[c];
        // With 1 there before, p = 0.25, a variance of 3 and a ridge of 1, the entry becomes 1 +
        // 0.25 * 4 = 2.
        dst[r] = before + p * diag;
      } else {
        std::copy(src, src + n, dst);
        dst[r] = diag;
      }
    }
  };

  switch (cfg.covariance) {
    case Covariance::full: {
      if (cached) {
        if (wk.cache.size() != K) wk.cache.assign(K, Factor{});
        // Every class's factor first, then all the forms side by side.
        wk.facs.resize(m);
        for (std::size_t r = 0; r < m; ++r) {
          const std::size_t i = wk.taking[r];
          Factor& e = wk.cache[i];
          // A factor is computed only after learn() has emptied its entry. A failure is remembered
          // as well, so the same matrix is not tried again, yet each row that meets it still
          // reports a failure.
          if (e.state == Factor::State::empty) {
            class_matrix(acc(i), 1.0, false);
            e.state = solve_jittered_into(wk.mat, n, e.fac) ? Factor::State::ready : Factor::State::failed;
          }
          if (e.state == Factor::State::failed) {
            values.assign(K + 1, kNaN);
            return true;
          }
          wk.facs[r] = &e.fac;
        }
        quad_forms_side_by_side(wk.facs, wk.dev, wk.forms, wk.solve);
        for (std::size_t r = 0; r < m; ++r) {
          const std::size_t i = wk.taking[r];
          // Log of the class's weight share plus the Gaussian log density. The 2 pi term is left
          // out: it is the same for every class and cancels when the probabilities are normalised.
          wk.logl[i] = std::log(acc(i).w_sum / T) - 0.5 * wk.facs[r]->log_det_once() - 0.5 * wk.forms[r];
        }
        break;
      }
      // A reader keeps no factors between rows: every class's factor in its
      // own buffer, then all the forms side by side.
      if (wk.read_facs.size() < m) wk.read_facs.resize(m);
      // `read_facs` has to be at its full size before the loop stores pointers into it, since
      // growing it later would leave them dangling.
      wk.facs.resize(m);
      for (std::size_t r = 0; r < m; ++r) {
        class_matrix(acc(wk.taking[r]), 1.0, false);
        if (!solve_jittered_into(wk.mat, n, wk.read_facs[r])) return true;
        wk.facs[r] = &wk.read_facs[r];
      }
      quad_forms_side_by_side(wk.facs, wk.dev, wk.forms, wk.solve);
      for (std::size_t r = 0; r < m; ++r) {
        const std::size_t i = wk.taking[r];
        wk.logl[i] = std::log(acc(i).w_sum / T) - 0.5 * wk.read_facs[r].log_det_once() - 0.5 * wk.forms[r];
      }
      break;
    }
    case Covariance::shared: {
      // The pooled matrix is the sum of the class matrices, each scaled by its weight share:
      // weights 3 and 1 give 0.75 and 0.25. It starts from zero because class_matrix adds to what
      // the buffer holds.
      std::fill(wk.mat.begin(), wk.mat.end(), 0.0);
      for (std::size_t r = 0; r < m; ++r) class_matrix(acc(wk.taking[r]), acc(wk.taking[r]).w_sum / T, true);
      if (!solve_jittered_into(wk.mat, n, wk.fac)) return true;
      // Every form is taken against the one pooled factor, so its log determinant is the same for
      // all classes.
      wk.facs.assign(m, &wk.fac);
      quad_forms_side_by_side(wk.facs, wk.dev, wk.forms, wk.solve);
      const double log_det = wk.fac.log_det_once();
      for (std::size_t r = 0; r < m; ++r) {
        const std::size_t i = wk.taking[r];
        wk.logl[i] = std::log(acc(i).w_sum / T) - 0.5 * log_det - 0.5 * wk.forms[r];
      }
      break;
    }
    case Covariance::diagonal: {
      // With only variances the log determinant is a sum of logs and the form a sum of d * d / v,
      // so nothing is factored and this case reports no failure.
      for (std::size_t r = 0; r < m; ++r) {
        const std::size_t i = wk.taking[r];
        const EwCov& a = acc(i);
        const double ridge = a.precision_prior * a.precision_scale;
        double sl = 0.0, sq = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          const double cjj = a.c[j * n + j];
          // A NaN or negative variance counts as 0, leaving just the ridge to divide by.
          const double v = (std::isnan(cjj) ? 0.0 : std::max(cjj, 0.0)) + ridge;
          const double d = wk.dev[r * n + j];
          sl += std::log(v);
          sq += d * d / v;
        }
        wk.logl[i] = std::log(a.w_sum / T) - 0.5 * sl - 0.5 * sq;
      }
      break;
    }
  }

  // The comparison is strict, so a tie goes to the lower class index.
  std::size_t b = 0;
  for (std::size_t i = 1; i < K; ++i)
    if (wk.logl[i] > wk.logl[b]) b = i;
  if (!std::isfinite(wk.logl[b])) return false;
  double s = 0.0;
  for (std::size_t i = 0; i < K; ++i) {
    // Taking off the largest value first keeps exp() from underflowing for every class at once.
    // Values of -1000 and -1001 become 1 and 0.368, and after division by 1.368 about 0.731 and
    // 0.269.
    const double e = std::exp(wk.logl[i] - wk.logl[b]);
    values[1 + i] = e;
    s += e;
  }
  values[0] = static_cast<double>(b);
  for (std::size_t i = 0; i < K; ++i) values[1 + i] = values[1 + i] / s;
  return false;
}

// Reads the model without changing it. A non-finite row leaves the values NaN, but the weight is
// still returned.
double EwClass::score(std::span<const double> x, double /*dt*/, std::vector<double>& values) const {
  if (x.size() != cfg.n_features) invariant_breach("ew_class: a row of the wrong length");
  // Readers share the model across threads: their buffers are their own.
  Work& local = thread_scratch<Work>();
  posterior(x, !find_non_finite(x, {}), values, local, false);
  return effective_weight();
}

double EwClass::learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
                      double w, std::vector<double>& values) {
  if (x.size() != cfg.n_features) invariant_breach("ew_class: a row of the wrong length");
  const std::size_t K = static_cast<std::size_t>(cfg.n_classes);
  const double lam = decay_factor(cfg.decay, dt);
  // Read before the ring and n_eff move, so the returned weight is the one behind the values
  // written for this row.
  const double w_before = effective_weight();
  const bool ready = !find_non_finite(x, {});
  Work& wk = work.v;
  if (posterior(x, ready, values, wk, true)) solve_failures = sat_inc(solve_failures);

  const bool usable = ready && std::isfinite(w) && w > 0;
  std::optional<std::size_t> label;
  // Only a whole number from 0 to K - 1 is a label. With K = 3, 2.0 is class 2, while 1.5, -1 and
  // 3 leave the row unlabelled.
  if (usable && !y.empty() && y[0]) {
    const double v = *y[0];
    if (std::isfinite(v) && v >= 0 && std::floor(v) == v && v < static_cast<double>(K))
      label = static_cast<std::size_t>(v);
  }

  if (win) {
    // Must come before the pushes below. The ring has advanced its clock by dt when it calls this,
    // so both moments and n_eff are decayed by the same step to stand at that clock.
    ring_step(*win, dt, [this, lam] {
      ClassMoments s;
      s.classes.reserve(classes.size());
      for (const EwCov& a : classes) s.classes.push_back(a.snapshot(lam));
      s.n_eff = lam * n_eff;
      return s;
    });
    // Every window accumulator moves with every row.
    for (Factor& f : wk.cache) f.state = Factor::State::empty;
  }
  for (std::size_t i = 0; i < K; ++i) {
    if (label && *label == i) {
      classes[i].push(x, lam, w);
      // The cache is empty until a full-covariance prediction has filled it, hence the bound.
      if (i < wk.cache.size()) wk.cache[i].state = Factor::State::empty;
    } else {
      // Without a window this class keeps its cached factor, which is right only as long as decay
      // alone leaves its covariance and ridge unchanged. Its weight share is read afresh for each
      // row.
      classes[i].decay_without_row(x, lam);
    }
  }
  // A usable row without a label still adds its weight here, though no class receives it. With lam
  // 0.5, n_eff 10 and w 2 the result is 7.
  n_eff = lam * n_eff + (usable ? w : 0.0);
  return w_before;
}

// The means are those of the live accumulators, even when the model has a window; a class without
// weight gives a row of NaN.
std::vector<std::vector<double>> EwClass::coef() const {
  std::vector<std::vector<double>> out;
  out.reserve(classes.size());
  for (const EwCov& a : classes)
    out.push_back(a.w_sum > 0 ? a.m : std::vector<double>(static_cast<std::size_t>(cfg.n_features), kNaN));
  return out;
}

std::uint64_t EwClass::window_snapshot_bytes() const {
  if (win && !win->snaps.ring.empty()) return held_bytes(win->snaps.ring.back().second);
  // With no snapshot to measure, the size is worked out from the live classes. Two classes of two
  // features give 8 + 2 * (24 + 8 * 6) = 152.
  std::uint64_t b = 8;
  for (const EwCov& a : classes) b = sat_add(b, 24 + 8 * (a.m.size() + a.c.size()));
  return b;
}

std::optional<WindowForecast> EwClass::window_held() const {
  if (!win) return std::nullopt;
  return window_forecast(*win, window_snapshot_bytes());
}

void EwClass::set_window_budget(BudgetMode mode, double mib) {
  if (!win) return;
  // The qualifier is needed: inside the class the plain name finds this member, not the ring
  // function.
  core::set_window_budget(win->snaps, mode, mib);
}

// Accepts a saved model only if its config passes the checks a build makes and its arrays have the
// sizes that config implies. The config goes first because the shape tests take n and K from it.
Result<EwClass> EwClass::from_state(std::uint32_t schema_version, EwClass saved) {
  KS_TRY(check_state_schema(schema_version));
  if (Status st = saved.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  // The rest of the build's checks: the prior each class starts from, and the window.
  if (Status prior = EwCov{}.with_precision_prior(saved.cfg.precision_prior); !prior.ok())
    return StateError::invalid(prior.error().message);
  if (Status st = window_rule_error(saved.cfg.window, saved.cfg.window_every); !st.ok())
    return StateError::invalid(st.error().message);
  const std::size_t n = static_cast<std::size_t>(saved.cfg.n_features);
  const std::size_t K = static_cast<std::size_t>(saved.cfg.n_classes);
  // The prediction loops index means and matrices by n and K without bounds checks, so a wrong
  // size has to be refused here. A window must be present exactly when the config asks for one,
  // and no rows may be pending.
  bool ok = saved.classes.size() == K && saved.win.has_value() == saved.cfg.window.has_value();
  for (const EwCov& a : saved.classes)
    ok = ok && a.k == n && a.m.size() == n && a.c.size() == n * n && a.pending.block_rows == 0 &&
         a.pending.lam.empty();
  if (ok && saved.win) {
    // A snapshot short of classes would leave a class out of the window.
    for (const auto& [clock, snap] : saved.win->snaps.ring) {
      ok = ok && snap.classes.size() == K;
      for (const Moments& mo : snap.classes) ok = ok && mo.m.size() == n && mo.c.size() == n * n;
    }
  }
  if (!ok) return StateError::invalid("ew_class: the state has the wrong shape");
  // The window difference reads the run trackers, so a windowed state without them could not be
  // predicted from.
  if (saved.win) {
    for (const EwCov& a : saved.classes)
      if (a.runs.off) return StateError::invalid("ew_class: a windowed state whose runs are off");
  } else {
    reset_runs_of_accumulators(saved.classes);
  }
  if (saved.win) {
    // No budget until the stream sets one; the held bytes are those of the ring.
    saved.win->snaps.budget = RingBudget{};
    saved.win->snaps.budget.held = window_ring_bytes(saved.win->snaps);
  }
  return saved;
}

}  // namespace kestrune::core
