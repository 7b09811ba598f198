/*
 * Checks a decayed ridge regression that learns row by row through a triangular factor, against
 * long double reference sums, exact identities between successive states, and altered saved
 * states. Most tests edit base_cfg, build a model and feed it rows, either from the seeded rows_of
 * or written out in place. The reference test gathers the same decayed normal equations itself and
 * solves them with chol and solve_chol. The restore tests start from trained and expect from_state
 * to give back a working model or an exact error.
 */
#include "core/regression/rls.h"

#include <gtest/gtest.h>

#include <cmath>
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
using LD = long double;

// Two features and the intercept make a width of 3, so a valid coef_prior on this base has two
// lists of three entries. Tests that switch the intercept off must shorten their priors and rows
// of expected values to match.
kc::RlsCfg base_cfg() {
  kc::RlsCfg c;
  c.n_features = 2;
  c.n_targets = 2;
  c.add_intercept = true;
  c.decay = kc::Decay::halflife(20);
  c.ridge = 1.0;
  c.min_periods = 0;
  return c;
}

kc::Rls build(const kc::RlsCfg& c) { return model_tests::build_or_fail<kc::Rls>(c); }

TEST(RlsCfg, CheckRefusesInRuleOrder) {
  using Case = model_tests::CfgRule<kc::RlsCfg>;
  using P = std::vector<std::vector<double>>;
  // Rows with two faults fix the order of the rules: zero targets with ridge 0 reports the counts,
  // and a prior that holds a NaN and also has a short list reports the shape. NaN is refused for
  // the ridge because it is not greater than 0, while infinity is and passes.
  const std::vector<Case> cases = {
      {"valid", [](kc::RlsCfg&) {}, std::nullopt},
      {"no features", [](kc::RlsCfg& c) { c.n_features = 0; }, "n_features and n_targets must be >= 1"},
      {"no targets before ridge", [](kc::RlsCfg& c) { c.n_targets = 0; c.ridge = 0; },
       "n_features and n_targets must be >= 1"},
      {"ridge 0", [](kc::RlsCfg& c) { c.ridge = 0; }, "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
      {"ridge NaN", [](kc::RlsCfg& c) { c.ridge = kNaN; }, "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
      {"ridge inf", [](kc::RlsCfg& c) { c.ridge = kInf; }, std::nullopt},
      {"prior one list short", [](kc::RlsCfg& c) { c.coef_prior = P{{1, 2, 3}}; },
       "rls: coef_prior must be n_targets x k_total"},
      {"prior list without intercept entry", [](kc::RlsCfg& c) { c.coef_prior = P{{1, 2, 3}, {1, 2}}; },
       "rls: coef_prior must be n_targets x k_total"},
      {"prior NaN", [](kc::RlsCfg& c) { c.coef_prior = P{{1, 2, 3}, {1, kNaN, 3}}; },
       "rls: coef_prior must be finite"},
      {"prior inf", [](kc::RlsCfg& c) { c.coef_prior = P{{kInf, 2, 3}, {1, 2, 3}}; },
       "rls: coef_prior must be finite"},
      {"shape before finiteness", [](kc::RlsCfg& c) { c.coef_prior = P{{kNaN, 2, 3}, {1, 2}}; },
       "rls: coef_prior must be n_targets x k_total"},
  };
  model_tests::expect_cfg_rules<kc::Rls>(base_cfg(), cases, model_tests::BuildPassing::no);
}

TEST(Rls, BuildPutsThePriorIntoTheFactor) {
  kc::RlsCfg c = base_cfg();
  c.n_targets = 1;
  c.add_intercept = false;
  c.ridge = 4;
  c.coef_prior = std::vector<std::vector<double>>{{1, -1}};
  kc::Rls m = build(c);
  // The factor starts as sqrt(ridge) on the diagonal, sqrt(4) = 2, and `u` is the factor times the
  // prior, 2 * {1, -1}. Solving r * beta = u then gives the prior back before a single row is
  // learned.
  EXPECT_EQ(m.r, (std::vector<double>{2, 0, 0, 2}));
  EXPECT_EQ(m.u, (std::vector<std::vector<double>>{{2, -2}}));
  EXPECT_EQ(m.beta, (std::vector<std::vector<double>>{{1, -1}}));
  c.coef_prior.reset();
  c.n_targets = 2;
  m = build(c);
  EXPECT_EQ(m.u, (std::vector<std::vector<double>>(2, {0, 0})));
  EXPECT_EQ(m.beta, m.u);
  EXPECT_FALSE(m.seen);
}

using model_tests::Row;

// The same count and seed give the same rows, which tests comparing two models rely on. The
// special cases run on cycles of different length and so also meet: row 22 has no time step,
// weight 0 and a missing second target all at once.
std::vector<Row> rows_of(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd(0, 1);
  const double dts[] = {1, 0.5, 0, 2.5};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    Row r;
    r.x = {nd(rng) + 3, 2 * nd(rng)};
    r.y = {1 + 2 * r.x[0] - r.x[1] + 0.1 * nd(rng), -3 + 0.5 * r.x[1] + 0.1 * nd(rng)};
    if (i % 6 == 4) r.y[1] = std::nullopt;
    r.dt = dts[i % 4];
    r.w = i % 5 == 2 ? 0.0 : 0.5 + 0.1 * static_cast<double>(i % 7);
    rows.push_back(r);
  }
  return rows;
}

// Lower Cholesky factor, long double.
std::vector<LD> chol(const std::vector<LD>& a, std::size_t n) {
  std::vector<LD> l(n * n, 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) {
      // Column j starts at its diagonal entry, so the divisor l[j][j] is ready for the entries
      // below it. The matrix must be positive definite, or the square root has no real value. For
      // {4, 2, 2, 5} this gives 2, then 2 / 2 = 1, then sqrt(5 - 1) = 2.
      LD s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = i == j ? std::sqrt(s) : s / l[j * n + j];
    }
  return l;
}

// Solves L y = b downwards, then L^T x = y upwards, reading l[k][i] as the transposed entry. `b`
// is a copy, so the caller's right side survives. With the factor {2, 0, 1, 2} and b = {6, 7}, the
// first pass gives {3, 2} and the second {1, 1}.
std::vector<LD> solve_chol(const std::vector<LD>& l, std::vector<LD> b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < i; ++k) b[i] -= l[i * n + k] * b[k];
    b[i] /= l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t k = i + 1; k < n; ++k) b[i] -= l[k * n + i] * b[k];
    b[i] /= l[i * n + i];
  }
  return b;
}

