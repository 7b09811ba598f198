#include "arrow/alloc.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kestrune::bank {

namespace {

std::mutex g_choice_mutex;
std::atomic<bool> g_chosen{false};
bool g_is_host = false;      // written once, under the mutex, before g_chosen
HostAllocFns g_fns{};        // likewise

// The chosen host table, or nullptr for the system allocator; the first call
// settles the choice when nobody made it before.
const HostAllocFns* chosen_fns() {
  if (!g_chosen.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_choice_mutex);
    if (!g_chosen.load(std::memory_order_relaxed)) g_chosen.store(true, std::memory_order_release);
  }
  return g_is_host ? &g_fns : nullptr;
}

class EngineMemory final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (const HostAllocFns* f = chosen_fns()) {
      // The host allocator's contract has no zero-sized allocations.
      void* p = f->alloc(std::max<std::size_t>(bytes, 1), align);
      if (p == nullptr) throw std::bad_alloc();
      return p;
    }
    return ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (const HostAllocFns* f = chosen_fns()) {
      f->dealloc(p, std::max<std::size_t>(bytes, 1), align);
      return;
    }
    ::operator delete(p, bytes, std::align_val_t(align));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

bool use_host_allocator(const HostAllocFns& fns) {
  if (fns.alloc == nullptr || fns.dealloc == nullptr || fns.alloc_zeroed == nullptr ||
      fns.realloc == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> lock(g_choice_mutex);
  if (g_chosen.load(std::memory_order_relaxed)) return false;
  g_fns = fns;
  g_is_host = true;
  g_chosen.store(true, std::memory_order_release);
  return true;
}

bool engine_memory_is_host() { return g_chosen.load(std::memory_order_acquire) && g_is_host; }

std::pmr::memory_resource* engine_memory() {
  static EngineMemory resource;
  return &resource;
}

}  // namespace kestrune::bank
