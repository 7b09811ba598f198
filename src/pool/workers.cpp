/*
 * Runs a spread's bodies with failures kept off the worker, and starts and ends the pool's
 * threads.
 */
#include "pool/workers.h"

#include <system_error>

#include "pool/readiness.h"

namespace kestrune::pool {

void run_body(const BankPool::Impl& pool, SpreadFailure& failure,
              const std::function<void(std::size_t)>& body, std::size_t i) noexcept {
  if (failure.failed.load(std::memory_order_acquire)) return;
  if (!worker_ready()) {
    failure.record(pool.no_room);
    return;
  }
  try {
    body(i);
  } catch (...) {
    failure.record(std::current_exception());
  }
}

void start_threads(std::vector<std::thread>& threads, std::size_t n, const std::function<void(std::size_t)>& work,
                   const std::function<void()>& stop) {
  // Outside the try: if this throws, no thread exists yet for `stop` to end.
  threads.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(work, i);
  } catch (const std::system_error&) {
    // With n = 8 and the sixth start refused, five stay and the call returns normally, so callers
    // must read threads.size().
    if (threads.empty()) throw;
  } catch (...) {
    stop();
    throw;
  }
}

void end_threads(std::vector<std::thread>& threads, const std::vector<char>& kept) {
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (kept[i])
      threads[i].detach();
    else
      threads[i].join();
  }
  // Destroying a still joinable std::thread would terminate the process; by now each is joined or
  // detached.
  threads.clear();
}

}  // namespace kestrune::pool
