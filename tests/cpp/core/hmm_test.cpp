/*
 * Drives kc::Hmm, an online filter over k Gaussian states, through configuration checks, warm-up
 * seeding, filtering, learning and restoring. A model either starts with given states or buffers
 * finite rows until it can seed them; after that learn scores the row, moves the state
 * probabilities p and, if learning is on, the states and transition counts. Results are held
 * against reference tables, against values recomputed from single factors, or against a twin model
 * that took another path. Twins must see the same rows in the same order, since many comparisons
 * are exact to the bit.
 */
#include "core/detectors/hmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/kernels/checked.h"
#include "core/kernels/model_state.h"

#include "alloc_counter.h"  // every allocation of this test program is counted

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The y argument of learn and score carries the exogenous transition input, so models without one
// pass this empty list.
const std::vector<std::optional<double>> kNoY;

#include "refs/hmm_refs.inc"

// Two states over two features, given, with a given transition matrix.
kc::HmmCfg given_cfg() {
  // Giving means and covariances skips warm-up: the model filters from its first row. Decay and
  // learn keep their defaults, which the tests override where needed.
  kc::HmmCfg c;
  c.n_features = 2;
  c.k = 2;
  c.precision_prior = kHmmPrior;
  c.transition = kHmmTrans;
  c.means = kHmmMeans;
  c.covs = kHmmCovs;
  return c;
}

// Two states seeded from the first rows.
kc::HmmCfg seeding_cfg() {
  // Without means and covariances the model must first collect six finite rows and cluster them
  // into its two states.
  kc::HmmCfg c;
  c.n_features = 2;
  c.k = 2;
  c.precision_prior = 1e-3;
  c.decay = kc::Decay::halflife(20);
  c.warm_rows = 6;
  c.seed_rule = kc::SeedRule::lloyd;
  return c;
}

kc::Hmm build(const kc::HmmCfg& c) {
  auto r = kc::Hmm::build(c);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  // Compares bytes, so rows of identical NaN outputs count as equal, which == on doubles would
  // deny.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_near_rel(double got, double want, const std::string& what) {
  // The added 1 turns the bound into an absolute 1e-9 for values near zero.
  EXPECT_NEAR(got, want, 1e-9 * (std::fabs(want) + 1)) << what;
}

