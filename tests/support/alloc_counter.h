#pragma once
// Counts the heap allocations of the program that includes it, so that a test
// or a benchmark can show that a per-row step allocates nothing. It replaces
// the global operator new and delete, which a program may do only once:
// include it from exactly one translation unit (each test and each benchmark
// is a program of one file).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloc_counter {

inline std::atomic<std::uint64_t> count{0};

// Out of line, so that g++ never sees a pointer from the counting operator
// new reach free() and warn of a mismatched pair.
[[gnu::noinline]] inline void* take(std::size_t n) { return std::malloc(n ? n : 1); }
[[gnu::noinline]] inline void give_back(void* p) { std::free(p); }

}  // namespace alloc_counter

// Allocations this program has made so far (new[] goes through new).
inline std::uint64_t allocations() { return alloc_counter::count.load(std::memory_order_relaxed); }

void* operator new(std::size_t n) {
  alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = alloc_counter::take(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { alloc_counter::give_back(p); }
void operator delete(void* p, std::size_t) noexcept { alloc_counter::give_back(p); }
// The library's temporary buffers (stable sorts) take memory without
// throwing and give it back through the plain delete above: under a
// sanitizer, which replaces every form it is not given, an unreplaced
// nothrow new would pair its allocation with our free().
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
  return alloc_counter::take(n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc_counter::give_back(p); }
