#pragma once
// Tests only: MessagePack bytes written by hand, one marker at a time, so a
// table row can hold forms the writers never produce (byte-string keys,
// signed or wide integers, float 32, nil in odd places).
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrune::testing {

struct MsgpackBytes {
  std::string s;
  MsgpackBytes& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return *this;
  }
  MsgpackBytes& be(std::uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
    return *this;
  }
  MsgpackBytes& str(std::string_view t) {  // fixstr: under 32 bytes
    s.push_back(static_cast<char>(0xa0 | t.size()));
    s += t;
    return *this;
  }
  MsgpackBytes& bin(std::string_view t) {  // bin 8
    raw({0xc4, static_cast<int>(t.size())});
    s += t;
    return *this;
  }
  MsgpackBytes& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return raw({0xcb}).be(bits, 8);
  }
  MsgpackBytes& f32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return raw({0xca}).be(bits, 4);
  }
  MsgpackBytes& u(int v) { return raw({v}); }  // positive fixint
  MsgpackBytes& u8(int v) { return raw({0xcc, v}); }
  MsgpackBytes& u16(int v) { return raw({0xcd}).be(static_cast<std::uint64_t>(v), 2); }
  MsgpackBytes& u64(std::uint64_t v) { return raw({0xcf}).be(v, 8); }
  MsgpackBytes& i8(int v) { return raw({0xd0, v & 0xff}); }
  MsgpackBytes& i64(std::int64_t v) { return raw({0xd3}).be(static_cast<std::uint64_t>(v), 8); }
  MsgpackBytes& t() { return raw({0xc3}); }
  MsgpackBytes& f() { return raw({0xc2}); }
  MsgpackBytes& nil() { return raw({0xc0}); }
  MsgpackBytes& nils(int n) {
    for (int k = 0; k < n; ++k) nil();
    return *this;
  }
  MsgpackBytes& map(int n) { return raw({0x80 | n}); }  // fixmap
  MsgpackBytes& arr(int n) {
    return n < 16 ? raw({0x90 | n}) : raw({0xdc}).be(static_cast<std::uint64_t>(n), 2);
  }
  MsgpackBytes& add(const MsgpackBytes& o) {
    s += o.s;
    return *this;
  }
};

}  // namespace kestrune::testing
