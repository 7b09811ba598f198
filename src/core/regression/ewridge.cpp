// ew_ridge: build, learning, scoring, readouts, window and restore. The solve,
// the readiness computations and the session blend are in ewridge_solve.cpp.
#include "core/kernels/thread_scratch.h"
#include "core/regression/ewridge.h"
#include "core/regression/ewridge_gate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// out.assign(n, v) inline: the per-row lists are short and keep their size.
void fill_list(std::vector<double>& out, std::size_t n, double v) {
  if (out.size() != n) out.resize(n);
  std::fill(out.begin(), out.end(), v);
}

// Slots of a configuration that passed its check; none when the count overflows.
std::optional<std::size_t> slot_count(const EwRidgeCfg& cfg) {
  // A saturated instance count means the configuration itself overflowed. The division below tests
  // the product without forming it, and the zero check keeps that division defined.
  const std::uint64_t inst = cfg.instances();
  if (inst == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  if (inst != 0 && cfg.n_targets > std::numeric_limits<std::uint64_t>::max() / inst) return std::nullopt;
  return static_cast<std::size_t>(cfg.n_targets * inst);
}

// Checks every length and index that later code uses without looking again. Several targets may
// share one gram, so the number of grams is free, but each target's entry in the map must name an
// existing one.
bool snap_fits(const AccSnap& s, std::size_t n, std::size_t p) {
  if (s.grams.grams.empty()) return false;
  for (const Moments& m : s.grams.grams)
    if (m.m.size() != p || m.c.size() != p * p) return false;
  if (s.grams.of.size() != n) return false;
  for (std::uint64_t g : s.grams.of)
    if (g >= s.grams.grams.size()) return false;
  if (s.wj.size() != n || !s.cross.shape_matches(n, p)) return false;
  if (s.tm && (s.tm->mean.size() != n || s.tm->var.size() != n || s.tm->q.size() != n)) return false;
  return true;
}

// Accepts a record from before the first solve, with its per-slot lists empty, as well as a solved
// one. The length of a system's matrix is not tested here; refactor_systems leaves a system
// without a factor when its matrix is not k by k.
bool readiness_fits(const Readiness& r, std::size_t slots, std::size_t p) {
  // A model keeps all three per-slot lists at the grid's size once it has
  // solved, and none before.
  const std::size_t len = r.edf.size();
  if ((len != 0 && len != slots) || r.support.size() != len || r.system_of.size() != len) return false;
  for (const auto& s : r.support)
    if (s.size() != p) return false;
  for (const auto& sys : r.systems) {
    if (!sys) continue;
    const std::size_t k = sys->z.size();
    if (sys->s.size() != k || sys->mean.size() != k) return false;
    // These are coefficient positions, so with an intercept position 0 is the intercept and
    // feature i sits at i + 1.
    for (std::uint64_t z : sys->z)
      if (z >= p) return false;
  }
  return true;
}

}  // namespace

std::uint64_t held_bytes(const RidgeMoments& s) {
  return held_bytes(s.acc) + 8 * (s.wsig.size() + s.sig2.size());
}

std::size_t EwRidge::p() const { return static_cast<std::size_t>(cfg.coefs()); }
std::size_t EwRidge::grid() const { return static_cast<std::size_t>(cfg.instances()); }
std::size_t EwRidge::slots() const { return static_cast<std::size_t>(cfg.n_targets) * grid(); }

// The configuration is checked before anything is sized from it. The new model has no
// coefficients, so score writes NaN until update has solved once.
Result<EwRidge> EwRidge::build(const EwRidgeCfg& cfg) {
  KS_TRY(cfg.check());
  EwRidge m;
  m.cfg = cfg;
  const std::size_t n = cfg.n_targets;
  const std::size_t p = m.p();
  if (cfg.session_shrink) m.slow = Acc::make(n, p, cfg.gram_block_rows, false);
  m.acc = Acc::make(n, p, cfg.gram_block_rows, cfg.window.has_value());
  if (cfg.window) m.win = Windowed<RidgeMoments>::make(*cfg.window, cfg.window_every.value_or(1));
  m.wsig.assign(n, 0.0);
  m.sig2.assign(n, 0.0);
  m.rebuild_set_mask();
  return m;
}

