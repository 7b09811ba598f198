// Clock steps, label delays and the learning of one block of a group's rows.
#include <cmath>
#include <limits>

#include "bank/stream/row_bound.h"
#include "bank/stream/stream.h"
#include "bank/tuning.h"
#include "core/kernels/thread_scratch.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::stream {

namespace {

// Whether `now` reads earlier than `prev`. Two nanosecond instants are compared as integers, since
// a double holds whole numbers exactly only up to 2^53 and could round two close instants to one
// value. When either side is in clock units, both are compared in clock units. A NaN reading is
// never earlier.
bool goes_back(const core::ClockInstant& now, const core::ClockInstant& prev) {
  using K = core::ClockInstant::Kind;
  if (now.kind == K::Ns && prev.kind == K::Ns) return now.ns < prev.ns;
  const double a = now.kind == K::Ns ? core::ns_to_clock_units(now.ns) : now.f64;
  const double b = prev.kind == K::Ns ? core::ns_to_clock_units(prev.ns) : prev.f64;
  return a < b;
}

// Builds the fault from the step's outcome and the two readings around it. `prev` has to be the
// reading taken before the step. `back_ns` is filled only when both readings are nanosecond
// instants.
ClockStepFault fault_of(const core::StepOutcome& o, const std::optional<core::ClockInstant>& prev,
                        const std::optional<core::ClockInstant>& now, std::uint64_t row_index) {
  ClockStepFault f;
  using K = core::ClockInstant::Kind;
  // The subtraction is done in 128 bits because the difference of two 64-bit instants can overflow
  // 64 bits.
  if (prev && now && prev->kind == K::Ns && now->kind == K::Ns)
    f.back_ns = static_cast<__int128>(prev->ns) - static_cast<__int128>(now->ns);
  f.small_jump = o.late_row;
  // A step back has a negative `dt`, so a `dt` of -3 is reported as 3 units back. For other
  // refusals these two fields stay 0 and `raw_step` alone carries the step.
  if (o.late_row) {
    f.back_units = -o.dt;
    f.min_backwards_jump = o.min_jump;
  }
  f.raw_step = o.dt;
  f.row_index = row_index;
  return f;
}

// Features and weight decide whether a row can be used. Targets play no part: a row without a
// label is still usable, and its label is stored as absent if it waits in the queue.
bool row_is_usable(const ChunkColumns& cols, std::size_t p) {
  const std::span<const double> x = cols.feature_row(p);
  return row_within_bound(x.data(), x.size()) && (!cols.weights || is_valid_value((*cols.weights)[p]));
}

// Copies due rows to released[n_released...]: both the queue's slot and the
// buffer's entry keep their storage for the rows that come later.
void release_front(SlotRing<PendingRow>& pending, std::vector<PendingRow>& released,
                   std::size_t& n_released, std::vector<RowEvent>& out, bool all) {
  // Stops at the first row that is not due. Rows join at the back with the same delay and are
  // counted down together, so while steps are not negative the front is due first. A remaining of
  // exactly 0 is due, and the negated test makes NaN due too.
  while (!pending.empty() && (all || !(pending.front().remaining > 0.0))) {
    RowEvent ev;
    // The event refers to its row by index into `released`. `out_row`, `x_row` and `write_output`
    // keep their defaults, because the row was already scored when it arrived and now only learns.
    ev.pending = n_released;
    // The row learns with the clock step it had on arrival, not with the time it spent waiting.
    ev.dt = pending.front().d_clock;
    ev.w = pending.front().w;
    ev.has_row = 1;
    ev.learn = 1;
    if (n_released == released.size()) released.emplace_back();
    released[n_released] = pending.front();
    ++n_released;
    pending.pop_front();
    out.push_back(ev);
  }
}

// The events with usable rows held until their labels are due and the due
// pending rows released, into `out` (its storage reused); the released rows
// sit at the front of `released`.
std::span<const PendingRow> delay_labels(double label_delay_units, SlotRing<PendingRow>& pending,
                                         std::span<const RowEvent> events, std::vector<RowEvent>& out,
                                         const ChunkColumns& cols, std::size_t n_targets,
                                         std::vector<PendingRow>& released) {
  std::size_t n_released = 0;
  out.clear();
  // Each row is held once and released at most once: one allocation.
  out.reserve(2 * events.size() + pending.size());
  for (const RowEvent& ev : events) {
    const bool breaks = ev.clock_break || ev.break_kind;
    // A row that cannot be used still acts on the queue through its flags: a reset drops the
    // waiting rows unlearned, a break releases them all, and otherwise the queue is untouched,
    // with no time taken off. Released rows go into `out` ahead of the event itself, so they are
    // learned before it is handled.
    if (!ev.has_row) {
      if (ev.reset)
        pending.clear();
      else if (breaks)
        release_front(pending, released, n_released, out, true);
      out.push_back(ev);
      continue;
    }
    if (ev.reset) {
      pending.clear();
    } else {
      // With a delay of 2 and steps of 1, a row enters with 2, drops to 1 at the next row and to 0
      // at the one after, where it is released ahead of that row's own event. With a delay of 0 a
      // row still waits for the next one, since the release runs before the new row is queued.
      for (PendingRow& pr : pending) pr.remaining -= ev.dt;
      release_front(pending, released, n_released, out, breaks);
    }
    // The division comes first so that the product below cannot wrap: past it, (x_row + 1) *
    // n_features fits in 64 bits. It also catches an `x_row` left at kNoIndex, even with no
    // features.
    if (ev.x_row >= kNoIndex / (cols.n_features + 1) ||
        (ev.x_row + 1) * cols.n_features > cols.features.size())
      stream_internal_error("internal error: a feature row outside the chunk");
    for (std::size_t t = 0; t < n_targets && t < cols.targets.size(); ++t)
      if (ev.x_row >= cols.targets[t].size()) stream_internal_error("internal error: a target outside the chunk");
    // Every field is written: the slot may hold an earlier row.
    PendingRow& row = pending.push_slot();
    row.remaining = label_delay_units;
    row.d_clock = ev.dt;
    row.w = ev.w;
    const auto x = cols.feature_row(ev.x_row);
    row.xs.assign(x.begin(), x.end());
    row.ys.clear();
    // `ys` always gets `n_targets` entries. A target with no column reads as NaN, and NaN,
    // infinite or oversized values are stored as absent.
    for (std::size_t t = 0; t < n_targets; ++t) {
      const double v = t < cols.targets.size() ? cols.targets[t][ev.x_row] : std::nan("");
      row.ys.push_back(is_valid_value(v) ? std::optional<double>(v) : std::nullopt);
    }
    // The arriving row stays in the list with its output row, marked to be held and not learned.
    // Its learning comes from the later event made in release_front.
    RowEvent held = ev;
    held.learn = 0;
    held.hold = 1;
    out.push_back(held);
  }
  // The span is taken only now because `released` may have moved while growing. Entries past
  // `n_released` are leftovers from earlier calls and must not be read.
  return std::span<const PendingRow>(released.data(), n_released);
}

// Whether no reading of rows [start, start + n) of the clock is below the
// one before it or not finite: then no step between two of them can be
// refused. The full check decides when this says no (a step back across a
// session change or under reset_state may still pass).
bool clock_never_back(const ClockColumn& c, std::size_t start, std::size_t n) {
  // Starts at the second row, since the first has no predecessor here and refusal_among steps it
  // separately. Readings 5, 7, 6 give false. A NaN fails the comparison, so it also sends the
  // caller to the full check. Zero or one row gives true.
  bool ok = true;
  if (c.is_ns) {
    for (std::size_t p = start + 1; p < start + n; ++p) ok &= c.ns[p] >= c.ns[p - 1];
  } else {
    for (std::size_t p = start + 1; p < start + n; ++p)
      ok &= (c.f64[p] >= c.f64[p - 1]) & (std::fabs(c.f64[p]) <= std::numeric_limits<double>::max());
  }
  return ok;
}

}  // namespace

