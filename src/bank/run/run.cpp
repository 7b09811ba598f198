#include "bank/run/run.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "bank/run/assemble.h"
#include "bank/input/spec_inputs.h"
#include "bank/group/group_key.h"
#include "bank/group/group_split.h"
#include "bank/group/kept_splits.h"
#include "bank/group/key_text.h"
#include "bank/tuning.h"
#include "pool/pool.h"
#include "bank/run/run_tasks.h"
#include "bank/kinds/live_kinds.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::run {

using Clock = std::chrono::steady_clock;
using Arrays = std::vector<arrow::OwnedArray>;

Error stopped_bank_error(const std::string& reason) {
  return Error::compute(
      "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its "
      "state holds rows whose output was never returned; rebuild it from its last save. The refusal "
      "was: " +
      reason);
}

Status check_run_entry(const Bank& bank, std::uint64_t row_base, std::uint64_t height) {
  if (bank.stopped) return stopped_bank_error(*bank.stopped);
  if (height > 0 && height - 1 > std::numeric_limits<std::uint64_t>::max() - row_base)
    return Error::compute(fmt::format("row_base {} leaves no room for a chunk of {} rows", row_base, height));
  return {};
}

Status check_output_names(std::span<const spec::Spec> specs, std::span<const std::string> columns) {
  for (const spec::Spec& s : specs)
    for (const std::string& c : columns)
      if (s.name == c)
        return Error::duplicate(fmt::format(
            "spec {} has the same name as an input column; the output struct would replace it. "
            "Rename the spec.",
            unicode::quoted(s.name)));
  return {};
}

std::string timing_line(std::uint64_t rows, double extract_ms, double group_ms, double process_ms,
                        double assemble_ms, double total_ms) {
  const double per_second = static_cast<double>(rows) / (total_ms / 1000.0);
  return fmt::format(
      "KESTRUNE_TIMING rows={} extract={:.1f}ms group={:.1f}ms process={:.1f}ms assemble={:.1f}ms "
      "total={:.1f}ms ({} rows/s)",
      rows, extract_ms, group_ms, process_ms, assemble_ms, total_ms, core::message_number(per_second));
}

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  if (ns <= 0) return 0.0;
  const double whole = static_cast<double>(ns / 1000000000);
  const double frac = static_cast<double>(ns % 1000000000) / 1e9;
  return (whole + frac) * 1000.0;
}

// Straight to file descriptor 2: no buffering of ours between the run and
// the process's standard error.
void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

using Splits = std::vector<group::GroupSplit>;

// The entry both runs share, in this order: the entry checks, the output
// names, the group split.
Result<Splits> enter_run(const Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool) {
  KS_TRY(check_run_entry(bank, chunk.row_base, chunk.height));
  KS_TRY(check_output_names(bank.specs, chunk.names));
  Splits splits = group::take_splits(bank.specs.size());
  KS_TRY(split_all_groups(splits, chunk, bank.specs, pool));
  return splits;
}

std::string group_column_text(const spec::Spec& spec) {
  return unicode::quoted(spec.group ? *spec.group : std::string());
}

// A key as these messages show it: shortened as any quoted input, so a huge
// key gives no huge message.
std::string shown_key(const group::GroupKey& key) { return unicode::shortened(key.fmt()); }

