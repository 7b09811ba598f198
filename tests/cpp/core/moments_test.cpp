/*
 * Checks running feature moments and cluster summaries against reference tables or values small
 * enough to work out by hand. Rows enter FeatureMoments through update, after decay where time has
 * passed, and the short-run, start-list and long-run fields are then read directly. The variances
 * also give the per-feature weights, and ClusterSummary takes weights of that kind as the metric
 * for push and merge.
 */
#include "core/clusters/moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

#include "refs/feature_moments.inc"

void expect_near_rel(double got, double want, double rel, const char* what, std::size_t i) {
  // The 1e-300 keeps the bound above zero when the wanted value is 0: 1e-13 * 1e-300 is still a
  // positive subnormal double.
  EXPECT_NEAR(got, want, rel * (std::fabs(want) + 1e-300)) << what << " row " << i;
}

TEST(FeatureMoments, ShortRunMomentsMatchPandasEwm) {
  const std::size_t n = kMomentsX[0].size();
  kc::FeatureMoments m = kc::FeatureMoments::make(n);
  const kc::Decay d = kc::Decay::halflife(kMomentsHalflife);
  for (std::size_t i = 0; i < kMomentsX.size(); ++i) {
    // Ageing comes before the row, so the newest row enters at full weight. The second factor
    // covers an eighth of the step, the same as a half-life eight times as long.
    m.decay(kc::decay_factor(d, 1.0), kc::decay_factor(d, 1.0 / 8));
    m.update(kMomentsX[i], 1.0);
    for (std::size_t j = 0; j < n; ++j) {
      expect_near_rel(m.mean[j] + m.mean_lo[j], kMomentsMean[i][j], 1e-13, "mean", i);
      if (i == 0) {
        EXPECT_EQ(m.var[j], 0.0);
      } else {
        expect_near_rel(m.var[j], kMomentsVar[i][j], 1e-11, "var", i);
      }
    }
  }
}

TEST(FeatureMoments, LongRunStartsFromTheMedianOfFiveAndClipsOutliers) {
  kc::FeatureMoments m = kc::FeatureMoments::make(1);
  const std::vector<double> vals = {1, 2, 3, 4, 100};
  // Sorted, the weights are 0.5, 1, 2, 3, 5, so the start weight is 5 * 2 = 10, not their sum of
  // 11.5.
  const std::vector<double> ws = {1, 3, 2, 0.5, 5};
  for (std::size_t i = 0; i < 5; ++i) m.update(std::vector<double>{vals[i]}, ws[i]);
  EXPECT_EQ(m.n_start[0], 5u);
  EXPECT_EQ(m.mean_long[0], 3.0);
  EXPECT_EQ(m.var_long[0], 1.0);  // squared deviations 4, 1, 0, 1, 9409
  EXPECT_EQ(m.w_long[0], 10.0);   // five times the middle weight, 2

  // A value 1000 long-run deviations away moves the mean by at most (J/R)*10*sd.
  const double before = m.mean_long[0];
  m.update(std::vector<double>{1003.0}, 1.0);
  EXPECT_DOUBLE_EQ(m.mean_long[0] - before, (1.0 / 11.0) * 10.0);
  EXPECT_EQ(m.w_long[0], 11.0);
}

TEST(FeatureMoments, DegenerateStartRestartsAndZeroWeightOnlyCounts) {
  kc::FeatureMoments m = kc::FeatureMoments::make(1);
  for (int i = 0; i < 5; ++i) m.update(std::vector<double>{7.0}, 1.0);
  EXPECT_EQ(m.var_long[0], 0.0);
  m.update(std::vector<double>{7.0}, 1.0);  // no deviation: the long run goes on
  EXPECT_EQ(m.n_start[0], 5u);
  // With a zero variance no clipping width exists, so the first value off 7 begins a new start
  // list with itself as entry one.
  m.update(std::vector<double>{8.0}, 1.0);
  EXPECT_EQ(m.n_start[0], 1u);
  EXPECT_EQ(m.start[0], 8.0);

  kc::FeatureMoments z = m;
  z.update(std::vector<double>{100.0}, 0.0);
  EXPECT_EQ(z, m);
}

TEST(FeatureMoments, OldStateWithoutLongRunListsIsRepaired) {
  kc::FeatureMoments m;
  m.w = 2.0;
  m.mean = {1.0, 2.0};
  m.var = {0.5, 0.5};
  // The weights are 2 and 2, so the row's share is 0.5: mean 1 + 0.5 * 2 = 2. The start list gets
  // five slots for each of the two features.
  m.update(std::vector<double>{3.0, 2.0}, 2.0);
  EXPECT_EQ(m.mean, (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(m.var, (std::vector<double>{0.5 * 0.5 + 0.25 * 4, 0.25}));
  EXPECT_EQ(m.n_start, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(m.start.size(), 10u);
}

TEST(FeatureMoments, FeatureWeightsFollowTheFlooredVariance) {
  kc::FeatureMoments m = kc::FeatureMoments::make(5);
  m.var = {4.0, 0.0, kInf, kNaN, 1.0};
  m.var_long = {1.0, 0.0, 1.0, 1.0, 100.0};
  // Filled with -1, which no weight can be, so an entry left unwritten would show.
  std::vector<double> mw(5, -1.0);
  m.feature_weights(true, 0.1, mw);
  // 1/4; no spread: 1; infinite spread: 0; NaN: 1; floored at 0.1 * 100.
  EXPECT_EQ(mw, (std::vector<double>{0.25, 1.0, 0.0, 1.0, 0.1}));
  m.feature_weights(false, 0.1, mw);
  EXPECT_EQ(mw, std::vector<double>(5, 1.0));
}

TEST(ClusterSummary, PushAndMerge) {
  const std::vector<double> mw = {1.0, 4.0};
  kc::ClusterSummary s{0.0, {0.0, 0.0}, 0.0};
  s.push(std::vector<double>{2.0, 1.0}, mw, 1.0);
  EXPECT_EQ(s.c, (std::vector<double>{2.0, 1.0}));  // an empty summary moves onto the row
  EXPECT_EQ(s.r2, 0.0);
  // Distance is weighted per feature: D = 1 * 2^2 + 4 * 0^2 = 4, and both shares are 0.5, so r2
  // becomes 1.
  s.push(std::vector<double>{0.0, 1.0}, mw, 1.0);
  EXPECT_EQ(s.c, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(s.r2, 0.5 * 0.5 * 4.0);  // (n/total) f D
  EXPECT_EQ(s.n, 2.0);

  kc::ClusterSummary before = s;
  s.merge(kc::ClusterSummary{0.0, {9.0, 9.0}, 3.0}, mw);
  EXPECT_EQ(s, before);  // a summary of weight 0 changes nothing

  // Here D = 4 * 1^2 = 4; the between part 0.25 * 4 adds to the averaged r2 of 1, giving 2.
  kc::ClusterSummary o{2.0, {1.0, 2.0}, 1.0};
  s.merge(o, mw);
  EXPECT_EQ(s.c, (std::vector<double>{1.0, 1.5}));
  EXPECT_EQ(s.r2, 0.25 * 4.0 + (0.5 * 1.0 + 0.5 * 1.0));
  EXPECT_EQ(s.n, 4.0);
}

}  // namespace
