#include "pool/readiness.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "core/kernels/thread_scratch.h"
#include "pool/workers.h"

namespace kestrune::pool {

namespace {

// The pool whose worker the calling thread is, while it works for it.
thread_local const BankPool::Impl* t_pool = nullptr;

std::atomic<ThreadStep> g_step{nullptr};

// Workers waiting to be made ready (see wait_until_ready).
std::atomic<std::size_t> g_kept{0};

// The tries of kept workers begun, and the number of the latest that found
// memory still short (tries are numbered from 1 as they begin).
std::atomic<std::uint64_t> g_tries_begun{0};
std::atomic<std::uint64_t> g_latest_failed_try{0};

// Starting workers take the step one at a time. A build's workers hold it
// only while the build waits for them, and a fork waits for the process's
// build to end (the pool holds its build lock across fork), so no child
// finds it held.
std::mutex g_start_turn;

void pause_for(long nanoseconds) noexcept {
  timespec left{0, nanoseconds};
  while (nanosleep(&left, &left) != 0) {
  }
}

// Whether fewer workers than the bound are kept, waiting for some to leave,
// as they do at their first try once memory is back. Judged by their tries,
// not by the clock: a worker of a loaded machine may try long after its
// period, and a build that gave up first failed though memory was back. So
// the wait ends at the first try begun after it that finds memory still
// short (one period and a try, for a worker that gets to run), or once
// another worker of the build has failed to start.
bool below_kept_bound(const BankPool::Impl& owner) noexcept {
  constexpr int kPollsPerTry = 10;
  const std::uint64_t since = g_tries_begun.load(std::memory_order_acquire);
  while (g_kept.load(std::memory_order_acquire) >= kMaxKeptWorkers) {
    if (g_latest_failed_try.load(std::memory_order_acquire) > since ||
        owner.start_failed.load(std::memory_order_acquire))
      return false;
    pause_for(kKeptRetryNanoseconds / kPollsPerTry);
  }
  return true;
}

// Whether the calling thread is ready; sets `keep` as the step does.
bool make_ready(bool& keep) noexcept {
  keep = false;
  if (!core::thread_ready()) return false;
  const ThreadStep step = g_step.load(std::memory_order_acquire);
  return step == nullptr || step(keep);
}

// make_ready for a worker starting for `owner`. Starting workers take the
// step in turn, and none once another worker of the build has failed to
// start, or while the kept ones stay at their bound: the host allocator,
// asked for the first time on many threads at once after memory had run
// out, crashed the process (it could not make a thread's cache, then read
// the arena it could not make). So while memory is short one thread alone
// asks it, and is kept.
bool make_ready_to_start(bool& keep, const BankPool::Impl& owner) noexcept {
  keep = false;
  bool ready = false;
  if (below_kept_bound(owner)) {
    std::lock_guard<std::mutex> turn(g_start_turn);
    if (!owner.start_failed.load(std::memory_order_acquire) &&
        g_kept.load(std::memory_order_acquire) < kMaxKeptWorkers) {
      ready = make_ready(keep);
      if (keep) g_kept.fetch_add(1, std::memory_order_release);
    }
  }
  if (!ready) owner.start_failed.store(true, std::memory_order_release);
  return ready;
}

}  // namespace

std::string bank_thread_name(std::size_t i) { return fmt::format("kestrune-{}", i); }

void set_worker_step(ThreadStep step) noexcept { g_step.store(step, std::memory_order_release); }

bool worker_ready() noexcept {
  bool keep = false;
  return make_ready(keep);
}

// Workers make ready what a throw, their scratch and the layers above need
// as they start, while the build has just found room for them: a worker
// that first did so once memory had run out would end the process. The name
// comes after: a named worker touches nothing per thread for the first time.
WorkerStart mark_worker(const BankPool::Impl* owner, std::size_t index) {
  bool keep = false;
  const bool ready = make_ready_to_start(keep, *owner);
  pthread_setname_np(pthread_self(), bank_thread_name(index).c_str());
  t_pool = owner;
  return ready ? WorkerStart::ready : keep ? WorkerStart::kept : WorkerStart::no_room;
}

void unmark_worker() { t_pool = nullptr; }

const BankPool::Impl* worker_of() { return t_pool; }

void wait_until_ready() noexcept {
  unmark_worker();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  bool keep = false;
  for (;;) {
    pause_for(kKeptRetryNanoseconds);
    const std::uint64_t number = g_tries_begun.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (make_ready(keep)) break;
    std::uint64_t latest = g_latest_failed_try.load(std::memory_order_relaxed);
    while (latest < number && !g_latest_failed_try.compare_exchange_weak(latest, number, std::memory_order_acq_rel)) {
    }
  }
  g_kept.fetch_sub(1, std::memory_order_acq_rel);
}

std::size_t kept_workers() noexcept { return g_kept.load(std::memory_order_relaxed); }

void forget_kept_workers() noexcept { g_kept.store(0, std::memory_order_relaxed); }

}  // namespace kestrune::pool
