#pragma once
// A run's process stages: the learning run's pre-passes, its learning of
// the tasks job by job, and the hand-over of the notices its streams
// gathered; the scoring run's scoring of the tasks job by job. Both walk a
// job the same way: a packed job's tasks write into one shared block, the
// streams of the tasks after each fetched ahead.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bank/run/bank.h"
#include "bank/run/closed.h"
#include "bank/run/run_outputs.h"
#include "bank/run/run_streams.h"
#include "bank/run/run_tasks.h"
#include "codec/result.h"
#include "pool/iface.h"

namespace kestrune::bank::run {

// The clock and window pre-passes: they refuse before any row is learned
// (the run then takes back the streams the chunk made).
Status precheck(std::span<const StreamTask> tasks, std::span<const TaskContext> contexts, pool::Pool& pool);

// What a learning run gathers from its tasks besides their rows: the rows
// of the sessions they closed, in task order, and the tasks whose streams
// hold notices.
struct Learned {
  std::vector<ClosedRow> closed;
  std::vector<const StreamTask*> noticed;
};

// What each job of a learning phase gathers, made before any stream learns:
// its blocks (the tasks' own, or the pack's one), the closed rows of its
// tasks, the tasks whose streams hold notices, and the first failure.
struct LearnResults {
  struct Job {
    std::vector<stream::OutputRows> blocks;
    std::vector<std::pair<std::size_t, std::vector<ClosedRow>>> closed;  // by task
    std::vector<std::size_t> noticed;
    std::optional<std::pair<std::size_t, Error>> failure;  // the task that failed
  };
  std::vector<Job> jobs;
};
// One entry per job, each with room for the blocks its job will fill.
LearnResults learn_results(const TaskJobs& plan);

// Learns the tasks, job by job over the pool; on a failure the bank stops,
// naming the first failing task in task order, and the chunk's new streams
// are taken back. Each spec's list takes its unpacked tasks' blocks in task
// order, then its packs.
Status learn_tasks(Bank& bank, std::span<const StreamTask> tasks, const TaskJobs& plan,
                   std::span<const TaskContext> contexts, RunOutputs& out, LearnResults& results,
                   Learned& learned, const Made& made, pool::Pool& pool);

// Moves the notices of the learned streams that hold some to the bank, each
// named by its spec and group: by spec, then by the group's first row in
// the chunk, then by instance, each instance's in the order given.
void move_notices(Bank& bank, std::vector<const StreamTask*>& noticed);

// Scores the tasks, job by job over the pool; each spec's list takes its
// jobs' blocks in job order.
void score_tasks(std::span<const ScoreTask> tasks, const TaskJobs& plan, std::span<const TaskContext> contexts,
                 RunOutputs& out, pool::Pool& pool);

}  // namespace kestrune::bank::run
