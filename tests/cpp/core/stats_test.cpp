/*
 * Checks streaming statistics kernels: a running quantile, a decayed autocorrelation, an adaptive
 * conformal radius, the inverse normal CDF and the state errors. The quantile runs beside a
 * second, 1-based implementation written here and is also held to the sorted sample; the others
 * are held to known values, hand-worked updates and exact messages. Many assertions read the
 * estimators' fields directly, so a change in a field's meaning breaks them. Pushes within a test
 * build on each other, so their order matters.
 */
#include "core/kernels/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "result_support.h"

namespace kestrune::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::failure;
using testing::ok;

// The P-squared estimator as Jain and Chlamtac lay it out, 1-based.
class TextbookP2 {
 public:
  explicit TextbookP2(double p) : p_(p) {}
  // The first five values only fill the markers, and sorting waits for the fifth. After that each
  // value is placed in a cell, the marker positions and their targets advance, and the three inner
  // markers are nudged towards their targets.
  void add(double x) {
    if (seen_ < 5) {
      h_[++seen_] = x;
      if (seen_ == 5) {
        std::sort(h_ + 1, h_ + 6);
        for (int i = 1; i <= 5; ++i) pos_[i] = i;
        // Target positions are 1 + 4 * f for the fractions 0, p/2, p, (1 + p)/2 and 1: p = 0.9
        // gives 1, 2.8, 4.6, 4.8 and 5.
        want_[1] = 1;
        want_[2] = 1 + 2 * p_;
        want_[3] = 1 + 4 * p_;
        want_[4] = 3 + 2 * p_;
        want_[5] = 5;
      }
      return;
    }
    int k;
    if (x < h_[1]) {
      h_[1] = x;
      k = 1;
    } else if (x < h_[2]) {
      k = 1;
    } else if (x < h_[3]) {
      k = 2;
    } else if (x < h_[4]) {
      k = 3;
    } else if (x <= h_[5]) {
      k = 4;
    } else {
      h_[5] = x;
      k = 4;
    }
    // Markers above the value's cell gain one more value below them: x between h_[2] and h_[3] has
    // k = 2 and shifts positions 3, 4 and 5.
    for (int i = k + 1; i <= 5; ++i) pos_[i] += 1;
    const double inc[6] = {0, 0, p_ / 2, p_, (1 + p_) / 2, 1};
    for (int i = 1; i <= 5; ++i) want_[i] += inc[i];
    for (int i = 2; i <= 4; ++i) {
      double d = want_[i] - pos_[i];
      // A marker moves one position at most, and only into a gap wider than 1. Positions therefore
      // stay strictly increasing, which keeps the divisors below nonzero.
      if ((d >= 1 && pos_[i + 1] - pos_[i] > 1) || (d <= -1 && pos_[i - 1] - pos_[i] < -1)) {
        int s = d > 0 ? 1 : -1;
        double par = h_[i] + s / (pos_[i + 1] - pos_[i - 1]) *
                                 ((pos_[i] - pos_[i - 1] + s) * (h_[i + 1] - h_[i]) /
                                      (pos_[i + 1] - pos_[i]) +
                                  (pos_[i + 1] - pos_[i] - s) * (h_[i] - h_[i - 1]) /
                                      (pos_[i] - pos_[i - 1]));
        // The parabola can overshoot a neighbour; the linear step towards the neighbour on side s
        // then keeps the heights in order.
        if (h_[i - 1] < par && par < h_[i + 1])
          h_[i] = par;
        else
          h_[i] = h_[i] + s * (h_[i + s] - h_[i]) / (pos_[i + s] - pos_[i]);
        // Moved last, because both height formulas need the old position.
        pos_[i] += s;
      }
    }
  }
  double quantile() const { return h_[3]; }

 private:
  double p_;
  int seen_ = 0;
  double h_[6] = {};
  double pos_[6] = {};
  double want_[6] = {};
};

