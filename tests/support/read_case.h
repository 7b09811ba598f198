#pragma once
// Tests only: tables of saved records read back from either source. A row
// names the record (through its reader), the input and the exact outcome:
// the value read, shown as the writer's compact JSON, or "error: " and the
// message (JSON messages with their line and column).
//
// MessagePack inputs are spelled with small pieces: J(json) encodes a JSON
// text the way the state files hold it (objects as maps keyed by text,
// integers in their smallest form, fractions as float 64, null as nil), and
// M(n), A(n), S(text), U(n), I8(n), BIN(bytes) give the headers and scalars
// that JSON cannot say (index keys, signed forms, byte strings).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/json_stream_reader.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"
#include "read_outcome.h"

namespace kestrune::testing::read_case {

inline std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string b(unsigned byte) { return std::string(1, static_cast<char>(byte)); }

inline std::string U(std::uint64_t v) {
  if (v < 0x80) return b(static_cast<unsigned>(v));
  if (v <= 0xFF) return b(0xcc) + be(v, 1);
  if (v <= 0xFFFF) return b(0xcd) + be(v, 2);
  if (v <= 0xFFFFFFFF) return b(0xce) + be(v, 4);
  return b(0xcf) + be(v, 8);
}
inline std::string I(std::int64_t v) {
  if (v >= 0) return U(static_cast<std::uint64_t>(v));
  if (v >= -32) return b(static_cast<unsigned>(v) & 0xFF);
  return b(0xd3) + be(static_cast<std::uint64_t>(v), 8);
}
inline std::string I8(std::int8_t v) { return b(0xd0) + be(static_cast<std::uint8_t>(v), 1); }
inline std::string S(std::string_view s) {
  return (s.size() < 32 ? b(0xa0 + static_cast<unsigned>(s.size())) : b(0xd9) + be(s.size(), 1)) + std::string(s);
}
inline std::string BIN(std::string_view bytes) { return b(0xc4) + be(bytes.size(), 1) + std::string(bytes); }
inline std::string M(std::size_t n) { return n < 16 ? b(0x80 + static_cast<unsigned>(n)) : b(0xde) + be(n, 2); }
inline std::string A(std::size_t n) { return n < 16 ? b(0x90 + static_cast<unsigned>(n)) : b(0xdc) + be(n, 2); }
inline std::string F(double v) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  __builtin_memcpy(&bits, &v, sizeof v);
  return b(0xcb) + be(bits, 8);
}
inline const std::string NIL = b(0xc0);

inline std::string encode(const json::Value& v) { return msgpack_of_value(v); }
inline std::string J(std::string_view text) { return msgpack_of_json(text); }

template <class Rec>
std::string from_json(const std::string& text) {
  Result<Rec> r = codec::record_from_json<Rec>(text);
  return r.ok() ? codec::record_to_json(*r) : "error: " + r.error().message;
}
template <class Rec>
std::string from_msgpack(const std::string& bytes) {
  Result<Rec> r = codec::record_from_msgpack<Rec>(bytes);
  return r.ok() ? codec::record_to_json(*r) : "error: " + r.error().message;
}

// A ring of [clock, snapshot] pairs, as the `ring` of a window's snapshots,
// and a value form read as its form writes it back, or the refusal.
template <class Snap>
using RingOf = codec::form::Ring<codec::form::Pair<codec::form::F64, codec::form::Record<Snap>>>;

template <class Form>
std::string form_json(const std::string& text) {
  Result<typename Form::type> r = codec::form_from_json<Form>(text);
  return r.ok() ? codec::form_to_json<Form>(*r) : "error: " + r.error().message;
}
template <class Form>
std::string form_msgpack(const std::string& bytes) {
  Result<typename Form::type> r = codec::form_from_msgpack<Form>(byte_span(bytes));
  return r.ok() ? codec::form_to_json<Form>(*r) : "error: " + r.error().message;
}

// An empty accumulator snapshot, as written and as read back.
inline const std::string kAccSnap = R"({"grams":{"grams":[],"of":[]},"wj":[],"cross":{"w":0,"m":[],"mj":[],"my":[],"c":[]}})";
inline const std::string kAccSnapOut =
    R"({"grams":{"grams":[],"of":[]},"wj":[],"cross":{"w":0.0,"m":[],"mj":[],"my":[],"c":[],"m_lo":[],"my_lo":[],"mj_lo":[]},"tm":null})";

struct Case {
  std::string (*read)(const std::string&);
  std::string input;
  std::string want;
};

inline void run(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "row " << i);
    EXPECT_EQ(cases[i].read(cases[i].input), cases[i].want);
  }
}

}  // namespace kestrune::testing::read_case
