#pragma once
// The ModelBank class: a bank of models fed ordered chunks.
#include <Python.h>

#include <span>

#include "python/boundary.h"
#include "python/busy.h"

namespace kestrune::bank::run {
class Bank;
}  // namespace kestrune::bank::run

namespace kestrune::python {

// A ModelBank instance: the bank and its borrow counter. The methods that
// use the payload include the bank's own header.
using BankObject = GuardedObject<bank::run::Bank>;

// The class's type object, created at the first call and the same after.
PyTypeObject* model_bank_type();

// Matches a constructor's argument tuple and keyword dictionary to the
// parameters, as parse_args does for a fast call.
void parse_call_args(const Params& params, PyObject* args, PyObject* kwargs,
                     std::span<PyObject*> out);

}  // namespace kestrune::python
