/*
 * Drives the block equicorrelation model from its configuration through learning, scoring, saving
 * and restoring, and compares outputs and state with values recomputed here or with reference
 * constants. Most tests take blocked_cfg, turn it into a model with build and feed it the rows of
 * factor_rows. With its two blocks the output row v has three slots, two within blocks and one
 * between them: proxies at 0 to 2, levels at 3 to 5, and the log-likelihood at 6. Many tests copy
 * the model before a call and compare fields afterwards, so they depend on those fields being open
 * to them.
 */
#include "core/detectors/deco.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/kernels/model_state.h"

#include "alloc_counter.h"  // every allocation of this test program is counted

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<std::optional<double>> kNoY;

#include "refs/hmm_refs.inc"

kc::DecoCfg blocked_cfg() {
  kc::DecoCfg c;
  c.n_features = 5;
  // Several tests recompute the decay as 2^(-1/30) per unit of time, so a new half-life here must
  // be carried into them too.
  c.decay = kc::Decay::halflife(30);
  c.blocks = kDecoBlocks;
  return c;
}

kc::Deco build(const kc::DecoCfg& c) {
  auto r = kc::Deco::build(c);
  // ADD_FAILURE is used because gtest's fatal assertions return from the function without a value,
  // which does not compile in a function that returns a model.
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Comparing bytes makes a NaN equal to the same NaN and tells -0.0 from 0.0, both unlike ==. The
  // sizes are compared first, so memcmp does not read past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Rows with a common factor per block, so the proxies are well away from 0.
std::vector<std::vector<double>> factor_rows(std::size_t count) {
  std::vector<std::vector<double>> out;
  // The fixed seed makes each call return the same sequence, so a shorter request is a prefix of a
  // longer one.
  std::uint64_t s = 12345;
  auto unif = [&s] {
    // Unsigned overflow wraps modulo 2^64, which this generator relies on.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^-53 gives [0, 1), and
    // the subtraction centres it on [-0.5, 0.5).
    return static_cast<double>(s >> 11) * 0x1.0p-53 - 0.5;
  };
  for (std::size_t t = 0; t < count; ++t) {
    const double f = unif(), g = unif();
    // Columns 0 to 2 share f and columns 3 and 4 share g. A braced list is evaluated left to
    // right, so the draws fall in a fixed order on every compiler.
    out.push_back({f + 0.5 * unif(), f + 0.5 * unif(), f + 0.5 * unif(), g + 0.3 * unif(), g + 0.3 * unif()});
  }
  return out;
}

TEST(DecoCfg, CheckRefusesInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(kc::DecoCfg&)> edit;
    std::optional<std::string> msg;
  };
  // Some cases break two rules at once and expect only the first message, which pins the order of
  // the checks. One column in a block of one is refused for the column count, a missing column is
  // reported before the stray alpha, and that alpha before the NaN min_periods. A case without a
  // message must build.
  const std::vector<Case> cases = {
      {"valid", [](kc::DecoCfg&) {}, std::nullopt},
      {"one column", [](kc::DecoCfg& c) { c.n_features = 1; c.blocks = {{0}}; },
       "deco: at least two columns are required (got 1); an equicorrelation is an average over pairs"},
      {"block of one", [](kc::DecoCfg& c) { c.blocks = {{0, 1, 2, 4}, {3}}; },
       "deco: block 1 has 1 column(s); a block has a within-block correlation, which needs at least two"},
      {"index past n", [](kc::DecoCfg& c) { c.blocks = {{0, 1, 2}, {3, 5, 4}}; }, "deco: block 1 names column 5, and there are 5"},
      {"column twice", [](kc::DecoCfg& c) { c.blocks = {{0, 1, 2}, {3, 2}}; }, "deco: column 2 is in more than one block"},
      {"column left out", [](kc::DecoCfg& c) { c.blocks = {{0, 2}, {3, 4}}; c.alpha = 0.1; },
       "deco: column 1 is in no block; every column must be in exactly one"},
      {"ew with alpha", [](kc::DecoCfg& c) { c.alpha = 0.1; c.min_periods = kNaN; },
       "deco: alpha/beta belong to dynamics = \"linear\"; the \"ew\" recursion takes its weights from the decay"},
      {"linear without beta", [](kc::DecoCfg& c) { c.dynamics = kc::DecoDynamics::linear; c.alpha = 0.1; },
       "deco: dynamics = \"linear\" needs both alpha and beta"},
      {"linear NaN", [](kc::DecoCfg& c) { c.dynamics = kc::DecoDynamics::linear; c.alpha = kNaN; c.beta = 0.1; },
       "deco: alpha and beta must be >= 0"},
      {"linear sum 1", [](kc::DecoCfg& c) { c.dynamics = kc::DecoDynamics::linear; c.alpha = 0.6; c.beta = 0.4; },
       "deco: alpha + beta must be < 1 (got 1); the intercept is (1 - alpha - beta) times the targeted level"},
      {"linear valid", [](kc::DecoCfg& c) { c.dynamics = kc::DecoDynamics::linear; c.alpha = 0.05; c.beta = 0.9; }, std::nullopt},
      {"min_periods", [](kc::DecoCfg& c) { c.min_periods = -1; }, "deco: min_periods must be >= 0"},
      {"no blocks", [](kc::DecoCfg& c) { c.blocks.clear(); }, std::nullopt},
  };
  for (const Case& tc : cases) {
    kc::DecoCfg c = blocked_cfg();
    tc.edit(c);
    auto r = kc::Deco::build(c);
    if (tc.msg) {
      ASSERT_FALSE(r.ok()) << tc.what;
      EXPECT_EQ(r.error().message, *tc.msg) << tc.what;
    } else {
      EXPECT_TRUE(r.ok()) << tc.what << ": " << (r.ok() ? "" : r.error().message);
    }
  }
}

