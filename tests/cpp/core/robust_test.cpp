/*
 * Checks a regression with a Huber or quantile loss that keeps decayed moments for each target and
 * solves them for coefficients when a trigger fires. The model is held against weighted least
 * squares where the loss reduces to it, against known coefficients and quantile shares on
 * generated data, and against exact state changes for rows that only age it. Restore tests alter a
 * trained state and expect the exact error or a model that learns on. The last two tests compare
 * the fixed-width solvers bit for bit with the general jittered Cholesky solve.
 */
#include "core/regression/robust.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/regression/robust_solve.h"
#include "model_test_support.h"

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Y = std::vector<std::optional<double>>;
using LD = long double;

// solve_every 0 makes each learned row solve again, so after a run `beta` reflects every row;
// tests of the cadence override it. With ridge 0 there is no pull towards 0, which the comparison
// with plain least squares needs.
kc::RobustCfg base_cfg(kc::RobustLoss loss = kc::HuberLoss{1.5}) {
  kc::RobustCfg c;
  c.n_features = 2;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(100);
  c.loss = loss;
  c.ridge = 0;
  c.min_periods = 3;
  c.solve_every = 0;
  c.quantile_eps = 0.2;
  return c;
}

kc::Robust build(const kc::RobustCfg& c) { return model_tests::build_or_fail<kc::Robust>(c); }

