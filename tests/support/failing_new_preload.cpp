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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> g_left{-1};
std::atomic<std::int64_t> g_period{0};
std::atomic<std::uint64_t> g_made{0};

bool fails_now() {
  if (g_left.load(std::memory_order_relaxed) < 0) return false;
  g_made.fetch_add(1, std::memory_order_relaxed);
  if (g_left.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  if (const std::int64_t p = g_period.load(std::memory_order_relaxed); p > 0)
    g_left.store(p - 1, std::memory_order_relaxed);
  return true;
}

// Out of line, so that g++ never sees a pointer from these operators reach
// free() and warn of a mismatched pair.
[[gnu::noinline]] void* take(std::size_t n) { return std::malloc(n != 0 ? n : 1); }
[[gnu::noinline]] void* take_aligned(std::size_t n, std::size_t align) {
  return std::aligned_alloc(align, (n + align - 1) / align * align + (n == 0 ? align : 0));
}
[[gnu::noinline]] void give_back(void* p) { std::free(p); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void ks_fail_new(std::int64_t left, std::int64_t period) {
  g_made.store(0, std::memory_order_relaxed);
  g_period.store(period, std::memory_order_relaxed);
  g_left.store(left, std::memory_order_relaxed);
}

__attribute__((visibility("default"))) std::uint64_t ks_fail_new_stop() {
  g_left.store(-1, std::memory_order_relaxed);
  return g_made.load(std::memory_order_relaxed);
}

}  // extern "C"

void* operator new(std::size_t n) {
  if (fails_now()) throw std::bad_alloc();
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return fails_now() ? nullptr : take(n); }
void* operator new(std::size_t n, std::align_val_t align) {
  if (fails_now()) throw std::bad_alloc();
  if (void* p = take_aligned(n, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return fails_now() ? nullptr : take_aligned(n, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { give_back(p); }
void operator delete(void* p, std::size_t) noexcept { give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete(void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give_back(p); }
