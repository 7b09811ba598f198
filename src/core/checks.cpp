/*
 * Stateless helpers that validate numeric input and report on it. The scans stop at the first
 * mismatch, message_number lays a double out in plain digits without an exponent, and a broken
 * internal rule leaves as an exception, not as an error value.
 */
#include "core/checks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kestrune::core {

// Either span may be empty; two empty spans give false.
bool find_non_finite(std::span<const double> a, std::span<const double> b) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // `!(|v| < inf)` also catches NaN.
  for (double v : a)
    if (!(std::fabs(v) < inf)) return true;
  for (double v : b)
    if (!(std::fabs(v) < inf)) return true;
  return false;
}

// With n = 0 an empty outer list matches, whatever m and k are.
bool nested_shape_matches(std::size_t n, std::size_t m, std::size_t k,
                          const std::vector<std::vector<std::vector<double>>>& v) {
  if (v.size() != n) return false;
  for (const auto& entry : v) {
    if (entry.size() != m) return false;
    for (const auto& inner : entry)
      if (inner.size() != k) return false;
  }
  return true;
}

std::vector<double> default_vec_inf() { return {std::numeric_limits<double>::infinity()}; }

std::string message_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, then laid out positionally.
  char buf[64];
  // The shortest form of a double has at most 17 digits, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_at))
    if (ch != '.') digits.push_back(ch);
  // atoi accepts the sign, so "+03" gives 3.
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  // Digits before the decimal point.
  long point = static_cast<long>(exp) + 1;
  long len = static_cast<long>(digits.size());
  // 0.001 has point -2 and gets two zeros after "0."; 1e21 has point 22 and one digit, so 21 zeros
  // follow; 1234.5 has point 4 of 5 digits and is split there.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

void invariant_breach(std::string_view what) {
  throw std::logic_error("internal invariant breach: " + std::string(what));
}

}  // namespace kestrune::core