TEST(RobustCfg, CheckRefusesInRuleOrder) {
  using Case = model_tests::CfgRule<kc::RobustCfg>;
  const std::vector<Case> cases = {
      {"valid", [](kc::RobustCfg&) {}, std::nullopt},
      {"solve_share 0 before all else",
       [](kc::RobustCfg& c) {
         // Two faults are set at once, and the expected message shows that solve_share is checked
         // before the feature count.
         c.solve_share = 0.0;
         c.n_features = 0;
       },
       "solve_share must be finite and > 0"},
      {"solve_share inf", [](kc::RobustCfg& c) { c.solve_share = kInf; }, "solve_share must be finite and > 0"},
      {"no targets", [](kc::RobustCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
      {"tau 0.5", [](kc::RobustCfg& c) { c.loss = kc::QuantileLoss{0.5}; }, std::nullopt},
      {"tau 0", [](kc::RobustCfg& c) { c.loss = kc::QuantileLoss{0}; }, "quantile must be in (0, 1)"},
      {"tau 1", [](kc::RobustCfg& c) { c.loss = kc::QuantileLoss{1}; }, "quantile must be in (0, 1)"},
      {"tau NaN", [](kc::RobustCfg& c) { c.loss = kc::QuantileLoss{kNaN}; }, "quantile must be in (0, 1)"},
      {"delta 0", [](kc::RobustCfg& c) { c.loss = kc::HuberLoss{0}; }, "huber_delta must be > 0"},
      {"delta NaN", [](kc::RobustCfg& c) { c.loss = kc::HuberLoss{kNaN}; }, "huber_delta must be > 0"},
      {"delta inf", [](kc::RobustCfg& c) { c.loss = kc::HuberLoss{kInf}; }, std::nullopt},
      {"ridge 0", [](kc::RobustCfg& c) { c.ridge = 0; }, std::nullopt},
      {"ridge negative", [](kc::RobustCfg& c) { c.ridge = -1e-9; }, "ridge must be >= 0"},
      {"ridge NaN", [](kc::RobustCfg& c) { c.ridge = kNaN; }, std::nullopt},
      {"quantile_eps 0 on huber", [](kc::RobustCfg& c) { c.quantile_eps = 0; }, "quantile_eps must be > 0"},
      {"quantile_eps NaN", [](kc::RobustCfg& c) { c.quantile_eps = kNaN; }, std::nullopt},
  };
  model_tests::expect_cfg_rules<kc::Robust>(base_cfg(), cases, model_tests::BuildPassing::no);
}

TEST(Robust, BuildsOneAccumulatorPerTarget) {
  kc::RobustCfg c = base_cfg();
  c.n_features = 3;
  c.n_targets = 2;
  kc::Robust m = build(c);
  ASSERT_EQ(m.cov.size(), 2u);
  // The moments are held per target because a row can be learned for one target and skipped for
  // another. Their width is 4 here, three features and the intercept.
  for (const kc::EwCov& a : m.cov) {
    EXPECT_EQ(a.k, 4u);
    EXPECT_TRUE(a.runs.off);
    EXPECT_TRUE(a.runs.x.empty());
  }
  EXPECT_EQ(m.cross, (std::vector<std::vector<double>>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
  for (const auto* v : {&m.wj, &m.wobs, &m.ybar, &m.sig2, &m.wsig}) EXPECT_EQ(*v, std::vector<double>(2, 0.0));
  // `beta` stays unset until the first solve, which is how an unsolved model differs from one with
  // zero coefficients.
  EXPECT_FALSE(m.beta);
  EXPECT_EQ(m.w_raw, 0.0);
}

using model_tests::Row;

// The same seed gives the same rows. Just the first target takes outliers, and just the second
// goes missing, on rows 3, 10, 17 and so on, so the two targets learn from different sets of rows.
std::vector<Row> linear_rows(std::size_t n, unsigned seed, double outlier_share = 0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0, 1);
  std::uniform_real_distribution<double> ud(0, 1);
  const double dts[] = {1, 0.5, 2, 0};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    r.x = {nd(rng) + 2, 3 * nd(rng)};
    double y0 = 1 + 2 * r.x[0] - 0.5 * r.x[1] + 0.1 * nd(rng);
    // The draw is made for every row even when the share is 0, so changing the share leaves the
    // features, noise and weights of a seed as they were. Draws lie in [0, 1), so a share of 0
    // shifts nothing.
    if (ud(rng) < outlier_share) y0 += 50;
    r.y = {y0, -2 + r.x[1] + 0.3 * nd(rng)};
    if (i % 7 == 3) r.y[1] = std::nullopt;
    r.dt = dts[i % 4];
    r.w = 0.5 + ud(rng);
    rows.push_back(r);
  }
  return rows;
}

// Weighted least squares of target t over its rows, each row weighing w
// times the decay of every later step.
std::vector<LD> wls(const std::vector<Row>& rows, std::size_t t, double halflife) {
  const std::size_t k = 3;
  std::vector<LD> G(k * k, 0), b(k, 0);
  for (const Row& r : rows) {
    // The decay comes before the missing-target check, so a row without target t still ages the
    // earlier ones. The row is then skipped for this target alone.
    const LD f = std::exp2(-r.dt / static_cast<LD>(halflife));
    for (LD& v : G) v *= f;
    for (LD& v : b) v *= f;
    if (!r.y[t]) continue;
    const LD h[3] = {1, r.x[0], r.x[1]};
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = 0; j < k; ++j) G[i * k + j] += r.w * h[i] * h[j];
      b[i] += r.w * h[i] * *r.y[t];
    }
  }
  // Gaussian elimination; G is symmetric positive definite.
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t i = c + 1; i < k; ++i) {
      // No row exchange is needed, since the pivots of a positive definite matrix stay above 0.
      // The right side takes the same steps as the matrix, and the loop below then solves from the
      // last unknown back to the first.
      const LD f = G[i * k + c] / G[c * k + c];
      for (std::size_t j = c; j < k; ++j) G[i * k + j] -= f * G[c * k + j];
      b[i] -= f * b[c];
    }
  std::vector<LD> x(k);
  for (std::size_t i = k; i-- > 0;) {
    LD s = b[i];
    for (std::size_t j = i + 1; j < k; ++j) s -= G[i * k + j] * x[j];
    x[i] = s / G[i * k + i];
  }
  return x;
}

