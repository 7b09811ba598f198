/*
 * Tests a model that keeps decayed, weighted means and co-moments of k columns and reads out
 * statistics, lagged correlations, distances, quantiles and principal components. Configuration
 * and naming come first; then the readout is compared with moments recomputed from the raw rows of
 * a random stream. The learn call returns and reads out the state before its row, so the expected
 * values at row t use rows 0 to t - 1, while a score made after learn also sees row t. The last
 * parts cover the window's snapshots, restoring good and malformed states, and allocations.
 */
#include "core/cov/ewcov_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/clock_step.h"
#include "model_test_support.h"
#include "weighted_reference.h"

namespace kc = kestrune::core;
using S = kc::EwCovStat;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Tests start from these settings and change only what they are about. Since corr is among the
// statistics, k must be at least 2 unless the caller replaces the list.
kc::EwCovCfg base_cfg(std::uint64_t k) {
  kc::EwCovCfg c;
  c.decay = kc::Decay::halflife(20.0);
  c.n_features = k;
  c.stats = {S::mean, S::std, S::corr};
  return c;
}

kc::EwCovModel build(const kc::EwCovCfg& c) { return model_tests::build_or_fail<kc::EwCovModel>(c); }

// ---- configuration ----

TEST(EwCovCfgCheck, EachRuleRefusesWithItsMessage) {
  // Some rows break two rules to fix which one speaks. A window with lags {2, 1} must complain
  // about the combination, not the order, and quantile levels {0.5, 1, 0} must report 1, the first
  // bad level in list order. The base has three columns, so asking for four components is one too
  // many.
  const std::vector<model_tests::CfgRule<kc::EwCovCfg>> cases = {
      {"no columns", [](auto& c) { c.n_features = 0; }, "ew_cov: at least one column is required"},
      {"corr of one column", [](auto& c) { c.n_features = 1; c.stats = {S::corr}; },
       "ew_cov: cov/corr/partial_corr need at least two columns"},
      {"partial_corr without prior", [](auto& c) { c.stats = {S::partial_corr}; },
       "ew_cov: partial_corr needs `precision_prior` (it is computed from the regularized precision matrix)"},
      {"mahal without prior", [](auto& c) { c.stats = {S::mahal}; },
       "ew_cov: mahal needs `precision_prior` (the co-moments are singular until k independent rows have been seen)"},
      {"quantiles without mahal", [](auto& c) { c.mahal_quantiles = {0.5}; },
       "ew_cov: mahal_quantiles needs \"mahal\" in `stats`"},
      {"window 0", [](auto& c) { c.window = 0.0; },
       "ew_cov: window must be finite and > 0 (got 0); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
      {"window NaN", [](auto& c) { c.window = kNaN; },
       "ew_cov: window must be finite and > 0 (got NaN); it is clock units of history to keep, and `None` is the ordinary accumulator that keeps all of it"},
      {"window_every 0", [](auto& c) { c.window = 5.0; c.window_every = 0; }, "ew_cov: window_every must be >= 1"},
      {"window with lags, before the list is looked at", [](auto& c) { c.window = 5.0; c.lags = {2, 1}; },
       "ew_cov: window and lags do not combine yet; the lagged co-moments are a second accumulator with its own ring, and truncating one and not the other would report a windowed corr beside an unwindowed lagcorr"},
      {"window with quantiles",
       [](auto& c) { c.window = 5.0; c.stats = {S::mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.5}; },
       "ew_cov: window and mahal_quantiles do not combine; the P^2 quantiles are accumulated over every score the stream has produced, so thresholding a windowed distance against them compares two different histories"},
      {"window_every without window", [](auto& c) { c.window_every = 3; }, "ew_cov: window_every needs `window`"},
      {"lagcorr without lags", [](auto& c) { c.stats = {S::lag_corr}; },
       "ew_cov: lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5])"},
      {"lags not increasing", [](auto& c) { c.lags = {1, 3, 2}; },
       "ew_cov: lags must be strictly increasing (got [1, 3, 2]); the list order is the output order, so it is not sorted for you"},
      {"quantile level 1",
       [](auto& c) { c.stats = {S::mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {0.5, 1.0, 0.0}; },
       "ew_cov: mahal_quantiles must be strictly between 0 and 1, got 1"},
      {"quantile level NaN",
       [](auto& c) { c.stats = {S::mahal}; c.precision_prior = 1.0; c.mahal_quantiles = {kNaN}; },
       "ew_cov: mahal_quantiles must be strictly between 0 and 1, got NaN"},
      {"pca above k", [](auto& c) { c.pca = 4; }, "ew_cov: pca asks for 4 components of 3 columns"},
      {"pca_every 0", [](auto& c) { c.pca = 1; c.pca_every = 0; }, "ew_cov: pca_every must be >= 1"},
  };
  model_tests::expect_cfg_rules<kc::EwCovModel>(base_cfg(3), cases, model_tests::BuildPassing::yes);
  // Two columns are the smallest count that a correlation accepts, the other side of the "corr of
  // one column" case.
  kc::EwCovCfg two = base_cfg(2);
  two.stats = {S::corr};
  EXPECT_TRUE(two.check().ok());
}

TEST(EwCovBuild, PriorIsTestedByTheBuildAndTheRecordStartsEmpty) {
  kc::EwCovCfg c = base_cfg(3);
  c.stats = {S::mahal};
  c.precision_prior = -1.0;
  // A negative prior passes check() because that rule belongs to the accumulator. The refusal
  // appears in build() under the accumulator's own name.
  EXPECT_TRUE(c.check().ok());
  auto r = kc::EwCovModel::build(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "EwCov::with_precision_prior: prior must be finite and > 0");

  c.precision_prior = 2.0;
  c.mahal_quantiles = {0.5, 0.9};
  c.lags = {1, 3};
  const kc::EwCovModel m = build(c);
  EXPECT_EQ(m.cov.precision_prior, 2.0);
  EXPECT_TRUE(m.cov.runs.off);  // the run tracker serves only a window
  // One estimator is kept per quantile level.
  EXPECT_EQ(m.mahal_q.size(), 2u);
  ASSERT_TRUE(m.lag.has_value());
  // Each of the two lags has its own 3 x 3 block, 18 numbers in all. The blocks are full squares
  // because a lagged co-moment is not symmetric in its two columns.
  EXPECT_EQ(m.lag->c.size(), 2u * 9);
  EXPECT_FALSE(m.pca.has_value());
  EXPECT_FALSE(m.win.has_value());

  kc::EwCovCfg w = base_cfg(2);
  w.window = 10.0;
  w.window_every = 4;
  const kc::EwCovModel mw = build(w);
  ASSERT_TRUE(mw.win.has_value());
  EXPECT_FALSE(mw.cov.runs.off);
  EXPECT_EQ(mw.win->snaps.every, 4u);
  // Counting rows since the last snapshot starts at the largest value, which is already past
  // window_every = 4, so the first row is due for a snapshot.
  EXPECT_EQ(mw.win->snaps.since, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(mw.win->clock, 0.0);
}

TEST(EwCovNames, FieldNamesInOutputOrder) {
  using V = std::vector<std::string>;
  const V ab = {"a", "b"}, abc = {"a", "b", "c"};
  // For symmetric statistics only pairs with the first column before the second are named, so two
  // columns give a single corr field.
  EXPECT_EQ(kc::EwCovModel::output_names(ab, std::vector<S>{S::corr}, {}, 0, {}), V{"corr_a_b"});
  const std::vector<std::uint64_t> lags = {1, 3};
  // The lag is the outer loop, and both orders of a pair appear, since a against an earlier b is
  // not the same as b against an earlier a.
  EXPECT_EQ(kc::EwCovModel::output_names(ab, std::vector<S>{S::lag_corr}, {}, 0, lags),
            (V{"lagcorr_a_a_l1", "lagcorr_a_b_l1", "lagcorr_b_a_l1", "lagcorr_b_b_l1", "lagcorr_a_a_l3",
               "lagcorr_a_b_l3", "lagcorr_b_a_l3", "lagcorr_b_b_l3"}));
  // A component takes k + 3 fields: variance, share, one loading per column and the score. With
  // three columns and two components that makes twelve.
  EXPECT_EQ(kc::EwCovModel::output_names(abc, std::vector<S>{}, {}, 2, {}),
            (V{"pc0_var", "pc0_share", "pc0_a", "pc0_b", "pc0_c", "pc0_score", "pc1_var", "pc1_share",
               "pc1_a", "pc1_b", "pc1_c", "pc1_score"}));
  const std::vector<double> qs = {0.5, 0.99};
  // Statistics keep the order of the request, mahal before mean here, but the quantiles go after
  // all of them and not beside mahal.
  EXPECT_EQ(kc::EwCovModel::output_names(ab, std::vector<S>{S::mahal, S::mean}, qs, 0, {}),
            (V{"mahal", "mean_a", "mean_b", "mahal_q0.5", "mahal_q0.99"}));
  // The names and the readout agree on the width.
  kc::EwCovCfg c = base_cfg(3);
  // With three columns the width is 6 * 3 = 18 for the first six statistics, 1 for mahal, 2 * 9 =
  // 18 for the lags, 1 for the quantile and 2 * 6 = 12 for the components: 50 in total.
  c.stats = {S::mean, S::var, S::std, S::cov, S::corr, S::partial_corr, S::mahal, S::lag_corr};
  c.precision_prior = 1.0;
  c.lags = {1, 2};
  c.mahal_quantiles = {0.5};
  c.pca = 2;
  EXPECT_EQ(kc::EwCovModel::output_names(abc, c.stats, c.mahal_quantiles, c.pca, c.lags).size(),
            c.output_width());
}

// ---- readout against closed forms ----

// Inverse of a small symmetric matrix by Gauss-Jordan, long double.
std::vector<long double> inverse(std::vector<long double> a, std::size_t n) {
  // Starts as the identity and receives the same row operations as a, so that it holds the inverse
  // once a has been reduced to the identity.
  std::vector<long double> inv(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    // Taking the largest entry left in the column as pivot keeps the divisions accurate.
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
    for (std::size_t j = 0; j < n; ++j) {
      std::swap(a[c * n + j], a[piv * n + j]);
      std::swap(inv[c * n + j], inv[piv * n + j]);
    }
    // The pivot is divided by without a test, so the matrix must be nonsingular. The caller below
    // adds a positive amount to the diagonal of a covariance, which ensures that.
    const long double d = a[c * n + c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c * n + j] /= d;
      inv[c * n + j] /= d;
    }
    // Rows above and below the pivot are both cleared, which is why no back substitution follows.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const long double f = a[r * n + c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

// The vectors run in parallel, one entry per row: the columns, the clock step before the row, the
// decay factor for that step and the row's weight.
struct Stream {
  std::vector<std::vector<double>> x;
  std::vector<double> dt, a, b;
};

Stream random_stream(std::size_t n, std::size_t k, const kc::Decay& decay, unsigned seed) {
  // A fixed seed makes the stream the same on each run, so a failing row number can be found
  // again.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::uniform_real_distribution<double> ud(0, 1);
  Stream s;
  for (std::size_t t = 0; t < n; ++t) {
    std::vector<double> row(k);
    // Column i gets its own level and spread, and the later ones add 0.7 of column 0, so the
    // correlations are not near zero. Column 1, for instance, lies around 100 + 35 = 135. Index 0
    // must be filled first because the others read it.
    for (std::size_t i = 0; i < k; ++i) row[i] = 50.0 * (i + 1) + (i + 1) * nd(rng) + (i > 0 ? 0.7 * row[0] : 0.0);
    s.x.push_back(row);
    // The first row has no step before it; later steps lie between 0.5 and 2.
    s.dt.push_back(t == 0 ? 0.0 : 0.5 + 1.5 * ud(rng));
    s.a.push_back(kc::decay_factor(decay, s.dt.back()));
    // Rows 4, 13, 22 and so on weigh 0, so the tests also pass through rows that only decay the
    // state. The other weights lie between 0.2 and 1.2.
    s.b.push_back(t % 9 == 4 ? 0.0 : 0.2 + ud(rng));
  }
  return s;
}

// Behaves as a relative bound for large values and as an absolute one near zero, where a purely
// relative bound would shrink to nothing.
double tol(long double v, double rel) { return rel * (1 + std::fabs(static_cast<double>(v))); }

TEST(EwCovReadout, EveryStatisticMatchesTheDecayedWeightedMoments) {
  const std::size_t k = 3;
  kc::EwCovCfg c = base_cfg(k);
  c.stats = {S::mean, S::var, S::std, S::cov, S::corr, S::partial_corr, S::mahal};
  c.precision_prior = 0.5;
  // With weights near 1 the first rows fall short of 2, so both the NaN branch and the numeric
  // branch below are reached.
  c.min_periods = 2.0;
  kc::EwCovModel m = build(c);
  const Stream s = random_stream(80, k, c.decay, 11);
  std::vector<double> got, scored;
  for (std::size_t t = 0; t < s.x.size(); ++t) {
    const double before = m.score(s.x[t], scored);
    const double wgt = m.learn(s.x[t], s.dt[t], s.b[t], got);
    // Exact equality holds because learn reports the weight before its own decay and row, the same
    // state that score has just read.
    EXPECT_EQ(wgt, before);
    ASSERT_EQ(got.size(), scored.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == scored[i] || (std::isnan(got[i]) && std::isnan(scored[i]))) << t << " " << i;

    // The rows before t, decayed by every factor up to row t - 1's: what
    // the model holds when it reads row t out.
    std::vector<std::vector<double>> rows(s.x.begin(), s.x.begin() + t);
    // Row t's own factor is left out, since the readout comes before that step's decay is applied.
    std::vector<double> as(s.a.begin(), s.a.begin() + t), bs(s.b.begin(), s.b.begin() + t);
    const testref::Weighted d = testref::weighted(rows, as, bs, 0);
    ASSERT_NEAR(wgt, static_cast<double>(d.w), 1e-12 * (1 + static_cast<double>(d.w)));
    // Row 0 has no rows behind it and weight 0, so it ends here, before the moments of an empty
    // set would be used.
    if (!(static_cast<double>(d.w) >= c.min_periods)) {
      for (double v : got) EXPECT_TRUE(std::isnan(v)) << "row " << t;
      continue;
    }
    // Walks through the output in the order of c.stats. The blocks below must stay in that order,
    // because each one starts where the previous one stopped.
    std::size_t at = 0;
    for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(got[at++], d.mean(i), tol(d.m[i], 1e-12)) << "mean";
    for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(got[at++], d.cov(i, i), tol(d.c[i * k + i], 1e-9)) << "var";
    for (std::size_t i = 0; i < k; ++i)
      EXPECT_NEAR(got[at++], std::sqrt(d.cov(i, i)), tol(std::sqrt(d.c[i * k + i]), 1e-9)) << "std";
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i + 1; j < k; ++j) EXPECT_NEAR(got[at++], d.cov(i, j), tol(d.c[i * k + j], 1e-9)) << "cov";
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i + 1; j < k; ++j)
        EXPECT_NEAR(got[at++], d.cov(i, j) / std::sqrt(d.cov(i, i) * d.cov(j, j)), 1e-9) << "corr";
    // The prior fades as the first row learned does: its share of the weight.
    std::size_t first = 0;
    while (first < t && s.b[first] == 0) ++first;
    // The prior's strength is tied to what is left of the first row's weight. Two rows of weight 1
    // with a factor of 0.5 between them give 0.5 / 1.5 = 1/3, so a prior of 0.5 adds 1/6 to each
    // diagonal entry.
    long double share = bs[first];
    for (std::size_t u = first + 1; u < t; ++u) share *= as[u];
    share /= d.w;
    std::vector<long double> A = d.c;
    for (std::size_t i = 0; i < k; ++i) A[i * k + i] += c.precision_prior.value() * share;
    // The reference inverts the regularized covariance directly, in long double; both the partial
    // correlations and the distance are taken from this one inverse.
    const std::vector<long double> P = inverse(A, k);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i + 1; j < k; ++j)
        EXPECT_NEAR(got[at++], static_cast<double>(-P[i * k + j] / std::sqrt(P[i * k + i] * P[j * k + j])), 1e-9)
            << "pcorr";
    // Sums the squared distance of row t from the mean of the rows before it, so the row does not
    // influence its own score. The model reports the square root.
    long double q = 0;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) q += (s.x[t][i] - d.m[i]) * P[i * k + j] * (s.x[t][j] - d.m[j]);
    EXPECT_NEAR(got[at++], std::sqrt(static_cast<double>(q)), tol(std::sqrt(q), 1e-8)) << "mahal";
    // Shows that the blocks above accounted for each output field, with none left over.
    EXPECT_EQ(at, got.size());
  }
}