// Looks for a refused step without changing anything: the clock state passed in is only copied
// further down. Returns the first fault, or nothing when there is no clock column.
std::optional<ClockStepFault> Stream::clock_steps(const core::ClockState& clock,
                                                  const core::ClockParams& rules,
                                                  const ChunkColumns& cols,
                                                  std::span<const std::uint64_t> row_numbers,
                                                  std::size_t n, std::size_t start) {
  if (!cols.holds_rows(start, n) || row_numbers.size() < n)
    stream_internal_error("internal error: rows outside the chunk's columns");
  if (!cols.clock) return std::nullopt;
  if (rules.on_clock_reset == core::OnClockReset::reset_state && !(rules.min_backwards_jump > 0.0))
    return std::nullopt;
  return refusal_among(clock, rules, cols, row_numbers, n, start);
}

std::optional<ClockStepFault> Stream::refusal_among(const core::ClockState& clock,
                                                    const core::ClockParams& rules,
                                                    const ChunkColumns& cols,
                                                    std::span<const std::uint64_t> row_numbers,
                                                    std::size_t n, std::size_t start) {
  if (!cols.clock || n == 0) return std::nullopt;
  // The first row steps from the stream's own clock; the others, from the
  // row before them, need the full check only when one goes back.
  if (auto fault = first_refusal(clock, rules, cols, row_numbers, 1, start)) return fault;
  if (clock_never_back(*cols.clock, start, n)) return std::nullopt;
  // Starts over from the first row with a fresh copy of the clock, because the one-row check kept
  // no state. Only a block whose clock goes back or is not finite pays for this second pass.
  return first_refusal(clock, rules, cols, row_numbers, n, start);
}

