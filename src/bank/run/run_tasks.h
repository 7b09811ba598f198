#pragma once
// The units of a run's process phase: one task per (spec, group) of the
// chunk. The learning run's two pre-passes refuse a chunk before any stream
// learns from it (clock order, window memory); the learning task cuts a
// group's rows at session changes and learns them block by block; the
// scoring task reads its stream without changing it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bank/run/closed.h"
#include "bank/run/output_blocks.h"
#include "bank/input/readings.h"
#include "bank/group/group_key.h"
#include "pool/iface.h"
#include "bank/stream/rows.h"
#include "codec/result.h"
#include "bank/stream/stream.h"
#include "core/kernels/clock_rules.h"
#include "spec/spec.h"

namespace kestrune::bank::run {

// What a task reads of its spec for the chunk.
struct TaskContext {
  std::size_t spec_index = 0;
  const spec::Spec* spec = nullptr;
  // What the spec's streams share: widths, block shape, window facts.
  const stream::PreparedSpec* prepared = nullptr;
  const core::ClockParams* rules = nullptr;
  // The spec's columns, in its grouped row order.
  const stream::ChunkColumns* cols = nullptr;
  // The session column's text in chunk order, under group_close = "session".
  const input::TextReading* session_labels = nullptr;
  std::uint64_t row_base = 0;
};

struct StreamTask {
  const group::GroupKey* key = nullptr;  // the split's, which outlives the run's tasks
  std::span<const std::uint64_t> rows;  // chunk positions, ascending
  std::size_t spec = 0;
  std::uint64_t offset = 0;  // rows of the spec's earlier groups
  stream::Stream* stream = nullptr;
};

// A group of the scoring run; its stream is only read.
struct ScoreTask {
  std::span<const std::uint64_t> rows;
  std::size_t spec = 0;
  std::uint64_t offset = 0;
  const stream::Stream* stream = nullptr;
};

// One block of a group's output rows, or the failure that ended the task.
struct OutputEntry {
  std::size_t spec = 0;
  stream::OutputRows rows;                  // when there is no failure
  std::optional<Error> failure;  // the last entry of its task
};

// A task's entries in order. Most tasks give one block: the first entry is
// held in place, so a task's result allocates nothing for it.
class TaskEntries {
 public:
  std::size_t size() const { return first_ ? 1 + more_.size() : 0; }
  OutputEntry& operator[](std::size_t k) { return k == 0 ? *first_ : more_[k - 1]; }
  void push_back(OutputEntry e) {
    if (!first_) first_.emplace(std::move(e));
    else more_.push_back(std::move(e));
  }
  void clear() {
    first_.reset();
    std::vector<OutputEntry>().swap(more_);
  }

