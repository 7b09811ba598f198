// Saving a stream as a StreamState and rebuilding it from one and its spec:
// the one place where the per-instance records meet the saved layout of
// parallel per-instance lists. A saved state is outside input: every shape
// a later row indexes is checked against the spec's prototypes and the
// fresh stream parts the spec makes.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "bank/kinds/config_match.h"
#include "bank/kinds/live_kinds.h"
#include "bank/stream/stream.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "core/kernels/never_destroyed.h"

namespace kestrune::bank::stream {

namespace {

// The saved predictions of a state that holds none: read by runs that may go
// on while the process exits.
constinit const core::NeverDestroyed<std::vector<std::vector<double>>> g_no_predictions;

Error does_not_fit(std::string_view part) {
  return Error::compute(fmt::format("saved state's {} do not fit this spec", part));
}

// Reads saved model i and holds it against its prototype: the spec's
// solve_share holds, not the saved one; the rest of the configuration is the
// spec's and must match what it builds. A refusal names the model as the
// spec does: by its instance label when a halflife list makes several, by
// its type word when there is one.
Result<LiveModel> restore_model(const spec::Spec& spec, const PreparedSpec& prepared, kinds::State& saved,
                                std::size_t i) {
  KS_ASSIGN(LiveModel restored, LiveModel::from_state(std::move(saved)));
  const LiveModel& proto = prepared.prototypes[i];
  restored.take_solve_share(proto);
  if (restored.kind() != proto.kind() || restored.shape() != proto.shape() ||
      restored.output_width() != proto.output_width() || !kinds::same_config(proto, restored)) {
    const std::string_view label = prepared.decays[i].label;
    return Error::compute(fmt::format("saved state's model {} is not this spec's shape",
                                      unicode::quoted(label.empty() ? spec.model.type_word() : label)));
  }
  return restored;
}

// Takes a per-slot tracker list of every instance from `saved` when the
// saved lists have the spec's count (one per instance when the spec keeps
// the tracker, none otherwise); every slot must then match `inner` (a false
// result refuses).
template <class T, class Inner>
Status take_per_slot(std::vector<Instance>& fresh, bool kept, core::SlimVec<T> InstanceLoop::*list,
                     const std::vector<std::vector<T>>& saved, std::string_view part, Inner inner) {
  if (saved.size() != (kept ? fresh.size() : 0)) return {};
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const core::SlimVec<T>& own = fresh[i].loop.*list;
    if (saved[i].size() != own.size()) return does_not_fit(part);
    for (std::size_t k = 0; k < saved[i].size(); ++k)
      if (!inner(saved[i][k], own[k])) return does_not_fit(part);
  }
  for (std::size_t i = 0; i < saved.size(); ++i) (fresh[i].loop.*list).assign(saved[i].begin(), saved[i].end());
  return {};
}

// One list per instance of `list` when `kept`; none otherwise.
template <class T>
std::vector<std::vector<T>> per_instance(const std::vector<Instance>& instances, bool kept,
                                         core::SlimVec<T> InstanceLoop::*list) {
  std::vector<std::vector<T>> out;
  if (!kept) return out;
  out.reserve(instances.size());
  for (const Instance& inst : instances) out.emplace_back((inst.loop.*list).begin(), (inst.loop.*list).end());
  return out;
}

bool metrics_fit(const core::SlotMetrics& m) {
  const core::EwCov& j = m.joint;
  return j.k == 2 && j.m.size() == 2 && j.c.size() == 4 && j.m_lo.size() <= 2 &&
         j.pending.lam.size() == j.pending.w.size() && j.pending.x.size() == 2 * j.pending.lam.size();
}

}  // namespace