std::optional<ClockStepFault> Stream::first_refusal(const core::ClockState& clock,
                                                    const core::ClockParams& rules,
                                                    const ChunkColumns& cols,
                                                    std::span<const std::uint64_t> row_numbers,
                                                    std::size_t n, std::size_t start) {
  core::ClockState copy = clock;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = start + k;
    // Read before the step, which moves the copy on to the current reading; the fault needs both.
    const auto prev = copy.prev_clock;
    const auto now = cols.clock_at(p);
    // Whether a step is applied changes no refusal.
    const core::StepOutcome o = copy.step(rules, now, cols.session_at(p), true, false);
    // `row_numbers` is indexed by `k` but the columns by `p`: the columns hold the whole chunk,
    // while the row numbers begin at this group's first row.
    if (o.refused) return fault_of(o, prev, now, row_numbers[k]);
  }
  return std::nullopt;
}

// Steps rows [k0, k1) and appends one event per row to `st.events`. The clock and the count of
// usable rows carry over in `st`, so consecutive calls give the same events as one call over the
// whole range. A refusal leaves `st` partly advanced, so callers copy it back to the stream only
// after success.
std::optional<ClockStepFault> Stream::step_rows(SteppedRows& st, std::uint32_t coef_every,
                                                const core::ClockParams& rules, const ChunkColumns& cols,
                                                std::span<const std::uint64_t> row_numbers,
                                                std::size_t n, std::size_t start, std::size_t k0,
                                                std::size_t k1, bool last, std::uint64_t out_row0) {
  const bool unclocked = !cols.clock && !cols.session;
  for (std::size_t k = k0; k < k1; ++k) {
    const std::size_t p = start + k;
    const bool usable = row_is_usable(cols, p);
    const double w = cols.weights ? (*cols.weights)[p] : 1.0;
    const auto prev = st.clock.prev_clock;
    const auto now = cols.clock_at(p);
    // Has to be worked out before the step below replaces the previous reading.
    const bool back = prev && now && goes_back(*now, *prev);
    const core::StepOutcome o = unclocked ? st.clock.step_unclocked(rules, usable)
                                          : st.clock.step(rules, now, cols.session_at(p), usable, false);
    if (o.refused) return fault_of(o, prev, now, row_numbers[k]);
    if (usable) ++st.rows_seen;
    // Written in place: an event built aside and copied in stalls the copy's
    // wide loads on the flag bytes just stored.
    RowEvent& ev = st.events.emplace_back();
    // The two indices have different origins: with `start` 10, `out_row0` 4 and `k` 2, the event
    // writes output row 6 and reads column row 12.
    ev.out_row = out_row0 + k;
    ev.x_row = p;
    ev.dt = o.step;
    ev.w = w;
    ev.reset = o.reset;
    // A session change that also resets shows here only as `reset`, while `clock_break` is set for
    // either. A backward reading across a session change is not flagged as `clock_back`.
    ev.session_change = o.session_changed && !o.reset;
    ev.clock_break = o.session_changed;
    ev.clock_back = back && !o.session_changed;
    ev.break_kind = o.capped;
    ev.has_row = usable;
    // `rows_seen` counts usable rows over the stream's life, not the chunk's: with `coef_every` 3
    // and 4 rows seen before, the second usable row here emits. The `last` test compares with `n`,
    // not `k1`, so the end of a stretch does not force an emission.
    ev.emit_coef = usable && ((last && k + 1 == n) ||
                              (coef_every > 0 && st.rows_seen % coef_every == 0));
    ev.write_output = 1;
    ev.learn = 1;
    ev.hold = 0;
  }
  return std::nullopt;
}

