#include "bank/run/output_columns.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kestrune::bank {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs of a float column at starts on and off byte boundaries, shorter and
// longer than a byte, with rows not emitted and values not finite: a row is
// valid exactly when emitted and finite, and holds NaN otherwise.
TEST(FloatColumnBuilder, RunsSetValidityAndNaNRowByRow) {
  const std::size_t n = 61;
  struct Run {
    std::size_t start, length;
  };
  for (const std::vector<Run>& runs : std::vector<std::vector<Run>>{
           {{0, 61}}, {{3, 5}, {8, 8}, {16, 21}, {37, 24}}, {{1, 1}, {2, 13}, {15, 2}, {17, 44}},
           {{5, 30}}, {{40, 21}, {0, 40}}}) {
    FloatColumnBuilder b(n);
    std::vector<double> want(n, kNaN);
    for (const Run& r : runs) {
      std::vector<double> values(r.length);
      std::vector<std::uint8_t> flags(r.length);
      for (std::size_t i = 0; i < r.length; ++i) {
        const std::size_t row = r.start + i;
        values[i] = row % 7 == 3 ? kInf : row % 11 == 4 ? kNaN : 0.5 * static_cast<double>(row);
        flags[i] = row % 5 == 2 ? 0 : 1;
        if (flags[i] != 0 && std::isfinite(values[i])) want[row] = values[i];
      }
      b.write_run(r.start, values, flags);
    }
    const arrow::OwnedArray out = std::move(b).finish();
    ASSERT_EQ(out.length, n);
    std::size_t nulls = 0;
    for (std::size_t row = 0; row < n; ++row) {
      const bool valid = !std::isnan(want[row]);
      nulls += valid ? 0 : 1;
      EXPECT_EQ(out.is_valid(row), valid) << "row " << row;
      if (valid) {
        EXPECT_EQ(out.f64[row], want[row]) << "row " << row;
      } else {
        EXPECT_TRUE(std::isnan(out.f64[row])) << "row " << row;
      }
    }
    EXPECT_EQ(out.null_count, nulls);
  }
}

}  // namespace
}  // namespace kestrune::bank
