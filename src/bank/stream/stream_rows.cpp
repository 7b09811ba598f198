// The row loop: one instance of a stream over the events of one block.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <type_traits>

#include "bank/kinds/live_kinds.h"
#include "bank/stream/stream.h"
#include "bank/tuning.h"
#include "core/kernels/thread_scratch.h"
#include "core/regression/ewridge_gate.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::stream {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
void put(std::span<T> col, std::uint64_t i, T v) {
  if (i >= col.size()) stream_internal_error("internal error: a position outside an output range");
  col[i] = v;
}

// Slots 0..n-1 of row r: positions r, r + rows, ...; one range check for all.
void put_slots(std::span<double> col, std::uint64_t r, std::uint64_t rows, const double* v, std::size_t n) {
  if (n == 0) return;
  if (r >= col.size() || (rows > 0 && n - 1 > (col.size() - 1 - r) / rows))
    stream_internal_error("internal error: a position outside an output range");
  double* const out = col.data() + r;
  std::size_t k = 0, at = 0;
  for (; k + 4 <= n; k += 4, at += 4 * rows) {
    out[at] = v[k];
    out[at + rows] = v[k + 1];
    out[at + 2 * rows] = v[k + 2];
    out[at + 3 * rows] = v[k + 3];
  }
  for (; k < n; ++k, at += rows) out[at] = v[k];
}

bool is_logistic(const spec::Spec& spec) {
  if (const auto* o = spec.model.get_if<spec::FtrlOptions>())
    return o->loss.value_or("logistic") == "logistic";
  if (const auto* o = spec.model.get_if<spec::SgdOptions>())
    return o->loss && *o->loss == "logistic";
  return false;
}

void fill_references(std::vector<double>& out, const spec::Spec& spec) {
  out.clear();
  for (const spec::Target& t : spec.targets)
    out.push_back(t.relative_to && t.relative == spec::Relative::ratio ? 1.0 : 0.0);
}

std::string unreachable_notice(double limit, double settled, double level, std::uint64_t n_coef) {
  return fmt::format(
      "max_error_inflation = {0:.3f} cannot be met: the stream is {1:.0f}% settled and "
      "error_inflation is still {2:.3f}, so every prediction is withheld for good. Kish's "
      "effective sample size tops out near 2.9 halflives of rows; raise the halflife so it can "
      "carry the {3} coefficients, or raise max_error_inflation to at least {2:.3f} to accept "
      "this much estimation noise (docs/WARMUP-AND-CONVERGENCE.md).",
      limit, 100.0 * settled, level, n_coef);
}

std::string support_notice(std::string_view name, double v) {
  return fmt::format(
      "the coefficient of {} is {:.2f} data and {:.2f} ridge (support_coef < 0.5): the design "
      "does not determine it -- a duplicated or constant column, or a ridge as large as the "
      "feature's variance. Predictions are unaffected in sample; the split among such columns is "
      "arbitrary and moves the moment the collinearity breaks "
      "(docs/WARMUP-AND-CONVERGENCE.md \u00a72.2).",
      name, v, 1.0 - v);
}

