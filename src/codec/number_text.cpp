#include "codec/number_text.h"

#include <cmath>

#include "codec/float_digits.h"

namespace kestrune::codec {

std::string message_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = positional(shortest_digits(v));
  // The positional layout marks a whole number with ".0"; messages write it bare.
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

std::string format_label_number(double v) {
  const double a = std::fabs(v);
  if (a == 0.0 || !std::isfinite(v) || (a >= 1e-6 && a < 1e7)) return message_number(v);
  return scientific(shortest_digits(v));
}

}  // namespace kestrune::codec
