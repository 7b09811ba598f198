#pragma once
// Where the engine's own buffers (column readings, spec inputs, output
// columns) get their memory: the host DataFrame library's allocator when the
// module found it at start-up, the system allocator otherwise. The choice is
// made once per process and never changes. While an address-space limit is
// set, blocks come from the system allocator even when the host's is the
// chosen one (the host's ends the process when the limit leaves it no room);
// every buffer is freed by the allocator that gave it out.
#include <compare>
#include <cstddef>
#include <limits>
#include <memory_resource>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernels/unfilled.h"

namespace kestrune::arrow {

// The host allocator's functions, in the order its capsule lays them out.
// Sizes and alignments given to dealloc and realloc are those of the
// allocation; a size of 0 is never passed.
struct HostAllocFns {
  void* (*alloc)(std::size_t size, std::size_t align);
  void (*dealloc)(void* ptr, std::size_t size, std::size_t align);
  void* (*alloc_zeroed)(std::size_t size, std::size_t align);
  void* (*realloc)(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size);
};

// The table's layout was read off the host library, not from a contract it
// publishes; it is known for these versions of it, the range the package
// depends on ([from, to): major and minor).
struct HostVersion {
  int major = 0;
  int minor = 0;
  friend auto operator<=>(const HostVersion&, const HostVersion&) = default;
};
inline constexpr HostVersion kHostTableFrom{1, 44};
inline constexpr HostVersion kHostTableTo{3, 0};

// What check_host_table found; only `ok` lets the table be used.
enum class HostTableCheck {
  ok,
  no_version,        // the version text does not start "<major>.<minor>"
  untested_version,  // outside [kHostTableFrom, kHostTableTo)
  empty_entry,       // a null function
  not_host_code,     // an entry is not code of the loaded object that holds the table
  bad_allocation,    // a probe allocation came back null or misaligned
};

// Checks a host's allocator table (as its capsule hands it over) before any
// call goes through it: the host's version must be one whose layout is
// known, and the four entries must be code of the loaded object that holds
// the table. Only then is one allocation made and freed through it (aligned
// as engine buffers are). Calls nothing through a table that fails the
// earlier steps, so a table of another layout is refused, not crashed on.
HostTableCheck check_host_table(const void* table, std::string_view host_version);

// Chooses the host allocator (a copy of `fns` is kept). Only the first choice
// counts: false, and nothing changes, when the allocator is chosen already,
// by an earlier call or by the first engine allocation (which settles on the
// system allocator). A table with a missing function is refused (false).
bool use_host_allocator(const HostAllocFns& fns);

// True once the host allocator is the chosen one (asking settles nothing).
bool engine_memory_is_host();

// The process-wide resource over the chosen allocator.
std::pmr::memory_resource* engine_memory();

// Engine buffers from this many bytes are mapped (core/kernels/mapped_memory.h)
// whichever allocator is chosen. A long chunk's columns and readings are made
// on whichever pool thread runs it and freed on another; an allocator that
// keeps freed memory per thread or arena then holds a run's worth in each.
// Below it, a short chunk's buffers are reused by the chosen allocator
// without the page faults fresh mappings cost every run.
inline constexpr std::size_t kMappedEngineFromBytes = std::size_t{1} << 20;

// Every engine buffer is aligned to this (the columnar format's advice), so
// output buffers can be handed to a consumer as they are.
inline constexpr std::size_t kBufferAlign = 64;

// A stateless allocator over engine_memory(), for containers of engine buffers.
template <class T>
struct EngineAllocator {
  using value_type = T;
  EngineAllocator() noexcept = default;
  template <class U>
  EngineAllocator(const EngineAllocator<U>&) noexcept {}

  static constexpr std::size_t alignment() {
    return alignof(T) > kBufferAlign ? alignof(T) : kBufferAlign;
  }
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(engine_memory()->allocate(n * sizeof(T), alignment()));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    engine_memory()->deallocate(p, n * sizeof(T), alignment());
  }
  template <class U>
  bool operator==(const EngineAllocator<U>&) const noexcept { return true; }
};

template <class T>
using EngineVec = std::vector<T, EngineAllocator<T>>;

// The engine's allocator, except that a resize leaves new elements
// unwritten: for buffers written in full over the pool, where zeroing them
// first would only be a serial pass over fresh memory.
template <class T>
using UnfilledEngineVec = std::vector<T, core::Unfilled<EngineAllocator<T>>>;

}  // namespace kestrune::arrow
