// The ArrowStruct class. Exporting moves the output's buffers into the two
// C Data Interface structures, which the consumer then owns; so a struct
// exports once, and the object keeps only its name afterwards. An export that
// runs out of memory keeps them.
#include "python/arrow_struct.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "python/busy.h"
#include "python/frame_io.h"

namespace kestrune::python {
namespace {

using ArrowStructObject = GuardedObject<ArrowStructPayload>;

PyObject* arrow_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&] {
    static constexpr std::array<const char*, 1> names = {"requested_schema"};
    std::array<PyObject*, 1> in{};
    // Accepted and not looked at: the bank emits one layout, and the
    // interface lets a producer answer with its own.
    parse_args(Params{"__arrow_c_array__", names, 0}, args, nargs, kwnames, in);

    ArrowStructObject* o = ArrowStructObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Exclusive, [] {
      return Failure::busy(
          "ArrowStruct.__arrow_c_array__: this struct is being exported on another thread; a "
          "struct exports once, so wait for that call to return");
    });
    if (!o->payload.output) {
      throw Failure::message(
          "this ArrowStruct has already been exported: the Arrow PyCapsule interface hands its "
          "buffers to the consumer, so it can be read once");
    }
    // The buffers leave the object only into capsules made for them: a
    // failure before leaves them there, to be exported again; after, the
    // object keeps none, so they are never handed out twice.
    Ref capsules = naming_result("the Arrow export of the ArrowStruct", [&] {
      return arrow_capsules(o->payload.name, *o->payload.output, &arrow::export_arrow_struct);
    });
    o->payload.output.reset();
    borrow.release();
    return capsules.release();
  });
}

PyObject* get_name(PyObject* self, void*) {
  return guarded([&] {
    ArrowStructObject* o = ArrowStructObject::of(self);
    Borrow borrow(o->borrow, Borrow::Mode::Shared,
                  [] { return Failure::busy("Already mutably borrowed"); });
    std::string name = o->payload.name;
    borrow.release();
    return py_str(name).release();
  });
}

constexpr const char* kArrowStructDoc =
    "One spec's output struct, handed to Python over the Arrow PyCapsule interface and "
    "readable once.\n\n"
    "A consumer calls `__arrow_c_array__` and takes ownership of the two structures it "
    "returns; a consumer that reads only the stream form of the interface goes through a "
    "Polars Series (`pl.Series(obj)`). Exporting consumes the array, so a second call raises "
    "rather than hand out buffers that were already given away; an export that raises "
    "(MemoryError) consumes nothing.";

constexpr const char* kArrowCArrayDoc =
    "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
    "The Arrow PyCapsule interface's (schema, array) pair of capsules, named \"arrow_schema\" "
    "and \"arrow_array\".\n\n"
    "`requested_schema` is accepted and ignored: the bank emits one layout, and the interface "
    "lets a producer return its own when it cannot honour a request.";

constexpr const char* kNameDoc =
    "The spec this struct is the output of.\n\n"
    "The capsule carries the field name, but a Polars Series built from the object does not "
    "read it, so name the series yourself.";

PyMethodDef arrow_struct_methods[] = {
    kw_method("__arrow_c_array__", arrow_c_array, kArrowCArrayDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef arrow_struct_getset[] = {
    {"name", get_name, nullptr, kNameDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot arrow_struct_slots[] = {
    {Py_tp_doc, const_cast<char*>(kArrowStructDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ArrowStructObject::dealloc)},
    {Py_tp_methods, arrow_struct_methods},
    {Py_tp_getset, arrow_struct_getset},
    {0, nullptr},
};

PyType_Spec arrow_struct_spec = {
    "kestrune._kestrune.ArrowStruct",
    static_cast<int>(sizeof(ArrowStructObject)),
    0,
    // Only the runs make these.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    arrow_struct_slots,
};

}  // namespace

PyTypeObject* arrow_struct_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyType_FromSpec(&arrow_struct_spec);
    if (type == nullptr) throw PythonError{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

std::vector<ArrowStructPayload> arrow_structs_from_outputs(std::span<const std::string> names,
                                                           std::vector<arrow::OwnedArray>&& outputs) {
  const std::size_t n = std::min(names.size(), outputs.size());
  std::vector<ArrowStructPayload> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(ArrowStructPayload{names[i], std::move(outputs[i])});
  return out;
}

Ref new_arrow_struct(ArrowStructPayload&& payload) {
  return Ref::steal(ArrowStructObject::create(arrow_struct_type(), std::move(payload)));
}

}  // namespace kestrune::python
