// Module start-up: one execution step that adds the module's classes and
// functions in a fixed order and lists them in `__all__`.
#include <Python.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "arrow/alloc.h"
#include "arrow/alloc_ready.h"
#include "bank/process_stores.h"
#include "pool/pool.h"
#include "pool/readiness.h"
#include "python/arrow_struct.h"
#include "python/boundary.h"
#include "python/frame_io.h"
#include "python/functions.h"
#include "python/host_cells.h"
#include "python/model_bank.h"
#include "python/refresh_time.h"

namespace kestrune::python {
namespace {

// Sets `module.<name> = obj` and appends the name to `__all__`.
void add_named(PyObject* module, const char* name, PyObject* obj) {
  Ref all;
  if (PyObject_HasAttrString(module, "__all__")) {
    all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  } else {
    all = Ref::steal(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw PythonError{};
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) != 0) {
    PyErr_Clear();
    throw Failure::breach("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, obj) != 0) throw PythonError{};
}

// ---- the engine allocator ------------------------------------------------------

// Why engine buffers come from the system allocator; empty while Polars'
// allocator serves them. Written once, at start-up, under the lock.
std::string g_allocator_note;

std::string host_table_text(arrow::HostTableCheck check, std::string_view version) {
  switch (check) {
    case arrow::HostTableCheck::ok:
      return {};
    case arrow::HostTableCheck::no_version:
      return fmt::format("Polars gives its version as \"{}\", which has no major.minor", version);
    case arrow::HostTableCheck::untested_version:
      return fmt::format("Polars {} is outside {}.{} to {}.{} (excluded), the versions whose "
                         "allocator table is known",
                         version, arrow::kHostTableFrom.major, arrow::kHostTableFrom.minor,
                         arrow::kHostTableTo.major, arrow::kHostTableTo.minor);
    case arrow::HostTableCheck::empty_entry:
      return "Polars' allocator table has an empty entry";
    case arrow::HostTableCheck::not_host_code:
      return "Polars' allocator table holds entries that are not functions of the library that "
             "holds the table";
    case arrow::HostTableCheck::bad_allocation:
      return "a probe allocation through Polars' allocator came back null or misaligned";
  }
  return "unknown allocator table check";
}

// Polars, or null when it is not installed: only a ModuleNotFoundError for
// "polars" itself lets the module start without it. Any other failure of its
// import (a MemoryError above all) fails the module's import as Polars raised
// it: cleared, it would leave Polars half-imported behind a module that
// started, and the first run would fail with a text that names nothing of it.
Ref import_polars() {
  PyObject* got = PyImport_ImportModule("polars");
  if (got != nullptr) return Ref::steal(got);
  if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError) == 0) throw PythonError{};
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* name = value == nullptr ? nullptr : PyObject_GetAttrString(value, "name");
  const bool polars_itself = name != nullptr && PyUnicode_Check(name) &&
                             PyUnicode_CompareWithASCIIString(name, "polars") == 0;
  Py_XDECREF(name);
  if (polars_itself) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return Ref();
  }
  if (PyErr_Occurred() != nullptr) {
    // Reading the name failed (out of memory): that is what is raised.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  } else {
    PyErr_Restore(type, value, tb);
  }
  throw PythonError{};
}

// An attribute that Polars may lack, or null when it has none (the
// allocator then falls back). Only an AttributeError means that: any other
// failure of the lookup, running out of memory above all, is raised.
Ref optional_attr(PyObject* from, const char* name) {
  if (from == nullptr) return Ref();
  PyObject* got = PyObject_GetAttrString(from, name);
  if (got != nullptr) return Ref::steal(got);
  if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) throw PythonError{};
  PyErr_Clear();
  return Ref();
}

// Engine buffers go to Polars, so they come from its allocator when the
// running Polars offers one whose table passes the check; otherwise from the
// system allocator (nothing fails: Polars frees what it is handed through
// the buffers' own release callbacks). Settled once, before any engine
// allocation. A failure to make the choice, other than Polars lacking what it
// takes, fails the module's start-up with nothing settled, so a later import
// makes it afresh.
void choose_engine_allocator() {
  Ref polars = import_polars();
  if (!polars) {
    g_allocator_note = "Polars could not be imported";
    return;
  }
  // The compiled module ("polars.polars", an alias in recent versions)
  // holds the capsule and says which build it is.
  Ref binary = optional_attr(polars.get(), "polars");
  Ref capsule = optional_attr(binary.get(), "_allocator");
  void* table = capsule && PyCapsule_IsValid(capsule.get(), "polars.polars._allocator") != 0
                    ? PyCapsule_GetPointer(capsule.get(), "polars.polars._allocator")
                    : nullptr;
  if (table == nullptr) {
    g_allocator_note = "Polars offers no allocator capsule";
    return;
  }
  Ref version_object = optional_attr(binary.get(), "__version__");
  std::string version;
  if (version_object && PyUnicode_Check(version_object.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(version_object.get(), &size);
    if (text != nullptr) {
      version.assign(text, static_cast<std::size_t>(size));
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeError) != 0) {
      // A text with no UTF-8 form has no major.minor either.
      PyErr_Clear();
    } else {
      throw PythonError{};
    }
  }
  const arrow::HostTableCheck check = arrow::check_host_table(table, version);
  if (check != arrow::HostTableCheck::ok) {
    g_allocator_note = host_table_text(check, version);
    return;
  }
  if (!arrow::use_host_allocator(*static_cast<const arrow::HostAllocFns*>(table))) {
    g_allocator_note = "the engine allocator was settled before start-up";
    return;
  }
  // The pool's workers make the host's thread-local data as they start.
  pool::set_worker_step(&arrow::ready_thread_for_engine_memory);
}

