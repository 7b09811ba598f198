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
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;                                       // String: UTF-8 text; Bytes: the bytes
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> entries;  // Object, text order

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::U64 || kind == Kind::I64 || kind == Kind::F64; }
  // The number as the nearest double (u64 and i64 converted); only for numbers.
  double as_f64() const;
  // How messages name this value.
  codec::Unexpected unexpected() const;
  bool operator==(const Value&) const = default;
};

}  // namespace kestrune::json
