#include "bank/run/run_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "bank/kinds/live_kinds.h"
#include "bank/tuning.h"
#include "codec/number_text.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"
#include "spec/clock/clock_lengths.h"
#include "spec/clock/duration.h"

namespace kestrune::bank::run {

std::vector<std::size_t> session_breaks(const std::optional<std::int64_t>& prev,
                                        const stream::SessionColumn& keys, std::size_t n, std::uint64_t offset) {
  std::vector<std::size_t> out;
  if (n == 0) return out;
  const std::size_t base = static_cast<std::size_t>(offset);
  if (prev && keys.at(base) != prev) out.push_back(0);
  for (std::size_t i = 1; i < n; ++i)
    if (keys.at(base + i) != keys.at(base + i - 1)) out.push_back(i);
  return out;
}

// ---- refusals -----------------------------------------------------------------------

std::string group_part(const spec::Spec& spec, const group::GroupKey& key) {
  if (!spec.group || key.is_null()) return {};
  return " group " + unicode::quoted(key.str());
}

namespace {

// The snapshots' MiB at three decimals, or at as many more as it takes for
// the figure to read past the budget: 0.0104 against 0.01, never 0.010. The
// bytes over 2^20 are exact within 20 decimals, and the ring was refused for
// holding more than the budget, so the loop ends.
std::string held_mib_text(std::uint64_t held_bytes, double budget_mib) {
  const double held = static_cast<double>(held_bytes) / 1048576.0;
  std::string text;
  for (int decimals = 3; decimals <= 20; ++decimals) {
    text = fmt::format("{:.{}f}", held, decimals);
    double shown = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), shown);
    if (shown > budget_mib) break;
  }
  return text;
}

}  // namespace

Error window_budget_refusal(const spec::Spec& spec, const group::GroupKey& key, std::uint64_t held_bytes,
                               std::uint64_t every) {
  const spec::KindWindow kw = spec::kind_window(spec.model);
  double figure = 0.0;
  if (kw.has_option && kw.window) figure = kw.budget ? kw.budget->mib : 256.0;
  const std::string budget =
      kw.budget ? fmt::format("window_budget = {{\"refuse\": {}}}", core::message_number(figure))
                : fmt::format("the default window_budget of {} MiB, which a spec gets when it sets none",
                              core::message_number(figure));
  return Error::compute(fmt::format(
      "spec {}{}: the window's snapshots hold {} MiB, past {}. To allow more, set window_budget "
      "= {{\"refuse\": MiB}} with a larger number of MiB, or {{\"refuse\": inf}} for no bound (in "
      "Python, float(\"inf\")); to keep fewer snapshots, raise window_every ({} now); or to thin "
      "them rather than refuse, set window_budget = {{\"thin\": MiB}}.",
      unicode::quoted(spec.name), group_part(spec, key), held_mib_text(held_bytes, figure), budget, every));
}

