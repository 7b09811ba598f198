// The persistence methods of ModelBank. Each takes the object's borrow
// shared and keeps the interpreter lock throughout: saving only reads the
// bank, and a learning call on another thread (which holds the object
// exclusively) refuses it at once.
#include "python/bank_persist.h"

#include <array>
#include <new>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "bank/persist/bank_json.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "bank/run/bank.h"
#include "python/busy.h"
#include "python/frame_io.h"
#include "python/model_bank.h"
#include "python/spec_text.h"

namespace kestrune::python {
namespace {

// A failed save as the OSError of its kind, the path first. A refusal of the
// state itself (a stopped bank) has no error number and is a plain OSError.
Failure save_failure(std::string_view path, const bank::persist::FileFailure& f) {
  const int number = f.kind == bank::persist::FileFailure::Kind::os ? f.error_number : 0;
  return Failure::file_system(path, number, f.text);
}

// A bytes object of the region's bytes, moved into it: the output is held
// about once, never as the region and a whole copy besides. No room for it
// is the save's own MemoryError.
Ref bytes_of(bank::persist::SaveRegion& region) {
  return naming_allocation([] { return bank::persist::kSavedBank; }, [&] {
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(region.size()));
    if (out == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError) == 0) throw PythonError{};
      PyErr_Clear();
      throw std::bad_alloc();
    }
    Ref bytes = Ref::steal(out);
    region.move_into(PyBytes_AsString(out));
    return bytes;
  });
}

// The bank's bytes; the borrow is released once they are written.
Ref saved_bytes(BankObject* o, const char* call) {
  bank::persist::SaveRegion region;
  {
    Borrow borrow(o->borrow, Borrow::Mode::Shared, [call] { return bank_busy_error(call); });
    const Status saved = bank::persist::save_into(o->payload, region);
    if (!saved.ok()) throw Failure::message(saved.error().message);
  }
  return bytes_of(region);
}

PyObject* save_bytes(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return saved_bytes(BankObject::of(self), "save_bytes").release(); });
}

PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"path"};
    std::array<PyObject*, 1> in{};
    parse_args(Params{"save", names, 1}, args, nargs, kwnames, in);
    const std::string_view path = arg_str(in[0], "path");
    BankObject* o = BankObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Shared, [] { return bank_busy_error("save"); });
    const bank::persist::FileStatus status = bank::persist::save(o->payload, path);
    borrow.release();
    if (!status.ok()) throw save_failure(path, status.failure());
    Py_RETURN_NONE;
  });
}

// Static: no object, no borrow. Called through a subclass it still gives a
// plain ModelBank, so unpickling never needs the subclass.
PyObject* load_bytes(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> names = {"bytes", "specs_json"};
    std::array<PyObject*, 2> in{};
    parse_args(Params{"load_bytes", names, 1}, args, nargs, kwnames, in);
    const std::string_view bytes = arg_bytes(in[0], "bytes");
    std::optional<std::vector<spec::Spec>> specs;
    if (in[1] != nullptr && in[1] != Py_None)
      specs = parse_specs_json(arg_spec_text(in[1], "ModelBank.load_bytes", "specs_json", true));
    return naming_result("the loaded bank", [&] {
      Result<bank::run::Bank> loaded = bank::persist::load_bytes(bytes, specs ? &*specs : nullptr);
      if (!loaded.ok()) throw Failure::message(std::move(loaded).error().message);
      return BankObject::create(model_bank_type(), std::move(loaded).value());
    });
  });
}

// Pickling and deep copies: the state file carries the specs, so its bytes
// alone rebuild the bank.
PyObject* reduce(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    BankObject* o = BankObject::of(self);
    Ref blob = saved_bytes(o, "pickle");
    return naming_result("the bank's __reduce__ value", [&] {
      Ref loader = attr(reinterpret_cast<PyObject*>(model_bank_type()), "load_bytes");
      PyObject* result = Py_BuildValue("(O(O))", loader.get(), blob.get());
      if (result == nullptr) throw PythonError{};
      return result;
    });
  });
}

// `pretty`: a Python bool only (an int is refused), true when absent.
bool arg_pretty(PyObject* obj) {
  if (obj == nullptr) return true;
  if (!PyBool_Check(obj)) {
    const std::string name = qualified_type_name(obj);
    PyErr_Format(PyExc_TypeError, "expected bool, got %s", name.c_str());
    add_note_to_current("while processing 'pretty'");
    throw PythonError{};
  }
  return obj == Py_True;
}

PyObject* save_json_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> names = {"pretty"};
    std::array<PyObject*, 1> in{};
    parse_args(Params{"save_json_string", names, 0}, args, nargs, kwnames, in);
    const bool pretty = arg_pretty(in[0]);
    BankObject* o = BankObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Shared, [] { return bank_busy_error("save_json_string"); });
    Result<std::string> text = naming_allocation([] { return "the JSON export"; },
                                                 [&] { return bank::persist::save_json_string(o->payload, pretty); });
    borrow.release();
    if (!text.ok()) throw Failure::message(std::move(text).error().message);
    return naming_result("the JSON export", [&] { return py_str(text.value()); }).release();
  });
}

const PyMethodDef kPersistMethods[] = {
    kw_method("save", save,
              "save($self, path)\n--\n\n"
              "Writes the bank's state to `path`, whole or not at all: the file there afterwards is the old "
              "one or the complete new one. A file-system error becomes the OSError of its kind, its text "
              "starting with the path. A bank stopped by a refused chunk is not saved (OSError).\n\n"
              "An error that reads \"saved; the directory could not be synced: ...\" came after the new "
              "file took the path's place: the file is there and whole, but a power loss may still bring "
              "back the old one."),
    noargs_method("save_bytes", save_bytes,
                  "save_bytes($self)\n--\n\n"
                  "The bank's state as bytes: the specs and every stream, in the format `save` writes. "
                  "`ModelBank.load_bytes` resumes from them, in this process or another. A bank stopped "
                  "by a refused chunk is not saved (ValueError)."),
    kw_method("save_json_string", save_json_string,
              "save_json_string($self, pretty=True)\n--\n\n"
              "The bank's state as JSON text for reading, indented by default or compact with "
              "pretty=False. The text is checked to read back as the state before it is returned: a state "
              "holding a value that JSON cannot carry is a ValueError rather than a quietly lossy export. "
              "A bank stopped by a refused chunk still gives its export."),
    kw_method("load_bytes", load_bytes,
              "load_bytes(bytes, specs_json=None)\n--\n\n"
              "A new ModelBank resumed from the bytes of a saved state. With `specs_json` the state must "
              "have been saved with those specs. A refusal (foreign, newer, unsupported or damaged state, "
              "or other specs) is a ValueError with its reason. Reading a file is left to the caller, so "
              "a missing file is Python's own FileNotFoundError.", METH_STATIC),
    noargs_method("__reduce__", reduce,
                  "__reduce__($self)\n--\n\n"
                  "Pickling and copy.deepcopy support through the same versioned state as `save_bytes` and "
                  "`load_bytes`: one blob rebuilds the whole bank, since the state carries the specs."),
};

}  // namespace

std::span<const PyMethodDef> bank_persist_methods() { return kPersistMethods; }

}  // namespace kestrune::python
