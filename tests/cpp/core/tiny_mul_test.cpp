/*
 * Holds decay_mul to the processor's own double product, bit for bit, above all where operands or
 * results are subnormal. One helper compares the two on a single pair, for chosen edge cases and
 * for random ones. The last test feeds each product back into the next step, so a wrong rounding
 * shows at the row where the trails part.
 */
#include "core/kernels/tiny_mul.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace kestrune::core {
namespace {

// The hardware product, kept from being folded or reordered.
double hw_mul(double x, double b) {
  volatile double vx = x;
  volatile double vb = b;
  return vx * vb;
}

double from_bits(std::uint64_t u) { return std::bit_cast<double>(u); }

void expect_same_bits(double x, double b) {
  // Bits are compared because == would take -0.0 for 0.0 and call identical NaNs different.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(decay_mul(x, b)), std::bit_cast<std::uint64_t>(hw_mul(x, b)))
      << std::hexfloat << x << " * " << b;
}

TEST(DecayMul, EdgeCasesMatchTheHardwareProduct) {
  const double tiny = from_bits(1);                        // smallest subnormal
  const double top = from_bits((std::uint64_t{1} << 52) - 1);  // largest subnormal
  const double one_below = std::nextafter(1.0, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several pairs land on ties, which round to even: in units of the smallest subnormal, 1 * 0.5
  // gives 0, 3 * 0.5 gives 2 and 5 * 0.5 gives 2.
  const double cases[][2] = {
      {tiny, 0.5},       {from_bits(3), 0.5},  {from_bits(2), 0.75}, {tiny, 1.0},
      {top, 1.0},        {top, one_below},     {-top, one_below},    {tiny, DBL_MIN},
      {top, -0.5},       {from_bits(360), 0.9986},                   {from_bits(361), 0.9986},
      {0.0, 0.5},        {-0.0, 0.5},          {tiny, 0.0},          {tiny, -0.0},
      {tiny, 2.0},       {top, 1.5},           {tiny, tiny},         {DBL_MIN, 0.5},
      {1.0, 0.5},        {tiny, inf},          {tiny, nan},          {nan, 0.5},
      {inf, 0.5},        {from_bits(5), 0.5},  {from_bits(7), 0.5},
  };
  for (const auto& c : cases) expect_same_bits(c[0], c[1]);
}

TEST(DecayMul, RandomSubnormalsTimesFactorsMatchTheHardwareProduct) {
  std::mt19937_64 gen(7);
  constexpr std::uint64_t kFrac = (std::uint64_t{1} << 52) - 1;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t k = gen() & kFrac;
    if (i % 3 == 0) k &= 0xfff;  // the stuck range of a slow decay
    const double x = from_bits(k | ((gen() & 1) << 63));
    double b;
    switch (i % 4) {
      // Runs from 0.5 up to factors that round to exactly 1.0, once the power subtracted is below
      // 2^-53.
      case 0: b = 1.0 - std::ldexp(1.0, -static_cast<int>(gen() % 60) - 1); break;
      case 1: b = from_bits((gen() & kFrac) | (std::uint64_t{1} << 52)); break;  // near DBL_MIN
      default: b = std::ldexp(static_cast<double>(gen() >> 11) * 0x1p-53, -static_cast<int>(gen() % 12));
    }
    if (gen() & 1) b = -b;
    expect_same_bits(x, b);
  }
}

// A slow decay that sinks into the subnormals and stays: the whole trail is
// the hardware's.
TEST(DecayMul, LongDecayTrailMatchesTheHardwareProduct) {
  // The value halves every 500 rows and passes DBL_MIN, 2^-1022, after about 511000, so the
  // remaining rows are subnormal. It settles at 360 units of the smallest subnormal, where the
  // loss per row, 360 * (1 - a), is about 0.499 and rounds away.
  const double a = std::exp2(-1.0 / 500.0);
  double s = 1.0, h = 1.0;
  for (int i = 0; i < 600000; ++i) {
    s = decay_mul(s, a);
    h = hw_mul(h, a);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(s), std::bit_cast<std::uint64_t>(h)) << "row " << i;
  }
  EXPECT_GT(s, 0.0);
  EXPECT_LT(s, DBL_MIN);
}

}  // namespace
}  // namespace kestrune::core
