/*
 * Splits a finite double into sign, shortest digits and decimal exponent, from which the layout
 * functions build their text without going back to the double.
 */
#include "codec/float_digits.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrune::codec {

FloatDigits shortest_digits(double v) {
  FloatDigits d;
  d.negative = std::signbit(v);
  const double a = std::fabs(v);
  // Zero keeps exp10 at 0, so -0.0 is laid out positionally as "-0.0".
  if (a == 0.0) {
    d.digits.push_back('0');
    return d;
  }
  // Scientific form gives the shortest digits as "d[.ddd]e±xx".
  char buf[64];
  // A double's shortest form has at most 17 digits, so the buffer cannot overflow.
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  for (std::size_t k = 0; k < e; ++k) {
    if (s[k] != '.') d.digits.push_back(s[k]);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  // std::from_chars takes no leading plus: "+22" would leave exp at 0.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  d.exp10 = exp;
  return d;
}

std::string positional(const FloatDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exp10 < 0) {
    out += "0.";
    // 0.00123 has digits "123" and exp10 -3, so two zeros follow the point.
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
  } else if (d.exp10 + 1 >= n) {
    out += d.digits;
    // 1200 has digits "12" and exp10 3: two zeros fill up to the point.
    out.append(static_cast<std::size_t>(d.exp10 + 1 - n), '0');
    out += ".0";
  } else {
    // Here exp10 + 1 < n, so a digit remains after the point: "125" with exp10 1 gives "12.5".
    out.append(d.digits, 0, static_cast<std::size_t>(d.exp10 + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exp10 + 1));
  }
  return out;
}

std::string scientific(const FloatDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  if (d.exp10 != 0) {
    out.push_back('e');
    out += std::to_string(d.exp10);
  }
  return out;
}

std::string point_or_exponent(const FloatDigits& d) {
  if (d.exp10 >= -5 && d.exp10 <= 15) return positional(d);
  // Outside that range the exponent is never 0.
  return scientific(d);
}

}  // namespace kestrune::codec
