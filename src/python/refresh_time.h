#pragma once
// The RefreshTime class: the refresh-time sampler fed Polars frames.
#include <Python.h>

namespace kestrune::python {

// The class's type object, created at the first call and the same after.
PyTypeObject* refresh_time_type();

}  // namespace kestrune::python
