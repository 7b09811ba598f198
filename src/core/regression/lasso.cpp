/*
 * Learns decayed moments of the rows and solves from them a path of penalised coefficients per
 * target, then selects for each target the penalty with the lowest decayed squared prediction
 * error. Each learned row is predicted with the coefficients of the last solve, a window snapshot
 * is taken, the selection errors are updated, the row enters the store, and a solve runs if one is
 * due. A window is read as a difference: the live sums minus the oldest snapshot, decayed by the
 * clock time since it was taken. Weights, selection errors and moments all follow that scheme, and
 * fall back to the live values when there is no snapshot to subtract.
 */
#include "core/regression/lasso.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/window_rules.h"

namespace kestrune::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Counts 8 bytes per stored double; the vectors' own headers are left out.
std::uint64_t sel_bytes(const std::vector<double>& sel_w,
                        const std::vector<std::vector<double>>& sel_err) {
  std::uint64_t b = 8 * sel_w.size();
  for (const auto& row : sel_err) b += 8 * row.size();
  return b;
}

// The factor of the selection errors over a clock span.
double select_factor(const LassoCfg& cfg, double span) {
  // Selection errors can forget at their own pace; without a select_halflife they follow the decay
  // of the moments.
  if (cfg.select_halflife) return decay_factor(Decay::halflife(*cfg.select_halflife), span);
  return decay_factor(cfg.decay, span);
}

bool moments_fit(const Moments& m, std::size_t p) { return m.m.size() == p && m.c.size() == p * p; }

// Every list a window read indexes in a snapshot.
bool snapshot_fits(const LassoMoments& s, std::size_t n, std::size_t P, std::size_t p) {
  if (s.sel_w.size() != n || !matrix_shape_matches(n, P, s.sel_err)) return false;
  // Targets may share a matrix: of[t] names the one target t uses, so each entry must lie inside
  // the list of matrices.
  const AccSnap& a = s.acc;
  if (a.grams.grams.empty() || a.grams.of.size() != n || a.wj.size() != n) return false;
  for (const Moments& g : a.grams.grams)
    if (!moments_fit(g, p)) return false;
  for (std::uint64_t g : a.grams.of)
    if (g >= a.grams.grams.size()) return false;
  if (!a.cross.shape_matches(n, p)) return false;
  if (a.tm && (a.tm->mean.size() != n || a.tm->var.size() != n || a.tm->q.size() != n)) return false;
  return true;
}

}  // namespace

std::uint64_t held_bytes(const LassoMoments& s) {
  return held_bytes(s.acc) + sel_bytes(s.sel_w, s.sel_err);
}

// ---- configuration and build ----

Status LassoCfg::check() const {
  if (solve_share && !(std::isfinite(*solve_share) && *solve_share > 0))
    return Error::compute("solve_share must be finite and > 0");
  if (n_features == 0 || n_targets == 0) return Error::compute("n_features and n_targets must be >= 1");
  if (lasso_path.empty()) return Error::compute("lasso_path must have at least one value");
  // NaN is refused here too: it would pass every comparison below and then
  // zero every coefficient without a word.
  for (double v : lasso_path)
    if (!(v >= 0)) return Error::compute("lasso_path values must be >= 0");
  // Only a rise is refused, so equal neighbours pass: 1, 0.5, 0.5 is accepted and 0.5, 1 is not.
  // The selection relies on this order when errors tie.
  for (std::size_t i = 1; i < lasso_path.size(); ++i)
    if (lasso_path[i] > lasso_path[i - 1]) return Error::compute("lasso_path must be decreasing");
  if (!(l1_ratio >= 0 && l1_ratio <= 1)) return Error::compute("l1_ratio must be in [0, 1]");
  if (!window && window_every) return Error::compute("lasso: window_every needs `window`");
  return {};
}