TEST(EwCovReadout, EdgesOfTheReadout) {
  // First row: E = 0 below min_periods, so all NaN with weight 0.
  kc::EwCovCfg c = base_cfg(2);
  c.stats = {S::mean, S::var, S::std, S::corr, S::mean};  // a stat listed twice is read twice
  c.min_periods = 1.0;
  kc::EwCovModel m = build(c);
  std::vector<double> v;
  // The weight returned is the one before the row, hence 0 although the row itself weighs 1.
  EXPECT_EQ(m.learn(std::vector<double>{1, 5}, 0, 1, v), 0.0);
  // Two fields each for mean, var and std, one for corr and two for the repeated mean: 9. Slots 3
  // and 5 are therefore the var and std of the second column, 6 is corr, and 7 and 8 repeat 0 and
  // 1.
  ASSERT_EQ(v.size(), 9u);
  for (double x : v) EXPECT_TRUE(std::isnan(x));
  // A constant second column: var and std 0, corr NaN.
  m.learn(std::vector<double>{2, 5}, 1, 1, v);
  m.learn(std::vector<double>{4, 5}, 1, 1, v);
  m.score(std::vector<double>{0, 0}, v);
  EXPECT_EQ(v[3], 0.0);
  EXPECT_EQ(v[5], 0.0);
  // With a zero deviation in one column the correlation would be 0 / 0, so it has no value even
  // though the variances do.
  EXPECT_TRUE(std::isnan(v[6]));
  EXPECT_EQ(v[7], v[0]);
  EXPECT_EQ(v[8], v[1]);
}