TEST(Robust, HuberWithHugeDeltaIsWeightedLeastSquares) {
  // No residual here comes near a delta of 1e12, so no row is weighted down and the fit must equal
  // least squares, outliers included. Standardising changes the scale of the solve but not its
  // answer, because the ridge that would depend on scale is 0.
  for (double delta : {1e12, kInf}) {
    for (bool standardize : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "delta " << delta << " standardize " << standardize);
      kc::RobustCfg c = base_cfg(kc::HuberLoss{delta});
      c.n_targets = 2;
      c.standardize = standardize;
      kc::Robust m = build(c);
      const auto rows = linear_rows(400, 4, 0.05);
      std::vector<double> out;
      for (const Row& r : rows) m.learn(r.x, r.y, r.dt, r.w, out);
      ASSERT_TRUE(m.beta);
      for (std::size_t t = 0; t < 2; ++t) {
        // The half-life of 100 has to match the one in base_cfg, or the reference would weigh old
        // rows differently from the model.
        const auto want = wls(rows, t, 100);
        for (std::size_t i = 0; i < 3; ++i)
          EXPECT_NEAR((*m.beta)[t][i], static_cast<double>(want[i]), 1e-9 * (1 + std::fabs(static_cast<double>(want[i]))))
              << "target " << t << " coefficient " << i;
      }
    }
  }
}

TEST(Robust, HuberDownweightsOutliersThatPullLeastSquares) {
  // One row in ten is shifted by +50. The Huber scale learns from the same
  // residuals, so the outliers keep some pull, yet far less than in least squares.
  const auto rows = linear_rows(3000, 6, 0.1);
  // Both fits see the same rows and differ in delta alone; an infinite delta is the least squares
  // side. The coefficients are returned by value because the model ends with the lambda.
  auto fit = [&](double delta) {
    kc::Robust m = build(base_cfg(kc::HuberLoss{delta}));
    std::vector<double> out;
    for (const Row& r : rows) m.learn(r.x, r.y, r.dt, r.w, out);
    return (*m.beta)[0];
  };
  const auto huber = fit(1.5);
  const auto ls = fit(kInf);
  // The true intercept is 1. A tenth of the rows raised by 50 lifts a least squares intercept by
  // about 0.1 * 50 = 5, so the bound of 3 leaves room for the noise of a short memory.
  const double ls_shift = ls[0] - 1.0;
  EXPECT_GT(ls_shift, 3.0);
  EXPECT_LT(huber[0] - 1.0, 0.6 * ls_shift);
  EXPECT_NEAR(huber[1], 2.0, 0.15);
  EXPECT_NEAR(huber[2], -0.5, 0.15);
}

TEST(Robust, QuantileShareBelowThePredictionApproachesTau) {
  for (double tau : {0.1, 0.5, 0.8}) {
    SCOPED_TRACE(tau);
    kc::RobustCfg c = base_cfg(kc::QuantileLoss{tau});
    c.decay = kc::Decay::halflife(2000);
    c.quantile_eps = 0.05;  // a narrow smoothing band: its bias stays small
    kc::Robust m = build(c);
    std::mt19937_64 rng(17);
    std::normal_distribution<double> nd(0, 1);
    std::exponential_distribution<double> ex(1.0);
    std::vector<double> out;
    std::size_t below = 0, counted = 0;
    const std::size_t n = 40000;
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<double> x = {nd(rng), nd(rng) + 1};
      // With this noise the mean and the median differ: about 1 - 1/e = 0.63 of the rows lie below
      // the mean. A model that fitted the mean would therefore miss the share of 0.5 by far more
      // than the tolerance.
      const double y = 3 + x[0] - 2 * x[1] + ex(rng);  // skewed noise
      const Y yy = {y};
      m.learn(x, yy, 1, 1, out);
      // The first half is left out while the model settles; with a half-life of 2000, its first
      // rows weigh 2^-10 by row 20000. `out` was predicted before the row was learned, so the
      // share is measured on rows the model had not yet seen.
      if (i >= n / 2) {
        ++counted;
        if (y < out[0]) ++below;
      }
    }
    EXPECT_NEAR(static_cast<double>(below) / static_cast<double>(counted), tau, 0.02);
  }
}

