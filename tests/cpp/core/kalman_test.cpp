/*
 * Exercises the Kalman regression model through its public state: which configurations and saved
 * states it refuses, how it predicts and learns, and whether its arithmetic agrees with an
 * independent long double filter defined here. Models are configured from base_cfg with a few
 * fields edited, and the longer runs feed them seeded rows from drifting_rows. For each row, learn
 * writes the prediction made before that row's targets are absorbed, so it can be compared with
 * score or with the reference's forecast. The restore tests take a trained model through to_wire,
 * alter the saved form, and expect either a specific error or an identical model back.
 */
#include "core/regression/kalman.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model_test_support.h"

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Y = std::vector<std::optional<double>>;

// Three features plus the intercept give a width of 4, which is the length the per-column lists in
// the tests must match unless a test changes n_features or add_intercept. Lists of length 1 apply
// to the whole width. With revert_halflife at infinity the coefficients do not shrink over time,
// so a test that wants reversion has to ask for it.
kc::KalmanCfg base_cfg() {
  kc::KalmanCfg c;
  c.n_features = 3;
  c.n_targets = 1;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(50);
  c.halflife = {20};
  c.p0 = 1.0;
  c.min_periods = 0;
  c.revert_halflife = {kInf};
  return c;
}

kc::Kalman build(const kc::KalmanCfg& c) { return model_tests::build_or_fail<kc::Kalman>(c); }