// The checks of group_close = "monotone": key kind against the mark, null
// keys, key order and the mark itself. Sets key_integer as it goes.
Status check_monotone(Bank& bank, const input::ChunkColumns& chunk, const Splits& splits) {
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    const spec::Spec& spec = bank.specs[i];
    if (!spec::closes_monotone(spec)) continue;
    const std::string name = unicode::quoted(spec.name);
    group::KeyKind kind = group::KeyKind::Text;
    if (spec.group) {
      KS_ASSIGN(const input::ColumnReading* const found,
                input::find_key_column(chunk, spec, "group", *spec.group));
      const auto k = found->kind();
      if (k == input::ColumnReading::Kind::IntKey || k == input::ColumnReading::Kind::UIntKey)
        kind = group::KeyKind::Integer;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(kind);
    if (bank.key_integer[i] == group::kKeyKindUnset || !bank.high_water[i] || bank.key_integer[i] == byte) {
      bank.key_integer[i] = byte;
    } else {
      const group::KeyKind saved = bank.key_integer[i] == 1 ? group::KeyKind::Integer : group::KeyKind::Text;
      return Error::compute(fmt::format(
          "spec {}: the high-water key {} was saved under a {} group column {} and this chunk's is "
          "{}; the two order keys differently, so the mark cannot be honoured",
          name, shown_key(*bank.high_water[i]), key_kind_word(saved), group_column_text(spec),
          key_kind_word(kind)));
    }
    const group::GroupSplit& groups = splits[i];
    if (groups.size() == 0) continue;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!groups.keys[g].is_null()) continue;
      return Error::compute(fmt::format(
          "spec {}: row {} has a null group; group_close = \"monotone\" orders the keys, and a null "
          "has no place in that order (a null key is an ordinary group under group_close = "
          "\"session\")",
          name, chunk.row_base + groups.rows_of(g).front()));
    }
    // Where the key changes from one row to the next it must not go down.
    std::vector<std::uint32_t> label(chunk.height);
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (const std::uint64_t p : groups.rows_of(g)) label[p] = static_cast<std::uint32_t>(g);
    for (std::size_t p = 1; p < chunk.height; ++p) {
      if (label[p] == label[p - 1]) continue;
      const group::GroupKey& c = groups.keys[label[p]];
      const group::GroupKey& prev = groups.keys[label[p - 1]];
      if (cmp_group_keys(c, prev, kind) < 0)
        return Error::compute(fmt::format(
            "spec {}: row {}: group {} after group {} -- group_close = \"monotone\" needs the keys in "
            "non-decreasing order, read as numbers for an integer column and as text otherwise (sort "
            "the input by {} under that same order -- a Categorical column sorts by its physical "
            "order unless you cast it to String -- or use group_close = \"session\")",
            name, chunk.row_base + p, shown_key(c), shown_key(prev), group_column_text(spec)));
    }
    if (const auto& mark = bank.high_water[i]) {
      if (kind == group::KeyKind::Integer && (mark->is_null() || !group::key_as_integer(mark->str())))
        return Error::compute(fmt::format(
            "spec {}: the saved high-water key {} is not an integer, and the group column {} is; the "
            "state was saved under a different key column",
            name, shown_key(*mark), group_column_text(spec)));
      const group::GroupKey& first = groups.keys.front();
      if (cmp_group_keys(first, *mark, kind) < 0)
        return Error::compute(fmt::format(
            "spec {}: row {}: group {} is below {}, which this bank has already closed past; a closed "
            "group cannot be reopened",
            name, chunk.row_base + groups.rows_of(0).front(), shown_key(first), shown_key(*mark)));
    }
  }
  return {};
}

struct Inputs {
  std::vector<input::RowOrder> order_spans;
  std::vector<input::SpecInput> specs;
  std::vector<stream::ChunkColumns> views;
  std::vector<TaskContext> contexts;
};

// Whether any spec compares against another's output: its learning and
// columns wait for the first phase's columns.
bool has_comparisons(const Bank& bank) {
  return std::any_of(bank.plans.begin(), bank.plans.end(), [](const spec::SpecPlan& p) { return p.pair.has_value(); });
}

// Each spec's gather order: its split's rows, none when its groups already
// lie in order.
Inputs gather_orders(const Bank& bank, const Splits& splits) {
  Inputs in;
  const std::size_t n = bank.specs.size();
  in.order_spans.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!splits[i].in_chunk_order()) in.order_spans[i] = std::span<const std::uint64_t>(splits[i].rows);
  return in;
}

void make_contexts(const Bank& bank, const input::ChunkColumns& chunk, Inputs& in) {
  const std::size_t n = bank.specs.size();
  in.views.clear();
  in.contexts.clear();
  in.views.reserve(n);
  for (std::size_t i = 0; i < n; ++i) in.views.push_back(in.specs[i].view());
  for (std::size_t i = 0; i < n; ++i) {
    TaskContext ctx;
    ctx.spec_index = i;
    ctx.spec = &bank.specs[i];
    ctx.prepared = bank.prepared[i].get();
    ctx.rules = &bank.clock_rules[i];
    ctx.cols = &in.views[i];
    ctx.session_labels = in.specs[i].session ? in.specs[i].session->label_text() : nullptr;
    ctx.row_base = chunk.row_base;
    in.contexts.push_back(ctx);
  }
}

// Every comparison spec's targets, from its sides' phase-one arrays.
Status fill_comparison_targets(const Bank& bank, const input::ChunkColumns& chunk, Inputs& in,
                               const std::vector<std::optional<arrow::OwnedArray>>& slots) {
  bool any = false;
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    const auto& pair = bank.plans[i].pair;
    if (!pair) continue;
    KS_ASSIGN(in.specs[i].targets,
              comparison_sources(bank.specs[i], pair->first, pair->second, slots, in.order_spans[i]));
    any = true;
  }
  if (any) make_contexts(bank, chunk, in);
  return {};
}