// Works on copies of the clock and row count and leaves the stream unchanged, which lets run_group
// use it for a dry run. A caller that goes on to learn must store both back itself.
std::variant<SteppedRows, ClockStepFault> Stream::row_steps(
    std::uint32_t coef_every, const core::ClockParams& rules, const ChunkColumns& cols,
    std::span<const std::uint64_t> row_numbers, std::size_t n, std::size_t start, bool last,
    std::uint64_t out_row0) const {
  if (!cols.holds_rows(start, n) || row_numbers.size() < n)
    stream_internal_error("internal error: rows outside the chunk's columns");
  SteppedRows out;
  out.clock = clock;
  out.rows_seen = rows_seen;
  out.events.reserve(n);
  if (auto fault = step_rows(out, coef_every, rules, cols, row_numbers, n, start, 0, n, last, out_row0))
    return *fault;
  return out;
}

// Without a delay the events stay as they are and the result is empty. Otherwise `pending` is
// changed in place, so a dry run must pass a copy, and the returned span points into `released`,
// which must outlive it unchanged.
std::span<const PendingRow> Stream::apply_label_delay(std::optional<double> label_delay_units,
                                                      SlotRing<PendingRow>& pending,
                                                      std::vector<RowEvent>& events,
                                                      const ChunkColumns& cols, std::size_t n_targets,
                                                      std::vector<PendingRow>& released) {
  if (!label_delay_units) return {};
  std::vector<RowEvent> out;
  const auto got = delay_labels(*label_delay_units, pending, events, out, cols, n_targets, released);
  events = std::move(out);
  return got;
}

// The run keeps pointers to the instance, spec and pool, so all three must stay in place while it
// is used; `instances` must not grow or move in the meantime.
InstanceRun learning_run(Instance& inst, const spec::Spec& spec, const OutputRange& out,
                         std::uint64_t width, std::uint64_t rows, pool::Pool& pool) {
  InstanceRun run;
  run.spec = &spec;
  run.learner = &inst;
  run.model = &inst.model;
  run.decay = inst.decay;
  run.loop = &inst.loop;
  run.out = out;
  run.width = width;
  run.rows = rows;
  run.shards = shards_of(spec, inst.model, pool);
  run.pool = &pool;
  run.has_residuals = spec::has_residuals(spec.model.tag());
  return run;
}