// The calling thread's row scratch, lent to one run_rows call. Every row
// writes what it reads of it, so which thread's scratch a call takes changes
// no bit. Vectors grown past a bound by an unusually wide spec are let go
// when the call ends, so a thread holds at most a few such bounds.
class ThreadScratch {
 public:
  explicit ThreadScratch(InstanceRun& run) : run_(run), prev_(run.scratch) {
    Local& l = local();
    if (l.busy) {
      // A row loop inside another on this thread (none today) takes its own.
      own_.emplace();
      run.scratch = &*own_;
    } else {
      l.busy = true;
      run.scratch = &l.scratch;
    }
  }
  ~ThreadScratch() {
    run_.scratch = prev_;
    if (own_) return;
    Local& l = local();
    trim(l.scratch);
    l.busy = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

 private:
  struct Local {
    RowScratch scratch;
    bool busy = false;
  };
  static Local& local() {
    return core::thread_scratch<Local>();
  }
  static void trim(RowScratch& sc) {
    auto fit = [](auto& v) {
      if (v.capacity() > kScratchKeptValues) std::remove_reference_t<decltype(v)>().swap(v);
    };
    fit(sc.targets);
    fit(sc.resid);
    fit(sc.sigma);
    fit(sc.resid_z);
    fit(sc.weights);
    fit(sc.levels);
    fit(sc.error_inflation);
    fit(sc.pred.values);
    if (sc.pred.extra) fit(*sc.pred.extra);
    fit(sc.held);
    fit(sc.references);
    fit(sc.coef);
    fit(sc.support);
    // resid, sigma and resid_z keep one size between them.
    if (sc.resid.size() != sc.sigma.size() || sc.resid.size() != sc.resid_z.size()) {
      sc.resid.clear();
      sc.sigma.clear();
      sc.resid_z.clear();
    }
  }

  InstanceRun& run_;
  RowScratch* prev_;
  std::optional<RowScratch> own_;
};

// What one call of the row loop reads unchanged for every row of its block.
struct BlockRules {
  double limit = 0.0;        // max_error_inflation
  double min_settled = 0.0;  // min_settled_frac
  bool logistic = false;
  std::uint64_t n_intercept = 0;
  std::uint64_t n_coef = 0;
  std::size_t n_levels = 0;  // residual quantile levels
  bool has_conformal = false;
  bool inflates = false;  // the kind has the error-inflation gate
  bool target_weights = false;  // the kind keeps a weight per target
  // From this clock on the settled fraction is 1 exactly: +inf when none.
  double settled_one = std::numeric_limits<double>::infinity();
};

BlockRules block_rules(const InstanceRun& run) {
  const spec::Spec& spec = *run.spec;
  BlockRules b;
  b.limit = spec.max_error_inflation.value_or(std::numbers::sqrt2);
  b.min_settled = spec.min_settled_frac.value_or(0.0);
  b.logistic = is_logistic(spec);
  b.n_intercept = spec.add_intercept ? 1 : 0;
  b.n_coef = spec.features.size() + b.n_intercept;
  b.n_levels = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
  b.has_conformal = !run.loop->conformal.empty();
  // A reset rebuilds the model from its prototype: the kind stays.
  b.inflates = run.model->has_error_inflation();
  b.target_weights = run.model->has_target_weights();
  // 61 half-lives (rounded either way) are past the 60 at which
  // settled_fraction itself answers 1.
  const core::Decay& d = run.decay;
  if (d.kind == core::Decay::Kind::Halflife && std::isfinite(d.value) && d.value > 0.0)
    b.settled_one = 61.0 * d.value;
  return b;
}

// The decay factor of a row's step, computed once per row and again only
// when the step changes (most rows repeat the last step).
class StepFactor {
 public:
  explicit StepFactor(const core::Decay& decay) : decay_(decay) {}
  double of(double dt) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(dt);
    if (!known_ || bits != bits_) {
      f_ = core::decay_factor(decay_, dt);
      bits_ = bits;
      known_ = true;
    }
    return f_;
  }

 private:
  core::Decay decay_;
  std::uint64_t bits_ = 0;
  double f_ = 1.0;
  bool known_ = false;
};

// What the row loop reads of the instance before the row.
struct BeforeRow {
  double settled = 0.0;      // settled fraction
  bool has_weights = false;  // per-target weights in the scratch
  bool inflates = false;     // the kind has the error-inflation gate
  bool levels = false;       // its levels are in the scratch, to hold against the limit
};

// The layout of one row's prediction values.
struct Slots {
  std::size_t values = 0;      // V
  std::size_t targets = 0;     // target values given for the row
  std::size_t per_target = 1;  // values per target
};

// The event's clock flags: a reset starts the instance over; a session
// change or a clock break reaches the model through its hooks.
void apply_clock_flags(InstanceRun& run, const RowEvent& ev) {
  if (ev.reset) {
    Stream::reset_instance(run);
    run.loop->score_pred.clear();
    return;
  }
  if (ev.session_change) {
    if (run.scoring()) stream_internal_error(kScoringNeverUpdatesModel);
    run.learner->model.session_shrink();
  }
  if (ev.clock_break || ev.break_kind == 1) {
    if (run.scoring()) stream_internal_error(kScoringNeverUpdatesModel);
    run.learner->model.clock_break();
  }
}