namespace {

// Clock units as whole nanoseconds: halves away from zero, saturating, NaN 0.
std::int64_t units_to_ns(double units) {
  const double v = std::round(units * 1e9);
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// A clock amount in clock units, as the spec's own clock parameters read.
std::string clock_amount_text(const spec::Spec& spec, double units) {
  if (spec.max_dclock && !spec.max_dclock->is_number()) return spec::format_duration_ns(units_to_ns(units));
  return codec::format_label_number(units);
}

}  // namespace

Error clock_order_refusal(const spec::Spec& spec, const stream::ClockStepFault& fault, bool temporal,
                             std::uint64_t row_base) {
  std::string amount;
  if (temporal && fault.back_ns && *fault.back_ns >= std::numeric_limits<std::int64_t>::min() &&
      *fault.back_ns <= std::numeric_limits<std::int64_t>::max()) {
    amount = spec::format_duration_ns(static_cast<std::int64_t>(*fault.back_ns));
  } else {
    amount = clock_amount_text(spec, -fault.raw_step);
  }
  const std::string column = unicode::quoted(spec.clock ? *spec.clock : std::string("<row count>"));
  const std::uint64_t row = row_base + fault.row_index;
  if (!fault.small_jump) {
    return Error::compute(fmt::format(
        "spec {}: clock column {} goes backwards by {} at row {} (on_clock_reset = \"error\", the "
        "default); the bank was not updated. Sort each group by the clock; to resume a saved state on "
        "input that overlaps it, feed ModelBank.skip_learned(frame); or, if a step back starts the "
        "stream over, set on_clock_reset = \"reset_state\" with a min_backwards_jump.",
        unicode::quoted(spec.name), column, amount, row));
  }
  const std::string threshold = spec.min_backwards_jump
                                    ? spec::fmt_clock_amount(*spec.min_backwards_jump)
                                    : clock_amount_text(spec, fault.min_backwards_jump);
  return Error::compute(fmt::format(
      "spec {}: clock column {} goes backwards by {} at row {}, no more than min_backwards_jump = {}: "
      "a late row, not a new start; the bank was not updated. Sort each group by the clock, or lower "
      "min_backwards_jump if a step back this small starts the stream over (0 starts over at every "
      "one).",
      unicode::quoted(spec.name), column, amount, row, threshold));
}

namespace {

// A ring of a model or a stream instance: held in a std::optional or a box.
template <class Win>
std::optional<stream::BudgetRefusal> marked(const Win& win) {
  if (win && win->snaps.budget.over)
    return stream::BudgetRefusal{win->snaps.budget.held_at_refusal, win->snaps.every};
  return std::nullopt;
}

}  // namespace

std::optional<stream::BudgetRefusal> find_refused_window(const stream::Stream& stream) {
  for (const stream::Instance& inst : stream.instances) {
    const auto r = inst.model.visit([](const auto& m) -> std::optional<stream::BudgetRefusal> {
      if constexpr (kinds::HasWindow<std::remove_cvref_t<decltype(m)>>) return marked(m.win);
      else return std::nullopt;
    });
    if (r) return r;
  }
  for (const stream::Instance& inst : stream.instances)
    if (auto r = marked(inst.resid_win)) return r;
  return std::nullopt;
}

// ---- passes --------------------------------------------------------------------------

namespace {

bool temporal_clock(const TaskContext& ctx) { return ctx.cols->clock && ctx.cols->clock->is_ns; }

std::vector<std::size_t> breaks_of(const StreamTask& task, const TaskContext& ctx, const stream::Stream& stream) {
  const bool by_session = ctx.spec->group_close && *ctx.spec->group_close == "session";
  if (!by_session || !ctx.cols->session) return {};
  return session_breaks(stream.clock.prev_session, *ctx.cols->session, task.rows.size(), task.offset);
}

// Segment s of a group's n rows, between its session breaks (one segment
// more than there are breaks): the first starts at 0 and is empty when a
// break stands at 0.
struct Segment {
  std::size_t from = 0, to = 0;
};
Segment segment_of(std::span<const std::size_t> breaks, std::size_t s, std::size_t n) {
  return {s == 0 ? 0 : breaks[s - 1], s < breaks.size() ? breaks[s] : n};
}

bool holds_notices(const stream::Stream& stream) {
  for (const stream::Instance& inst : stream.instances)
    if (!inst.loop.notices.empty()) return true;
  return false;
}

}  // namespace

Status precheck_clocks(pool::Pool& pool, std::span<const StreamTask> tasks, std::span<const TaskContext> specs) {
  // The leftmost failure is reported, whatever the threads: a failure stops
  // only the tasks after it, so every one before it is still checked.
  pool::EarliestFailure<Error> first;
  const auto check = [&](std::size_t from, std::size_t end) {
    for (std::size_t i = from; i < end && !first.skip(i); ++i) {
      const StreamTask& t = tasks[i];
      const TaskContext& ctx = specs[t.spec];
      auto fault = stream::Stream::clock_steps(t.stream->clock, *ctx.rules, *ctx.cols, t.rows, t.rows.size(),
                                               static_cast<std::size_t>(t.offset));
      if (fault) {
        first.offer(i, clock_order_refusal(*ctx.spec, *fault, temporal_clock(ctx), ctx.row_base));
        return;
      }
    }
  };
  pool::for_each_in_jobs(pool, tasks.size(), kClockCheckJobsPerThread, kClockChecksPerJob, check);
  if (auto got = first.take()) return std::move(got->second);
  return {};
}

Status precheck_windows(pool::Pool& pool, std::span<const StreamTask> tasks, std::span<const TaskContext> specs) {
  if (std::none_of(specs.begin(), specs.end(),
                   [](const TaskContext& c) { return c.prepared->windows_may_refuse; }))
    return {};
  pool::EarliestFailure<Error> first;
  pool.for_each_index(tasks.size(), [&](std::size_t i) {
    if (first.skip(i)) return;
    const StreamTask& t = tasks[i];
    const TaskContext& ctx = specs[t.spec];
    if (!ctx.prepared->windows_may_refuse) return;
    const std::size_t n = t.rows.size();
    // The same segments as the learning task: the first on the task's own
    // stream, every later one on a fresh stream.
    const std::vector<std::size_t> breaks = breaks_of(t, ctx, *t.stream);
    std::optional<stream::Stream> fresh_holder;
    for (std::size_t s = 0; s <= breaks.size(); ++s) {
      const auto [from, to] = segment_of(breaks, s, n);
      const stream::Stream* stream = t.stream;
      if (s > 0) {
        auto made = t.stream->fresh(*ctx.spec);
        if (!made.ok()) return;
        fresh_holder.emplace(std::move(made).value());
        stream = &*fresh_holder;
      }
      if (to == from) continue;
      auto refused = stream->run_group(*ctx.spec, *ctx.rules, *ctx.cols, t.rows.subspan(from, to - from),
                                       to - from, static_cast<std::size_t>(t.offset + from));
      if (refused) {
        first.offer(i, window_budget_refusal(*ctx.spec, *t.key, refused->refused_bytes, refused->every));
        return;
      }
    }
  });
  if (auto got = first.take()) return std::move(got->second);
  return {};
}

TaskJobs plan_jobs(std::span<const std::pair<std::size_t, std::size_t>> tasks, std::span<const TaskContext> specs,
                   std::size_t threads) {
  const std::size_t n_specs = specs.size();
  auto block_of = [&](std::size_t spec) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, specs[spec].prepared->block_rows));
  };
  auto packable = [&](std::size_t rows, std::size_t spec) {
    return rows <= kPackedTaskRows && rows <= block_of(spec);
  };
  // A spec's packs: up to a block's rows, but at least four jobs a thread
  // of its small tasks' rows; and as its small rows run out, a pack takes no
  // more than a share of those left, so that its last packs, taken last,
  // are short (each thread's last job then ends near the others').
  std::vector<std::size_t> small(n_specs, 0);
  for (const auto& [rows, spec] : tasks)
    if (packable(rows, spec)) small[spec] += rows;
  std::vector<std::size_t> cap(n_specs, 0);
  const std::size_t ways = 4 * std::max<std::size_t>(1, threads);
  const std::size_t tail_ways = kTailPacksPerThread * std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < n_specs; ++i)
    cap[i] = std::min(block_of(i), std::max(kMinPackRows, (small[i] + ways - 1) / ways));

  TaskJobs out;
  std::vector<std::size_t> job_of(tasks.size());
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> open(n_specs, kNone), open_cap(n_specs, 0);
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const auto [rows, spec] = tasks[t];
    if (!packable(rows, spec)) {
      job_of[t] = out.jobs.size();
      out.jobs.push_back({0, 1, spec, false, rows});
      continue;
    }
    std::size_t& o = open[spec];
    if (o == kNone || out.jobs[o].rows + rows > open_cap[spec]) {
      o = out.jobs.size();
      out.jobs.push_back({0, 0, spec, true, 0});
      open_cap[spec] = std::min(cap[spec], std::max(kMinPackRows, (small[spec] + tail_ways - 1) / tail_ways));
    }
    job_of[t] = o;
    ++out.jobs[o].end;
    out.jobs[o].rows += rows;
    small[spec] -= rows;
  }
  // Counts to places: each job's tasks in task order.
  std::size_t sum = 0;
  for (TaskJobs::Job& j : out.jobs) {
    const std::size_t count = j.end;
    j.begin = sum;
    j.end = sum;
    sum += count;
  }
  out.tasks.resize(tasks.size());
  for (std::size_t t = 0; t < tasks.size(); ++t) out.tasks[out.jobs[job_of[t]].end++] = t;
  out.order.resize(out.jobs.size());
  std::iota(out.order.begin(), out.order.end(), std::size_t{0});
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](std::size_t a, std::size_t b) { return out.jobs[a].rows > out.jobs[b].rows; });
  return out;
}