Arrays collect_spec_columns(std::vector<std::optional<arrow::OwnedArray>>& slots) {
  Arrays out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (!s) core::invariant_breach("every spec is assembled in one of the two phases");
    out.push_back(std::move(*s));
  }
  return out;
}

void forget_new_streams(Bank& bank, const std::vector<std::pair<std::size_t, group::GroupKey>>& made) {
  for (const auto& [spec, key] : made) bank.streams[spec].erase(key);
}

// A visit of a small group waits mostly on its stream's memory, each part
// found through the one before: the stream; its instances, summary and last
// row; its models and loop state. A pack fetches them ahead, a stage a task,
// while the tasks before learn.
void fetch_lines(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(c + o, 1);
}
// A std::vector or an instance's slim list.
template <class List>
void fetch_vector(const List& v) {
  fetch_lines(v.data(), v.size() * sizeof(typename List::value_type));
}
void fetch_ahead(const stream::Stream& s, std::size_t stage) {
  switch (stage) {
    case 0: fetch_lines(&s, sizeof(stream::Stream)); break;
    case 1:
      fetch_vector(s.instances);
      if (s.summary) fetch_vector(s.summary->columns);
      if (s.last_row) fetch_lines((*s.last_row).cells().data(), (*s.last_row).cells().size() * sizeof(double));
      break;
    default:
      for (const stream::Instance& inst : s.instances) {
        inst.model.visit([](const auto& m) { fetch_lines(&m, sizeof(m)); });
        fetch_vector(inst.loop.resid_var);
        fetch_vector(inst.loop.resid_w);
      }
  }
}

// Before the task at k of a pack's [begin, end) runs: task k + d gets stage
// kFetchStages - d, and a pack's first task starts the pipeline.
// `stream_at(i)` is the stream of the task at i.
template <class StreamAt>
void fetch_pack_ahead(std::size_t k, std::size_t begin, std::size_t end, StreamAt&& stream_at) {
  if (k == begin)
    for (std::size_t d = 0; d < kFetchStages && k + d < end; ++d)
      for (std::size_t stage = 0; stage < kFetchStages - d; ++stage) fetch_ahead(stream_at(k + d), stage);
  for (std::size_t d = 1; d <= kFetchStages && k + d < end; ++d) fetch_ahead(stream_at(k + d), kFetchStages - d);
}

