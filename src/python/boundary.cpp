#include "python/boundary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/kernels/process_state.h"
#include "pool/pool.h"

namespace kestrune::python {

// ---- the interpreter lock at exit ------------------------------------------------

namespace closing_detail {
std::atomic<bool> noted{false};
}  // namespace closing_detail

namespace {

// Threads between letting the lock go in release_lock and holding it again.
std::atomic<std::int64_t> g_unlocked{0};

using InterpreterCheck = int (*)();
// Py_IsFinalizing (3.13 on) or _Py_IsFinalizing, and PyGILState_Check; null
// when the running interpreter has none.
std::atomic<InterpreterCheck> g_is_finalizing{nullptr};
std::atomic<InterpreterCheck> g_holds_lock{nullptr};

bool finalizing() {
  const InterpreterCheck f = g_is_finalizing.load(std::memory_order_acquire);
  return f != nullptr && f() != 0;
}

// Threads inside one of the module's calls (enter_call), and whether a fork
// from os.fork waits for them.
std::atomic<std::int64_t> g_inside{0};
std::atomic<bool> g_forking{false};
// The calling thread's nesting of calls. Touched only after
// core::thread_ready made the thread's data (the module's one block).
thread_local std::int32_t t_depth = 0;
// How long a fork waits for the other threads' calls to leave Polars.
constexpr std::chrono::seconds kForkWaitBound{5};
constexpr std::chrono::microseconds kForkPoll{100};

// A child has none of its parent's other threads, so none of them is out of
// the lock or inside a call there (os.fork's own wait counts the forking
// thread back in, if it forked from inside a call).
[[maybe_unused]] const bool g_fork_handlers = [] {
  core::register_fork_handlers(core::ForkSlot::interpreter_lock, {nullptr, nullptr, [] {
                                 g_unlocked.store(0, std::memory_order_relaxed);
                                 g_inside.store(0, std::memory_order_relaxed);
                                 g_forking.store(false, std::memory_order_relaxed);
                               }});
  return true;
}();

// Without the interpreter lock: counts the thread in once no fork is under
// way. Each side writes its own flag before it reads the other's, so a fork
// and a call never both miss each other.
void arrive_without_lock() {
  while (true) {
    while (g_forking.load(std::memory_order_seq_cst)) std::this_thread::sleep_for(kForkPoll);
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    if (!g_forking.load(std::memory_order_seq_cst)) return;
    g_inside.fetch_sub(1, std::memory_order_seq_cst);
  }
}

// The forking thread's own count, which its fork does not wait for.
std::int64_t own_count() { return core::thread_ready() && t_depth > 0 ? 1 : 0; }

PyObject* wait_before_fork(PyObject* /*self*/, PyObject* /*args*/) {
  g_forking.store(true, std::memory_order_seq_cst);
  const std::int64_t own = own_count();
  if (g_inside.load(std::memory_order_seq_cst) <= own) Py_RETURN_NONE;
  PyThreadState* const state = release_lock();
  if (state == nullptr) Py_RETURN_NONE;
  const auto until = std::chrono::steady_clock::now() + kForkWaitBound;
  while (g_inside.load(std::memory_order_seq_cst) > own && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(kForkPoll);
  retake_lock(state);
  Py_RETURN_NONE;
}

PyObject* end_fork_in_parent(PyObject* /*self*/, PyObject* /*args*/) {
  g_forking.store(false, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyObject* end_fork_in_child(PyObject* /*self*/, PyObject* /*args*/) {
  g_inside.store(own_count(), std::memory_order_seq_cst);
  g_forking.store(false, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

PyMethodDef fork_wait_defs[] = {
    {"_wait_before_fork", &wait_before_fork, METH_NOARGS, nullptr},
    {"_end_fork_in_parent", &end_fork_in_parent, METH_NOARGS, nullptr},
    {"_end_fork_in_child", &end_fork_in_child, METH_NOARGS, nullptr},
};

[[noreturn]] void park_for_good() {
  while (true) pause();
}

}  // namespace

bool closing_detail::lock_lost_slow() {
  const InterpreterCheck holds = g_holds_lock.load(std::memory_order_acquire);
  return finalizing() && holds != nullptr && holds() == 0;
}

void find_interpreter_checks() {
  const auto find = [](const char* name) {
    return reinterpret_cast<InterpreterCheck>(dlsym(RTLD_DEFAULT, name));
  };
  InterpreterCheck is_finalizing = find("Py_IsFinalizing");
  if (is_finalizing == nullptr) is_finalizing = find("_Py_IsFinalizing");
  g_is_finalizing.store(is_finalizing, std::memory_order_release);
  g_holds_lock.store(find("PyGILState_Check"), std::memory_order_release);
}

void note_closing() {
  closing_detail::noted.store(true, std::memory_order_seq_cst);
  if (g_unlocked.load(std::memory_order_seq_cst) == 0) return;
  PyThreadState* const state = PyEval_SaveThread();
  while (g_unlocked.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  PyEval_RestoreThread(state);
}

PyThreadState* release_lock() {
  // Both checks run under the lock, as note_closing does, so a release
  // either is counted before the closing is noted or sees it noted.
  if (closing_detail::noted.load(std::memory_order_seq_cst) || finalizing()) return nullptr;
  g_unlocked.fetch_add(1, std::memory_order_seq_cst);
  return PyEval_SaveThread();
}

void retake_lock(PyThreadState* state) {
  if (finalizing()) {
    g_unlocked.fetch_sub(1, std::memory_order_seq_cst);
    park_for_good();
  }
  PyEval_RestoreThread(state);
  g_unlocked.fetch_sub(1, std::memory_order_seq_cst);
}

void enter_call() {
  if (t_depth++ > 0) return;
  g_inside.fetch_add(1, std::memory_order_seq_cst);
  if (!g_forking.load(std::memory_order_seq_cst)) [[likely]] return;
  // A fork is under way: the forking thread needs the lock to go on.
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
  PyThreadState* const state = release_lock();
  if (state == nullptr) {
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    return;
  }
  arrive_without_lock();
  retake_lock(state);
}

void leave_call() {
  if (--t_depth > 0) return;
  g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

void step_out_for_work() {
  if (t_depth > 0) g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

void step_back_after_work() {
  if (t_depth > 0) arrive_without_lock();
}

void register_fork_waits() {
  static bool registered = false;
  if (registered) return;
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  Ref kwargs = Ref::steal(PyDict_New());
  const char* const keys[] = {"before", "after_in_parent", "after_in_child"};
  for (std::size_t i = 0; i < 3; ++i) {
    Ref hook = Ref::steal(PyCFunction_NewEx(&fork_wait_defs[i], nullptr, nullptr));
    if (PyDict_SetItemString(kwargs.get(), keys[i], hook.get()) != 0) throw PythonError{};
  }
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), no_args.get(), kwargs.get()));
  registered = true;
}

// ---- failures ----------------------------------------------------------------

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

Failure Failure::file_system(std::string_view path, int error_number, std::string_view detail) {
  std::string what = !detail.empty() || error_number == 0 ? std::string(detail) : os_error_text(error_number);
  Failure f(Kind::FileSystem, fmt::format("{}: {}", path, what));
  f.error_number_ = error_number;
  return f;
}

PyObject* os_error_class(int error_number) {
  switch (error_number) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EPERM:
    case EACCES: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EISDIR: return PyExc_IsADirectoryError;
    case EINTR: return PyExc_InterruptedError;
    case EAGAIN: return PyExc_BlockingIOError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

void set_python_error(const Failure& f) {
  PyObject* cls = PyExc_ValueError;
  switch (f.kind()) {
    case Failure::Kind::Message: cls = PyExc_ValueError; break;
    case Failure::Kind::Busy: cls = PyExc_RuntimeError; break;
    case Failure::Kind::FileSystem: cls = os_error_class(f.error_number()); break;
    case Failure::Kind::Breach: cls = PyExc_SystemError; break;
  }
  // Built from a sized text so an interior NUL or bad UTF-8 in a message
  // cannot lose it.
  PyObject* text = PyUnicode_DecodeUTF8(f.text().data(), static_cast<Py_ssize_t>(f.text().size()),
                                        "replace");
  if (text == nullptr) return;  // the decoding failure is raised instead
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

void add_note_to_current(std::string_view note) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  bool noted = false;
  if (value != nullptr) {
    PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
    if (text != nullptr) {
      PyObject* r = PyObject_CallMethod(value, "add_note", "O", text);
      Py_DECREF(text);
      noted = r != nullptr;
      Py_XDECREF(r);
    }
  }
  // A note that cannot be added must not replace the conversion's own error.
  if (!noted) PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

void advise_on_memory_error(bool threads) {
  if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_MemoryError) == 0) return;
  // A pool that cannot have one thread says its own remedy, and no other
  // helps: a one-row chunk meets it alike, and fewer threads than one there
  // are not. Where the system refused the threads, more memory does not
  // help either; where the address-space limit left no room for one, only a
  // larger limit does.
  if (current_error_reads(nullptr, [](std::string_view text) {
        return text == pool::kThreadsRefused || text == pool::kNoRoomForThreads;
      }))
    return;
  // Fewer threads help only where their own room counts against the limit:
  // a pool built under an address-space cap takes its threads' stacks and
  // allocator arenas out of it. Where the pool stood before the cap, a run
  // that failed at 8 threads failed at 1 too.
  add_note_to_current(threads ? "to fit in memory: feed smaller chunks or raise the memory limit; under an "
                                "address-space limit (ulimit -v), a process started with fewer threads "
                                "(KESTRUNE_MAX_THREADS) also leaves the run the room those threads would take"
                              : "to fit in memory: feed smaller chunks or raise the memory limit");
}

// ---- arguments ---------------------------------------------------------------

namespace {

[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw PythonError{};
}

}  // namespace

void conversion_failed(const char* param) {
  add_note_to_current(fmt::format("while processing '{}'", param));
  throw PythonError{};
}

std::string type_name_of(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) throw PythonError{};
  return std::string(s, static_cast<std::size_t>(n));
}

Ref attr(PyObject* obj, const char* name) { return Ref::steal(PyObject_GetAttrString(obj, name)); }

Ref type_module(PyObject* obj) {
  if (PyObject* m = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__")) {
    return Ref::steal(m);
  }
  PyErr_Clear();
  return Ref();
}

std::string qualified_type_name(PyObject* obj) {
  // A type without a module is named bare.
  Ref module = type_module(obj);
  if (!module || !PyUnicode_Check(module.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0)
    return type_name_of(obj);
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!qualname) throw PythonError{};
  Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module.get(), qualname.get()));
  if (!full) throw PythonError{};
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(full.get(), &n);
  if (s == nullptr) throw PythonError{};
  return std::string(s, static_cast<std::size_t>(n));
}

void parse_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out) {
  const std::size_t count = params.names.size();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = nullptr;
  const auto given = static_cast<std::size_t>(nargs);
  if (given > count)
    type_error(fmt::format("{}() takes at most {} positional argument{} ({} given)", params.function,
                           count, count == 1 ? "" : "s", given));
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  if (nkw < 0) throw PythonError{};
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (key == nullptr) throw PythonError{};
    std::size_t slot = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == count) {
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(key, &n);
      if (s == nullptr) throw PythonError{};
      type_error(fmt::format("{}() got an unexpected keyword argument '{}'", params.function,
                             std::string_view(s, static_cast<std::size_t>(n))));
    }
    if (out[slot] != nullptr)
      type_error(fmt::format("{}() got multiple values for argument '{}'", params.function,
                             params.names[slot]));
    out[slot] = args[nargs + k];
  }
  for (std::size_t i = 0; i < params.required; ++i)
    if (out[i] == nullptr)
      type_error(fmt::format("{}() missing required argument '{}' (pos {})", params.function,
                             params.names[i], i + 1));
}

