#pragma once
// Tests only: rows of a saved record read back over the state file
// (MessagePack) and the JSON export alike. A row names its input as JSON text
// with single quotes (escapes for what JSON cannot say: byte strings, raw
// bytes, integer keys) and what the reading gives: "error: " and the message,
// or a JSON value the result must hold (a subset of its keys).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"
#include "codec/json_value.h"
#include "codec/msgpack_writer.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"
#include "codec/result.h"

namespace kestrune::testing::record_rows {

// ---- inputs -------------------------------------------------------------------

// JSON text with single quotes for double ones.
inline std::string q(std::string text) {
  for (char& c : text) {
    if (c == '\'') c = '"';
  }
  return text;
}

inline json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v = r.parse_value();
  r.expect_end();
  return v;
}

inline std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// MessagePack of a JSON value, with escapes for what JSON cannot say:
//   "#bin:6c6167"  a bin of the hex bytes (as a value or as a key)
//   "#raw:c1"      the hex bytes as they stand (as a value or as a key)
//   "#7"           as a key: the unsigned integer 7
inline void put_msgpack(codec::MsgpackWriter& w, std::string& out, const json::Value& v, bool key = false) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::Null: w.null_value(); return;
    case K::Bool: w.bool_value(v.b); return;
    case K::U64: w.u64_value(v.u); return;
    case K::I64: w.i64_value(v.i); return;
    case K::F64: w.f64_value(v.f); return;
    case K::String: {
      const std::string_view s = v.s;
      if (s.starts_with("#bin:")) {
        const std::string bytes = unhex(s.substr(5));
        out.push_back(static_cast<char>(0xc4));
        out.push_back(static_cast<char>(bytes.size()));
        out += bytes;
      } else if (s.starts_with("#raw:")) {
        out += unhex(s.substr(5));
      } else if (key && s.size() > 1 && s[0] == '#') {
        w.u64_value(std::stoull(std::string(s.substr(1))));
      } else {
        w.str_value(s);
      }
      return;
    }
    case K::Bytes: return;  // never parsed from JSON
    case K::Array:
      w.begin_array(v.items.size());
      for (const json::Value& e : v.items) put_msgpack(w, out, e);
      return;
    case K::Object:
      w.begin_map(v.entries.size());
      for (const auto& [k, e] : v.entries) {
        put_msgpack(w, out, k, true);
        put_msgpack(w, out, e);
      }
      return;
  }
}

inline std::string msgpack_of(const json::Value& v) {
  std::string out;
  codec::MsgpackWriter w(out);
  put_msgpack(w, out, v);
  return out;
}

inline std::string text_of(const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return v.b ? "true" : "false";
    case K::U64: return std::to_string(v.u);
    case K::I64: return std::to_string(v.i);
    case K::F64: return fmt::format("{}", v.f);
    case K::String: return "\"" + v.s + "\"";  // the tables' texts need no escapes
    case K::Bytes: return "";  // never parsed from JSON
    case K::Array: {
      std::string s = "[";
      for (const json::Value& e : v.items) s += (s.size() > 1 ? "," : "") + text_of(e);
      return s + "]";
    }
    case K::Object: {
      std::string s = "{";
      for (const auto& [k, e] : v.entries) s += (s.size() > 1 ? ",\"" : "\"") + k.s + "\":" + text_of(e);
      return s + "}";
    }
  }
  return "";
}

// A record as the writer puts it into the JSON export, without some keys, or
// as the array of its first `n` fields.
template <class Rec>
inline json::Value written(const Rec& rec) {
  return parse(codec::record_to_json(rec));
}
inline json::Value without(json::Value v, std::initializer_list<std::string_view> keys) {
  std::erase_if(v.entries, [&](const auto& e) {
    for (std::string_view k : keys) {
      if (e.first.s == k) return true;
    }
    return false;
  });
  return v;
}
inline json::Value first(const json::Value& v, std::size_t n) {
  json::Value a;
  a.kind = json::Value::Kind::Array;
  for (std::size_t i = 0; i < n && i < v.entries.size(); ++i) a.items.push_back(v.entries[i].second);
  return a;
}
inline json::Value with(json::Value v, std::string_view key, std::string_view value_text) {
  json::Value value = parse(q(std::string(value_text)));
  for (auto& [k, e] : v.entries) {
    if (k.s == key) {
      e = std::move(value);
      return v;
    }
  }
  v.entries.emplace_back(json::Value::string(std::string(key)), std::move(value));
  return v;
}

// ---- outcomes -----------------------------------------------------------------

template <class Rec>
inline std::string outcome(const Result<Rec>& r) {
  return r.ok() ? codec::record_to_json(*r) : "error: " + r.error().message;
}
template <class Form>
inline std::string form_outcome(const Result<typename Form::type>& r) {
  return r.ok() ? codec::form_to_json<Form>(*r) : "error: " + r.error().message;
}