void job_block_requests(const TaskJobs& plan, const TaskJobs::Job& job, std::span<const StreamTask> tasks,
                        const TaskContext& ctx, std::vector<BlockSupply::Request>& out) {
  const stream::OutputShape* shape = &ctx.prepared->shape;
  if (job.packed) {
    out.push_back({shape, job.rows});
    return;
  }
  // As run_stream cuts its task: segments between session changes, each a
  // block's rows at a time.
  const std::uint64_t b = std::max<std::uint64_t>(1, ctx.prepared->block_rows);
  for (std::size_t k = job.begin; k < job.end; ++k) {
    const StreamTask& task = tasks[plan.tasks[k]];
    const std::size_t n = task.rows.size();
    const std::vector<std::size_t> breaks = breaks_of(task, ctx, *task.stream);
    for (std::size_t s = 0; s <= breaks.size(); ++s) {
      const auto [from, to] = segment_of(breaks, s, n);
      for (std::size_t pos = from; pos < to; pos += static_cast<std::size_t>(std::min<std::uint64_t>(b, to - pos)))
        out.push_back({shape, std::min<std::uint64_t>(b, to - pos)});
    }
  }
}

void job_block_requests(const TaskJobs& plan, const TaskJobs::Job& job, std::span<const ScoreTask> tasks,
                        const TaskContext& ctx, std::vector<BlockSupply::Request>& out) {
  const stream::OutputShape* shape = &ctx.prepared->shape;
  if (job.packed) {
    out.push_back({shape, job.rows});
    return;
  }
  for (std::size_t k = job.begin; k < job.end; ++k) out.push_back({shape, tasks[plan.tasks[k]].rows.size()});
}

