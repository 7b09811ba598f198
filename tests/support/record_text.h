#pragma once
// Tests only: the bytes of a written record as text that a failure message
// can show, and the JSON twin of a pretty text, so a test compares forms.
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/record_writer.h"

namespace kestrune::testing {

// Bytes as lower-case hex pairs separated by blanks: "a1 62".
inline std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A short map key (fixstr) as the writer puts it, in hex.
inline std::string key(std::string_view k) {
  std::string s(1, static_cast<char>(0xa0 + k.size()));
  s += k;
  return hex(s);
}

// A record's MessagePack bytes in hex (empty after a failed write, which
// fails the test).
template <class Rec>
std::string msgpack_hex(const Rec& rec, codec::MsgpackSettings settings = {}) {
  Result<std::string> r = codec::record_to_msgpack(rec, settings);
  EXPECT_TRUE(r.ok());
  return r.ok() ? hex(*r) : std::string();
}

// Pretty JSON without the blanks and line ends outside strings: its compact twin.
inline std::string strip_blanks_outside_strings(std::string_view s) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(s[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kestrune::testing