// Learns the tasks, job by job over the pool; on a failure the bank stops,
// naming the first failing task in task order. Each spec's list takes its
// unpacked tasks' blocks in task order, then its packs. What a job gathers
// is kept per job, not per task: a chunk of many groups has tens of
// thousands of tasks and few jobs. The tasks whose streams hold notices
// afterwards are appended to `noticed`; closed rows come in task order.
Status learn_tasks(Bank& bank, std::span<const StreamTask> tasks, const TaskJobs& plan, const Inputs& in,
                   std::vector<std::vector<stream::OutputRows>>& outputs, std::vector<ClosedRow>& closed,
                   std::vector<const StreamTask*>& noticed,
                   const std::vector<std::pair<std::size_t, group::GroupKey>>& made, BlockSupply& blocks,
                   pool::Pool& pool) {
  struct JobResult {
    std::vector<stream::OutputRows> blocks;  // the task's own, or the pack's one
    std::vector<std::pair<std::size_t, std::vector<ClosedRow>>> closed;  // by task
    std::vector<std::size_t> noticed;
    std::optional<std::pair<std::size_t, Error>> failure;  // the task that failed
  };
  std::vector<JobResult> results(plan.jobs.size());
  pool.for_each_index(plan.jobs.size(), [&](std::size_t j) {
    const TaskJobs::Job& job = plan.jobs[j];
    const TaskContext& ctx = in.contexts[job.spec];
    JobResult& out = results[j];
    stream::OutputRows pack;
    if (job.packed) pack = blocks.get(ctx.prepared->shape, job.rows);
    PackSlot slot{&pack, 0};
    for (std::size_t k = job.begin; k < job.end; ++k) {
      const std::size_t t = plan.tasks[k];
      if (job.packed)
        fetch_pack_ahead(k, job.begin, job.end,
                         [&](std::size_t i) -> const stream::Stream& { return *tasks[plan.tasks[i]].stream; });
      TaskResult r = run_stream(tasks[t], ctx, pool, blocks, job.packed ? &slot : nullptr);
      slot.at += tasks[t].rows.size();
      if (!r.closed.empty()) out.closed.emplace_back(t, std::move(r.closed));
      if (r.notices) out.noticed.push_back(t);
      TaskEntries& entries = r.entries;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].failure) {
          out.failure.emplace(t, std::move(*entries[e].failure));
          break;
        }
        out.blocks.push_back(std::move(entries[e].rows));
      }
      // The run stops at its first failure: the pack's later tasks, which
      // come after it in task order, are not reported.
      if (out.failure) break;
    }
    if (job.packed) out.blocks.push_back(std::move(pack));
  });
  std::vector<std::pair<std::size_t, std::vector<ClosedRow>>*> closing;
  for (JobResult& r : results) {
    for (auto& c : r.closed) closing.push_back(&c);
    for (std::size_t t : r.noticed) noticed.push_back(&tasks[t]);
  }
  std::sort(closing.begin(), closing.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (auto* c : closing)
    closed.insert(closed.end(), std::make_move_iterator(c->second.begin()), std::make_move_iterator(c->second.end()));
  JobResult* first_failure = nullptr;
  for (JobResult& r : results)
    if (r.failure && (!first_failure || r.failure->first < first_failure->failure->first)) first_failure = &r;
  if (first_failure) {
    forget_new_streams(bank, made);
    Error& e = first_failure->failure->second;
    bank.stopped = e.display();
    return std::move(e);
  }
  // Unpacked tasks' blocks in task order (their jobs are), then the packs.
  for (int packed = 0; packed < 2; ++packed)
    for (std::size_t j = 0; j < plan.jobs.size(); ++j)
      if (plan.jobs[j].packed == (packed == 1)) {
        std::vector<stream::OutputRows>& list = outputs[plan.jobs[j].spec];
        for (stream::OutputRows& b : results[j].blocks) list.push_back(std::move(b));
      }
  return {};
}

// Moves the notices of the learned streams that hold some to the bank, each
// named by its spec and group: by spec, then by the group's first row in
// the chunk, then by instance, each instance's in the order given. Only the
// chunk's streams can hold notices (every run takes all it made), so no
// other stream is looked at. A group the chunk closed ("monotone") is gone
// with its notices.
void move_notices(Bank& bank, std::vector<const StreamTask*>& noticed) {
  std::sort(noticed.begin(), noticed.end(), [](const StreamTask* a, const StreamTask* b) {
    return a->spec != b->spec ? a->spec < b->spec : a->offset < b->offset;
  });
  for (const StreamTask* t : noticed) {
    const spec::Spec& spec = bank.specs[t->spec];
    if (spec::closes_monotone(spec) && !bank.streams[t->spec].contains(t->key)) continue;
    const std::string group = t->key.is_null() ? std::string() : " group " + unicode::quoted(t->key.str());
    for (stream::Instance& inst : t->stream->instances) {
      std::vector<std::string>& list = inst.loop.notices;
      for (std::string& text : list)
        bank.notices.push_back(fmt::format("spec {}{}: {}", unicode::quoted(spec.name), group, text));
      list.clear();
    }
  }
}

// The phases of one learning run, as the timing line shows them; kept only
// when KESTRUNE_TIMING is set (read at every call: present means on,
// whatever the value).
struct RunTimes {
  bool on = std::getenv("KESTRUNE_TIMING") != nullptr;
  Clock::time_point start = on ? Clock::now() : Clock::time_point{};
  double group_ms = 0.0, extract_ms = 0.0, process_ms = 0.0, assemble_ms = 0.0;
};

// Adds the time of its scope to one phase of a timed run.
class PhaseTimer {
 public:
  PhaseTimer(RunTimes& times, double RunTimes::*phase)
      : times_(times), phase_(phase), start_(times.on ? Clock::now() : Clock::time_point{}) {}
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;
  ~PhaseTimer() {
    if (times_.on) times_.*phase_ += ms_between(start_, Clock::now());
  }

 private:
  RunTimes& times_;
  double RunTimes::*phase_;
  Clock::time_point start_;
};

using Found = std::vector<std::vector<stream::Stream*>>;
using Made = std::vector<std::pair<std::size_t, group::GroupKey>>;

