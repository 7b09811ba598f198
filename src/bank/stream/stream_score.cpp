// Scoring a group's rows against a stream without changing it.
#include "bank/stream/stream.h"
#include "spec/spec_check.h"

namespace kestrune::bank {

namespace {

enum class RowClass : std::uint8_t { own, fresh, shrunk };

bool features_usable(const ChunkColumns& cols, std::size_t p) {
  for (double v : cols.feature_row(p))
    if (!is_valid_value(v)) return false;
  return true;
}

template <class T>
std::vector<T> per_instance_copy(const std::vector<T>& list, std::size_t instances) {
  if (list.empty()) return {};
  if (list.size() < instances) stream_internal_error("one per instance");
  return std::vector<T>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(instances));
}

template <class T>
T* entry_or_null(std::vector<T>& list, std::size_t i) {
  return list.empty() ? nullptr : &list[i];
}

}  // namespace

void Stream::score_chunk(const spec::Spec& spec, const core::ClockParams& rules,
                         const ChunkColumns& cols, std::span<const std::uint64_t> row_numbers,
                         std::size_t n, std::size_t q, OutputRows& out, Pool& pool) const {
  if (!cols.holds_rows(q, n) || row_numbers.size() < n || out.row_count() < n)
    stream_internal_error("internal error: rows outside the chunk's columns");
  out.rows.insert(out.rows.end(), row_numbers.begin(), row_numbers.begin() + n);
  std::vector<RowEvent> lists[3];
  std::optional<std::pair<RowClass, std::size_t>> last_usable;
  const bool closes_on_session = spec.group_close && *spec.group_close == "session";
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t p = q + j;
    const bool usable = features_usable(cols, p);
    if (usable) out.emitted[j] = 1;
    // Every row is measured from the stream's last learned clock.
    core::ClockState copy = clock;
    const core::StepOutcome o = copy.step(rules, cols.clock_at(p), cols.session_at(p), true, true);
    RowClass cls = RowClass::own;
    if (o.reset)
      cls = RowClass::fresh;
    else if (o.session_changed)
      cls = closes_on_session ? RowClass::fresh : RowClass::shrunk;
    RowEvent ev;
    ev.out_row = j;
    ev.x_row = p;
    ev.dt = o.step;
    ev.w = 1.0;
    ev.has_row = usable;
    ev.write_output = 1;
    auto& list = lists[static_cast<std::size_t>(cls)];
    if (usable) last_usable = {cls, list.size()};
    list.push_back(ev);
  }
  if (last_usable) lists[static_cast<std::size_t>(last_usable->first)][last_usable->second].emit_coef = 1;

  std::vector<const LiveModel*> own;
  for (const auto& m : models) own.push_back(&m.second);
  score_blocks(spec, lists[0], own, cols, out, n, pool);

  if (!lists[1].empty()) {
    auto made = Stream::make(spec);
    if (auto* msg = std::get_if<std::string>(&made))
      stream_internal_error("spec was already validated: " + *msg);
    const Stream& fresh = std::get<Stream>(made);
    std::vector<const LiveModel*> fresh_models;
    for (const auto& m : fresh.models) fresh_models.push_back(&m.second);
    fresh.score_blocks(spec, lists[1], fresh_models, cols, out, n, pool);
  }

  if (!lists[2].empty()) {
    std::vector<LiveModel> copies;
    copies.reserve(models.size());
    for (const auto& m : models) {
      copies.push_back(m.second.deep_copy());
      if (auto* r = copies.back().get_if<core::EwRidge>()) r->session_shrink();
    }
    std::vector<const LiveModel*> shrunk;
    for (const auto& m : copies) shrunk.push_back(&m);
    score_blocks(spec, lists[2], shrunk, cols, out, n, pool);
  }
}

void Stream::score_blocks(const spec::Spec& spec, std::span<const RowEvent> events,
                          std::span<const LiveModel* const> instances, const ChunkColumns& cols,
                          OutputRows& out, std::size_t n, Pool& pool) const {
  if (events.empty()) return;
  const std::size_t k = instances.size();
  if (decays.size() < k || resid_var.size() < k || resid_w.size() < k || decay_time.size() < k ||
      pending_clock.size() < k || notified.size() < k || resid_win.size() < k)
    stream_internal_error("one per instance");
  // Working copies: whatever the row loop updates lands here, never in the stream.
  auto w_var = per_instance_copy(resid_var, k);
  auto w_w = per_instance_copy(resid_w, k);
  auto w_drift = per_instance_copy(drift, k);
  auto w_q = per_instance_copy(resid_q, k);
  auto w_ac = per_instance_copy(autocorr, k);
  auto w_metrics = per_instance_copy(metrics, k);
  auto w_conf = per_instance_copy(conformal, k);
  auto w_time = per_instance_copy(decay_time, k);
  auto w_pending = per_instance_copy(pending_clock, k);
  auto w_notified = per_instance_copy(notified, k);
  std::vector<std::vector<std::string>> w_notices(k);
  std::vector<RowScratch> w_scratch(k);
  std::vector<std::deque<std::vector<double>>> w_rings(k);

  std::vector<OutputRange> ranges = split_output(out, k);
  std::vector<InstanceRun> runs(k);
  for (std::size_t i = 0; i < k; ++i) {
    InstanceRun& run = runs[i];
    run.scoring = true;
    run.model = instances[i];
    run.model_mut = nullptr;
    run.decay = decays[i];
    if (resid_win[i]) {
      run.window_mode = InstanceRun::WindowMode::read_only;
      run.window = &*resid_win[i];
    }
    run.spec = &spec;
    run.resid_var = &w_var[i];
    run.resid_w = &w_w[i];
    run.scratch = &w_scratch[i];
    run.score_pred = &w_rings[i];
    run.out = ranges[i];
    run.decay_time = &w_time[i];
    run.pending_clock = &w_pending[i];
    run.notices = &w_notices[i];
    run.notified = &w_notified[i];
    run.drift = entry_or_null(w_drift, i);
    run.resid_q = entry_or_null(w_q, i);
    run.autocorr = entry_or_null(w_ac, i);
    run.metrics = entry_or_null(w_metrics, i);
    run.conformal = entry_or_null(w_conf, i);
    run.width = out.width;
    run.rows = n;
    run.shards = shards_of(spec, *instances[i], pool);
    run.has_residuals = spec::has_residuals(spec.model.tag());
  }
  const std::span<const double> mp = min_periods;
  if (k == 1) {
    run_rows(runs[0], events, cols, {}, mp, false);
  } else {
    pool.for_each_index(k, [&](std::size_t i) { run_rows(runs[i], events, cols, {}, mp, false); });
  }
}

}  // namespace kestrune::bank
