#pragma once
// The bank thread pool: one per process, shared by every bank, apart from the
// DataFrame library's own pool. Built at the first call that needs it, sized
// from KESTRUNE_MAX_THREADS, never resized. A run handed to it from outside
// is queued and the caller blocks until it ends; a run started on one of its
// own workers runs in place.
//
// A process forked from one whose pool was built builds a pool of its own at
// its first call (its parent's workers do not exist in it); the parent's
// pool goes on as before.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/result.h"
#include "pool/iface.h"
#include "pool/probe.h"

namespace kestrune::pool {

// "kestrune-{i}": the name of worker i.
std::string bank_thread_name(std::size_t i);

class BankPool final : public Pool {
 public:
  // What the workers are: threads of the pool's own joined to a oneTBB
  // arena, or plain threads of the pool's own. Same bodies, same results; the
  // second serves processes forked after an arena started (oneTBB's state,
  // copied by the fork, runs none there), processes where one failed to
  // start, and pools the system limits.
  enum class Workers : std::uint8_t { Arena, Threads };

  // A pool of `threads` workers, as many of them as the system lets start.
  // It throws when it lets none (std::system_error), and when memory runs
  // out as they start (std::bad_alloc), with none of them left running but
  // those that must not end yet (see wait_until_ready in pool/readiness.h).
  explicit BankPool(std::size_t threads, Workers workers = Workers::Arena);
  ~BankPool() override;
  BankPool(const BankPool&) = delete;
  BankPool& operator=(const BankPool&) = delete;

  std::size_t thread_count() const override { return threads_; }
  Workers workers() const { return workers_; }
  // Spreads the bodies over the workers (from outside, through `run`).
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override;

  // Runs `body` on the pool and returns when it has ended; an exception it
  // throws comes back to the caller.
  void run(const std::function<void()>& body);

  // Within a body `run` queued, keeps `work` for the worker to run once the
  // caller has woken (one such work a run; a second runs at once, as does
  // work asked for anywhere else). Freeing a long run's memory takes tens of
  // milliseconds, mostly in system calls that one address space takes one
  // at a time; the caller meanwhile turns the run's columns into the host
  // library's objects. A forked child has no worker of its parent's: what
  // one kept is not freed there.
  void after_return(std::function<void()>& work) noexcept override;

  // True on a worker thread of this pool while it works for the pool.
  bool on_pool() const;

  struct Impl;

 private:
  friend Result<BankPool*> bank_pool();

  Workers workers_;
  std::unique_ptr<Impl> impl_;
  std::size_t threads_;
  // The pool of the process this one was forked from, kept as it was: its
  // threads do not exist here, so it is never destroyed (nor used).
  BankPool* forked_from_ = nullptr;
};

// The process's bank pool, built by the first call: or, while it is not
// built, the refusal of a KESTRUNE_MAX_THREADS that is not a thread count.
// The build first finds out whether the system lets the process start the
// threads asked for, with room to spare; when it does not, the pool has as
// many as leave that room within what it lets start (thread_count() says
// how many), and when there is room for none the build throws an
// AllocationFailure (kThreadsRefused). Under an address-space limit the
// pool's threads take at most half of the room left; when not one fits, the
// build throws an AllocationFailure (kNoRoomForThreads), and so does every
// later call, without trying, while that limit stays and leaves no more room
// than it did. Any allocation of the build's that fails is an
// AllocationFailure naming the bank's threads. After any other failure a
// later call tries again.
Result<BankPool*> bank_pool();

// The failure of a build that an address-space limit leaves no room for a
// single thread. Only a larger limit helps: a one-row chunk needs the same
// thread, and a pool of one is the least there is.
inline constexpr std::string_view kNoRoomForThreads =
    "out of memory while allocating the bank's threads: the address-space limit (ulimit -v) leaves no room "
    "for one; raise the limit";

// The failure of a build for which the system refuses threads before the
// pool has one with room to spare. A refused thread (EAGAIN) does not say
// which limit it met: one on threads or one on memory. Lowering the count in
// this process frees nothing once the pool has none; in the other processes
// under the same limit it does.
inline constexpr std::string_view kThreadsRefused =
    "the system refused to start the bank's threads (a limit on threads, such as a cgroup's pids.max, or on "
    "memory) and left room for none: raise the limit, or lower KESTRUNE_MAX_THREADS in the other processes "
    "under it";

// The failure of a run whose worker could not make ready, before a body,
// what the body touches per thread (made as it started unless an
// address-space limit kept it from that): memory had run out.
inline constexpr std::string_view kNoRoomForThreadData =
    "out of memory while allocating a bank thread's thread-local data";

// Has the library behind the pool's workers do, now, what it does once per
// process as a first pool is built: it loads optional libraries then, and the
// C library's loader, when memory runs out in the middle of a load, can end
// the process instead of failing. Called at module start, where the process
// has just had room to load this library; a failure leaves later pools on
// threads of their own. Once per process.
void set_up_once_per_process() noexcept;

// The counts of this process's last probe; none before its first build
// (a forked child's counts start afresh).
std::optional<ProbeCounts> last_probe();

// The process's bank pool if a call has built it already, else null (it is
// never built here).
BankPool* built_bank_pool();

// Counts the forks between the process that loaded this library and this
// one: 0 there, 1 in a child of it, and so on. State that a thread of an
// earlier generation left in use was left so for good.
std::uint32_t fork_generation();

// Runs f on the bank pool (in place on one of its workers), with its result
// or failure handed back unchanged.
template <class T, class F>
Result<T> run_on_bank_pool(F&& f) {
  KS_ASSIGN(BankPool* const pool, bank_pool());
  std::optional<Result<T>> out;
  pool->run([&] { out.emplace(f()); });
  return std::move(*out);
}

}  // namespace kestrune::pool