TEST(EwCovReadout, MahalQuantilesWaitForFiveFiniteDistances) {
  kc::EwCovCfg c = base_cfg(2);
  c.stats = {S::mean, S::mahal};
  c.precision_prior = 1.0;
  c.mahal_quantiles = {0.5};
  // With unit weights, row 0 reads weight 0 and row 1 reads weight 1, both below 1.5. Row 2 reads
  // just under 2, so the first finite distance comes there and the fifth at row 6.
  c.min_periods = 1.5;
  kc::EwCovModel m = build(c);
  const Stream s = random_stream(12, 2, c.decay, 3);
  std::vector<double> v;
  std::size_t finite = 0;
  for (std::size_t t = 0; t < s.x.size(); ++t) {
    m.learn(s.x[t], s.dt[t], 1.0, v);
    if (std::isfinite(v[2])) ++finite;
    EXPECT_EQ(m.mahal_q[0].count, finite) << "rows before min_periods give NaN and are not counted";
    // This score comes after learn, so it sees the estimator with row t's distance already
    // counted. Slot 2 is the distance and slot 3 its quantile.
    m.score(s.x[t], v);
    EXPECT_EQ(std::isnan(v[3]), finite < 5) << "row " << t;
  }
  EXPECT_GE(finite, 5u);
}

