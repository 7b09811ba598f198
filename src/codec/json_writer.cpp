#include "codec/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>


namespace kestrune::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text, run, k - run);
    run = k + 1;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

// The layout of codec::shortest_digits and codec::positional, built in one
// buffer and appended once: this is the export's hot path.
void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char digits[32];
  std::size_t n = 0;
  int exp10 = 0;
  const double a = std::fabs(v);
  if (a == 0.0) {
    digits[n++] = '0';
  } else {
    // Scientific form gives the shortest digits as "d[.ddd]e±xx".
    char sci[64];
    const auto res = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p)
      if (*p != '.') digits[n++] = *p;
    while (n > 1 && digits[n - 1] == '0') --n;
    const char* es = p + 1;
    if (es < res.ptr && *es == '+') ++es;
    std::from_chars(es, res.ptr, exp10);
  }
  char buf[80];
  char* o = buf;
  if (std::signbit(v)) *o++ = '-';
  const auto put = [&](const char* from, std::size_t k) {
    std::memcpy(o, from, k);
    o += k;
  };
  const int nd = static_cast<int>(n);
  if (a == 0.0 || (exp10 >= -5 && exp10 <= 15)) {
    if (exp10 < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int k = 0; k < -exp10 - 1; ++k) *o++ = '0';
      put(digits, n);
    } else if (exp10 + 1 >= nd) {
      put(digits, n);
      for (int k = 0; k < exp10 + 1 - nd; ++k) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      put(digits, static_cast<std::size_t>(exp10 + 1));
      *o++ = '.';
      put(digits + exp10 + 1, n - static_cast<std::size_t>(exp10 + 1));
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, n - 1);
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, exp10 < 0 ? -exp10 : exp10).ptr;
  }
  out.append(buf, static_cast<std::size_t>(o - buf));
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, k);
  out_.push_back(':');
  return out_;
}

}  // namespace kestrune::json
