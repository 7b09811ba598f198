#include "pool/pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "codec/alloc_failure.h"
#include "core/kernels/basics.h"
#include "core/kernels/process_state.h"
#include "pool/readiness.h"
#include "pool/thread_count.h"
#include "pool/workers.h"

namespace kestrune::pool {

namespace {

// Set once a oneTBB arena has started in this process or an ancestor.
std::atomic<bool> g_arena_started{false};
// Set in a process forked after an ancestor started one, and once an arena
// failed to start: oneTBB takes its one-time set-up to be unable to fail,
// and one that throws stays marked as under way, so that every later use of
// oneTBB would wait on it for good.
std::atomic<bool> g_arena_spent{false};

std::unique_ptr<BankPool::Impl> make_workers(std::size_t threads, BankPool::Workers workers) {
  if (workers == BankPool::Workers::Threads) return make_own_threads(threads);
  g_arena_started.store(true, std::memory_order_relaxed);
  try {
    return make_arena_workers(threads);
  } catch (...) {
    g_arena_spent.store(true, std::memory_order_relaxed);
    throw;
  }
}

}  // namespace

void set_up_once_per_process() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      if (g_arena_spent.load(std::memory_order_relaxed)) return;
      // No arena's thread starts here, so a fork after it leaves a child's
      // arenas as good as before it.
      try {
        set_up_arena_library();
      } catch (...) {
        g_arena_spent.store(true, std::memory_order_relaxed);
      }
    });
  } catch (...) {
    // call_once itself could not run: the first build does the set-up.
  }
}

// An arena that oneTBB would give a thread of its own runs on the pool's
// threads instead: that thread's start can fail under a limit, out of the
// queueing of a run's work, and one that starts ends the process if it cannot
// start another.
BankPool::BankPool(std::size_t threads, Workers workers)
    : workers_(workers == Workers::Arena && !arena_needs_no_thread_of_its_own() ? Workers::Threads : workers),
      impl_(make_workers(threads, workers_)),
      threads_(impl_->threads()) {}

BankPool::~BankPool() = default;

bool BankPool::on_pool() const { return worker_of() == impl_.get(); }

namespace {

// The work the queued run on this thread keeps for after its caller wakes;
// null outside one.
thread_local std::function<void()>* t_after_return = nullptr;

}  // namespace

void BankPool::after_return(std::function<void()>& work) noexcept {
  if (t_after_return != nullptr && !*t_after_return && on_pool()) {
    *t_after_return = std::move(work);
    return;
  }
  work();
}

void BankPool::run(const std::function<void()>& body) {
  if (on_pool()) {
    body();
    return;
  }
  // Shared with the queued task, which may still be leaving the latch after
  // the caller has woken.
  struct Done {
    std::latch latch{1};
    std::exception_ptr error;
    // Pending, taken by the task, or given up by a caller whose enqueue
    // threw: a task may have been queued by an enqueue that then threw, and
    // it must not reach `body` once the caller has unwound.
    std::atomic<int> claim{0};
  };
  enum : int { pending, taken, given_up };
  auto done = std::make_shared<Done>();
  try {
    impl_->enqueue([done, &body, impl = impl_.get()] {
      int expected = pending;
      if (!done->claim.compare_exchange_strong(expected, taken, std::memory_order_acq_rel)) return;
      std::function<void()> after;
      if (!worker_ready()) {
        done->error = impl->no_room;
      } else {
        t_after_return = &after;
        try {
          body();
        } catch (...) {
          done->error = std::current_exception();
        }
        t_after_return = nullptr;
      }
      done->latch.count_down();
      // The caller may be gone by now: `after` owns all it touches.
      if (after) after();
    });
  } catch (...) {
    int expected = pending;
    if (done->claim.compare_exchange_strong(expected, given_up, std::memory_order_acq_rel)) throw;
    // The task was queued and has started: its run is this call's.
  }
  done->latch.wait();
  if (done->error) std::rethrow_exception(done->error);
}

void BankPool::for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1 && on_pool()) {
    body(0);
    return;
  }
  run([&] { impl_->spread(n, body); });
}

// ---- the process's pool ---------------------------------------------------------------

