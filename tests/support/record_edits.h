#pragma once
// Tests only: a written record's JSON text (single quotes for double ones,
// as reader_rows.h takes it) with keys left out or cut to its first fields,
// for tables that edit a record's written form.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec/json_reader.h"
#include "codec/json_value.h"
#include "codec/record_writer.h"
#include "reader_rows.h"

namespace kestrune::testing::record_edits {

inline void put_json(std::string& out, const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::Null: out += "null"; break;
    case K::Bool: out += v.b ? "true" : "false"; break;
    case K::U64: out += fmt::format("{}", v.u); break;
    case K::I64: out += fmt::format("{}", v.i); break;
    case K::F64: out += fmt::format("{}", v.f); break;
    case K::String: out += "'" + v.s + "'"; break;
    case K::Bytes: break;  // never parsed from JSON
    case K::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        put_json(out, v.items[i]);
      }
      out += ']';
      break;
    case K::Object:
      out += '{';
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (i > 0) out += ',';
        out += "'" + v.entries[i].first.s + "':";
        put_json(out, v.entries[i].second);
      }
      out += '}';
      break;
  }
}

inline json::Value parse(std::string_view text) {
  const std::string full = testing::quotes(text);
  json::Reader r(full);
  return r.parse_value();
}

// The record's map without the named keys.
inline std::string without(std::string_view text, std::vector<std::string_view> keys) {
  json::Value v = parse(text);
  std::erase_if(v.entries, [&](const auto& e) { return std::find(keys.begin(), keys.end(), e.first.s) != keys.end(); });
  std::string out;
  put_json(out, v);
  return out;
}

// The record's first n field values as an array (the sequence form).
inline std::string first(std::string_view text, std::size_t n) {
  const json::Value v = parse(text);
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    put_json(out, v.entries.at(i).second);
  }
  return out + "]";
}

template <class Rec>
inline std::string written(const Rec& rec) {
  std::string out = codec::record_to_json(rec);
  for (char& c : out) {
    if (c == '"') c = '\'';
  }
  return out;
}

// A ring of snapshots holding no snapshot, and a text with its 'S' placeholders
// replaced by a ring.
inline constexpr std::string_view kSnaps = "{'window':60,'every':1,'since':0,'ring':[]}";
inline constexpr char kSnapsBack[] = "{'window':60.0,'every':1,'since':0,'ring':[]}";

inline std::string with_snaps(std::string_view text, std::string_view snaps = kSnaps) {
  std::string out(text);
  for (std::size_t at = out.find('S'); at != std::string::npos; at = out.find('S', at + snaps.size())) {
    out.replace(at, 1, snaps);
  }
  return out;
}

}  // namespace kestrune::testing::record_edits