template <class Form>
inline Result<typename Form::type> form_from_bytes(const std::string& b) {
  return codec::form_from_msgpack<Form>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Whether every entry `want` names holds in `got` (objects compared by the
// keys `want` gives, numbers by value, the rest exactly).
inline bool holds(const json::Value& got, const json::Value& want) {
  using K = json::Value::Kind;
  if (want.is_number() && got.is_number()) return got.as_f64() == want.as_f64();
  if (want.kind != got.kind) return false;
  if (want.kind == K::Object) {
    for (const auto& [k, w] : want.entries) {
      const json::Value* g = nullptr;
      for (const auto& [gk, gv] : got.entries) {
        if (gk == k) g = &gv;
      }
      if (g == nullptr || !holds(*g, w)) return false;
    }
    return true;
  }
  if (want.kind == K::Array) {
    if (want.items.size() != got.items.size()) return false;
    for (std::size_t i = 0; i < want.items.size(); ++i) {
      if (!holds(got.items[i], want.items[i])) return false;
    }
    return true;
  }
  return got == want;
}

enum class Src : std::uint8_t { both, msgpack, json };

struct Row {
  std::string input;  // shown on failure
  Src src;
  std::function<std::string()> read_msgpack;
  std::function<std::string()> read_json;
  std::string want;  // "error: ..." or the JSON the value holds (a subset)
};

template <class Rec>
inline Row rec(const json::Value& input, std::string want, Src src = Src::both) {
  const std::string bytes = msgpack_of(input);
  const std::string text = text_of(input);
  // Appended, not "+": g++ 12 warns falsely (-Warray-bounds) on the moved
  // temporary of a "+" chain here.
  std::string shown(codec::RecordTraits<Rec>::name);
  shown += ' ';
  shown += text;
  return Row{std::move(shown), src,
             [bytes] { return outcome(codec::record_from_msgpack<Rec>(bytes)); },
             [text] { return outcome(codec::record_from_json<Rec>(text)); }, q(std::move(want))};
}
template <class Rec>
inline Row rec(std::string_view input, std::string want, Src src = Src::both) {
  return rec<Rec>(parse(q(std::string(input))), std::move(want), src);
}
// Raw MessagePack bytes (hex) as the record.
template <class Rec>
inline Row rec_hex(std::string_view hex_bytes, std::string want) {
  const std::string bytes = unhex(hex_bytes);
  return Row{std::string(codec::RecordTraits<Rec>::name) + " " + std::string(hex_bytes), Src::msgpack,
             [bytes] { return outcome(codec::record_from_msgpack<Rec>(bytes)); }, nullptr, q(std::move(want))};
}
// JSON text as it stands, the error with its position.
template <class Rec>
inline Row rec_text(std::string text, std::string want) {
  return Row{text, Src::json, nullptr, [text] { return outcome(codec::record_from_json<Rec>(text)); },
             std::move(want)};
}
template <class Form>
inline Row val(std::string_view input, std::string want, Src src = Src::both) {
  const json::Value v = parse(q(std::string(input)));
  const std::string bytes = msgpack_of(v);
  const std::string text = text_of(v);
  return Row{text, src, [bytes] { return form_outcome<Form>(form_from_bytes<Form>(bytes)); },
             [text] { return form_outcome<Form>(codec::form_from_json<Form>(text)); }, q(std::move(want))};
}

inline void check_one(const std::string& got, const std::string& want, bool json_source) {
  if (want.starts_with("error: ")) {
    if (json_source && want.find(" at line ") == std::string::npos) {
      // Rows for both sources give the message without the JSON position.
      EXPECT_TRUE(got.starts_with(want + " at line ")) << "read: " << got << "\nwant: " << want;
    } else {
      EXPECT_EQ(got, want);
    }
    return;
  }
  ASSERT_FALSE(got.starts_with("error: ")) << got;
  EXPECT_TRUE(holds(parse(got), parse(want))) << "read: " << got << "\nwant: " << want;
}

inline void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    if (r.src != Src::json) {
      SCOPED_TRACE("MessagePack");
      check_one(r.read_msgpack(), r.want, false);
    }
    if (r.src != Src::msgpack) {
      SCOPED_TRACE("JSON");
      check_one(r.read_json(), r.want, true);
    }
  }
}

inline constexpr Src kMp = Src::msgpack;
inline constexpr Src kJs = Src::json;

// A record with one key renamed.
inline json::Value renamed(json::Value v, std::string_view from, std::string_view to) {
  for (auto& [k, e] : v.entries) {
    if (k.s == from) k.s = std::string(to);
  }
  return v;
}

}  // namespace kestrune::testing::record_rows

namespace kestrune::testing::record_rows {

// A count field of a record ("usize"): rows that read the record's written
// default with the field set to a value.
struct CountField {
  const char* key;
  std::function<Row(std::string_view, std::string, Src)> row;
};

template <class Rec>
CountField count_field(const Rec& rec_default, const char* key) {
  const json::Value base = written(rec_default);
  return CountField{key, [base, key](std::string_view value, std::string want, Src src) {
                      return rec<Rec>(with(base, key, value), std::move(want), src);
                    }};
}

// The largest count reads; a negative, a fraction and null are refused as
// no count.
inline std::vector<Row> count_rows(const std::vector<CountField>& counts) {
  std::vector<Row> rows;
  for (const CountField& f : counts) {
    rows.push_back(f.row("18446744073709551615", "{'" + std::string(f.key) + "':18446744073709551615}", Src::both));
    rows.push_back(f.row("-1", "error: invalid value: integer `-1`, expected usize", Src::both));
    rows.push_back(f.row("2.5", "error: invalid type: floating point `2.5`, expected usize", Src::both));
    rows.push_back(f.row("null", "error: invalid type: unit value, expected usize", kMp));
    rows.push_back(f.row("null", "error: invalid type: null, expected usize", kJs));
  }
  return rows;
}

// A seed stays a u64.
inline std::vector<Row> seed_rows(const std::vector<CountField>& seeds) {
  std::vector<Row> rows;
  for (const CountField& f : seeds) {
    rows.push_back(f.row("-1", "error: invalid value: integer `-1`, expected u64", Src::both));
  }
  return rows;
}

}  // namespace kestrune::testing::record_rows