TEST(P2Quantile, FirstFiveValuesAreSorted) {
  auto e = ok(P2Quantile::make(0.5));
  for (double x : {5.0, 1.0, kNaN, 4.0, 2.0, kInf}) e.push(x);
  EXPECT_EQ(e.count, 4u);
  EXPECT_TRUE(std::isnan(e.estimate()));
  e.push(3.0);
  EXPECT_EQ(e.q, (std::array<double, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(e.estimate(), 3.0);
  e.push(-kInf);
  EXPECT_EQ(e.count, 5u);
}

TEST(P2Quantile, MatchesTextbookFormAndExactQuantile) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::exponential_distribution<double> expo(1.0);
  for (double p : {0.05, 0.5, 0.9, 0.99}) {
    for (int dist = 0; dist < 2; ++dist) {
      SCOPED_TRACE(::testing::Message() << "p=" << p << " dist=" << dist);
      auto e = ok(P2Quantile::make(p));
      TextbookP2 ref(p);
      std::vector<double> all;
      for (int i = 0; i < 200000; ++i) {
        double x = dist == 0 ? normal(rng) : expo(rng);
        e.push(x);
        ref.add(x);
        all.push_back(x);
        if (i >= 4 && i % 997 == 0) {
          ASSERT_NEAR(e.estimate(), ref.quantile(), 1e-12) << i;
        }
      }
      EXPECT_NEAR(e.estimate(), ref.quantile(), 1e-12);
      std::sort(all.begin(), all.end());
      // The index truncates: p = 0.5 gives 0.5 * 199999 = 99999.5, so element 99999.
      const double exact = all[static_cast<std::size_t>(p * (all.size() - 1))];
      EXPECT_NEAR(e.estimate(), exact, 0.02) << "exact " << exact;
    }
  }
}

TEST(P2Quantile, LevelsOutsideTheOpenInterval) {
  for (double p : {0.0, 1.0, -0.5, kNaN, kInf}) {
    EXPECT_EQ(failure(P2Quantile::make(p)), "P2Quantile: p must be in (0, 1)") << p;
  }
  EXPECT_EQ(failure(P2Quantile::make_each({0.1, 0.5, 1.0, kNaN})), "P2Quantile: p must be in (0, 1)");
  auto good = ok(P2Quantile::make_each({0.1, 0.9}));
  ASSERT_EQ(good.size(), 2u);
  EXPECT_EQ(good[1].p, 0.9);
}

TEST(EwAutoCorr, Readouts) {
  EXPECT_EQ(failure(EwAutoCorr::make(0)), "EwAutoCorr: lag must be >= 1");

  auto a = ok(EwAutoCorr::make(1));
  EXPECT_TRUE(std::isnan(a.readout()));
  a.push(1.0, 1.0);
  EXPECT_TRUE(std::isnan(a.readout()));
  a.push(kNaN, 1.0);  // ignored, w included
  EXPECT_EQ(a.w, 1.0);
  a.push(-1.0, 1.0);
  EXPECT_FALSE(std::isnan(a.readout()));
  for (int i = 0; i < 2000; ++i) a.push(i % 2 == 0 ? 1.0 : -1.0, 0.99);
  EXPECT_LT(a.readout(), -0.98);
  EXPECT_LE(a.buf.size(), 2u);

  auto flat = ok(EwAutoCorr::make(3));
  for (int i = 0; i < 50; ++i) flat.push(2.5, 0.9);
  // Compared exactly: a constant input must leave no rounding residue in the variance, since a
  // tiny positive one could yield a number instead of NaN.
  EXPECT_EQ(flat.var, 0.0);
  EXPECT_TRUE(std::isnan(flat.readout()));

  // A slow trend is positively autocorrelated at lag 3; the buffer keeps lag + 1 values.
  auto trend = ok(EwAutoCorr::make(3));
  // Lag 3 is a shift of 0.15 radians, and cos(0.15) is about 0.989, so the bound of 0.9 leaves
  // room.
  for (int i = 0; i < 500; ++i) trend.push(std::sin(i * 0.05), 0.98);
  EXPECT_GT(trend.readout(), 0.9);
  EXPECT_EQ(trend.buf.size(), 4u);
  EXPECT_EQ(trend.buf.back(), std::sin(499 * 0.05));
}

TEST(EwAutoCorr, WithoutDecayVarianceIsThePopulationVariance) {
  auto a = ok(EwAutoCorr::make(2));
  std::vector<double> xs = {3.0, -1.0, 4.0, 1.5, -5.0, 9.0, 2.0, 6.0};
  for (double x : xs) a.push(x, 1.0);
  double mean = 0.0;
  for (double x : xs) mean += x;
  mean /= xs.size();
  double var = 0.0;
  for (double x : xs) var += (x - mean) * (x - mean);
  var /= xs.size();
  // The mean is held in two parts, and only their sum is compared with the plain mean.
  EXPECT_NEAR(a.mean + a.mean_lo, mean, 1e-14);
  EXPECT_NEAR(a.var, var, 1e-12);
  EXPECT_EQ(a.w, static_cast<double>(xs.size()));
}

TEST(Conformal, Construction) {
  struct Case {
    double coverage, rate;
    const char* msg;
  };
  // The second case has both arguments out of range and expects the coverage message, so coverage
  // has to be checked before the rate.
  std::vector<Case> cases = {
      {1.0, 0.1, "conformal coverage must be strictly between 0 and 1, got 1"},
      {1.0, kInf, "conformal coverage must be strictly between 0 and 1, got 1"},
      {kNaN, 0.1, "conformal coverage must be strictly between 0 and 1, got NaN"},
      {0.9, kInf, "conformal_rate must be finite and > 0, got inf"},
      {0.9, 0.0, "conformal_rate must be finite and > 0, got 0"},
      {0.9, -0.5, "conformal_rate must be finite and > 0, got -0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(Conformal::make(c.coverage, c.rate)), c.msg);
  }
  auto ci = ok(Conformal::make(0.9, 0.05));
  EXPECT_NEAR(ci.alpha, 0.1, 1e-15);
  EXPECT_TRUE(std::isnan(ci.q));
  EXPECT_TRUE(std::isnan(ci.lower(1.0)));
  EXPECT_TRUE(std::isnan(ci.coverage()));
}

TEST(Conformal, Updates) {
  auto ci = ok(Conformal::make(0.9, 0.05));
  // Unusable rows only decay the weight.
  ci.update(false, 0.0, kNaN, 2.0, 0.5, 1.0);
  ci.update(false, 0.0, 1.0, 2.0, 0.5, 0.0);
  EXPECT_TRUE(std::isnan(ci.q));
  // The first usable row sets the radius and nothing else.
  ci.update(false, 0.0, 10.0, 2.0, 0.5, 1.0);
  // 1.6448536 is the normal quantile at 0.95, that is 1 - alpha / 2 for a two-sided coverage of
  // 0.9; sigma 2 scales it to about 3.29.
  EXPECT_NEAR(ci.q, 2.0 * 1.6448536, 1e-6);
  EXPECT_EQ(ci.cov_w, 0.0);
  EXPECT_TRUE(std::isnan(ci.coverage()));
  EXPECT_EQ(ci.upper(1.0), 1.0 + ci.q);
  // A miss raises q by rate * sigma * w * coverage.
  double q0 = ci.q;
  // The error 100 exceeds the radius of about 3.29, so q grows by 0.05 * 2 * 0.5 * 0.9 = 0.045.
  ci.update(false, 0.0, 100.0, 2.0, 1.0, 0.5);
  EXPECT_NEAR(ci.q, q0 + 0.05 * 2.0 * 0.5 * 0.9, 1e-12);
  EXPECT_EQ(ci.cov, 0.0);
  EXPECT_EQ(ci.cov_w, 0.5);
  // A hit lowers it by rate * sigma * w * (1 - coverage).
  double q1 = ci.q;
  ci.update(false, 0.0, 0.1, 2.0, 0.5, 1.0);
  EXPECT_NEAR(ci.q, q1 - 0.05 * 2.0 * 1.0 * 0.1, 1e-12);
  // The old weight 0.5 decays by 0.5 to 0.25 and the hit adds 1, so coverage is 1 / 1.25 = 0.8.
  EXPECT_NEAR(ci.cov, 1.0 / 1.25, 1e-15);
  EXPECT_EQ(ci.cov_w, 1.25);
  // A given radius is tested instead of q: 0.1 against radius 0.05 misses.
  ci.update(true, 0.05, 0.1, 2.0, 1.0, 1.0);
  EXPECT_NEAR(ci.cov, 1.0 / 2.25, 1e-15);
  // Never below 0; a bad sigma moves nothing.
  auto low = ok(Conformal::make(0.5, 100.0));
  // The first row sets q to about 0.674; the second is a hit whose step of 100 * 0.5 = 50 would
  // take it far below 0.
  low.update(false, 0.0, 0.0, 1.0, 1.0, 1.0);
  low.update(false, 0.0, 0.0, 1.0, 1.0, 1.0);
  EXPECT_EQ(low.q, 0.0);
  double before = ci.q;
  ci.update(false, 0.0, 100.0, kNaN, 1.0, 1.0);
  EXPECT_EQ(ci.q, before);
}

TEST(InvNormCdf, KnownPoints) {
  struct Case {
    double p, z;
  };
  std::vector<Case> cases = {{0.5, 0.0},
                             {0.95, 1.6448536269514722},
                             {0.975, 1.959963984540054},
                             {0.01, -2.3263478740408408},
                             {0.99, 2.3263478740408408},
                             {1e-10, -6.361340902404056}};
  // The tolerance is relative for |z| above 1 and absolute below, so the case z = 0 still gets
  // 1.2e-9.
  for (const auto& c : cases) EXPECT_NEAR(inv_norm_cdf(c.p), c.z, 1.2e-9 * std::max(1.0, std::fabs(c.z))) << c.p;
  EXPECT_TRUE(std::isnan(inv_norm_cdf(0.0)));
  EXPECT_TRUE(std::isnan(inv_norm_cdf(1.0)));
  EXPECT_TRUE(std::isnan(inv_norm_cdf(kNaN)));
}

TEST(StateError, TextsAndTheSchemaRange) {
  EXPECT_EQ(StateError::schema(9).message, "state schema version 9 not supported (current: 20)");
  EXPECT_EQ(StateError::different_model("kalman", "rls").message,
            "state is for a different model: expected kalman, found rls");
  EXPECT_EQ(StateError::invalid("beta has 3 rows").message, "invalid state: beta has 3 rows");
  EXPECT_EQ(StateError::invalid("x").kind, kestrune::Error::Kind::Compute);
  // 13 and 21 sit just outside the accepted range, 14 and 20 on its ends.
  for (std::uint32_t v : {13u, 21u}) EXPECT_EQ(check_state_schema(v), Status(StateError::schema(v)));
  for (std::uint32_t v : {14u, 20u}) EXPECT_TRUE(check_state_schema(v).ok());
}

}  // namespace
}  // namespace kestrune::core