// Lays the flags out set after set: with 4 features, a second set listing 0 and 2 raises flags 4
// and 6. Without feature sets the mask is empty and score uses every feature. Rebuild it whenever
// the sets change, since score compares only its size and would not notice a stale mask of the
// same length.
void EwRidge::rebuild_set_mask() {
  const std::size_t nf = cfg.n_features;
  set_mask.assign(cfg.feature_sets.size() * nf, 0);
  for (std::size_t s = 0; s < cfg.feature_sets.size(); ++s)
    for (std::uint64_t i : cfg.feature_sets[s].indices)
      if (i < nf) set_mask[s * nf + i] = 1;
}

// Systems and factors are dropped together because score_grid needs both. The slot-to-system map
// stays, but its entries now point past the emptied list, which score_grid treats as no system,
// leaving +inf. Pending readiness jobs are untouched. Turning the flag on rebuilds nothing here.
void EwRidge::set_keep_factor(bool keep) {
  keep_factor = keep;
  if (!keep) {
    ready.systems.clear();
    cache.clear();
  }
}

// ---- weights ----

std::optional<WindowOrigin<RidgeMoments>> EwRidge::origin() const {
  if (!win) return std::nullopt;
  return window_origin(*win, cfg.decay);
}

// The same rule as window_target_weights, read for one value at a time so
// that a row needs no list.
double EwRidge::effective_weight() const { return effective_weight_at(origin()); }

// A snapshot of zero weight has nothing to take off, so it is read like no origin at all: the
// whole accumulator counts.
double EwRidge::effective_weight_at(const std::optional<WindowOrigin<RidgeMoments>>& o) const {
  if (o) {
    const AccSnap& s = o->snap->acc;
    if (s.cross.w != 0) {
      // What the window holds is the current weight less the snapshot's, decayed to now. With 10
      // now, 8 in the snapshot and a factor of 0.5, the window stands on 10 - 4 = 6.
      const double W = acc.cross.w - o->x * s.cross.w;
      // A remainder this small against the total is rounding left by the subtraction, so it counts
      // as an empty window. The negated comparison sends NaN the same way.
      if (!(W > 1e-12 * acc.cross.w) || !std::isfinite(W)) return 0.0;
      return W;
    }
  }
  return acc.cross.w;
}

double EwRidge::target_weight(std::size_t t) const { return target_weight_at(origin(), t); }

// The window's total weight is tested before the target's own, so a window that counts as empty
// gives zero for every target, whatever its own difference would be.
double EwRidge::target_weight_at(const std::optional<WindowOrigin<RidgeMoments>>& o,
                                 std::size_t t) const {
  if (t >= acc.wj.size()) invariant_breach("ew_ridge: a target beyond the weights");
  if (o) {
    const AccSnap& s = o->snap->acc;
    if (s.cross.w != 0) {
      const double W = acc.cross.w - o->x * s.cross.w;
      if (!(W > 1e-12 * acc.cross.w) || !std::isfinite(W)) return 0.0;
      if (t >= s.wj.size()) invariant_breach("ew_ridge: a snapshot shorter than the model");
      const double e = acc.wj[t] - o->x * s.wj[t];
      // Each target is held to the same relative threshold against its own weight. A target seen
      // only before the window began therefore reads zero, and score leaves its predictions at
      // NaN.
      return std::isfinite(e) && e > 1e-12 * acc.wj[t] ? e : 0.0;
    }
  }
  return acc.wj[t];
}

// The origin is taken once for all targets, so every weight in the list refers to the same
// snapshot and factor.
bool EwRidge::target_weights_into(std::vector<double>& out) const {
  out.clear();
  const auto o = origin();
  for (std::size_t t = 0; t < cfg.n_targets; ++t) out.push_back(target_weight_at(o, t));
  return true;
}

std::uint64_t EwRidge::output_width() const {
  // No feature sets count as one set of all features: 2 targets, 3 ridge values and no sets give 6
  // outputs, and two sets give 12.
  const std::uint64_t sets = std::max<std::uint64_t>(cfg.feature_sets.size(), 1);
  return cfg.n_targets * cfg.ridge.size() * sets;
}

std::optional<double> EwRidge::kish_of_gram(std::size_t j) const { return kish_of_gram_at(origin(), j); }

