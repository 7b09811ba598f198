// Scoring a group's rows against a stream without changing it.
#include "bank/stream/stream.h"
#include "core/kernels/mapped_memory.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::stream {

namespace {

enum class RowClass : std::uint8_t { own, fresh, shrunk };

bool features_usable(const ChunkColumns& cols, std::size_t p) {
  for (double v : cols.feature_row(p))
    if (!is_valid_value(v)) return false;
  return true;
}

}  // namespace

void Stream::score_chunk(const spec::Spec& spec, const core::ClockParams& rules,
                         const ChunkColumns& cols, std::span<const std::uint64_t> row_numbers,
                         std::size_t n, std::size_t q, OutputRows& out, pool::Pool& pool,
                         std::uint64_t at) const {
  if (!cols.holds_rows(q, n) || row_numbers.size() < n || out.row_count() < n || out.row_count() - n < at)
    stream_internal_error("internal error: rows outside the chunk's columns");
  place_row_numbers(out, row_numbers.first(n), at);
  // A row's event each, in mapped storage: a long stream's lists are tens
  // of MiB, which, grown on a pool thread in its own heap, stayed resident
  // there as free space after the run (the C library keeps a worker heap's
  // free top up to a threshold that large frees raise, and its trim leaves
  // that top alone), one heap after another over a stream of runs. The
  // stream's own rows, nearly always all of them, get their room at once.
  core::MappedVec<RowEvent> lists[3];
  lists[0].reserve(n);
  std::optional<std::pair<RowClass, std::size_t>> last_usable;
  const bool closes_on_session = spec.group_close && *spec.group_close == "session";
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t p = q + j;
    const bool usable = features_usable(cols, p);
    if (usable) out.emitted[at + j] = 1;
    // Every row is measured from the stream's last learned clock.
    core::ClockState copy = clock;
    const core::StepOutcome o = copy.step(rules, cols.clock_at(p), cols.session_at(p), true, true);
    RowClass cls = RowClass::own;
    if (o.reset)
      cls = RowClass::fresh;
    else if (o.session_changed)
      cls = closes_on_session ? RowClass::fresh : RowClass::shrunk;
    RowEvent ev;
    ev.out_row = at + j;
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
  for (const Instance& inst : instances) own.push_back(&inst.model);
  score_blocks(spec, lists[0], own, cols, out, pool);

  if (!lists[1].empty()) {
    auto made = fresh(spec);
    if (!made.ok()) stream_internal_error("spec was already validated: " + made.error().message);
    const Stream& fresh = *made;
    std::vector<const LiveModel*> fresh_models;
    for (const Instance& inst : fresh.instances) fresh_models.push_back(&inst.model);
    fresh.score_blocks(spec, lists[1], fresh_models, cols, out, pool);
  }

  if (!lists[2].empty()) {
    std::vector<LiveModel> copies;
    copies.reserve(instances.size());
    for (const Instance& inst : instances) {
      copies.push_back(inst.model.deep_copy());
      copies.back().session_shrink();
    }
    std::vector<const LiveModel*> shrunk;
    for (const auto& m : copies) shrunk.push_back(&m);
    score_blocks(spec, lists[2], shrunk, cols, out, pool);
  }
}

void Stream::score_blocks(const spec::Spec& spec, std::span<const RowEvent> events,
                          std::span<const LiveModel* const> models, const ChunkColumns& cols,
                          OutputRows& out, pool::Pool& pool) const {
  if (events.empty()) return;
  const std::size_t k = models.size();
  if (instances.size() < k) stream_internal_error("one per instance");
  // Working copies: whatever the row loop updates lands here, never in the stream.
  std::vector<InstanceLoop> loops;
  loops.reserve(k);
  for (std::size_t i = 0; i < k; ++i) loops.push_back(instances[i].loop.for_scoring());

  std::vector<OutputRange> ranges = split_output(out, k);
  std::vector<InstanceRun> runs(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Instance& inst = instances[i];
    InstanceRun& run = runs[i];
    run.spec = &spec;
    run.model = models[i];
    run.decay = inst.decay;
    run.loop = &loops[i];
    run.scored_window = inst.resid_win ? &*inst.resid_win : nullptr;
    run.out = ranges[i];
    run.width = out.width;
    run.rows = out.row_count();
    run.shards = shards_of(spec, *models[i], pool);
    run.has_residuals = spec::has_residuals(spec.model.tag());
  }
  const std::span<const double> mp = min_periods;
  if (k == 1) {
    run_rows(runs[0], events, cols, {}, mp, false);
  } else {
    pool.for_each_index(k, [&](std::size_t i) { run_rows(runs[i], events, cols, {}, mp, false); });
  }
}

}  // namespace kestrune::bank::stream