// Pairs each edit of the base configuration with the exact message expected, or nullopt when it
// must pass. The NaN entries matter because a check written as "value <= 0" is false for NaN and
// would let it through. The last entry breaks two rules at once and fixes which one is reported
// first.
TEST(KalmanCfg, CheckRefusesInRuleOrder) {
  using Case = model_tests::CfgRule<kc::KalmanCfg>;
  const std::vector<Case> cases = {
      {"valid", [](kc::KalmanCfg&) {}, std::nullopt},
      {"no features", [](kc::KalmanCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
      {"no targets", [](kc::KalmanCfg& c) { c.n_targets = 0; }, "n_features and n_targets must be >= 1"},
      {"halflife of 2 for d = 4", [](kc::KalmanCfg& c) { c.halflife = {1, 2}; },
       "kalman: halflife must have length 1 or 4"},
      {"halflife per column", [](kc::KalmanCfg& c) { c.halflife = {1, 2, 3, kInf}; }, std::nullopt},
      {"halflife 0", [](kc::KalmanCfg& c) { c.halflife = {0}; }, "kalman: halflife values must be > 0 (inf pins)"},
      {"halflife NaN", [](kc::KalmanCfg& c) { c.halflife = {kNaN}; },
       "kalman: halflife values must be > 0 (inf pins)"},
      {"halflife inf", [](kc::KalmanCfg& c) { c.halflife = {kInf}; }, std::nullopt},
      {"q given, halflife not looked at",
       [](kc::KalmanCfg& c) {
         // Two half-lives would be refused for width 4, as an earlier entry shows. Here an
         // explicit q replaces the noise derived from them, so their length must not matter.
         c.halflife = {1, 2};
         c.q = std::vector<double>{0, 0.1, 0, 0};
       },
       std::nullopt},
      {"q of wrong length", [](kc::KalmanCfg& c) { c.q = std::vector<double>{0.1}; }, "kalman: q must have length 4"},
      {"q negative", [](kc::KalmanCfg& c) { c.q = std::vector<double>{0, -1e-9, 0, 0}; },
       "kalman: q values must be >= 0"},
      {"revert of 2", [](kc::KalmanCfg& c) { c.revert_halflife = {1, 2}; },
       "kalman: revert_halflife must have length 1 or 4"},
      {"revert 0", [](kc::KalmanCfg& c) { c.revert_halflife = {0}; },
       "kalman: revert_halflife values must be > 0 (inf = random walk)"},
      {"revert inf", [](kc::KalmanCfg& c) { c.revert_halflife = {kInf}; }, std::nullopt},
      {"p0 0", [](kc::KalmanCfg& c) { c.p0 = 0; }, "kalman: p0 must be > 0"},
      {"p0 NaN", [](kc::KalmanCfg& c) { c.p0 = kNaN; }, "kalman: p0 must be > 0"},
      {"obs_var 0", [](kc::KalmanCfg& c) { c.obs_var = 0.0; }, "kalman: obs_var must be > 0"},
      {"halflife before revert", [](kc::KalmanCfg& c) { c.halflife = {0}; c.revert_halflife = {0}; },
       "kalman: halflife values must be > 0 (inf pins)"},
  };
  model_tests::expect_cfg_rules<kc::Kalman>(base_cfg(), cases, model_tests::BuildPassing::yes);
}

// With two features and an intercept the width is 3, so each covariance is nine row-major entries
// with p0 on the diagonal. Coefficients and residual variances stay per target even though the
// covariance may be shared.
TEST(Kalman, BuildsOneCovariancePerTargetOrOneShared) {
  kc::KalmanCfg c = base_cfg();
  c.n_features = 2;
  c.n_targets = 3;
  c.p0 = 2;
  c.share_p = true;
  EXPECT_EQ(build(c).p.size(), 1u);
  c.share_p = false;
  kc::Kalman m = build(c);
  ASSERT_EQ(m.p.size(), 3u);
  EXPECT_EQ(m.p[0], (std::vector<double>{2, 0, 0, 0, 2, 0, 0, 0, 2}));
  EXPECT_EQ(m.beta, std::vector<std::vector<double>>(3, std::vector<double>(3, 0.0)));
  EXPECT_EQ(m.stats.k, 3u);
  EXPECT_EQ(m.sig2, std::vector<double>(3, 0.0));
}

TEST(Kalman, CoefMapsScaledCoefficientsBackToRawUnits) {
  kc::KalmanCfg c = base_cfg();
  c.n_features = 2;
  c.standardize = true;
  kc::Kalman m = build(c);
  // Before any row the scaler's variances are zero. The mapping must still give plain zeros, since
  // a 0/0 here would produce NaN and fail the comparison.
  EXPECT_EQ(m.coef(), (std::vector<std::vector<double>>{{0, 0, 0}}));
  // Column 0 is the intercept, with mean 1 and variance 0. Both features have variance 1, so the
  // slopes 2 and 3 are unchanged, while the intercept absorbs the centring: 5 - 2*1 - 3*10 = -27.
  m.stats.m = {1, 1, 10};
  m.stats.c = {0, 1, 1};
  m.beta = {{5, 2, 3}};
  EXPECT_EQ(m.coef(), (std::vector<std::vector<double>>{{-27, 2, 3}}));
  // With standardising off, beta is already in raw units and must come back untouched, whatever
  // the scaler holds.
  m.cfg.standardize = false;
  EXPECT_EQ(m.coef(), m.beta);
}

// ---- A textbook linear-Gaussian Kalman filter as the reference ----------

using LD = long double;
using Mat = std::vector<LD>;  // d*d row-major

// One target's filter, kept in long double so that its own rounding stays small against the
// tolerances used below. For each row the caller runs transition, then add_noise, then forecast,
// and calls measure only if the target was observed with positive weight. It works on raw
// regressors, so it matches a model that does not standardise.
struct TextbookFilter {
  std::size_t d;
  std::vector<LD> beta;
  Mat P;

  LD forecast(const std::vector<double>& h) const {
    LD s = 0;
    for (std::size_t k = 0; k < d; ++k) s += h[k] * beta[k];
    return s;
  }
  // Transition x <- F x with F diagonal; covariance F P F^T + Q.
  void transition(const std::vector<double>& f) {
    for (std::size_t k = 0; k < d; ++k) beta[k] *= f[k];
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) P[i * d + j] *= static_cast<LD>(f[i]) * f[j];
  }
  // Noise goes on the diagonal only, because the columns are taken to drift independently. It must
  // follow transition: added earlier, it would itself be scaled by the squared reversion factor.
  void add_noise(const std::vector<LD>& q) {
    for (std::size_t k = 0; k < d; ++k) P[k * d + k] += q[k];
  }
  // Measurement y = h x + v, v ~ N(0, R); Joseph-form covariance update.
  void measure(const std::vector<double>& h, double y, LD R) {
    // P times h is computed once and serves both the innovation variance S = R + h'Ph and the gain
    // K = Ph / S.
    std::vector<LD> Ph(d, 0);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) Ph[i] += P[i * d + j] * h[j];
    LD S = R;
    for (std::size_t i = 0; i < d; ++i) S += h[i] * Ph[i];
    std::vector<LD> K(d);
    for (std::size_t i = 0; i < d; ++i) K[i] = Ph[i] / S;
    // The residual is taken before beta moves. Inside the update loop, forecast would mix old and
    // new coefficients.
    const LD e = y - forecast(h);
    for (std::size_t i = 0; i < d; ++i) beta[i] += K[i] * e;
    Mat A(d * d);  // I - K h^T
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) A[i * d + j] = (i == j ? 1 : 0) - K[i] * h[j];
    // Forms A P A' + K R K', which keeps P symmetric and non-negative for any gain. In one
    // dimension with P = 2, h = 1 and R = 0.7, the gain is 2/2.7 = 0.741 and the new P is 0.259^2
    // * 2 + 0.741^2 * 0.7 = 0.519, the same as 2 * 0.7 / 2.7.
    Mat AP(d * d, 0), out(d * d, 0);
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j)
        for (std::size_t k = 0; k < d; ++k) AP[i * d + j] += A[i * d + k] * P[k * d + j];
    for (std::size_t i = 0; i < d; ++i)
      for (std::size_t j = 0; j < d; ++j) {
        for (std::size_t k = 0; k < d; ++k) out[i * d + j] += AP[i * d + k] * A[j * d + k];
        out[i * d + j] += K[i] * R * K[j];
      }
    P = out;
  }
};