// Each case edits a valid configuration. Several break two rules at once and expect the message of
// the earlier one, which pins the order of the checks and not just their presence.
TEST(HmmCfg, CheckRefusesInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(kc::HmmCfg&)> edit;
    // Empty when the edited configuration must still build.
    std::optional<std::string> msg;
  };
  // covs is one flat list, with entry (r, c) of state j at 4j + 2r + c: index 5 is [0][1] of state
  // 1 and index 6 its mirror. A mismatch of 1e-13 passes, one of 0.1 does not. The case "states in
  // order" makes state 1 asymmetric and state 0 not positive definite; state 0 is reported, so the
  // states are checked one after another.
  const std::vector<Case> cases = {
      {"valid", [](kc::HmmCfg&) {}, std::nullopt},
      {"n 0", [](kc::HmmCfg& c) { c.n_features = 0; c.k = 1; }, "hmm: n_features must be >= 1"},
      {"k 1", [](kc::HmmCfg& c) { c.k = 1; c.precision_prior = 0; }, "hmm: k must be >= 2 (one state is not a Markov chain)"},
      {"prior 0", [](kc::HmmCfg& c) { c.precision_prior = 0; c.transition_prior = -1; },
       "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, and a zero matrix has no density"},
      {"prior inf", [](kc::HmmCfg& c) { c.precision_prior = kInf; },
       "hmm: precision_prior must be finite and > 0; a state's centred co-moments start at zero, and a zero matrix has no density"},
      {"transition prior", [](kc::HmmCfg& c) { c.transition_prior = kNaN; c.min_periods = -1; },
       "hmm: transition_prior must be finite and >= 0"},
      {"transition prior -0", [](kc::HmmCfg& c) { c.transition_prior = -0.0; }, std::nullopt},
      {"min_periods NaN", [](kc::HmmCfg& c) { c.min_periods = kNaN; c.transition = {{1.0}}; }, "hmm: min_periods must be >= 0"},
      {"transition length", [](kc::HmmCfg& c) { c.transition = {{1.0, 0.0, 0.0}}; }, "hmm: transition must be 2x2, got 3"},
      {"transition absorbing", [](kc::HmmCfg& c) { c.transition = {{1.0, -0.0, 0.5, 0.5}}; }, std::nullopt},
      {"transition row sum", [](kc::HmmCfg& c) { c.transition = {{0.6, 0.5, 0.5, 0.5}}; }, "hmm: transition row 0 is not a distribution"},
      {"transition negative", [](kc::HmmCfg& c) { c.transition = {{0.5, 0.5, 1.5, -0.5}}; }, "hmm: transition row 1 is not a distribution"},
      {"transition NaN", [](kc::HmmCfg& c) { c.transition = {{0.5, 0.5, kNaN, 1.0}}; }, "hmm: transition row 1 is not a distribution"},
      {"means alone", [](kc::HmmCfg& c) { c.covs.reset(); }, "hmm: means and covs go together"},
      {"means length", [](kc::HmmCfg& c) { c.means = {{0.0, 1.0, 2.0}}; c.covs = {{1.0}}; }, "hmm: means must be 2x2, got 3"},
      {"covs length", [](kc::HmmCfg& c) { c.covs = {{1.0, 0.0, 0.0, 1.0}}; }, "hmm: covs must be 2 matrices of 2x2, got 4"},
      {"means NaN", [](kc::HmmCfg& c) { c.means->at(3) = kNaN; }, "hmm: means and covs must be finite"},
      {"covs inf", [](kc::HmmCfg& c) { c.covs->at(0) = kInf; }, "hmm: means and covs must be finite"},
      {"covs nearly symmetric", [](kc::HmmCfg& c) { c.covs->at(6) = -0.1 + 1e-13; }, std::nullopt},
      {"covs asymmetric", [](kc::HmmCfg& c) { c.covs->at(5) = -0.2; },
       "hmm: covs[1] must be symmetric; [0][1] is -0.2 and [1][0] is -0.1"},
      {"states in order", [](kc::HmmCfg& c) { c.covs->at(5) = -0.2; c.covs->at(0) = -1; },
       "hmm: covs[0] must be positive definite; a state with no density takes no responsibility for any row"},
      {"covs not pd", [](kc::HmmCfg& c) { c.covs = {{1.0, 0.3, 0.3, 1.0, 1.0, 1.0, 1.0, 1.0}}; },
       "hmm: covs[1] must be positive definite; a state with no density takes no responsibility for any row"},
      {"learn off, nothing given", [](kc::HmmCfg& c) { c.means.reset(); c.covs.reset(); c.learn = false; c.warm_rows = 0; },
       "hmm: learn = false with no means/covs has nothing to filter with; give the states, or let it seed them"},
      {"warm rows below k", [](kc::HmmCfg& c) { c.means.reset(); c.covs.reset(); c.warm_rows = 1; c.tvtp = {{{}, {}}}; },
       "hmm: warm_rows must be at least k (2) to seed that many states"},
      {"learn off with states", [](kc::HmmCfg& c) { c.learn = false; c.warm_rows = 0; }, std::nullopt},
      {"tvtp shape", [](kc::HmmCfg& c) { c.tvtp = {{{0, 0, 0, 0}, {0, 0, 0}}}; }, "hmm: tvtp_coef A and B must each be 2x2"},
  };
  for (const Case& tc : cases) {
    kc::HmmCfg c = given_cfg();
    tc.edit(c);
    auto r = kc::Hmm::build(c);
    if (tc.msg) {
      ASSERT_FALSE(r.ok()) << tc.what;
      EXPECT_EQ(r.error().message, *tc.msg) << tc.what;
    } else {
      EXPECT_TRUE(r.ok()) << tc.what << ": " << (r.ok() ? "" : r.error().message);
    }
  }
}

// Sizes that grow with k * k are hopeless here, and for 2^40 the product 2^80 wraps to 0 in 64
// bits, so a check made on the plain product would let it through.
TEST(HmmCfg, HugeKIsRefusedBeforeAnyAllocation) {
  kc::HmmCfg c = seeding_cfg();
  for (std::uint64_t k : {std::uint64_t{1} << 20, std::uint64_t{1} << 40, kc::kU64Max}) {
    c.k = k;
    // Raised along with k so that the rule asking for at least k warm rows does not refuse the
    // configuration first.
    c.warm_rows = k;
    auto r = kc::Hmm::build(c);
    ASSERT_FALSE(r.ok()) << k;
    EXPECT_NE(r.error().message.find("hmm: k = "), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("reduce k"), std::string::npos) << r.error().message;
  }
}

