// The persistence methods of ModelBank. Each takes the object's borrow
// shared and keeps the interpreter lock throughout: saving only reads the
// bank, and a learning call on another thread (which holds the object
// exclusively) refuses it at once.
#include "python/bank_persist.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "bank/persist/bank_save.h"
#include "bank/run/bank.h"
#include "python/busy.h"

namespace kestrune::python {
namespace {

using BankObject = GuardedObject<bank::Bank>;

// A failed save as the OSError of its kind, the path first. A refusal of the
// state itself (a stopped bank) has no error number and is a plain OSError.
Failure save_failure(std::string_view path, const bank::FileFailure& f) {
  const int number = f.kind == bank::FileFailure::Kind::os ? f.error_number : 0;
  return Failure::file_system(path, number, f.text);
}

PyObject* save_bytes(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] {
    BankObject* o = BankObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Shared, [] { return bank_busy_error("save_bytes"); });
    Result<std::string> bytes = bank::save_bytes(o->payload);
    borrow.release();
    if (!bytes.ok()) throw Failure::message(std::move(bytes).error().message);
    const std::string& b = bytes.value();
    return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
  });
}

PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"path"};
    std::array<PyObject*, 1> in{};
    parse_args(Params{"save", names, 1}, args, nargs, kwnames, in);
    const std::string_view path = arg_str(in[0], "path");
    BankObject* o = BankObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Shared, [] { return bank_busy_error("save"); });
    const bank::FileStatus status = bank::save(o->payload, path);
    borrow.release();
    if (!status.ok()) throw save_failure(path, status.failure());
    Py_RETURN_NONE;
  });
}

using FastKw = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

const PyMethodDef kPersistMethods[] = {
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(FastKw{save})),
     METH_FASTCALL | METH_KEYWORDS,
     "save($self, path)\n--\n\n"
     "Writes the bank's state to `path`, whole or not at all: the file there afterwards is the old "
     "one or the complete new one. A file-system error becomes the OSError of its kind, its text "
     "starting with the path. A bank stopped by a refused chunk is not saved (OSError)."},
    {"save_bytes", save_bytes, METH_NOARGS, "save_bytes($self)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> bank_persist_methods() { return kPersistMethods; }

}  // namespace kestrune::python