TEST(Deco, MinPeriodsHidesOutputsUntilTheScalerWeighsEnough) {
  kc::Deco d = build(blocked_cfg());  // min_periods 3, half-life 30
  const auto rows = factor_rows(6);
  std::vector<double> v;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const double w = d.learn(rows[t], kNoY, 1.0, 1.0, v);
    // The threshold is on decayed weight and not on a count of rows. At half-life 30, three rows
    // of weight 1 add up to about 1 + 0.977 + 0.955 = 2.93, which is still below 3.
    EXPECT_EQ(std::isnan(v[0]), w < 3) << t;
  }
}

TEST(Deco, SlotsAndWidth) {
  kc::DecoCfg plain;
  plain.n_features = 2;
  // A configuration without blocks counts as one block over all columns: one slot gives a proxy, a
  // level and the log-likelihood. Two blocks give three slots, hence 3 + 3 + 1 = 7.
  EXPECT_EQ(build(plain).output_width(), 3u);
  EXPECT_EQ(build(blocked_cfg()).output_width(), 7u);
}

TEST(Deco, RowProxies) {
  struct Case {
    std::vector<double> s, q, c, u;
  };
  // Slots list the within-block values first and then the between value. In the first case (9 - 5)
  // / (2 * 5) = 0.4. A count of 1 or a zero sum of squares makes the divisor zero, so the answer
  // is NaN. In the last case the empty second block loses its own slot and the shared one, while
  // the first block keeps its 0.4.
  const std::vector<Case> cases = {
      // Within: (S^2 - Q) / ((C - 1) Q); between: S_a S_b / sqrt(C_a C_b Q_a Q_b).
      {{3.0}, {5.0}, {3.0}, {0.4}},
      {{3.0}, {5.0}, {1.0}, {kNaN}},
      {{0.0}, {0.0}, {2.0}, {kNaN}},
      {{3.0, -2.0}, {5.0, 4.0}, {3.0, 2.0}, {0.4, 0.0, -6.0 / std::sqrt(120.0)}},
      {{3.0, 1.0}, {5.0, 0.0}, {3.0, 0.0}, {0.4, kNaN, kNaN}},
  };
  for (const Case& tc : cases) {
    std::vector<double> u(tc.u.size());
    kc::Deco::row_u(tc.s, tc.q, tc.c, u);
    for (std::size_t i = 0; i < u.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own branch.
      if (std::isnan(tc.u[i])) EXPECT_TRUE(std::isnan(u[i])) << i;
      else EXPECT_DOUBLE_EQ(u[i], tc.u[i]) << i;
    }
  }
}