TEST(EwCovPrecision, PriorZeroGivesNoneAndOneRowGivesTheIdentity) {
  kc::EwCov e = kc::EwCov::make(3);
  e.push(std::vector<double>{1, 2, 3}, 1, 1);
  // Without a prior there is no regularized matrix to invert, and the result is empty rather than
  // a matrix of NaN.
  EXPECT_FALSE(kc::precision(e).has_value());
  ASSERT_TRUE(e.with_precision_prior(1.0).ok());
  kc::EwCov one = kc::EwCov::make(3);
  ASSERT_TRUE(one.with_precision_prior(1.0).ok());
  one.push(std::vector<double>{1, 2, 3}, 1, 1);
  auto p = kc::precision(one);
  ASSERT_TRUE(p.has_value());
  // After one row the covariance is zero and the prior still has its full share, so the matrix is
  // 1 times the identity and so is its inverse.
  EXPECT_EQ(*p, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

// ---- principal components ----

TEST(EwCovPca, SignsFollowThePreviousComponentsElseTheLargestEntry) {
  // A diagonal matrix makes the answer known beforehand: eigenvalues 3 and 1, with the second axis
  // first. Loadings are stored one component after another, so {0, 1, 1, 0} is (0, 1) and then (1,
  // 0).
  const std::vector<double> s = {1, 0, 0, 3};
  auto p = kc::EwCovModel::pca_of(s, 2, 2, nullptr);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->eig, (std::vector<double>{3, 1}));
  EXPECT_EQ(p->trace, 4.0);
  EXPECT_EQ(p->loadings, (std::vector<double>{0, 1, 1, 0}));
  // The earlier result has one component, pointing the other way. The new first component must
  // turn to match it, while the second has no predecessor and takes the sign that makes its
  // largest entry positive.
  const kc::Pca prev{{3}, 4, {0, -1}};
  auto q = kc::EwCovModel::pca_of(s, 2, 2, &prev);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->loadings, (std::vector<double>{0, -1, 1, 0}));
  // The refused inputs are zero components, more components than columns, a NaN entry and a matrix
  // with three numbers in place of four.
  EXPECT_FALSE(kc::EwCovModel::pca_of(s, 2, 0, nullptr).has_value());
  EXPECT_FALSE(kc::EwCovModel::pca_of(s, 2, 3, nullptr).has_value());
  EXPECT_FALSE(kc::EwCovModel::pca_of(std::vector<double>{1, 0, kNaN, 3}, 2, 1, nullptr).has_value());
  EXPECT_FALSE(kc::EwCovModel::pca_of(std::vector<double>{1, 0, 0}, 2, 1, nullptr).has_value());
}

