#pragma once
// One way for failures to travel: `Result<T>` holds a value or an `Error`
// (a kind and a message). The kinds are those a run refusal can have; the
// ordinary kind (Compute) shows its message unchanged, the others show it
// the way the DataFrame library shows its own errors of that kind. Spec,
// state and reading failures are all of the ordinary kind.
//
// Propagation:
//   KS_TRY(step());                  // returns the error of a failed Result
//   KS_ASSIGN(auto x, make());       // binds the value, or returns the error
// There is no conversion to bool: ask ok(). (A check that used to answer its
// failure message as an optional would read backwards as a bool.)
#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

struct Error {
  enum class Kind : std::uint8_t {
    Compute,          // the ordinary kind
    ColumnNotFound,   // "not found: "
    Duplicate,        // "duplicate: "
    NoData,           // "no data: "
    FieldNotFound,    // "field not found: "
    ShapeMismatch,    // "lengths don't match: "
    InvalidOperation, // message alone
    SchemaMismatch,   // message alone
  };

  Kind kind = Kind::Compute;
  std::string message;

  static Error compute(std::string message) { return {Kind::Compute, std::move(message)}; }
  static Error duplicate(std::string message) { return {Kind::Duplicate, std::move(message)}; }
  static Error column_not_found(std::string message) {
    return {Kind::ColumnNotFound, std::move(message)};
  }

  // The text the user reads.
  std::string display() const {
    switch (kind) {
      case Kind::ColumnNotFound: return "not found: " + message;
      case Kind::Duplicate: return "duplicate: " + message;
      case Kind::NoData: return "no data: " + message;
      case Kind::FieldNotFound: return "field not found: " + message;
      case Kind::ShapeMismatch: return "lengths don't match: " + message;
      case Kind::Compute:
      case Kind::InvalidOperation:
      case Kind::SchemaMismatch: break;
    }
    return message;
  }

  bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Error>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, Error> v_;
};

// A step with no value.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  Error& error() & { assert(failed_); return error_; }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

  bool operator==(const Result&) const = default;

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kestrune

#define KS_CONCAT_INNER_(a, b) a##b
#define KS_CONCAT_(a, b) KS_CONCAT_INNER_(a, b)

// The two propagation macros expand to several statements:
// - KS_ASSIGN declares its temporary in the enclosing scope, so it is never
//   the unbraced body of an if, else or loop; the temporary is named by
//   __COUNTER__, so several may share a line or one macro's expansion.
//   (KS_TRY is one do-while statement.)
// - They move out of their operand: KS_TRY moves the error out (a named
//   Result it is given is left moved-from when it failed); KS_ASSIGN takes
//   the Result by value (a named one is copied unless given with std::move)
//   and moves the value out.
// - They keep no temporary alive: the temporaries of the operand's full
//   expression end with the macro's first statement, so a Result holding a
//   pointer or view into one of them dangles; name such a temporary first.

// Returns the error of a failed Result (or Status) from the enclosing function.
#define KS_TRY(expr)                                          \
  do {                                                        \
    auto&& ks_try_result_ = (expr);                           \
    if (!ks_try_result_.ok()) return std::move(ks_try_result_).error(); \
  } while (false)

// Declares or assigns `lhs` from a Result's value, or returns its error.
#define KS_ASSIGN(lhs, expr) KS_ASSIGN_IMPL_(KS_CONCAT_(ks_assign_result_, __COUNTER__), lhs, expr)
#define KS_ASSIGN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
