#pragma once
// Tests only: the pieces every reader table shares. A JSON text turned into
// the MessagePack bytes a state file holds for it, and one value of a form
// read from either source, shown as the writer's compact JSON or as the
// reader's message (with line and column on the JSON side).
//
// In the MessagePack form of a text, integers take their smallest form
// (unsigned when not negative), fractions a float 64, null nil, strings a
// str; a key "#7" is the unsigned integer key 7, and a string (key or
// value) "%c4 01 05" stands for those raw bytes, so byte strings, signed
// forms, float 32 and other markers can be written.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"
#include "codec/json_value.h"
#include "codec/msgpack_writer.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"

namespace kestrune::testing {

namespace read_outcome_detail {

inline std::string raw_bytes(std::string_view hex) {
  std::string out;
  unsigned v = 0;
  int digits = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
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

}  // namespace read_outcome_detail

// The MessagePack bytes of a JSON value, with the escapes above.
inline std::string msgpack_of_value(const json::Value& v) {
  std::string out;
  codec::MsgpackWriter w(out);
  read_outcome_detail::put(out, w, v);
  return out;
}
inline std::string msgpack_of_json(std::string_view json) {
  json::Reader r(json);
  return msgpack_of_value(r.parse_value());
}

inline std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// What reading one value gave: the value shown, or the message.
struct Outcome {
  bool ok;
  std::string text;
};

template <class Form>
std::string show_json(const typename Form::type& v) {
  return codec::form_to_json<Form>(v);
}

// One value of `Form`, the whole text; a refusal found away from the text
// stands where reading stopped.
template <class Form, class Show>
Outcome read_json_form(std::string_view text, const Show& show) {
  codec::JsonStreamReader r(text);
  try {
    const typename Form::type v = codec::read_value<Form>(r);
    r.reader().expect_end();
    return {true, show(v)};
  } catch (const codec::ReadError& e) {
    return {false, r.positioned(e).positioned_message()};
  }
}
template <class Form, class Show>
Outcome read_msgpack_form(std::string_view bytes, const Show& show) {
  Result<typename Form::type> v = codec::form_from_msgpack<Form>(byte_span(bytes));
  return v.ok() ? Outcome{true, show(*v)} : Outcome{false, v.error().message};
}

}  // namespace kestrune::testing
