#pragma once
// Tests only: MessagePack bytes shown as compact JSON text, so a writer's
// bytes can be checked against its JSON twin. Every header's count is taken
// at its word; a wrong count misaligns the rest and shows as a failure
// (trailing bytes, a truncated value). Floats print as JSON floats (null
// when not finite), so compare writers whose tagged floats are text in
// both forms.
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json_writer.h"

namespace kestrune::testing {

class MsgpackText {
 public:
  // The JSON text of the one value `bytes` hold, or nullopt if they are not
  // exactly one well-formed value of the forms the state files use.
  static std::optional<std::string> of(std::string_view bytes) {
    MsgpackText t(bytes);
    std::string out;
    if (!t.value(out, 0) || t.pos_ != bytes.size()) return std::nullopt;
    return out;
  }

 private:
  explicit MsgpackText(std::string_view b) : b_(b) {}

  bool take(std::size_t n, std::uint64_t& v) {
    if (b_.size() - pos_ < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
    return true;
  }
  bool str(std::string& out, std::size_t n) {
    if (b_.size() - pos_ < n) return false;
    json::write_string(out, b_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool items(std::string& out, std::uint64_t n, bool map, int depth) {
    out.push_back(map ? '{' : '[');
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      if (map) {
        // Keys are strings in every record.
        if (pos_ >= b_.size()) return false;
        const auto m = static_cast<unsigned char>(b_[pos_]);
        if (!((m >= 0xa0 && m <= 0xbf) || m == 0xd9 || m == 0xda || m == 0xdb)) return false;
        if (!value(out, depth + 1)) return false;
        out.push_back(':');
      }
      if (!value(out, depth + 1)) return false;
    }
    out.push_back(map ? '}' : ']');
    return true;
  }
  bool value(std::string& out, int depth) {
    if (depth > 200) return false;
    std::uint64_t v = 0;
    if (!take(1, v)) return false;
    const auto m = static_cast<unsigned char>(v);
    if (m <= 0x7f) return json::write_u64(out, m), true;
    if (m >= 0xe0) return json::write_i64(out, static_cast<std::int8_t>(m)), true;
    if (m >= 0xa0 && m <= 0xbf) return str(out, m & 0x1f);
    if (m >= 0x90 && m <= 0x9f) return items(out, m & 0x0f, false, depth);
    if (m >= 0x80 && m <= 0x8f) return items(out, m & 0x0f, true, depth);
    switch (m) {
      case 0xc0: out += "null"; return true;
      case 0xc2: out += "false"; return true;
      case 0xc3: out += "true"; return true;
      case 0xcc: case 0xcd: case 0xce: case 0xcf:
        if (!take(std::size_t{1} << (m - 0xcc), v)) return false;
        json::write_u64(out, v);
        return true;
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const std::size_t n = std::size_t{1} << (m - 0xd0);
        if (!take(n, v)) return false;
        const int shift = static_cast<int>(64 - 8 * n);
        json::write_i64(out, static_cast<std::int64_t>(v << shift) >> shift);
        return true;
      }
      case 0xcb:
        if (!take(8, v)) return false;
        json::write_f64(out, std::bit_cast<double>(v));
        return true;
      case 0xd9: case 0xda: case 0xdb:
        if (!take(std::size_t{1} << (m - 0xd9), v)) return false;
        return str(out, v);
      case 0xdc: case 0xdd:
        if (!take(m == 0xdc ? 2 : 4, v)) return false;
        return items(out, v, false, depth);
      case 0xde:
        if (!take(2, v)) return false;
        return items(out, v, true, depth);
      default:
        return false;  // forms the state files never hold
    }
  }

  std::string_view b_;
  std::size_t pos_ = 0;
};

}  // namespace kestrune::testing