TEST(Rls, FactorIsTheCholeskyFactorOfTheDecayedGramPlusDecayedRidge) {
  struct Case {
    const char* what;
    kc::Decay decay;
    bool intercept;
    double ridge;
    std::optional<std::vector<std::vector<double>>> prior;
  };
  const std::vector<Case> cases = {
      {"half-life, intercept", kc::Decay::halflife(20), true, 1.0, std::nullopt},
      {"lam, no intercept, prior", kc::Decay::lam(0.9), false, 3.0,
       std::vector<std::vector<double>>{{0.5, -1}, {2, 2}}},
      {"no decay", kc::Decay::halflife(kInf), true, 0.25, std::vector<std::vector<double>>{{1, 1, 1}, {0, 0, 0}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    kc::RlsCfg c = base_cfg();
    c.decay = cs.decay;
    c.add_intercept = cs.intercept;
    c.ridge = cs.ridge;
    c.coef_prior = cs.prior;
    kc::Rls m = build(c);
    const std::size_t k = c.width();
    const auto rows = rows_of(200, 3);

    // Directly: every learned row weighs w times the decay of all later steps.
    std::vector<LD> G(k * k, 0);
    std::vector<std::vector<LD>> b(2, std::vector<LD>(k, 0));
    LD prior_w = cs.ridge;
    std::vector<double> out;
    for (const Row& r : rows) {
      // An infinite half-life needs no case of its own: dt / inf is 0 and exp2(0) is 1, so nothing
      // decays.
      const LD f = cs.decay.kind == kc::Decay::Kind::Lam ? std::pow(static_cast<LD>(cs.decay.value), r.dt)
                                                         : std::exp2(-r.dt / static_cast<LD>(cs.decay.value));
      // The sums decay before the row is added, so a row is never aged by its own time step. This
      // runs for skipped rows as well, since time passes for them too.
      for (LD& v : G) v *= f;
      for (auto& bt : b)
        for (LD& v : bt) v *= f;
      prior_w *= f;
      m.learn(r.x, r.y, r.dt, r.w, out);
      // One missing target drops the row for both, because the targets share a single factor and
      // must have the same rows behind it.
      if (!(r.w > 0) || !r.y[0] || !r.y[1]) continue;
      std::vector<LD> h;
      if (cs.intercept) h.push_back(1);
      h.insert(h.end(), r.x.begin(), r.x.end());
      for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) G[i * k + j] += r.w * h[i] * h[j];
        for (std::size_t t = 0; t < 2; ++t) b[t][i] += r.w * h[i] * *r.y[t];
      }
    }
    std::vector<LD> A = G;
    // The prior acts like old data: its decayed weight goes on the diagonal, and the same weight
    // times the prior coefficients on the right side. Without a prior the coefficients are pulled
    // towards 0.
    for (std::size_t i = 0; i < k; ++i) A[i * k + i] += prior_w;
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t i = 0; i < k; ++i) b[t][i] += prior_w * (cs.prior ? (*cs.prior)[t][i] : 0.0);
    const auto L = chol(A, k);
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) {
        // The model keeps the upper factor, the transpose of `L`, hence the swapped indices and
        // the zeros expected below the diagonal.
        const double want = j >= i ? static_cast<double>(L[j * k + i]) : 0.0;
        EXPECT_NEAR(m.r[i * k + j], want, 1e-11 * (1 + std::fabs(want))) << "r[" << i << "][" << j << "]";
      }
    for (std::size_t t = 0; t < 2; ++t) {
      const auto beta = solve_chol(L, b[t], k);
      for (std::size_t i = 0; i < k; ++i)
        EXPECT_NEAR(m.beta[t][i], static_cast<double>(beta[i]), 1e-10 * (1 + std::fabs(static_cast<double>(beta[i]))));
    }
  }
}