Result<Lasso> Lasso::build(const LassoCfg& cfg) {
  KS_TRY(cfg.check());
  KS_TRY(window_rule_error(cfg.window, cfg.window_every));
  const std::size_t n = static_cast<std::size_t>(cfg.n_targets);
  const std::size_t P = cfg.lasso_path.size();
  Lasso m;
  m.cfg = cfg;
  m.acc = Acc::make(n, cfg.dim(), 0, cfg.window.has_value());
  m.sel_err.assign(n, std::vector<double>(P, 0.0));
  m.sel_w.assign(n, 0.0);
  // Until errors have been measured, each target selects the last and smallest penalty. The check
  // has refused an empty path, so P - 1 cannot wrap.
  m.sel_idx.assign(n, P - 1);
  if (cfg.window) m.win = Windowed<LassoMoments>::make(*cfg.window, cfg.window_every.value_or(1));
  m.work.v.x_buf.assign(cfg.dim(), 0.0);
  return m;
}

// ---- readouts ----

double Lasso::weights(std::vector<double>& w) const {
  // The front of the ring is the oldest snapshot. When the helper yields no window weight, the
  // live weights below are used.
  if (win && !win->snaps.ring.empty()) {
    const auto& front = win->snaps.ring.front();
    const double f = decay_factor(cfg.decay, win->clock - front.first);
    if (const auto W = window_target_weights_into(acc, front.second.acc, f, w)) return *W;
  }
  w.assign(acc.wj.begin(), acc.wj.end());
  return acc.cross.w;
}

namespace {

// The weights as Lasso::weights reads them, without a list (a const read may
// run beside another on the same model): T, and for the per-target weights
// the window's oldest snapshot and factor, as window_target_weights_into
// computes them, or none for the live store's.
struct WeightRead {
  double T = 0.0;
  const AccSnap* snap = nullptr;
  double x = 1.0;
  bool zero = false;  // a window that weighs nothing measurable: every weight 0
};

WeightRead read_weights(const Lasso& m) {
  const Acc& acc = m.acc;
  if (m.win && !m.win->snaps.ring.empty()) {
    const auto& front = m.win->snaps.ring.front();
    const AccSnap& snap = front.second.acc;
    // A snapshot without weight has nothing to subtract, so the live store already equals the
    // window.
    if (snap.cross.w != 0) {
      const double x = decay_factor(m.cfg.decay, m.win->clock - front.first);
      // Live weight 10, snapshot weight 8 and a factor of 0.5 leave 10 - 4 = 6 inside the window.
      const double W = acc.cross.w - x * snap.cross.w;
      // A remainder of at most 1e-12 of the live weight is taken for rounding residue of the
      // subtraction, and the window for empty. The negated comparison catches NaN as well.
      if (!(W > 1e-12 * acc.cross.w) || !std::isfinite(W)) return {0.0, &snap, x, true};
      if (snap.wj.size() < acc.wj.size()) invariant_breach("window_target_weights: lengths do not match");
      return {W, &snap, x, false};
    }
  }
  return {acc.cross.w, nullptr, 1.0, false};
}

double target_weight(const Acc& acc, const WeightRead& r, std::size_t t) {
  if (r.zero) return 0.0;
  if (r.snap == nullptr) return acc.wj[t];
  // The same subtraction and threshold for a single target. A target whose observations have all
  // left the window gets 0, and predict then gives it NaN.
  const double e = acc.wj[t] - r.x * r.snap->wj[t];
  return std::isfinite(e) && e > 1e-12 * acc.wj[t] ? e : 0.0;
}

}  // namespace

double Lasso::effective_weight() const { return read_weights(*this).T; }

std::optional<std::vector<std::vector<double>>> Lasso::coef() const {
  if (!beta) return std::nullopt;
  // Flattened target by target with the penalties inside, so penalty k of target t is row t * P +
  // k, the layout predict uses for its values.
  std::vector<std::vector<double>> out;
  for (const auto& target : *beta)
    for (const auto& point : target) out.push_back(point);
  return out;
}

