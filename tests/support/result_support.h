#pragma once
// Test helpers for Result: the value of a step that must succeed, and the
// message of one that may fail.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/result.h"

namespace kestrune::testing {

// The value; a failure ends the test with its message.
template <class T>
T ok(Result<T> r) {
  if (!r.ok()) throw std::runtime_error("unexpected failure: " + r.error().message);
  return std::move(r).value();
}

// The failure's message, or nothing on success.
template <class R>
std::optional<std::string> failure(const R& r) {
  if (r.ok()) return std::nullopt;
  return r.error().message;
}

}  // namespace kestrune::testing
