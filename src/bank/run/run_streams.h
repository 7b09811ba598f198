#pragma once
// The stages between a run's inputs and its process: each group's stream
// looked up, the learning run's new streams made (and taken back on a
// refusal), one task per group with rows in the order the pool takes them,
// and the tasks split into the run's two phases and planned as jobs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "bank/group/group_key.h"
#include "bank/run/bank.h"
#include "bank/run/run_inputs.h"
#include "bank/run/run_tasks.h"
#include "bank/stream/stream.h"
#include "codec/result.h"
#include "pool/iface.h"

namespace kestrune::bank::run {

// Per spec, each group's stream, or none.
template <class S>
using Found = std::vector<std::vector<S*>>;
// The (spec, key) of each stream a learning run made.
using Made = std::vector<std::pair<std::size_t, group::GroupKey>>;

// Each group's stream, looked up over the pool with the hash the split gave
// its key; none for a group the bank has not met.
Found<stream::Stream> find_streams(Bank& bank, const Splits& splits, pool::Pool& pool);
Found<const stream::Stream> find_streams(const Bank& bank, const Splits& splits, pool::Pool& pool);

// Streams for the new groups, filed in the bank and in `found`; the keys
// made, for a refusal to take back. The one group an ungrouped spec gets
// from a chunk without rows has nothing to learn, so it builds no stream.
// Built over the pool (a thousand groups are a thousand model copies),
// filed in group order, which also keeps the first failure the same.
Result<Made> make_new_streams(Bank& bank, const Splits& splits, Found<stream::Stream>& found, pool::Pool& pool);

// Takes back the streams a refused chunk made. A key is recorded before its
// stream is filed, so one may have no stream: it is passed over.
void forget_new_streams(Bank& bank, const Made& made);

// One task per (spec, group) with rows and a stream, largest group first,
// ties in spec and group order. A task's offset counts the rows of its
// spec's earlier groups, those without a stream too (the scoring run skips
// them). The learning run has a stream for every group with rows. Counted
// and placed over the pool where there are many groups; the same tasks on
// any pool.
template <class Task, class S>
std::vector<Task> order_tasks(const Splits& splits, const Found<S>& found, pool::Pool& pool = pool::serial_pool());
extern template std::vector<StreamTask> order_tasks<StreamTask>(const Splits&, const Found<stream::Stream>&,
                                                                pool::Pool&);
extern template std::vector<ScoreTask> order_tasks<ScoreTask>(const Splits&, const Found<const stream::Stream>&,
                                                              pool::Pool&);

// A run's tasks in its two phases: those processed first, and the
// comparison specs', which wait for the outputs they compare; each planned
// as jobs over the pool, with the output blocks the jobs will fill, the
// first phase's jobs' first.
template <class Task>
struct Phases {
  std::vector<Task> ordinary, compared;
  TaskJobs ordinary_jobs, compared_jobs;
  std::vector<BlockSupply::Request> blocks;
};
template <class Task>
Phases<Task> plan_phases(const Bank& bank, std::vector<Task> tasks, std::span<const TaskContext> contexts,
                         std::size_t threads);
extern template Phases<StreamTask> plan_phases(const Bank&, std::vector<StreamTask>, std::span<const TaskContext>,
                                               std::size_t);
extern template Phases<ScoreTask> plan_phases(const Bank&, std::vector<ScoreTask>, std::span<const TaskContext>,
                                              std::size_t);

}  // namespace kestrune::bank::run
