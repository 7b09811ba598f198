#pragma once
// Shortest round-trip decimal digits of a double, for the codec's own float
// layouts (message text and JSON output).
#include <string>

namespace kestrune::codec {

struct FloatDigits {
  std::string digits;  // no leading or trailing zeros, at least one digit ("0" for zero)
  int exp10 = 0;       // decimal exponent of the leading digit: value = 0.d1d2... * 10^(exp10+1)
  bool negative = false;
};

// For finite values only; the sign bit of -0.0 is kept in `negative`.
FloatDigits shortest_digits(double v);

// Positional layout of finite digits: no exponent, always a point ("2.0", "0.001").
std::string positional(const FloatDigits& d);

}  // namespace kestrune::codec