// Each group's stream, looked up over the pool with the hash the split gave
// its key; none for a new group.
Found find_streams(Bank& bank, const Splits& splits, pool::Pool& pool) {
  Found found(bank.specs.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const group::GroupSplit& groups = splits[i];
    found[i].assign(groups.size(), nullptr);
    const auto look = [&](std::size_t j) {
      const std::size_t g0 = j * kKeysPerLookupJob, n = std::min(groups.size() - g0, kKeysPerLookupJob);
      bank.streams[i].find_all(std::span<const group::GroupKey>(groups.keys).subspan(g0, n),
                               std::span<const std::uint64_t>(groups.hashes).subspan(g0, n),
                               std::span<stream::Stream*>(found[i]).subspan(g0, n));
    };
    const std::size_t jobs = (groups.size() + kKeysPerLookupJob - 1) / kKeysPerLookupJob;
    if (jobs > 1) pool.for_each_index(jobs, look);
    else if (jobs == 1) look(0);
  }
  return found;
}

// Streams for the new groups, filed in the bank and in `found`; the keys
// made, for a refusal to take back. The one group an ungrouped spec gets
// from a chunk without rows has nothing to learn, so it builds no stream.
// Built over the pool (a thousand groups are a thousand model copies),
// filed in group order, which also keeps the first failure the same.
Result<Made> make_new_streams(Bank& bank, const Splits& splits, Found& found, pool::Pool& pool) {
  std::vector<std::pair<std::size_t, std::size_t>> wanted;
  for (std::size_t i = 0; i < found.size(); ++i)
    for (std::size_t g = 0; g < splits[i].size(); ++g)
      if (!splits[i].rows_of(g).empty() && found[i][g] == nullptr) wanted.emplace_back(i, g);
  std::vector<Result<stream::Stream>> built = pool::parallel_map<Result<stream::Stream>>(pool, wanted.size(),
                                                                                         [&](std::size_t k) {
    const std::size_t i = wanted[k].first;
    return stream::Stream::make(bank.specs[i], bank.prepared[i]);
  });
  Made made;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const auto [i, g] = wanted[k];
    KS_ASSIGN(stream::Stream stream, std::move(built[k]));
    const group::GroupKey& key = splits[i].keys[g];
    // A map's elements stay where they are as it grows: the pointers found
    // above hold.
    found[i][g] = &bank.streams[i].emplace(key, splits[i].hashes[g], std::move(stream)).first->second;
    made.emplace_back(i, key);
  }
  return made;
}

// One task per (spec, group) with rows, largest group first, ties in spec
// and group order. The places are sorted, and each task is made once in its
// place.
std::vector<StreamTask> order_tasks(const Splits& splits, const Found& found) {
  struct Place {
    std::size_t rows, spec, group;
    std::uint64_t offset;
  };
  std::vector<Place> places;
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::uint64_t offset = 0;
    for (std::size_t g = 0; g < splits[i].size(); ++g) {
      const std::size_t rows = splits[i].rows_of(g).size();
      if (rows == 0) continue;
      if (found[i][g] == nullptr) core::invariant_breach("stream materialized above");
      places.push_back(Place{rows, i, g, offset});
      offset += rows;
    }
  }
  // The groups of a chunk of many have a handful of rows each: sorted by
  // counting when there are no more sizes than places, merged otherwise.
  std::size_t most = 0;
  for (const Place& p : places) most = std::max(most, p.rows);
  if (places.size() > 1 && most <= places.size()) {
    std::vector<std::size_t> at(most + 1, 0);  // by size, largest first
    for (const Place& p : places) ++at[most - p.rows];
    std::size_t sum = 0;
    for (std::size_t& a : at) sum += std::exchange(a, sum);
    std::vector<Place> sorted(places.size());
    for (const Place& p : places) sorted[at[most - p.rows]++] = p;
    places.swap(sorted);
  } else {
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.rows > b.rows; });
  }
  std::vector<StreamTask> tasks;
  tasks.reserve(places.size());
  for (const Place& p : places) {
    const group::GroupSplit& split = splits[p.spec];
    tasks.push_back(StreamTask{split.keys[p.group], split.rows_of(p.group), p.spec, p.offset, found[p.spec][p.group]});
  }
  return tasks;
}

// The clock and window pre-passes: they refuse before any row is learned,
// taking back the streams the chunk made.
Status precheck(Bank& bank, std::span<const StreamTask> tasks, const Inputs& in, const Made& made,
                pool::Pool& pool) {
  Status st = precheck_clocks(pool, tasks, in.contexts);
  if (st.ok()) st = precheck_windows(pool, tasks, in.contexts);
  if (!st.ok()) forget_new_streams(bank, made);
  return st;
}

