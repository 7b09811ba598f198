// Saving a stream as a StreamState and rebuilding it from one and its spec.
// A saved state is outside input: every shape a later row indexes is
// checked against the fresh stream the spec builds.
#include <fmt/format.h>

#include "bank/stream/stream.h"
#include "codec/unicode.h"

namespace kestrune::bank {

namespace {

std::string does_not_fit(std::string_view part) {
  return fmt::format("saved state's {} do not fit this spec", part);
}

std::optional<std::string> restore_models(LabelledModels& fresh, const std::vector<State>& saved) {
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    auto r = LiveModel::from_state(saved[i]);
    if (!r.ok()) return std::move(r).error().message;
    LiveModel& restored = r.value();
    const LiveModel& f = fresh[i].second;
    // The spec's solve_share holds, not the saved one.
    restored.take_solve_share(f);
    if (restored.kind() != f.kind() || restored.shape() != f.shape() ||
        restored.output_width() != f.output_width())
      return fmt::format("saved state's model {} is not this spec's shape",
                         unicode::quoted(fresh[i].first));
    fresh[i].second = std::move(restored);
  }
  return std::nullopt;
}

// Replaces `fresh` by `saved` when the per-instance lists have the same
// count; every inner list must then match `inner` (a false result refuses).
template <class T, class Inner>
std::optional<std::string> take_nested(std::vector<std::vector<T>>& fresh,
                                       const std::vector<std::vector<T>>& saved,
                                       std::string_view part, Inner inner) {
  if (saved.size() != fresh.size()) return std::nullopt;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i].size() != fresh[i].size()) return does_not_fit(part);
    for (std::size_t k = 0; k < saved[i].size(); ++k)
      if (!inner(saved[i][k], fresh[i][k])) return does_not_fit(part);
  }
  fresh = saved;
  return std::nullopt;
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
  s.models.reserve(models.size());
  for (const auto& m : models) s.models.push_back(m.second.to_state());
  s.resid_var = resid_var;
  s.resid_w = resid_w;
  s.drift = drift;
  s.resid_q = resid_q;
  s.autocorr = autocorr;
  s.metrics = metrics;
  s.conformal = conformal;
  s.last_row = last_row;
  s.summary = summary;
  s.decay_time = decay_time;
  if (label_delay_units) s.pending_clock = pending_clock;
  s.notified = notified;
  s.pending.assign(pending.begin(), pending.end());
  s.score_pred.reserve(score_pred.size());
  for (const auto& ring : score_pred) s.score_pred.emplace_back(ring.begin(), ring.end());
  s.resid_win = resid_win;
  s.last_session = last_session;
  return s;
}

std::variant<Stream, std::string> Stream::restore(const spec::Spec& spec, const StreamState& st) {
  auto made = Stream::make(spec);
  if (auto* msg = std::get_if<std::string>(&made)) return std::move(*msg);
  Stream s = std::move(std::get<Stream>(made));

  if (s.models.size() != st.models.size())
    return std::string("saved state has a different number of model instances");
  if (auto e = restore_models(s.models, st.models)) return std::move(*e);
  const SpecBudget budget = window_budget_of(spec);
  for (auto& m : s.models) m.second.set_window_budget(budget.mode, budget.mib);

  s.clock = st.clock;
  s.rows_seen = st.rows_seen;
  if (st.decay_time.size() == s.decay_time.size()) s.decay_time = st.decay_time;
  if (st.notified.size() == s.notified.size()) s.notified = st.notified;

  const std::size_t n = s.resid_var.size();
  const bool var_fits = st.resid_var.size() == n;
  const bool w_fits = st.resid_w.size() == n;
  if (var_fits != w_fits) return std::string("saved state's residual variances do not fit this spec");
  if (var_fits) {
    for (std::size_t i = 0; i < n; ++i)
      if (st.resid_var[i].size() != s.resid_var[i].size())
        return std::string("saved state's residual variances do not fit this spec");
    for (std::size_t i = 0; i < std::min(n, s.resid_w.size()); ++i)
      if (st.resid_w[i].size() != s.resid_w[i].size())
        return std::string("saved state's residual variances do not fit this spec");
    s.resid_var = st.resid_var;
    s.resid_w = st.resid_w;
  }

  const std::size_t n_win = std::min({s.resid_win.size(), st.resid_win.size(), s.resid_var.size()});
  for (std::size_t i = 0; i < n_win; ++i) {
    if (!s.resid_win[i] || !st.resid_win[i]) continue;
    const ResidWindow& saved = *st.resid_win[i];
    // Every snapshot, not only the oldest: eviction makes each one the oldest in turn.
    const std::size_t slots = s.resid_var[i].size();
    for (const auto& entry : saved.snaps.ring)
      if (entry.second.w.size() != slots || entry.second.var.size() != slots)
        return std::string("saved state's residual window does not fit this spec");
    s.resid_win[i] = saved;
    resid_window_set_budget(*s.resid_win[i], budget.mode, budget.mib);
  }

  auto any = [](const auto&, const auto&) { return true; };
  if (auto e = take_nested(s.drift, st.drift, "drift detectors", any)) return std::move(*e);
  if (auto e = take_nested(s.resid_q, st.resid_q, "residual quantiles",
                           [](const auto& a, const auto& b) { return a.size() == b.size(); }))
    return std::move(*e);
  if (auto e = take_nested(s.autocorr, st.autocorr, "autocorrelations",
                           [](const core::EwAutoCorr& a, const core::EwAutoCorr& b) {
                             return a.lag == b.lag && a.buf.size() <= a.lag + 1;
                           }))
    return std::move(*e);
  if (auto e = take_nested(s.metrics, st.metrics, "metrics",
                           [](const core::SlotMetrics& a, const core::SlotMetrics&) {
                             return metrics_fit(a);
                           }))
    return std::move(*e);
  if (auto e = take_nested(s.conformal, st.conformal, "conformal intervals", any))
    return std::move(*e);

  for (const PendingRow& row : st.pending)
    if (row.xs.size() != spec.features.size() || row.ys.size() != spec.targets.size())
      return std::string("saved state's pending rows do not fit this spec");
  s.pending.assign(st.pending.begin(), st.pending.end());

  if (st.pending_clock.size() == s.decay_time.size()) {
    s.pending_clock = st.pending_clock;
  } else {
    double sum = -0.0;
    for (const PendingRow& row : s.pending) sum += row.d_clock;
    s.pending_clock.assign(s.decay_time.size(), sum);
  }

  const std::size_t n_pending = s.pending.size();
  for (std::size_t i = 0; i < s.score_pred.size(); ++i) {
    static const std::vector<std::vector<double>> kNone;
    const auto& saved = i < st.score_pred.size() ? st.score_pred[i] : kNone;
    const std::size_t m = std::min(n_pending, saved.size());
    auto& ring = s.score_pred[i];
    ring.clear();
    for (std::size_t k = 0; k < n_pending - m; ++k) ring.emplace_back();
    for (std::size_t k = saved.size() - m; k < saved.size(); ++k) ring.push_back(saved[k]);
  }

  s.last_session = st.last_session;

  if (st.last_row) {
    auto check = restore_last_row(*st.last_row, spec, s.instance_count(), s.max_output_width(), 0);
    if (auto* msg = std::get_if<std::string>(&check)) return std::move(*msg);
    s.last_row = st.last_row;
  }

  if (st.summary) {
    if (auto e = check_data_summary(*st.summary, spec, st.rows_seen)) return std::move(*e);
    s.summary = st.summary;
  } else {
    s.summary.reset();
  }
  return s;
}

}  // namespace kestrune::bank
