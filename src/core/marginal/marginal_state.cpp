// The saved form of a marginal model and its restore with shape checks.
#include <algorithm>

#include "core/kernels/basics.h"
#include "core/kernels/model_state.h"
#include "core/marginal/marginal.h"

namespace kestrune::core::marginal {

namespace {

// Exactly n lists, each of length len.
bool lists_of(const std::vector<std::vector<double>>& v, std::size_t n, std::size_t len) {
  return v.size() == n && std::all_of(v.begin(), v.end(), [&](const auto& l) { return l.size() == len; });
}

// Compares list by list, so it also serves where the inner lengths are not known in advance.
bool same_lengths(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].size() != b[i].size()) return false;
  return true;
}

// Lags the learning run can walk: at least 1, strictly increasing, and cross
// lags among them in order.
bool walkable_lags(const MarginalCfg& c) {
  for (std::size_t u = 0; u < c.lags.size(); ++u)
    if (c.lags[u] < 1 || (u > 0 && !(c.lags[u] > c.lags[u - 1]))) return false;
  if (c.cross_lags) {
    for (std::size_t u = 0; u < c.cross_lags->size(); ++u) {
      const std::uint64_t k = (*c.cross_lags)[u];
      // The binary search relies on lags being sorted, which the loop above has just established.
      if ((u > 0 && !(k > (*c.cross_lags)[u - 1])) || !std::binary_search(c.lags.begin(), c.lags.end(), k))
        return false;
    }
  }
  return true;
}

// Compares every list the later code indexes with the sizes implied by the configuration. Each
// test relies on those before it, so keep their order.
bool shapes_fit(const Marginal& m) {
  const MarginalCfg& c = m.cfg;
  const std::size_t p = static_cast<std::size_t>(c.n_features);
  const std::size_t t = static_cast<std::size_t>(c.n_targets);
  const std::size_t b = c.shared() ? 1 : t;
  if (m.wt.size() != t || m.qt.size() != t || m.my.size() != t || m.syy.size() != t) return false;
  if (m.mx.size() != b * p || m.sxx.size() != b * p || m.sxy.size() != t * p) return false;
  if (c.min_periods.size() != t) return false;
  if (m.win.has_value() != c.window.has_value()) return false;
  if (!walkable_lags(c)) return false;
  if (!m.lag) {
    if (!c.lags.empty()) return false;
  } else {
    const MarginalLags& g = *m.lag;
    // Lag state exists exactly when the configuration lists lags, and it must repeat the same
    // lags. An empty list here would leave max_lag at 0.
    if (g.p != p || g.t != t || g.lags != c.lags || g.lags.empty()) return false;
    if (g.cross_lags != c.cross_lags) return false;
    const std::size_t L = g.lags.size();
    const std::size_t C = g.cross_lags ? g.cross_lags->size() : L;
    if (!lists_of(g.cyy, L, t) || !lists_of(g.cxx, L, (g.shared ? 1 : t) * p)) return false;
    if (!lists_of(g.cxy, C, p * t) || !lists_of(g.cyx, C, p * t)) return false;
    // The ring never needs more rows than the largest lag, and every x row must have its y row.
    if (g.ring_x.size() != g.ring_y.size() || g.ring_x.size() > g.max_lag()) return false;
    for (std::size_t r = 0; r < g.ring_x.size(); ++r)
      if (g.ring_x[r].size() != p || g.ring_y[r].size() != t) return false;
    if (g.shared != c.shared()) return false;
  }
  if (m.bins.has_value() != c.bins.has_value()) return false;
  if (m.bins) {
    if (m.bins->hist) {
      const MarginalBins& h = *m.bins->hist;
      // The size test on off comes before off[0] is read. The loop below then proves that off is
      // the running total of edges + 1, which makes off[p] fit to size the slot lists.
      if (h.p != p || h.n_targets != t || h.edges.size() != p || h.off.size() != p + 1 || h.off[0] != 0)
        return false;
      for (std::size_t i = 0; i < p; ++i)
        if (h.off[i + 1] != h.off[i] + h.edges[i].size() + 1) return false;
      const std::size_t n = t * static_cast<std::size_t>(h.off[p]);
      if (h.w.size() != n || h.mean.size() != n || h.m2.size() != n) return false;
      if (!h.mean_lo.empty() && h.mean_lo.size() != n) return false;
    }
    for (const HeldRow& r : m.bins->held)
      if (r.x.size() != p || r.y.size() != t) return false;
  }
  // Snapshots come last because they are measured against the live lag lists, verified above.
  if (m.win)
    for (const auto& e : m.win->snaps.ring)
      if (!check_snapshot_shapes(m, e.second)) return false;
  return true;
}

}  // namespace

// Holds a snapshot to the live model's layout. Lag moments may be missing, but may not appear when
// the model has none. The length of rows is left to pair_rows, which tests it before use.
bool check_snapshot_shapes(const Marginal& m, const MarginalMoments& s) {
  const std::size_t p = static_cast<std::size_t>(m.cfg.n_features);
  const std::size_t t = static_cast<std::size_t>(m.cfg.n_targets);
  const std::size_t b = m.cfg.shared() ? 1 : t;
  if (s.wt.size() != t || s.qt.size() != t || s.my.size() != t || s.syy.size() != t) return false;
  if (s.mx.size() != b * p || s.sxx.size() != b * p || s.sxy.size() != t * p) return false;
  if (s.lag) {
    if (!m.lag || s.lag->p != m.lag->p) return false;
    if (!same_lengths(s.lag->cyy, m.lag->cyy) || !same_lengths(s.lag->cxx, m.lag->cxx) ||
        !same_lengths(s.lag->cxy, m.lag->cxy) || !same_lengths(s.lag->cyx, m.lag->cyx))
      return false;
  }
  return true;
}

// Works on a copy, so the live model's ring keeps its rotation. Held rows have no place in the
// saved form, hence the check before copying.
Marginal Marginal::to_state() const {
  if (has_held()) invariant_breach(kHeldBeforeState);
  Marginal copy = *this;
  copy.held = HeldBox{};
  if (copy.lag) copy.lag->normalise();
  return copy;
}

Result<Marginal> Marginal::from_state(std::uint32_t schema_version, Marginal saved) {
  KS_TRY(restore_in_place(schema_version, saved));
  return saved;
}

// Checks run from cheap to specific: schema, then shapes, then the build's own rules, whose
// message is passed on as a state error. The resets come after them all.
Status Marginal::restore_in_place(std::uint32_t schema_version, Marginal& saved) {
  KS_TRY(check_state_schema(schema_version));
  if (!shapes_fit(saved)) return StateError::invalid("marginal: the state has the wrong shape");
  // The counts are bounded by the lists read above; now the build's checks.
  if (Status ok = check_build(saved.cfg); !ok.ok()) return StateError::invalid(ok.error().message);
  // Run-time state starts afresh: no held rows, the ring with its oldest row first, and a new
  // budget for the snapshots.
  saved.held = HeldBox{};
  if (saved.lag) saved.lag->normalise();
  if (saved.win) saved.win->snaps.budget = RingBudget{};
  return Status{};
}

}  // namespace kestrune::core::marginal