// The tasks split into those learned first and the comparison specs'
// tasks, which wait for the outputs they compare (phase one).
std::pair<std::vector<StreamTask>, std::vector<StreamTask>> split_phases(const Bank& bank,
                                                                         std::vector<StreamTask> tasks) {
  std::vector<StreamTask> ordinary, compared;
  if (std::none_of(tasks.begin(), tasks.end(), [&](const StreamTask& t) { return bank.plans[t.spec].pair.has_value(); }))
    ordinary = std::move(tasks);
  else
    for (StreamTask& t : tasks) (bank.plans[t.spec].pair ? compared : ordinary).push_back(std::move(t));
  return {std::move(ordinary), std::move(compared)};
}

// Closes the "monotone" groups the chunk's largest key has passed, their
// rows appended to `closed`, and moves each such spec's mark.
void close_passed_groups(Bank& bank, const Splits& splits, std::vector<ClosedRow>& closed) {
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    const spec::Spec& spec = bank.specs[i];
    const group::GroupSplit& groups = splits[i];
    if (!spec::closes_monotone(spec) || groups.size() == 0) continue;
    // The chunk's groups that have rows, in order.
    std::vector<std::size_t> starts;
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (!groups.rows_of(g).empty()) starts.push_back(g);
    if (starts.empty()) core::invariant_breach("the chunk has a group");
    const group::KeyKind kind = bank.key_kind(i);
    const group::GroupKey& largest = groups.keys[starts.back()];
    std::vector<group::GroupKey> below = keys_below(bank.streams[i], largest, kind);
    std::sort(below.begin(), below.end(),
              [kind](const group::GroupKey& a, const group::GroupKey& b) { return cmp_group_keys(a, b, kind) < 0; });
    // The chunk's groups come in non-decreasing key order (the monotone
    // check saw to it), so the first group above a key only moves on as the
    // keys rise: one walk over both lists, not one over the groups per key.
    std::size_t above = 0;
    for (const group::GroupKey& key : below) {
      while (above < starts.size() && cmp_group_keys(groups.keys[starts[above]], key, kind) <= 0) ++above;
      const std::uint64_t at = above < starts.size() ? groups.rows_of(starts[above]).front() : 0;
      const auto node = bank.streams[i].extract(key);
      if (!node) core::invariant_breach("key came from the map");
      std::vector<ClosedRow> rows = closed_rows(i, spec, key, node->second, at);
      closed.insert(closed.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    bank.high_water[i] = largest;
  }
}

}  // namespace