using model_tests::Row;

// Generates a repeatable sequence for a given seed within one standard library;
// std::normal_distribution may give other values elsewhere, so tests should rely on relations
// between results and not on literal outputs. Targets share their slopes and differ in intercept,
// b[0] for the first and 2 * b[0] for the second.
std::vector<Row> drifting_rows(std::size_t n, std::size_t nf, std::size_t nt, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0, 1);
  std::vector<double> b(nf + 1);
  for (double& v : b) v = nd(rng);
  // The zero step covers rows that arrive at the same time, where neither decay nor noise should
  // accrue.
  const double dts[] = {0.5, 1, 2, 0, 3};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    for (std::size_t k = 0; k < nf; ++k) r.x.push_back(1.5 * nd(rng) + 0.5 * static_cast<double>(k));
    // The true coefficients take a small random step on each row, before the targets are formed,
    // so the model has real drift to follow.
    for (double& v : b) v += 0.05 * nd(rng);
    for (std::size_t t = 0; t < nt; ++t) {
      double y = b[0] * (1 + static_cast<double>(t));
      for (std::size_t k = 0; k < nf; ++k) y += b[k + 1] * r.x[k];
      r.y.push_back(y + 0.3 * nd(rng));
    }
    // The gaps recur with periods 7, 9 and 11 against a time step of period 5, so missing targets
    // and zero weights meet different step lengths as the run goes on. The second target is
    // dropped only when there is one.
    if (i % 7 == 3 && nt > 1) r.y[1] = std::nullopt;
    if (i % 9 == 5) r.y[0] = std::nullopt;
    r.dt = dts[i % 5];
    // Other rows cycle through weights 0.5, 0.75, 1 and 1.25, so the scaling of observation noise
    // by weight is exercised too.
    r.w = i % 11 == 6 ? 0.0 : 0.5 + 0.25 * static_cast<double>(i % 4);
    rows.push_back(r);
  }
  return rows;
}

// The tolerance is relative for large values and absolute near zero: with rel = 1e-9, a wanted 100
// allows about 1.01e-7 and a wanted 0 allows 1e-9.
void near(double got, LD want, double rel, const std::string& what) {
  const double w = static_cast<double>(want);
  EXPECT_NEAR(got, w, rel * (1 + std::fabs(w))) << what;
}