namespace {

// A long task of a stream with delayed labels may release many rows at once
// (a block's, under several instances): the stream takes the longest list of
// slots at hand.
void borrow_release_slots(stream::Stream& stream, std::size_t rows) {
  if (!stream.label_delay_units || rows <= kKeptReleaseSlots) return;
  std::vector<stream::PendingRow> slots = process_spares().take_release_slots();
  if (slots.size() > stream.released_rows.size()) std::swap(slots, stream.released_rows);
  process_spares().give_release_slots(std::move(slots));
}

// After the task, a list longer than the stream keeps goes back to the
// spares, where a bound holds for every bank together.
void return_release_slots(stream::Stream& stream) {
  if (stream.released_rows.capacity() <= kKeptReleaseSlots) return;
  process_spares().give_release_slots(std::exchange(stream.released_rows, {}));
}

}  // namespace

TaskResult run_stream(const StreamTask& task, const TaskContext& ctx, pool::Pool& pool, BlockSupply::Job& blocks,
                      const PackSlot* pack) {
  TaskResult result;
  const spec::Spec& spec = *ctx.spec;
  const std::size_t n = task.rows.size();
  const std::vector<std::size_t> breaks = breaks_of(task, ctx, *task.stream);
  stream::Stream& stream = *task.stream;
  const stream::PreparedSpec& facts = *ctx.prepared;
  borrow_release_slots(stream, n);
  struct GiveBack {
    stream::Stream& stream;
    ~GiveBack() { return_release_slots(stream); }
  } give_back{stream};
  for (std::size_t s = 0; s <= breaks.size(); ++s) {
    const auto [from, to] = segment_of(breaks, s, n);
    if (s > 0) {
      // The session ended: keep its report and start the group over.
      std::vector<ClosedRow> rows = closed_rows(ctx.spec_index, spec, *task.key, stream, task.rows[from]);
      result.closed.insert(result.closed.end(), std::make_move_iterator(rows.begin()),
                           std::make_move_iterator(rows.end()));
      auto made = stream.fresh(spec);
      if (!made.ok()) core::invariant_breach("the spec built this stream once");
      stream = std::move(made).value();
    }
    if (to == from) continue;
    const std::size_t b = static_cast<std::size_t>(facts.block_rows);
    for (std::size_t pos = from; pos < to;) {
      // A packed task's rows fit in one step: it has no more than a block's.
      const std::size_t v = pack ? to - pos : std::min(b, to - pos);
      stream::OutputRows own;
      if (!pack) own = blocks.get(facts.shape, v);
      stream::OutputRows& out = pack ? *pack->block : own;
      const std::uint64_t at = pack ? pack->at + pos : 0;
      auto fault = stream.learn_chunk(spec, *ctx.rules, *ctx.cols, task.rows.subspan(pos, v), v,
                                      static_cast<std::size_t>(task.offset + pos), out, pos + v == n, pool, at);
      if (fault) {
        result.entries.push_back(
            {task.spec, {}, clock_order_refusal(spec, *fault, temporal_clock(ctx), ctx.row_base)});
        return result;
      }
      for (std::uint64_t r = at + v; r-- > at;) {
        if (out.emitted[r] == 0) continue;
        if (!stream.last_row) stream.last_row.emplace();
        take_last_row(*stream.last_row, out, r);
        break;
      }
      if (!pack) result.entries.push_back({task.spec, std::move(own), std::nullopt});
      // Only a refuse budget marks a window over it.
      if (facts.windows_may_refuse) {
        if (auto refused = find_refused_window(stream)) {
          result.entries.push_back(
              {task.spec, {}, window_budget_refusal(spec, *task.key, refused->refused_bytes, refused->every)});
          return result;
        }
      }
      pos += v;
    }
    if (ctx.session_labels) {
      const auto label = ctx.session_labels->at(static_cast<std::size_t>(task.rows[to - 1]));
      stream.last_session = label ? std::optional<std::string>(std::string(*label)) : std::nullopt;
    }
  }
  result.notices = holds_notices(stream);
  return result;
}

OutputEntry score_stream(const ScoreTask& task, const TaskContext& ctx, pool::Pool& pool,
                         BlockSupply::Job& blocks, const PackSlot* pack) {
  const stream::Stream& stream = *task.stream;
  const std::size_t n = task.rows.size();
  if (pack) {
    stream.score_chunk(*ctx.spec, *ctx.rules, *ctx.cols, task.rows, n, static_cast<std::size_t>(task.offset),
                       *pack->block, pool, pack->at);
    return {task.spec, {}, std::nullopt};
  }
  stream::OutputRows out = blocks.get(ctx.prepared->shape, n);
  stream.score_chunk(*ctx.spec, *ctx.rules, *ctx.cols, task.rows, n, static_cast<std::size_t>(task.offset),
                     out, pool);
  return {task.spec, std::move(out), std::nullopt};
}

}  // namespace kestrune::bank::run
