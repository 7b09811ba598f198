#pragma once
// A value held in memory before its type is known: a JSON value, or a
// MessagePack value buffered from a state file. Kinds are kept apart (u64 /
// i64 / f64, text / bytes), table entries in stored order with duplicates
// kept.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/read_error.h"

namespace kestrune::json {

struct Value {
  // Bytes never come from JSON: a MessagePack bin keeps its own kind, so a
  // reader can tell a byte string from text and from a list.
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Bytes, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  // U64: the width the integer was stored with (8, 16, 32 or 64 bits; a JSON
  // integer has 64). Some readers take a position only in 8 or 64 bits.
  std::uint8_t bits = 64;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;                                 // String: UTF-8 text; Bytes: the bytes
  std::vector<Value> items;                      // Array
  // Object, in stored order. A key is a value of its own: text in JSON, any
  // value in MessagePack (bytes or an integer position among them).
  std::vector<std::pair<Value, Value>> entries;

  static Value string(std::string text) {
    Value v;
    v.kind = Kind::String;
    v.s = std::move(text);
    return v;
  }
  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::U64 || kind == Kind::I64 || kind == Kind::F64; }
  // The number as the nearest double (u64 and i64 converted); only for numbers.
  double as_f64() const;
  // How messages name this value.
  codec::Unexpected unexpected() const;
  bool operator==(const Value&) const = default;
};

}  // namespace kestrune::json
