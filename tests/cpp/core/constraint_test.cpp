/*
 * Checks the box and sum constraint on coefficients, first its validation messages and then its
 * projection. The projection moves a vector to the nearest point within the bounds that also meets
 * the sum, if one is set. Hand-worked cases fix the exact results, and random small boxes are
 * compared with an exhaustive search. check comes before project where a random or borderline
 * constraint is used, because a sum the bounds cannot reach has no projection. The last tests
 * cover the helpers for finiteness, shapes and numbers in messages.
 */
#include "core/kernels/constraint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/kernels/basics.h"
#include "result_support.h"

namespace kestrune::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A constraint lists lower bounds, upper bounds and an optional sum; nullopt as the wanted text
// means it passes. The range quoted for the sum is the total of each list, so lower bounds 0 and
// -inf with upper bounds 1 and 1 give [-inf, 2]. An infinite bound is fine only on its own side: a
// lower bound of inf or an upper bound of -inf is refused.
TEST(ConstraintCheck, Messages) {
  struct Case {
    Constraint c;
    std::size_t n;
    const char* kind;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {{{0, 0, 0}, {1, 1, 1}, 1.5}, 3, "sgd", std::nullopt},
      {{{0, 0}, {1, 1, 1}, {}}, 3, "sgd", "sgd: coef_min lists 2 bounds for 3 features"},
      {{{0, kNaN}, {1, 1}, {}}, 2, "pa", "pa: coef_min[1] is NaN"},
      {{{0, 0}, {1}, {}}, 2, "pa", "pa: coef_max lists 1 bounds for 2 features"},
      {{{0, 0}, {kNaN, 1}, {}}, 2, "pa", "pa: coef_max[0] is NaN"},
      {{{kInf, 0}, {kInf, 1}, {}}, 2, "sgd", "sgd: coef_min[0] is inf (use -inf for no bound)"},
      {{{-kInf, -kInf}, {1, -kInf}, {}}, 2, "sgd", "sgd: coef_max[1] is -inf (use inf for no bound)"},
      {{{0, 2.5}, {1, 0.5}, {}}, 2, "sgd", "sgd: coef_min[1] = 2.5 is above coef_max[1] = 0.5"},
      // NaN is reported before count mismatches of the other list.
      {{{kNaN}, {1, 2}, {}}, 1, "pa", "pa: coef_min[0] is NaN"},
      {{{0, 0}, {1, 1}, kInf}, 2, "sgd", "sgd: coef_sum must be finite, got inf"},
      {{{0, 0}, {1, 1}, kNaN}, 2, "sgd", "sgd: coef_sum must be finite, got NaN"},
      {{{0, 0}, {1, 1}, 2.5}, 2, "sgd", "sgd: coef_sum = 2.5 is outside what the bounds allow, [0, 2]"},
      {{{0, -kInf}, {1, 1}, 3.0}, 2, "pa", "pa: coef_sum = 3 is outside what the bounds allow, [-inf, 2]"},
      {{{-1e-7, 0}, {0, kInf}, -1e-6}, 2, "pa",
       "pa: coef_sum = -0.000001 is outside what the bounds allow, [-0.0000001, inf]"},
      // Within 1e-12 relative of the bound sum passes.
      {{{0, 0}, {1, 1}, 2.0 + 2e-12}, 2, "sgd", std::nullopt},
      {{{0, 0}, {1, 1}, 2.0 + 4e-12}, 2, "sgd",
       "sgd: coef_sum = 2.000000000004 is outside what the bounds allow, [0, 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::failure(c.c.check(c.n, c.kind)), c.want);
}

TEST(ConstraintProject, QuotedCases) {
  // One scratch serves all the blocks, whose sizes go 3, 2, 2, 3, 0, so leftovers of an earlier
  // call must not leak into a later one.
  ProjectScratch s;
  {
    // Without a sum each coordinate is only clipped to its bounds, and the returned shift is 0.
    Constraint c{{-kInf, -kInf, 0}, {1, kInf, kInf}, {}};
    std::vector<double> b = {3, -7, -2};
    EXPECT_EQ(c.project(b, std::nullopt, s), 0.0);
    EXPECT_EQ(b, (std::vector<double>{1, -7, 0}));
  }
  {
    // The entries total 4, 2 too many, so both move down by 2 / 2 = 1, which is the value
    // returned.
    Constraint c{{-kInf, -kInf}, {kInf, kInf}, 2.0};
    std::vector<double> b = {3, 1};
    EXPECT_EQ(c.project(b, std::nullopt, s), 1.0);
    EXPECT_EQ(b, (std::vector<double>{2, 0}));
  }
  {
    // A shift of 1 would clip to (1.5, 0), a total of only 1.5. The right shift is 0.5: 3 becomes
    // 2.5 and is clipped to 1.5, 1 becomes 0.5, and the total is 2.
    Constraint c{{0, 0}, {1.5, 1.5}, 2.0};
    std::vector<double> b = {3, 1};
    c.project(b, std::nullopt, s);
    EXPECT_EQ(b, (std::vector<double>{1.5, 0.5}));
  }
  {
    // A sum just past the bound total puts every coordinate at its upper bound.
    Constraint c{{-1, -1, 0}, {1, 1, 0.5}, 2.5 + 1e-12};
    ASSERT_TRUE(c.check(3, "sgd").ok());
    std::vector<double> b = {0, 0.3, -4};
    c.project(b, std::nullopt, s);
    EXPECT_EQ(b, (std::vector<double>{1, 1, 0.5}));
  }
  {
    // With no coordinates the sum cannot be met; the call returns 0 and touches nothing.
    Constraint c{{}, {}, 1.0};
    std::vector<double> b;
    EXPECT_EQ(c.project(b, std::nullopt, s), 0.0);
  }
}

// The projection by exhaustion: every assignment of each coordinate to its
// lower bound, its upper bound or free; the free ones move along -tau * a.
std::vector<double> brute_force(const std::vector<double>& beta, const std::vector<double>& a,
                                const std::vector<double>& lo, const std::vector<double>& hi,
                                double s) {
  const std::size_t n = beta.size();
  // There are 3^n assignments, at most 81 for the sizes used here, and each is numbered by a code
  // whose base-3 digits are the states.
  std::size_t total = 1;
  for (std::size_t i = 0; i < n; ++i) total *= 3;
  double best = kInf;
  std::vector<double> best_x;
  for (std::size_t code = 0; code < total; ++code) {
    std::vector<int> state(n);
    std::size_t c = code;
    // 0 is the lower bound, 1 the upper, 2 free. Code 5 = 2 + 1 * 3 leaves coordinate 0 free and
    // puts coordinate 1 at its upper bound.
    for (std::size_t i = 0; i < n; ++i, c /= 3) state[i] = static_cast<int>(c % 3);
    double fixed = 0.0, free_sum = 0.0, a2 = 0.0;
    bool usable = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] == 0) {
        if (!std::isfinite(lo[i])) usable = false;
        fixed += a[i] * lo[i];
      } else if (state[i] == 1) {
        if (!std::isfinite(hi[i])) usable = false;
        fixed += a[i] * hi[i];
      } else {
        free_sum += a[i] * beta[i];
        a2 += a[i] * a[i];
      }
    }
    if (!usable) continue;
    // The free coordinates are beta - tau * a, so the total is fixed + free_sum - tau * a2, and
    // setting it to s gives tau. With nothing free there is no tau to choose, and the assignment
    // counts only if the bounds already add up to s.
    double tau = 0.0;
    if (a2 > 0.0)
      tau = (fixed + free_sum - s) / a2;
    else if (std::fabs(fixed - s) > 1e-9)
      continue;
    std::vector<double> x(n);
    double dist = 0.0;
    bool inside = true;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = state[i] == 0 ? lo[i] : state[i] == 1 ? hi[i] : beta[i] - tau * a[i];
      if (x[i] < lo[i] - 1e-12 || x[i] > hi[i] + 1e-12) inside = false;
      dist += (x[i] - beta[i]) * (x[i] - beta[i]);
    }
    // Among the points that respect the bounds, the one nearest beta is the projection. If none
    // does, the result stays empty, which the caller checks by size.
    if (inside && dist < best) {
      best = dist;
      best_x = x;
    }
  }
  return best_x;
}