bool Lasso::target_weights_into(std::vector<double>& out) const {
  weights(out);
  return true;
}

void Lasso::selected_penalties(std::vector<double>& out) const {
  const std::size_t P = cfg.lasso_path.size();
  out.resize(sel_idx.size());
  for (std::size_t t = 0; t < sel_idx.size(); ++t) {
    if (sel_idx[t] >= P) invariant_breach("lasso: a selected penalty beyond the path");
    out[t] = cfg.lasso_path[sel_idx[t]];
  }
}

double Lasso::predict(std::span<const double> x, std::vector<double>& values,
                      std::vector<double>& selected) const {
  const std::size_t nt = static_cast<std::size_t>(cfg.n_targets);
  const std::size_t P = cfg.lasso_path.size();
  values.assign(nt * P, kNaN);
  // Filled even when no prediction follows. learn calls this before reselecting, so a row reports
  // the penalties chosen from earlier rows.
  selected_penalties(selected);
  const WeightRead wr = read_weights(*this);
  const double T = wr.T;
  // Not ready means too little weight, a NaN weight or no solve yet; the values then stay NaN
  // while the weight is still returned.
  if (!(T >= cfg.min_periods) || !beta) return T;
  if (beta->size() < nt) invariant_breach("lasso: coefficients for fewer targets");
  for (std::size_t t = 0; t < nt; ++t) {
    // Coefficients may exist for a target that has no weight left in the window; its values stay
    // NaN instead of coming from an outdated solve.
    if (!(target_weight(acc, wr, t) > 0)) continue;
    const auto& per_t = (*beta)[t];
    if (per_t.size() < P) invariant_breach("lasso: coefficients for fewer penalties");
    for (std::size_t k = 0; k < P; ++k) {
      const std::vector<double>& b = per_t[k];
      double v;
      if (cfg.add_intercept) {
        if (b.empty()) invariant_breach("lasso: an empty coefficient vector");
        v = b[0];
        const std::size_t nj = std::min(x.size(), b.size() - 1);
        for (std::size_t j = 0; j < nj; ++j) v += x[j] * b[1 + j];
      } else {
        v = 0.0;
        const std::size_t nj = std::min(x.size(), b.size());
        for (std::size_t j = 0; j < nj; ++j) v += x[j] * b[j];
      }
      // With three penalties, target 1 and penalty 2 land at 1 * 3 + 2 = 5.
      values[t * P + k] = v;
    }
  }
  return T;
}

double Lasso::score(std::span<const double> x, std::vector<double>& values,
                    std::vector<double>& selected) const {
  return predict(x, values, selected);
}

// ---- learning ----

