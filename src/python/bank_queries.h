#pragma once
// The query methods of ModelBank: what a bank has learned, its specs and
// outputs, its notices and closed groups, and the dropping of groups.
#include <Python.h>

#include <span>

namespace kestrune::python {

// The method records, in registration order (no sentinel).
std::span<const PyMethodDef> bank_query_methods();

}  // namespace kestrune::python
