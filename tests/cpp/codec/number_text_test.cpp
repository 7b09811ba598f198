/*
 * Pins down two ways of writing a double: message_number stays positional for every finite value
 * tested, while format_label_number turns to an exponent below 1e-6 and from 1e7 up. One table
 * feeds both functions, so each row shows where the two forms part.
 */
#include "codec/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::codec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  double value;
  const char* message;
  const char* label;
};

TEST(NumberText, MessageAndLabelForms) {
  const Case cases[] = {
      {2.0, "2", "2"},
      {0.5, "0.5", "0.5"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {100.0, "100", "100"},
      {0.1, "0.1", "0.1"},
      {1e-6, "0.000001", "0.000001"},
      {1e-7, "0.0000001", "1e-7"},
      {2.5e-8, "0.000000025", "2.5e-8"},
      {9999999.5, "9999999.5", "9999999.5"},
      {1e7, "10000000", "1e7"},
      {1.25e10, "12500000000", "1.25e10"},
      {-3e20, "-300000000000000000000", "-3e20"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {1.4142135623730951, "1.4142135623730951", "1.4142135623730951"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_number(c.value), c.message);
    EXPECT_EQ(format_label_number(c.value), c.label);
  }
}

// nextafter gives the neighbouring double, so each limit is probed one step below: just under 1e-6
// the exponent is already used, just under 1e7 it is not yet.
TEST(NumberText, LabelSwitchesToExponentJustOutsideItsRange) {
  EXPECT_EQ(format_label_number(std::nextafter(1e-6, 0.0)), "9.999999999999997e-7");
  EXPECT_EQ(format_label_number(std::nextafter(1e7, 0.0)), "9999999.999999998");
  EXPECT_EQ(format_label_number(5e-324), "5e-324");
  EXPECT_EQ(format_label_number(1.7976931348623157e308), "1.7976931348623157e308");
}

}  // namespace
}  // namespace kestrune::codec
