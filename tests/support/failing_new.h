#pragma once
// The global allocation functions of a program (or of a library preloaded
// into one) whose allocations fail on demand. They define the replaceable
// operators, so one file of a program includes this. Every form a sanitizer
// would otherwise pair with these is replaced, and all of them allocate with
// malloc and free with free.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace failing_new {

// Allocations left before the next that fails; below zero, none fails and
// none is counted. After a failure, the one `period` allocations on fails
// too (none when `period` is 0): memory that runs out stays short.
inline std::atomic<std::int64_t> left{-1};
inline std::atomic<std::int64_t> period{0};
// Allocations made while `left` was not below zero.
inline std::atomic<std::uint64_t> made{0};

inline bool fails_now() {
  if (left.load(std::memory_order_relaxed) < 0) return false;
  made.fetch_add(1, std::memory_order_relaxed);
  if (left.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  if (const std::int64_t p = period.load(std::memory_order_relaxed); p > 0)
    left.store(p - 1, std::memory_order_relaxed);
  return true;
}

// Out of line, so that g++ never sees a pointer from these operators reach
// free() and warn of a mismatched pair.
[[gnu::noinline]] inline void* take(std::size_t n) { return std::malloc(n != 0 ? n : 1); }
[[gnu::noinline]] inline void* take_aligned(std::size_t n, std::size_t align) {
  return std::aligned_alloc(align, (n + align - 1) / align * align + (n == 0 ? align : 0));
}
[[gnu::noinline]] inline void give_back(void* p) { std::free(p); }

}  // namespace failing_new

void* operator new(std::size_t n) {
  if (failing_new::fails_now()) throw std::bad_alloc();
  if (void* p = failing_new::take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return failing_new::fails_now() ? nullptr : failing_new::take(n);
}
void* operator new(std::size_t n, std::align_val_t align) {
  if (failing_new::fails_now()) throw std::bad_alloc();
  if (void* p = failing_new::take_aligned(n, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  return failing_new::fails_now() ? nullptr : failing_new::take_aligned(n, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { failing_new::give_back(p); }
void operator delete(void* p, std::size_t) noexcept { failing_new::give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing_new::give_back(p); }
void operator delete(void* p, std::align_val_t) noexcept { failing_new::give_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { failing_new::give_back(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { failing_new::give_back(p); }