TEST(ConstraintProject, AgreesWithBruteForceOnSmallBoxes) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::uniform_real_distribution<double> pos(0.3, 3.0);
  std::uniform_int_distribution<int> pick(0, 5);
  ProjectScratch scratch;
  int checked = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 4);
    Constraint c;
    std::vector<double> beta(n), w(n), a(n);
    for (std::size_t i = 0; i < n; ++i) {
      double l = u(rng), h = l + pos(rng);
      if (pick(rng) == 0) l = -kInf;
      if (pick(rng) == 0) h = kInf;
      // Runs after the infinite bounds are drawn, so a pinned coordinate ends up finite on both
      // sides, at 0.5 if its lower bound was -inf.
      if (pick(rng) == 0) h = l = std::isfinite(l) ? l : 0.5;  // a pinned coordinate
      c.lo.push_back(l);
      c.hi.push_back(h);
      // Drawn from -6 to 6, wider than the finite bounds' usual spread, so that clipping happens
      // often.
      beta[i] = 2.0 * u(rng);
      w[i] = pos(rng);
    }
    const bool weighted = trial % 2 == 1;
    double L = 0.0, H = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      L += c.lo[i];
      H += c.hi[i];
    }
    // Picks a finite stretch within the reachable totals to draw the sum from. With L = -inf and H
    // = 4 it runs from -6 to 4; with both infinite, from -10 to 0.
    const double lo_s = std::isfinite(L) ? L : (std::isfinite(H) ? H : 0.0) - 10.0;
    const double hi_s = std::isfinite(H) ? H : lo_s + 10.0;
    c.sum = lo_s + (hi_s - lo_s) * (u(rng) + 3.0) / 6.0;
    ASSERT_TRUE(c.check(n, "pa").ok());
    // Working (scaled) quantities of the reference.
    std::vector<double> lo(n), hi(n);
    for (std::size_t i = 0; i < n; ++i) {
      // With weights, project works on coefficients multiplied by w. For w = 2 the bounds [0, 1]
      // become [0, 2] and a is 0.5, so the sum of a * x is still the sum of the unscaled
      // coefficients.
      a[i] = weighted ? 1.0 / w[i] : 1.0;
      lo[i] = weighted ? c.lo[i] * w[i] : c.lo[i];
      hi[i] = weighted ? c.hi[i] * w[i] : c.hi[i];
    }
    auto want = brute_force(beta, a, lo, hi, *c.sum);
    ASSERT_EQ(want.size(), n) << trial;
    std::vector<double> got = beta;
    c.project(got, weighted ? std::optional<std::span<const double>>(w) : std::nullopt, scratch);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(got[i], want[i], 1e-9) << "trial " << trial << " i " << i;
      // No tolerance here: a clipped value has to stay within the scaled bound exactly, although
      // it may differ from the reference by 1e-9.
      EXPECT_GE(got[i], lo[i]);
      EXPECT_LE(got[i], hi[i]);
      total += a[i] * got[i];
    }
    EXPECT_NEAR(total, *c.sum, 1e-9) << trial;
    ++checked;
  }
  EXPECT_EQ(checked, 3000);
}

