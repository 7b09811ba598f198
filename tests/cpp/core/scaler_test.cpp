/*
 * Checks the running, decayed mean and variance that EwDiag keeps for each column, and the values
 * derived from them: standardised rows, equicorrelation ratios and column scales. Rows enter
 * through push, which decays the weight held so far and then adds the new row's; the readers work
 * from the resulting m, m_lo, c and w_sum. The mean is the sum m + m_lo, so tests that need its
 * full precision add the two. Some tests set m and c directly to get round numbers.
 */
#include "core/kernels/scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "result_support.h"

namespace kestrune::core {
namespace {

TEST(EwDiag, FirstRowsAndWeights) {
  auto d = EwDiag::make(2);
  d.push(std::vector<double>{3.0, -1.0}, 1.0, 1.0);
  EXPECT_EQ(d.m, (std::vector<double>{3.0, -1.0}));
  EXPECT_EQ(d.c, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(d.w_sum, 1.0);
  std::vector<double> z = {9.0};
  d.standardize(std::vector<double>{3.0, 0.0}, z);
  ASSERT_EQ(z.size(), 2u);
  // One row leaves both variances at 0, and that alone makes the output NaN: in the second column
  // the deviation is 0 - (-1) = 1, so a bare division would give infinity. The output vector
  // started with one element and was resized to two.
  EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1]));

  auto two = EwDiag::make(1);
  two.push(std::vector<double>{0.0}, 1.0, 1.0);
  two.push(std::vector<double>{2.0}, 1.0, 1.0);
  EXPECT_EQ(two.m[0] + two.m_lo[0], 1.0);
  // The variance divides by the total weight: deviations -1 and 1 give (1 + 1) / 2 = 1.
  EXPECT_EQ(two.c[0], 1.0);

  // Weight 0 only decays the weight; a negative weight changes nothing.
  auto before = two;
  // The weight goes from 2 to 2 * 0.5 = 1, while mean and variance stay, since decay scales all
  // earlier rows alike.
  two.push(std::vector<double>{50.0}, 0.5, 0.0);
  EXPECT_EQ(two.m, before.m);
  EXPECT_EQ(two.c, before.c);
  EXPECT_EQ(two.w_sum, 1.0);
  auto kept = two;
  two.push(std::vector<double>{50.0}, 0.5, -1.0);
  // The decay of 0.5 is skipped too, so w_sum stays 1 and not 0.5.
  EXPECT_EQ(two, kept);
}

TEST(EwDiag, AgreesWithDirectlyWeightedMoments) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> x(5.0, 2.0);
  std::uniform_real_distribution<double> u(0.2, 1.5);
  const std::size_t k = 3;
  auto d = EwDiag::make(k);
  std::vector<std::vector<double>> rows;
  std::vector<double> weight;  // each row's weight, decayed to now
  for (int t = 0; t < 400; ++t) {
    const double decay = t % 7 == 0 ? 1.0 : 0.97;
    const double w = u(rng);
    std::vector<double> row(k);
    for (auto& v : row) v = x(rng) + 1e6;  // an offset the compensated mean must hold
    // Earlier rows decay before the new one is added, so a row's own decay never applies to
    // itself. This is the order push must follow for the sums to agree.
    for (auto& om : weight) om *= decay;
    weight.push_back(w);
    rows.push_back(row);
    d.push(row, decay, w);
  }
  double W = 0.0;
  for (double om : weight) W += om;
  EXPECT_NEAR(d.w_sum, W, 1e-12 * W);
  for (std::size_t i = 0; i < k; ++i) {
    double mean = 0.0;
    for (std::size_t t = 0; t < rows.size(); ++t) mean += weight[t] * rows[t][i];
    mean /= W;
    double var = 0.0;
    for (std::size_t t = 0; t < rows.size(); ++t)
      var += weight[t] * (rows[t][i] - mean) * (rows[t][i] - mean);
    var /= W;
    // Near 1e6 neighbouring doubles are about 1.2e-10 apart, so 1e-9 leaves room for only a few
    // rounding steps over 400 rows.
    EXPECT_NEAR(d.m[i] + d.m_lo[i], mean, 1e-9) << i;
    EXPECT_NEAR(d.c[i], var, 1e-8 * var) << i;
  }
}

// A row standardised against the statistics that already hold it: what a
// copy that took the row with weight 1 would give.
TEST(EwDiag, StandardizeWithRowAsIfTheRowWereTaken) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> nd(0, 1);
  for (const bool intercept : {true, false}) {
    SCOPED_TRACE(intercept);
    const std::size_t lead = intercept ? 1 : 0;
    auto d = EwDiag::make(3 + lead);
    std::vector<double> z(3);
    // Filled with 1.0 so that with an intercept slot 0 stays the constant column; the copy below
    // overwrites only the slots after it.
    std::vector<double> full(3 + lead, 1.0);
    for (int i = 0; i < 50; ++i) {
      const std::vector<double> x = {2 + nd(rng), -1 + 3 * nd(rng), 0.5 * nd(rng)};
      const double decay = i % 3 == 0 ? 0.9 : 1.0;
      // Must run before the push at the end of the loop: d still lacks this row here, and the call
      // accounts for it itself. x has no constant column, even when d does.
      d.standardize_with_row(x, decay, intercept, z);
      std::copy(x.begin(), x.end(), full.begin() + static_cast<std::ptrdiff_t>(lead));
      // The expected value comes from a copy, because d itself later takes the row with a
      // different weight, between 0.5 and 3.5.
      EwDiag taken = d;
      taken.push(full, decay, 1.0);
      for (std::size_t j = 0; j < 3; ++j) {
        const std::size_t col = j + lead;
        const double mean = taken.m[col] + taken.m_lo[col];
        double want;
        // With an intercept the general formula would be 0 / 0 here, and 0 is expected instead.
        // Without one the scale is |x|, which leaves the sign.
        if (i == 0) {
          // Only the row itself: no spread yet.
          want = intercept ? 0.0 : x[j] / std::fabs(x[j]);
        } else {
          want = intercept ? (x[j] - mean) / std::sqrt(taken.c[col])
                           : x[j] / std::sqrt(mean * mean + taken.c[col]);
        }
        EXPECT_NEAR(z[j], want, 1e-12 * (1 + std::fabs(want))) << i << " " << j;
      }
      d.push(full, decay, 0.5 + (i % 4));
    }
  }
}

