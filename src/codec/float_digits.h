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

// Exponent layout of finite digits: the first digit, the rest after a point,
// then the exponent when not 0 ("1e23", "2.5e-8", "1.25e10", "3").
std::string scientific(const FloatDigits& d);

// Positional while the leading digit's exponent is from -5 to 15 (as the
// JSON writer lays floats out), else the exponent layout with its "e" always
// written: "2.0", "0.00001", "1000000000000000.0", "1e16", "1.5e-7", "5e-324".
// Both keep a point or an exponent, so the text reads as a float.
std::string point_or_exponent(const FloatDigits& d);

}  // namespace kestrune::codec
