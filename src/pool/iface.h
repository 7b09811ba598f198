#pragma once
// The parallel primitives of a bank run, as one small interface that streams,
// readers and assembly use: run a body once per index and wait for all of
// them, and on top of that a join, an ordered map, a failure slot with a stop
// flag and the choice of the earliest failing task. The bank's thread pool
// implements `Pool`; the serial pool runs the indices in order on the calling
// thread. Callers make every body write only its own data, so the results
// never depend on the pool or its size.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::pool {

class Pool {
 public:
  virtual ~Pool() = default;
  // Threads the pool runs on (1 for the serial pool).
  virtual std::size_t thread_count() const = 0;
  // Runs body(i) for every i in [0, n) and returns when all have run. A body
  // that throws ends the call with that exception once the running bodies are
  // done; bodies not yet started may be skipped.
  virtual void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) = 0;
  // Has `work` (which throws nothing) run once the run that calls this has
  // handed its caller what the caller waits for: work that only gives back
  // what the run no longer needs, which the caller need not wait on. Here,
  // at once; the bank pool keeps it for after the run (see BankPool).
  // `work` is moved from.
  virtual void after_return(std::function<void()>& work) noexcept { work(); }
};

class SerialPool final : public Pool {
 public:
  std::size_t thread_count() const override { return 1; }
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override {
    for (std::size_t i = 0; i < n; ++i) body(i);
  }
};

// A process-wide serial pool for callers that have no other. Never
// destroyed: a run still going on while the process exits may use it.
inline Pool& serial_pool() {
  static SerialPool* const pool = new SerialPool;
  return *pool;
}

// body(first, end) over [0, items) in jobs over `pool`, each of consecutive
// items: at most `most`, fewer where that would leave the threads fewer than
// `jobs_per_thread` jobs each (at least one).
template <class F>
void for_each_in_jobs(Pool& pool, std::size_t items, std::size_t jobs_per_thread, std::size_t most, F&& body) {
  const std::size_t ways = jobs_per_thread * std::max<std::size_t>(1, pool.thread_count());
  const std::size_t per = std::clamp<std::size_t>((items + ways - 1) / ways, 1, most);
  pool.for_each_index((items + per - 1) / per,
                      [&](std::size_t job) { body(job * per, std::min(items, (job + 1) * per)); });
}

// Runs a and b, possibly at once, and returns when both are done.
template <class A, class B>
void join(Pool& pool, A&& a, B&& b) {
  pool.for_each_index(2, [&](std::size_t i) {
    if (i == 0)
      a();
    else
      b();
  });
}

// body(order[k]) for every k, each thread taking the next index of `order`
// as it finishes one: the bodies start in that order, so a list of the
// longest first ends with short ones, and no thread is left with a long body
// while the others wait (a pool's own spreading runs indices in any order).
// A body that throws ends the call with that exception once the running
// bodies are done; bodies not yet started are skipped.
inline void for_each_in_order(Pool& pool, const std::vector<std::size_t>& order,
                              const std::function<void(std::size_t)>& body) {
  const std::size_t n = order.size();
  const std::size_t takers = std::min(n, pool.thread_count());
  if (takers <= 1) {
    for (const std::size_t i : order) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  pool.for_each_index(takers, [&](std::size_t) {
    for (std::size_t k; !failed.load(std::memory_order_relaxed) &&
                        (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        body(order[k]);
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  });
}

// f(i) for every i in [0, n), results in index order.
template <class T, class F>
std::vector<T> parallel_map(Pool& pool, std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  pool.for_each_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// The failure of a parallel step whose jobs stop once one has failed: the
// first failure recorded is kept and raises the stop flag, which jobs check
// before they start their work. Which failure wins depends on timing when
// several jobs fail at once; on a single thread it is the first in order.
template <class E>
class FailureSlot {
 public:
  // Keeps `e` unless a failure is kept already; raises the stop flag.
  void record(E e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_) failure_.emplace(std::move(e));
    }
    stop_.store(true, std::memory_order_release);
  }
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // Call after the step has ended.
  std::optional<E> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(failure_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<E> failure_;
  std::atomic<bool> stop_{false};
};

// The failure of the earliest failing task in list order, whatever the
// timing: a task later than a known failure need not run, an earlier one
// must, since its failure would win.
template <class E>
class EarliestFailure {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void offer(std::size_t index, E e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < index_) {
      index_ = index;
      failure_.emplace(std::move(e));
      bound_.store(index, std::memory_order_release);
    }
  }
  // True when a task at `index` can no longer change the outcome.
  bool skip(std::size_t index) const { return index > bound_.load(std::memory_order_acquire); }
  // Call after the step has ended: the index and failure of the earliest one.
  std::optional<std::pair<std::size_t, E>> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failure_) return std::nullopt;
    std::pair<std::size_t, E> out{index_, std::move(*failure_)};
    failure_.reset();
    index_ = kNone;
    bound_.store(kNone, std::memory_order_release);
    return out;
  }

 private:
  std::mutex mu_;
  std::size_t index_ = kNone;
  std::optional<E> failure_;
  std::atomic<std::size_t> bound_{kNone};
};

}  // namespace kestrune::pool