// Kish size is the squared sum of weights over the sum of squared weights. It is empty when the
// squares are not kept or when the window leaves no usable weight.
std::optional<double> EwRidge::kish_of_gram_at(const std::optional<WindowOrigin<RidgeMoments>>& o,
                                               std::size_t j) const {
  const auto& grams = acc.grams.grams;
  if (j >= grams.size()) return std::nullopt;
  const EwCov& g = grams[j];
  if (o && o->snap->acc.cross.w != 0) {
    const AccSnap& s = o->snap->acc;
    const auto& of = acc.grams.of;
    // Gram numbers need not agree between the model and an older snapshot, since grams can split
    // in between. The first target that uses gram j serves as the link: its entry in the snapshot
    // names the matching gram there. A gram that no target uses has no size.
    const auto it = std::find(of.begin(), of.end(), j);
    if (it == of.end()) return std::nullopt;
    const std::size_t t = static_cast<std::size_t>(it - of.begin());
    if (t >= s.grams.of.size() || s.grams.of[t] >= s.grams.grams.size()) return std::nullopt;
    const Moments& ms = s.grams.grams[s.grams.of[t]];
    if (!g.q_sum || !ms.q) return std::nullopt;
    const double b = o->x;
    const double e = g.w_sum - b * ms.w;
    if (!(e > 1e-12 * g.w_sum) || !std::isfinite(e)) return std::nullopt;
    // Decaying the weights by b decays their squares by b * b. Four unit rows in the snapshot, a
    // factor of 0.5 and three new unit rows give sums 5 and 4; taking off 2 and 1 leaves 3 and 3,
    // so the size is 9 / 3 = 3.
    const double q = *g.q_sum - (b * b) * *ms.q;
    if (!(q > 0)) return std::nullopt;
    return (e * e) / q;
  }
  if (!g.q_sum || !(*g.q_sum > 0)) return std::nullopt;
  return (g.w_sum * g.w_sum) / *g.q_sum;
}

std::vector<std::optional<double>> EwRidge::gram_n_kish() const {
  std::vector<std::optional<double>> out;
  for (std::size_t j = 0; j < acc.grams.grams.size(); ++j) out.push_back(kish_of_gram(j));
  return out;
}

// ---- learning and scoring ----

double EwRidge::score(std::span<const double> x, std::vector<double>& out) const {
  const std::size_t n = cfg.n_targets;
  const std::size_t I = grid();
  fill_list(out, n * I, kNaN);
  // The window's origin is read once per call: each reading takes a decay factor.
  const auto o = origin();
  const double T = effective_weight_at(o);
  // The weight is returned even when nothing can be predicted, and the list then stays NaN. The
  // negated comparison also stops a NaN weight here.
  if (n == 0 || !(T >= cfg.min_periods) || !beta) return T;
  if (beta->size() < n * I) invariant_breach("ew_ridge: fewer coefficient vectors than slots");
  const std::size_t R = cfg.ridge.size();
  const std::size_t nf = cfg.n_features;
  const bool with_sets = !cfg.feature_sets.empty();
  if (with_sets && set_mask.size() != cfg.feature_sets.size() * nf)
    invariant_breach("ew_ridge: the feature-set mask was not built");
  for (std::size_t t = 0; t < n; ++t) {
    // Coefficients may exist for a target whose weight has gone to zero; its slots keep NaN rather
    // than a prediction with no data behind it.
    if (!(target_weight_at(o, t) > 0)) continue;
    for (std::size_t j = 0; j < I; ++j) {
      const std::vector<double>& b = (*beta)[t * I + j];
      // A feature outside the instance's set has no coefficient and adds
      // nothing; every feature of the set takes part.
      const std::uint8_t* mask = with_sets ? set_mask.data() + (j / R) * nf : nullptr;
      // The set is j / R: with 3 ridge values, instance 4 is the second ridge value of the second
      // set. Features outside it are skipped rather than multiplied by zero, because a NaN or
      // infinite input times zero would still spoil the sum.
      auto in_set = [mask, nf](std::size_t k) { return !mask || (k < nf && mask[k] != 0); };
      double v;
      if (cfg.add_intercept) {
        if (b.empty()) invariant_breach("ew_ridge: an empty coefficient vector");
        v = b[0];
        const std::size_t m = std::min(x.size(), b.size() - 1);
        for (std::size_t k = 0; k < m; ++k)
          if (in_set(k)) v += x[k] * b[1 + k];
      } else {
        v = 0.0;
        const std::size_t m = std::min(x.size(), b.size());
        for (std::size_t k = 0; k < m; ++k)
          if (in_set(k)) v += x[k] * b[k];
      }
      out[t * I + j] = v;
    }
  }
  return T;
}

