#include "core/kernels/thread_scratch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace kestrune::core::scratch_detail {

constinit thread_local Table* t_table __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

constinit std::atomic<std::size_t> slots_taken{0};

// A block larger than the small ones make_ready has made for it, got and
// given back first: they then find room in the thread's heap.
constexpr std::size_t kReadyRoom = 4096;

// Frees the thread's buffers as the thread ends.
struct Owner {
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    Table* t = t_table;
    if (t == nullptr) return;
    t_table = nullptr;
    for (std::size_t i = 0; i < kSlots; ++i)
      if (t->slot[i] != nullptr) t->drop[i](t->slot[i]);
    delete t;
  }
};

}  // namespace

std::size_t next_slot() {
  const std::size_t i = slots_taken.fetch_add(1, std::memory_order_relaxed);
  if (i >= kSlots) {
    // Numbered while the module loads, so any run of the tests meets this.
    std::fputs("kestrune: more thread scratch types than kSlots\n", stderr);
    std::abort();
  }
  return i;
}

bool make_ready() noexcept {
  if (t_table != nullptr) return true;
  // The C library makes these with its own allocation and ends the process
  // when that fails, so they are made only right after room for them was
  // found (and given back: the only failure that can still be told).
  void* room = std::malloc(kReadyRoom);
  if (room == nullptr) return false;
  std::free(room);
  // The runtime's per-thread exception state, which a throw reaches (read
  // through a volatile: the call is declared pure, and would be dropped).
  volatile int in_flight = std::uncaught_exceptions();
  (void)in_flight;
  thread_local Owner owner;  // the thread's end frees the table
  (void)owner;
  Table* const t = new (std::nothrow) Table();
  if (t == nullptr) return false;
  t_table = t;
  return true;
}

void* make(std::size_t slot, void* (*create)(), void (*drop)(void*)) {
  Table* t = t_table;
  if (t == nullptr) {
    if (!make_ready()) throw std::bad_alloc();
    t = t_table;
  }
  void* p = create();
  t->slot[slot] = p;
  t->drop[slot] = drop;
  return p;
}

}  // namespace kestrune::core::scratch_detail