// The row's features, and its targets into `targets`: from the chunk, or
// from the released pending row. `row_limit` is kNoIndex / (n_features + 1),
// taken once per block.
std::span<const double> row_inputs(const RowEvent& ev, const ChunkColumns& cols, std::size_t row_limit,
                                   std::span<const PendingRow> released,
                                   std::vector<std::optional<double>>& targets) {
  targets.clear();
  if (ev.pending == kNoIndex) {
    const std::size_t p = ev.x_row;
    if (p >= row_limit || (p + 1) * cols.n_features > cols.features.size())
      stream_internal_error("internal error: a feature row outside the chunk");
    for (const auto& col : cols.targets) {
      if (p >= col.size()) stream_internal_error("internal error: a target outside the chunk");
      const double v = col[p];
      targets.push_back(is_valid_value(v) ? std::optional<double>(v) : std::nullopt);
    }
    return cols.feature_row(p);
  }
  if (ev.pending >= released.size())
    stream_internal_error("internal error: a position outside the pending list");
  const PendingRow& pr = released[ev.pending];
  targets.assign(pr.ys.begin(), pr.ys.end());
  return pr.xs;
}

// Shows the learner the features of the rows these events learn.
void look_ahead(InstanceRun& run, std::span<const RowEvent> events, const ChunkColumns& cols,
                std::span<const PendingRow> released) {
  std::array<const double*, 32> rows;
  std::size_t m = 0;
  for (const RowEvent& ev : events) {
    if (!ev.has_row || !ev.learn || m == rows.size()) continue;
    const double* x = nullptr;
    if (ev.pending == kNoIndex) {
      // A row outside the chunk is left to row_inputs to report.
      if (ev.x_row < kNoIndex / (cols.n_features + 1) && (ev.x_row + 1) * cols.n_features <= cols.features.size())
        x = cols.feature_row(ev.x_row).data();
    } else if (ev.pending < released.size() && released[ev.pending].xs.size() == cols.n_features) {
      x = released[ev.pending].xs.data();
    }
    if (!x) break;
    rows[m++] = x;
  }
  run.learner->model.look_ahead(std::span<const double* const>(rows.data(), m));
}

// Whether the gate passes every slot of the model as it stands, told without
// the per-slot levels (which then need not be read).
bool inflation_clear(const InstanceRun& run, double limit) {
  const core::EwRidge* m = run.model->get_if<core::EwRidge>();
  return m && core::inflation_clear_below(*m, limit);
}

// Weights, settled fraction and inflation levels, read before the row.
BeforeRow read_before_row(InstanceRun& run, const BlockRules& b, std::span<const double> x) {
  RowScratch& sc = *run.scratch;
  BeforeRow before;
  before.has_weights = b.target_weights && run.model->target_weights_into(sc.weights);
  const double t = run.loop->decay_time + run.loop->pending_clock;
  before.settled = t >= b.settled_one ? 1.0 : settled_fraction(run.decay, t);
  before.inflates = b.inflates;
  if (before.inflates) {
    // Levels are held against a finite limit only, and a slot the quick test
    // settles is below it.
    before.levels = std::isfinite(b.limit) && !inflation_clear(run, b.limit);
    if (before.levels) run.model->error_inflation(b.limit, sc.levels);
    if (run.spec->emit_error_inflation) run.model->score_grid(x, sc.error_inflation);
  }
  return before;
}