double Lasso::learn(std::span<const double> x, std::span<const std::optional<double>> y, const DecayStep& step,
                    double w, std::vector<double>& values, std::vector<double>& selected) {
  const double dt = step.dt;
  const std::size_t nf = static_cast<std::size_t>(cfg.n_features);
  const std::size_t nt = static_cast<std::size_t>(cfg.n_targets);
  const std::size_t P = cfg.lasso_path.size();
  const std::size_t a = cfg.add_intercept ? 1 : 0;
  if (x.size() != nf) invariant_breach("lasso: a row of the wrong length");
  if (y.size() < nt) invariant_breach("lasso: fewer target values than targets");
  Work& wk = work.v;

  // 1. Decay factors and the learned row.
  const double f = step.factor_for(cfg.decay);
  // f decays the moments and g the selection errors; the two differ when select_halflife is set.
  const double g = select_factor(cfg, dt);
  wk.x_buf.resize(nf + a);
  if (a) wk.x_buf[0] = 1.0;
  for (std::size_t j = 0; j < nf; ++j) wk.x_buf[a + j] = x[j];

  // 2. The prediction made before the row; nothing below changes it.
  const double T_before = predict(x, values, selected);

  // 3. Window snapshot and eviction.
  if (win) {
    // Runs before this row touches the selection errors or the store, so the snapshot holds
    // earlier rows only; subtracting it later leaves this row inside the window.
    ring_step(*win, dt, [this, f, g] {
      LassoMoments s;
      s.acc = acc.snapshot(f);
      s.sel_w.resize(sel_w.size());
      // The live weights take this factor only in step 4, so the copy takes it here to stand at
      // the same clock. The errors are weighted means, and decaying all their weights alike leaves
      // them unchanged.
      for (std::size_t t = 0; t < sel_w.size(); ++t) s.sel_w[t] = sel_w[t] * g;
      s.sel_err = sel_err;
      return s;
    });
  }

  // 4. Selection errors and the selected penalty per target.
  for (std::size_t t = 0; t < nt; ++t) {
    const double d = sel_w[t] * g;
    const std::optional<double>& yt = y[t];
    bool reselect;
    // The first penalty's value stands for the whole target, since predict fills either all P
    // values or none.
    if (yt && w > 0 && std::isfinite(values[t * P])) {
      std::vector<double>& err = sel_err[t];
      for (std::size_t k = 0; k < P; ++k) {
        const double r = *yt - values[t * P + k];
        // A running weighted mean: an error of 2 at decayed weight 3 and a new residual of 2 at
        // weight 1 give (3 * 2 + 4) / 4 = 2.5.
        err[k] = (d * err[k] + w * (r * r)) / (w + d);
      }
      sel_w[t] = w + d;
      reselect = true;
    } else {
      sel_w[t] = d;
      // Without a new error the choice can still change, because the oldest snapshot may have
      // moved on and with it the errors inside the window.
      reselect = !(d <= 0);  // a NaN weight reselects too
    }
    if (!reselect) continue;

    const double* E = sel_err[t].data();
    if (win && !win->snaps.ring.empty()) {
      const auto& front = win->snaps.ring.front();
      const double s_w = front.second.sel_w[t];
      if (s_w != 0) {
        const double v = s_w * select_factor(cfg, win->clock - front.first);
        const double u = sel_w[t] - v;
        // With no measurable weight inside the window the division below would be meaningless, so
        // the target keeps its previous selection.
        if (!std::isfinite(u) || u <= sel_w[t] * 1e-12) continue;
        const std::vector<double>& s_e = front.second.sel_err[t];
        wk.errs.resize(P);
        for (std::size_t k = 0; k < P; ++k) {
          // Means are turned back into sums, subtracted and divided by the remaining weight: a
          // live mean of 2 at weight 10 less a snapshot mean of 4 at weight 4 gives (20 - 16) / 6
          // = 0.67. Rounding can push the result below zero, which no squared error can be, hence
          // the clamp.
          const double e = (sel_err[t][k] * sel_w[t] - s_e[k] * v) / u;
          wk.errs[k] = e < 0 || std::isnan(e) ? 0.0 : e;
        }
        E = wk.errs.data();
      }
    }
    // The strict comparison keeps the earlier entry on a tie, which is the larger penalty or an
    // equal one: errors 0.5, 0.3, 0.3 select index 1.
    std::size_t best = 0;
    for (std::size_t k = 1; k < P; ++k)
      if (E[best] > E[k]) best = k;
    sel_idx[t] = best;
  }

  // 5. The row enters the store.
  acc.push(wk.x_buf, y.first(nt), cfg.target_gaps == TargetGaps::pairwise, f, w);

  // 6. Counters.
  clock_since_solve += dt;
  // Stops at the maximum, since wrapping to 0 would make a long overdue solve look recent.
  if (rows_since_solve != std::numeric_limits<std::uint32_t>::max()) ++rows_since_solve;
  if (std::isfinite(w) && w > 0) weight_since_solve += w;

  // 7-8. A solve when one is due.
  const double T = read_weights(*this).T;
  if (solve_due(T)) solve();
  return T_before;
}

