#pragma once
// A worker thread's readiness: what it makes as it starts so that a throw,
// its scratch and the code of the layers above never end the process, its
// name, and the pool it works for.
#include <cstddef>
#include <cstdint>

#include "pool/pool.h"

namespace kestrune::pool {

// What a layer above the pool touches per thread and cannot fail softly on
// (the host allocator's thread-local data): makes it ready on the calling
// thread, and is cheap once it has. True when ready; false when memory ran
// out, with `keep_thread` set when the thread was left in a state it must not
// end in (its end would crash the process).
using ThreadStep = bool (*)(bool& keep_thread) noexcept;

// Sets the step every worker takes as it starts and before each body (null:
// none). Set before the first pool is built, at module start.
void set_worker_step(ThreadStep step) noexcept;

// How a worker's start went.
enum class WorkerStart : std::uint8_t {
  ready,
  no_room,  // memory ran out first: the worker ends
  kept,     // ... and the worker must not end yet: it waits (wait_until_ready)
};

// Makes the calling thread ready as worker `index` of `owner` (it is named
// and marked either way).
WorkerStart mark_worker(const BankPool::Impl* owner, std::size_t index);
// The calling thread works for no pool (any longer).
void unmark_worker();
// The pool whose worker the calling thread is, while it works for it; else null.
const BankPool::Impl* worker_of();

// True once the calling worker is ready to run a body; else makes it ready,
// and false, having thrown nothing, when memory runs out. (A worker the step
// leaves in a state it must not end in is a worker of a pool that lives as
// long as the process.)
bool worker_ready() noexcept;

// A worker that must not end yet (its pool detaches it) waits, signals
// blocked, and takes the step again every kKeptRetryNanoseconds until it is
// ready, which makes its end safe: it may then end. So kept workers leave
// once memory is back. Starting workers take the step one at a time, and
// while kMaxKeptWorkers wait, a new worker waits for one to leave, until a
// try of theirs begun after it started waiting finds memory still short; it
// then does not take the step (its build fails for want of memory): however
// many builds fail, no more wait than that, and no other worker asks the
// layer above while memory is short.
void wait_until_ready() noexcept;
inline constexpr long kKeptRetryNanoseconds = 50'000'000;
inline constexpr std::size_t kMaxKeptWorkers = 1;
// The workers waiting so.
std::size_t kept_workers() noexcept;
// In a forked child, which has none of them.
void forget_kept_workers() noexcept;

}  // namespace kestrune::pool
