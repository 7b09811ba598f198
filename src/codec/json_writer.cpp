#include "codec/json_writer.h"

#include <charconv>
#include <cmath>

#include "codec/float_digits.h"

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

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const codec::FloatDigits d = codec::shortest_digits(v);
  if (v == 0.0 || (d.exp10 >= -5 && d.exp10 <= 15)) {
    out += codec::positional(d);
    return;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp10 < 0 ? '-' : '+');
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, d.exp10 < 0 ? -d.exp10 : d.exp10);
  out.append(buf, r.ptr);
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
