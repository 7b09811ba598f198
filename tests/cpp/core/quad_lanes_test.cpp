#include "core/kernels/quad_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace kestrune::core {
namespace {

// A random symmetric positive definite matrix B B' + I, badly scaled by row
// and column so that the solves round.
std::vector<double> random_spd(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> b(n * n), scale(n), a(n * n);
  for (double& v : b) v = u(rng);
  for (double& s : scale) s = std::ldexp(1.0 + u(rng), static_cast<int>(rng() % 9) - 4);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = i == j ? 1.0 : 0.0;
      for (std::size_t k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
      a[i * n + j] = s * scale[i] * scale[j];
    }
  return a;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Side by side, every system's form is the one its factor gives alone, to the
// bit: for each count of systems around the lane width, with distinct factors
// and with one factor shared by all, at sizes with and without a tail.
TEST(QuadFormsSideBySide, EachFormIsItsOwnSolveToTheBit) {
  std::mt19937_64 rng(31);
  std::normal_distribution<double> nd(0.0, 3.0);
  for (std::size_t n : {1u, 3u, 8u, 11u}) {
    for (std::size_t c : {1u, 2u, 3u, 4u, 5u, 9u}) {
      for (bool shared : {false, true}) {
        std::vector<JitteredCholesky> own(c);
        for (JitteredCholesky& f : own) ASSERT_TRUE(solve_jittered_into(random_spd(n, rng), n, f));
        std::vector<const JitteredCholesky*> facs(c);
        for (std::size_t j = 0; j < c; ++j) facs[j] = shared ? &own[0] : &own[j];
        std::vector<double> rows(c * n);
        for (double& v : rows) v = nd(rng);
        std::vector<double> got(c), work;
        quad_forms_side_by_side(facs, rows, got, work);
        for (std::size_t j = 0; j < c; ++j) {
          double want = 0.0;
          std::vector<double> w;
          facs[j]->quad_forms_into(std::span<const double>(rows).subspan(j * n, n), 1,
                                   std::span<double>(&want, 1), w);
          EXPECT_EQ(bits(got[j]), bits(want)) << "n " << n << " c " << c << " shared " << shared << " j " << j;
        }
      }
    }
  }
}

// A NaN in one system stays in that system's form and leaves the others alone.
TEST(QuadFormsSideBySide, NanStaysInItsLane) {
  std::mt19937_64 rng(5);
  const std::size_t n = 4;
  std::vector<JitteredCholesky> own(3);
  for (JitteredCholesky& f : own) ASSERT_TRUE(solve_jittered_into(random_spd(n, rng), n, f));
  const std::vector<const JitteredCholesky*> facs = {&own[0], &own[1], &own[2]};
  std::vector<double> rows = {1, 2, 3, 4, 1, std::numeric_limits<double>::quiet_NaN(), 0, 0, -1, 0, 2, 1};
  std::vector<double> got(3), work;
  quad_forms_side_by_side(facs, rows, got, work);
  EXPECT_TRUE(std::isfinite(got[0]));
  EXPECT_TRUE(std::isnan(got[1]));
  EXPECT_TRUE(std::isfinite(got[2]));
}

}  // namespace
}  // namespace kestrune::core