// Early predictions are NaN, which never equals itself, so a plain comparison would fail on rows
// where both sides rightly have no value.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Robust, PredictsBeforeLearning) {
  kc::RobustCfg c = base_cfg();
  c.decay = kc::Decay::halflife(kInf);
  // The first solve does not wait for this cadence: two rows of step 1 bring the clock to 2 at
  // most, short of 2.5, yet row 1 solves because min_periods is reached.
  c.solve_every = 2.5;
  c.min_periods = 2;
  kc::Robust m = build(c);
  std::vector<double> out, scored;
  const auto rows = linear_rows(8, 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The copy gives the state before the row, so its score and its w_raw are what learn must
    // return for that row.
    const kc::Robust before = m;
    before.score(rows[i].x, scored);
    EXPECT_EQ(m.learn(rows[i].x, rows[i].y, 1.0, 1.0, out), before.w_raw) << i;
    EXPECT_TRUE(same(out[0], scored[0])) << i;
    // Row 1 brings w_raw to min_periods and triggers the first solve, yet
    // is itself predicted with no coefficients.
    EXPECT_EQ(std::isnan(out[0]), i <= 1) << i;
    EXPECT_EQ(m.beta.has_value(), i >= 1) << i;
  }
}

TEST(Robust, SolveTriggers) {
  struct Case {
    const char* what;
    std::function<void(kc::RobustCfg&)> edit;
    std::vector<std::uint32_t> since;  // rows_since_solve after each row
  };
  // A 0 means that the row itself solved. Under a cadence of 2 with unit steps, row 0 waits, row 1
  // solves on reaching min_periods, row 2 is one unit later and waits, row 3 is two units later
  // and solves, and row 4 waits.
  const std::vector<Case> cases = {
      {"every row when solve_every is 0", [](kc::RobustCfg& c) { c.solve_every = 0; }, {0, 0, 0, 0, 0}},
      {"max_rows_between_solves 0 forces every row",
       [](kc::RobustCfg& c) {
         // A cadence of 1e9 is never reached in five rows, so the solves seen come from the row
         // limit.
         c.solve_every = 1e9;
         c.max_rows_between_solves = 0;
       },
       {0, 0, 0, 0, 0}},
      {"clock cadence, first solve at min_periods",
       [](kc::RobustCfg& c) { c.solve_every = 2; }, {1, 0, 1, 0, 1}},
      {"forced after 3 rows",
       [](kc::RobustCfg& c) {
         // Row 1 makes the first solve through min_periods. Rows 2 and 3 then count 1 and 2, and
         // row 4 is the third since that solve, so the limit forces the next one.
         c.solve_every = 1e9;
         c.max_rows_between_solves = 3;
       },
       {1, 0, 1, 2, 0}},
      {"weight share of w_raw",
       [](kc::RobustCfg& c) {
         // A solve falls due when the weight since the last one reaches 0.4 of w_raw. Row 0 has 1
         // against 0.4 and row 1 has 1 against 0.8, so both solve, even before min_periods; row 2
         // has 1 against 1.2 and waits; row 3 has 2 against 1.6 and solves; row 4 has 1 against 2
         // and waits.
         c.solve_every = 1e9;
         c.solve_share = 0.4;
       },
       {0, 0, 1, 0, 1}},
  };
  for (const Case& k : cases) {
    kc::RobustCfg c = base_cfg();
    c.min_periods = 2;
    c.decay = kc::Decay::halflife(kInf);
    k.edit(c);
    kc::Robust m = build(c);
    std::vector<double> out;
    const auto rows = linear_rows(5, 1);
    std::vector<std::uint32_t> since;
    for (const Row& r : rows) {
      m.learn(r.x, r.y, 1.0, 1.0, out);
      since.push_back(m.rows_since_solve);
    }
    EXPECT_EQ(since, k.since) << k.what;
  }
}

