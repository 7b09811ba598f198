// The workers of a oneTBB arena, on threads of the pool's own.
//
// oneTBB starts no thread of its own here. Its workers start one another
// as they start, and one whose allocation fails while it starts the next
// throws on a thread of oneTBB's, which ends the process. So the arena's
// threads are the pool's own, each joined to the arena for good in a slot
// kept for it, as a thread from outside joins one: a failure to join comes
// back to the build, and there it is told.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "pool/readiness.h"
#include "pool/workers.h"

namespace kestrune::pool {

namespace {

// Slots of an arena for `threads` threads of the pool's own. Every slot is
// kept for them, so that oneTBB asks for no worker of its own; with one slot
// alone it would start one anyway, to run what is queued into the arena.
int arena_slots(std::size_t threads) { return static_cast<int>(std::max<std::size_t>(threads, 2)); }

class ArenaWorkers final : public BankPool::Impl {
 public:
  // Starts up to `threads` threads and keeps those the system lets start;
  // throws when it lets none, or when one could not make itself ready or
  // join the arena (then none stays). Returns once every thread has made
  // itself ready (mark_worker) and joined, while the room the build found is
  // still there.
  explicit ArenaWorkers(std::size_t threads)
      : arena_(arena_slots(threads), arena_slots(threads)), stays_(threads), kept_(threads, 0) {
    arena_.initialize();
    start_threads(threads_, threads, [this](std::size_t i) { work(i); }, [this] { leave_all(); });
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(mu_);
      checked_cv_.wait(lock, [&] { return checked_ == threads_.size(); });
      failure = failure_;
      decided_ = failure == nullptr;
    }
    if (failure) {
      leave_all();
      std::rethrow_exception(failure);
    }
    checked_cv_.notify_all();
  }
  ~ArenaWorkers() override {
    for (Stay& stay : stays_)
      if (stay.release) arena_.enqueue(std::move(stay.release));
    for (std::thread& t : threads_) t.join();
  }

  std::size_t threads() const override { return threads_.size(); }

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
  // A thread's stay in the arena: it waits there, running the arena's work,
  // until `release` (a task of `group`'s) has run.
  struct Stay {
    tbb::task_group group;
    tbb::task_handle release;
  };

  void work(std::size_t index) {
    const WorkerStart start = mark_worker(this, index);
    if (start != WorkerStart::ready) {
      if (start == WorkerStart::kept) {
        std::lock_guard<std::mutex> lock(mu_);
        kept_[index] = 1;
      }
      (void)check_in(no_room_to_start);
      // Past its check-in a worker kept touches nothing of the pool's,
      // which may be gone by the time it is ready.
      if (start == WorkerStart::kept) wait_until_ready();
      unmark_worker();
      return;
    }
    Stay& stay = stays_[index];
    bool joined = false;
    try {
      arena_.execute([&] {
        stay.release = stay.group.defer([] {});
        joined = true;
        if (check_in(nullptr))
          stay.group.wait();
        else
          stay.release = tbb::task_handle();  // freed where it was made
      });
    } catch (...) {
      // oneTBB found no memory for what a thread of an arena needs. (A stay
      // that ended by a throw would leave the pool a thread short; none is
      // thrown while waiting on a group whose one task does nothing.)
      if (!joined) (void)check_in(std::current_exception());
    }
    unmark_worker();
  }

  // Counts the calling thread in, having joined the arena or failed to
  // (`failure`); true when it is to stay, once the build has decided.
  bool check_in(std::exception_ptr failure) {
    std::unique_lock<std::mutex> lock(mu_);
    ++checked_;
    if (failure && !failure_) failure_ = failure;
    checked_cv_.notify_all();
    if (failure) return false;
    checked_cv_.wait(lock, [&] { return decided_; });
    return !leaving_;
  }

  // Has every thread started leave the arena (they have not been asked to
  // stay yet) and joins them, but for those kept, which are let go: the
  // pool is not kept.
  void leave_all() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      decided_ = true;
      leaving_ = true;
      checked_cv_.notify_all();
      // Once every thread has checked in, which of them are kept is known.
      checked_cv_.wait(lock, [&] { return checked_ == threads_.size(); });
    }
    checked_cv_.notify_all();
    end_threads(threads_, kept_);
  }

  tbb::task_arena arena_;
  std::vector<Stay> stays_;
  std::mutex mu_;
  std::condition_variable checked_cv_;
  std::size_t checked_ = 0;  // threads that joined or failed to
  bool decided_ = false;     // the threads that joined may go on
  bool leaving_ = false;     // ... and they leave
  std::exception_ptr failure_;  // the first failure to join
  std::vector<char> kept_;      // by index: the thread waits until ready
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<BankPool::Impl> make_arena_workers(std::size_t threads) {
  return std::make_unique<ArenaWorkers>(threads);
}

bool arena_needs_no_thread_of_its_own() {
  try {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
  } catch (...) {
    return false;
  }
}

void set_up_arena_library() {
#ifdef KESTRUNE_TBB_MALLOC_NAME
  // oneTBB loads its allocator library by its full path, and the library's
  // initializer opens itself again by its plain name, which the C library's
  // loader must then add to it. Should that fail for want of memory, with no
  // memory left to keep the failure's report either, the loader marks the
  // report as lost, and the outer load, which still succeeds, reads that
  // mark as a report (SIGSEGV). Opened here first by its plain name, the
  // library finds itself under that name with nothing to allocate, and
  // oneTBB finds it loaded and only looks it up. It stays for the process's
  // life, as oneTBB keeps it; should it not open, oneTBB loads it as before.
  (void)dlopen(KESTRUNE_TBB_MALLOC_NAME, RTLD_NOW | RTLD_GLOBAL);
#endif
  // The arena the pool's build makes, but for its threads: none starts.
  tbb::task_arena arena(arena_slots(1), arena_slots(1));
  arena.initialize();
}

}  // namespace kestrune::pool