// Runs a single instance over the block, a stretch at a time: step the clock, store it, delay
// labels, then learn. Stream state advances with each stretch, which is why the clock must be
// checked for the whole block first.
std::optional<ClockStepFault> Stream::learn_stretches(const spec::Spec& spec,
                                                      const core::ClockParams& rules,
                                                      const ChunkColumns& cols,
                                                      std::span<const std::uint64_t> row_numbers,
                                                      std::size_t n, std::size_t start, OutputRows& out,
                                                      bool last, pool::Pool& pool, std::uint64_t at) {
  if (!cols.holds_rows(start, n))
    stream_internal_error("internal error: rows outside the chunk's columns");
  // Only a clock column can refuse a step: its rows are checked before the
  // first stretch learns, so that a refusal leaves the stream as it was.
  if (auto fault = refusal_among(clock, rules, cols, row_numbers, n, start)) return fault;
  const bool drift_reset = spec.drift_action && *spec.drift_action == "reset";
  SummaryFeed feed{summary ? &*summary : nullptr, spec.features.size(), spec.targets.size()};
  InstanceRun run = learning_run(instances[0], spec, output_range(out, 0, 1), out.width, out.row_count(), pool);
  SteppedRows st;
  st.clock = clock;
  st.rows_seen = rows_seen;
  // The events' and delayed events' lists are the thread's: a stream visited
  // for a row or two would otherwise allocate them per visit. A thread keeps
  // back no more than a few stretches' worth: a stream releasing many
  // delayed rows at once makes a long list that is freed after it.
  struct Lists {
    std::vector<RowEvent> events, delayed;
  };
  Lists& lists = core::thread_scratch<Lists>();
  struct Borrow {
    std::vector<RowEvent>& mine;
    std::vector<RowEvent>& theirs;
    // The swap lends the thread's storage to the local list, and the destructor hands it back even
    // when an exception leaves the function.
    Borrow(std::vector<RowEvent>& m, std::vector<RowEvent>& t) : mine(m), theirs(t) { std::swap(mine, theirs); }
    ~Borrow() {
      std::swap(mine, theirs);
      // Swapping with an empty vector frees the memory; `clear` would keep the capacity.
      if (theirs.capacity() > 4 * kStretchRows) std::vector<RowEvent>().swap(theirs);
    }
  };
  std::vector<RowEvent> delayed;  // the stretch's events after delaying labels
  // Declared after the lists they borrow for, so they are destroyed first and swap back while
  // those lists still exist.
  const Borrow events_borrow(st.events, lists.events), delayed_borrow(delayed, lists.delayed);
  st.events.reserve(std::min(kStretchRows, n));
  for (std::size_t k0 = 0; k0 < n;) {
    const std::size_t k1 = k0 + std::min(kStretchRows, n - k0);
    st.events.clear();
    if (step_rows(st, spec.coef_every, rules, cols, row_numbers, n, start, k0, k1, last, at))
      stream_internal_error("internal error: a clock step refused after its rows were checked");
    // Only usable rows are marked as emitted. This reads the events before labels are delayed, so
    // each output row appears once and no released row is among them.
    for (const RowEvent& ev : st.events)
      if (ev.has_row) {
        if (ev.out_row >= out.emitted.size()) stream_internal_error("internal error: an output row outside the block");
        out.emitted[ev.out_row] = 1;
      }
    clock = st.clock;
    rows_seen = st.rows_seen;
    std::span<const RowEvent> events = st.events;
    std::span<const PendingRow> released;
    if (label_delay_units) {
      // `released` points into `released_rows`, which the next stretch overwrites, so run_rows
      // below has to finish with it first.
      released = delay_labels(*label_delay_units, pending, st.events, delayed, cols, spec.targets.size(),
                              released_rows);
      events = delayed;
    }
    run_rows(run, events, cols, released, min_periods, drift_reset, summary ? &feed : nullptr, k1 == n);
    k0 = k1;
  }
  return std::nullopt;
}