TEST(Rls, PredictsBeforeLearningOnceMinPeriodsIsReached) {
  kc::RlsCfg c = base_cfg();
  c.n_targets = 1;
  c.decay = kc::Decay::halflife(kInf);
  c.min_periods = 3;
  kc::Rls m = build(c);
  std::vector<double> out;
  const std::vector<std::vector<double>> xs = {{1, 0}, {0, 1}, {1, 1}, {2, 1}};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const Y y = {1 + xs[i][0] + 2 * xs[i][1]};
    // Scoring a copy taken before learn shows that learn predicts from the old state. With no
    // decay and unit weights the returned weight sum is 0, 1, 2, 3, so row 3 is the first to reach
    // min_periods and get a number.
    const kc::Rls before = m;
    std::vector<double> scored;
    before.score(xs[i], scored);
    EXPECT_EQ(m.learn(xs[i], y, 1, 1, out), static_cast<double>(i));
    EXPECT_EQ(out.size(), 1u);
    if (i < 3) {
      EXPECT_TRUE(std::isnan(out[0])) << i;
    } else {
      EXPECT_EQ(out[0], scored[0]);
      double v = before.beta[0][0] + xs[i][0] * before.beta[0][1] + xs[i][1] * before.beta[0][2];
      EXPECT_EQ(out[0], v);
    }
  }
}

TEST(Rls, UnlearnedRowsOnlyDecay) {
  kc::RlsCfg c = base_cfg();
  c.decay = kc::Decay::lam(0.5);
  kc::Rls m = build(c);
  std::vector<double> out;
  const Y both = {1.0, 2.0};
  m.learn(std::vector<double>{1, 2}, both, 1, 1, out);
  struct Case {
    const char* what;
    Y y;
    double w;
  };
  for (const Case& k : {Case{"weight 0", both, 0.0}, Case{"one target missing", {1.0, std::nullopt}, 2.0}}) {
    SCOPED_TRACE(k.what);
    const kc::Rls before = m;
    m.learn(std::vector<double>{3, 4}, k.y, 2, k.w, out);  // factor 0.25, r scaled by 0.5
    EXPECT_EQ(m.beta, before.beta);
    EXPECT_TRUE(m.seen);
    // The factor and `u` are on a square root scale, so a decay of 0.25 multiplies both by 0.5 and
    // their solution `beta` stays put. The factors are powers of two, which is why exact equality
    // holds.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(m.r[i], before.r[i] * 0.5);
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m.u[t][i], before.u[t][i] * 0.5);
    // The total weight takes in the row even when a target is missing, 2.0 in the second case,
    // while the target weights only decay.
    EXPECT_EQ(m.w_sum, before.w_sum * 0.25 + k.w);
    for (std::size_t t = 0; t < 2; ++t) EXPECT_EQ(m.w_target[t], before.w_target[t] * 0.25);
  }
}

