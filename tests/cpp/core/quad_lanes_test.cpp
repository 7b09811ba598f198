#include "core/kernels/quad_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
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

enum class Layout { pointers, interleaved, two_rows };
const char* name(Layout l) {
  return l == Layout::pointers ? "pointers" : l == Layout::interleaved ? "interleaved" : "two rows";
}

// The forms of the systems through the kernel in the given layout; the
// interleaved one packs the factors and rows lane by lane, kQuadLanes to a
// group, the lanes past the last system a unit factor and a zero row. Two
// rows solve the systems beside a second row of other values, whose forms
// must be the ones the one-row kernel gives them.
std::vector<double> forms_in(Layout layout, const std::vector<const JitteredCholesky*>& facs,
                             const std::vector<double>& rows) {
  const std::size_t c = facs.size(), n = facs[0]->n, L = kQuadLanes;
  std::vector<double> got(c), work;
  if (layout == Layout::pointers) {
    quad_forms_side_by_side(facs, rows, got, work);
    return got;
  }
  std::vector<double> l(n * n * L), d(n * L), y(n * L);
  double out[kQuadLanes];
  for (std::size_t g = 0; g * L < c; ++g) {
    const std::size_t lanes = std::min(L, c - g * L);
    for (std::size_t q = 0; q < L; ++q)
      for (std::size_t i = 0; i < n; ++i) {
        d[i * L + q] = q < lanes ? rows[(g * L + q) * n + i] : 0.0;
        for (std::size_t j = 0; j < n; ++j)
          l[(i * n + j) * L + q] = q < lanes ? facs[g * L + q]->factor[i * n + j] : (i == j ? 1.0 : 0.0);
      }
    if (layout == Layout::two_rows) {
      std::vector<double> d1(n * L), y2(2 * n * L);
      for (std::size_t e = 0; e < d1.size(); ++e) d1[e] = -1.5 * d[d1.size() - 1 - e] + 0.25;
      double out1[kQuadLanes], want1[kQuadLanes];
      quad_forms_lanes_rows2(l.data(), d.data(), d1.data(), n, lanes, y2.data(), out, out1);
      quad_forms_lanes(l.data(), d1.data(), n, lanes, y.data(), want1);
      for (std::size_t q = 0; q < lanes; ++q)
        EXPECT_EQ(bits(out1[q]), bits(want1[q])) << "second row, n " << n << " lane " << q;
    } else {
      quad_forms_lanes(l.data(), d.data(), n, lanes, y.data(), out);
    }
    std::copy(out, out + lanes, got.begin() + static_cast<std::ptrdiff_t>(g * L));
  }
  return got;
}

// Side by side, every system's form is the one its factor gives alone, to the
// bit: in both layouts, for each count of systems around the lane width, with
// distinct factors and with one factor shared by all, at sizes with and
// without a tail.
TEST(QuadFormsSideBySide, EachFormIsItsOwnSolveToTheBit) {
  std::mt19937_64 rng(31);
  std::normal_distribution<double> nd(0.0, 3.0);
  for (Layout layout : {Layout::pointers, Layout::interleaved, Layout::two_rows}) {
    for (std::size_t n : {1u, 3u, 8u, 11u}) {
      for (std::size_t c : {1u, 2u, 3u, 4u, 5u, 9u}) {
        for (bool shared : {false, true}) {
          std::vector<JitteredCholesky> own(c);
          for (JitteredCholesky& f : own) ASSERT_TRUE(solve_jittered_into(random_spd(n, rng), n, f));
          std::vector<const JitteredCholesky*> facs(c);
          for (std::size_t j = 0; j < c; ++j) facs[j] = shared ? &own[0] : &own[j];
          std::vector<double> rows(c * n);
          for (double& v : rows) v = nd(rng);
          const std::vector<double> got = forms_in(layout, facs, rows);
          for (std::size_t j = 0; j < c; ++j) {
            double want = 0.0;
            std::vector<double> w;
            facs[j]->quad_forms_into(std::span<const double>(rows).subspan(j * n, n), 1,
                                     std::span<double>(&want, 1), w);
            EXPECT_EQ(bits(got[j]), bits(want))
                << name(layout) << " n " << n << " c " << c << " shared " << shared << " j " << j;
          }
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
  for (Layout layout : {Layout::pointers, Layout::interleaved, Layout::two_rows}) {
    const std::vector<double> got = forms_in(layout, facs, rows);
    EXPECT_TRUE(std::isfinite(got[0])) << name(layout);
    EXPECT_TRUE(std::isnan(got[1])) << name(layout);
    EXPECT_TRUE(std::isfinite(got[2])) << name(layout);
  }
}

// Lane by lane, the interleaved factorisation is cholesky_lower_in_place's to
// the bit; a lane whose pivot fails (not positive definite, or NaN) is marked
// and leaves the others alone, and a unit lane stays the unit matrix.
TEST(CholeskyLanes, EachLaneIsItsOwnFactorToTheBit) {
  std::mt19937_64 rng(17);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n : {1u, 2u, 5u, 8u, 11u}) {
    // Lane 0 positive definite; lane 1 too, or with a negative last pivot;
    // lane 2 positive definite, or with a NaN entry; lane 3 the unit matrix.
    for (bool failing : {false, true}) {
      std::vector<std::vector<double>> a(kQuadLanes);
      for (std::size_t q = 0; q < 3; ++q) a[q] = random_spd(n, rng);
      a[3].assign(n * n, 0.0);
      for (std::size_t i = 0; i < n; ++i) a[3][i * n + i] = 1.0;
      if (failing) {
        a[1][n * n - 1] = -1.0;
        a[2][(n - 1) * n] = nan;
        if (n > 1) a[2][n - 1] = nan;
      }
      const std::size_t L = kQuadLanes;
      std::vector<double> m(n * n * L);
      for (std::size_t q = 0; q < L; ++q)
        for (std::size_t e = 0; e < n * n; ++e) m[e * L + q] = a[q][e];
      bool bad[kQuadLanes];
      cholesky_lanes(m.data(), n, bad);
      for (std::size_t q = 0; q < L; ++q) {
        const std::string what =
            "n " + std::to_string(n) + (failing ? " failing" : "") + " lane " + std::to_string(q);
        std::vector<double> want = a[q];
        const bool ok = cholesky_lower_in_place(want, n);
        EXPECT_EQ(bad[q], !ok) << what;
        if (!ok) continue;
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j <= i; ++j)
            EXPECT_EQ(bits(m[(i * n + j) * L + q]), bits(want[i * n + j]))
                << what << " (" << i << ", " << j << ")";
      }
      EXPECT_EQ(bad[1], failing);
      EXPECT_EQ(bad[2], failing);
    }
  }
}

}  // namespace
}  // namespace kestrune::core