// The steps must keep their order: predict, feed the slow twin, step the window ring, update the
// residual trackers, push the row, then decide on a solve. Prediction and snapshot must both
// describe the model before this row.
double EwRidge::learn(std::span<const double> x, std::span<const std::optional<double>> y_all,
                      const DecayStep& step, double w, std::vector<double>& out) {
  const double dt = step.dt;
  const std::size_t n = cfg.n_targets;
  const std::size_t I = grid();
  const std::size_t p = this->p();
  if (x.size() != cfg.n_features) invariant_breach("ew_ridge: the row has the wrong number of features");
  if (y_all.size() < n) invariant_breach("ew_ridge: the row has fewer targets than the model");
  if (wsig.size() < n || sig2.size() < n) invariant_breach("ew_ridge: residual trackers shorter than the targets");
  const auto y = y_all.first(n);
  const bool pairwise = cfg.target_gaps == TargetGaps::pairwise;

  const double f = step.factor_for(cfg.decay);
  // The learned row, [1, x] or x: on the stack for the usual widths, else
  // in the calling thread's list; written whole here.
  constexpr std::size_t kOnStack = 32;
  double local[kOnStack];
  double* row = local;
  if (p > kOnStack) {
    struct WideRow {
      std::vector<double> v;
    };
    std::vector<double>& wide = thread_scratch<WideRow>().v;
    // The list only grows, so it can be longer than p and hold another model's old values; the
    // span below covers just the first p entries.
    if (wide.size() < p) wide.resize(p);
    row = wide.data();
  }
  const std::span<double> xb(row, p);
  const std::size_t off = cfg.add_intercept ? 1 : 0;
  if (cfg.add_intercept) xb[0] = 1.0;
  std::copy(x.begin(), x.end(), xb.begin() + static_cast<std::ptrdiff_t>(off));

  // Scoring before the push keeps the residuals below honest: the row has not yet shaped the
  // coefficients it is tested against. The raw features are passed because score adds the
  // intercept itself.
  const double weight = score(x, out);

  // The twin sees the same row and weight as the main accumulator but fades at its own half-life.
  // Without a long half-life it gets no rows here.
  if (slow && cfg.long_halflife) {
    const double g = decay_factor(Decay::halflife(*cfg.long_halflife), dt);
    slow->push(xb, y, pairwise, g, w);
  }

  if (win) {
    // This has to come before the residual loop and the push. The snapshot applies this step's
    // decay itself, so taken later it would decay the residual weights twice and would already
    // contain the new row.
    ring_step(*win, dt, [&] {
      RidgeMoments s;
      s.acc = acc.snapshot(f);
      s.wsig.resize(n);
      for (std::size_t t = 0; t < n; ++t) s.wsig[t] = wsig[t] * f;
      // The residual variance is a weighted mean, and decaying all its weights alike does not
      // change it; only the weight above is scaled.
      s.sig2.assign(sig2.begin(), sig2.begin() + static_cast<std::ptrdiff_t>(n));
      return s;
    });
  }

  for (std::size_t t = 0; t < n; ++t) {
    const double a = wsig[t] * f;
    // One variance is kept per target, tracked on its first instance: first feature set, first
    // ridge value.
    const double pred = out[t * I];
    if (w > 0 && y[t] && std::isfinite(pred)) {
      const double e = *y[t] - pred;
      // Updates the running weighted mean of squared residuals. With row weight 1, a residual of
      // 2, a decayed weight of 3 and an old variance of 1, it becomes (4 + 3) / 4 = 1.75.
      sig2[t] = (w * (e * e) + a * sig2[t]) / (w + a);
      wsig[t] = w + a;
    } else {
      // A missing target, a prediction that is not finite or a row without positive weight teaches
      // nothing about the error, but time still passes, so the weight fades and the variance
      // stays.
      wsig[t] = a;
    }
  }

  acc.push(xb, y, pairwise, f, w);

  clock_since_solve += dt;
  // Stops at the maximum instead of wrapping to zero, which would make a long wait look like a
  // fresh solve.
  if (rows_since_solve < std::numeric_limits<std::uint32_t>::max()) ++rows_since_solve;
  if (std::isfinite(w) && w > 0) weight_since_solve += w;

  // Read again after the push, so the cadence sees this row; the returned value is still the
  // weight from before it.
  const double T = effective_weight();
  bool due;
  // A solve share replaces the clock rule: with a share of 0.1 and a weight of 50, a solve falls
  // due once 5 units of new weight have come in. The new weight is summed without decay.
  if (cfg.solve_share)
    due = weight_since_solve >= *cfg.solve_share * T;
  else
    due = cfg.solve_every <= 0 || clock_since_solve >= cfg.solve_every;
  // Two overrides apply to either rule: the row cap, and the first solve, which is due as soon as
  // the weight reaches min_periods. While there are still no coefficients, each later row that
  // meets that minimum asks again.
  if (!due) due = rows_since_solve >= cfg.max_rows_between_solves || (!beta && T >= cfg.min_periods);
  if (due) update();
  return weight;
}

