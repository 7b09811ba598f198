#pragma once
// A failed allocation that says what was being allocated, so the caller's
// out-of-memory error carries a message.
#include <exception>
#include <new>
#include <string>
#include <utility>

namespace kestrune {

class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::string what) : text_(std::move(what)) {}
  // "out of memory while allocating {what}".
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Runs `run`; a std::bad_alloc escaping it becomes an AllocationFailure whose
// message names `describe()` ("the output fields of spec \"m\""), unless an
// inner call already named what it was allocating.
template <class Describe, class Run>
decltype(auto) naming_allocation(Describe&& describe, Run&& run) {
  try {
    return std::forward<Run>(run)();
  } catch (const AllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw AllocationFailure("out of memory while allocating " + std::string(describe()));
  }
}

}  // namespace kestrune