std::string_view arg_str(PyObject* obj, const char* param) {
  if (!PyUnicode_Check(obj)) {
    std::string found = type_name_of(obj);
    PyErr_SetString(PyExc_TypeError, fmt::format("expected str, got {}", found).c_str());
    conversion_failed(param);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);  // refuses lone surrogates
  if (s == nullptr) conversion_failed(param);
  return {s, static_cast<std::size_t>(n)};
}

std::string_view arg_bytes(PyObject* obj, const char* param) {
  if (!PyBytes_Check(obj)) {
    std::string found = type_name_of(obj);
    PyErr_SetString(PyExc_TypeError, fmt::format("expected bytes, got {}", found).c_str());
    conversion_failed(param);
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &n) != 0) conversion_failed(param);
  return {data, static_cast<std::size_t>(n)};
}

std::int64_t arg_i64(PyObject* obj, const char* param) {
  long long v = PyLong_AsLongLong(obj);  // ints and objects with __index__
  if (v == -1 && PyErr_Occurred() != nullptr) conversion_failed(param);
  return static_cast<std::int64_t>(v);
}

namespace {

// obj's integer value in [0, 2^64) into `v`; false, with Python's own
// exception set, when it has none. `index` keeps the integer it read, if any.
bool index_u64(PyObject* obj, Ref& index, std::uint64_t& v) {
  PyObject* raw = PyNumber_Index(obj);
  if (raw == nullptr) return false;
  index = Ref::steal(raw);
  const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  v = static_cast<std::uint64_t>(u);
  return true;
}

}  // namespace