// logl through the block structure against the full matrix's density.
TEST(Deco, LoglMatchesTheFullBlockEquicorrelationDensity) {
  kc::Deco d = build(blocked_cfg());
  // Zero means and unit variances make the standardised values equal to the inputs, so kDecoZ
  // reaches the density unchanged. The weight of 10 clears the min_periods of 3, which would
  // otherwise hide the outputs.
  d.diag.m.assign(5, 0.0);
  d.diag.c.assign(5, 1.0);
  d.diag.w_sum = 10;
  d.rho = kDecoRho;
  std::vector<double> v;
  for (std::size_t t = 0; t < kDecoZ.size(); ++t) {
    d.score(kDecoZ[t], 1.0, v);
    EXPECT_NEAR(v[6], kDecoLogl[t], 1e-10 * std::fabs(kDecoLogl[t])) << t;
    EXPECT_TRUE(same_bits(std::vector<double>(v.begin() + 3, v.begin() + 6), kDecoRho));
  }
  // Levels at and past the bounds are clamped inside them.
  d.rho = {-1.0, 1.0, 2.0};
  // A within-block level of exactly 1 makes the correlation matrix singular, and its
  // log-determinant would not be finite without the clamp.
  d.score(kDecoZ[0], 1.0, v);
  EXPECT_TRUE(std::isfinite(v[6]));
  // A non-finite standardised value: no logl, proxies of the other blocks.
  std::vector<double> x = kDecoZ[0];
  // Column 4 lies in the second block, so slot 0, the proxy of the first block, still has all its
  // inputs.
  x[4] = kNaN;
  d.rho = kDecoRho;
  d.score(x, 1.0, v);
  EXPECT_TRUE(std::isnan(v[6]));
  EXPECT_TRUE(std::isfinite(v[0]));
}

TEST(Deco, LevelsStartAtTheFirstProxyAndFollowTheirRecursion) {
  for (auto dyn : {kc::DecoDynamics::ew, kc::DecoDynamics::linear}) {
    kc::DecoCfg c = blocked_cfg();
    // With no threshold, a missing output in this test can come only from the state itself and not
    // from min_periods.
    c.min_periods = 0;
    c.dynamics = dyn;
    if (dyn == kc::DecoDynamics::linear) {
      c.alpha = 0.05;
      c.beta = 0.9;
    }
    kc::Deco d = build(c);
    std::vector<double> v;
    const auto rows = factor_rows(30);
    for (std::size_t t = 0; t < rows.size(); ++t) {
      const kc::Deco before = d;
      d.learn(rows[t], kNoY, 1.0, 1.0, v);
      if (t < 2) {
        // No variance yet: no proxies, nothing learned but the scaler.
        EXPECT_EQ(d.rho_w, before.rho_w) << t;
        continue;
      }
      const double e = std::exp2(-1.0 / 30.0);
      for (std::size_t m = 0; m < 3; ++m) {
        const double u = v[m];
        ASSERT_TRUE(std::isfinite(u)) << t;
        // The row reports the level held before it was learned, so the score does not use the
        // row's own proxy. The comparison is by bits because it also matches a level that is still
        // NaN.
        EXPECT_TRUE(same_bits({v[3 + m]}, {before.rho[m]})) << t;
        EXPECT_EQ(d.rho_w[m], e * before.rho_w[m] + 1.0);
        if (t == 2) {
          // The first proxy starts both levels.
          EXPECT_EQ(d.rho_bar[m], u);
          EXPECT_EQ(d.rho[m], u);
          continue;
        }
        // The slow level is a weighted mean of the proxies, and this is the newest one's share. At
        // t = 3 the slot weight is 0.977 + 1 = 1.977, so the share is about 0.506.
        const double a = 1.0 / d.rho_w[m];
        EXPECT_NEAR(d.rho_bar[m], before.rho_bar[m] + a * (u - before.rho_bar[m]), 1e-14);
        // Under ew the level is the slow mean itself. Under linear the first 0.05 is alpha, and
        // the second is the intercept weight 1 - 0.05 - 0.9 on that mean.
        const double want = dyn == kc::DecoDynamics::ew
                                ? d.rho_bar[m]
                                : 0.05 * u + 0.05 * d.rho_bar[m] + 0.9 * before.rho[m];
        EXPECT_NEAR(d.rho[m], want, 1e-14) << t;
      }
      // At t = 2 the proxies exist, but no level was held before the row, so the log-likelihood
      // starts one row later.
      EXPECT_EQ(std::isfinite(v[6]), t > 2) << t;
    }
    // A weightless row decays the slot weights and moves no level.
    const kc::Deco before = d;
    // The third argument is the elapsed time: a step of 2 decays the weights by 2^(-2/30), about
    // 0.955.
    d.learn(rows[0], kNoY, 2.0, 0.0, v);
    for (std::size_t m = 0; m < 3; ++m) {
      EXPECT_EQ(d.rho_w[m], std::exp2(-2.0 / 30.0) * before.rho_w[m]);
      EXPECT_EQ(d.rho[m], before.rho[m]);
      EXPECT_EQ(d.rho_bar[m], before.rho_bar[m]);
    }
  }
}

