#pragma once
// Tests only: a written record's text or bytes with one entry changed, for
// the read_case tables (read_case.h).
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "codec/json_reader.h"
#include "codec/json_value.h"
#include "codec/json_writer.h"
#include "codec/record_forms.h"
#include "read_case.h"

namespace kestrune::testing::read_case {

// A JSON array's elements as a MessagePack map keyed by their positions.
inline std::string indexed(std::string_view array_text) {
  json::Reader r(array_text);
  const json::Value v = r.parse_value();
  std::string out = M(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) out += U(i) + encode(v.items[i]);
  return out;
}

// A JSON object with one entry replaced (or added when absent), as text.
inline std::string with(std::string_view object_text, std::string_view key, std::string_view value_text) {
  json::Reader r(object_text);
  json::Value v = r.parse_value();
  json::Reader rv(value_text);
  json::Value nv = rv.parse_value();
  bool found = false;
  for (auto& [k, item] : v.entries) {
    if (k.s == key) {
      item = nv;
      found = true;
    }
  }
  if (!found) v.entries.emplace_back(json::Value::string(std::string(key)), nv);
  std::string out = "{";
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ",";
    json::write_string(out, v.entries[i].first.s);
    out += ":" + codec::json_text_of(v.entries[i].second);
  }
  return out + "}";
}
inline std::string without(std::string_view object_text, std::string_view key) {
  json::Reader r(object_text);
  json::Value v = r.parse_value();
  std::erase_if(v.entries, [&](const auto& e) { return e.first.s == key; });
  std::string out = "{";
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ",";
    json::write_string(out, v.entries[i].first.s);
    out += ":" + codec::json_text_of(v.entries[i].second);
  }
  return out + "}";
}

// The record as its MessagePack map with one value given as raw bytes.
inline std::string mp_with(std::string_view object_text, std::string_view key, const std::string& value_bytes) {
  json::Reader r(object_text);
  const json::Value v = r.parse_value();
  std::string out = M(v.entries.size());
  for (const auto& [k, item] : v.entries) out += S(k.s) + (k.s == key ? value_bytes : encode(item));
  return out;
}

}  // namespace kestrune::testing::read_case
