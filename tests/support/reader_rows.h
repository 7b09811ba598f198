#pragma once
// Tests only: tables of reader cases over both sources. An input is written
// once as JSON text (with ' for ") and read either as JSON or as the
// MessagePack bytes the same text stands for; the outcome is the value read
// back (its compact JSON as the writer puts it) or the reader's message.
//
// In the MessagePack form of a text:
//   - integers take their smallest form (unsigned when not negative),
//     fractions a float 64, null nil, strings a str;
//   - a key "#7" is the unsigned integer key 7;
//   - a string (key or value) "%c4 01 05" stands for those raw bytes, so
//     byte strings, signed forms, float 32 and other markers can be written.
// With READER_ROWS_DUMP set, every row prints what both sources read, to
// write a new row's outcome after checking it against the rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"
#include "codec/json_value.h"
#include "codec/msgpack_writer.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"

namespace kestrune::testing {

inline std::string quotes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\'') c = '"';
  }
  return s;
}

namespace reader_rows_detail {

inline std::string raw_bytes(std::string_view hex) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

inline void put_text(std::string& out, codec::MsgpackWriter& w, const std::string& s) {
  if (s.starts_with("%")) {
    out += raw_bytes(std::string_view(s).substr(1));
  } else if (s.starts_with("#")) {
    w.u64_value(std::stoull(s.substr(1)));
  } else {
    w.str_value(s);
  }
}

inline void put(std::string& out, codec::MsgpackWriter& w, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::Null: w.null_value(); break;
    case json::Value::Kind::Bool: w.bool_value(v.b); break;
    case json::Value::Kind::U64: w.u64_value(v.u); break;
    case json::Value::Kind::I64: w.i64_value(v.i); break;
    case json::Value::Kind::F64: w.f64_value(v.f); break;
    case json::Value::Kind::String: put_text(out, w, v.s); break;
    case json::Value::Kind::Bytes: break;  // never parsed from JSON
    case json::Value::Kind::Array:
      w.begin_array(v.items.size());
      for (const json::Value& item : v.items) put(out, w, item);
      break;
    case json::Value::Kind::Object:
      w.begin_map(v.entries.size());
      for (const auto& [k, item] : v.entries) {
        put_text(out, w, k.s);
        put(out, w, item);
      }
      break;
  }
}

}  // namespace reader_rows_detail

// The MessagePack bytes a test text stands for (see the top).
inline std::string msgpack_of(std::string_view text) {
  const std::string json = quotes(text);
  json::Reader r(json);
  const json::Value v = r.parse_value();
  std::string out;
  codec::MsgpackWriter w(out);
  reader_rows_detail::put(out, w, v);
  return out;
}

// How a value read is shown in a row: by default its compact JSON.
template <class Form>
using Show = std::function<std::string(const typename Form::type&)>;
template <class Form>
std::string show_json(const typename Form::type& v) {
  return codec::form_to_json<Form>(v);
}

// The outcome of reading one `Form` value: the value shown, or the message.
template <class Form>
std::string json_outcome(std::string_view text, const Show<Form>& show = show_json<Form>) {
  const std::string json = quotes(text);
  codec::JsonStreamReader r(json);
  try {
    const typename Form::type v = codec::read_value<Form>(r);
    r.reader().expect_end();
    return show(v);
  } catch (const codec::ReadError& e) {
    return r.positioned(e).positioned_message();
  }
}
template <class Form>
std::string msgpack_outcome(std::string_view bytes, const Show<Form>& show = show_json<Form>) {
  Result<typename Form::type> v = codec::form_from_msgpack<Form>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return v.ok() ? show(*v) : v.error().message;
}

// Which source a row reads: JSON text, the MessagePack bytes of the same
// text, or both with one outcome.
enum class Src : std::uint8_t { J, M, B };

struct Row {
  Src src;
  std::string input;
  // The value read as compact JSON (with ' for "), or the message.
  std::string outcome;
  // For a refusal read from both sources: "line:column" of the JSON one.
  std::string at = {};
};

template <class Form>
void check_rows(std::string_view what, const std::vector<Row>& rows, const Show<Form>& show = show_json<Form>) {
  SCOPED_TRACE(std::string(what));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.input));
    const bool value = row.outcome.starts_with("{") || row.outcome.starts_with("[") || row.outcome.starts_with("'") ||
                       row.outcome.starts_with("null") || row.outcome.find_first_not_of("-0123456789.e") == std::string::npos;
    const std::string expected = value ? quotes(row.outcome) : row.outcome;
    std::string json_expected = expected;
    if (!row.at.empty()) {
      const std::size_t colon = row.at.find(':');
      json_expected += " at line " + row.at.substr(0, colon) + " column " + row.at.substr(colon + 1);
    }
    if (std::getenv("READER_ROWS_DUMP") != nullptr) {
      std::printf("ROW %s\n  J: %s\n  M: %s\n", row.input.c_str(),
                  row.src == Src::M ? "-" : json_outcome<Form>(row.input, show).c_str(),
                  row.src == Src::J ? "-" : msgpack_outcome<Form>(msgpack_of(row.input), show).c_str());
    }
    if (row.src != Src::M) {
      EXPECT_EQ(json_outcome<Form>(row.input, show), json_expected) << "JSON";
    }
    if (row.src != Src::J) {
      EXPECT_EQ(msgpack_outcome<Form>(msgpack_of(row.input), show), expected) << "MessagePack";
    }
  }
}

}  // namespace kestrune::testing
