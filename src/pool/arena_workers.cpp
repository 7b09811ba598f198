// The workers of a oneTBB arena.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "pool/readiness.h"
#include "pool/workers.h"

namespace kestrune::pool {

namespace {

class ArenaWorkers final : public BankPool::Impl {
 public:
  explicit ArenaWorkers(std::size_t threads)
      : control_(tbb::global_control::max_allowed_parallelism,
                 std::max(threads + 1, tbb::global_control::active_value(
                                           tbb::global_control::max_allowed_parallelism))),
        // No slot is kept for callers: they never join the arena, they
        // queue work into it and wait outside.
        arena_(static_cast<int>(threads), 0),
        observer_(arena_, this),
        threads_(threads) {
    arena_.initialize();
    observer_.observe(true);
    start_every_worker();
  }
  ~ArenaWorkers() override { observer_.observe(false); }

  std::size_t threads() const override { return threads_; }

  void enqueue(std::function<void()> task) override { arena_.enqueue(std::move(task)); }

  void spread(std::size_t n, const std::function<void(std::size_t)>& body) override {
    // Failures are kept here, not handed to oneTBB: it allocates to hold
    // one, and when that fails it cancels the step with no failure at all,
    // so the step would seem to end well with bodies never run. For the
    // same reason the bodies accounted for are counted: a step oneTBB
    // cancelled for want of memory of its own ends with fewer.
    SpreadFailure failure;
    std::atomic<std::size_t> accounted{0};
    // Isolated, so that a worker waiting here only helps with these bodies
    // and never picks up another queued run in the middle of this one.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) run_body(*this, failure, body, i);
            accounted.fetch_add(r.size(), std::memory_order_relaxed);
          },
          tbb::simple_partitioner());
    });
    if (failure.failed.load(std::memory_order_acquire)) std::rethrow_exception(failure.first);
    if (accounted.load(std::memory_order_relaxed) != n) throw std::bad_alloc();
  }

 private:
  class Observer final : public tbb::task_scheduler_observer {
   public:
    Observer(tbb::task_arena& arena, const BankPool::Impl* owner)
        : tbb::task_scheduler_observer(arena), owner_(owner) {}
    void on_scheduler_entry(bool is_worker) override {
      if (!is_worker) return;
      const int slot = tbb::this_task_arena::current_thread_index();
      if (slot >= 0) mark_worker(owner_, static_cast<std::size_t>(slot));
    }
    void on_scheduler_exit(bool is_worker) override {
      if (is_worker) unmark_worker();
    }

   private:
    const BankPool::Impl* owner_;
  };

  // oneTBB starts its workers when work first asks for them, and one that
  // cannot start a thread throws on a thread of its own, which ends the
  // process. So all of them start now, while the build has just found room
  // for them: one task per worker, each held until every worker has one. A
  // scheduler that lends fewer (another part of the process capped its
  // parallelism) is not waited on for long.
  void start_every_worker() {
    struct Gather {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t arrived = 0;
      bool released = false;
    };
    auto gather = std::make_shared<Gather>();
    const std::size_t n = threads_;
    for (std::size_t i = 0; i < n; ++i) {
      arena_.enqueue([gather, n] {
        std::unique_lock<std::mutex> lock(gather->mu);
        if (++gather->arrived == n) gather->cv.notify_all();
        gather->cv.wait(lock, [&] { return gather->released || gather->arrived >= n; });
      });
    }
    std::unique_lock<std::mutex> lock(gather->mu);
    gather->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gather->arrived >= n; });
    gather->released = true;
    gather->cv.notify_all();
  }

  // Lets the scheduler keep `threads` workers busy in the arena at once even
  // beyond the processor count (it keeps one thread for callers otherwise).
  tbb::global_control control_;
  tbb::task_arena arena_;
  Observer observer_;
  std::size_t threads_;
};

}  // namespace

std::unique_ptr<BankPool::Impl> make_arena_workers(std::size_t threads) {
  return std::make_unique<ArenaWorkers>(threads);
}

}  // namespace kestrune::pool