// ---- readouts ----

void EwRidge::error_inflation(double level, std::vector<double>& out) const {
  error_inflation_impl(level, false, out);
}

void EwRidge::error_inflation_exact(std::vector<double>& out) const {
  // The level has no effect on the results here, since the exact flag bypasses both shortcuts that
  // compare with it.
  error_inflation_impl(-kInf, true, out);
}

namespace {

// The quick test of the error-inflation gate. Without a window, a slot whose
// bound clears `level` by a wide margin is settled from its gram's weights
// alone: 1 + K / n_kish < level^2 is tested as K Q < (level^2 - 1) W^2,
// margins far above the rounding of either form, so it passes only where the
// bound itself passes.
constexpr double kWide = 1e-12;

double quick_room(double level) { return (level * level * (1.0 - kWide) - 1.0) * (1.0 - kWide); }

// The gram's W^2 and Q, when the quick test can stand on them.
bool quick_weights(const EwCov& g, double& w2, double& q) {
  w2 = g.w_sum * g.w_sum;
  q = g.q_sum ? *g.q_sum : 0.0;
  return q > 0 && std::isfinite(q) && g.w_sum > 0 && std::isfinite(w2);
}

// A slot whose pending solve bounds its value below the level.
bool quick_settled(const ReadinessJob* job, double q, double w2, double room) {
  // With k = 3, base = 1, Q = 10 and W^2 = 400, the left side is 40. A level of 1.1 gives a room
  // of about 0.21 and a right side of about 84, so the slot is settled. A job already computed is
  // declined, because its true value can be read at no cost.
  return job && !job->computed() && job->well_conditioned &&
         (static_cast<double>(job->k) + job->base) * q * (1.0 + kWide) < room * w2;
}

}  // namespace

// True means every slot is proven below the level without running a single readiness job. False
// means only that the quick test could not prove it, so the caller needs the full reading to
// decide.
bool inflation_clear_below(const EwRidge& m, double level) {
  const std::size_t n = m.cfg.n_targets;
  const std::size_t I = m.grid();
  // The same preconditions as the quick test of error_inflation; a window
  // always takes the full reading.
  if (m.win || !m.beta || m.ready.edf.size() != n * I || m.acc.cross.w < m.cfg.min_periods) return false;
  const double room = quick_room(level);
  if (!(room > 0)) return false;
  const auto& of = m.acc.grams.of;
  const auto& grams = m.acc.grams.grams;
  const auto& pending = m.ready.pending;
  if (of.size() < n) return false;
  for (std::size_t t = 0; t < n; ++t) {
    double w2 = 0.0, q = 0.0;
    if (of[t] >= grams.size() || !quick_weights(grams[of[t]], w2, q)) return false;
    for (std::size_t j = 0; j < I; ++j) {
      const std::size_t i = t * I + j;
      // A slot without a pending job fails too, even if its settled value would be low enough;
      // this test does not look at settled values.
      if (!quick_settled(i < pending.size() ? pending[i].get() : nullptr, q, w2, room)) return false;
    }
  }
  return true;
}