// The model learns the row (or scores it); the prediction lands in the
// scratch.
Slots learn_or_score(InstanceRun& run, const RowEvent& ev, std::span<const double> x, double f) {
  RowScratch& sc = *run.scratch;
  if (ev.learn) {
    if (run.scoring()) stream_internal_error(kScoringNeverUpdatesModel);
    const core::DecayStep step{run.decay, ev.dt, f};
    if (run.shards > 1)  // marginal: the row's per-feature work waits for the block's end
      run.learner->model.learn_block(sc.pred, x, sc.targets, step, ev.w, run.shards, run.pool);
    else
      run.learner->model.learn(sc.pred, x, sc.targets, step, ev.w);
  } else {
    run.model->score(sc.pred, x, sc.targets, ev.dt);
  }
  Slots sl;
  sl.values = sc.pred.values.size();
  sl.targets = sc.targets.size();
  // One target needs no division (most specs).
  if (sl.targets == 1)
    sl.per_target = std::max<std::size_t>(1, sl.values);
  else if (sl.targets > 1)
    sl.per_target = std::max<std::size_t>(1, sl.values / sl.targets);
  return sl;
}

// Withholds the values that are not ready yet; returns the reason code (0
// ready, 1 not settled, 2 too few rows, 3 error inflation) and notices once
// when the inflation limit cannot be met.
std::uint8_t gate_readiness(InstanceRun& run, const BlockRules& b,
                            std::span<const double> min_periods, const BeforeRow& before,
                            const Slots& sl) {
  InstanceLoop& lp = *run.loop;
  RowScratch& sc = *run.scratch;
  std::vector<double>& values = sc.pred.values;
  const std::size_t V = sl.values;
  const double s = before.settled;
  std::uint8_t reason = 0;
  if (b.min_settled > s && std::isfinite(s) && b.min_settled > 0.0) {
    std::fill(values.begin(), values.end(), kNaN);
    reason = 1;
  }
  for (std::size_t t = 0; t < sl.targets; ++t) {
    const std::size_t lo = t * sl.per_target;
    if (lo >= V) break;
    const std::size_t hi = std::min(lo + sl.per_target, V);
    const double n = before.has_weights && t < sc.weights.size() ? sc.weights[t] : sc.pred.weight;
    if (t < min_periods.size() && n < min_periods[t]) {
      std::fill(values.begin() + lo, values.begin() + hi, kNaN);
      if (reason == 0) reason = 2;
    }
  }
  if (before.levels && V > 0) {
    const std::size_t k_end = std::min(sc.levels.size(), V);
    for (std::size_t k = 0; k < k_end; ++k) {
      if (sc.levels[k] >= b.limit) {
        values[k] = kNaN;
        if (reason == 0) reason = 3;
      }
    }
  }
  if (reason == 3 && s >= 0.95 && !lp.notified.unreachable) {
    lp.notified.unreachable = true;
    double top = 0.0;
    for (double v : sc.levels)
      if (!std::isnan(v) && v > top) top = v;
    lp.notices.push_back(unreachable_notice(b.limit, s, top, b.n_coef));
  }
  return reason;
}

// Delayed labels: a held row keeps its prediction (and conformal radii) for
// later; a released row takes back the one it was given. Returns the held
// radii a released row brings, or null.
const double* hold_or_release(InstanceRun& run, const RowEvent& ev, const BlockRules& b,
                              const Slots& sl) {
  InstanceLoop& lp = *run.loop;
  RowScratch& sc = *run.scratch;
  std::vector<double>& values = sc.pred.values;
  const std::size_t V = sl.values;
  const double* held_radii = nullptr;
  if (ev.hold) {
    // The slot keeps the storage of the entry held there before.
    std::vector<double>& entry = lp.score_pred.push_slot();
    entry.assign(values.begin(), values.end());
    if (b.has_conformal)
      for (const core::Conformal& c : lp.conformal) entry.push_back(std::isfinite(c.q) ? c.q : kNaN);
  } else if (ev.pending != kNoIndex) {
    bool taken = false;
    if (!lp.score_pred.empty()) {
      // A copy: the ring's slot keeps its storage for the next held row.
      const std::vector<double>& front = lp.score_pred.front();
      sc.held.assign(front.begin(), front.end());
      lp.score_pred.pop_front();
      if (sc.held.size() == V) {
        std::copy(sc.held.begin(), sc.held.end(), values.begin());
        taken = true;
      } else if (sc.held.size() == 2 * V && b.has_conformal) {
        std::copy(sc.held.begin(), sc.held.begin() + V, values.begin());
        held_radii = sc.held.data() + V;
        taken = true;
      }
    }
    if (!taken) std::fill(values.begin(), values.end(), kNaN);
  }
  return held_radii;
}

