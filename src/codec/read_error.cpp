/*
 * Builds the wording of reading failures and the paths that locate them. A path grows by copying,
 * so a reader can derive one child path after another from the same parent. The message functions
 * only return text and leave throwing to their callers; describe() supplies the found value for
 * the type and value messages, expected_names() the choices for the unknown-name ones. A position
 * joins the text only in positioned_message().
 */
#include "codec/read_error.h"

#include <cmath>

#include <fmt/format.h>

#include "codec/float_digits.h"
#include "codec/unicode.h"

namespace kestrune::codec {

// Works on a copy, so the path it is called on stays as it was; the key's text is copied too and
// need not outlive the call.
Path Path::key(std::string_view k) const {
  Path p = *this;
  p.segs_.push_back({PathSegment::Kind::Key, std::string(k), 0});
  return p;
}

Path Path::index(std::size_t i) const {
  Path p = *this;
  p.segs_.push_back({PathSegment::Kind::Index, {}, i});
  return p;
}

Path Path::variant(std::string_view word) const {
  Path p = *this;
  p.segs_.push_back({PathSegment::Kind::Variant, std::string(word), 0});
  return p;
}

Path Path::keyless() const {
  Path p = *this;
  p.segs_.push_back({PathSegment::Kind::Keyless, {}, 0});
  return p;
}

// An index attaches without a dot, so key "a", index 2, variant "b" gives a[2].b. Keys go in
// unescaped: one holding a dot reads like two segments.
std::string Path::text() const {
  if (segs_.empty()) return ".";
  std::string out;
  bool first = true;
  for (const PathSegment& s : segs_) {
    if (s.kind == PathSegment::Kind::Index) {
      out += fmt::format("[{}]", s.index);
    } else {
      if (!first) out.push_back('.');
      if (s.kind == PathSegment::Kind::Keyless) {
        out.push_back('?');
      } else {
        out += s.key;
      }
    }
    // Cleared after an index too, so a key following a leading [2] still gets its dot.
    first = false;
  }
  return out;
}

std::string ReadError::positioned_message() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Non-finite values are answered first, so only finite ones reach shortest_digits.
std::string display_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return point_or_exponent(shortest_digits(v));
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", b ? "true" : "false");
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", display_float(f));
    case Kind::Str: return "string " + unicode::quoted(text);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
    case Kind::Other: return text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

// No names give an empty string, so the unknown-name messages test for an empty list first rather
// than end in a bare "expected".
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

// The explicit span selects the other overload; it views the caller's list, which lives until the
// call returns.
std::string expected_names(std::initializer_list<std::string_view> names) {
  return expected_names(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string msg_missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string msg_duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string msg_unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, expected_names(expected));
}

std::string msg_unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, expected_names(expected));
}

std::string msg_invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

// For example, signed_int(-5) with "u32" gives: invalid value: integer `-5`, expected u32.
std::string msg_invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.describe(), expected);
}

std::string msg_invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

}  // namespace kestrune::codec
