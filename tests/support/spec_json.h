#pragma once
// Spec JSON in the tests is written with ' for " so that it reads inside
// string literals and tables; these turn it back into JSON, or into a spec.
#include <string>

#include "spec/check/fill.h"
#include "spec/spec.h"

inline std::string json_of(std::string text) {
  for (char& c : text)
    if (c == '\'') c = '"';
  return text;
}

// One spec read and filled, not checked.
inline kestrune::spec::Spec filled_spec(const std::string& text) {
  kestrune::spec::Spec s = kestrune::spec::read_one_spec(json_of(text));
  kestrune::spec::fill_spec(s);
  return s;
}
