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

namespace {

template <class Task, class S>
Task task_of(const group::GroupSplit& split, std::size_t spec, std::size_t group, std::uint64_t offset,
             S* stream) {
  if constexpr (std::is_same_v<Task, StreamTask>)
    return StreamTask{&split.keys[group], split.rows_of(group), spec, offset, stream};
  else
    return ScoreTask{split.rows_of(group), spec, offset, stream};
}

// order_tasks on one thread: sorted by counting when there are no more
// sizes than places, merged otherwise.
template <class Task, class S>
std::vector<Task> order_tasks_serial(const Splits& splits, const Found<S>& found) {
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
  for (const Place& p : places)
    tasks.push_back(task_of<Task>(splits[p.spec], p.spec, p.group, p.offset, found[p.spec][p.group]));
  return tasks;
}

}  // namespace

template <class Task, class S>
std::vector<Task> order_tasks(const Splits& splits, const Found<S>& found, pool::Pool& pool) {
  constexpr bool learning = std::is_same_v<Task, StreamTask>;
  // The groups in parts of each spec's, counted and placed over the pool:
  // the same order the serial sort gives (each size's places part by part,
  // so in spec and group order), without one thread walking every group of
  // a chunk of many twice.
  struct Part {
    std::size_t spec = 0, g0 = 0, g1 = 0;
    std::uint64_t rows = 0;    // of its groups
    std::uint64_t offset = 0;  // of the spec's groups before it
    std::size_t places = 0, most = 0;
  };
  std::vector<Part> parts;
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t g0 = 0; g0 < splits[i].size(); g0 += kGroupsPerOrderJob)
      parts.push_back(Part{i, g0, std::min(splits[i].size(), g0 + kGroupsPerOrderJob)});
  }
  if (pool.thread_count() < 2 || parts.size() < 2) return order_tasks_serial<Task>(splits, found);
  pool.for_each_index(parts.size(), [&](std::size_t k) {
    Part& p = parts[k];
    const group::GroupSplit& split = splits[p.spec];
    for (std::size_t g = p.g0; g < p.g1; ++g) {
      const std::size_t rows = split.rows_of(g).size();
      if (rows == 0) continue;
      if (found[p.spec][g] != nullptr) {
        ++p.places;
        p.most = std::max(p.most, rows);
      } else if (learning) {
        core::invariant_breach("stream materialized above");
      }
      p.rows += rows;
    }
  });
  std::size_t places = 0, most = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    Part& p = parts[k];
    places += p.places;
    most = std::max(most, p.most);
    if (k > 0 && parts[k - 1].spec == p.spec) p.offset = parts[k - 1].offset + parts[k - 1].rows;
  }
  // A count per size and part: when they come to more than the places, one
  // thread's counting sort costs less.
  const std::size_t width = most + 1;
  if (places <= 1 || width > places || width * parts.size() > 2 * places + kGroupsPerOrderJob)
    return order_tasks_serial<Task>(splits, found);
  std::vector<std::size_t> at(width * parts.size(), 0);  // part by part, sizes largest first
  pool.for_each_index(parts.size(), [&](std::size_t k) {
    const Part& p = parts[k];
    const group::GroupSplit& split = splits[p.spec];
    std::size_t* const count = at.data() + k * width;
    for (std::size_t g = p.g0; g < p.g1; ++g) {
      const std::size_t rows = split.rows_of(g).size();
      if (rows != 0 && found[p.spec][g] != nullptr) ++count[most - rows];
    }
  });
  std::size_t sum = 0;
  for (std::size_t size = 0; size < width; ++size)
    for (std::size_t k = 0; k < parts.size(); ++k) sum += std::exchange(at[k * width + size], sum);
  // Each part writes its tasks in their places: no thread copies every
  // task of a chunk of many groups after the placing.
  std::vector<Task> tasks(places);
  pool.for_each_index(parts.size(), [&](std::size_t k) {
    const Part& p = parts[k];
    const group::GroupSplit& split = splits[p.spec];
    std::size_t* const next = at.data() + k * width;
    std::uint64_t offset = p.offset;
    for (std::size_t g = p.g0; g < p.g1; ++g) {
      const std::span<const std::uint64_t> rows = split.rows_of(g);
      if (rows.empty()) continue;
      if (S* const stream = found[p.spec][g])
        tasks[next[most - rows.size()]++] = task_of<Task>(split, p.spec, g, offset, stream);
      offset += rows.size();
    }
  });
  return tasks;
}

template std::vector<StreamTask> order_tasks<StreamTask>(const Splits&, const Found<stream::Stream>&, pool::Pool&);
template std::vector<ScoreTask> order_tasks<ScoreTask>(const Splits&, const Found<const stream::Stream>&,
                                                       pool::Pool&);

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