// Sigma (net of the window's oldest snapshot) and the standardised residuals
// of the row's slots into the scratch.
void spread_stats(InstanceRun& run, const Slots& sl) {
  InstanceLoop& lp = *run.loop;
  RowScratch& sc = *run.scratch;
  const std::size_t V = sl.values;
  const double* const resid = sc.resid.data();
  double* const sigma = sc.sigma.data();
  double* const resid_z = sc.resid_z.data();
  const ResidWindow* win = run.spread_window();
  const core::SlimVec<double>& rvar = lp.resid_var;
  const core::SlimVec<double>& rw = lp.resid_w;
  const std::size_t n_stat = std::min<std::size_t>(V, rw.size());
  // The oldest snapshot and its decay to now, the same for every slot.
  const auto* oldest = win && !win->snaps.ring.empty() ? &win->snaps.ring.front() : nullptr;
  const double oldest_f = oldest ? core::decay_factor(run.decay, win->clock - oldest->first) : 0.0;
  for (std::size_t v = 0; v < n_stat; ++v) {
    sigma[v] = resid_z[v] = kNaN;
    const double W = rw[v];
    if (W <= 0.0) continue;
    double var = rvar[v];
    if (oldest) {
      const Spread& s0 = oldest->second;
      if (v >= s0.w.size() || v >= s0.var.size())
        stream_internal_error("internal error: a position outside a residual window snapshot");
      const double a = oldest_f * s0.w[v];
      const double d = W - a;
      if (!(std::isfinite(d) && d > 1e-12 * W)) continue;
      var = (W * var - a * s0.var[v]) / d;
    }
    sigma[v] = std::sqrt(var < 0.0 || std::isnan(var) ? 0.0 : var);
    // For var > 0 sigma is exactly sqrt(var).
    if (std::isfinite(resid[v]) && var > 0.0) resid_z[v] = resid[v] / sigma[v];
  }
  for (std::size_t v = n_stat; v < V; ++v) sigma[v] = resid_z[v] = kNaN;
}

// Residuals, their spread (net of the window's oldest snapshot) and
// standardised residuals into the scratch; a learned row then enters the
// residual variances (and the window).
void residual_stats(InstanceRun& run, const RowEvent& ev, const Slots& sl, double f) {
  InstanceLoop& lp = *run.loop;
  RowScratch& sc = *run.scratch;
  const std::vector<double>& values = sc.pred.values;
  const std::size_t V = sl.values;
  // Sized once per width and overwritten: every slot is written below
  // (sigma and resid_z where anything reads them).
  if (sc.resid.size() != V) {
    sc.resid_unset = false;
    sc.resid.resize(V);
    sc.sigma.resize(V);
    sc.resid_z.resize(V);
  }
  double* const resid = sc.resid.data();
  double* const sigma = sc.sigma.data();
  double* const resid_z = sc.resid_z.data();
  if (!run.has_residuals) {
    // Nothing else writes these slots for such a kind: filled once per width.
    if (!sc.resid_unset) {
      for (std::size_t v = 0; v < V; ++v) resid[v] = sigma[v] = resid_z[v] = kNaN;
      sc.resid_unset = true;
    }
    return;
  }
  sc.resid_unset = false;
  auto resid_at = [&](std::size_t v, std::size_t t) {
    resid[v] = t < sl.targets && sc.targets[t] && std::isfinite(values[v])
                   ? *sc.targets[t] - values[v]
                   : kNaN;
  };
  if (sl.per_target == 1) {
    for (std::size_t v = 0; v < V; ++v) resid_at(v, v);
  } else {
    for (std::size_t v = 0; v < V; ++v) resid_at(v, v / sl.per_target);
  }
  // Sigma and the standardised residuals are read by their outputs, the
  // drift detectors and the conformal intervals only.
  if (!run.out.sigma.empty() || !run.out.resid_z.empty() || !lp.drift.empty() || !lp.conformal.empty())
    spread_stats(run, sl);
  if (!ev.learn) return;
  if (run.scoring()) stream_internal_error(kScoringNeverUpdatesSpread);
  if (run.learner->resid_win)
    resid_window_push(*run.learner->resid_win, lp.resid_w, lp.resid_var, ev.dt, f);
  core::SlimVec<double>& wvar = lp.resid_var;
  core::SlimVec<double>& ww = lp.resid_w;
  for (std::size_t v = 0; v < ww.size(); ++v) {
    const double r = v < V ? sc.resid[v] : kNaN;
    if (!std::isfinite(r)) {
      ww[v] = f * ww[v];
      continue;
    }
    const double a = f * ww[v];
    const double W2 = ev.w + a;
    if (W2 > 0.0) {
      wvar[v] = (ev.w * (r * r) + a * wvar[v]) / W2;
      ww[v] = W2;
    }
  }
}

