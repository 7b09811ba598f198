#pragma once
// Large working buffers straight from the kernel's page mappings. A run's
// output blocks are made on one pool thread, filled on another and freed on
// a third: through malloc each thread's arena keeps the freed pages, and a
// stream of long chunks then holds several runs' worth of them (more under
// an address-space limit, where the arenas' heaps also fragment the space).
// A mapping goes back to the system the moment it is freed, whichever thread
// frees it, and a mapping the limit leaves no room for is a plain bad_alloc.
// Small buffers stay with malloc: for them a mapping's system calls cost more
// than the memory they would give back.
#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "core/kernels/unfilled.h"

namespace kestrune::core {

// Buffers from this many bytes are mapped.
inline constexpr std::size_t kMappedFromBytes = std::size_t{64} << 10;

// `bytes` (> 0) of fresh zeroed pages, page-aligned; throws std::bad_alloc
// when they cannot be had.
void* map_pages(std::size_t bytes);
// Gives back what map_pages(bytes) returned.
void unmap_pages(void* p, std::size_t bytes) noexcept;

// Gives back the whole pages inside [p, p + bytes) of a mapping, whose
// contents are no longer needed: they read as zeros afterwards, and the
// mapping itself stays.
void release_pages(void* p, std::size_t bytes) noexcept;

// A range of bytes for release_pages.
struct PageRange {
  void* data = nullptr;
  std::size_t bytes = 0;
};
// release_pages over every range, in few system calls: the kernel takes a
// batch of ranges in one call where it can, and so interrupts the process's
// other running threads (to drop the pages from their view) once a batch
// instead of once a range. Where it cannot, each range is released alone.
void release_pages(std::span<const PageRange> ranges) noexcept;

// Gives the whole free pages the C library's heaps keep back to the system.
// A long run's streams free and take small blocks on many threads, each of
// which has its own heap: the freed ones stay resident in every heap a run
// touched, and grow over a stream of runs. Costs a walk of the heaps' free
// lists and a system call a free range, so it is for the end of some long
// runs only.
void release_free_heap() noexcept;

// While one is alive, the C library merges each small block freed with its
// free neighbours at once, instead of keeping it on its heap's lists of small
// free blocks for reuse. A dropped bank frees millions of small blocks: kept
// on those lists, they are merged later all at once, by the next large
// request on their heap, a walk over every block in no order (on one thread
// inside the drop; on a pool inside the next load, on each worker's heap, a
// fifth to a third of the load's CPU time). Merged as each is freed, while
// it and its neighbours are in cache, the drop costs half as much on one
// thread and the next load merges nothing. The setting is the process's:
// other threads' frees meanwhile merge at once too, which changes nothing
// but their cost. Nested and concurrent ones share it; the last to end puts
// back the C library's limit (its default, or the one GLIBC_TUNABLES set; a
// limit a mallopt call of the program's own set is not known, and the
// default comes back in its place).
class FreesMerged {
 public:
  FreesMerged() noexcept;
  ~FreesMerged();
  FreesMerged(const FreesMerged&) = delete;
  FreesMerged& operator=(const FreesMerged&) = delete;
};

// Tests that fail chosen allocations make mappings fail too: `refuse`, when
// set, is asked before each mapping and a true answer fails it.
void set_mapping_refusal(bool (*refuse)()) noexcept;

// A stateless allocator: large requests mapped, small ones from operator new.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedFromBytes) return static_cast<T*>(map_pages(bytes));
    return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= kMappedFromBytes) unmap_pages(p, bytes);
    // Unsized: the sized forms need sized deallocation, which clang before 19
    // leaves off, and the C++ runtime's sized delete ignores the size anyway.
    else ::operator delete(p, std::align_val_t(alignof(T)));
  }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using MappedVec = std::vector<T, MappedAllocator<T>>;

// As MappedVec, but a resize leaves the new elements unwritten (Unfilled).
template <class T>
using UnfilledVec = std::vector<T, Unfilled<MappedAllocator<T>>>;

}  // namespace kestrune::core
