#include "core/kernels/thread_scratch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kestrune::core::scratch_detail {

constinit thread_local Table* t_table __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

constinit std::atomic<std::size_t> slots_taken{0};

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

void* make(std::size_t slot, void* (*create)(), void (*drop)(void*)) {
  Table* t = t_table;
  if (t == nullptr) {
    thread_local Owner owner;  // the thread's end frees the table
    (void)owner;
    t = new Table();
    t_table = t;
  }
  void* p = create();
  t->slot[slot] = p;
  t->drop[slot] = drop;
  return p;
}

}  // namespace kestrune::core::scratch_detail