// Values, residuals, sigma and standardised residuals of an output row.
void write_values(InstanceRun& run, std::uint64_t r, const Slots& sl) {
  const RowScratch& sc = *run.scratch;
  const std::vector<double>& values = sc.pred.values;
  const std::uint64_t rows = run.rows;
  const std::size_t V = sl.values;
  put_slots(run.out.pred, r, rows, values.data(), V);
  if (run.has_residuals) put_slots(run.out.resid, r, rows, sc.resid.data(), V);
  if (!run.out.sigma.empty()) {
    const std::size_t n_sig = std::min(sc.sigma.size(), sc.resid_z.size());
    for (std::size_t k = 0; k < n_sig; ++k) {
      put(run.out.sigma, r + k * rows, sc.sigma[k]);
      put(run.out.resid_z, r + k * rows, sc.resid_z[k]);
    }
  }
}

// The per-slot trackers, each written out before it learns the row; true
// when a drift detector fired.
bool update_trackers(InstanceRun& run, const RowEvent& ev, const BlockRules& b, const Slots& sl,
                     double f, const double* held_radii) {
  InstanceLoop& lp = *run.loop;
  const RowScratch& sc = *run.scratch;
  const std::vector<double>& values = sc.pred.values;
  const std::size_t V = sl.values;
  const std::uint64_t r = ev.out_row;
  const std::uint64_t rows = run.rows;
  const std::uint64_t width = run.width;
  auto resid_of = [&](std::size_t k) { return k < V ? sc.resid[k] : kNaN; };
  auto sigma_of = [&](std::size_t k) { return k < V ? sc.sigma[k] : kNaN; };
  auto value_of = [&](std::size_t k) { return k < V ? values[k] : kNaN; };
  bool fired_row = false;
  if (!lp.drift.empty() && ev.learn && ev.w > 0.0) {
    for (std::size_t k = 0; k < lp.drift.size(); ++k) {
      const double res = resid_of(k);
      const double sg = sigma_of(k);
      if (!std::isfinite(res) || !(std::isfinite(sg) && sg > 0.0)) continue;
      const double xv = std::fabs(res) / sg;
      if (!std::isfinite(xv)) continue;
      const bool fired = lp.drift[k].push(xv);
      fired_row = fired_row || fired;
      if (ev.write_output) put(run.out.drift, r + k * rows, std::uint8_t(fired ? 1 : 0));
    }
  }
  for (std::size_t k = 0; k < lp.resid_q.size(); ++k) {
    auto& slot = lp.resid_q[k];
    const double res = resid_of(k);
    for (std::size_t j = 0; j < slot.size(); ++j) {
      if (ev.write_output && j < b.n_levels)
        put(run.out.resid_q, (j * width + k) * rows + r, slot[j].estimate());
      if (ev.learn && ev.w > 0.0 && std::isfinite(res)) slot[j].push(std::fabs(res));
    }
  }
  for (std::size_t k = 0; k < lp.autocorr.size(); ++k) {
    core::EwAutoCorr& ac = lp.autocorr[k];
    if (ev.write_output) put(run.out.autocorr, r + k * rows, ac.readout());
    const double res = resid_of(k);
    if (ev.learn && ev.w > 0.0 && std::isfinite(res)) ac.push(res, f);
  }
  for (std::size_t k = 0; k < lp.metrics.size(); ++k) {
    core::SlotMetrics& m = lp.metrics[k];
    if (ev.write_output) {
      put(run.out.metrics, (0 * width + k) * rows + r, m.correlation());
      put(run.out.metrics, (1 * width + k) * rows + r, m.r_squared());
      put(run.out.metrics, (2 * width + k) * rows + r, m.hit_rate());
    }
    if (ev.learn) {
      const std::size_t t = sl.per_target == 1 ? k : k / sl.per_target;
      const double y = t < sl.targets && sc.targets[t] ? *sc.targets[t] : kNaN;
      const double ref = t < sc.references.size() ? sc.references[t] : 0.0;
      m.push(b.logistic, value_of(k), y, f, ev.w, ref);
    }
  }
  for (std::size_t k = 0; k < lp.conformal.size(); ++k) {
    core::Conformal& c = lp.conformal[k];
    const double value = value_of(k);
    if (ev.write_output) {
      put(run.out.conformal, (0 * width + k) * rows + r, c.lower(value));
      put(run.out.conformal, (1 * width + k) * rows + r, c.upper(value));
      put(run.out.conformal, (2 * width + k) * rows + r, c.coverage());
    }
    if (ev.learn) {
      const bool given = held_radii != nullptr && k < V;
      c.update(given, given ? held_radii[k] : kNaN, resid_of(k), sigma_of(k), f, ev.w);
    }
  }
  return fired_row;
}

