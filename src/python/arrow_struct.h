#pragma once
// The ArrowStruct class: one spec's output struct, handed to Python over the
// Arrow PyCapsule interface and readable once.
#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/export.h"
#include "python/boundary.h"

namespace kestrune::python {

// What one ArrowStruct holds: the spec's name and its output struct, empty
// once exported.
struct ArrowStructPayload {
  std::string name;
  std::optional<arrow::OwnedArray> output;
};

// The class's type object, created at the first call and the same after.
PyTypeObject* arrow_struct_type();

// Pairs spec names and a run's outputs in order, stopping at the shorter
// list; each payload takes its output.
std::vector<ArrowStructPayload> arrow_structs_from_outputs(std::span<const std::string> names,
                                                           std::vector<arrow::OwnedArray>&& outputs);

// A new ArrowStruct object holding `payload`.
Ref new_arrow_struct(ArrowStructPayload&& payload);

}  // namespace kestrune::python
