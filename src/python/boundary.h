#pragma once
// The module's boundary with the interpreter: owned references, the failures
// an operation can end with and the Python exceptions they become, the guard
// around every entry point, and argument parsing and conversion.
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "codec/alloc_failure.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::python {

// Thrown once a Python exception is already set; the entry guard only
// returns NULL for it.
struct PythonError {};

// ---- the interpreter lock at exit ------------------------------------------------
//
// Until Python 3.14 a thread that takes the interpreter lock while the
// interpreter is finalizing is ended on the spot: pthread_exit, a forced
// unwind through every frame on its stack. Work done without the lock must
// therefore not take it back then, and our frames must let such an unwind
// pass: nothing on the way is noexcept or swallows it, and references
// dropped on the way are left alone (the thread does not hold the lock).
//
// The module notes the closing in an atexit callback, which runs before
// finalization starts: it waits, with the lock let go, until every thread
// in work without the lock has taken it back; from then on such work keeps
// the lock, so none is in flight when the interpreter finalizes. A thread
// that still finds the interpreter finalizing when its work ends (the
// callback never ran) parks for good instead of taking the lock back. A
// program that runs its exit callbacks itself and goes on keeps the lock in
// such work from then on: less parallel, never wrong.

// The forced unwind carries no exception object: a handler that names its
// type (abi::__forced_unwind) binds a reference to null, undefined behaviour
// that the sanitizer stops the process for (an attribute leaving its check
// out did not hold once the handler was inlined). So no handler names it; a
// `catch (...)`, the one kind it reaches, rethrows it.

// True in a `catch (...)` handler that caught the forced unwind (the one
// exception that is not C++'s own: it has no exception_ptr).
inline bool caught_forced_unwind() noexcept { return !std::current_exception(); }

namespace closing_detail {
extern std::atomic<bool> noted;
bool lock_lost_slow();
}  // namespace closing_detail

// The atexit callback's work (called with the lock held).
void note_closing();
// Looks up the interpreter's own finalizing and lock checks, which the
// limited API lacks; called once at start-up.
void find_interpreter_checks();

// True, once the closing is noted, on a thread that runs while the
// interpreter finalizes without holding the lock: it is being ended, and
// must not touch Python objects.
inline bool lock_lost() {
  return closing_detail::noted.load(std::memory_order_relaxed) && closing_detail::lock_lost_slow();
}

// Lets the lock go for work without Python, or returns null and keeps it
// once the closing is noted (or on the finalizing thread itself).
PyThreadState* release_lock();
// Takes the lock back after work begun with release_lock; parks the thread
// for good if the interpreter is finalizing.
void retake_lock(PyThreadState* state);

// ---- forks against calls into Polars ----------------------------------------------
//
// Polars lets the interpreter lock go inside some of its calls while it holds
// a lock of its own for the whole process (its registry of enum categories,
// as it builds a Series from Arrow): a fork from another thread in that
// moment copies the lock held into the child, whose first such call waits on
// it for good. So a thread in one of the module's calls counts as inside,
// except while it works without the interpreter lock (where it calls no
// Python), and os.fork waits, with the lock let go, until no other thread is
// inside (a call that holds the fork past a few seconds lets it go on).

// Counts the calling thread inside (with the lock held), waiting out a fork
// under way first; nested calls count once.
void enter_call();
void leave_call();
// Around work without the lock, in a thread that let it go: out of the count,
// then back in (waiting out a fork under way) before the lock is taken back.
void step_out_for_work();
void step_back_after_work();
// Registers the waits with os.register_at_fork; once per process.
void register_fork_waits();

// Runs `work`, which must not touch Python, without the interpreter lock and
// takes the lock back afterwards; its result or exception comes back as it
// was. Kept in a function, not a destructor, so that an unwind from taking
// the lock back leaves through frames that let it pass.
template <class F>
auto without_lock(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    without_lock([&] {
      work();
      return true;
    });
  } else {
    PyThreadState* const state = release_lock();
    if (state == nullptr) return work();
    step_out_for_work();
    std::optional<R> out;
    std::exception_ptr failure;
    try {
      out.emplace(work());
    } catch (...) {
      if (caught_forced_unwind()) throw;
      failure = std::current_exception();
    }
    step_back_after_work();
    retake_lock(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

// An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; NULL means a Python exception is set.
  static Ref steal(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return Ref(p);
  }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  // Left alone on a thread being ended at exit (see lock_lost).
  ~Ref() {
    if (p_ != nullptr && !lock_lost()) Py_DECREF(p_);
  }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A failure of the system's own, as the operation below the boundary ended.
class Failure : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    Message,     // a refusal with one complete text -> ValueError
    Busy,        // an object in use on another thread -> RuntimeError
    FileSystem,  // -> the OSError subclass of the error number
    Breach,      // an internal invariant breach -> SystemError
  };

  static Failure message(std::string text) { return Failure(Kind::Message, std::move(text)); }
  static Failure busy(std::string text) { return Failure(Kind::Busy, std::move(text)); }
  static Failure breach(std::string text) { return Failure(Kind::Breach, std::move(text)); }
  // "{path}: {detail}", or without a detail "{path}: {description} (os error
  // {n})"; error number 0 is a failure the system made itself.
  static Failure file_system(std::string_view path, int error_number, std::string_view detail = {});

  Kind kind() const { return kind_; }
  int error_number() const { return error_number_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Failure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  int error_number_ = 0;
  std::string text_;
};

// Text of an operating-system error: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
// The exception class of an error number (FileNotFoundError for ENOENT, ...).
PyObject* os_error_class(int error_number);

// Sets the Python exception a failure maps to.
void set_python_error(const Failure& f);

// Attaches a note to the exception being raised (kept as it is when the note
// cannot be added).
void add_note_to_current(std::string_view note);

// Whether an exception is being raised whose class is `exact` itself (any
// class when null) and whose text `reads` (given it as a std::string_view)
// accepts; false when its text cannot be made. The exception stays raised.
template <class Reads>
bool current_error_reads(PyObject* exact, Reads&& reads) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return false;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  bool found = false;
  if (value != nullptr && (exact == nullptr || Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(exact))) {
    if (PyObject* str = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(str, &n);
      found = s != nullptr && reads(std::string_view(s, static_cast<std::size_t>(n)));
      Py_DECREF(str);
    }
    PyErr_Clear();  // a text that could not be made
  }
  PyErr_Restore(type, value, tb);
  return found;
}

