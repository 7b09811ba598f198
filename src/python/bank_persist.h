#pragma once
// The persistence methods of ModelBank: the bank's state as bytes and as a
// file written whole or not at all.
#include <Python.h>

#include <span>

namespace kestrune::python {

// The method records, in registration order (no sentinel).
std::span<const PyMethodDef> bank_persist_methods();

}  // namespace kestrune::python