TEST(Deco, NonFiniteRowsOnlyDecayTheScaler) {
  struct Case {
    const char* what;
    std::vector<double> x;
    double w;
  };
  const std::vector<Case> cases = {
      {"NaN value", {0.1, kNaN, 0.2, 0.3, 0.4}, 1.0},
      {"inf value", {0.1, 0.2, 0.2, kInf, 0.4}, 1.0},
      {"NaN weight", {0.1, 0.2, 0.2, 0.3, 0.4}, kNaN},
  };
  for (const Case& tc : cases) {
    kc::Deco d = build(blocked_cfg());
    const auto rows = factor_rows(12);
    std::vector<double> v;
    // Eight rows carry the model past its threshold, so a later NaN in v[6] comes from the row
    // under test and not from warm-up.
    for (std::size_t t = 0; t < 8; ++t) d.learn(rows[t], kNoY, 1.0, 1.0, v);
    const kc::Deco before = d;
    d.learn(tc.x, kNoY, 1.0, tc.w, v);
    EXPECT_EQ(d.diag.m, before.diag.m) << tc.what;
    EXPECT_EQ(d.diag.c, before.diag.c) << tc.what;
    EXPECT_EQ(d.diag.w_sum, std::exp2(-1.0 / 30.0) * before.diag.w_sum) << tc.what;
    // A NaN weight stops the learning but not the score, since scoring needs only finite values in
    // the row.
    EXPECT_EQ(std::isnan(v[6]), !std::isnan(tc.w)) << tc.what;  // the row itself is scored
    // A normal row straight after must give finite outputs throughout, which shows that nothing
    // non-finite was stored.
    d.learn(rows[8], kNoY, 1.0, 1.0, v);
    for (double e : v) EXPECT_TRUE(std::isfinite(e)) << tc.what;
  }
}

TEST(Deco, ResumeFromTheSavedStateIsBitExact) {
  // Cuts at 1 and 2 save the model before it has any proxy or level, and the cut at 9 saves it
  // with levels already moving.
  for (std::size_t cut : {1u, 2u, 9u}) {
    kc::DecoCfg c = blocked_cfg();
    c.dynamics = kc::DecoDynamics::linear;
    c.alpha = 0.1;
    c.beta = 0.8;
    kc::Deco whole = build(c), first = build(c);
    const auto rows = factor_rows(25);
    std::vector<double> a, b;
    for (std::size_t t = 0; t < cut; ++t) first.learn(rows[t], kNoY, 1.0, 1.0, b);
    auto r = kc::Deco::from_state(kc::kModelStateSchema, first.to_state());
    ASSERT_TRUE(r.ok());
    kc::Deco second = std::move(r).value();
    for (std::size_t t = 0; t < rows.size(); ++t) {
      const double wa = whole.learn(rows[t], kNoY, 1.0, 1.0, a);
      // The uninterrupted model learns every row, while the restored one joins only at the first
      // row it has not yet seen.
      if (t < cut) continue;
      EXPECT_EQ(wa, second.learn(rows[t], kNoY, 1.0, 1.0, b));
      EXPECT_TRUE(same_bits(a, b)) << cut << " row " << t;
    }
    EXPECT_EQ(whole, second);
  }
}