void EwRidge::error_inflation_impl(double level, bool exact, std::vector<double>& out) const {
  const std::size_t n = cfg.n_targets;
  const std::size_t I = grid();
  fill_list(out, n * I, kInf);
  const auto o = origin();
  if (!beta || ready.edf.size() != n * I || effective_weight_at(o) < cfg.min_periods) return;
  const auto& of = acc.grams.of;
  auto job_at = [this](std::size_t i) -> const ReadinessJob* {
    return i < ready.pending.size() ? ready.pending[i].get() : nullptr;
  };
  // Without a window, the quick test first (quick_settled).
  const double room = quick_room(level);
  // With a window the gram's own weights still include rows from before it, so the quick test
  // would judge the wrong sums.
  const bool cheap = !exact && !o && room > 0;
  // What a settled slot holds: an upper bound of its value (the bound is
  // below the level), and below the level.
  const double below = std::nextafter(level, -kInf);
  for (std::size_t t = 0; t < n && t < of.size(); ++t) {
    double w2 = 0.0, q = 0.0;
    bool cheap_t = false;
    if (cheap && of[t] < acc.grams.grams.size()) cheap_t = quick_weights(acc.grams.grams[of[t]], w2, q);
    if (cheap_t) {
      bool all = true;
      for (std::size_t j = 0; j < I; ++j) {
        const std::size_t i = t * I + j;
        const bool settled = quick_settled(job_at(i), q, w2, room);
        if (settled) out[i] = below;
        all = all && settled;
      }
      // When every instance is settled, the Kish size is not needed either. Otherwise the loop
      // below completes just the slots still at +inf.
      if (all) continue;
    }
    const std::optional<double> nk = kish_of_gram_at(o, of[t]);
    if (!nk) continue;
    if (!(*nk > 0)) {
      for (std::size_t j = 0; j < I; ++j)
        if (const ReadinessJob* job = job_at(t * I + j)) job->result();
      continue;
    }
    for (std::size_t j = 0; j < I; ++j) {
      const std::size_t i = t * I + j;
      if (cheap_t && out[i] != kInf) continue;  // settled above
      double edf;
      if (const ReadinessJob* job = job_at(i)) {
        if (!exact && !job->computed() && job->well_conditioned) {
          // Each system column adds at most 1 to edf: this bounds the value.
          const double u = std::sqrt((static_cast<double>(job->k) + job->base) / *nk + 1.0);
          // Unlike the quick test, this bound also works with a window, because nk already has the
          // snapshot taken off. With k = 3, base = 1 and nk = 40, it is sqrt(1.1), about 1.049; at
          // a level of 1.1 that is written and the job stays pending.
          if (level > u) {
            out[i] = u;
            continue;
          }
        }
        // This may run the deferred computation, or wait for another thread that is running it for
        // a shared job.
        edf = job->result().edf;
      } else {
        edf = ready.edf[i];
      }
      if (std::isfinite(edf)) out[i] = std::sqrt(edf / *nk + 1.0);
    }
  }
}

void EwRidge::score_grid(std::span<const double> x, std::vector<double>& out) const {
  const std::size_t n = cfg.n_targets;
  const std::size_t I = grid();
  fill_list(out, n * I, kInf);
  const auto o = origin();
  // The weight and solve conditions match those of error_inflation; in addition a slot needs a
  // kept system and its factor, and stays at +inf without them.
  if (!beta || ready.system_of.size() != n * I || effective_weight_at(o) < cfg.min_periods) return;
  // Per-thread work rows: copies of a model may be scored on several threads.
  struct GridLists {
    std::vector<double> q, work;
  };
  GridLists& lists = thread_scratch<GridLists>();
  std::vector<double>& q = lists.q;
  std::vector<double>& work = lists.work;
  const auto& of = acc.grams.of;
  for (std::size_t t = 0; t < n && t < of.size(); ++t) {
    const std::optional<double> nk = kish_of_gram_at(o, of[t]);
    if (!nk || !(*nk > 0)) continue;
    for (std::size_t j = 0; j < I; ++j) {
      const std::size_t i = t * I + j;
      const std::uint64_t s = ready.system_of[i];
      // The marker for no system is the largest integer, so the range test covers it. A null
      // factor means that refactoring was skipped or failed.
      if (s >= ready.systems.size() || s >= cache.size() || !ready.systems[s] || !cache[s]) continue;
      const RidgeSystem& sys = *ready.systems[s];
      const JitteredCholesky& fac = *cache[s];
      const std::size_t len = std::min({sys.z.size(), sys.s.size(), sys.mean.size()});
      if (len != fac.n) continue;
      // The scratch list may hold values from another slot or model; every entry up to len is
      // overwritten below.
      q.resize(len);
      for (std::size_t l = 0; l < len; ++l) {
        const std::uint64_t col = sys.z[l];
        double v;
        if (cfg.add_intercept) {
          if (col == 0) {
            v = 1.0;
          } else {
            if (col - 1 >= x.size()) invariant_breach("ew_ridge: a system column beyond the row");
            v = x[col - 1];
          }
        } else {
          if (col >= x.size()) invariant_breach("ew_ridge: a system column beyond the row");
          v = x[col];
        }
        // The row is put on the same footing as the system's columns. A raw column has mean 0 and
        // scale 1, so its value passes through unchanged.
        q[l] = (v - sys.mean[l]) / sys.s[l];
      }
      double d = 0.0;
      if (len > 0) {
        fac.quad_forms_into(q, 1, std::span<double>(&d, 1), work);
        d = d * sys.scale;
      }
      // A centred system has no intercept column, so the intercept's share of 1 is added by hand.
      // With d = 3 and nk = 50 the result is sqrt(4 / 50 + 1), about 1.039.
      const double c = sys.centred ? 1.0 : 0.0;
      out[i] = std::sqrt((d + c) / *nk + 1.0);
    }
  }
}