bool Lasso::solve_due(double T) const {
  if (cfg.solve_share) {
    // With a share of 0.1 and 50 units of weight, a solve is due once 5 units have arrived since
    // the last one. In this mode solve_every is ignored and the row limit still applies.
    if (weight_since_solve >= *cfg.solve_share * T) return true;
    if (rows_since_solve >= cfg.max_rows_between_solves) return true;
  } else {
    // A solve_every of zero or less solves after each row; otherwise the clock or the row limit
    // triggers, whichever comes first.
    if (cfg.solve_every <= 0 || clock_since_solve >= cfg.solve_every ||
        rows_since_solve >= cfg.max_rows_between_solves)
      return true;
  }
  // In both modes the first solve comes as soon as the weight reaches min_periods, since predict
  // has nothing to return before it.
  return !beta && T >= cfg.min_periods;
}

std::uint64_t Lasso::solve_path(const LassoCfg& cfg, const PathMoments& mo, const PathCoefs* prev,
                                PathCoefs& out, PathWork& work) {
  PathSettings s;
  s.n_features = static_cast<std::size_t>(cfg.n_features);
  s.add_intercept = cfg.add_intercept;
  s.penalties = cfg.lasso_path;
  s.l1_ratio = cfg.l1_ratio;
  s.max_cd_iters = cfg.max_cd_iters;
  s.cd_tol = cfg.cd_tol;
  s.pairwise = cfg.target_gaps == TargetGaps::pairwise;
  return solve_lasso_path(s, mo, prev, out, work);
}

void Lasso::solve() {
  Work& wk = work.v;
  // A held block (never kept by this model, but a saved store may carry one)
  // would leave the moments behind the rows learned.
  for (EwCov& gram : acc.grams.grams) gram.flush_pending();
  weights(wk.weights);
  bool windowed = false;
  if (win && !win->snaps.ring.empty()) {
    const auto& front = win->snaps.ring.front();
    windowed = acc.window_difference_into(front.second.acc,
                                          decay_factor(cfg.decay, win->clock - front.first), wk.view);
  }
  PathMoments mo;
  // The live map from target to matrix serves both cases, so the matrices of the window view are
  // indexed in the live order.
  mo.of = acc.grams.of;
  mo.weights = wk.weights;
  if (windowed) {
    mo.grams = wk.view.grams;
    // A pointer into the work area, so wk.view must stay unchanged until solve_path returns.
    mo.cross = &wk.view.cross;
    mo.window = true;
  } else {
    mo.grams = acc.grams.grams;
    mo.cross = &acc.cross;
    mo.window = false;
  }
  // The result goes to a separate list because the current coefficients are still being read as
  // prev; before the first solve prev is null.
  const std::uint64_t failures = solve_path(cfg, mo, beta ? &*beta : nullptr, wk.next, wk.path);
  // The swap leaves the old coefficient lists in wk.next, where the next solve can reuse their
  // storage.
  if (beta)
    std::swap(*beta, wk.next);
  else
    beta = std::move(wk.next);
  // Compares against the room left because the sum itself would wrap; the count stays at the
  // maximum once it gets there.
  solve_failures = solve_failures > std::numeric_limits<std::uint64_t>::max() - failures
                       ? std::numeric_limits<std::uint64_t>::max()
                       : solve_failures + failures;
  clock_since_solve = 0.0;
  rows_since_solve = 0;
  weight_since_solve = 0.0;
}

// ---- window ----

GramExport Lasso::gram_rows() const {
  const bool pairwise = cfg.target_gaps == TargetGaps::pairwise;
  if (win) {
    if (auto o = window_origin(*win, cfg.decay))
      return gram_rows_windowed(acc, &o->snap->acc, o->x, pairwise);
  }
  // No snapshot to subtract: the rows come from the live store alone.
  return gram_rows_windowed(acc, nullptr, 1.0, pairwise);
}