TEST(Deco, RestoreSpreadsOneWeightAndRefusesWrongShapes) {
  kc::Deco d = build(blocked_cfg());
  kc::Deco one = d.to_state();
  // A single weight is accepted for all slots and copied to each. Two weights, as in the cases
  // below, fit neither the one-value form nor the three slots.
  one.rho_w = {4.0};
  auto r = kc::Deco::from_state(kc::kModelStateSchema, one);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().rho_w, (std::vector<double>{4.0, 4.0, 4.0}));
  one.rho_bar_lo.clear();  // learning rebuilds it
  EXPECT_TRUE(kc::Deco::from_state(kc::kModelStateSchema, one).ok());

  struct Case {
    const char* what;
    std::function<void(kc::Deco&)> edit;
  };
  kc::DecoCfg plain_cfg;
  plain_cfg.n_features = 3;
  // The state carries its block layout next to the configuration, and the two must agree: clearing
  // cfg.blocks implies one block of five, which contradicts the stored pair. The last case breaks
  // a configuration rule, as linear lacks beta, yet it gets the same shape message.
  const std::vector<Case> cases = {
      {"scaler width", [](kc::Deco& m) { m.diag.c.pop_back(); }},
      {"scaler k", [](kc::Deco& m) { m.diag.k = 4; }},
      {"blocks", [](kc::Deco& m) { m.blocks[1] = {4, 3}; }},
      {"rho", [](kc::Deco& m) { m.rho.pop_back(); }},
      {"rho_bar", [](kc::Deco& m) { m.rho_bar.push_back(0); }},
      {"rho_w", [](kc::Deco& m) { m.rho_w = {1.0, 2.0}; }},
      {"implied block", [](kc::Deco& m) { m.cfg.blocks.clear(); }},
      {"linear without weights", [](kc::Deco& m) { m.cfg.dynamics = kc::DecoDynamics::linear; m.cfg.alpha = 0.1; }},
  };
  for (const Case& tc : cases) {
    kc::Deco s = d.to_state();
    tc.edit(s);
    auto e = kc::Deco::from_state(kc::kModelStateSchema, std::move(s));
    ASSERT_FALSE(e.ok()) << tc.what;
    EXPECT_EQ(e.error().message, "invalid state: deco: the state has the wrong shape") << tc.what;
  }
  kc::Deco plain = build(plain_cfg);
  EXPECT_TRUE(kc::Deco::from_state(kc::kModelStateSchema, plain.to_state()).ok());
  // The state itself is valid here, so the refusal rests on the schema number alone. The message
  // spells out the current number, so a schema change has to be carried into this text.
  auto old = kc::Deco::from_state(21, d.to_state());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "state schema version 21 not supported (current: 20)");
}

TEST(Deco, RowsAllocateNothingOnceWarm) {
  kc::Deco d = build(blocked_cfg());
  const auto rows = factor_rows(20);
  std::vector<double> v, sv;
  for (std::size_t t = 0; t < 5; ++t) {
    d.learn(rows[t], kNoY, 1.0, 1.0, v);
    d.score(rows[t], 1.0, sv);
  }
  // This proves that warm-up reached the log-likelihood, so the measured rows run the full
  // computation and not an early exit.
  ASSERT_TRUE(std::isfinite(v[6]));
  // The rows and both output vectors exist before the count is taken, and the measured loop holds
  // no assertions, whose own allocations could be counted.
  const std::uint64_t before = allocations();
  for (std::size_t t = 5; t < rows.size(); ++t) {
    d.learn(rows[t], kNoY, 1.0, 1.0, v);
    d.score(rows[t], 1.0, sv);
  }
  EXPECT_EQ(allocations() - before, 0u);
}

}  // namespace