const std::vector<double>& EwRidge::support_of(std::size_t slot) const {
  // A pending job takes precedence over the stored list, and asking it may run the computation.
  // The slot is not range-checked against the stored lists, so callers first compare their number
  // with slots(). The reference points into the job or the model and lasts only as long as that
  // list does.
  const ReadinessJob* job = slot < ready.pending.size() ? ready.pending[slot].get() : nullptr;
  return job ? job->result().support : ready.support[slot];
}

std::optional<std::vector<std::vector<double>>> EwRidge::grid_support() const {
  const std::size_t n = slots();
  if (!beta || ready.support.size() != n) return std::nullopt;
  std::vector<std::vector<double>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(support_of(i));
  return out;
}

bool EwRidge::grid_support_into(std::vector<double>& out) const {
  out.clear();
  const std::size_t n = slots();
  if (!beta || ready.support.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& list = support_of(i);
    out.insert(out.end(), list.begin(), list.end());
  }
  return true;
}

GramExport EwRidge::gram_rows() const {
  const bool pairwise = cfg.target_gaps == TargetGaps::pairwise;
  if (auto o = origin()) return gram_rows_windowed(acc, &o->snap->acc, o->x, pairwise);
  return gram_rows_windowed(acc, nullptr, 1.0, pairwise);
}

// ---- window ----

std::optional<WindowForecast> EwRidge::window_held() const {
  if (!win) return std::nullopt;
  return window_forecast(*win, window_snapshot_bytes());
}

// Reads the ring directly, so it may be called only on a model with a window; window_held checks
// this first.
std::uint64_t EwRidge::window_snapshot_bytes() const {
  // Under own_rows the grams may split during the rows ahead; a snapshot is
  // then assumed at the size it reaches once every target has its own.
  const bool may_split = cfg.target_gaps == TargetGaps::own_rows;
  auto bytes_of = [may_split](const RidgeMoments& s) {
    const std::uint64_t a = may_split ? held_bytes_when_split(s.acc) : held_bytes(s.acc);
    return a + 8 * (s.wsig.size() + s.sig2.size());
  };
  std::uint64_t bytes;
  if (!win->snaps.ring.empty()) {
    bytes = bytes_of(win->snaps.ring.back().second);
  } else {
    // With no snapshot to measure, one is built from the present state. Its decay factor of 1 is
    // arbitrary, since only the sizes count.
    RidgeMoments now{acc.snapshot(1.0), wsig, sig2};
    bytes = bytes_of(now);
  }
  return bytes;
}

void EwRidge::set_window_budget(BudgetMode mode, double mib) {
  // The qualifier is needed: inside the class, the member of the same name hides the free
  // function.
  if (win) core::set_window_budget(win->snaps, mode, mib);
}

// ---- saving and restoring ----

EwRidge EwRidge::to_state() const {
  EwRidge copy = *this;
  // The copy shares its jobs with this model, so results computed here are also there for this
  // model to read later, while its own pending list stays as it was.
  copy.ready.settle();
  return copy;
}

