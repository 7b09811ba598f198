#pragma once
// Reading spec JSON handed over by the caller, with the "invalid spec: "
// texts every spec road shows.
#include <string>
#include <string_view>
#include <vector>

#include "spec/spec.h"

namespace kestrune::python {

// The message without its " at line {} column {}" suffix: everything before
// the last " at line ", or the whole message when it has none.
std::string strip_error_position(std::string_view message);

// One spec from JSON text; a reading failure is thrown as a message failure
// "invalid spec: {path}: {message}" (no path part for a failure at the top).
spec::Spec parse_spec_json(std::string_view text);

// A JSON array of specs, in text order ("[]" gives none); failures as above,
// element i's path starting with [i].
std::vector<spec::Spec> parse_specs_json(std::string_view text);

}  // namespace kestrune::python
