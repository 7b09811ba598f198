#include "bank/run/run_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "bank/kinds/live_kinds.h"
#include "bank/tuning.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "pool/pool.h"

namespace kestrune::bank::run {

namespace {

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

// Walks job j's tasks in order: `visit(t, pack, blocks)` runs task t, into
// the pack's slot when the job is packed (null otherwise), taking its blocks
// from the job's own, and returns false to end the walk. A packed job's
// block is taken here and returned; an unpacked job returns an empty one.
template <class Task, class Visit>
stream::OutputRows walk_job(const TaskJobs& plan, std::size_t j, std::span<const Task> tasks,
                            const TaskContext& ctx, BlockSupply& supply, Visit&& visit) {
  const TaskJobs::Job& job = plan.jobs[j];
  BlockSupply::Job blocks = plan.blocks.empty() ? supply.job(0, 0) : supply.job(plan.blocks[j], plan.blocks[j + 1]);
  stream::OutputRows pack;
  if (job.packed) pack = blocks.get(ctx.prepared->shape, job.rows);
  PackSlot slot{&pack, 0};
  for (std::size_t k = job.begin; k < job.end; ++k) {
    const std::size_t t = plan.tasks[k];
    if (job.packed)
      fetch_pack_ahead(k, job.begin, job.end,
                       [&](std::size_t i) -> const stream::Stream& { return *tasks[plan.tasks[i]].stream; });
    if (!visit(t, job.packed ? &slot : nullptr, blocks)) break;
    slot.at += tasks[t].rows.size();
  }
  return pack;
}

}  // namespace

Status precheck(std::span<const StreamTask> tasks, std::span<const TaskContext> contexts, pool::Pool& pool) {
  KS_TRY(precheck_clocks(pool, tasks, contexts));
  return precheck_windows(pool, tasks, contexts);
}

LearnResults learn_results(const TaskJobs& plan) {
  LearnResults out;
  out.jobs.resize(plan.jobs.size());
  for (std::size_t j = 0; j < plan.jobs.size(); ++j)
    out.jobs[j].blocks.reserve(plan.blocks.empty() ? 1 : plan.blocks[j + 1] - plan.blocks[j]);
  return out;
}

Status learn_tasks(Bank& bank, std::span<const StreamTask> tasks, const TaskJobs& plan,
                   std::span<const TaskContext> contexts, RunOutputs& out, LearnResults& made_results,
                   Learned& learned, const Made& made, pool::Pool& pool) {
  using JobResult = LearnResults::Job;
  std::vector<JobResult>& results = made_results.jobs;
  if (results.size() != plan.jobs.size()) core::invariant_breach("a result per job");
  pool::for_each_in_order(pool, plan.order, [&](std::size_t j) {
    const TaskJobs::Job& job = plan.jobs[j];
    const TaskContext& ctx = contexts[job.spec];
    JobResult& res = results[j];
    stream::OutputRows pack =
        walk_job(plan, j, tasks, ctx, *out.blocks, [&](std::size_t t, const PackSlot* slot, BlockSupply::Job& blocks) {
      TaskResult r = run_stream(tasks[t], ctx, pool, blocks, slot);
      if (!r.closed.empty()) res.closed.emplace_back(t, std::move(r.closed));
      if (r.notices) res.noticed.push_back(t);
      TaskEntries& entries = r.entries;
      for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].failure) {
          res.failure.emplace(t, std::move(*entries[e].failure));
          break;
        }
        res.blocks.push_back(std::move(entries[e].rows));
      }
      // The run stops at its first failure: the pack's later tasks, which
      // come after it in task order, are not reported.
      return !res.failure;
    });
    if (job.packed) res.blocks.push_back(std::move(pack));
  });
  std::vector<std::pair<std::size_t, std::vector<ClosedRow>>*> closing;
  for (JobResult& r : results) {
    for (auto& c : r.closed) closing.push_back(&c);
    for (std::size_t t : r.noticed) learned.noticed.push_back(&tasks[t]);
  }
  std::sort(closing.begin(), closing.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (auto* c : closing)
    learned.closed.insert(learned.closed.end(), std::make_move_iterator(c->second.begin()),
                          std::make_move_iterator(c->second.end()));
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
        std::vector<stream::OutputRows>& list = out.lists[plan.jobs[j].spec];
        for (stream::OutputRows& b : results[j].blocks) list.push_back(std::move(b));
      }
  return {};
}

// Only the chunk's streams can hold notices (every run takes all it made),
// so no other stream is looked at. Every one is still in its map: the run
// moves the notices before it closes any group.
void move_notices(Bank& bank, std::vector<const StreamTask*>& noticed) {
  std::sort(noticed.begin(), noticed.end(), [](const StreamTask* a, const StreamTask* b) {
    return a->spec != b->spec ? a->spec < b->spec : a->offset < b->offset;
  });
  for (const StreamTask* t : noticed) {
    const spec::Spec& spec = bank.specs[t->spec].spec;
    const std::string group = group_part(spec, *t->key);
    for (stream::Instance& inst : t->stream->instances) {
      std::vector<std::string>& list = inst.loop.notices;
      for (std::string& text : list)
        bank.notices.push_back(fmt::format("spec {}{}: {}", unicode::quoted(spec.name), group, text));
      list.clear();
    }
  }
}

void score_tasks(std::span<const ScoreTask> tasks, const TaskJobs& plan, std::span<const TaskContext> contexts,
                 RunOutputs& out, pool::Pool& pool) {
  std::vector<stream::OutputRows> made(plan.jobs.size());
  pool::for_each_in_order(pool, plan.order, [&](std::size_t j) {
    const TaskJobs::Job& job = plan.jobs[j];
    const TaskContext& ctx = contexts[job.spec];
    stream::OutputRows own;
    stream::OutputRows pack =
        walk_job(plan, j, tasks, ctx, *out.blocks, [&](std::size_t t, const PackSlot* slot, BlockSupply::Job& blocks) {
          OutputEntry e = score_stream(tasks[t], ctx, pool, blocks, slot);
          if (!slot) own = std::move(e.rows);
          return true;
        });
    made[j] = job.packed ? std::move(pack) : std::move(own);
  });
  for (std::size_t j = 0; j < plan.jobs.size(); ++j) out.lists[plan.jobs[j].spec].push_back(std::move(made[j]));
}

}  // namespace kestrune::bank::run
