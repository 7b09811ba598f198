/*
 * Checks that a Python argument holds spec JSON as a str, and reads such text into one spec::Spec
 * or a list of them. A wrong argument type ends as a Python TypeError, while a codec::ReadError
 * from the spec readers is caught here and thrown again as a message Failure without its line and
 * column, so both parsers word a bad spec alike.
 */
#include "python/spec_text.h"

#include <fmt/format.h>

#include "codec/read_error.h"
#include "python/boundary.h"

namespace kestrune::python {
namespace {

Failure invalid_spec(const codec::ReadError& e) {
  codec::ReadError shown(strip_error_position(e.positioned_message()));
  if (e.has_path) shown.set_path_once(e.path);
  return Failure::message(spec::format_spec_error(shown));
}

}  // namespace

std::string strip_error_position(std::string_view message) {
  std::size_t at = message.rfind(" at line ");
  return std::string(at == std::string_view::npos ? message : message.substr(0, at));
}

std::string_view arg_spec_text(PyObject* obj, std::string_view function, const char* param, bool list) {
  if (PyUnicode_Check(obj)) return arg_str(obj, param);
  const char* what = list ? "the specs" : "a spec";
  std::string text = fmt::format("{}: argument '{}' takes {} as JSON text (a str), not ", function, param, what);
  // The usual first try: the specs as the Python objects they are written as.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj)) {
    // A lone dict given to a list argument gets its own hint, since dumping the dict itself would
    // give a JSON object and not the array that is taken.
    const bool dict = PyDict_Check(obj);
    text += fmt::format("a {}: pass {}", type_name_of(obj),
                        !list ? "json.dumps(spec)" : dict ? "json.dumps([spec]), a list of one spec"
                                                          : "json.dumps(specs)");
  } else {
    text += qualified_type_name(obj);
  }
  PyErr_SetString(PyExc_TypeError, text.c_str());
  conversion_failed(param);
}

spec::Spec parse_spec_json(std::string_view text) {
  try {
    return spec::read_one_spec(text);
  } catch (const codec::ReadError& e) {
    throw invalid_spec(e);
  }
}

std::vector<spec::Spec> parse_specs_json(std::string_view text) {
  try {
    return spec::read_spec_list(text);
  } catch (const codec::ReadError& e) {
    throw invalid_spec(e);
  }
}

}  // namespace kestrune::python
