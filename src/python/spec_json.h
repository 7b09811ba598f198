#pragma once
// Compact JSON texts of a spec's output index and coefficient fields, which
// the Python side turns into frames.
#include <span>
#include <string>

#include "spec/spec_api.h"

namespace kestrune::python {

std::string output_index_json(std::span<const spec::OutputIndexEntry> entries);
std::string coef_fields_json(std::span<const spec::CoefFieldEntry> fields);

}  // namespace kestrune::python