std::optional<ClockStepFault> Stream::learn_chunk(const spec::Spec& spec,
                                                  const core::ClockParams& rules,
                                                  const ChunkColumns& cols,
                                                  std::span<const std::uint64_t> row_numbers,
                                                  std::size_t n, std::size_t start, OutputRows& out,
                                                  bool last, pool::Pool& pool, std::uint64_t at) {
  // Written as a subtraction so that `at + n` cannot overflow: with 10 rows in the buffer and `n`
  // 4, `at` may be at most 6.
  if (row_numbers.size() < n || out.row_count() < n || out.row_count() - n < at)
    stream_internal_error("internal error: rows outside the block's buffer");
  place_row_numbers(out, row_numbers.first(n), at);
  const bool drift_reset = spec.drift_action && *spec.drift_action == "reset";
  // One instance walks the block in stretches.
  if (instance_count() == 1)
    return learn_stretches(spec, rules, cols, row_numbers, n, start, out, last, pool, at);
  auto stepped = row_steps(spec.coef_every, rules, cols, row_numbers, n, start, last, at);
  // All rows have been stepped on a copy by now, so returning here leaves the stream's clock, row
  // count and pending rows as they were.
  if (auto* fault = std::get_if<ClockStepFault>(&stepped)) return *fault;
  SteppedRows& st = std::get<SteppedRows>(stepped);
  std::vector<RowEvent>& events = st.events;
  for (const RowEvent& ev : events)
    if (ev.has_row) {
      if (ev.out_row >= out.emitted.size()) stream_internal_error("internal error: an output row outside the block");
      out.emitted[ev.out_row] = 1;
    }
  clock = st.clock;
  rows_seen = st.rows_seen;

  const std::span<const PendingRow> released =
      apply_label_delay(label_delay_units, pending, events, cols, spec.targets.size(), released_rows);
  const std::size_t n_inst = instance_count();
  // Needed only when a drift tracker exists and the spec asks for a reset; otherwise no instance
  // affects another and they can run independently.
  const bool lockstep = trackers.drift && drift_reset && n_inst > 1;
  // One instance takes the summary along in its row loop.
  SummaryFeed feed{summary ? &*summary : nullptr, spec.features.size(), spec.targets.size()};
  const bool feed_in_loop = summary && n_inst == 1 && !lockstep;
  if (summary && !feed_in_loop)
    summary_add_block(*summary, cols, events, spec.features.size(), spec.targets.size());

  std::vector<OutputRange> ranges = split_output(out, n_inst);
  std::vector<InstanceRun> runs;
  runs.reserve(n_inst);
  for (std::size_t i = 0; i < n_inst; ++i)
    runs.push_back(learning_run(instances[i], spec, ranges[i], out.width, out.row_count(), pool));

  if (lockstep) {
    // Lockstep: a drift in any instance restarts all of them before the next row.
    for (std::size_t e = 0; e < events.size(); ++e) {
      bool fired = false;
      // run_rows stands to the left of `||` so that it runs for every instance. The other way
      // round, the first drift would keep the remaining instances from learning this event.
      for (InstanceRun& run : runs)
        fired = run_rows(run, std::span(events).subspan(e, 1), cols, released, min_periods, false) ||
                fired;
      // Resets wait until all instances have taken the event, and then include those that saw no
      // drift.
      if (fired)
        for (InstanceRun& run : runs) reset_instance(run);
    }
  } else if (n_inst == 1) {
    run_rows(runs[0], events, cols, released, min_periods, drift_reset, feed_in_loop ? &feed : nullptr);
  } else {
    // Each task works on its own run and instance; the events, columns and released rows are
    // shared and only read. Drift reset is passed as false because a block that needs it took the
    // lockstep branch.
    pool.for_each_index(n_inst, [&](std::size_t i) {
      run_rows(runs[i], events, cols, released, min_periods, false);
    });
  }
  return std::nullopt;
}

}  // namespace kestrune::bank::stream
