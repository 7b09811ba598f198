#pragma once
// Compact JSON writing: no blanks, "," between entries, ":" after keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::json {

// "text" with \" \\ \b \t \n \f \r and \u00xx (lower-case) for other controls;
// everything else, non-ASCII included, copied as UTF-8.
void write_string(std::string& out, std::string_view text);
// Finite double: shortest round-trip digits; decimal exponent -5..15 in plain
// notation with ".0" on whole numbers, else d[.ddd]e±x (1e+16, 1.5e-7).
// Non-finite values are the caller's business (this writes null for them).
void write_f64(std::string& out, double v);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);

// The same texts stored straight into room the caller holds; each returns
// the end of what it wrote. A float's text is at most 24 bytes, but put_f64
// lays it out with whole-word copies and needs kF64Room bytes of room.
inline constexpr std::size_t kF64Room = 48;
inline constexpr std::size_t kIntRoom = 20;
char* put_f64(char* o, double v);
char* put_u64(char* o, std::uint64_t v);
char* put_i64(char* o, std::int64_t v);

// A byte's length in a JSON string: 1, 2 for a short escape, 6 for \u00xx.
constexpr std::size_t escaped_width(unsigned char b) {
  if (b >= 0x20 && b != '"' && b != '\\') return 1;
  switch (b) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r': return 2;
    default: return 6;
  }
}

// The length of write_string's text of `text`, quotes included.
constexpr std::size_t quoted_size(std::string_view text) {
  std::size_t n = 2;
  for (const char c : text) n += escaped_width(static_cast<unsigned char>(c));
  return n;
}

// write_string's text into room of quoted_size(text) bytes; usable at compile
// time, so fixed keys are quoted once.
constexpr char* put_quoted(char* o, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  *o++ = '"';
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != '"' && b != '\\') {
      *o++ = c;
      continue;
    }
    *o++ = '\\';
    switch (b) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\t': *o++ = 't'; break;
      case '\n': *o++ = 'n'; break;
      case '\f': *o++ = 'f'; break;
      case '\r': *o++ = 'r'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[b >> 4];
        *o++ = kHex[b & 0xF];
    }
  }
  *o++ = '"';
  return o;
}

// An object being written: keeps whether an entry was written yet.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Writes "," unless first, then "key": and leaves the value to the caller.
  std::string& key(std::string_view k);
  void close() { out_.push_back('}'); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrune::json
