#pragma once
// A thread's own work buffers, reached without a call.
//
// A `thread_local` with a constructor, in a module the interpreter loads at
// run time, is reached through the dynamic TLS resolver: a call on every
// pass, in the row loop and in every solve. Here the module keeps one word of
// static TLS per thread, a pointer to the thread's table of buffers, so the
// usual reach is three loads. One word (not a word per buffer) because static
// TLS left over for modules loaded late is small and shared with every other
// such module in the process.
//
// Each use names its own type (a struct local to the function is enough):
// the type is the slot, and two uses of one type share one buffer. A buffer
// is made on its thread's first reach and freed as the thread ends; a forked
// child keeps the forking thread's.
//
// A thread's first throw and its table are made on demand too, and where
// the C library makes them (the C++ runtime's thread-local block) it ends
// the process when memory has run out instead of failing. So a thread that
// runs module code makes them ready first, with thread_ready(): the bank
// pool's workers as they start, the interpreter's threads at each call's
// entry. The table is freed at the thread's end by a key's destructor (a
// thread_local's would be registered with an allocation that ends the
// process when it fails); the main thread's is kept until the process ends.
#include <cstddef>

namespace kestrune::core {

namespace scratch_detail {

inline constexpr std::size_t kSlots = 64;

struct Table {
  void* slot[kSlots] = {};
  void (*drop[kSlots])(void*) = {};
};

// The one word of static TLS; null until the thread's first reach.
extern constinit thread_local Table* t_table __attribute__((tls_model("initial-exec")));

// A slot per type, numbered as the module loads.
std::size_t next_slot();

// The slow reach: makes the thread's table and the slot's buffer.
void* make(std::size_t slot, void* (*create)(), void (*drop)(void*));

// Makes the thread ready (see thread_ready); false when memory runs out.
bool make_ready() noexcept;

template <class T>
struct Slot {
  static const std::size_t index;
};
template <class T>
const std::size_t Slot<T>::index = next_slot();

}  // namespace scratch_detail

// True once the calling thread's exception state and table stand (the table
// is made last); else makes them, and false, having thrown nothing, when
// memory runs out. A thread for which it is true can throw, and reach its
// scratch, without the process ending for want of memory.
inline bool thread_ready() noexcept {
  return scratch_detail::t_table != nullptr || scratch_detail::make_ready();
}

template <class T>
T& thread_scratch() {
  const std::size_t i = scratch_detail::Slot<T>::index;
  if (scratch_detail::Table* t = scratch_detail::t_table) [[likely]] {
    if (void* p = t->slot[i]) [[likely]]
      return *static_cast<T*>(p);
  }
  return *static_cast<T*>(scratch_detail::make(
      i, []() -> void* { return new T(); }, [](void* p) { delete static_cast<T*>(p); }));
}

}  // namespace kestrune::core