void EwRidge::refactor_systems() {
  // The cache runs parallel to the systems, and entries stay null where there is no system, the
  // matrix has the wrong length or the factoring fails. score_grid then leaves +inf for the slots
  // concerned.
  cache.assign(ready.systems.size(), nullptr);
  for (std::size_t i = 0; i < ready.systems.size(); ++i) {
    const auto& sys = ready.systems[i];
    if (!sys) continue;
    const std::size_t k = sys->z.size();
    if (sys->a.size() != k * k) continue;
    if (auto f = solve_jittered(sys->a, k)) cache[i] = std::make_shared<const JitteredCholesky>(std::move(*f));
  }
}

void reset_runs_of_grams(std::vector<EwCov>& grams) { reset_runs_of_accumulators(grams); }

Result<EwRidge> EwRidge::from_state(std::uint32_t schema_version, EwRidge m) {
  KS_TRY(restore_in_place(schema_version, m));
  return m;
}

Status EwRidge::restore_in_place(std::uint32_t schema_version, EwRidge& m) {
  KS_TRY(check_state_schema(schema_version));
  // Run-time lists only: a restored model holds none until it solves.
  std::vector<std::shared_ptr<const ReadinessJob>>().swap(m.ready.pending);
  // Swapping with an empty list also gives up the storage, which clear() would keep. Jobs left in
  // place would override the restored readiness, because readers prefer a pending result.
  std::vector<std::shared_ptr<const JitteredCholesky>>().swap(m.cache);

  // Older records are converted before any shape test. The accumulator and every snapshot are
  // treated alike, because windowed readings subtract one from the other and need both in the same
  // form.
  if (schema_version <= 16) {
    add_vector_into_rows(m.acc.cross);
    if (m.slow) add_vector_into_rows(m.slow->cross);
    if (m.win)
      for (auto& e : m.win->snaps.ring) {
        add_vector_into_rows(e.second.acc.cross);
        e.second.acc.cross.mj_lo.clear();
      }
  }

  constexpr std::string_view acc_shape = "ew_ridge: the accumulators have the wrong shape";
  // The configuration comes first because all expected sizes below are derived from it; its error
  // is passed on as a state error.
  if (Status st = m.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  const std::uint64_t p64 = m.cfg.coefs();
  const std::optional<std::size_t> slots = slot_count(m.cfg);
  // The largest integer marks a saturated coefficient count, and a missing slot count marks an
  // overflowing product; neither can be used as a size.
  if (p64 == std::numeric_limits<std::uint64_t>::max() || !slots) return StateError::invalid(acc_shape);
  const std::size_t n = m.cfg.n_targets;
  const std::size_t p = static_cast<std::size_t>(p64);

  if ((m.slow && !m.slow->shape_matches(n, p)) || !m.acc.shape_matches(n, p) || m.wsig.size() != n ||
      m.sig2.size() != n || m.win.has_value() != m.cfg.window.has_value())
    return StateError::invalid(acc_shape);
  if (m.win)
    for (const auto& e : m.win->snaps.ring)
      if (!snap_fits(e.second.acc, n, p) || e.second.wsig.size() != n || e.second.sig2.size() != n)
        return StateError::invalid(acc_shape);
  if (m.beta) {
    // Having no coefficients is valid before the first solve. Once present, there must be one
    // vector of p values per slot, since score indexes them by slot.
    bool fits = m.beta->size() == *slots;
    for (const auto& b : *m.beta) fits = fits && b.size() == p;
    if (!fits) return StateError::invalid("ew_ridge: the coefficients have the wrong shape");
  }
  if (!readiness_fits(m.ready, *slots, p))
    return StateError::invalid("ew_ridge: the readiness record has the wrong shape");

  if (m.win) {
    // A tracker that is off ignores new values and is not rebuilt by fit, so a windowed model
    // could not recover its runs after loading. Without a window the trackers are emptied and
    // switched off instead.
    for (const EwCov& g : m.acc.grams.grams)
      if (g.runs.off) return StateError::invalid("ew_ridge: a windowed state whose runs are off");
  } else {
    reset_runs_of_grams(m.acc.grams.grams);
    if (m.slow) reset_runs_of_grams(m.slow->grams.grams);
  }

  // Both lists are derived, not saved, so they are rebuilt last, from fields that have passed the
  // checks above. Without the mask, score would stop on a model with feature sets.
  m.rebuild_set_mask();
  m.refactor_systems();
  return Status{};
}

}  // namespace kestrune::core
