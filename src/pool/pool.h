#pragma once
// The bank thread pool: one per process, shared by every bank, apart from the
// DataFrame library's own pool. Built at the first call that needs it, sized
// from KESTRUNE_MAX_THREADS, never resized. A run handed to it from outside
// is queued and the caller blocks until it ends; a run started on one of its
// own workers runs in place.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pool/iface.h"
#include "codec/result.h"

namespace kestrune::pool {

inline constexpr const char* kMaxThreadsVar = "KESTRUNE_MAX_THREADS";
// The most threads the pool runs; a larger request is cut to this.
inline constexpr std::uint64_t kMaxPoolThreads = 65535;

// "kestrune-{i}": the name of worker i.
std::string bank_thread_name(std::size_t i);

// The count a value of KESTRUNE_MAX_THREADS asks for (0: one thread per
// core), or the refusal's message. `raw` is the value's bytes as set.
Result<std::uint64_t> parse_thread_count(std::string_view raw);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed part).
std::string utf8_lossy(std::string_view bytes);

// Processors a cgroup CPU limit allows, from the text of a cgroup v2
// "cpu.max" file ("max 100000", "150000 100000"): none without a limit,
// else quota / period rounded down, at least 1.
std::optional<std::uint64_t> cpu_max_limit(std::string_view text);
// The same from cgroup v1's quota and period (a quota <= 0 is no limit).
std::optional<std::uint64_t> cfs_quota_limit(std::int64_t quota_us, std::int64_t period_us);

// Processors the process may run on: the affinity mask's count, lowered to
// the cgroup quota when one is set; none when it cannot be told.
std::optional<std::uint64_t> available_cores();

class BankPool final : public Pool {
 public:
  explicit BankPool(std::size_t threads);
  ~BankPool() override;
  BankPool(const BankPool&) = delete;
  BankPool& operator=(const BankPool&) = delete;

  std::size_t thread_count() const override { return threads_; }
  // Spreads the bodies over the workers (from outside, through `run`).
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override;

  // Runs `body` on the pool and returns when it has ended; an exception it
  // throws comes back to the caller.
  void run(const std::function<void()>& body);

  // True on a worker thread of this pool while it works for the pool.
  bool on_pool() const;

  struct Impl;

 private:
  std::size_t threads_;
  std::unique_ptr<Impl> impl_;
};

// The process's bank pool, built by the first call: or, while it is not
// built, the refusal of a KESTRUNE_MAX_THREADS that is not a thread count.
Result<BankPool*> bank_pool();

// The process's bank pool if a call has built it already, else null (it is
// never built here).
BankPool* built_bank_pool();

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
