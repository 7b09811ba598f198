#pragma once
// Reading spec JSON handed over by the caller, with the "invalid spec: "
// texts every spec road shows.
#include <string>
#include <string_view>
#include <vector>

#include "python/boundary.h"
#include "spec/spec.h"

namespace kestrune::python {

// The message without its " at line {} column {}" suffix: everything before
// the last " at line ", or the whole message when it has none.
std::string strip_error_position(std::string_view message);

// The JSON text of specs given as argument `param` of `function`; anything
// but a str raises TypeError saying what is taken, and for specs passed as
// Python objects (a list, tuple or dict) how to turn them into the text.
// `list`: the argument takes a list of specs, not one spec.
std::string_view arg_spec_text(PyObject* obj, std::string_view function, const char* param, bool list);

// One spec from JSON text; a reading failure is thrown as a message failure
// "invalid spec: {path}: {message}" (no path part for a failure at the top).
spec::Spec parse_spec_json(std::string_view text);

// A JSON array of specs, in text order ("[]" gives none); failures as above,
// element i's path starting with [i].
std::vector<spec::Spec> parse_specs_json(std::string_view text);

}  // namespace kestrune::python
