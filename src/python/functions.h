#pragma once
// The module-level functions, in registration order.
#include <Python.h>

#include <span>

namespace kestrune::python {

// Records of the module functions in the order they are registered (and
// listed in `__all__`). Static storage: the function objects point at them.
std::span<PyMethodDef> module_function_defs();

}  // namespace kestrune::python
