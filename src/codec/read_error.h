#pragma once
// Reading failures shared by every reader of outside text (spec JSON, state
// files): the message forms, the description of a value found, and the path
// of the value whose reading failed.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::codec {

struct PathSegment {
  enum class Kind : std::uint8_t { Key, Index, Variant, Keyless };
  Kind kind = Kind::Key;
  std::string key;        // Key and Variant
  std::size_t index = 0;  // Index
};

// Path from the value handed to a reading down to the value that failed.
class Path {
 public:
  Path() = default;
  Path key(std::string_view k) const;
  Path index(std::size_t i) const;
  Path variant(std::string_view word) const;
  Path keyless() const;
  // "." for the empty path; segments joined by "." except before an index:
  // [2].model, features[1], model.type, targets[0].?
  std::string text() const;
  const std::vector<PathSegment>& segments() const { return segs_; }
  bool operator==(const Path&) const = default;

 private:
  std::vector<PathSegment> segs_;
};

// One reading failure. `message` never holds the position suffix.
class ReadError : public std::exception {
 public:
  explicit ReadError(std::string message) : message(std::move(message)) {}
  ReadError(std::string message, std::size_t line, std::size_t column)
      : message(std::move(message)), line(line), column(column), has_position(true) {}

  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool has_position = false;
  Path path;
  bool has_path = false;  // the path slot: filled once, by the innermost reader

  // "{message} at line {} column {}" when a position is known, else the message.
  std::string positioned_message() const;
  void set_path_once(const Path& p) {
    if (!has_path) {
      path = p;
      has_path = true;
    }
  }
  const char* what() const noexcept override { return message.c_str(); }
};

// Runs `f`; a ReadError escaping it gets `path` unless a deeper reader set one.
template <class F>
decltype(auto) with_path(const Path& path, F&& f) {
  try {
    return f();
  } catch (ReadError& e) {
    e.set_path_once(path);
    throw;
  }
}

// A value met where something else was expected, as messages describe it.
struct Unexpected {
  enum class Kind : std::uint8_t {
    Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant, Other
  };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string text;  // Str payload, or the whole description for Other

  static Unexpected null() { return {}; }
  static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::Bool; x.b = v; return x; }
  static Unexpected unsigned_int(std::uint64_t v) { Unexpected x; x.kind = Kind::Unsigned; x.u = v; return x; }
  static Unexpected signed_int(std::int64_t v) { Unexpected x; x.kind = Kind::Signed; x.i = v; return x; }
  static Unexpected floating(double v) { Unexpected x; x.kind = Kind::Float; x.f = v; return x; }
  static Unexpected str(std::string_view v) { Unexpected x; x.kind = Kind::Str; x.text = v; return x; }
  static Unexpected seq() { Unexpected x; x.kind = Kind::Seq; return x; }
  static Unexpected map() { Unexpected x; x.kind = Kind::Map; return x; }
  static Unexpected unit_variant() { Unexpected x; x.kind = Kind::UnitVariant; return x; }
  static Unexpected other(std::string_view d) { Unexpected x; x.kind = Kind::Other; x.text = d; return x; }

  // null | boolean `true` | integer `-5` | floating point `2.0` | string "x"
  // | sequence | map | unit variant
  std::string describe() const;
};

// Float in its shortest round-trip digits, always with a point or an
// exponent (positional from 1e-5 to below 1e16), or "inf"/"-inf"/"NaN":
// 2.0, 0.00001, 1000000000000000.0, 1e16, 1.5e-7.
std::string display_float(double v);

// Expected list: `a` | `a` or `b` | one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names);
std::string expected_names(std::initializer_list<std::string_view> names);

// The fixed message forms.
std::string msg_missing_field(std::string_view field);
std::string msg_duplicate_field(std::string_view field);
std::string msg_unknown_field(std::string_view field, std::span<const std::string_view> expected);
std::string msg_unknown_variant(std::string_view word, std::span<const std::string_view> expected);
std::string msg_invalid_type(const Unexpected& found, std::string_view expected);
std::string msg_invalid_value(const Unexpected& found, std::string_view expected);
std::string msg_invalid_length(std::size_t len, std::string_view expected);

// Named expecting texts shared by many readers.
namespace expecting {
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kBoolean = "a boolean";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kUsize = "usize";
inline constexpr std::string_view kF64 = "f64";
inline constexpr std::string_view kTuple2 = "a tuple of size 2";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
}  // namespace expecting

}  // namespace kestrune::codec