// The instance's own columns of an output row.
void write_instance_outputs(InstanceRun& run, std::uint64_t r, const BeforeRow& before,
                            std::uint8_t reason, const Slots& sl) {
  const RowScratch& sc = *run.scratch;
  const Prediction& pred = sc.pred;
  const std::uint64_t rows = run.rows;
  put(run.out.n_eff, r, pred.weight);
  put(run.out.settled, r, before.settled);
  put(run.out.reason, r, reason);
  if (before.inflates && run.spec->emit_error_inflation && sl.values > 0) {
    const std::size_t n_inf = std::min(sc.error_inflation.size(), sl.values);
    for (std::size_t k = 0; k < n_inf; ++k) put(run.out.inflation, r + k * rows, sc.error_inflation[k]);
  }
  if (pred.extra)
    for (std::size_t t = 0; t < pred.extra->size(); ++t)
      put(run.out.lam_selected, r + t * rows, (*pred.extra)[t]);
}

// The clock units learned, and those of the rows held for their labels.
void advance_clocks(InstanceLoop& lp, const RowEvent& ev) {
  if (ev.learn) lp.decay_time += ev.dt;
  if (ev.hold)
    lp.pending_clock += ev.dt;
  else if (ev.pending != kNoIndex)
    lp.pending_clock -= ev.dt;
}

// The coefficients and their support into output row r; notices once a
// coefficient the data do not determine.
void emit_coefficients(InstanceRun& run, std::uint64_t r, const BlockRules& b,
                       std::uint8_t reason) {
  const spec::Spec& spec = *run.spec;
  if (r >= run.out.coef->size() || r >= run.out.support_coef->size())
    stream_internal_error("internal error: a coefficient list without the requested row");
  // The lists go into the block's buffer end to end, through the thread's
  // scratch: nothing of the model is copied into lists of its own.
  RowScratch& sc = *run.scratch;
  if (run.model->coef_into(sc.coef)) {
    run.out.coef->begin(r);
    run.out.coef->append(sc.coef);
    run.out.coef->end();
  } else {
    run.out.coef->set_absent(r);
  }
  run.out.support_coef->set_absent(r);
  if (!run.model->grid_support_into(sc.support)) return;
  const std::vector<double>& support = sc.support;
  Notified& notified = run.loop->notified;
  if (reason == 0 && !notified.support) {
    // Each slot's list holds its n_coef coefficients; the smallest finite
    // share, the first of equals, names its coefficient.
    if (!support.empty() && (b.n_coef == 0 || support.size() % b.n_coef != 0))
      stream_internal_error("internal error: a support list of another length than the coefficients");
    std::optional<double> best;
    std::size_t at = 0;
    for (std::size_t i = 0; i < support.size(); ++i)
      if (std::isfinite(support[i]) && (!best || support[i] < *best)) {
        best = support[i];
        at = i % b.n_coef;
      }
    if (best && *best < 0.5) {
      notified.support = true;
      const std::uint64_t pos = at;
      const bool is_feature = pos >= b.n_intercept && pos - b.n_intercept < spec.features.size();
      run.loop->notices.push_back(
          support_notice(is_feature ? spec.features[pos - b.n_intercept] : "?", *best));
    }
  }
  run.out.support_coef->begin(r);
  run.out.support_coef->append(support);
  run.out.support_coef->end();
}

}  // namespace