TEST(EwCovPca, ComponentsAreEigenpairsOfTheModelsCovariance) {
  const std::size_t k = 3;
  kc::EwCovCfg c = base_cfg(k);
  c.stats = {S::mean};
  c.pca = 2;
  c.pca_every = 3;
  c.min_periods = 4.0;
  kc::EwCovModel m = build(c);
  const Stream s = random_stream(40, k, c.decay, 5);
  std::vector<double> v;
  std::size_t recomputed = 0;
  for (std::size_t t = 0; t < s.x.size(); ++t) {
    const bool had = m.pca.has_value();
    m.learn(s.x[t], s.dt[t], s.b[t], v);
    // A recomputation is seen either as the components appearing for the first time or as the row
    // count going back to 0.
    if (m.pca && (!had || m.since_pca == 0)) ++recomputed;
    if (m.pca) { EXPECT_LT(m.since_pca, c.pca_every); }
  }
  EXPECT_GT(recomputed, 5u);
  ASSERT_TRUE(m.pca.has_value());
  // Bring the components up to date, then read them against the covariance.
  while (m.since_pca != 0) m.learn(s.x[0], 0.0, 0.0, v);
  m.score(s.x[3], v);
  const auto& C = m.cov.c;
  // C is a 3 x 3 matrix stored row by row, so indexes 0, 4 and 8 are its diagonal.
  double trace = C[0] + C[4] + C[8];
  for (std::size_t u = 0; u < 2; ++u) {
    // The three means come first, then blocks of k + 3 = 6 fields, which puts the components at
    // offsets 3 and 9. Within a block, 0 is the eigenvalue, 1 the share, 2 to 4 the loadings and 5
    // the score.
    const double* blk = v.data() + k + u * (k + 3);
    const double lam = blk[0];
    EXPECT_NEAR(blk[1], lam / trace, 1e-12);
    for (std::size_t i = 0; i < k; ++i) {
      // Checks C * v = lambda * v one entry at a time, which holds whatever sign the component was
      // given.
      double cv = 0;
      for (std::size_t j = 0; j < k; ++j) cv += C[i * k + j] * blk[2 + j];
      EXPECT_NEAR(cv, lam * blk[2 + i], 1e-9 * (1 + std::fabs(lam)));
    }
    double score = 0;
    // The model stores the mean as the sum of m and a small correction m_lo, so both parts have to
    // be subtracted.
    for (std::size_t i = 0; i < k; ++i) score += (s.x[3][i] - m.cov.m[i] - m.cov.m_lo[i]) * blk[2 + i];
    EXPECT_NEAR(blk[2 + k], score, 1e-9 * (1 + std::fabs(score)));
  }
  EXPECT_GE(v[k], v[k + k + 3]);  // largest first
}

TEST(EwCovPca, ZeroTraceLeavesSharesNaN) {
  kc::EwCovCfg c = base_cfg(2);
  c.stats = {S::var};
  c.pca = 1;
  kc::EwCovModel m = build(c);
  std::vector<double> v;
  // Identical rows give a covariance of zero, so the eigenvalue and the trace are both 0. The
  // share is then 0 / 0, but the loadings and the score must still be finite.
  for (int t = 0; t < 3; ++t) m.learn(std::vector<double>{1, 2}, 1, 1, v);
  m.score(std::vector<double>{2, 2}, v);
  // var, var, pc0_var, pc0_share, pc0_a, pc0_b, pc0_score
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v[2], 0.0);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_TRUE(std::isfinite(v[4]) && std::isfinite(v[5]) && std::isfinite(v[6]));
}