StreamState Stream::state() const {
  StreamState s;
  s.clock = clock;
  s.rows_seen = rows_seen;
  const std::size_t n = instances.size();
  s.models.reserve(n);
  s.resid_var.reserve(n);
  s.resid_w.reserve(n);
  s.decay_time.reserve(n);
  s.notified.reserve(n);
  s.score_pred.reserve(n);
  s.resid_win.reserve(n);
  for (const Instance& inst : instances) {
    s.models.push_back(inst.model.to_state());
    s.resid_var.emplace_back(inst.loop.resid_var.begin(), inst.loop.resid_var.end());
    s.resid_w.emplace_back(inst.loop.resid_w.begin(), inst.loop.resid_w.end());
    s.decay_time.push_back(inst.loop.decay_time);
    if (label_delay_units) s.pending_clock.push_back(inst.loop.pending_clock);
    s.notified.push_back(inst.loop.notified);
    s.score_pred.emplace_back(inst.loop.score_pred.begin(), inst.loop.score_pred.end());
    s.resid_win.push_back(inst.resid_win.as_optional());
  }
  s.drift = per_instance(instances, trackers.drift, &InstanceLoop::drift);
  s.resid_q = per_instance(instances, trackers.resid_q, &InstanceLoop::resid_q);
  s.autocorr = per_instance(instances, trackers.autocorr, &InstanceLoop::autocorr);
  s.metrics = per_instance(instances, trackers.metrics, &InstanceLoop::metrics);
  s.conformal = per_instance(instances, trackers.conformal, &InstanceLoop::conformal);
  s.last_row = last_row.unpack();
  s.summary = summary;
  s.pending.assign(pending.begin(), pending.end());
  s.last_session = last_session.as_optional();
  return s;
}

Result<Stream> Stream::restore(const spec::Spec& spec, SharedSpec prepared, StreamState st) {
  return restore_from(spec, std::move(prepared), st);
}