// Fixing obs_var removes the estimated residual variance from the model, so each step has a closed
// form the reference can repeat. Each case runs 300 rows and compares predictions along the way,
// then the final coefficients and the first covariance.
TEST(Kalman, FixedObservationVarianceMatchesTextbookFilter) {
  struct Case {
    const char* what;
    std::function<void(kc::KalmanCfg&)> edit;
  };
  const std::vector<Case> cases = {
      {"per-column drift, pinned intercept, reversion",
       [](kc::KalmanCfg& c) {
         c.halflife = {kInf, 20, 40};
         c.revert_halflife = {kInf, 100, 30};
       }},
      {"explicit process noise, no intercept, lam decay",
       [](kc::KalmanCfg& c) {
         // Dropping the intercept leaves a width of 2, which is why q has two entries. The
         // half-life list can be empty because q takes its place, both in the model and in the
         // reference loop below.
         c.add_intercept = false;
         c.decay = kc::Decay::lam(0.97);
         c.q = std::vector<double>{0.01, 0.002};
         c.halflife = {};
       }},
      {"one covariance shared by the targets",
       [](kc::KalmanCfg& c) {
         c.share_p = true;
         c.halflife = {30};
         c.revert_halflife = {60};
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    kc::KalmanCfg c = base_cfg();
    c.n_features = 2;
    c.n_targets = 2;
    c.obs_var = 0.7;
    c.p0 = 2.0;
    cs.edit(c);
    kc::Kalman m = build(c);
    const std::size_t d = c.width();
    const std::size_t T = c.n_targets;
    const std::size_t nf = c.n_features;

    std::vector<TextbookFilter> ref(T, TextbookFilter{d, std::vector<LD>(d, 0), Mat(d * d, 0)});
    for (auto& f : ref)
      for (std::size_t k = 0; k < d; ++k) f.P[k * d + k] = c.p0;
    // In the shared case this holds the one matrix between rows and between targets; each ref[t].P
    // is then only a working copy.
    Mat shared = ref[0].P;

    std::vector<double> out;
    const auto rows = drifting_rows(300, nf, T, 7);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::vector<double> h;
      if (c.add_intercept) h.push_back(1.0);
      h.insert(h.end(), r.x.begin(), r.x.end());
      std::vector<double> f(d, 1.0);
      std::vector<LD> q(d, 0);
      for (std::size_t k = 0; k < d; ++k) {
        const double rh = c.revert_halflife.size() == 1 ? c.revert_halflife[0] : c.revert_halflife[k];
        // A coefficient halves after each reversion half-life, so dt = 3 with a half-life of 30
        // gives 2^-0.1, about 0.933. An infinite half-life keeps the factor at exactly 1.
        if (std::isfinite(rh)) f[k] = std::pow(2.0, -r.dt / rh);
        if (c.q) {
          q[k] = static_cast<LD>((*c.q)[k]) * r.dt;
        } else {
          const double hl = c.halflife.size() == 1 ? c.halflife[0] : c.halflife[k];
          // Noise variance is obs_var * (ln 2 / half-life)^2 * dt. For a half-life of 20, obs_var
          // 0.7 and dt 2 that is about 0.00168. An infinite half-life leaves q at 0, which pins
          // the column.
          if (std::isfinite(hl)) q[k] = static_cast<LD>(*c.obs_var) * std::pow(std::log(2.0L) / hl, 2) * r.dt;
        }
      }
      // A shared matrix transitions and takes the noise once per row.
      for (std::size_t t = 0; t < T; ++t) {
        if (c.share_p) ref[t].P = t == 0 ? shared : ref[0].P;
        if (c.share_p && t > 0) {
          // Target 0 has already moved the shared matrix for this row. Later targets still need
          // their own beta reverted, so transition runs and the matrix it scaled a second time is
          // put back.
          const Mat keep = ref[t].P;
          ref[t].transition(f);
          ref[t].P = keep;
        } else {
          ref[t].transition(f);
          ref[t].add_noise(q);
        }
      }
      if (c.share_p) shared = ref[0].P;
      std::vector<LD> want(T);
      // Forecasts for the whole row are taken before any measurement, because learn's output must
      // not depend on the row's own targets.
      for (std::size_t t = 0; t < T; ++t) want[t] = ref[t].forecast(h);
      for (std::size_t t = 0; t < T; ++t) {
        if (!r.y[t] || !(r.w > 0)) continue;
        // Observed targets update the shared matrix in turn, so the second one starts from the
        // covariance the first has already reduced. Changing the target order would change the
        // result.
        if (c.share_p) ref[t].P = shared;
        // Weight divides the observation variance: at obs_var 0.7, a row of weight 0.5 is measured
        // with R = 1.4. The check above keeps a zero weight from reaching this division.
        ref[t].measure(h, *r.y[t], static_cast<LD>(*c.obs_var) / r.w);
        if (c.share_p) shared = ref[t].P;
      }

      m.learn(r.x, r.y, r.dt, r.w, out);
      if (i >= 12)  // every target has been observed by then
        for (std::size_t t = 0; t < T; ++t) near(out[t], want[t], 1e-9, "prediction row " + std::to_string(i));
    }
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t k = 0; k < d; ++k) near(m.beta[t][k], ref[t].beta[k], 1e-9, "beta");
    const Mat& P0 = c.share_p ? shared : ref[0].P;
    for (std::size_t k = 0; k < d * d; ++k) near(m.p[0][k], P0[k], 1e-9, "P");
  }
}

