#include "core/kernels/thread_scratch.h"

#include <pthread.h>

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

// Frees a thread's buffers as it ends: the destructor of a key of the
// thread library's, not a C++ thread_local's. The C library registers a
// thread_local's destructor with an allocation of its own the first time
// the thread reaches it, and ends the process when that allocation fails; a
// key's value is stored without one (or, past the library's first 32 keys,
// with one whose failure is told).
void free_table(void* p) {
  Table* const t = static_cast<Table*>(p);
  t_table = nullptr;
  for (std::size_t i = 0; i < kSlots; ++i)
    if (t->slot[i] != nullptr) t->drop[i](t->slot[i]);
  delete t;
}

// Made as the module loads. Should the process have no key left then, a
// thread's buffers are never freed: they outlive it, and nothing else.
struct TableKey {
  pthread_key_t key{};
  bool made = false;
  TableKey() { made = pthread_key_create(&key, &free_table) == 0; }
};
const TableKey table_key;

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
  // The C library makes the runtime's per-thread exception state with its
  // own allocation and ends the process when that fails, so it is made only
  // right after room for it was found (and given back: the only failure that
  // can still be told). What follows tells its failures.
  void* room = std::malloc(kReadyRoom);
  if (room == nullptr) return false;
  std::free(room);
  // The state a throw reaches (read through a volatile: the call is
  // declared pure, and would be dropped).
  volatile int in_flight = std::uncaught_exceptions();
  (void)in_flight;
  Table* const t = new (std::nothrow) Table();
  if (t == nullptr) return false;
  if (table_key.made && pthread_setspecific(table_key.key, t) != 0) {
    delete t;
    return false;
  }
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