Result<Stream> Stream::restore_from(const spec::Spec& spec, SharedSpec prepared, StreamState& st) {
  if (!prepared) core::invariant_breach("a stream starts from its prepared spec");
  // Checked before anything is made: the stream's other parts cannot fail
  // for a spec that passed its road, and every model's refusal comes after
  // this one.
  if (st.models.size() != prepared->prototypes.size())
    return Error::compute("saved state has a different number of model instances");
  // The models' source captures one pointer: it fits inside the
  // std::function, which then allocates nothing for each stream restored.
  struct Source {
    const spec::Spec& spec;
    const PreparedSpec& prepared;
    StreamState& st;
  } const source{spec, *prepared, st};
  // The summary is the saved one or none: no fresh one is made.
  KS_ASSIGN(Stream s, Stream::start(
                          spec, std::move(prepared),
                          [at = &source](std::size_t i) {
                            return restore_model(at->spec, at->prepared, at->st.models[i], i);
                          },
                          /*with_summary=*/false));
  std::vector<Instance>& inst = s.instances;
  const std::size_t n = inst.size();
  const SpecBudget budget = window_budget_of(spec);
  for (Instance& x : inst) x.model.set_window_budget(budget.mode, budget.mib);

  s.clock = st.clock;
  s.rows_seen = st.rows_seen;
  if (st.decay_time.size() == n)
    for (std::size_t i = 0; i < n; ++i) inst[i].loop.decay_time = st.decay_time[i];
  if (st.notified.size() == n)
    for (std::size_t i = 0; i < n; ++i) inst[i].loop.notified = st.notified[i];

  const bool var_fits = st.resid_var.size() == n;
  const bool w_fits = st.resid_w.size() == n;
  if (var_fits != w_fits) return Error::compute("saved state's residual variances do not fit this spec");
  if (var_fits) {
    for (std::size_t i = 0; i < n; ++i)
      if (st.resid_var[i].size() != inst[i].loop.resid_var.size() ||
          st.resid_w[i].size() != inst[i].loop.resid_w.size())
        return Error::compute("saved state's residual variances do not fit this spec");
    for (std::size_t i = 0; i < n; ++i) {
      inst[i].loop.resid_var.assign(st.resid_var[i].begin(), st.resid_var[i].end());
      inst[i].loop.resid_w.assign(st.resid_w[i].begin(), st.resid_w[i].end());
    }
  }

  for (std::size_t i = 0; i < std::min(n, st.resid_win.size()); ++i) {
    if (!inst[i].resid_win || !st.resid_win[i]) continue;
    const ResidWindow& saved = *st.resid_win[i];
    // Every snapshot, not only the oldest: eviction makes each one the oldest in turn.
    const std::size_t slots = inst[i].loop.resid_var.size();
    for (const auto& entry : saved.snaps.ring)
      if (entry.second.w.size() != slots || entry.second.var.size() != slots)
        return Error::compute("saved state's residual window does not fit this spec");
    inst[i].resid_win = std::move(*st.resid_win[i]);
    resid_window_set_budget(*inst[i].resid_win, budget.mode, budget.mib);
  }

  const Trackers& kept = s.trackers;
  auto any = [](const auto&, const auto&) { return true; };
  KS_TRY(take_per_slot(inst, kept.drift, &InstanceLoop::drift, st.drift, "drift detectors", any));
  KS_TRY(take_per_slot(inst, kept.resid_q, &InstanceLoop::resid_q, st.resid_q, "residual quantiles",
                       [](const auto& a, const auto& b) { return a.size() == b.size(); }));
  KS_TRY(take_per_slot(inst, kept.autocorr, &InstanceLoop::autocorr, st.autocorr, "autocorrelations",
                       [](const core::EwAutoCorr& a, const core::EwAutoCorr& b) {
                         return a.lag == b.lag && a.buf.size() <= a.lag + 1;
                       }));
  KS_TRY(take_per_slot(inst, kept.metrics, &InstanceLoop::metrics, st.metrics, "metrics",
                       [](const core::SlotMetrics& a, const core::SlotMetrics&) {
                         return metrics_fit(a);
                       }));
  KS_TRY(take_per_slot(inst, kept.conformal, &InstanceLoop::conformal, st.conformal,
                       "conformal intervals", any));

  for (const PendingRow& row : st.pending)
    if (row.xs.size() != spec.features.size() || row.ys.size() != spec.targets.size())
      return Error::compute("saved state's pending rows do not fit this spec");
  // Only usable rows are held, and a released row is learned without another
  // look at its values.
  for (const PendingRow& row : st.pending) {
    const bool usable =
        std::all_of(row.xs.begin(), row.xs.end(), is_valid_value) &&
        std::all_of(row.ys.begin(), row.ys.end(),
                    [](const std::optional<double>& y) { return !y || is_valid_value(*y); }) &&
        is_valid_value(row.w) && row.w >= 0.0 && std::isfinite(row.d_clock);
    if (!usable) return Error::compute("saved state's pending rows hold values no learned row can have");
  }
  s.pending.assign(st.pending.begin(), st.pending.end());

  if (st.pending_clock.size() == n) {
    for (std::size_t i = 0; i < n; ++i) inst[i].loop.pending_clock = st.pending_clock[i];
  } else {
    double sum = -0.0;
    for (const PendingRow& row : s.pending) sum += row.d_clock;
    for (Instance& x : inst) x.loop.pending_clock = sum;
  }

  // The newest saved predictions belong to the pending rows; rows without
  // one get an empty entry (their output is withheld).
  const std::size_t n_pending = s.pending.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::vector<double>>& kNone = g_no_predictions.value;
    const auto& saved = i < st.score_pred.size() ? st.score_pred[i] : kNone;
    const std::size_t m = std::min(n_pending, saved.size());
    auto& ring = inst[i].loop.score_pred;
    ring.clear();
    for (std::size_t k = 0; k < n_pending - m; ++k) ring.emplace_back();
    for (std::size_t k = saved.size() - m; k < saved.size(); ++k) ring.push_back(saved[k]);
  }

  s.last_session = st.last_session;

  if (st.last_row) {
    KS_TRY(check_last_row(*st.last_row, spec, s.instance_count(), s.max_output_width()));
    s.last_row = st.last_row;
  }

  if (st.summary) {
    KS_TRY(check_data_summary(*st.summary, spec, st.rows_seen));
    s.summary = std::move(st.summary);
  } else {
    s.summary.reset();
  }
  return s;
}

}  // namespace kestrune::bank::stream
