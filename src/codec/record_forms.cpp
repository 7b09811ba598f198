/*
 * Converts single values between buffered JSON values and compact JSON text, for the scalar and
 * string forms. Each `read_buffered` checks the kind the value carries and either returns the
 * plain value or throws a ReadError; each `write_json` appends to the caller's string and leaves
 * what it held. The second half turns a whole buffered value into text by walking it recursively.
 * Nothing here keeps state between calls.
 */
#include "codec/record_forms.h"

#include <limits>
#include <span>

#include "codec/json_writer.h"
#include "codec/msgpack_reader.h"

namespace kestrune::codec::form {

namespace {

using json::Value;
using Kind = json::Value::Kind;

// Both helpers throw on every path, and `[[noreturn]]` tells the compiler so: `read_unsigned` can
// end its default case without a return.
[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
  throw ReadError(msg_invalid_type(v.unexpected(), expected));
}
[[noreturn]] void invalid_value(const Value& v, std::string_view expected) {
  throw ReadError(msg_invalid_value(v.unexpected(), expected));
}

// Integers may be held as U64 or I64, and both are accepted when in range. With the 32-bit
// maximum, I64 5 gives 5, while I64 -1 and U64 4294967296 are invalid values; an F64 of 3.0 is an
// invalid type, since floats are not converted.
std::uint64_t read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  switch (v.kind) {
    case Kind::U64:
      if (v.u > max) invalid_value(v, expected);
      return v.u;
    case Kind::I64:
      // The sign is tested before the cast: -1 cast to unsigned is 2^64 - 1, which would pass the
      // 64-bit maximum.
      if (v.i < 0 || static_cast<std::uint64_t>(v.i) > max) invalid_value(v, expected);
      return static_cast<std::uint64_t>(v.i);
    default:
      invalid_type(v, expected);
  }
}

}  // namespace

bool Bool::read_buffered(const Value& v) {
  if (v.kind != Kind::Bool) invalid_type(v, expecting::kBoolean);
  return v.b;
}
void Bool::write_json(std::string& out, bool v) { out += v ? "true" : "false"; }

double F64::read_buffered(const Value& v) {
  if (!v.is_number()) invalid_type(v, expecting::kF64);
  return v.as_f64();
}
void F64::write_json(std::string& out, double v) { json::write_f64(out, v); }

std::uint64_t Usize::read_buffered(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), expecting::kUsize);
}
void Usize::write_json(std::string& out, std::uint64_t v) { json::write_u64(out, v); }

std::uint32_t U32::read_buffered(const Value& v) {
  // The narrowing loses nothing, as anything above the 32-bit maximum has already thrown.
  return static_cast<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), expecting::kU32));
}
void U32::write_json(std::string& out, std::uint32_t v) { json::write_u64(out, v); }

std::uint64_t U64::read_buffered(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), expecting::kU64);
}
void U64::write_json(std::string& out, std::uint64_t v) { json::write_u64(out, v); }

std::string Str::read_buffered(const Value& v) {
  if (v.kind == Kind::Bytes) {
    // Bytes stand for text only when they are UTF-8.
    Utf8Fault fault;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(v.s.data()), v.s.size());
    if (find_utf8_fault(bytes, fault)) invalid_value(v, expecting::kString);
    return v.s;
  }
  if (v.kind != Kind::String) invalid_type(v, expecting::kString);
  return v.s;
}
void Str::write_json(std::string& out, const std::string& v) { json::write_string(out, v); }

}  // namespace kestrune::codec::form

namespace kestrune::codec {

namespace {
void append_json(std::string& out, const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::Null: out += "null"; return;
    case K::Bool: out += v.b ? "true" : "false"; return;
    case K::U64: json::write_u64(out, v.u); return;
    case K::I64: json::write_i64(out, v.i); return;
    case K::F64: json::write_f64(out, v.f); return;
    case K::String: json::write_string(out, v.s); return;
    case K::Bytes:
      // JSON has no byte strings: the list of the byte values.
      out.push_back('[');
      for (std::size_t k = 0; k < v.s.size(); ++k) {
        if (k > 0) out.push_back(',');
        // Through unsigned char, byte 0xFF is written as 255; a signed char would widen to a huge
        // number.
        json::write_u64(out, static_cast<unsigned char>(v.s[k]));
      }
      out.push_back(']');
      return;
    case K::Array: {
      out.push_back('[');
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (k > 0) out.push_back(',');
        append_json(out, v.items[k]);
      }
      out.push_back(']');
      return;
    }
    case K::Object: {
      out.push_back('{');
      // Entries go out in stored order, and repeated keys are not merged.
      for (std::size_t k = 0; k < v.entries.size(); ++k) {
        if (k > 0) out.push_back(',');
        // Only a text key has a JSON form; any other is set down as its own text.
        const json::Value& key = v.entries[k].first;
        // The key's text is built in a string of its own, then quoted and escaped: the number 7
        // becomes the key "7".
        json::write_string(out, key.kind == K::String ? key.s : json_text_of(key));
        out.push_back(':');
        append_json(out, v.entries[k].second);
      }
      out.push_back('}');
      return;
    }
  }
}
}  // namespace

std::string json_text_of(const json::Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

}  // namespace kestrune::codec