namespace {

std::atomic<BankPool*> g_pool{nullptr};
std::mutex g_build;
// The pool of a parent process, until this process builds its own.
BankPool* g_forked_from = nullptr;
std::atomic<std::uint32_t> g_generation{0};

// What the last probe of this process found (under g_build).
std::optional<ProbeCounts> g_last_probe;
// The address-space limit, and the room it left, of the last build that
// found no room for one thread (under g_build).
std::optional<AddressRoom> g_no_room;

// A fork copies only the forking thread. The build lock is held across it so
// that no pool is half built in the child; the child then forgets its
// parent's pool, whose workers it lacks. That pool is kept, not destroyed:
// destroying it would wait on threads that do not exist here. oneTBB's
// scheduler state is copied too, with workers it believes asleep, and no
// arena made here would ever run (oneTBB can only have its workers stopped
// before a fork when no other thread has used it, which a caller's threads
// defeat), so once it has started, pools of later generations run on
// threads of their own.
void after_fork_in_child() {
  g_build.unlock();
  g_generation.fetch_add(1, std::memory_order_relaxed);
  if (g_arena_started.load(std::memory_order_relaxed)) g_arena_spent.store(true, std::memory_order_relaxed);
  // Building a pool empties g_forked_from into it, so the older ones stay
  // reachable from this one.
  if (BankPool* parents = g_pool.exchange(nullptr, std::memory_order_relaxed)) g_forked_from = parents;
  unmark_worker();
  forget_kept_workers();
  g_last_probe.reset();
}

[[maybe_unused]] const bool g_fork_handlers = [] {
  core::register_fork_handlers(core::ForkSlot::bank_pool,
                               {[] { g_build.lock(); }, [] { g_build.unlock(); }, &after_fork_in_child});
  return true;
}();

// The pool of `count` threads when the system has room for them. Else the
// system is at a limit: of threads, where the pool keeps what it could
// start, less the room a pool of that size leaves the rest of the process;
// or of address space, where it keeps what fit its share. Either way on
// plain threads of the pool's own. What the build fails to allocate is an
// AllocationFailure naming the bank's threads, and a build the system
// refuses every thread it needs is one saying so; null for any other failure.
BankPool* build_bank_pool(std::size_t count, BankPool::Workers workers) {
  return naming_allocation([] { return "the bank's threads"; }, [&]() -> BankPool* {
    const std::optional<AddressRoom> room = address_room();
    // Refused again, without a probe, while the limit is the same and leaves
    // no more room: the refused probe's thread left its heap in the C
    // library's keeping (and its stack cached), and a pool of one that fits
    // only by reusing those would take the room the refusal was for, and stay
    // the process's after the limit is raised.
    if (room && g_no_room && room->limit == g_no_room->limit && room->left <= g_no_room->left)
      throw AllocationFailure(std::string(kNoRoomForThreads));
    const std::optional<std::size_t> share = room ? std::optional(room->share()) : std::nullopt;
    g_last_probe = startable_threads(with_room(count), share);
    const ProbeCounts& probe = *g_last_probe;
    if (probe.fit < with_room(count)) {
      // A refusal is the system's limit, which leaves the rest of the process
      // the room a pool of the size kept would leave; the share leaves it the
      // other half of the address space.
      count = std::min(count, probe.refused ? fits_with_room(probe.fit) : probe.fit);
      if (count == 0) {
        if (share && !probe.refused) {
          g_no_room = room;
          throw AllocationFailure(std::string(kNoRoomForThreads));
        }
        throw AllocationFailure(std::string(kThreadsRefused));
      }
      workers = BankPool::Workers::Threads;
    }
    try {
      // Never torn down: the pool lives as long as the process.
      return new BankPool(count, workers);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::system_error&) {
      throw AllocationFailure(std::string(kThreadsRefused));
    } catch (const std::exception&) {
      return nullptr;
    }
  });
}

}  // namespace

BankPool* built_bank_pool() { return g_pool.load(std::memory_order_acquire); }

std::optional<ProbeCounts> last_probe() {
  std::lock_guard<std::mutex> lock(g_build);
  return g_last_probe;
}

std::uint32_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

Result<BankPool*> bank_pool() {
  if (BankPool* p = g_pool.load(std::memory_order_acquire)) return p;
  KS_ASSIGN(const std::size_t count, asked_thread_count());
  std::lock_guard<std::mutex> lock(g_build);
  if (BankPool* p = g_pool.load(std::memory_order_acquire)) return p;
  const BankPool::Workers workers =
      g_arena_spent.load(std::memory_order_relaxed) ? BankPool::Workers::Threads : BankPool::Workers::Arena;
  BankPool* const built = build_bank_pool(count, workers);
  if (built == nullptr) core::invariant_breach("could not spawn the bank's threads");
  built->forked_from_ = std::exchange(g_forked_from, nullptr);
  g_pool.store(built, std::memory_order_release);
  return built;
}

}  // namespace kestrune::pool