TEST(Rls, AllZeroRowRotatesNothingButCounts) {
  kc::RlsCfg c = base_cfg();
  c.add_intercept = false;
  c.decay = kc::Decay::lam(0.5);
  c.ridge = 4;
  kc::Rls m = build(c);
  std::vector<double> out;
  const Y y = {1.0, 2.0};
  // With ridge 4 the factor's diagonal starts at 2; two steps at 0.5 decay the sums by 0.25 and
  // the diagonal to 1. The zero row adds nothing to it, yet its weight 3 reaches the target
  // weights.
  m.learn(std::vector<double>{0, 0}, y, 2, 3, out);
  EXPECT_TRUE(std::isnan(out[0]));  // the first learned row is predicted before `seen`
  EXPECT_EQ(m.r, (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(m.w_target, (std::vector<double>{3, 3}));
  EXPECT_TRUE(m.seen);
  m.learn(std::vector<double>{0, 0}, y, 0, 1, out);
  EXPECT_EQ(out, (std::vector<double>{0, 0}));
}

// ---- restore ---------------------------------------------------------------

kc::Rls trained() {
  kc::Rls m = build(base_cfg());
  std::vector<double> out;
  for (const Row& r : rows_of(20, 5)) m.learn(r.x, r.y, r.dt, r.w, out);
  return m;
}

TEST(RlsRestore, RefusesCorruptedStates) {
  const std::string shape = "rls: the accumulators have the wrong shape";
  const auto invalid = [](std::string s) { return kc::StateError::invalid(std::move(s)); };
  using Case = model_tests::RestoreCase<kc::Rls>;
  // Each case holds a schema number, an edit of the trained model and the expected error, if there
  // is one. Schemas 14 and 20 are accepted and their outer neighbours 13 and 21 refused. The last
  // row shows that restoring applies the configuration rules again.
  const std::vector<Case> cases = {
      {"as saved", false, 20, [](kc::Rls&) {}, std::nullopt},
      {"oldest schema", false, 14, [](kc::Rls&) {}, std::nullopt},
      {"schema 13", false, 13, [](kc::Rls&) {}, kc::StateError::schema(13)},
      {"schema 21", false, 21, [](kc::Rls&) {}, kc::StateError::schema(21)},
      {"factor short", false, 20, [](kc::Rls& m) { m.r.pop_back(); }, invalid(shape)},
      {"one u list fewer", false, 20, [](kc::Rls& m) { m.u.pop_back(); }, invalid(shape)},
      {"u list long", false, 20, [](kc::Rls& m) { m.u[0].push_back(0); }, invalid(shape)},
      {"beta list short", false, 20, [](kc::Rls& m) { m.beta[1].pop_back(); }, invalid(shape)},
      {"beta extra target", false, 20, [](kc::Rls& m) { m.beta.push_back(m.beta[0]); }, invalid(shape)},
      {"target weights of wrong length", false, 20, [](kc::Rls& m) { m.w_target.push_back(1); },
       invalid("rls: the target weights have the wrong shape")},
      {"shapes before target weights", false, 20,
       [](kc::Rls& m) {
         m.w_target.push_back(1);
         m.u.pop_back();
       },
       invalid(shape)},
      {"feature count whose width wraps to 0", false, 20,
       [](kc::Rls& m) {
         // The largest 64-bit count plus the intercept wraps to a width of 0, which the emptied
         // lists below would match. The shape error is expected all the same.
         m.cfg.n_features = std::numeric_limits<std::uint64_t>::max();
         m.r.clear();
         for (auto& v : m.u) v.clear();
         for (auto& v : m.beta) v.clear();
       },
       invalid(shape)},
      {"configuration refused again", false, 20, [](kc::Rls& m) { m.cfg.ridge = -1; },
       invalid("rls: ridge must be > 0 (it sets P0 = I / ridge)")},
  };
  model_tests::expect_restore_table<kc::Rls>(
      cases, [](bool) { return trained(); },
      [](const kc::Rls& back, const kc::Rls& saved) { EXPECT_EQ(back, saved); });
}

TEST(RlsRestore, EmptyTargetWeightsBecomeTheWeightSum) {
  kc::Rls saved = trained();
  saved.w_target.clear();
  kc::Rls back = kc::Rls::from_state(20, saved).value();
  EXPECT_EQ(back.w_target, std::vector<double>(2, saved.w_sum));
  // The restored model learns and scores without further preparation.
  std::vector<double> a, b;
  // The live model gets the same filled-in target weights, so both start from equal states and
  // their predictions must agree exactly.
  kc::Rls live = trained();
  live.w_target = back.w_target;
  for (const Row& r : rows_of(10, 8)) {
    live.learn(r.x, r.y, r.dt, r.w, a);
    back.learn(r.x, r.y, r.dt, r.w, b);
    EXPECT_EQ(a, b);
  }
}

}  // namespace
