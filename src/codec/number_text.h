#pragma once
// The text forms of a double that messages and output names use. Both take
// the shortest digits that read back to the same value.
#include <string>

namespace kestrune::codec {

// Messages: never an exponent, no point for a whole number:
// 2, 0.5, 0.0000001, -0, inf, -inf, NaN.
std::string message_number(double v);

// Output field names and labels: the message form for 0, non-finite values and
// 1e-6 <= |x| < 1e7; otherwise mantissa and exponent: 1e-7, 2.5e-8, 1e7, 1.25e10.
std::string format_label_number(double v);

}  // namespace kestrune::codec