TEST(Robust, ZeroWeightAndMissingTargetOnlyAge) {
  kc::RobustCfg c = base_cfg();
  c.n_targets = 2;
  // A half-life of 1 with a step of 1 gives a factor of exactly 0.5, so the halved values below
  // can be compared for equality.
  c.decay = kc::Decay::halflife(1);
  kc::Robust m = build(c);
  std::vector<double> out;
  for (const Row& r : linear_rows(20, 3))
    if (r.y[1]) m.learn(r.x, r.y, r.dt, r.w, out);
  // The scale must be above 0 first, or the checks that it stays unchanged would just compare
  // zeros.
  ASSERT_GT(m.sig2[0], 0.0);

  const kc::Robust before = m;
  const Y both = {1.0, 2.0};
  m.learn(std::vector<double>{1, 1}, both, 1, 0.0, out);
  EXPECT_EQ(m.w_raw, before.w_raw * 0.5);
  EXPECT_EQ(m.sig2, before.sig2);
  for (std::size_t t = 0; t < 2; ++t) {
    // Weights halve, but the means, co-moments, cross moments and `sig2` are averages over those
    // weights, so ageing every row alike leaves them as they were.
    EXPECT_EQ(m.cov[t].w_sum, before.cov[t].w_sum * 0.5);
    EXPECT_EQ(m.cov[t].m, before.cov[t].m);
    EXPECT_EQ(m.cov[t].c, before.cov[t].c);
    EXPECT_EQ(m.wj[t], before.wj[t] * 0.5);
    EXPECT_EQ(m.wsig[t], before.wsig[t] * 0.5);
    EXPECT_EQ(m.cross[t], before.cross[t]);
  }

  const kc::Robust mid = m;
  const Y second_missing = {1.0, std::nullopt};
  m.learn(std::vector<double>{1, 1}, second_missing, 1, 2.0, out);
  // The row's weight 2 enters w_raw although one target is missing. Per target it counts only
  // where a value is present: wobs[0] gains 2, while the second target's weights merely halve.
  EXPECT_EQ(m.w_raw, mid.w_raw * 0.5 + 2.0);
  EXPECT_EQ(m.cov[1].w_sum, mid.cov[1].w_sum * 0.5);
  EXPECT_EQ(m.cov[1].m, mid.cov[1].m);
  EXPECT_EQ(m.wobs[1], mid.wobs[1] * 0.5);
  EXPECT_EQ(m.wj[1], mid.wj[1] * 0.5);
  EXPECT_EQ(m.sig2[1], mid.sig2[1]);
  EXPECT_EQ(m.wobs[0], mid.wobs[0] * 0.5 + 2.0);
  EXPECT_NE(m.cov[0].m, mid.cov[0].m);
}

TEST(Robust, ConstantColumnIsLeftOutOfAStandardisedSolve) {
  kc::RobustCfg c = base_cfg();
  c.standardize = true;
  kc::Robust m = build(c);
  std::vector<double> out;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> nd(0, 1);
  for (int i = 0; i < 50; ++i) {
    // The second feature is 4 in every row, so it has no spread to scale by and, with ridge 0,
    // could not be told apart from the intercept.
    const std::vector<double> x = {nd(rng), 4.0};
    const Y y = {2 + 3 * x[0]};
    m.learn(x, y, 1, 1, out);
  }
  ASSERT_TRUE(m.beta);
  // The constant column gets a coefficient of 0 and the intercept comes out at the true 2. No
  // failed solve is counted, which shows that the column was left out instead of making the system
  // break down.
  EXPECT_EQ((*m.beta)[0][2], 0.0);
  EXPECT_NEAR((*m.beta)[0][1], 3.0, 1e-6);
  EXPECT_NEAR((*m.beta)[0][0], 2.0, 1e-6);
  EXPECT_EQ(m.solve_failures, 0u);
}

TEST(Robust, QuantileInsideTheBandAtTheMedianKeepsTheTarget) {
  // tau = 0.5 shifts a working target inside the band by 0: the model then
  // learns exactly like huber with an infinite delta while no row leaves the band.
  kc::RobustCfg cq = base_cfg(kc::QuantileLoss{0.5});
  cq.quantile_eps = 1e6;  // a band wide enough to hold every row
  kc::RobustCfg ch = base_cfg(kc::HuberLoss{kInf});
  kc::Robust q = build(cq), h = build(ch);
  std::vector<double> a, b;
  for (const Row& r : linear_rows(60, 9)) {
    q.learn(r.x, r.y, r.dt, r.w, a);
    h.learn(r.x, r.y, r.dt, r.w, b);
  }
  // Equality is exact, not within a tolerance, so both losses must feed the same working targets
  // and weights into the same sums on each of the 60 rows.
  EXPECT_EQ(q.beta, h.beta);
  EXPECT_EQ(q.cross, h.cross);
}