TEST(Kalman, UnreadyModelLearnsWithUnitObservationVariance) {
  // Never ready: sig2 is never fed, so R stays at its fallback of 1.
  kc::KalmanCfg c = base_cfg();
  // No finite weight reaches an infinite threshold, so both models report NaN throughout while
  // their coefficients still learn. Setting obs_var to 1 on the second states the expected
  // fallback outright, and the states must then agree exactly.
  c.min_periods = kInf;
  kc::Kalman est = build(c);
  c.obs_var = 1.0;
  kc::Kalman fixed = build(c);
  std::vector<double> a, b;
  for (const Row& r : drifting_rows(40, 3, 1, 3)) {
    est.learn(r.x, r.y, r.dt, r.w, a);
    fixed.learn(r.x, r.y, r.dt, r.w, b);
    EXPECT_TRUE(std::isnan(a[0]));
  }
  EXPECT_EQ(est.beta, fixed.beta);
  EXPECT_EQ(est.p, fixed.p);
  EXPECT_EQ(est.sig2, std::vector<double>{0.0});
  EXPECT_EQ(est.wsig, std::vector<double>{0.0});
}

TEST(Kalman, LearnsResidualVarianceOnceReady) {
  kc::KalmanCfg c = base_cfg();
  // With a decay half-life of 50 and unit steps, the weight sum is 1, then 1.99, then 2.96 after
  // successive rows. Readiness is judged on the sum before a row, so the third row still gives NaN
  // and the fourth is the first to predict.
  c.min_periods = 2.5;
  kc::Kalman m = build(c);
  std::vector<double> out;
  const Y y1 = {1.0};
  m.learn(std::vector<double>{1, 2, 3}, y1, 1, 1, out);
  m.learn(std::vector<double>{2, 1, 0}, y1, 1, 1, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(m.sig2[0], 0.0);
  m.learn(std::vector<double>{0, 1, 1}, y1, 1, 1, out);
  EXPECT_TRUE(std::isnan(out[0]));  // w_sum was about 1.99 before the row
  const double w_before = m.stats.w_sum;
  ASSERT_GE(w_before, 2.5);
  std::vector<double> pred;
  // Score uses the same time step as the learn call that follows; with another step the two
  // predictions need not agree.
  m.score(std::vector<double>{1, 1, 1}, 1, pred);
  const Y y2 = {4.0};
  EXPECT_EQ(m.learn(std::vector<double>{1, 1, 1}, y2, 1, 1, out), w_before);
  EXPECT_EQ(out[0], pred[0]);
  // The first residual fed in becomes the whole estimate, with weight 1. Nothing from the unready
  // rows may be left in it.
  EXPECT_DOUBLE_EQ(m.sig2[0], (4.0 - pred[0]) * (4.0 - pred[0]));
  EXPECT_EQ(m.wsig[0], 1.0);
}

TEST(Kalman, ScoreEqualsTheLearnPredictionBitForBit) {
  kc::KalmanCfg c = base_cfg();
  c.n_features = 2;
  c.n_targets = 2;
  c.standardize = true;
  c.revert_halflife = {kInf, 10, 25};
  c.min_periods = 3;
  kc::Kalman m = build(c);
  std::vector<double> scored, learned;
  std::size_t compared = 0;
  for (const Row& r : drifting_rows(120, 2, 2, 11)) {
    // The copy preserves the state before learn changes it, so both calls start from the same
    // point.
    const kc::Kalman before = m;
    const double ws = before.score(r.x, r.dt, scored);
    const double wl = m.learn(r.x, r.y, r.dt, r.w, learned);
    EXPECT_EQ(ws, wl);
    for (std::size_t t = 0; t < 2; ++t) {
      // Comparing bits lets NaN match NaN in the early rows, which ordinary equality would reject,
      // and also tells 0 from -0.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(scored[t]), std::bit_cast<std::uint64_t>(learned[t]));
      if (std::isfinite(learned[t])) ++compared;
    }
  }
  // 120 rows of two targets give 240 comparisons. Requiring more than 200 finite ones stops the
  // test from passing on NaN alone.
  EXPECT_GT(compared, 200u);
}

TEST(Kalman, MissingTargetOrZeroWeightOnlyDecays) {
  kc::KalmanCfg c = base_cfg();
  c.n_targets = 2;
  // A half-life of 1 with a time step of 1 makes the decay factor exactly 0.5, so the checks below
  // can use exact equality.
  c.decay = kc::Decay::halflife(1);
  kc::Kalman m = build(c);
  std::vector<double> out;
  for (const Row& r : drifting_rows(30, 3, 2, 5))
    if (r.y[0] && r.y[1] && r.w > 0) m.learn(r.x, r.y, r.dt, r.w, out);
  // sig2 starts at 0, so without this the later check that it is unchanged could hold for a
  // variance that was never learned.
  ASSERT_GT(m.sig2[1], 0.0);

  for (double w : {1.0, 0.0}) {
    SCOPED_TRACE(w);
    const kc::Kalman before = m;
    const Y y = {w > 0 ? std::optional<double>(2.0) : std::nullopt, std::nullopt};
    const Y ys = {std::nullopt, std::nullopt};
    m.learn(std::vector<double>{0.1, 0.2, 0.3}, w > 0 ? ys : y, 1.0, w, out);
    EXPECT_EQ(m.wj[1], before.wj[1] * 0.5);
    EXPECT_EQ(m.wsig[1], before.wsig[1] * 0.5);
    EXPECT_EQ(m.sig2, before.sig2);
    EXPECT_EQ(m.beta, before.beta);  // no reversion configured
    // The time update still runs.
    EXPECT_GT(m.p[1][5], before.p[1][5]);
    // The model-wide weight sum still takes in the row's weight when no target is present, unlike
    // the per-target wj, which only halves.
    EXPECT_EQ(m.stats.w_sum, before.stats.w_sum * 0.5 + w);
  }
}

// Predicting in scaled units and applying coef() to the raw row must give the same number. The
// zero time step means score looks at the state as learn left it.
TEST(Kalman, StandardisedCoefficientsReproduceThePrediction) {
  for (bool intercept : {true, false}) {
    SCOPED_TRACE(intercept);
    kc::KalmanCfg c = base_cfg();
    c.add_intercept = intercept;
    c.n_features = 2;
    c.standardize = true;
    kc::Kalman m = build(c);
    std::vector<double> out;
    for (const Row& r : drifting_rows(80, 2, 1, 21)) m.learn(r.x, r.y, r.dt, r.w, out);
    const std::vector<double> x = {0.7, 3.1};
    m.score(x, 0, out);
    const auto coef = m.coef()[0];
    double raw = intercept ? coef[0] : 0.0;
    for (std::size_t j = 0; j < 2; ++j) raw += coef[j + (intercept ? 1 : 0)] * x[j];
    EXPECT_NEAR(out[0], raw, 1e-9 * (1 + std::fabs(raw)));
    // Without an intercept the row is scaled by its root mean square, not centred.
    if (!intercept) {
      double want = 0;
      // Mean squared plus variance is the second moment about zero, so a column with mean 3 and
      // variance 16 is divided by 5. Centring would need an intercept to absorb the shift.
      for (std::size_t j = 0; j < 2; ++j)
        want += m.beta[0][j] * x[j] / std::sqrt(m.stats.m[j] * m.stats.m[j] + m.stats.c[j]);
      EXPECT_NEAR(out[0], want, 1e-12 * (1 + std::fabs(want)));
    }
  }
}

TEST(Kalman, InfiniteRevertHalflifeRevertsNothing) {
  kc::KalmanCfg c = base_cfg();
  c.revert_halflife = {kInf, kInf, kInf, kInf};
  kc::Kalman m = build(c);
  // With a row of ones the prediction is the sum 1 + 2 + 3 + 4 = 10, and it must stay exactly 10
  // after a step of 100. The second model steps by one full half-life of 50, which halves the sum
  // to 5.
  m.beta = {{1, 2, 3, 4}};
  m.wj = {1};
  std::vector<double> out;
  m.score(std::vector<double>{1, 1, 1}, 100, out);
  EXPECT_EQ(out[0], 10.0);
  const Y none = {std::nullopt};
  m.learn(std::vector<double>{1, 1, 1}, none, 100, 1, out);
  EXPECT_EQ(m.beta[0], (std::vector<double>{1, 2, 3, 4}));
  c.revert_halflife = {50};
  kc::Kalman r = build(c);
  r.beta = m.beta;
  r.wj = {1};
  r.score(std::vector<double>{1, 1, 1}, 50, out);
  EXPECT_DOUBLE_EQ(out[0], 5.0);
}

// ---- restore ---------------------------------------------------------------

kc::KalmanV3 trained_wire(bool share_p) {
  kc::KalmanCfg c = base_cfg();
  c.n_features = 2;
  c.n_targets = 2;
  c.share_p = share_p;
  c.standardize = true;
  kc::Kalman m = build(c);
  std::vector<double> out;
  for (const Row& r : drifting_rows(25, 2, 2, 9)) m.learn(r.x, r.y, r.dt, r.w, out);
  return m.to_wire();
}

// Each entry names the base state, the schema number, an edit, and the expected error or nullopt.
// Schemas 14 and 20 load while 13 and 21 are refused, which marks both ends of the accepted range.
TEST(KalmanRestore, RefusesCorruptedStates) {
  const std::string shape = "kalman: state has the wrong shape";
  // The base is whether the saved model shares one P matrix.
  using Case = model_tests::RestoreCase<kc::KalmanV3>;
  const auto invalid = [](std::string s) { return kc::StateError::invalid(std::move(s)); };
  const std::vector<Case> cases = {
      {"as saved", false, 20, [](kc::KalmanV3&) {}, std::nullopt},
      {"oldest schema", true, 14, [](kc::KalmanV3&) {}, std::nullopt},
      {"schema 13", false, 13, [](kc::KalmanV3&) {}, kc::StateError::schema(13)},
      {"schema 21", false, 21, [](kc::KalmanV3&) {}, kc::StateError::schema(21)},
      {"scaler of other width", false, 20,
       [](kc::KalmanV3& s) {
         // The scaler is shortened consistently, so it is valid by itself and only its
         // disagreement with the model's width can be caught. The next entry breaks the scaler
         // internally and gets the scaler's own message instead.
         s.stats.k = 2;
         s.stats.m.pop_back();
         s.stats.c.pop_back();
       },
       invalid(shape)},
      {"scaler means short", false, 20, [](kc::KalmanV3& s) { s.stats.m.pop_back(); },
       invalid("EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)")},
      {"a target's coefficients missing", false, 20, [](kc::KalmanV3& s) { s.beta.pop_back(); }, invalid(shape)},
      {"coefficient vector one short", false, 20, [](kc::KalmanV3& s) { s.beta[1].pop_back(); }, invalid(shape)},
      {"two matrices for a shared model", true, 20, [](kc::KalmanV3& s) { s.p.push_back(s.p[0]); },
       invalid(shape)},
      {"one matrix for two targets", false, 20, [](kc::KalmanV3& s) { s.p.pop_back(); }, invalid(shape)},
      {"matrix of wrong size", false, 20, [](kc::KalmanV3& s) { s.p[1].push_back(0); }, invalid(shape)},
      {"sig2 short", false, 20, [](kc::KalmanV3& s) { s.sig2.pop_back(); }, invalid(shape)},
      {"wsig long", false, 20, [](kc::KalmanV3& s) { s.wsig.push_back(0); }, invalid(shape)},
      {"wj empty", false, 20, [](kc::KalmanV3& s) { s.wj.clear(); }, invalid(shape)},
      {"feature count whose width wraps to 0", false, 20,
       [](kc::KalmanV3& s) {
         // Adding the intercept to the largest 64-bit count wraps the width to 0. The scaler,
         // coefficients and matrices are emptied to agree with that width, so comparing sizes
         // alone would accept the state; it must still be refused.
         s.cfg.n_features = std::numeric_limits<std::uint64_t>::max();
         s.cfg.halflife = {1};
         s.cfg.revert_halflife = {kInf};
         s.stats = kc::EwDiag::make(0).to_wire();
         for (auto& v : s.beta) v.clear();
         for (auto& v : s.p) v.clear();
       },
       invalid(shape)},
      // Lists a row indexes per column are refused as a shape before the
      // configuration's own checks run.
      {"half-life list of another length", false, 20, [](kc::KalmanV3& s) { s.cfg.halflife = {1, 2}; },
       invalid(shape)},
      {"revert list indexed per column", false, 20, [](kc::KalmanV3& s) { s.cfg.revert_halflife = {}; },
       invalid(shape)},
      {"process noise one short", false, 20, [](kc::KalmanV3& s) { s.cfg.q = std::vector<double>{0.1, 0.1}; },
       invalid(shape)},
      {"half-lives per column", false, 20,
       [](kc::KalmanV3& s) {
         // Three entries fit the saved width of 3, so per-column lists load. The entry after this
         // one has the right length but a negative value, so it passes the shape test and gets the
         // configuration's message.
         s.cfg.halflife = {1, 2, 3};
         s.cfg.revert_halflife = {kInf, 5, kInf};
       },
       std::nullopt},
      {"configuration refused again", false, 20, [](kc::KalmanV3& s) { s.cfg.halflife = {1, -2, 3}; },
       invalid("kalman: halflife values must be > 0 (inf pins)")},
  };
  model_tests::expect_restore_table<kc::Kalman>(
      cases, [](bool share_p) { return trained_wire(share_p); },
      [](const kc::Kalman& back, const kc::KalmanV3& saved) { EXPECT_EQ(back.to_wire(), saved); });
}

TEST(KalmanRestore, RestoredModelContinuesExactly) {
  kc::KalmanCfg c = base_cfg();
  c.n_features = 2;
  c.n_targets = 2;
  c.standardize = true;
  c.revert_halflife = {40};
  kc::Kalman live = build(c);
  const auto rows = drifting_rows(60, 2, 2, 13);
  std::vector<double> a, b;
  for (std::size_t i = 0; i < 30; ++i) live.learn(rows[i].x, rows[i].y, rows[i].dt, rows[i].w, a);
  // Restoring halfway through the run means the saved state holds learned coefficients,
  // covariances and scaler statistics. Anything lost in the round trip would show up in the later
  // predictions or in the final comparison of the two models.
  kc::Kalman back = kc::Kalman::from_state(20, live.to_wire()).value();
  for (std::size_t i = 30; i < rows.size(); ++i) {
    live.learn(rows[i].x, rows[i].y, rows[i].dt, rows[i].w, a);
    back.learn(rows[i].x, rows[i].y, rows[i].dt, rows[i].w, b);
    // Stops at the first row where the first target's predictions differ in any bit; the equality
    // check after the loop then compares the models as a whole.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[0]), std::bit_cast<std::uint64_t>(b[0]));
  }
  EXPECT_EQ(live, back);
}

}  // namespace