TEST(Hmm, OutputNames) {
  // The layout is k slots p_, k slots p1_, then state and logl, 2k + 2 in total. For the two-state
  // models below, v[2] and v[3] are therefore p1, v[4] the state and v[5] the log-likelihood.
  EXPECT_EQ(kc::Hmm::output_names(3),
            (std::vector<std::string>{"p_0", "p_1", "p_2", "p1_0", "p1_1", "p1_2", "state", "logl"}));
  EXPECT_EQ(build(given_cfg()).output_width(), 6u);
}

// Fixed states against an independent forward pass.
TEST(Hmm, FixedStatesMatchTheReferenceForwardFilter) {
  kc::HmmCfg c = given_cfg();
  c.learn = false;
  kc::Hmm m = build(c);
  const kc::Hmm built = m;
  std::vector<double> v, sv;
  for (std::size_t t = 0; t < kHmmX.size(); ++t) {
    // Scored before the same row is learned: score must leave the model as it is, and learn must
    // then output the very same bits.
    m.score(kHmmX[t], 1.0, sv);
    // The return value is the weight gathered before this row. With unit weights and no fading
    // that is the row number, and it grows even with learning off.
    EXPECT_EQ(m.learn(kHmmX[t], kNoY, 1.0, 1.0, v), static_cast<double>(t));
    EXPECT_TRUE(same_bits(v, sv)) << t;
    for (std::size_t j = 0; j < 2; ++j) {
      expect_near_rel(v[2 + j], kHmmFixedPred[t][j], "p1 row " + std::to_string(t));
      // After learn, p holds the probabilities updated by this row, while the p1 slots hold the
      // prediction made before seeing it.
      expect_near_rel(m.p[j], kHmmFixedGamma[t][j], "gamma row " + std::to_string(t));
    }
    // The state slot follows the predicted probabilities, and the strict comparison leaves a tie
    // with state 0.
    EXPECT_EQ(v[4], kHmmFixedPred[t][1] > kHmmFixedPred[t][0] ? 1.0 : 0.0) << t;
    expect_near_rel(v[5], kHmmFixedLogl[t], "logl row " + std::to_string(t));
  }
  // Without learning the states and counts stay as built.
  EXPECT_EQ(m.states, built.states);
  EXPECT_EQ(m.a, built.a);
}

// Learning states and counts against a numpy forward filter.
TEST(Hmm, LearningMatchesTheReferenceFilter) {
  for (auto [cov, ref] : {std::pair{kc::Covariance::full, &kHmmLearnFull},
                          std::pair{kc::Covariance::diagonal, &kHmmLearnDiag}}) {
    kc::HmmCfg c = given_cfg();
    c.covariance = cov;
    c.decay = kc::Decay::lam(kHmmLam);
    kc::Hmm m = build(c);
    std::vector<double> v;
    for (std::size_t t = 0; t < kHmmX.size(); ++t) {
      // A reference row holds the six outputs in slots 0 to 5, the updated probabilities in 6 and
      // 7, and the weight before the row in 8.
      const auto& r = (*ref)[t];
      const double before = m.learn(kHmmX[t], kNoY, 1.0, kHmmW[t], v);
      const std::string at = "row " + std::to_string(t);
      expect_near_rel(before, r[8], at);
      for (std::size_t i = 0; i < 6; ++i) expect_near_rel(v[i], r[i], at + " slot " + std::to_string(i));
      for (std::size_t j = 0; j < 2; ++j) expect_near_rel(m.p[j], r[6 + j], at + " gamma");
    }
  }
}