Result<Arrays> run_fit(Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool) {
  RunTimes times;
  Splits splits;
  Inputs in;
  {
    const PhaseTimer timer(times, &RunTimes::group_ms);
    // Entry: a stopped bank refuses whatever road it is entered by; then row
    // room, output names and the split into groups.
    KS_ASSIGN(splits, enter_run(bank, chunk, pool));
    // The checks of group_close = "monotone": key kind, null keys, key order
    // and the saved mark.
    KS_TRY(check_monotone(bank, chunk, splits));
    // Each spec's gather order: its rows group by group.
    in = gather_orders(bank, splits);
  }
  {
    const PhaseTimer timer(times, &RunTimes::extract_ms);
    // Each spec's inputs read from the chunk, and the tasks' shared context.
    KS_ASSIGN(in.specs, input::extract_spec_inputs(chunk, bank.specs, in.order_spans, false, pool));
    make_contexts(bank, chunk, in);
  }
  const std::size_t n_specs = bank.specs.size();
  SpareBlocks& spares = process_spares();
  std::vector<std::vector<stream::OutputRows>> outputs;
  std::vector<std::optional<arrow::OwnedArray>> slots(n_specs);
  std::vector<ClosedRow> closed;
  std::vector<const StreamTask*> noticed;
  std::vector<StreamTask> ordinary, compared;
  TaskJobs ordinary_jobs, compared_jobs;
  std::optional<BlockSupply> blocks;
  Made made;
  {
    const PhaseTimer timer(times, &RunTimes::process_ms);
    Found found = find_streams(bank, splits, pool);
    KS_ASSIGN(made, make_new_streams(bank, splits, found, pool));
    std::vector<StreamTask> tasks = order_tasks(splits, found);
    KS_TRY(precheck(bank, tasks, in, made, pool));
    std::tie(ordinary, compared) = split_phases(bank, std::move(tasks));
    outputs = spares.take_lists(n_specs);
    ordinary_jobs = plan_jobs<StreamTask>(ordinary, in.contexts, pool.thread_count());
    compared_jobs = plan_jobs<StreamTask>(compared, in.contexts, pool.thread_count());
    // Blocks earlier runs left, refilled before fresh ones are made: as many
    // as the tasks will fill, the rest left to runs going on beside this one.
    blocks.emplace(spares.take(blocks_wanted(ordinary_jobs, in.contexts) + blocks_wanted(compared_jobs, in.contexts)));
    // Learning of the ordinary tasks.
    KS_TRY(learn_tasks(bank, ordinary, ordinary_jobs, in, outputs, closed, noticed, made, *blocks, pool));
  }
  {
    const PhaseTimer timer(times, &RunTimes::assemble_ms);
    // Phase one: the ordinary specs' output columns.
    assemble_phase(false, bank.specs, bank.plans, chunk.height, outputs, slots, pool);
  }
  // Comparisons: their targets from phase one, then their learning and columns.
  if (has_comparisons(bank)) {
    {
      const PhaseTimer timer(times, &RunTimes::process_ms);
      KS_TRY(fill_comparison_targets(bank, chunk, in, slots));
      KS_TRY(learn_tasks(bank, compared, compared_jobs, in, outputs, closed, noticed, made, *blocks, pool));
    }
    const PhaseTimer timer(times, &RunTimes::assemble_ms);
    assemble_phase(true, bank.specs, bank.plans, chunk.height, outputs, slots, pool);
  }
  close_passed_groups(bank, splits, closed);
  // File the rows of the groups closed by this chunk.
  bank.file_closed_rows(std::move(closed));
  // Move the models' notices to the bank.
  move_notices(bank, noticed);
  if (times.on) {
    write_stderr(timing_line(chunk.height, times.extract_ms, times.group_ms, times.process_ms, times.assemble_ms,
                             ms_between(times.start, Clock::now())) +
                 "\n");
  }
  // Count the rows, give the output blocks back for the next run (freeing
  // what is past the bound, in parallel) and hand back the columns.
  bank.rows_fed += chunk.height;
  spares.give(outputs, *blocks, pool);
  keep_splits(std::move(splits));
  return collect_spec_columns(slots);
}

Result<Arrays> run_predict(const Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool) {
  KS_ASSIGN(Splits splits, enter_run(bank, chunk, pool));
  Inputs in = gather_orders(bank, splits);
  KS_ASSIGN(in.specs, input::extract_spec_inputs(chunk, bank.specs, in.order_spans, true, pool));
  make_contexts(bank, chunk, in);

  const std::size_t n_specs = bank.specs.size();
  std::vector<ScoreTask> tasks;
  std::vector<const stream::Stream*> found;
  for (std::size_t i = 0; i < n_specs; ++i) {
    std::uint64_t offset = 0;
    const group::GroupSplit& groups = splits[i];
    found.resize(groups.size());
    bank.streams[i].find_all(groups.keys, groups.hashes, found);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::span<const std::uint64_t> rows = groups.rows_of(g);
      if (found[g] != nullptr) tasks.push_back(ScoreTask{rows, i, offset, found[g]});
      offset += rows.size();
    }
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const ScoreTask& a, const ScoreTask& b) { return a.rows.size() > b.rows.size(); });
  std::vector<ScoreTask> ordinary, compared;
  for (const ScoreTask& t : tasks) (bank.plans[t.spec].pair ? compared : ordinary).push_back(t);
  SpareBlocks& spares = process_spares();
  std::vector<std::vector<stream::OutputRows>> outputs = spares.take_lists(n_specs);
  std::vector<std::optional<arrow::OwnedArray>> slots(n_specs);
  // A block per job: a larger group's own, or a pack of small ones.
  const TaskJobs ordinary_jobs = plan_jobs<ScoreTask>(ordinary, in.contexts, pool.thread_count());
  const TaskJobs compared_jobs = plan_jobs<ScoreTask>(compared, in.contexts, pool.thread_count());
  BlockSupply blocks(spares.take(ordinary_jobs.jobs.size() + compared_jobs.jobs.size()));
  const auto score = [&](std::span<const ScoreTask> list, const TaskJobs& plan) -> Status {
    std::vector<stream::OutputRows> made = pool::parallel_map<stream::OutputRows>(pool, plan.jobs.size(),
                                                                                  [&](std::size_t j) {
      const TaskJobs::Job& job = plan.jobs[j];
      const TaskContext& ctx = in.contexts[job.spec];
      if (!job.packed) return std::move(score_stream(list[plan.tasks[job.begin]], ctx, pool, blocks).rows);
      stream::OutputRows pack = blocks.get(ctx.prepared->shape, job.rows);
      PackSlot slot{&pack, 0};
      for (std::size_t k = job.begin; k < job.end; ++k) {
        fetch_pack_ahead(k, job.begin, job.end,
                         [&](std::size_t i) -> const stream::Stream& { return *list[plan.tasks[i]].stream; });
        const ScoreTask& t = list[plan.tasks[k]];
        score_stream(t, ctx, pool, blocks, &slot);
        slot.at += t.rows.size();
      }
      return pack;
    });
    for (std::size_t j = 0; j < plan.jobs.size(); ++j) outputs[plan.jobs[j].spec].push_back(std::move(made[j]));
    return {};
  };
  KS_TRY(score(ordinary, ordinary_jobs));
  assemble_phase(false, bank.specs, bank.plans, chunk.height, outputs, slots, pool);
  if (has_comparisons(bank)) {
    KS_TRY(fill_comparison_targets(bank, chunk, in, slots));
    KS_TRY(score(compared, compared_jobs));
    assemble_phase(true, bank.specs, bank.plans, chunk.height, outputs, slots, pool);
  }
  spares.give(outputs, blocks, pool);
  keep_splits(std::move(splits));
  return collect_spec_columns(slots);
}