// _engine_allocator(): "polars", or "system: " and why. Not public: for the
// tests that the running Polars' table is taken or refused as it should be.
PyObject* engine_allocator(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    if (arrow::engine_memory_is_host()) return py_str("polars").release();
    return py_str("system: " + g_allocator_note).release();
  });
}

// _pool_probe(): what the last build of the bank pool found when it tried
// the system's room for threads ({"asked", "started", "most_at_once", "fit",
// "refused"}, and under an address-space limit "share", "thread_bytes" and
// "most_held"), or None before the first build. Not public: for the tests that the probe
// starts its threads in small steps.
PyObject* pool_probe(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const std::optional<pool::ProbeCounts> counts = pool::last_probe();
    if (!counts) Py_RETURN_NONE;
    Ref out = Ref::steal(PyDict_New());
    const auto put = [&](const char* key, std::size_t v) {
      Ref value = Ref::steal(PyLong_FromSize_t(v));
      if (PyDict_SetItemString(out.get(), key, value.get()) != 0) throw PythonError{};
    };
    put("asked", counts->asked);
    put("started", counts->started);
    put("most_at_once", counts->most_at_once);
    put("fit", counts->fit);
    if (PyDict_SetItemString(out.get(), "refused", counts->refused ? Py_True : Py_False) != 0) throw PythonError{};
    if (counts->share) {
      put("share", *counts->share);
      put("thread_bytes", counts->thread_bytes);
      put("most_held", counts->most_held);
    }
    return out.release();
  });
}

// Registered with atexit, outside the module's namespace: see note_closing.
PyObject* closing_callback(PyObject*, PyObject*) {
  note_closing();
  Py_RETURN_NONE;
}

PyMethodDef closing_def = {"_kestrune_closing", &closing_callback, METH_NOARGS, nullptr};

void register_closing() {
  // Once per process: a second import of the module needs no second one.
  static bool registered = false;
  if (registered) return;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref callback = Ref::steal(PyCFunction_NewEx(&closing_def, nullptr, nullptr));
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  registered = true;
}

PyMethodDef private_function_defs[] = {
    {"_engine_allocator", &engine_allocator, METH_NOARGS, nullptr},
    {"_pool_probe", &pool_probe, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  PyObject* r = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      Ref name = Ref::steal(PyType_GetName(Py_TYPE(module)));
      PyErr_Format(PyExc_TypeError, "module start-up was given a '%U' object, not a module",
                   name.get());
      throw PythonError{};
    }
    // Everything made once per process is made here, under the import, never
    // in a first call: a fork landing in the middle of a making leaves the
    // child waiting on it for good.
    bank::make_process_stores();
    choose_engine_allocator();
    pool::set_up_once_per_process();
    find_interpreter_checks();
    register_closing();
    register_fork_waits();
    // The classes first, in their fixed order, then the functions.
    add_named(module, "ModelBank", reinterpret_cast<PyObject*>(model_bank_type()));
    add_named(module, "ArrowStruct", reinterpret_cast<PyObject*>(arrow_struct_type()));
    add_named(module, "RefreshTime", reinterpret_cast<PyObject*>(refresh_time_type()));
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    for (PyMethodDef& def : module_function_defs()) {
      // Added one by one, bound to the module, so they are module-level
      // built-ins (no METH_STATIC: that flag is for class members).
      Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
      add_named(module, def.ml_name, fn.get());
    }
    // Private ones stay out of __all__.
    if (PyModule_AddFunctions(module, private_function_defs) != 0) throw PythonError{};
    // Last, as nothing of the module depends on it: what our calls make
    // once inside Polars, for the same reason as our own stores.
    make_host_cells();
    Py_RETURN_NONE;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

constexpr const char* kModuleDoc =
    "kestrune's native core: a bank of streaming statistical and machine-learning models fed one "
    "ordered stream in Polars DataFrame chunks.\n\n"
    "ModelBank(specs_json) is the bank. Build it from a JSON list of specs, feed it the chunks in "
    "stream order with fit_predict (predict scores without learning), and keep it with save_bytes, "
    "save or pickle to go on later, here or in another process. Its queries (coef, last_row, "
    "summary, ...) name a spec by its position, an int from 0 in the order of spec_names().\n\n"
    "RefreshTime samples a long input of ticks on refresh-time grids. ArrowStruct is one spec's "
    "output over the Arrow PyCapsule interface (fit_predict_arrow, predict_arrow). The functions "
    "answer what needs no bank: validate_spec and the spec_* functions read one spec, "
    "model_kinds lists the model types, parse_duration and format_duration convert durations.\n\n"
    "Every bank of a process runs on one pool of worker threads, sized by KESTRUNE_MAX_THREADS "
    "(thread_pool_size() tells its size).";

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kestrune",
    kModuleDoc,
    0,        // no per-module state
    nullptr,  // functions are added by the execution step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kestrune::python

PyMODINIT_FUNC PyInit__kestrune(void) { return PyModuleDef_Init(&kestrune::python::module_def); }