// ---- restore ---------------------------------------------------------------

kc::Robust trained() {
  // Two targets with a gap in the second give every per-target list two entries for the restore
  // cases to shorten or lengthen. The fixed seed makes each call return the same model.
  kc::RobustCfg c = base_cfg(kc::QuantileLoss{0.3});
  c.n_targets = 2;
  kc::Robust m = build(c);
  std::vector<double> out;
  for (const Row& r : linear_rows(30, 12)) m.learn(r.x, r.y, r.dt, r.w, out);
  return m;
}

TEST(RobustRestore, RefusesCorruptedStates) {
  const std::string shape = "robust: the accumulators have the wrong shape";
  const auto invalid = [](std::string s) { return kc::StateError::invalid(std::move(s)); };
  using Case = model_tests::RestoreCase<kc::Robust>;
  // Two absences are accepted: `beta`, which a model has not got before its first solve, and
  // `ybar_lo`. The remaining per-target lists must have exactly one entry per target, and the
  // accumulators, cross moments and coefficients must also have the full width.
  const std::vector<Case> cases = {
      {"as saved", false, 20, [](kc::Robust&) {}, std::nullopt},
      {"oldest schema, no beta yet", false, 14, [](kc::Robust& m) { m.beta.reset(); }, std::nullopt},
      {"no compensation terms", false, 20, [](kc::Robust& m) { m.ybar_lo.clear(); }, std::nullopt},
      {"schema 13", false, 13, [](kc::Robust&) {}, kc::StateError::schema(13)},
      {"schema 21", false, 21, [](kc::Robust&) {}, kc::StateError::schema(21)},
      {"one accumulator missing", false, 20, [](kc::Robust& m) { m.cov.pop_back(); }, invalid(shape)},
      {"accumulator of other width", false, 20, [](kc::Robust& m) { m.cov[1] = kc::EwCov::make(2); }, invalid(shape)},
      {"accumulator means short", false, 20, [](kc::Robust& m) { m.cov[0].m.pop_back(); }, invalid(shape)},
      {"accumulator co-moments long", false, 20, [](kc::Robust& m) { m.cov[1].c.push_back(0); }, invalid(shape)},
      {"cross short", false, 20, [](kc::Robust& m) { m.cross[1].pop_back(); }, invalid(shape)},
      {"cross missing a target", false, 20, [](kc::Robust& m) { m.cross.pop_back(); }, invalid(shape)},
      {"wj short", false, 20, [](kc::Robust& m) { m.wj.pop_back(); }, invalid(shape)},
      {"wobs long", false, 20, [](kc::Robust& m) { m.wobs.push_back(1); }, invalid(shape)},
      {"ybar short", false, 20, [](kc::Robust& m) { m.ybar.pop_back(); }, invalid(shape)},
      {"sig2 empty", false, 20, [](kc::Robust& m) { m.sig2.clear(); }, invalid(shape)},
      {"wsig short", false, 20, [](kc::Robust& m) { m.wsig.pop_back(); }, invalid(shape)},
      {"beta of one target", false, 20, [](kc::Robust& m) { m.beta->pop_back(); }, invalid(shape)},
      {"beta vector short", false, 20, [](kc::Robust& m) { (*m.beta)[0].pop_back(); }, invalid(shape)},
      {"feature count whose width wraps to 0", false, 20,
       [](kc::Robust& m) {
         // The largest 64-bit count plus the intercept wraps to a width of 0. The accumulators and
         // cross lists are emptied to match that width, so the shape error has to come from
         // elsewhere than their lengths.
         m.cfg.n_features = std::numeric_limits<std::uint64_t>::max();
         for (auto& a : m.cov) a = kc::EwCov::make(0);
         for (auto& v : m.cross) v.clear();
         m.beta.reset();
       },
       invalid(shape)},
      {"configuration refused again", false, 20, [](kc::Robust& m) { m.cfg.loss = kc::QuantileLoss{1.5}; },
       invalid("quantile must be in (0, 1)")},
  };
  model_tests::expect_restore_table<kc::Robust>(
      cases, [](bool) { return trained(); },
      [](const kc::Robust& restored, const kc::Robust& saved) {
        // learn changes the model and `restored` is const, so the test works on a copy, and
        // compares it with the saved state before any row is learned.
        kc::Robust back = restored;
        EXPECT_EQ(back, saved);
        // The restored model learns on; a missing ybar_lo is created on first use.
        std::vector<double> out;
        for (const Row& row : linear_rows(5, 30)) back.learn(row.x, row.y, row.dt, row.w, out);
        EXPECT_EQ(back.ybar_lo.size(), 2u);
      });
}