// The first call sizes the buffer; a second one of the same length must reuse it, which an
// unchanged address and capacity show.
TEST(ConstraintProject, WarmProjectionDoesNotGrowScratch) {
  Constraint c{{0, 0, 0, 0}, {1, 1, 1, 1}, 2.0};
  ProjectScratch s;
  std::vector<double> b = {3, -1, 0.5, 0.25};
  c.project(b, std::nullopt, s);
  const double* data = s.breaks.data();
  const std::size_t cap = s.breaks.capacity();
  std::vector<double> b2 = {-3, 1, 2.5, 0.25};
  c.project(b2, std::nullopt, s);
  EXPECT_EQ(s.breaks.data(), data);
  EXPECT_EQ(s.breaks.capacity(), cap);
}

TEST(SharedChecks, NonFiniteAndShapes) {
  using V = std::vector<double>;
  EXPECT_FALSE(find_non_finite(V{}, V{}));
  EXPECT_TRUE(find_non_finite(V{1, 2}, V{kNaN}));
  EXPECT_TRUE(find_non_finite(V{-kInf}, V{}));
  EXPECT_FALSE(find_non_finite(V{1e308, -0.0}, V{5e-324}));

  using N = std::vector<std::vector<std::vector<double>>>;
  // An outer count of 0 matches an empty list whatever the inner sizes. Otherwise every level
  // counts: the refused shapes have a short innermost list, a missing outer entry and an extra
  // middle one.
  EXPECT_TRUE(nested_shape_matches(0, 4, 4, N{}));
  EXPECT_TRUE(nested_shape_matches(2, 1, 3, N{{{1, 2, 3}}, {{4, 5, 6}}}));
  EXPECT_FALSE(nested_shape_matches(2, 1, 3, N{{{1, 2, 3}}, {{4, 5}}}));
  EXPECT_FALSE(nested_shape_matches(2, 1, 3, N{{{1, 2, 3}}}));
  EXPECT_FALSE(nested_shape_matches(2, 1, 3, N{{{1, 2, 3}}, {{4, 5, 6}, {7, 8, 9}}}));

  EXPECT_EQ(default_vec_inf(), V{kInf});
}

// Numbers are written without an exponent, with just enough digits to tell the double apart, so
// 0.1 + 0.2 shows its final 4. Negative zero keeps its sign.
TEST(SharedChecks, MessageNumbers) {
  struct Case {
    double v;
    const char* text;
  };
  std::vector<Case> cases = {
      {2.0, "2"},       {0.5, "0.5"},          {-0.5, "-0.5"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},
      {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},       {-0.0, "-0"},          {kInf, "inf"},
      {-kInf, "-inf"},  {kNaN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_number(c.v), c.text) << c.text;
  // The extremes show how long the text can get: the 5 stands at the 324th decimal place, and the
  // largest double has 309 digits.
  EXPECT_EQ(message_number(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(message_number(1.7976931348623157e308).size(), 309u);
}

}  // namespace
}  // namespace kestrune::core
