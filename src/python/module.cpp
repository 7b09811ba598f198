#include <Python.h>

namespace {

int kestrune_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_SystemError, "kestrune: module initialisation was not given a module");
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kestrune_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kestrune_exec)},
    {0, nullptr},
};

PyModuleDef kestrune_module = {
    PyModuleDef_HEAD_INIT, "_kestrune", nullptr, 0, nullptr, kestrune_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kestrune(void) { return PyModuleDef_Init(&kestrune_module); }