TEST(RobustRestore, RestoredModelContinuesExactly) {
  kc::Robust live = trained();
  kc::Robust back = kc::Robust::from_state(20, live).value();
  std::vector<double> a, b;
  for (const Row& r : linear_rows(40, 31)) {
    live.learn(r.x, r.y, r.dt, r.w, a);
    back.learn(r.x, r.y, r.dt, r.w, b);
    // This comparison needs finite predictions, since NaN would not equal NaN; the 30 training
    // rows have already carried both models past min_periods.
    EXPECT_EQ(a, b);
  }
  // Equal predictions could hide a difference in the moments or solve counters, so the whole
  // states are compared as well.
  EXPECT_EQ(live, back);
}

}  // namespace

namespace {

// The same bits as the shared kernels' jittered factor and solve, at every
// width the fixed path takes: well conditioned, singular (jitter needed),
// indefinite and NaN systems (every attempt fails).
TEST(RobustSmallSolve, MatchesTheSharedKernelsToTheBit) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> nd;
  enum Shape { kPlain, kSingular, kIndefinite, kNaNEntry };
  // The widths run one past the limit: 16 is the last with a fixed solver, and 17 checks that none
  // is offered.
  for (std::size_t n = 1; n <= 17; ++n) {
    for (Shape shape : {kPlain, kSingular, kIndefinite, kNaNEntry}) {
      // A = B B^T, B of n x r: of rank r < n when singular.
      const std::size_t r = shape == kSingular ? (n + 1) / 2 : n + 2;
      std::vector<double> b(n * r);
      for (double& v : b) v = nd(rng);
      std::vector<double> a(n * n, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t k = 0; k < r; ++k) a[i * n + j] += b[i * r + k] * b[j * r + k];
      // At n = 1 the first and last column are the same one, so there is nothing to repeat. For
      // larger n the column and then the row are copied, which keeps the matrix symmetric, with
      // a[0] in the last corner.
      if (shape == kSingular && n > 1) {
        // The last column repeats the first: singular to the bit.
        for (std::size_t i = 0; i < n; ++i) a[i * n + n - 1] = a[i * n];
        for (std::size_t j = 0; j < n; ++j) a[(n - 1) * n + j] = a[j];
      }
      // The last diagonal entry is far too negative for the jitter to lift above 0, so each
      // attempt must fail.
      if (shape == kIndefinite) a[(n - 1) * n + n - 1] = -1e6;
      // Just the entry in the lower triangle is set and its mirror keeps a number; at n = 1 it is
      // the diagonal itself.
      if (shape == kNaNEntry) a[(n / 2) * n] = kNaN;
      std::vector<double> rhs(n);
      for (double& v : rhs) v = nd(rng);
      const std::string what = "n=" + std::to_string(n) + " shape " + std::to_string(shape);

      kc::JitteredCholesky fac;
      // The shared kernel decides whether the system can be solved at all, and the fixed solver
      // must agree on that before any entry is compared.
      const bool want_ok = kc::solve_jittered_into(a, n, fac);
      std::vector<double> want = rhs;
      if (want_ok) fac.solve_rhs(want, 1);

      const kc::SmallSolve small = kc::small_solve_for(n);
      if (n > 16) {
        EXPECT_EQ(small, nullptr) << what;
        continue;
      }
      ASSERT_NE(small, nullptr) << what;
      std::vector<double> got = rhs;
      // 99 is a marker value: if a successful solve did not write the attempt, the comparison with
      // the shared kernel's count would show it.
      std::uint32_t attempt = 99;
      ASSERT_EQ(small(a.data(), got.data(), attempt), want_ok) << what;
      // After an agreed failure neither the attempt nor the solution is compared, so nothing may
      // be relied on in them.
      if (!want_ok) continue;
      EXPECT_EQ(attempt, fac.attempt) << what;
      // Comparing bit patterns is stricter than `==`, which takes 0.0 and -0.0 as equal.
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << what << " entry " << i;
    }
  }
}