// Adds to a MemoryError being raised the note on how a chunk can be made to
// fit: fed again under the same limit, the same chunk mostly fails again.
// `threads` names KESTRUNE_MAX_THREADS, and the limit under which fewer
// threads help, for a call that runs on the bank pool. Any other exception,
// and a pool that could not have one thread (the system refused them, or the
// address-space limit left no room for one: each says its own remedy), is
// left as it is.
void advise_on_memory_error(bool threads);

// Runs one operation for the interpreter: whatever escapes it becomes a
// Python exception, so nothing unwinds into the interpreter but the forced
// unwind of a thread the interpreter ends, which must go on to its end.
template <class F>
PyObject* guarded(F&& f) {
  // A thread's first throw must not be the one that finds memory gone (see
  // core::thread_ready); when it cannot be made ready, nothing is thrown.
  if (!core::thread_ready()) [[unlikely]] {
    PyErr_SetString(PyExc_MemoryError, "out of memory while allocating the calling thread's thread-local data");
    return nullptr;
  }
  struct Inside {
    Inside() { enter_call(); }
    ~Inside() { leave_call(); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
  } const inside;
  try {
    return f();
  } catch (const PythonError&) {
  } catch (const Failure& e) {
    set_python_error(e);
  } catch (const AllocationFailure& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory (an allocation failed)");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    if (caught_forced_unwind()) throw;
    PyErr_SetString(PyExc_SystemError, "internal failure of unknown kind");
  }
  return nullptr;
}

// ---- arguments ---------------------------------------------------------------

// Parameters of a callable taking positional or keyword arguments; the first
// `required` ones must be given.
struct Params {
  std::string_view function;
  std::span<const char* const> names;
  std::size_t required = 0;
};

// Matches a fast-call argument vector to the parameters: `out[i]` receives
// the (borrowed) argument of parameter i, or NULL when it was not given.
// Missing, repeated or unknown arguments raise TypeError.
void parse_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out);

// Adds the note "while processing '{param}'" to the exception being raised
// and throws PythonError.
[[noreturn]] void conversion_failed(const char* param);

// A value's type by its bare name ("int", "DataFrame").
std::string type_name_of(PyObject* obj);

// A value's type as a refusal names it: a builtin type by its bare name
// ("int"), any other with its module ("numpy.bool"), so a type that shares a
// builtin's name is not mistaken for it.
std::string qualified_type_name(PyObject* obj);
// The `__module__` of obj's type; empty when the type has none.
Ref type_module(PyObject* obj);

// The text of Python's repr of `obj`; empty when it has none.
std::string repr_text(PyObject* obj);

// Conversions; a failure keeps its own exception and gets the note
// "while processing '{param}'".
std::string_view arg_str(PyObject* obj, const char* param);  // valid while `obj` lives
std::int64_t arg_i64(PyObject* obj, const char* param);
// An int or an object with __index__, in [0, 2^64): a negative one is an
// OverflowError, a non-integer a TypeError.
std::uint64_t arg_u64(PyObject* obj, const char* param);
// As arg_u64, but a refusal says what the argument takes: "{takes()}, not
// {type}" (TypeError) or "{takes()}, not {value}" (OverflowError). The text
// is made for a refusal only: an accepted argument allocates nothing.
std::uint64_t arg_u64_taking(PyObject* obj, const char* param, const std::function<std::string()>& takes);
// A bytes object's content, read in place (valid while `obj` lives); other
// buffer types are refused.
std::string_view arg_bytes(PyObject* obj, const char* param);

// An attribute of `obj` (getattr).
Ref attr(PyObject* obj, const char* name);

// ---- method tables -----------------------------------------------------------

// An entry point called as METH_FASTCALL | METH_KEYWORDS.
using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method record of a fast-call entry with keywords; `flags` adds to
// those (METH_STATIC).
inline PyMethodDef kw_method(const char* name, FastKw f, const char* doc, int flags = 0) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f)),
                     METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// The method record of an entry without arguments.
inline PyMethodDef noargs_method(const char* name, PyCFunction f, const char* doc) {
  return PyMethodDef{name, f, METH_NOARGS, doc};
}

// ---- results -----------------------------------------------------------------

Ref py_str(std::string_view text);
Ref py_int(std::int64_t v);
// A new list of str, in order.
Ref py_str_list(std::span<const std::string> items);
// Steals `item` into slot i of a new list or tuple (PyList_New / PyTuple_New).
void list_set(PyObject* list, std::size_t i, Ref item);
void tuple_set(PyObject* tuple, std::size_t i, Ref item);

}  // namespace kestrune::python
