#include "core/kernels/ewlagcov.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/ewcov.h"
#include "result_support.h"

namespace kc = kestrune::core;

namespace {

kc::EwLagCov make(std::uint64_t k, std::vector<std::uint64_t> lags) {
  return kestrune::testing::ok(kc::EwLagCov::check_lags(k, lags));
}

TEST(EwLagCovCheck, RefusesBadListsWithTheFirstRuleThatApplies) {
  const std::string zero =
      "lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already there "
      "as `comoments`";
  auto inc = [](const std::string& got) {
    return "lags must be strictly increasing (got " + got +
           "); the list order is the output order, so it is not sorted for you";
  };
  const struct {
    std::vector<std::uint64_t> lags;
    std::string want;
  } cases[] = {
      {{}, "lags must be non-empty"},
      {{0, 1}, zero},
      {{0, 2, 1}, zero},  // the zero check covers the whole list first
      {{1, 3, 2}, inc("[1, 3, 2]")},
      {{2, 2}, inc("[2, 2]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrune::testing::failure(kc::EwLagCov::check_lags(2, c.lags)), c.want);
  }
  const kc::EwLagCov ok = make(3, {1, 2, 5});
  EXPECT_EQ(ok.k, 3u);
  EXPECT_EQ(ok.lags, (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_TRUE(ok.ring.empty());
  EXPECT_EQ(ok.c, std::vector<double>(3 * 9, 0.0));
}

// Drives a lag record beside the main accumulator, as the model does.
struct Driver {
  kc::EwCov main;
  kc::EwLagCov lag;
  Driver(std::uint64_t k, std::vector<std::uint64_t> lags) : main(kc::EwCov::make(k)), lag(make(k, lags)) {}
  void push(const std::vector<double>& x, double a, double b) {
    lag.push(x, main.m, main.m_lo, main.w_sum, a, b);
    main.push(x, a, b);
  }
};

TEST(EwLagCovPush, RingFillsWithPositiveWeightRowsUpToTheLargestLag) {
  Driver d(2, {1, 5});
  d.push({1, 2}, 1, 1);
  EXPECT_EQ(d.lag.c, std::vector<double>(8, 0.0));  // nothing to pair with yet
  ASSERT_EQ(d.lag.ring.size(), 1u);
  d.push({3, 1}, 1, 1);
  EXPECT_EQ(d.lag.ring.size(), 2u);
  d.push({2, 5}, 1, 1);
  EXPECT_NE(d.lag.at(0, 1, 0), 0.0);  // pairs with the row before it
  EXPECT_EQ(d.lag.ring.size(), 3u);
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(d.lag.c[i], 0.0) << "lag-5 block only shrinks";
  d.push({0, 0}, 0.5, 0.0);  // weight 0: no change at all, no ring entry
  EXPECT_EQ(d.lag.ring.size(), 3u);
  for (int i = 0; i < 3; ++i) d.push({double(i), 1.0 - i}, 1, 1);
  ASSERT_EQ(d.lag.ring.size(), 5u);
  EXPECT_EQ(d.lag.ring.front(), (std::vector<double>{3, 1}));
  EXPECT_EQ(d.lag.ring.back(), (std::vector<double>{2, -1}));
}

TEST(EwLagCovPush, AZeroWeightRowChangesNothing) {
  Driver d(2, {1});
  d.push({1, 2}, 0.9, 1);
  d.push({2, 0}, 0.9, 2);
  const kc::EwLagCov before = d.lag;
  d.push({7, 7}, 0.8, 0.0);
  EXPECT_EQ(d.lag, before);
  d.lag.push(std::vector<double>{7, 7}, d.main.m, d.main.m_lo, d.main.w_sum, 0.8, -1.0);
  EXPECT_EQ(d.lag, before);
}

// Closed form over decayed weights: with w_t the row's weight times every
// later decay factor, W the total, beta_t the old-weight share when row t
// arrived and m_{t-1} the weighted mean of the rows before it,
//   block_L = sum_t (w_t / W) beta_t (x_t - m_{t-1}) (x_{t-L'} - m_{t-1})^T
// over the rows t that have a partner L positive-weight rows back.
TEST(EwLagCovPush, MatchesTheClosedFormOverDecayedWeights) {
  const std::size_t k = 3;
  const std::vector<std::uint64_t> lags = {1, 2, 4};
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> ud(0, 1);
  std::vector<std::vector<double>> xs;
  std::vector<double> as, bs;
  double prev = 0;
  for (int t = 0; t < 60; ++t) {
    std::vector<double> x(k);
    for (std::size_t i = 0; i < k; ++i) x[i] = 10.0 * (i + 1) + nd(rng) + 0.6 * prev;
    prev = x[0] - 10.0;
    xs.push_back(x);
    as.push_back(0.85 + 0.15 * ud(rng));
    bs.push_back(t % 7 == 3 ? 0.0 : 0.3 + ud(rng));
  }
  Driver d(k, lags);
  for (std::size_t t = 0; t < xs.size(); ++t) d.push(xs[t], as[t], bs[t]);

  const std::size_t n = xs.size();
  std::vector<long double> wt(n);
  long double tail = 1;
  for (std::size_t t = n; t-- > 0;) {
    wt[t] = bs[t] * tail;
    tail *= as[t];
  }
  long double W = 0;
  for (long double v : wt) W += v;
  std::vector<long double> want(lags.size() * k * k, 0);
  std::vector<std::size_t> positive;  // rows that entered the ring so far
  long double Wrun = 0;
  std::vector<long double> mrun(k, 0);
  for (std::size_t t = 0; t < n; ++t) {
    const long double old = as[t] * Wrun;
    const long double F = old + bs[t];
    const long double beta = F > 0 ? old / F : 1;
    for (std::size_t l = 0; l < lags.size(); ++l) {
      if (positive.size() < lags[l] || bs[t] == 0) continue;
      const auto& r = xs[positive[positive.size() - lags[l]]];
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j)
          want[(l * k + i) * k + j] += wt[t] / W * beta * (xs[t][i] - mrun[i]) * (r[j] - mrun[j]);
    }
    // Running weighted mean, directly.
    if (F > 0)
      for (std::size_t i = 0; i < k; ++i) mrun[i] = (old * mrun[i] + bs[t] * xs[t][i]) / F;
    Wrun = F;
    if (bs[t] > 0) positive.push_back(t);
  }
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(d.lag.c[i], static_cast<double>(want[i]), 1e-11 * (1 + std::fabs(static_cast<double>(want[i]))))
        << "entry " << i;
}

}  // namespace