// ---- window ----

TEST(EwCovWindow, ReadsTheRowsInsideTheWindow) {
  const std::size_t k = 2;
  kc::EwCovCfg c = base_cfg(k);
  c.stats = {S::mean, S::var, S::cov};
  c.window = 6.0;
  c.window_every = 2;
  c.min_periods = 0.5;
  kc::EwCovModel m = build(c);
  const Stream s = random_stream(50, k, c.decay, 9);
  std::vector<double> v;
  std::vector<double> clocks;  // the ring clock after each row's step
  double clock = 0;
  for (std::size_t t = 0; t < s.x.size(); ++t) {
    m.learn(s.x[t], s.dt[t], s.b[t], v);
    // Adds the same steps in the same order as the model's own clock, so the two doubles are
    // identical and can be compared with != below.
    clock += s.dt[t];
    clocks.push_back(clock);
    if (t < 5) continue;
    ASSERT_FALSE(m.win->snaps.ring.empty());
    // The oldest snapshot was taken at the row whose step brought the clock to it.
    const double front = m.win->snaps.ring.front().first;
    // Finds the row that took the oldest snapshot. Steps after the first row are at least 0.5, so
    // no two rows share a clock and the match is unique.
    std::size_t from = 0;
    while (clocks[from] != front) ++from;
    // Unlike the readout test above, row t is included, because both effective_weight and score
    // are asked after it was learned.
    std::vector<double> as(s.a.begin(), s.a.begin() + t + 1);
    std::vector<double> bs(s.b.begin(), s.b.begin() + t + 1);
    std::vector<std::vector<double>> rows(s.x.begin(), s.x.begin() + t + 1);
    // Passing from restricts the reference to that row and the later ones; the row of the snapshot
    // counts as inside the window.
    const testref::Weighted d = testref::weighted(rows, as, bs, from);
    EXPECT_NEAR(m.effective_weight(), static_cast<double>(d.w), 1e-10 * static_cast<double>(d.w));
    m.score(s.x[t], v);
    EXPECT_NEAR(v[0], d.mean(0), tol(d.m[0], 1e-10));
    EXPECT_NEAR(v[1], d.mean(1), tol(d.m[1], 1e-10));
    EXPECT_NEAR(v[2], d.cov(0, 0), tol(d.c[0], 1e-7));
    EXPECT_NEAR(v[3], d.cov(1, 1), tol(d.c[3], 1e-7));
    EXPECT_NEAR(v[4], d.cov(0, 1), tol(d.c[1], 1e-7));
    // The ring never keeps a second snapshot older than the window.
    if (m.win->snaps.ring.size() >= 2) { EXPECT_GE(front, clock - *c.window); }
  }
}

TEST(EwCovWindow, AWindowThatHoldsNothingMeasurableReadsNaN) {
  kc::EwCovCfg c = base_cfg(2);
  c.decay = kc::Decay::lam(0.9);
  c.stats = {S::mean};
  c.window = 5.0;
  c.min_periods = 0.1;
  kc::EwCovModel m = build(c);
  std::vector<double> v;
  for (int t = 0; t < 10; ++t) m.learn(std::vector<double>{double(t), 1.0}, 1, 1, v);
  // Ten steps of weight 0 carry the clock beyond the window of 5, so the weighted rows remain in
  // the live accumulator but not in the window.
  for (int t = 0; t < 10; ++t) m.learn(std::vector<double>{0, 0}, 1, 0, v);
  EXPECT_GT(m.cov.w_sum, 0.0);
  // The weight has to be exactly 0 and not a rounding remainder, since the means are obtained by
  // dividing by it.
  EXPECT_EQ(m.effective_weight(), 0.0);
  // The accumulator returned may live in this holder, so it is declared first and outlives the
  // reference.
  std::optional<kc::EwCov> holder;
  const kc::EwCov& a = m.windowed_cov(holder);
  EXPECT_EQ(a.w_sum, 0.0);
  EXPECT_EQ(a.m, (std::vector<double>{0, 0}));
  m.score(std::vector<double>{1, 1}, v);
  EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[1]));
}

