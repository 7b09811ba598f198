#pragma once
// Per-object busy guard. A bank run releases the interpreter lock, so another
// thread can reach the same object meanwhile; learning calls must not overlap
// anything, scoring calls may overlap each other. A refused borrow fails at
// once and never waits: a thread holding the interpreter lock must never
// block on a borrow held by a thread that waits for that lock.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pool/pool.h"
#include "python/boundary.h"

namespace kestrune::python {

// 0 free, n > 0 shared borrows held, -1 one exclusive borrow held; kept in
// one word with the fork generation of the process that took them. A borrow
// held when the process was forked stays held for good in the child (the
// thread that would give it back is not there), over a state that call may
// have left partly updated and locks it may have left taken, so the child
// refuses the object rather than touch it.
class BorrowCount {
 public:
  bool try_exclusive() {
    std::uint64_t seen = word_.load(std::memory_order_seq_cst);
    if (count_of(seen) != 0) return false;
    return word_.compare_exchange_strong(seen, pack(pool::fork_generation(), -1), std::memory_order_seq_cst);
  }
  bool try_shared() {
    const std::uint32_t generation = pool::fork_generation();
    std::uint64_t seen = word_.load(std::memory_order_seq_cst);
    while (true) {
      const std::int32_t count = count_of(seen);
      if (count == -1 || (count > 0 && generation_of(seen) != generation)) return false;
      if (word_.compare_exchange_weak(seen, pack(generation, count + 1), std::memory_order_seq_cst)) return true;
    }
  }
  void release_exclusive() { word_.store(0, std::memory_order_release); }
  void release_shared() { word_.fetch_sub(1, std::memory_order_seq_cst); }
  std::int64_t value() const { return count_of(word_.load(std::memory_order_seq_cst)); }
  // True while a borrow taken before this process was forked is held.
  bool held_since_fork() const {
    const std::uint64_t w = word_.load(std::memory_order_seq_cst);
    return count_of(w) != 0 && generation_of(w) != pool::fork_generation();
  }

 private:
  static std::uint64_t pack(std::uint32_t generation, std::int32_t count) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(count);
  }
  static std::int32_t count_of(std::uint64_t w) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(w)); }
  static std::uint32_t generation_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }

  std::atomic<std::uint64_t> word_{0};
};

// The refusal of an object that a thread of the parent process was using
// when this process was forked.
inline Failure borrowed_before_fork_error() {
  return Failure::busy(
      "this object was in use on another thread when this process was forked from its parent; that "
      "call does not go on here, so the object stays in use in this process and its state may be "
      "partly updated. Build or load it again in this process, or fork while no other thread uses it.");
}

// Holds a borrow for a scope; released on every path out, failures included.
class Borrow {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };
  // `refuse()` makes the failure thrown when the borrow cannot be taken.
  template <class Refuse>
  Borrow(BorrowCount& count, Mode mode, Refuse&& refuse) : count_(count), mode_(mode) {
    bool ok = mode == Mode::Exclusive ? count.try_exclusive() : count.try_shared();
    if (!ok) {
      if (count.held_since_fork()) throw borrowed_before_fork_error();
      throw refuse();
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }
  // Gives the borrow back early (before the Python result is built).
  void release() {
    if (held_) {
      held_ = false;
      if (mode_ == Mode::Exclusive)
        count_.release_exclusive();
      else
        count_.release_shared();
    }
  }

 private:
  BorrowCount& count_;
  Mode mode_;
  bool held_ = true;
};

// The instance layout of the module's classes: the object header, the
// class's payload, then the object's borrow counter.
template <class Payload>
struct GuardedObject {
  PyObject_HEAD
  Payload payload;
  BorrowCount borrow;

  static GuardedObject* of(PyObject* self) { return reinterpret_cast<GuardedObject*>(self); }

  // A new instance of `type` (a subclass gets an object of the subclass)
  // holding `payload`, counter 0. When allocation fails the payload is
  // dropped here and the allocation's error raised.
  static PyObject* create(PyTypeObject* type, Payload&& payload) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) throw PythonError{};
    GuardedObject* o = of(self);
    new (&o->payload) Payload(std::move(payload));
    new (&o->borrow) BorrowCount();
    return self;
  }

  // tp_dealloc. Frees through the object's own type, so a Python subclass
  // (which the collector tracks and frees with its own slot) is freed as it
  // was allocated; an instance of a heap type holds a reference to it.
  static void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    GuardedObject* o = of(self);
    o->payload.~Payload();
    o->borrow.~BorrowCount();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
  }
};

inline Failure bank_busy_error(std::string_view method) {
  return Failure::busy(fmt::format(
      "ModelBank.{}: the bank is in use on another thread; a bank is one ordered stream and cannot "
      "learn from two places at once (concurrent `predict` calls are fine). Wait for the call to "
      "return, or give each thread its own bank.",
      method));
}

}  // namespace kestrune::python
