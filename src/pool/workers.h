#pragma once
// The workers behind a BankPool, as the pool's own files see them: the
// interface both kinds implement (oneTBB's arena, arena_workers.cpp; threads
// of the pool's own, own_threads.cpp) and the running of one body, which
// both share.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codec/alloc_failure.h"
#include "pool/pool.h"

namespace kestrune::pool {

// The workers behind a pool: `enqueue` hands a task to them from outside,
// `spread` runs bodies 0..n-1 on them from one of their own threads (which
// takes part) and returns when all have ended.
struct BankPool::Impl {
  virtual ~Impl() = default;
  // The threads really running.
  virtual std::size_t threads() const = 0;
  virtual void enqueue(std::function<void()> task) = 0;
  virtual void spread(std::size_t n, const std::function<void(std::size_t)>& body) = 0;

  // The failure of a body a worker could not run because it could not make
  // itself ready (worker_ready): made beforehand, so that handing it on
  // allocates nothing.
  const std::exception_ptr no_room =
      std::make_exception_ptr(AllocationFailure(std::string(kNoRoomForThreadData)));
  // The failure of a build one of whose workers could not make itself ready
  // as it started: memory for the bank's threads ran out.
  const std::exception_ptr no_room_to_start = std::make_exception_ptr(std::bad_alloc());
  // Set once a worker could not make itself ready as it started: the build
  // fails, and its other workers need not try (see mark_worker).
  mutable std::atomic<bool> start_failed{false};
};

// The failure of one spread of bodies: the first to fail, after which the
// bodies not yet started are skipped. On a cache line of its own: every body
// reads `failed`, and the counters a spread keeps beside it are written as
// bodies are taken and end, which would make each of those reads a miss.
struct alignas(64) SpreadFailure {
  std::atomic<bool> failed{false};
  std::exception_ptr first;  // written once by whoever wins `failed`

  void record(std::exception_ptr e) noexcept {
    if (!failed.exchange(true, std::memory_order_acq_rel)) first = std::move(e);
  }
};

// Runs body(i) unless the spread has failed; a failure is recorded, never
// thrown on the worker. A worker that is not ready (it skipped what an
// address-space limit kept it from making when it started, and memory has
// run out since) runs nothing and fails the spread for want of memory instead.
void run_body(const BankPool::Impl& pool, SpreadFailure& failure,
              const std::function<void(std::size_t)>& body, std::size_t i) noexcept;

// Starts up to `n` threads running work(i) into `threads`, as many as the
// system lets start: a refused start (std::system_error) ends the starting,
// and is thrown when none started. Any other failure (no memory for a
// thread's state) is thrown once `stop` has ended those started.
void start_threads(std::vector<std::thread>& threads, std::size_t n, const std::function<void(std::size_t)>& work,
                   const std::function<void()>& stop);

// Joins `threads` and clears them, but for those `kept` marks (by index),
// which are let go: they wait until ready and then end on their own
// (wait_until_ready in pool/readiness.h).
void end_threads(std::vector<std::thread>& threads, const std::vector<char>& kept);

std::unique_ptr<BankPool::Impl> make_arena_workers(std::size_t threads);
// Has oneTBB do its once-per-process set-up, as a first arena does; throws
// what that throws.
void set_up_arena_library();
// Whether oneTBB may leave an arena's work to the threads that joined it.
// Where its own limit allows it no worker (one core, or a process-wide limit
// of one), it starts a thread of its own for work enqueued into any arena,
// and a start the system refuses throws out of the enqueue.
bool arena_needs_no_thread_of_its_own();
std::unique_ptr<BankPool::Impl> make_own_threads(std::size_t threads);

}  // namespace kestrune::pool
