#pragma once
// Tests only: saved state in MessagePack spelled by hand (headers, scalars,
// maps and arrays), and a record's reading shown as the bytes it writes back
// (canonical map form, bits kept) or the message, over tables of rows.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codec/record_reader.h"
#include "codec/record_writer.h"
#include "record_text.h"

namespace kestrune::testing::state_bytes {

inline std::string bytes(std::initializer_list<int> bs) {
  std::string out;
  for (int b : bs) out.push_back(static_cast<char>(b));
  return out;
}
inline std::string str(std::string_view t) {
  std::string out = t.size() < 32 ? bytes({0xa0 + static_cast<int>(t.size())}) : bytes({0xd9, static_cast<int>(t.size())});
  return out.append(t);
}
inline std::string bin(std::string_view t) { return bytes({0xc4, static_cast<int>(t.size())}).append(t); }
inline std::string f64(double v) {
  std::string out = bytes({0xcb});
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  return out;
}
inline std::string f32(float v) {
  std::string out = bytes({0xca});
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  return out;
}
inline std::string uint(std::uint64_t v) {
  if (v < 128) return bytes({static_cast<int>(v)});
  std::string out = bytes({0xcf});
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return out;
}
inline const std::string kNil = bytes({0xc0});

// A map of alternating keys and values (fix or 16-bit header).
inline std::string map(std::initializer_list<std::string> kv) {
  const std::size_t n = kv.size() / 2;
  std::string out = n < 16 ? bytes({0x80 + static_cast<int>(n)}) : bytes({0xde, 0, static_cast<int>(n)});
  for (const std::string& s : kv) out += s;
  return out;
}
inline std::string arr(std::initializer_list<std::string> items) {
  std::string out = items.size() < 16 ? bytes({0x90 + static_cast<int>(items.size())})
                                      : bytes({0xdc, 0, static_cast<int>(items.size())});
  for (const std::string& s : items) out += s;
  return out;
}

inline std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class Rec>
inline std::string record_bytes(const Rec& rec) {
  Result<std::string> r = codec::record_to_msgpack(rec);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// What reading gives: the record written back (canonical map form, bits
// kept), or the message.
template <class Rec>
inline std::string outcome(const std::string& in) {
  Result<Rec> r = codec::record_from_msgpack<Rec>(in);
  if (!r.ok()) return r.error().message;
  return hex(record_bytes(*r));
}

template <class Rec>
struct Row {
  const char* what;
  std::string in;
  std::string error;           // empty: reads
  std::optional<Rec> value{};  // what it reads as (with no error)
};

template <class Rec>
void check_rows(const std::vector<Row<Rec>>& rows) {
  for (const Row<Rec>& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.error.empty()) {
      ASSERT_TRUE(row.value.has_value());
      EXPECT_EQ(outcome<Rec>(row.in), hex(record_bytes(*row.value)));
    } else {
      EXPECT_EQ(outcome<Rec>(row.in), row.error);
    }
  }
}

}  // namespace kestrune::testing::state_bytes