double settled_fraction(const core::Decay& d, double t) {
  if (d.kind == core::Decay::Kind::Lam) return d.value < 1.0 ? 1.0 - std::pow(d.value, t) : kNaN;
  if (!std::isfinite(d.value)) return kNaN;
  const double e = -t / d.value;
  // Past 60 half-lives exp2 is below 2^-60, far under half an ulp of 1: the
  // fraction rounds to 1 exactly, without the call.
  if (e < -60.0) return 1.0;
  return 1.0 - std::exp2(e);
}

bool Stream::run_rows(InstanceRun& run, std::span<const RowEvent> events, const ChunkColumns& cols,
                      std::span<const PendingRow> released, std::span<const double> min_periods,
                      bool reset_on_drift, const SummaryFeed* feed, bool block_end) {
  ThreadScratch held_scratch(run);
  const BlockRules b = block_rules(run);
  fill_references(run.scratch->references, *run.spec);
  StepFactor step_factor(run.decay);
  const std::size_t row_limit = kNoIndex / (cols.n_features + 1);
  bool fired_any = false;
  // The summary is fed kSummaryFeedRows events at a time, just ahead of the
  // loop.
  std::size_t fed = 0;
  // Rows a model looks at before learning them: those of the next stretch of
  // events it will learn, in order, at most kLookAheadRowsMax.
  const std::size_t ahead = run.scoring() ? 0 : std::min(kLookAheadRowsMax, run.model->look_ahead_rows());
  std::size_t seen = 0;
  for (std::size_t e = 0; e < events.size(); ++e) {
    const RowEvent& ev = events[e];
    if (feed && e == fed) {
      const std::size_t m = std::min(kSummaryFeedRows, events.size() - e);
      summary_add_block(*feed->summary, cols, events.subspan(e, m), feed->n_features, feed->n_targets);
      fed = e + m;
    }
    if (ahead > 0 && e == seen) {
      const std::size_t m = std::min(ahead, events.size() - e);
      look_ahead(run, events.subspan(e, m), cols, released);
      seen = e + m;
    }
    apply_clock_flags(run, ev);
    if (!ev.has_row) continue;
    const std::span<const double> x = row_inputs(ev, cols, row_limit, released, run.scratch->targets);
    // The row's decay factor, taken once for the model and the trackers.
    const double f = step_factor.of(ev.dt);
    const BeforeRow before = read_before_row(run, b, x);
    const Slots sl = learn_or_score(run, ev, x, f);
    const std::uint8_t reason = gate_readiness(run, b, min_periods, before, sl);
    const double* held_radii = hold_or_release(run, ev, b, sl);
    residual_stats(run, ev, sl, f);
    if (ev.write_output) write_values(run, ev.out_row, sl);
    const bool fired_row = update_trackers(run, ev, b, sl, f, held_radii);
    if (ev.write_output) write_instance_outputs(run, ev.out_row, before, reason, sl);
    advance_clocks(*run.loop, ev);
    if (ev.emit_coef) emit_coefficients(run, ev.out_row, b, reason);
    fired_any = fired_any || fired_row;
    // A drift under drift_action "reset" with one instance.
    if (reset_on_drift && fired_row) reset_instance(run);
  }
  if (block_end && !run.scoring()) {
    run.learner->model.push_moments(run.shards, run.pool);  // marginal's held rows
    run.learner->model.settle_readiness();
  }
  return fired_any;
}

}  // namespace kestrune::bank::stream
