#include "pool/workers.h"

#include "core/kernels/thread_scratch.h"

namespace kestrune::pool {

void run_body(const BankPool::Impl& pool, SpreadFailure& failure,
              const std::function<void(std::size_t)>& body, std::size_t i) noexcept {
  if (failure.failed.load(std::memory_order_acquire)) return;
  if (!core::thread_ready()) {
    failure.record(pool.no_room);
    return;
  }
  try {
    body(i);
  } catch (...) {
    failure.record(std::current_exception());
  }
}

}  // namespace kestrune::pool