std::optional<WindowForecast> Lasso::window_held() const {
  if (!win) return std::nullopt;
  return window_forecast(*win, window_snapshot_bytes());
}

std::uint64_t Lasso::window_snapshot_bytes() const {
  // Under own_rows a target missing on some row splits its matrix off, and
  // later snapshots grow: the forecast assumes every target has split.
  const bool grows = cfg.target_gaps == TargetGaps::own_rows;
  // Needs a window: win is read without a test, and window_held checks it first. The newest
  // snapshot serves as the estimate, or a trial one of the live store while the ring is empty.
  std::uint64_t bytes;
  if (win->snaps.ring.empty()) {
    const AccSnap s = acc.snapshot(1.0);
    bytes = (grows ? held_bytes_when_split(s) : held_bytes(s)) + sel_bytes(sel_w, sel_err);
  } else {
    const LassoMoments& s = win->snaps.ring.back().second;
    bytes = (grows ? held_bytes_when_split(s.acc) : held_bytes(s.acc)) + sel_bytes(s.sel_w, s.sel_err);
  }
  return bytes;
}

void Lasso::set_window_budget(BudgetMode mode, double mib) {
  if (!win) return;
  // The core:: prefix is needed because the member function of the same name hides the free one.
  core::set_window_budget(win->snaps, mode, mib);
}

// ---- restore ----

Result<Lasso> Lasso::from_state(std::uint32_t schema_version, Lasso saved) {
  KS_TRY(check_state_schema(schema_version));
  Lasso m = std::move(saved);
  // The configuration is outside input too: every length below follows from it.
  if (Status st = m.cfg.check(); !st.ok()) return StateError::invalid(st.error().message);
  if (Status st = window_rule_error(m.cfg.window, m.cfg.window_every); !st.ok())
    return StateError::invalid(st.error().message);

  const std::size_t n = static_cast<std::size_t>(m.cfg.n_targets);
  const std::size_t P = m.cfg.lasso_path.size();
  const std::size_t p = m.cfg.dim();
  const Error wrong = StateError::invalid("lasso: the accumulators have the wrong shape");

  bool fits = m.sel_err.size() == n && m.sel_w.size() == n && m.sel_idx.size() == n;
  // The condition on fits stops the loop before any index when the outer lengths are wrong. Each
  // selected index must lie inside the path, or selected_penalties would abort on it.
  for (std::size_t t = 0; fits && t < n; ++t) fits = m.sel_err[t].size() == P && m.sel_idx[t] < P;
  if (fits && m.beta) fits = nested_shape_matches(n, P, p, *m.beta);
  // A ring without a configured window, or the reverse, is refused, since the live code goes by
  // win and the configuration by window.
  if (fits) fits = m.win.has_value() == m.cfg.window.has_value();
  if (!fits) return wrong;

  // States up to schema 16 are converted first, because the shape checks below run on the
  // converted form, for the live store and the snapshots alike.
  if (schema_version <= 16) {
    add_vector_into_rows(m.acc.cross);
    if (m.win)
      for (auto& entry : m.win->snaps.ring) {
        add_vector_into_rows(entry.second.acc.cross);
        entry.second.acc.cross.mj_lo.clear();
      }
  }
  if (!m.acc.shape_matches(n, p)) return wrong;
  if (m.win)
    for (const auto& entry : m.win->snaps.ring)
      if (!snapshot_fits(entry.second, n, P, p)) return wrong;

  if (m.win) {
    for (const EwCov& g : m.acc.grams.grams)
      if (g.runs.off) return StateError::invalid("lasso: a windowed state whose runs are off");
  } else {
    reset_runs_of_accumulators(m.acc.grams.grams);
  }
  // Only the row buffer is sized here; wk.errs is resized where it is used.
  m.work.v.x_buf.assign(p, 0.0);
  return m;
}

}  // namespace kestrune::core
