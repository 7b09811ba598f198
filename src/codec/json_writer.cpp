#include "codec/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestrune::json {

void write_string(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + quoted_size(text));
  put_quoted(out.data() + at, text);
}

// The layout of codec::shortest_digits and codec::positional, stored in
// place: this is the export's hot path. Digit runs move as fixed 16- or
// 17-byte copies (the bytes past a run land in the room and are written over
// or cut), so no step depends on a length but the final advance.
char* put_f64(char* o, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  if (std::signbit(v)) *o++ = '-';
  const double a = std::fabs(v);
  if (a == 0.0) {
    std::memcpy(o, "0.0", 3);
    return o + 3;
  }
  // Scientific form gives the shortest digits as "d[.ddd]e±xx[x]"; the copies
  // below read up to 33 bytes of it, so the rest is set.
  char sci[40] = {};
  const char* end = std::to_chars(sci, sci + 32, a, std::chars_format::scientific).ptr;
  const char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp10 = 0;
  for (const char* p = e + 2; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (e[1] == '-') exp10 = -exp10;
  // The digits, made one run by moving the first over the point.
  const char* d = sci;
  std::size_t n = 1;
  if (sci[1] == '.') {
    sci[1] = sci[0];
    d = sci + 1;
    n = static_cast<std::size_t>(e - d);
  }
  while (n > 1 && d[n - 1] == '0') --n;

  if (exp10 >= -5 && exp10 <= 15) {
    if (exp10 < 0) {
      // "0." and up to four zeros, then the digits.
      std::memcpy(o, "0.0000", 6);
      o += 1 - exp10;
      std::memcpy(o, d, 17);
      return o + n;
    }
    const auto whole = static_cast<std::size_t>(exp10) + 1;
    if (whole >= n) {
      // A whole number: the digits, zeros up to the point, ".0".
      std::memcpy(o, d, 16);
      std::memset(o + n, '0', 16);
      o += whole;
      std::memcpy(o, ".0", 2);
      return o + 2;
    }
    std::memcpy(o, d, 16);
    o[whole] = '.';
    std::memcpy(o + whole + 1, d + whole, 16);
    return o + n + 1;
  }
  *o++ = d[0];
  if (n > 1) {
    *o = '.';
    std::memcpy(o + 1, d + 1, 16);
    o += n;
  }
  *o++ = 'e';
  *o++ = exp10 < 0 ? '-' : '+';
  const unsigned x = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
  if (x >= 100) {
    *o++ = static_cast<char>('0' + x / 100);
    *o++ = static_cast<char>('0' + x / 10 % 10);
  } else if (x >= 10) {
    *o++ = static_cast<char>('0' + x / 10);
  }
  *o++ = static_cast<char>('0' + x % 10);
  return o;
}

char* put_u64(char* o, std::uint64_t v) { return std::to_chars(o, o + kIntRoom, v).ptr; }
char* put_i64(char* o, std::int64_t v) { return std::to_chars(o, o + kIntRoom, v).ptr; }

void write_f64(std::string& out, double v) {
  char buf[kF64Room];
  out.append(buf, put_f64(buf, v));
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[kIntRoom];
  out.append(buf, put_u64(buf, v));
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[kIntRoom];
  out.append(buf, put_i64(buf, v));
}

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, k);
  out_.push_back(':');
  return out_;
}

}  // namespace kestrune::json
