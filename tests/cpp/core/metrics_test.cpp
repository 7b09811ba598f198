/*
 * Checks the decayed running error, correlation, R² and hit rate that SlotMetrics keeps for pairs
 * of prediction and target. Rows go in through push, which takes the row's decay as its fourth
 * argument and its weight as its fifth, and the tests then read raw fields or the derived
 * readouts. Expected values come from small tables or from a direct sum over the stored rows.
 */
#include "core/kernels/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "weighted_reference.h"

namespace kc = kestrune::core;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SlotMetrics, HitRulesByTargetKind) {
  struct Case {
    const char* what;
    bool logistic;
    double p, y, r;
    bool counted;  // false: the row carries no direction
    double hit;
  };
  // The last input, r, is the reference that splits up from down: 0 for differences, 1 for ratios.
  // With r = 1, a prediction of 0.9 is down and a target of 1.05 is up, so the row misses. A
  // logistic prediction has to exceed 0.5 to count as class 1.
  const Case cases[] = {
      {"difference: opposite signs miss", false, 0.3, -0.1, 0, true, 0},
      {"difference: same sign hits", false, -0.3, -0.1, 0, true, 1},
      {"difference: target at the reference is not counted", false, 0.3, 0.0, 0, false, 0},
      {"difference: prediction at the reference counts as up", false, 0.0, 0.2, 0, true, 1},
      {"difference: prediction at the reference, target down", false, 0.0, -0.2, 0, true, 0},
      {"difference: a -0 prediction counts as down", false, -0.0, -0.2, 0, true, 1},
      {"ratio: both above 1 hit", false, 1.2, 1.05, 1, true, 1},
      {"ratio: below and above 1 miss", false, 0.9, 1.05, 1, true, 0},
      {"ratio: target exactly 1 is not counted", false, 1.2, 1.0, 1, false, 0},
      {"logistic: 0.7 against 1 hits", true, 0.7, 1, 0, true, 1},
      {"logistic: 0.5 against 1 misses", true, 0.5, 1, 0, true, 0},
      {"logistic: 0.2 against 0 hits", true, 0.2, 0, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kc::SlotMetrics m = kc::SlotMetrics::make();
    m.push(c.logistic, c.p, c.y, 1.0, 2.0, c.r);
    if (c.counted) {
      // hits is a weighted mean, not a sum: one hit of weight 2 leaves hits at 1 and hit_w at 2.
      EXPECT_EQ(m.hit_w, 2.0);
      EXPECT_EQ(m.hits, c.hit);
    } else {
      // Without a direction no hit weight builds up, so the rate is undefined, yet the row still
      // enters the squared error checked below.
      EXPECT_EQ(m.hit_w, 0.0);
      EXPECT_TRUE(std::isnan(m.hit_rate()));
    }
    // The first row's squared error is the mean.
    EXPECT_EQ(m.mse, (c.y - c.p) * (c.y - c.p));
  }
}

TEST(SlotMetrics, RowsWithoutTargetOrWeightOnlyDecay) {
  kc::SlotMetrics m = kc::SlotMetrics::make();
  m.push(false, 1.0, 2.0, 1.0, 1.0, 0);
  m.push(false, -1.0, 1.0, 0.5, 3.0, 0);
  const double mse = m.mse, hits = m.hits, w = m.joint.w_sum, q = *m.joint.q_sum,
               hw = m.hit_w, prior = m.joint.prior_scale;
  const std::vector<double> mean = m.joint.m, cov = m.joint.c;
  struct Case {
    const char* what;
    double p, y, w;
  } const cases[] = {{"no target", 0.5, kNaN, 1.0},
                     {"zero weight", 0.5, 1.0, 0.0},
                     {"infinite prediction", std::numeric_limits<double>::infinity(), 1.0, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps the decay of one case out of the next.
    kc::SlotMetrics k = m;
    k.push(false, c.p, c.y, 0.8, c.w, 0);
    EXPECT_EQ(k.mse, mse);
    EXPECT_EQ(k.hits, hits);
    EXPECT_EQ(k.joint.m, mean);
    EXPECT_EQ(k.joint.c, cov);
    EXPECT_DOUBLE_EQ(k.joint.w_sum, 0.8 * w);
    // q_sum fades with the square of the decay, 0.8 × 0.8 = 0.64, while the plain weight sums fade
    // by 0.8.
    EXPECT_DOUBLE_EQ(*k.joint.q_sum, 0.64 * q);
    EXPECT_DOUBLE_EQ(k.joint.prior_scale, 0.8 * prior);
    EXPECT_DOUBLE_EQ(k.hit_w, 0.8 * hw);
  }
}

// Correlation, R² and hit rate against sums over the decayed row weights.
TEST(SlotMetrics, ReadoutsMatchWeightedReference) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> ud(0.8, 1.0), uw(0.2, 2.0);
  std::vector<std::vector<double>> rows;
  std::vector<double> a, w;
  kc::SlotMetrics m = kc::SlotMetrics::make();
  for (int t = 0; t < 200; ++t) {
    const double y = nd(rng);
    const double p = 0.6 * y + 0.8 * nd(rng);
    rows.push_back({p, y});
    a.push_back(ud(rng));
    w.push_back(uw(rng));
    m.push(false, p, y, a.back(), w.back(), 0);
  }
  const testref::Weighted ref = testref::weighted(rows, a, w, 0);
  long double se = 0, hit = 0;
  {
    long double tail = 1;
    // Walking backwards lets tail hold the product of the decays of later rows. A row's own decay
    // acts on older rows only, so tail is updated after wt is taken: the last row weighs w[199],
    // the one before it w[198] × a[199].
    for (std::size_t t = rows.size(); t-- > 0;) {
      const long double wt = w[t] * tail;
      tail *= a[t];
      const double e = rows[t][1] - rows[t][0];
      se += wt * e * e;
      hit += wt * ((std::signbit(rows[t][0]) == std::signbit(rows[t][1])) ? 1 : 0);
    }
  }
  const double corr = ref.cov(0, 1) / std::sqrt(ref.cov(0, 0) * ref.cov(1, 1));
  EXPECT_NEAR(m.correlation(), corr, 1e-12);
  EXPECT_NEAR(m.r_squared(), 1.0 - static_cast<double>(se / ref.w) / ref.cov(1, 1), 1e-12);
  EXPECT_NEAR(m.hit_rate(), static_cast<double>(hit / ref.w), 1e-12);
}

TEST(SlotMetrics, ReadoutsWithoutSpreadAreNaN) {
  kc::SlotMetrics m = kc::SlotMetrics::make();
  EXPECT_TRUE(std::isnan(m.correlation()));
  EXPECT_TRUE(std::isnan(m.r_squared()));
  EXPECT_TRUE(std::isnan(m.hit_rate()));
  // A constant target has no variance: no correlation and no R².
  m.push(false, 0.5, 1.0, 1.0, 1.0, 0);
  // Both predictions and the target lie above 0, so the hit rate is defined even though the target
  // has no spread.
  m.push(false, 0.7, 1.0, 1.0, 1.0, 0);
  EXPECT_TRUE(std::isnan(m.correlation()));
  EXPECT_TRUE(std::isnan(m.r_squared()));
  EXPECT_EQ(m.hit_rate(), 1.0);
}

}  // namespace