 private:
  std::optional<OutputEntry> first_;
  std::vector<OutputEntry> more_;
};

struct TaskResult {
  TaskEntries entries;
  std::vector<ClosedRow> closed;
  // Whether the stream holds notices once the task is done.
  bool notices = false;
};

// Positions within the group where a new session starts: 0 when the stream's
// last session differs from the first row's, then every change of key.
std::vector<std::size_t> session_breaks(const std::optional<std::int64_t>& prev,
                                        const stream::SessionColumn& keys, std::size_t n, std::uint64_t offset);

// The stream's group as a message names it after its spec: ` group "key"`,
// nothing for a spec without a group column or for the null group.
std::string group_part(const spec::Spec& spec, const group::GroupKey& key);
// A refusal of the window's memory budget.
Error window_budget_refusal(const spec::Spec& spec, const group::GroupKey& key, std::uint64_t held_bytes,
                               std::uint64_t every);
// A refusal of a clock that goes backwards.
Error clock_order_refusal(const spec::Spec& spec, const stream::ClockStepFault& fault, bool temporal,
                             std::uint64_t row_base);

// The first window of the stream marked over its refuse budget: the models'
// in instance order, then the residual windows.
std::optional<stream::BudgetRefusal> find_refused_window(const stream::Stream& stream);

// The clock pre-pass: the first failure met (a stop flag ends the others).
Status precheck_clocks(pool::Pool& pool, std::span<const StreamTask> tasks, std::span<const TaskContext> specs);
// The window pre-pass: the failure of the earliest failing task in list order.
Status precheck_windows(pool::Pool& pool, std::span<const StreamTask> tasks, std::span<const TaskContext> specs);

// How a run's tasks go over the pool. A group with few rows in the chunk
// costs more in the block its rows are written to than in learning them, so
// small tasks of one spec are packed: a job runs them one after another,
// each writing its rows into one shared block at its own offset. Larger
// tasks are jobs of their own with blocks of their own. A pack holds up to
// a block's rows, fewer where that leaves the threads too few jobs.
// Outputs never depend on the packing: every row lands at its chunk
// position whichever block holds it.
struct TaskJobs {
  struct Job {
    std::size_t begin = 0, end = 0;  // into `tasks`
    std::size_t spec = 0;
    bool packed = false;
    std::uint64_t rows = 0;  // of its tasks together
  };
  std::vector<Job> jobs;
  std::vector<std::size_t> tasks;  // task indices, job by job, each job's in task order
  // The jobs, the most rows first: the order they start in, so that the
  // shortest are the last (pool::for_each_in_order).
  std::vector<std::size_t> order;
  // Job j asks for the run's prepared blocks [blocks[j], blocks[j + 1]), once
  // they are planned (see job_block_requests).
  std::vector<std::size_t> blocks;
};

// The jobs of tasks given as (rows, spec), in task order; the first job
// holds the first task.
TaskJobs plan_jobs(std::span<const std::pair<std::size_t, std::size_t>> tasks, std::span<const TaskContext> specs,
                   std::size_t threads);
template <class Task>
TaskJobs plan_jobs(std::span<const Task> tasks, std::span<const TaskContext> specs, std::size_t threads) {
  std::vector<std::pair<std::size_t, std::size_t>> shape;
  shape.reserve(tasks.size());
  for (const Task& t : tasks) shape.emplace_back(t.rows.size(), t.spec);
  return plan_jobs(std::span<const std::pair<std::size_t, std::size_t>>(shape), specs, threads);
}

// The blocks one job's tasks will ask for, in the order they ask: a pack's
// one block; a learning task's blocks, a block's rows at a time, afresh at
// each session change; a scoring task's one block. Appended to `out`.
void job_block_requests(const TaskJobs& plan, const TaskJobs::Job& job, std::span<const StreamTask> tasks,
                        const TaskContext& ctx, std::vector<BlockSupply::Request>& out);
void job_block_requests(const TaskJobs& plan, const TaskJobs::Job& job, std::span<const ScoreTask> tasks,
                        const TaskContext& ctx, std::vector<BlockSupply::Request>& out);

// Where a packed task writes: the shared block and its first row there.
struct PackSlot {
  stream::OutputRows* block = nullptr;
  std::uint64_t at = 0;
};

// A stream keeps the slots of the rows its label delay released last, for
// their storage, up to kKeptReleaseSlots after a learning task; a longer
// task borrows a longer list from the process's spares and gives it back.

// The learning task of one group; its output blocks come from `blocks`, or
// it writes into its pack's block (its entries then hold only a failure).
TaskResult run_stream(const StreamTask& task, const TaskContext& ctx, pool::Pool& pool, BlockSupply::Job& blocks,
                      const PackSlot* pack = nullptr);
// The scoring task of one group; the stream does not change. Packed, its
// rows go into the pack's block and the entry holds no rows.
OutputEntry score_stream(const ScoreTask& task, const TaskContext& ctx, pool::Pool& pool,
                         BlockSupply::Job& blocks, const PackSlot* pack = nullptr);

}  // namespace kestrune::bank::run