// The unscaled system (every column active at scale 1) built from the
// moments and solved at a fixed width, against the same system built in full
// and solved by the shared kernels: the same bits, with and without an
// intercept, and the failure when no jitter step factors.
TEST(RobustSmallSolve, UnscaledSystemsMatchTheGeneralBuildToTheBit) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> nd;
  for (bool lead : {true, false}) {
    for (std::size_t n = 1; n <= 17; ++n) {
      for (bool broken : {false, true}) {
        // The moments have a column for the intercept when there is one, but the solved system
        // does not: n = 3 with an intercept means P = 4, and the active columns start at offset 1.
        const std::size_t P = n + (lead ? 1 : 0);
        // Three more columns than rows give a product of full rank, so the co-moments are positive
        // definite until the broken case spoils one entry.
        std::vector<double> b(P * (P + 3));
        for (double& v : b) v = nd(rng);
        std::vector<double> c(P * P, 0.0), m(P), cr(P);
        for (std::size_t i = 0; i < P; ++i)
          for (std::size_t j = 0; j < P; ++j)
            for (std::size_t k = 0; k < P + 3; ++k) c[i * P + j] += b[i * (P + 3) + k] * b[j * (P + 3) + k];
        for (double& v : m) v = nd(rng);
        for (double& v : cr) v = nd(rng);
        // This is the last diagonal entry of the moments and, with or without an intercept, also
        // the last pivot of the solved system, so the failure comes only after the earlier columns
        // have factored.
        if (broken) c[(P - 1) * P + P - 1] = kNaN;
        const double ybar = nd(rng), ridge = 1e-6;
        const std::size_t o = lead ? 1 : 0;
        const std::string what = "n=" + std::to_string(n) + (lead ? " with" : " without") + " intercept" +
                                 (broken ? ", NaN pivot" : "");

        std::vector<double> a(n * n), want(n);
        for (std::size_t i = 0; i < n; ++i) {
          // With an intercept the system is the centred block: for n = 3 its first entry is c[1 *
          // 4 + 1] = c[5]. Without one, the means are added back as m[i] * m[j] and m[i] * ybar,
          // since the fit must then pass through the origin. The ridge goes on the active columns
          // alone, so an intercept is not shrunk.
          for (std::size_t j = 0; j < n; ++j)
            a[i * n + j] = lead ? c[(o + i) * P + o + j] : m[i] * m[j] + c[i * P + j];
          a[i * n + i] += ridge;
          want[i] = lead ? cr[o + i] : m[i] * ybar + cr[i];
        }
        kc::JitteredCholesky fac;
        const bool want_ok = kc::solve_jittered_into(a, n, fac);
        if (want_ok) fac.solve_rhs(want, 1);

        const kc::UnscaledSolve fixed = kc::unscaled_solve_for(n, lead);
        if (n > 16) {
          EXPECT_EQ(fixed, nullptr) << what;
          continue;
        }
        ASSERT_NE(fixed, nullptr) << what;
        // The output has the full width P, and the solver writes the active coefficients from
        // offset `o` on. The intercept's own place is not compared here.
        std::vector<double> out(P, 0.0);
        std::uint32_t attempt = 99;
        ASSERT_EQ(fixed(c.data(), m.data(), cr.data(), ybar, ridge, out.data(), attempt), want_ok) << what;
        if (!want_ok) continue;
        EXPECT_EQ(attempt, fac.attempt) << what;
        for (std::size_t i = 0; i < n; ++i)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out[o + i]), std::bit_cast<std::uint64_t>(want[i]))
              << what << " entry " << i;
      }
    }
  }
}

}  // namespace
