// Module start-up: one execution step that adds the module's classes and
// functions in a fixed order and lists them in `__all__`.
#include <Python.h>

#include <fmt/format.h>

#include "python/arrow_struct.h"
#include "python/boundary.h"
#include "python/frame_io.h"
#include "python/functions.h"
#include "python/model_bank.h"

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

int module_exec(PyObject* module) {
  PyObject* r = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      Ref name = Ref::steal(PyType_GetName(Py_TYPE(module)));
      PyErr_Format(PyExc_TypeError, "module start-up was given a '%U' object, not a module",
                   name.get());
      throw PythonError{};
    }
    // Engine buffers go to Polars, so they come from its allocator when it
    // offers one; settled once, before any engine allocation.
    install_host_allocator();
    // The classes first, in their fixed order, then the functions.
    add_named(module, "ModelBank", reinterpret_cast<PyObject*>(model_bank_type()));
    add_named(module, "ArrowStruct", reinterpret_cast<PyObject*>(arrow_struct_type()));
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    for (PyMethodDef& def : module_function_defs()) {
      // Added one by one, bound to the module, so they are module-level
      // built-ins (no METH_STATIC: that flag is for class members).
      Ref fn = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
      add_named(module, def.ml_name, fn.get());
    }
    Py_RETURN_NONE;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kestrune",
    "",       // no docstring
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