std::uint64_t arg_u64(PyObject* obj, const char* param) {
  Ref index;
  std::uint64_t v = 0;
  if (!index_u64(obj, index, v)) conversion_failed(param);
  return v;
}

std::string repr_text(PyObject* obj) {
  if (Ref r = Ref::steal(PyObject_Repr(obj))) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n)) return std::string(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return {};
}

std::uint64_t arg_u64_taking(PyObject* obj, const char* param, const std::function<std::string()>& takes) {
  if (!PyIndex_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, fmt::format("{}, not {}", takes(), qualified_type_name(obj)).c_str());
    conversion_failed(param);
  }
  Ref index;
  std::uint64_t v = 0;
  if (index_u64(obj, index, v)) return v;
  if (index && PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, fmt::format("{}, not {}", takes(), repr_text(index.get())).c_str());
  }
  conversion_failed(param);
}

// ---- results -----------------------------------------------------------------

Ref py_str(std::string_view text) {
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref py_int(std::int64_t v) { return Ref::steal(PyLong_FromLongLong(v)); }

void list_set(PyObject* list, std::size_t i, Ref item) {
  if (PyList_SetItem(list, static_cast<Py_ssize_t>(i), item.release()) != 0) throw PythonError{};
}

void tuple_set(PyObject* tuple, std::size_t i, Ref item) {
  if (PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), item.release()) != 0) throw PythonError{};
}

Ref py_str_list(std::span<const std::string> items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) list_set(list.get(), i, py_str(items[i]));
  return list;
}

}  // namespace kestrune::python
