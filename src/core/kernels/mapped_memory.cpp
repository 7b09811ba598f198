#include "core/kernels/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cstdint>

namespace kestrune::core {

namespace {

std::atomic<bool (*)()> g_refusal{nullptr};

// Mappings from this size ask for the system's huge pages.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Read as the module loads, never on a first use (see process_state.h).
const std::size_t g_page = [] {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
}();

std::size_t page_bytes() { return g_page; }

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_bytes();
  if (bytes > std::numeric_limits<std::size_t>::max() - (page - 1)) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_pages(std::size_t bytes) {
  if (bool (*refuse)() = g_refusal.load(std::memory_order_relaxed); refuse != nullptr && refuse())
    throw std::bad_alloc();
  const std::size_t size = whole_pages(bytes);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A fresh mapping is faulted in page by page as it is first written, which
  // for a long chunk's readings costs as much as reading them; huge pages
  // take one fault for 512 pages. Only a hint: without them nothing changes.
  if (size >= kHugePageBytes) madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void unmap_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  munmap(p, (bytes + page_bytes() - 1) / page_bytes() * page_bytes());
}

void release_pages(void* p, std::size_t bytes) noexcept {
  const std::size_t page = page_bytes();
  const auto from = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = (from + page - 1) / page * page;
  const std::uintptr_t hi = (from + bytes) / page * page;
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void set_mapping_refusal(bool (*refuse)()) noexcept { g_refusal.store(refuse, std::memory_order_relaxed); }

}  // namespace kestrune::core