TEST(EwCovWindow, ThinningKeepsTheNewestAndEverySecondBeforeIt) {
  // An even and an odd length show that thinning counts from the newest snapshot: four leave
  // clocks 2 and 4, three leave 1 and 3.
  for (std::size_t len : {4u, 3u}) {
    kc::EwCovCfg c = base_cfg(2);
    c.window = 1000.0;
    kc::EwCovModel m = build(c);
    std::vector<double> v;
    for (std::size_t t = 0; t < len; ++t) m.learn(std::vector<double>{double(t), 1}, 1, 1, v);
    ASSERT_EQ(m.win->snaps.ring.size(), len);
    const auto held = m.window_held();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->snapshot_bytes, 8u * (2 + 4) + 24);
    // Room for two snapshots: one thinning pass.
    m.set_window_budget(kc::BudgetMode::thin, 150.0 / (1024.0 * 1024.0));
    std::vector<double> clocks;
    for (const auto& e : m.win->snaps.ring) clocks.push_back(e.first);
    // Snapshot i was taken at clock i + 1.
    EXPECT_EQ(clocks, len == 4 ? (std::vector<double>{2, 4}) : (std::vector<double>{1, 3})) << len;
    EXPECT_EQ(m.win->snaps.every, 2u);
    EXPECT_EQ(m.win->snaps.budget.held, 2u * 72);
  }
  kc::EwCovModel plain = build(base_cfg(2));
  EXPECT_FALSE(plain.window_held().has_value());
  plain.set_window_budget(kc::BudgetMode::refuse, 1.0);  // nothing to do
}

// ---- restore ----

kc::EwCovModel trained(bool windowed) {
  kc::EwCovCfg c = base_cfg(3);
  c.stats = {S::mean, S::lag_corr, S::mahal};
  c.precision_prior = 1.0;
  c.pca = 2;
  if (windowed) {
    c.window = 4.0;
    c.stats = {S::mean, S::corr};
    c.precision_prior.reset();
  } else {
    c.lags = {1, 2};
    c.mahal_quantiles = {0.25, 0.75};
  }
  kc::EwCovModel m = build(c);
  const Stream s = random_stream(20, 3, c.decay, 21);
  std::vector<double> v;
  for (std::size_t t = 0; t < s.x.size(); ++t) m.learn(s.x[t], s.dt[t], s.b[t], v);
  return m;
}

TEST(EwCovRestore, RefusesEveryMalformedShape) {
  const auto wrong = kc::StateError::invalid("ew_cov: the state has the wrong shape");
  // The base is whether the saved model has a window.
  const std::vector<model_tests::RestoreCase<kc::EwCovModel>> cases = {
      {"lag columns", false, 20, [](auto& m) { m.lag->k = 2; }, wrong},
      {"lag list", false, 20, [](auto& m) { m.lag->lags = {1, 3}; }, wrong},
      {"lag blocks", false, 20, [](auto& m) { m.lag->c.pop_back(); }, wrong},
      {"lag ring row", false, 20, [](auto& m) { m.lag->ring[1].push_back(0); }, wrong},
      {"lag part without lags", false, 20, [](auto& m) { m.cfg.lags.clear(); m.cfg.stats = {S::mean, S::mahal}; }, wrong},
      {"too many components", false, 20, [](auto& m) { m.pca->eig.push_back(0); m.pca->loadings.resize(9); }, wrong},
      {"loadings", false, 20, [](auto& m) { m.pca->loadings.pop_back(); }, wrong},
      {"accumulator columns", false, 20, [](auto& m) { m.cov.k = 4; }, wrong},
      {"means", false, 20, [](auto& m) { m.cov.m.push_back(0); }, wrong},
      {"co-moments", false, 20, [](auto& m) { m.cov.c.resize(4); }, wrong},
      {"quantile estimators", false, 20, [](auto& m) { m.mahal_q.pop_back(); }, wrong},
      {"ring without window", false, 20, [](auto& m) { m.win = kc::Windowed<kc::Moments>::make(4, 1); }, wrong},
      {"window without ring", true, 20, [](auto& m) { m.win.reset(); }, wrong},
      {"a later snapshot", true, 20, [](auto& m) { m.win->snaps.ring.back().second.c.pop_back(); }, wrong},
      {"a middle snapshot", true, 20, [](auto& m) { m.win->snaps.ring[1].second.m.clear(); }, wrong},
      {"windowed runs off", true, 20, [](auto& m) { m.cov.disable_runs(); },
       kc::StateError::invalid("ew_cov: a windowed state whose runs are off")},
      {"configuration", false, 20, [](auto& m) { m.cfg.pca = 7; },
       kc::StateError::invalid("ew_cov: pca asks for 7 components of 3 columns")},
      {"configured lags rebuilt", false, 20, [](auto& m) { m.lag.reset(); m.cfg.lags = {2, 1}; },
       kc::StateError::invalid("lags must be strictly increasing (got [2, 1]); the list order is the output order, so it is not sorted for you")},
  };
  model_tests::expect_restore_table<kc::EwCovModel>(
      cases,
      [](bool windowed) {
        kc::EwCovModel m = trained(windowed);
        // The edits reach into the components, and one changes the second of at least three
        // snapshots, so the trained model must really have them.
        EXPECT_TRUE(m.pca.has_value());
        if (windowed) {
          EXPECT_GE(m.win->snaps.ring.size(), 3u);
        }
        return m;
      },
      [](const kc::EwCovModel&, const kc::EwCovModel&) {});
}

