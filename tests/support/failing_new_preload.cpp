// Preloaded (LD_PRELOAD) into a Python process under test, this library's
// global operator new fails when a test arms it, so the module's own
// allocations can be made to fail one at a time: an address-space limit
// cannot aim at a small one, and hits Polars' first. The interpreter and
// Polars allocate without operator new; a test arms it around one call.
//
// From Python, through ctypes:
//   ks_fail_new(left, period): `left` allocations succeed, the next fails,
//     and then every `period`-th one (none more when `period` is 0).
//   ks_fail_new_stop(): no allocation fails any more; gives the count made
//     since arming.
#include <cstdint>

#include "failing_new.h"

extern "C" {

__attribute__((visibility("default"))) void ks_fail_new(std::int64_t left, std::int64_t period) {
  failing_new::made.store(0, std::memory_order_relaxed);
  failing_new::period.store(period, std::memory_order_relaxed);
  failing_new::left.store(left, std::memory_order_relaxed);
}

__attribute__((visibility("default"))) std::uint64_t ks_fail_new_stop() {
  failing_new::left.store(-1, std::memory_order_relaxed);
  return failing_new::made.load(std::memory_order_relaxed);
}

}  // extern "C"
