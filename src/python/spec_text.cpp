#include "python/spec_text.h"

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