TEST(EwCovRestore, SchemaVersionsAndWhatARestoreRepairs) {
  const kc::EwCovModel m = trained(false);
  // The accepted versions run from 14 to 20; the loop tries the nearest number on either side, and
  // the next loop both ends.
  for (std::uint32_t v : {13u, 21u})
    model_tests::expect_restore(kc::EwCovModel::from_state(v, m), kc::StateError::schema(v));
  for (std::uint32_t v : {14u, 20u}) {
    auto r = kc::EwCovModel::from_state(v, m);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), m);
  }
  // A state whose configuration has lags but which carries no lag part
  // restarts its lagged co-moments from zero.
  kc::EwCovModel nolag = m;
  nolag.lag.reset();
  auto r = kc::EwCovModel::from_state(20, nolag);
  ASSERT_TRUE(r.ok());
  const kc::EwCovModel& back = r.value();
  ASSERT_TRUE(back.lag.has_value());
  EXPECT_TRUE(back.lag->ring.empty());
  // Two lags of nine entries, all zero, with an empty ring: the rebuilt part has its full size but
  // no history.
  EXPECT_EQ(back.lag->c, std::vector<double>(2 * 9, 0.0));
  // Without a window the run tracker is switched off.
  kc::EwCovModel on = m;
  on.cov.runs = kc::Runs::make(3);
  auto r2 = kc::EwCovModel::from_state(20, on);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2.value().cov.runs.off);
  // A restored model continues exactly where the saved one stopped.
  kc::EwCovModel live = m;
  kc::EwCovModel resumed = kc::EwCovModel::from_state(20, m).value();
  std::vector<double> a, b;
  // Equality is exact, since any part missing from the saved state would show up as a difference
  // within a few rows. NaN is accepted where both have it.
  for (int t = 0; t < 5; ++t) {
    const std::vector<double> x = {1.0 * t, 2.0 - t, 0.5 * t};
    live.learn(x, 1, 1, a);
    resumed.learn(x, 1, 1, b);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])));
  }
}

// ---- allocation ----

TEST(EwCovLearn, APerRowStepAllocatesNothingWithoutAWindow) {
  // Nearly all optional parts are switched on together, so the count covers their scratch memory
  // as well as that of the plain moments.
  kc::EwCovCfg c = base_cfg(4);
  c.stats = {S::mean, S::var, S::std, S::cov, S::corr, S::partial_corr, S::mahal, S::lag_corr};
  c.precision_prior = 1.0;
  c.lags = {1, 3};
  c.mahal_quantiles = {0.5};
  c.pca = 2;
  kc::EwCovModel m = build(c);
  const Stream s = random_stream(60, 4, c.decay, 77);
  std::vector<double> v;
  // Ten rows are enough to fill the ring of the longest lag, 3, and to size the output before
  // counting begins.
  for (std::size_t t = 0; t < 10; ++t) m.learn(s.x[t], s.dt[t], s.b[t], v);
  const std::uint64_t before = allocations();
  for (std::size_t t = 10; t < s.x.size(); ++t) m.learn(s.x[t], s.dt[t], s.b[t], v);
  EXPECT_EQ(allocations(), before);
}

}  // namespace

namespace {

// With a window only a row that takes a snapshot allocates (the ring grows by
// one); reading the window's moments, learning, scoring and the components
// reuse buffers. The zero-weight tail empties the window, whose readout then
// takes the other branch.
TEST(EwCovLearn, AWindowedRowAllocatesOnlyForItsSnapshot) {
  kc::EwCovCfg c = base_cfg(4);
  c.stats = {S::mean, S::var, S::std, S::cov, S::corr, S::partial_corr, S::mahal};
  c.precision_prior = 1.0;
  c.pca = 2;
  c.window = 12.0;
  c.window_every = 4;
  kc::EwCovModel m = build(c);
  Stream s = random_stream(160, 4, c.decay, 78);
  // The last 30 rows weigh nothing. Their steps are at least 0.5 each, 15 clock units together,
  // which is more than the window of 12, so it runs empty before the stream ends.
  for (std::size_t t = 130; t < s.x.size(); ++t) s.b[t] = 0.0;
  std::vector<double> v, scored;
  for (std::size_t t = 0; t < 20; ++t) {
    m.learn(s.x[t], s.dt[t], s.b[t], v);
    m.score(s.x[t], scored);
  }
  std::size_t quiet = 0, snaps = 0, empty = 0;
  for (std::size_t t = 20; t < s.x.size(); ++t) {
    const std::uint64_t before = allocations();
    m.learn(s.x[t], s.dt[t], s.b[t], v);
    m.score(s.x[t], scored);
    // A count of 0 means that this row has just taken a snapshot, which is allowed to allocate.
    if (m.win->snaps.since == 0) {
      ++snaps;
      continue;
    }
    ++quiet;
    if (m.effective_weight() == 0) ++empty;
    // The counter spans both learn and score, so neither may allocate on a row without a snapshot.
    EXPECT_EQ(allocations(), before) << "row " << t;
  }
  // These counts make sure that each kind of row occurred often enough for the check above to mean
  // something.
  EXPECT_GT(quiet, 80u);
  EXPECT_GT(snaps, 20u);
  EXPECT_GT(empty, 5u);
  // Snapshots are four rows apart, at least 2 clock units, so a window of 12 holds at most seven
  // of them.
  EXPECT_LT(m.win->snaps.ring.size(), 10u);  // old snapshots were dropped
}

}  // namespace