Result<Arrays> run_fit_on_bank_pool(Bank& bank, const input::ChunkColumns& chunk) {
  KS_ASSIGN(pool::BankPool* const pool, pool::bank_pool());
  std::optional<Result<Arrays>> out;
  pool->run([&] { out.emplace(run_fit(bank, chunk, *pool)); });
  return std::move(*out);
}

Result<Arrays> run_predict_on_bank_pool(const Bank& bank, const input::ChunkColumns& chunk) {
  KS_ASSIGN(pool::BankPool* const pool, pool::bank_pool());
  std::optional<Result<Arrays>> out;
  pool->run([&] { out.emplace(run_predict(bank, chunk, *pool)); });
  return std::move(*out);
}

namespace {

// The frame's columns read on the pool, then the run there: a long key
// column is read in parallel. A pool that cannot be built is refused after
// the reading's own refusals, as when the columns were read first.
template <class Run>
Result<Arrays> read_and_run(const Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base, Run&& run) {
  Result<pool::BankPool*> pool = pool::bank_pool();
  if (!pool.ok()) {
    KS_TRY(input::extract_columns(frame, bank.specs, row_base));
    return std::move(pool).error();
  }
  pool::BankPool& p = *pool.value();
  std::optional<Result<Arrays>> out;
  p.run([&] {
    Result<input::ChunkColumns> chunk = input::extract_columns(frame, bank.specs, row_base, p);
    if (!chunk.ok()) {
      out.emplace(std::move(chunk).error());
      return;
    }
    out.emplace(run(chunk.value(), p));
  });
  return std::move(*out);
}

}  // namespace

Result<Arrays> fit_predict(Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base) {
  KS_TRY(check_run_entry(bank, row_base, static_cast<std::uint64_t>(frame.height)));
  return read_and_run(bank, frame, row_base, [&](const input::ChunkColumns& chunk, pool::Pool& pool) {
    return run_fit(bank, chunk, pool);
  });
}

Result<Arrays> predict(const Bank& bank, const arrow::ArrowFrame& frame, std::uint64_t row_base) {
  KS_TRY(check_run_entry(bank, row_base, static_cast<std::uint64_t>(frame.height)));
  return read_and_run(bank, frame, row_base, [&](const input::ChunkColumns& chunk, pool::Pool& pool) {
    return run_predict(bank, chunk, pool);
  });
}

Result<Arrays> fit_predict_arrow(Bank& bank, const arrow::ArrowFrame& frame) {
  return read_and_run(bank, frame, 0, [&](const input::ChunkColumns& chunk, pool::Pool& pool) {
    return run_fit(bank, chunk, pool);
  });
}

Result<Arrays> predict_arrow(const Bank& bank, const arrow::ArrowFrame& frame) {
  return read_and_run(bank, frame, 0, [&](const input::ChunkColumns& chunk, pool::Pool& pool) {
    return run_predict(bank, chunk, pool);
  });
}

}  // namespace kestrune::bank::run
