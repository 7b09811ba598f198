#pragma once
// How a bank run ends when it refuses: a kind and a message, shown to the
// user as the DataFrame library shows its own errors of that kind ("not
// found: ", "duplicate: " and the like before the message; the ordinary
// kind shows the message alone). The run's own refusals use the ordinary
// kind, so their wording reaches the user unchanged.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kestrune::bank {

struct RunError {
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

  static RunError compute(std::string message) { return {Kind::Compute, std::move(message)}; }
  static RunError duplicate(std::string message) { return {Kind::Duplicate, std::move(message)}; }
  static RunError column_not_found(std::string message) {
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

  bool operator==(const RunError&) const = default;
};

// A value of a run step, or the refusal that ended it.
template <class T>
using RunResult = std::variant<T, RunError>;

}  // namespace kestrune::bank
