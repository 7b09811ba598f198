#pragma once
// Rounds of tasks in one pool call. The tasks of a round run in parallel;
// the thread that ends a round's last task then runs the step between
// rounds alone, which says how many tasks the next round has (none: the
// call ends). A pool call per round would leave the workers between rounds
// in the pool's own wait for work, which spins and yields for a while on
// every worker at every round's end: most of what a load of many small
// rounds cost past one thread's. Here a worker with no task left waits for
// the round to change, blocked after a short spin.
//
// Any of the pool's threads may take part, and any number of them: one
// alone takes every task and runs every step. So no order in which the pool
// runs its bodies can leave a round waiting on a body that has not started.
// A task or step that throws ends the call with that exception once the
// tasks running have ended: tasks not yet started are skipped, and no step
// runs after it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "pool/iface.h"

namespace kestrune::pool {

// task(i) for i in [0, n) of each round, the first round of `first` tasks;
// after each round step() returns the next round's count. Each task and
// step sees what the tasks and steps before its round wrote.
template <class Task, class Step>
void for_each_in_rounds(Pool& pool, std::size_t first, Task&& task, Step&& step) {
  if (first == 0) return;
  struct Shared {
    // Tasks are numbered across rounds: `next` is the next to take and only
    // grows, so that a thread that read a round's end late can take no task
    // of a later round by it; a round's tasks are [base, end).
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> end{0};
    std::uint64_t base = 0;  // written by the step, before `end`
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint32_t> round{0};  // waited on
    std::atomic<bool> over{false};
    std::atomic<bool> failed{false};
    std::mutex error_mu;
    std::exception_ptr error;

    void fail(std::exception_ptr e) {
      std::lock_guard<std::mutex> lock(error_mu);
      if (!error) error = std::move(e);
      failed.store(true, std::memory_order_release);
    }
    // The next task of the current round; false when none is left.
    bool take(std::uint64_t& at) {
      std::uint64_t n = next.load(std::memory_order_relaxed);
      for (;;) {
        const std::uint64_t e = end.load(std::memory_order_acquire);
        if (n >= e) return false;
        if (next.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
          at = n;
          return true;
        }
      }
    }
    void publish(std::size_t count) {
      finished.store(0, std::memory_order_relaxed);
      base = end.load(std::memory_order_relaxed);
      if (count == 0) over.store(true, std::memory_order_relaxed);
      end.store(base + count, std::memory_order_release);
      round.fetch_add(1, std::memory_order_release);
      round.notify_all();
    }
  } s;
  s.end.store(first, std::memory_order_relaxed);

  const std::size_t bodies = pool.thread_count();
  pool.for_each_index(bodies, [&](std::size_t) {
    for (;;) {
      const std::uint32_t seen = s.round.load(std::memory_order_acquire);
      if (s.over.load(std::memory_order_relaxed)) return;
      std::uint64_t at = 0;
      if (!s.take(at)) {
        s.round.wait(seen, std::memory_order_acquire);
        continue;
      }
      // The round cannot end before this task does: its base holds.
      const std::uint64_t base = s.base;
      if (!s.failed.load(std::memory_order_acquire)) {
        try {
          task(static_cast<std::size_t>(at - base));
        } catch (...) {
          s.fail(std::current_exception());
        }
      }
      const std::uint64_t count = s.end.load(std::memory_order_relaxed) - base;
      if (s.finished.fetch_add(1, std::memory_order_acq_rel) + 1 != count) continue;
      std::size_t next_count = 0;
      if (!s.failed.load(std::memory_order_acquire)) {
        try {
          next_count = step();
        } catch (...) {
          s.fail(std::current_exception());
        }
      }
      s.publish(s.failed.load(std::memory_order_acquire) ? 0 : next_count);
    }
  });
  if (s.error) std::rethrow_exception(s.error);
}

}  // namespace kestrune::pool