TEST(Hmm, ZeroCountsWithoutATransitionGiveTheUniformRow) {
  kc::HmmCfg c = given_cfg();
  c.transition.reset();
  kc::Hmm m = build(c);
  // Uneven on purpose: only a uniform matrix turns this into an even prediction, 0.9 * 0.5 + 0.1 *
  // 0.5 = 0.5.
  m.p = {0.9, 0.1};
  EXPECT_EQ(m.transition_matrix(), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  std::vector<double> v;
  m.learn(kHmmX[0], kNoY, 1.0, 1.0, v);
  EXPECT_EQ(v[2], 0.5);
  EXPECT_EQ(v[3], 0.5);
  EXPECT_EQ(v[4], 0.0);  // a tie keeps the lowest state
  // No prior and no counts: uniform as well.
  c.transition_prior = 0;
  EXPECT_EQ(build(c).transition_matrix(), (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
}

// A failed row and a weightless row only decay the model; the failed one
// also takes its weight back out of n_eff (decayed once, not twice).
TEST(Hmm, FailedAndWeightlessRowsOnlyDecay) {
  struct Case {
    const char* what;
    std::vector<double> x;
    double w;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"NaN feature", {kNaN, 1.0}, 1.0, true},
      {"inf feature", {1.0, -kInf}, 2.0, true},
      {"zero weight", {0.5, 0.5}, 0.0, false},
      {"NaN weight", {0.5, 0.5}, kNaN, false},
  };
  for (const Case& tc : cases) {
    kc::HmmCfg c = given_cfg();
    c.decay = kc::Decay::lam(0.9);
    kc::Hmm m = build(c);
    std::vector<double> v;
    // Gives states, counts and probabilities some history first, so that fading alone can be told
    // from no change.
    for (std::size_t t = 0; t < 5; ++t) m.learn(kHmmX[t], kNoY, 1.0, 1.0, v);
    const kc::Hmm before = m;
    // Decay is raised to the elapsed time handed to learn: two units at 0.9 give 0.81.
    const double lam = std::pow(0.9, 2.0);
    EXPECT_EQ(m.learn(tc.x, kNoY, 2.0, tc.w, v), before.n_eff) << tc.what;
    // Nothing is added for the row itself, whatever weight came with it.
    EXPECT_EQ(m.n_eff, lam * before.n_eff) << tc.what;
    EXPECT_EQ(m.solve_failures, tc.fails ? 1u : 0u) << tc.what;
    EXPECT_EQ(m.p, before.p) << tc.what;
    // Only non-finite features blank the outputs. A row without usable weight is still scored.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::isnan(v[i]), tc.fails) << tc.what << i;
    for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(m.a[e], lam * before.a[e]) << tc.what;
    for (std::size_t j = 0; j < 2; ++j) {
      // Means and co-moments are averages, so fading leaves them exactly as they were and only the
      // weight behind them shrinks.
      EXPECT_EQ(m.states[j].m, before.states[j].m) << tc.what;
      EXPECT_EQ(m.states[j].c, before.states[j].c) << tc.what;
      EXPECT_EQ(m.states[j].w_sum, before.states[j].w_sum * lam) << tc.what;
      EXPECT_EQ(m.states[j].precision_scale, before.states[j].precision_scale) << tc.what;
    }
  }
}

// Seeding counts finite rows only: the list has seven rows, one with NaN, so the sixth finite row
// is the last one and the model must still be unseeded before it.
TEST(Hmm, WarmUpSeedsAfterWarmRowsAndKeepsNonFiniteRowsOut) {
  kc::Hmm m = build(seeding_cfg());
  std::vector<double> v;
  const std::vector<std::vector<double>> warm = {{0, 0}, {kNaN, 1}, {0.2, 0.1}, {5, 5}, {0.1, -0.1},
                                                 {5.2, 4.9}, {4.8, 5.1}};
  for (std::size_t t = 0; t < warm.size(); ++t) {
    EXPECT_FALSE(m.seeded) << t;
    m.learn(warm[t], kNoY, 1.0, 1.0, v);
    // The outputs stay NaN through the seeding row too; the first finite outputs come with the row
    // after it.
    for (double e : v) EXPECT_TRUE(std::isnan(e)) << t;
    for (const auto& row : m.buffer)
      for (double e : row.first) EXPECT_TRUE(std::isfinite(e));
  }
  ASSERT_TRUE(m.seeded);
  EXPECT_TRUE(m.buffer.empty());
  // The weight of the non-finite row still counts.
  EXPECT_EQ(m.states[0].w_sum + m.states[1].w_sum > 0, true);
  // Seeding sets the state probabilities to uniform instead of deriving them from the last rows.
  EXPECT_EQ(m.p, (std::vector<double>{0.5, 0.5}));
  // One state near the origin, one near (5, 5).
  const double lo = std::min(m.states[0].m[0], m.states[1].m[0]);
  const double hi = std::max(m.states[0].m[0], m.states[1].m[0]);
  EXPECT_LT(std::fabs(lo), 0.5);
  EXPECT_LT(std::fabs(hi - 5), 0.5);
  m.learn(std::vector<double>{5.0, 5.0}, kNoY, 1.0, 1.0, v);
  for (double e : v) EXPECT_TRUE(std::isfinite(e));
}

// With tvtp set, each transition row is the softmax of A + B * z, where z is the first entry of y.
// A missing or NaN z drops the B term.
TEST(Hmm, ExogenousTransitionsFallBackToASoftmaxOfA) {
  kc::HmmCfg c = given_cfg();
  c.learn = false;
  c.tvtp = {{std::vector<double>{0.0, -1.0, 0.5, 0.0}, std::vector<double>{1.0, 0.0, 0.0, 1.0}}};
  kc::Hmm m = build(c);
  std::vector<double> absent, nan_z, z;
  // Three calls to score from the same untouched model, so all start from the uniform
  // probabilities and differ only in z.
  m.score(kHmmX[0], 1.0, absent);
  const std::vector<std::optional<double>> y_nan = {kNaN}, y_two = {2.0};
  m.score(kHmmX[0], y_nan, 1.0, nan_z);
  m.score(kHmmX[0], y_two, 1.0, z);
  EXPECT_TRUE(same_bits(absent, nan_z));
  // Rows softmax(A) = (1/(1+e^-1), ...) and (1/(1+e^-0.5), ...), started from uniform.
  const double t00 = 1 / (1 + std::exp(-1.0)), t10 = 1 / (1 + std::exp(-0.5));
  // About 0.5 * (0.731 + 0.622) = 0.677.
  EXPECT_NEAR(absent[2], 0.5 * (t00 + t10), 1e-15);
  // With z = 2: rows softmax(0 + 2, -1) and softmax(0.5, 0 + 2).
  const double u00 = 1 / (1 + std::exp(-3.0)), u10 = 1 / (1 + std::exp(1.5));
  // About 0.5 * (0.953 + 0.182) = 0.568. B is the identity, so z raises the chance of staying in
  // either state.
  EXPECT_NEAR(z[2], 0.5 * (u00 + u10), 1e-15);
}

TEST(Hmm, MinPeriodsHidesOutputsButTheFilterAdvances) {
  kc::HmmCfg c = given_cfg();
  c.min_periods = 3;
  kc::Hmm m = build(c);
  std::vector<double> v;
  for (std::size_t t = 0; t < 5; ++t) {
    const std::vector<double> p_before = m.p;
    m.learn(kHmmX[t], kNoY, 1.0, 1.0, v);
    // The weight before the row is what counts: rows 0, 1 and 2 have 0, 1 and 2 behind them and
    // stay hidden, while row 3 has 3 and shows.
    EXPECT_EQ(std::isnan(v[5]), t < 3) << t;
    EXPECT_NE(m.p, p_before) << t;
  }
}

// One model runs straight through while another is saved at the cut and restored. From there on
// both must agree to the bit in outputs, weights and final state, which fails if anything the
// filter depends on is left out of the saved state.
TEST(Hmm, ResumeFromTheSavedStateIsBitExact) {
  struct Case {
    const char* what;
    kc::HmmCfg cfg;
    std::size_t cut;
  };
  kc::HmmCfg shared = given_cfg();
  shared.covariance = kc::Covariance::shared;
  // Without learning the factors are kept across rows: a restored model
  // starts without them and must find the same ones.
  kc::HmmCfg fixed = given_cfg();
  fixed.learn = false;
  kc::HmmCfg fixed_shared = shared;
  fixed_shared.learn = false;
  // The seeding cuts fall on both sides of the six warm rows: after 3 the buffer is part full,
  // after 12 the states exist.
  const std::vector<Case> cases = {
      {"mid warm-up", seeding_cfg(), 3},
      {"after seeding", seeding_cfg(), 12},
      {"given full", given_cfg(), 17},
      {"given shared", shared, 17},
      {"given full, learn false", fixed, 17},
      {"given shared, learn false", fixed_shared, 17},
  };
  for (const Case& tc : cases) {
    kc::Hmm whole = build(tc.cfg);
    kc::Hmm first = build(tc.cfg);
    std::vector<double> a, b;
    for (std::size_t t = 0; t < tc.cut; ++t) first.learn(kHmmX[t], kNoY, 0.5, kHmmW[t], b);
    auto restored = kc::Hmm::from_state(kc::kModelStateSchema, first.to_state());
    ASSERT_TRUE(restored.ok()) << tc.what;
    kc::Hmm second = std::move(restored).value();
    for (std::size_t t = 0; t < kHmmX.size(); ++t) {
      // The uninterrupted model has to learn the rows before the cut as well, so this comes ahead
      // of the skip.
      const double wa = whole.learn(kHmmX[t], kNoY, 0.5, kHmmW[t], a);
      if (t < tc.cut) continue;
      const double wb = second.learn(kHmmX[t], kNoY, 0.5, kHmmW[t], b);
      EXPECT_EQ(wa, wb) << tc.what << " row " << t;
      EXPECT_TRUE(same_bits(a, b)) << tc.what << " row " << t;
    }
    EXPECT_EQ(whole, second) << tc.what;
    EXPECT_TRUE(same_bits(whole.p, second.p)) << tc.what;
  }
}

// Rows of k regimes over n features from a fixed integer generator (the
// same numbers on every platform): regime j shifts every feature by 3j;
// with `dup`, features 1 and 2 repeat feature 0, so a state's co-moments are
// singular and only the jitter makes its factor.
// `c` with learning off and the seeded model's states given as its own.
kc::HmmCfg frozen(kc::HmmCfg c, const kc::Hmm& seeded) {
  // The rest of the configuration, such as the precision prior, stays as it was. The emptied lists
  // are filled state by state because build expects them flat and in state order.
  c.learn = false;
  c.means.emplace();
  c.covs.emplace();
  for (std::size_t j = 0; j < seeded.states.size(); ++j) {
    c.means->insert(c.means->end(), seeded.states[j].m.begin(), seeded.states[j].m.end());
    const std::vector<double> cov = seeded.state_covariance(j);
    c.covs->insert(c.covs->end(), cov.begin(), cov.end());
  }
  return c;
}

std::vector<std::vector<double>> regime_rows(std::size_t rows, std::size_t k, std::size_t n, bool dup) {
  // The seed depends on k and n, so different shapes get different rows while repeated calls give
  // the same ones.
  std::uint64_t s = 0x9E3779B97F4A7C15ull * (k * 31 + n);
  auto unit = [&s] {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // Dropping 11 bits leaves 53, as many as a double holds exactly, and the scale brings them
    // into [0, 1).
    return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-53;
  };
  std::vector<std::vector<double>> out;
  for (std::size_t t = 0; t < rows; ++t) {
    // A regime lasts seven rows before the next takes over: with k = 3, rows 0 to 6 are regime 0,
    // rows 7 to 13 regime 1, and row 21 starts again at 0. The noise added below stays within [-3,
    // 3).
    const double shift = 3.0 * static_cast<double>((t / 7) % k);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
      x[i] = dup && i > 0 && i < 3 ? x[0] : shift + 2.0 * (unit() + unit() + unit() - 1.5);
    out.push_back(std::move(x));
  }
  return out;
}

// Every state's log density in the forward step is the one its own factor
// gives: the covariance with its ridge, factored with jitter, the quadratic
// form of the row's deviation and the log-determinant, to the bit. Learning
// changes every state each row; without learning the factors are kept; a
// restored model has none and factors afresh. States side by side in the forward step
// must not leak into one another, whatever their count.
TEST(Hmm, EachStateDensityIsItsOwnFactorsToTheBit) {
  struct Case {
    std::size_t k, n;
    bool learn, dup;
  };
  // State counts run from 2 to 6, odd and even, so a state handled on its own next to paired or
  // grouped ones is covered too.
  const std::vector<Case> cases = {{2, 1, true, false}, {3, 8, true, false}, {3, 5, false, false},
                                   {4, 3, true, false}, {5, 8, true, false}, {6, 2, false, false},
                                   {3, 5, true, true},  {5, 4, true, true}};
  // Counts factors that needed jitter, so the test can fail if its singular cases stop being
  // singular.
  std::size_t jittered = 0;
  for (const Case& tc : cases) {
    const std::string what = "k " + std::to_string(tc.k) + " n " + std::to_string(tc.n) +
                             (tc.learn ? " learning" : " fixed") + (tc.dup ? " singular" : "");
    kc::HmmCfg c;
    c.n_features = tc.n;
    c.k = tc.k;
    c.decay = kc::Decay::halflife(30);
    // For repeated features the prior is made so small that its ridge cannot rescue the singular
    // matrix, which leaves the jitter to do it.
    c.precision_prior = tc.dup ? 1e-300 : 1e-3;
    c.warm_rows = 5 * tc.k;
    const auto rows = regime_rows(120, tc.k, tc.n, tc.dup);
    kc::Hmm m = build(c);
    std::vector<double> v;
    // Seed, then (for a fixed case) freeze the seeded states as given ones.
    for (std::size_t t = 0; t < c.warm_rows + 10; ++t) m.learn(rows[t], kNoY, 1.0, 1.0, v);
    ASSERT_TRUE(m.seeded) << what;
    if (!tc.learn) {
      // The frozen configuration is read from the seeded model before that model is replaced.
      m = build(frozen(c, m));
    }
    const double c0 = -(static_cast<double>(tc.n) / 2.0) * 1.8378770664093453;
    kc::HmmWork w;
    std::vector<double> fv, d(tc.n);
    for (std::size_t t = c.warm_rows + 10; t < rows.size(); ++t) {
      for (int pass = 0; pass < 2; ++pass) {
        // Pass 0: the model as it stands (its kept factors, if any); pass 1:
        // restored from its state, none kept.
        const kc::Hmm restored = kc::Hmm::from_state(kc::kModelStateSchema, m.to_state()).value();
        const kc::Hmm& probe = pass == 0 ? m : restored;
        const bool ok = probe.filter(rows[t], std::nullopt, fv, w);
        bool all = true;
        for (std::size_t j = 0; j < tc.k; ++j) {
          auto f = kc::solve_jittered(probe.state_covariance(j), tc.n);
          // One state without a factor is enough for the whole forward step to fail, which is what
          // ok is compared with below.
          if (!f) {
            all = false;
            break;
          }
          if (f->attempt > 0) ++jittered;
          const kc::EwCov& st = probe.states[j];
          // The two parts of the mean are subtracted one after the other. Adding them first would
          // round differently and break the bitwise match.
          for (std::size_t i = 0; i < tc.n; ++i) d[i] = (rows[t][i] - st.m[i]) - st.m_lo[i];
          const double q = f->quad_forms(d, tc.n, 1)[0];
          // The order of the terms matters for the same reason: regrouping the sum could change
          // its last bit.
          const double want = (c0 - 0.5 * f->log_det_once()) - 0.5 * q;
          if (ok) {
            EXPECT_TRUE(same_bits({w.ell[j]}, {want})) << what << " row " << t << " state " << j;
          }
        }
        EXPECT_EQ(ok, all) << what << " row " << t;
      }
      // Only after both passes does the model move on, so they look at the same state.
      m.learn(rows[t], kNoY, 1.0, 1.0, v);
    }
  }
  EXPECT_GT(jittered, 0u) << "no state needed the jitter: the singular cases test nothing";
}

// Damages one part of a saved state at a time and expects the same message for each. The model has
// learned a single row, so its buffer is not empty and the buffer case has a row to spoil.
TEST(Hmm, RestoreRefusesWrongShapes) {
  kc::Hmm warm = build(seeding_cfg());
  std::vector<double> v;
  warm.learn(std::vector<double>{1.0, 2.0}, kNoY, 1.0, 1.0, v);
  struct Case {
    const char* what;
    std::function<void(kc::Hmm&)> edit;
  };
  const std::vector<Case> cases = {
      {"buffer row", [](kc::Hmm& m) { m.buffer[0].first.push_back(1.0); }},
      {"state count", [](kc::Hmm& m) { m.states.pop_back(); }},
      {"state width", [](kc::Hmm& m) { m.states[1].m.push_back(0.0); }},
      {"state co-moments", [](kc::Hmm& m) { m.states[0].c.pop_back(); }},
      {"state k", [](kc::Hmm& m) { m.states[0].k = 3; }},
      {"p", [](kc::Hmm& m) { m.p.push_back(0.0); }},
      {"a", [](kc::Hmm& m) { m.a.pop_back(); }},
      {"transition", [](kc::Hmm& m) { m.cfg.transition = {{0.5, 0.5}}; }},
      {"tvtp", [](kc::Hmm& m) { m.cfg.tvtp = {{{0, 0, 0, 0}, {0}}}; }},
      {"pending rows", [](kc::Hmm& m) { m.states[0].pending.block_rows = 4; }},
  };
  for (const Case& tc : cases) {
    kc::Hmm s = warm.to_state();
    tc.edit(s);
    auto r = kc::Hmm::from_state(kc::kModelStateSchema, std::move(s));
    ASSERT_FALSE(r.ok()) << tc.what;
    EXPECT_EQ(r.error().message, "invalid state: hmm: the state has the wrong shape") << tc.what;
  }
  // The state itself is intact here, so only the schema number can be the reason for the refusal.
  auto old = kc::Hmm::from_state(13, warm.to_state());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message, "state schema version 13 not supported (current: 20)");
}

TEST(Hmm, RowsAllocateNothingOnceSeeded) {
  for (auto cov : {kc::Covariance::full, kc::Covariance::shared, kc::Covariance::diagonal}) {
    kc::HmmCfg c = given_cfg();
    c.covariance = cov;
    kc::Hmm m = build(c);
    std::vector<double> v, sv;
    const std::vector<double> bad = {kNaN, 0.0};
    // The first rows let the model and both output vectors reach their final sizes before counting
    // begins.
    for (std::size_t t = 0; t < 3; ++t) {
      m.learn(kHmmX[t], kNoY, 1.0, 1.0, v);
      m.score(kHmmX[t], 1.0, sv);
    }
    const std::uint64_t before = allocations();
    for (std::size_t t = 3; t < kHmmX.size(); ++t) {
      m.learn(kHmmX[t], kNoY, 1.0, kHmmW[t], v);
      m.score(kHmmX[t], 1.0, sv);
    }
    // The failure path is counted as well: a non-finite row must not allocate either.
    m.learn(bad, kNoY, 1.0, 1.0, v);
    EXPECT_EQ(allocations() - before, 0u) << static_cast<int>(cov);
  }
}

// Forms found ahead change nothing: a model shown the coming rows filters
// each to the bit as its twin that was not, when the rows come as shown, when
// a non-finite row is among them, when another row comes in place of one
// (the rest are dropped), and when more or fewer rows come than were shown.
// A learning model takes no look.
TEST(Hmm, RowsSeenAheadFilterToTheSameBits) {
  struct Shape {
    std::size_t k, n;
  };
  struct Order {
    const char* name;
    std::vector<int> shown, learned;  // row numbers; -1 a NaN row, -2 a row never shown
  };
  const std::vector<Shape> shapes = {{2, 3}, {3, 8}, {5, 4}};
  const std::vector<Order> orders = {
      {"as shown", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"odd count", {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}},
      {"a NaN row among them", {0, 1, -1, 2, 3}, {0, 1, -1, 2, 3}},
      {"another row in place of one", {0, 1, 2, 3, 4, 5}, {0, 1, -2, 3, 4, 5}},
      {"one row skipped", {0, 1, 2, 3, 4, 5}, {0, 2, 3, 4, 5}},
      {"fewer learned than shown", {0, 1, 2, 3, 4, 5}, {0, 1, 2}},
      {"more learned than shown", {0, 1, 2}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Shape& sh : shapes) {
    kc::HmmCfg c;
    c.n_features = sh.n;
    c.k = sh.k;
    c.decay = kc::Decay::halflife(30);
    c.precision_prior = 1e-3;
    c.warm_rows = 5 * sh.k;
    const auto rows = regime_rows(200, sh.k, sh.n, false);
    kc::Hmm seeding = build(c);
    std::vector<double> v;
    for (std::size_t t = 0; t < c.warm_rows + 10; ++t) seeding.learn(rows[t], kNoY, 1.0, 1.0, v);
    ASSERT_TRUE(seeding.seeded);
    // Looking ahead needs states that stay put, so the seeded ones are frozen and learning is
    // turned off. A learning model reports zero rows to look ahead.
    const kc::HmmCfg f = frozen(c, seeding);
    {
      kc::Hmm learning = build(c);
      EXPECT_EQ(learning.look_ahead_rows(), 0u);
    }
    // The twins live through all the orders without being rebuilt, so forms left over from one
    // order are still around when the next batch is shown.
    kc::Hmm plain = build(f), shown = build(f);
    EXPECT_GT(shown.look_ahead_rows(), 0u);
    std::vector<double> nan_row(sh.n, 1.0);
    // Only the last feature is NaN, so the whole row has to be examined to notice it.
    nan_row[sh.n - 1] = kNaN;
    // Starts past the rows used for seeding, at most 35 here, and moves on by 10 per order. The
    // highest start is 100, so row 199 is never among those shown.
    std::size_t base = 40;
    std::vector<double> pv, sv;
    for (const Order& o : orders) {
      const std::string what = "k " + std::to_string(sh.k) + " n " + std::to_string(sh.n) + ": " + o.name;
      // Captures base by reference, so the numbers in an order refer to the current stretch of
      // rows.
      auto row = [&](int r) -> const std::vector<double>& {
        if (r == -1) return nan_row;
        if (r == -2) return rows[199];
        return rows[base + static_cast<std::size_t>(r)];
      };
      std::vector<const double*> ptrs;
      // Only pointers are handed over. They stay valid because rows and nan_row outlive the calls;
      // a temporary row would not do.
      for (int r : o.shown) ptrs.push_back(row(r).data());
      shown.look_ahead(ptrs);
      for (int r : o.learned) {
        plain.learn(row(r), kNoY, 1.0, 1.0, pv);
        shown.learn(row(r), kNoY, 1.0, 1.0, sv);
        EXPECT_TRUE(same_bits(pv, sv)) << what << " row " << r;
        EXPECT_TRUE(same_bits(plain.p, shown.p)) << what << " row " << r;
      }
      base += 10;
    }
  }
}

}  // namespace