TEST(EwDiag, RestoredStates) {
  EwDiagWire bad{3, 1.0, {0, 0, 0}, {1, 1}, {}};
  EXPECT_EQ(testing::failure(EwDiag::from_wire(bad)), "EwDiag: state has the wrong shape (k = 3, 3 means, 2 variances)");

  // A state saved without compensation terms gets zeros at its first push.
  EwDiagWire wire{2, 2.0, {1.0, 2.0}, {0.5, 0.25}, {}};
  auto d = testing::ok(EwDiag::from_wire(wire));
  EXPECT_TRUE(d.m_lo.empty());
  std::vector<double> z;
  d.standardize(std::vector<double>{2.0, 2.0}, z);  // works without terms
  // First column: (2 - 1) / sqrt(0.5). The second value equals its mean and gives 0.
  EXPECT_EQ(z, (std::vector<double>{1.0 / std::sqrt(0.5), 0.0}));
  d.push(std::vector<double>{1.0, 2.0}, 1.0, 2.0);
  EXPECT_EQ(d.m_lo, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(d.m, (std::vector<double>{1.0, 2.0}));
  // The pushed row equals the means, so it adds no spread; weight 2 on top of 2 halves each
  // variance, 0.5 * 2 / 4 = 0.25.
  EXPECT_EQ(d.c, (std::vector<double>{0.25, 0.125}));
  EXPECT_EQ(d.w_sum, 4.0);
  EXPECT_EQ(d.to_wire().m, d.m);
}

TEST(EwDiag, EquicorrRatio) {
  auto d = EwDiag::make(3);
  // Unit variances drop out of the scaling, so each ratio follows from x alone as (S^2 - Q) / ((n
  // - 1) Q), with S the sum and Q the sum of squares. For {2, 0, -1}, S = 1 and Q = 5 give -0.4.
  d.c = {1.0, 1.0, 1.0};
  struct Case {
    std::vector<double> x;
    std::optional<double> ratio;
  };
  std::vector<Case> cases = {
      {{1.0, 1.0, 1.0}, 1.0},
      {{1.0, -1.0}, -1.0},
      {{2.0, 0.0, -1.0}, ((1.0 * 1.0) - 5.0) / (2.0 * 5.0)},
      {{0.0, 0.0, 0.0}, std::nullopt},  // Q = 0
      {{1.0}, std::nullopt},            // n = 1
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = d.equicorr_ratio(true, c.x);
    ASSERT_EQ(got.has_value(), c.ratio.has_value()) << c.x.size();
    if (got) {
      EXPECT_EQ(*got, std::vector<double>{*c.ratio});
    }
  }
  // A column without variance gives nothing; scalar off passes the row through.
  d.c[1] = 0.0;
  EXPECT_FALSE(d.equicorr_ratio(true, std::vector<double>{1.0, 1.0, 1.0}));
  CorrChangeCfg cfg;
  cfg.scalar = false;
  // The zero variance set above does not matter here, as no ratio is formed.
  EXPECT_EQ(d.equicorr_ratio(cfg, std::vector<double>{1.0, 1.0, 1.0}),
            (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(EwDiag, ColumnScales) {
  auto d = EwDiag::make(4);
  // Columns two and four show the difference: sqrt(16) = 4 against sqrt(9 + 16) = 5, and sqrt(9) =
  // 3 against sqrt(16 + 9) = 5.
  d.m = {1.0, 3.0, 2.0, -4.0};
  d.c = {0.0, 16.0, 0.0, 9.0};
  struct Case {
    std::size_t lead;
    std::vector<double> want;
  };
  std::vector<Case> cases = {
      // With a constant column: root of the variance, 1 where it is zero.
      {1, {1.0, 4.0, 1.0, 3.0}},
      // Without one the model does not centre: root mean square.
      {0, {1.0, 5.0, 2.0, 5.0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EwDiag::column_scales(c.lead, 4 - c.lead, &d), c.want) << c.lead;
    // Starting from -1, which is no valid scale, shows that each slot is written.
    std::vector<double> out(4, -1.0);
    EwDiag::fill_column_scales(true, c.lead, d, out);
    EXPECT_EQ(out, c.want) << c.lead;
  }
  EXPECT_EQ(EwDiag::column_scales(1, 3, nullptr), std::vector<double>(4, 1.0));
  std::vector<double> out(4, -1.0);
  EwDiag::fill_column_scales(false, 1, d, out);
  EXPECT_EQ(out, std::vector<double>(4, 1.0));
  // A zero-mean, zero-variance column without a constant column keeps 1.
  auto z = EwDiag::make(1);
  EXPECT_EQ(EwDiag::column_scales(0, 1, &z), std::vector<double>{1.0});
}

}  // namespace
}  // namespace kestrune::core
