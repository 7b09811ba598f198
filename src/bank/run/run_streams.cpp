#include "bank/run/run_streams.h"

#include <algorithm>
#include <type_traits>

#include "bank/tuning.h"
#include "core/kernels/basics.h"
#include "pool/pool.h"

namespace kestrune::bank::run {

namespace {

template <class S, class B>
Found<S> find_in(B& bank, const Splits& splits, pool::Pool& pool) {
  Found<S> found(bank.specs.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const group::GroupSplit& groups = splits[i];
    found[i].assign(groups.size(), nullptr);
    const auto look = [&](std::size_t j) {
      const std::size_t g0 = j * kKeysPerLookupJob, n = std::min(groups.size() - g0, kKeysPerLookupJob);
      bank.specs[i].streams.find_all(std::span<const group::GroupKey>(groups.keys).subspan(g0, n),
                                     std::span<const std::uint64_t>(groups.hashes).subspan(g0, n),
                                     std::span<S*>(found[i]).subspan(g0, n));
    };
    const std::size_t jobs = (groups.size() + kKeysPerLookupJob - 1) / kKeysPerLookupJob;
    if (jobs > 1) pool.for_each_index(jobs, look);
    else if (jobs == 1) look(0);
  }
  return found;
}

}  // namespace

Found<stream::Stream> find_streams(Bank& bank, const Splits& splits, pool::Pool& pool) {
  return find_in<stream::Stream>(bank, splits, pool);
}

Found<const stream::Stream> find_streams(const Bank& bank, const Splits& splits, pool::Pool& pool) {
  return find_in<const stream::Stream>(bank, splits, pool);
}

Result<Made> make_new_streams(Bank& bank, const Splits& splits, Found<stream::Stream>& found, pool::Pool& pool) {
  std::vector<std::pair<std::size_t, std::size_t>> wanted;
  for (std::size_t i = 0; i < found.size(); ++i)
    for (std::size_t g = 0; g < splits[i].size(); ++g)
      if (!splits[i].rows_of(g).empty() && found[i][g] == nullptr) wanted.emplace_back(i, g);
  std::vector<Result<stream::Stream>> built = pool::parallel_map<Result<stream::Stream>>(pool, wanted.size(),
                                                                                         [&](std::size_t k) {
    const std::size_t i = wanted[k].first;
    return stream::Stream::make(bank.specs[i].spec, bank.specs[i].prepared);
  });
  // Every stream is built before any is filed: a refusal leaves the bank
  // as it was.
  for (Result<stream::Stream>& r : built)
    if (!r.ok()) return std::move(r).error();
  Made made;
  made.reserve(wanted.size());
  try {
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      const auto [i, g] = wanted[k];
      const group::GroupKey& key = splits[i].keys[g];
      // Recorded before it is filed: the key's copy may allocate, and a
      // stream filed but not recorded would outlive the undo. A key recorded
      // but not filed is one the undo finds absent.
      made.emplace_back(i, key);
      // A map's elements stay where they are as it grows: the pointers found
      // above hold.
      found[i][g] =
          &bank.specs[i].streams.emplace(key, splits[i].hashes[g], std::move(built[k]).value()).first->second;
    }
  } catch (...) {
    // A map that could not grow files none of the chunk's streams.
    forget_new_streams(bank, made);
    throw;
  }
  return made;
}

void forget_new_streams(Bank& bank, const Made& made) {
  for (const auto& [spec, key] : made) bank.specs[spec].streams.erase(key);
}

template <class Task, class S>
std::vector<Task> order_tasks(const Splits& splits, const Found<S>& found) {
  constexpr bool learning = std::is_same_v<Task, StreamTask>;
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
      if (found[i][g] != nullptr) places.push_back(Place{rows, i, g, offset});
      else if (learning) core::invariant_breach("stream materialized above");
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
  std::vector<Task> tasks;
  tasks.reserve(places.size());
  for (const Place& p : places) {
    const group::GroupSplit& split = splits[p.spec];
    if constexpr (learning)
      tasks.push_back(StreamTask{split.keys[p.group], split.rows_of(p.group), p.spec, p.offset, found[p.spec][p.group]});
    else
      tasks.push_back(ScoreTask{split.rows_of(p.group), p.spec, p.offset, found[p.spec][p.group]});
  }
  return tasks;
}

template std::vector<StreamTask> order_tasks<StreamTask>(const Splits&, const Found<stream::Stream>&);
template std::vector<ScoreTask> order_tasks<ScoreTask>(const Splits&, const Found<const stream::Stream>&);

template <class Task>
Phases<Task> plan_phases(const Bank& bank, std::vector<Task> tasks, std::span<const TaskContext> contexts,
                         std::size_t threads) {
  Phases<Task> p;
  const auto compared = [&](const Task& t) { return bank.specs[t.spec].plan.pair.has_value(); };
  if (std::none_of(tasks.begin(), tasks.end(), compared))
    p.ordinary = std::move(tasks);
  else
    for (Task& t : tasks) (compared(t) ? p.compared : p.ordinary).push_back(std::move(t));
  // A block per job: a larger group's own, or a pack of small ones.
  p.ordinary_jobs = plan_jobs<Task>(p.ordinary, contexts, threads);
  p.compared_jobs = plan_jobs<Task>(p.compared, contexts, threads);
  for (auto [tasks, plan] : {std::pair(std::span<const Task>(p.ordinary), &p.ordinary_jobs),
                             std::pair(std::span<const Task>(p.compared), &p.compared_jobs)}) {
    plan->blocks.resize(plan->jobs.size() + 1);
    for (std::size_t j = 0; j < plan->jobs.size(); ++j) {
      plan->blocks[j] = p.blocks.size();
      job_block_requests(*plan, plan->jobs[j], tasks, contexts[plan->jobs[j].spec], p.blocks);
    }
    plan->blocks.back() = p.blocks.size();
  }
  return p;
}

template Phases<StreamTask> plan_phases(const Bank&, std::vector<StreamTask>, std::span<const TaskContext>,
                                        std::size_t);
template Phases<ScoreTask> plan_phases(const Bank&, std::vector<ScoreTask>, std::span<const TaskContext>,
                                       std::size_t);

}  // namespace kestrune::bank::run
