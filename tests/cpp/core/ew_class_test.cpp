/*
 * Tests a classifier that keeps decayed, weighted moments per class and answers a row with a class
 * index followed by one probability per class. The helpers build a small configuration and turn it
 * into a model; the tests then feed rows through learn, which fills its output from the model as
 * it stood before the row, and score, which answers without learning. The reference rows, labels,
 * clock steps and weights come from the included table and are shared by several tests. Later
 * tests cover the window's ring of snapshots, its memory budget, saving and restoring, and
 * allocations.
 */
#include "core/learners/ew_class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/stats.h"
#include "result_support.h"

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Y = std::vector<std::optional<double>>;

#include "refs/ew_class.inc"

// Two features and three classes give outputs of four numbers. The half-life and prior are the
// constants of the included table, so models built from this configuration can be held against its
// expected outputs.
kc::EwClassCfg base_cfg(kc::Covariance cov = kc::Covariance::full) {
  kc::EwClassCfg c;
  c.n_features = 2;
  c.n_classes = 3;
  c.decay = kc::Decay::halflife(kEcHalflife);
  c.min_periods = 3;
  c.covariance = cov;
  c.precision_prior = kEcPrior;
  return c;
}

// ADD_FAILURE is used because gtest's ASSERT macros return without a value and so cannot stand in
// a function that returns a model.
kc::EwClass build(const kc::EwClassCfg& c) {
  auto r = kc::EwClass::build(c);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

// NaN in the reference labels means "no label" and becomes one empty target slot. That differs
// from an empty list of targets, which RowsThatTeachNoClass tries separately.
Y label(double v) { return std::isnan(v) ? Y{std::nullopt} : Y{v}; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(EwClassCfg, CheckAndBuildRefuseInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(kc::EwClassCfg&)> edit;
    // Holds the refusal expected from check(), or nothing when the configuration passes it.
    std::optional<std::string> check;
    std::optional<std::string> build;  // the build's own refusal when the check passes
  };
  // Several edits break two rules at once to pin the order: "no features" also sets one class, yet
  // the message must be about the features. In the memory cases, 1000 classes of three 1000 x 1000
  // matrices of doubles come to 24 GB, and 2^33 features squared is 2^66, which wraps to 0 in 64
  // bits, so a plain product would look small.
  const std::vector<Case> cases = {
      {"valid", [](kc::EwClassCfg&) {}, std::nullopt, std::nullopt},
      {"no features", [](kc::EwClassCfg& c) { c.n_features = 0; c.n_classes = 1; }, "ew_class: n_features must be >= 1", {}},
      {"one class", [](kc::EwClassCfg& c) { c.n_classes = 1; c.precision_prior = 0; }, "ew_class: n_classes must be >= 2", {}},
      {"prior 0", [](kc::EwClassCfg& c) { c.precision_prior = 0; c.min_periods = -1; }, "ew_class: precision_prior must be finite and > 0", {}},
      {"prior inf", [](kc::EwClassCfg& c) { c.precision_prior = kInf; }, "ew_class: precision_prior must be finite and > 0", {}},
      {"prior subnormal", [](kc::EwClassCfg& c) { c.precision_prior = 5e-324; }, std::nullopt, std::nullopt},
      {"min_periods NaN", [](kc::EwClassCfg& c) { c.min_periods = kNaN; c.window_every = 2; }, "ew_class: min_periods must be >= 0", {}},
      {"window_every alone", [](kc::EwClassCfg& c) { c.window_every = 2; }, "ew_class: window_every needs `window`", {}},
      {"window 0", [](kc::EwClassCfg& c) { c.window = 0.0; }, std::nullopt, "window must be > 0 (got 0)"},
      {"window inf", [](kc::EwClassCfg& c) { c.window = kInf; }, std::nullopt, "window must be > 0 (got inf)"},
      {"window_every 0", [](kc::EwClassCfg& c) { c.window = 5.0; c.window_every = 0; }, std::nullopt, "window_every must be >= 1"},
      {"classes past memory", [](kc::EwClassCfg& c) { c.n_features = 1000; c.n_classes = 1000; },
       "ew_class: classes = 1000 needs more than 4 GiB of model state (three n_features x "
       "n_features matrices per class); reduce classes", {}},
      {"features wrap", [](kc::EwClassCfg& c) { c.n_features = std::uint64_t{1} << 33; },
       "ew_class: features = 8589934592 needs more than 4 GiB of model state (three n_features x "
       "n_features matrices per class); reduce features", {}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    kc::EwClassCfg c = base_cfg();
    cs.edit(c);
    EXPECT_EQ(kestrune::testing::failure(c.check()), cs.check);
    auto built = kc::EwClass::build(c);
    // A refusal by check() must come out of build() word for word; only when check() passes does
    // the build's own message count. With neither, the build has to succeed.
    const std::optional<std::string> want = cs.check ? cs.check : cs.build;
    ASSERT_EQ(built.ok(), !want);
    if (want) {
      EXPECT_EQ(built.error().message, *want);
    }
  }
}

// Every covariance structure against numpy's densities of the directly
// weighted class means and covariances, row by row before each row is learned.
TEST(EwClass, PosteriorsMatchTheReference) {
  struct Case {
    kc::Covariance cov;
    // Points at the reference table for this covariance structure, indexed by row and then by
    // output slot.
    const std::vector<std::vector<double>>* want;
  };
  for (const Case& cs : {Case{kc::Covariance::full, &kEcOut_full}, Case{kc::Covariance::shared, &kEcOut_shared},
                         Case{kc::Covariance::diagonal, &kEcOut_diagonal}}) {
    SCOPED_TRACE(static_cast<int>(cs.cov));
    kc::EwClass m = build(base_cfg(cs.cov));
    std::vector<double> out, scored;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kEcX.size(); ++i) {
      SCOPED_TRACE(i);
      // Scoring has to come before learning: once learn has run, the model holds row i and score
      // would answer from a different state.
      m.score(kEcX[i], 1.0, scored);
      m.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], out);
      EXPECT_TRUE(same_bits(out, scored));  // score and learn read the same model
      const std::vector<double>& want = (*cs.want)[i];
      ASSERT_EQ(out.size(), 4u);
      // A NaN class index in the reference marks a row the model may not answer yet; then the
      // probabilities must be NaN as well, not only the index.
      if (std::isnan(want[0])) {
        for (double v : out) EXPECT_TRUE(std::isnan(v));
        continue;
      }
      ++answered;
      // The class index is a whole number and must match exactly, while the probabilities may
      // differ by rounding.
      EXPECT_EQ(out[0], want[0]);
      for (std::size_t s = 1; s < 4; ++s) EXPECT_NEAR(out[s], want[s], 1e-9) << s;
    }
    // Without this count the loop would also pass if nearly all reference rows were NaN.
    EXPECT_GT(answered, 150u);
    EXPECT_EQ(m.solve_failures, 0u);
  }
}

// Teaches both classes the same three points, so they differ only in weight. The steps are 0, so
// nothing decays and the classes end with weights 3 * w0 and 3 * w1. The points lie on the line x1
// + x2 = 1, which makes their full covariance singular before the prior is added.
kc::EwClass two_classes(kc::Covariance cov, double w0, double w1) {
  kc::EwClassCfg c = base_cfg(cov);
  c.n_classes = 2;
  c.min_periods = 0;
  kc::EwClass m = build(c);
  std::vector<double> out;
  for (const std::vector<double>& x : {std::vector<double>{1, 0}, {-1, 2}, {0, 1}}) {
    m.learn(x, Y{0.0}, 0.0, w0, out);
    m.learn(x, Y{1.0}, 0.0, w1, out);
  }
  return m;
}

TEST(EwClass, IdenticalClassesSplitByWeight) {
  for (kc::Covariance cov : {kc::Covariance::full, kc::Covariance::shared, kc::Covariance::diagonal}) {
    SCOPED_TRACE(static_cast<int>(cov));
    std::vector<double> out;
    // Equal moments give equal densities at any point, so the probabilities reduce to the weight
    // shares and the scored point does not matter.
    two_classes(cov, 1, 1).score(std::vector<double>{0.3, 0.2}, 1.0, out);
    EXPECT_EQ(out[0], 0.0);  // a tie keeps the lower index
    EXPECT_DOUBLE_EQ(out[1], 0.5);
    EXPECT_DOUBLE_EQ(out[2], 0.5);
    // The weights are now 9 and 3, hence 9 / 12 = 0.75 and 3 / 12 = 0.25.
    two_classes(cov, 3, 1).score(std::vector<double>{0.3, 0.2}, 1.0, out);
    EXPECT_DOUBLE_EQ(out[1], 0.75);
    EXPECT_DOUBLE_EQ(out[2], 0.25);
  }
}

TEST(EwClass, RowsThatTeachNoClass) {
  kc::EwClassCfg c = base_cfg();
  // With min_periods at 0, a NaN answer below can only come from the classes being empty, not from
  // too little weight.
  c.min_periods = 0;
  kc::EwClass m = build(c);
  std::vector<double> out;
  m.score(std::vector<double>{0, 0}, 1.0, out);
  for (double v : out) EXPECT_TRUE(std::isnan(v));  // every class empty
  // Four rows of weight 1 go to class 0, leaving classes 1 and 2 empty for the checks that follow.
  for (int i = 0; i < 4; ++i) m.learn(std::vector<double>{0.1 * i, -0.2 * i}, Y{0.0}, 0.0, 1.0, out);

  // Labels that name no class: classified and counted, learned by none.
  for (const Y& y : {Y{2.5}, Y{-1.0}, Y{kNaN}, Y{3.0}, Y{std::nullopt}, Y{}}) {
    // The copy is taken afresh for each label, because n_eff keeps growing: from 4 it rises by 2
    // per row to 16 after the six labels.
    const kc::EwClass before = m;
    m.learn(std::vector<double>{5, 5}, y, 0.0, 2.0, out);
    EXPECT_EQ(m.n_eff, before.n_eff + 2.0);
    // The step is 0, so even decay leaves the classes untouched and they can be compared as a
    // whole.
    EXPECT_EQ(m.classes, before.classes);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[2], 0.0);  // a class that never saw a row has probability exactly 0
    EXPECT_EQ(out[1], 1.0);
  }

  // A NaN feature: NaN out, nothing counted, every class still decays.
  const kc::EwClass before = m;
  // A step of 30 is expected to halve the weights, so n_eff goes from 16 to 8. Only the weight
  // decays; the class mean stays as it was.
  m.learn(std::vector<double>{kNaN, 0}, Y{0.0}, 30.0, 1.0, out);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(m.n_eff, 0.5 * before.n_eff);
  EXPECT_EQ(m.classes[0].w_sum, 0.5 * before.classes[0].w_sum);
  EXPECT_EQ(m.classes[0].m, before.classes[0].m);

  // Weight 0: classified, decays, adds nothing.
  m.learn(std::vector<double>{0, 0}, Y{1.0}, 30.0, 0.0, out);
  EXPECT_FALSE(std::isnan(out[0]));
  // A second step of 30 halves the weight again, to a quarter of what the copy holds: 16, 8, 4.
  // The zero-weight label for class 1 leaves that class empty.
  EXPECT_EQ(m.n_eff, 0.25 * before.n_eff);
  EXPECT_EQ(m.classes[1].w_sum, 0.0);

  // coef gives the mean of each class. Class 1 was named by a label but never received weight, so
  // its mean is undefined and reads NaN, not zero.
  const auto coef = m.coef();
  EXPECT_EQ(coef[0], m.classes[0].m);
  EXPECT_TRUE(std::isnan(coef[1][0]) && std::isnan(coef[1][1]));
}

TEST(EwClass, DiagonalWithAConstantFeatureStaysFinite) {
  // Class 1 already holds second-feature values 0, 2 and 1. Five rows at 7 move its mean there to
  // 38 / 8 = 4.75, while class 0 stays at 1 with a narrow spread, so the point (2, 7) must go to
  // class 1.
  kc::EwClass m = two_classes(kc::Covariance::diagonal, 1, 1);
  std::vector<double> out;
  for (int i = 0; i < 5; ++i) m.learn(std::vector<double>{i * 1.0, 7.0}, Y{1.0}, 0.0, 1.0, out);
  m.score(std::vector<double>{2.0, 7.0}, 1.0, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_TRUE(std::isfinite(out[1]) && std::isfinite(out[2]));
}

// Leaving every unset gives a snapshot on each row, as the ring test below shows with steps of 1.
kc::EwClassCfg window_cfg(double window, std::optional<std::uint64_t> every = std::nullopt) {
  kc::EwClassCfg c = base_cfg();
  c.window = window;
  c.window_every = every;
  return c;
}

// Ring entries are pairs of a clock and a snapshot, oldest first, so the clocks come out
// ascending.
std::vector<double> ring_clocks(const kc::EwClass& m) {
  std::vector<double> out;
  for (const auto& e : m.win->snaps.ring) out.push_back(e.first);
  return out;
}

TEST(EwClass, WindowRingTakesAndEvictsSnapshots) {
  std::vector<double> out;
  kc::EwClass m = build(window_cfg(10));
  for (int i = 0; i < 20; ++i) m.learn(std::vector<double>{i * 0.1, 1.0}, Y{double(i % 3)}, 1.0, 1.0, out);
  // Twenty steps of 1 bring the clock to 20. The window reaches back to 20 - 10 = 10, and a
  // snapshot exactly on that edge is kept, which makes eleven entries and not ten.
  EXPECT_EQ(ring_clocks(m), (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  const auto held = m.window_held();
  ASSERT_TRUE(held);
  // The size is that of one snapshot: 8 + 3 * (24 + 48) = 224 bytes, where the 48 are two means
  // and four co-moments of each class.
  EXPECT_EQ(held->snapshot_bytes, 8u + 3 * (24 + 8 * (2 + 4)));

  kc::EwClass five = build(window_cfg(100, 5));
  for (int i = 0; i < 12; ++i) five.learn(std::vector<double>{i * 0.1, 1.0}, Y{double(i % 3)}, 1.0, 1.0, out);
  // The first row takes a snapshot and then every fifth one does, so twelve rows leave clocks 1, 6
  // and 11, all well inside a window of 100.
  EXPECT_EQ(ring_clocks(five), (std::vector<double>{1, 6, 11}));
  // Once the newest snapshot leaves the window a new one is taken at once.
  kc::EwClass gap = build(window_cfg(3, 5));
  // The clocks are 1, 2 and 7. At 7 the window starts at 4, so the snapshot from clock 1 is gone,
  // and the third row takes a new one although fewer than five rows have passed.
  for (double dt : {1.0, 1.0, 5.0}) gap.learn(std::vector<double>{1, 1}, Y{0.0}, dt, 1.0, out);
  EXPECT_EQ(ring_clocks(gap), (std::vector<double>{7}));
}

TEST(EwClass, WindowBudget) {
  std::vector<double> out, plain_out;
  // A refuse budget below one snapshot: nothing is kept, the live classes answer.
  kc::EwClass m = build(window_cfg(10));
  kc::EwClass plain = build(base_cfg());
  // 1e-6 MiB is about one byte, less than any snapshot needs.
  m.set_window_budget(kc::BudgetMode::refuse, 1e-6);
  for (std::size_t i = 0; i < 40; ++i) {
    m.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], out);
    plain.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], plain_out);
    // Bit equality shows that the windowed model falls back to the same arithmetic as a model
    // without a window.
    ASSERT_TRUE(same_bits(out, plain_out)) << i;
  }
  EXPECT_TRUE(m.win->snaps.ring.empty());
  EXPECT_TRUE(m.win->snaps.budget.over);

  // Thin: every other snapshot goes, the newest stays, and the rate halves.
  kc::EwClass t = build(window_cfg(1000));
  for (int i = 0; i < 8; ++i) t.learn(std::vector<double>{i * 1.0, 2.0}, Y{0.0}, 1.0, 1.0, out);
  ASSERT_EQ(t.win->snaps.ring.size(), 8u);
  const double one = static_cast<double>(kc::held_bytes(t.win->snaps.ring.back().second));
  // A budget of four and a half snapshots, converted to MiB, holds four but not eight. One
  // thinning pass is therefore enough: clocks 2, 4, 6 and 8 stay.
  t.set_window_budget(kc::BudgetMode::thin, 4.5 * one / (1024.0 * 1024.0));
  EXPECT_EQ(ring_clocks(t), (std::vector<double>{2, 4, 6, 8}));
  EXPECT_EQ(t.win->snaps.every, 2u);

  kc::EwClass none = build(base_cfg());
  // Without a window the call has nothing to limit, and window_held stays empty.
  none.set_window_budget(kc::BudgetMode::thin, 0.0);
  EXPECT_FALSE(none.window_held());
}

// With no decay the window's classes are exactly those of the rows since the
// oldest snapshot: a model that learned only those rows classifies alike
// (up to the ridge, which is made negligible here).
TEST(EwClass, WindowMatchesAModelOfTheWindowsRows) {
  kc::EwClassCfg c = window_cfg(25);
  // An infinite half-life gives every row its full weight for good, so the reference below can
  // learn its rows with steps of 0.
  c.decay = kc::Decay::halflife(kInf);
  c.precision_prior = 1e-10;
  kc::EwClass m = build(c);
  std::vector<double> out, ref_out;
  std::vector<double> clocks;
  double clock = 0;
  for (std::size_t i = 0; i < kEcX.size(); ++i) {
    // The added 0.5 keeps rows apart on the clock even where the reference step is zero, so
    // comparing clocks with the oldest snapshot selects rows without ties.
    const double dt = kEcDt[i] + 0.5;
    clock += dt;
    clocks.push_back(clock);
    m.learn(kEcX[i], label(kEcY[i]), dt, kEcW[i], out);
    if (i < 60) continue;
    // The reference: rows learned at or after the oldest snapshot's clock.
    kc::EwClassCfg rc = c;
    // Clearing the window alone is enough: window_every was never set here, and a window_every
    // without a window would be refused.
    rc.window.reset();
    kc::EwClass ref = build(rc);
    const double origin = m.win->snaps.ring.front().first;
    // The comparison includes equality because a snapshot holds the state before its own row, so
    // that row still belongs to the window.
    for (std::size_t j = 0; j <= i; ++j)
      if (clocks[j] >= origin) ref.learn(kEcX[j], label(kEcY[j]), 0.0, kEcW[j], ref_out);
    // The models are compared on the next row, which neither has learned; the last row has no
    // successor.
    if (i + 1 == kEcX.size()) break;
    m.score(kEcX[i + 1], 1.0, out);
    ref.score(kEcX[i + 1], 1.0, ref_out);
    EXPECT_NEAR(m.effective_weight(), ref.effective_weight(), 1e-9 * ref.effective_weight()) << i;
    if (std::isnan(ref_out[0])) continue;
    EXPECT_EQ(out[0], ref_out[0]) << i;
    for (std::size_t s = 1; s < 4; ++s) EXPECT_NEAR(out[s], ref_out[s], 1e-6) << i;
  }
}

TEST(EwClass, SavedAndRestoredContinuesBitForBit) {
  struct Case {
    const char* what;
    kc::EwClassCfg cfg;
    std::optional<kc::BudgetMode> budget;
  };
  kc::EwClassCfg shared = base_cfg(kc::Covariance::shared);
  const std::vector<Case> cases = {
      {"full", base_cfg(), std::nullopt},
      {"shared", shared, std::nullopt},
      {"windowed", window_cfg(12, 2), kc::BudgetMode::refuse},
      {"windowed, thinned", window_cfg(40), kc::BudgetMode::thin},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    kc::EwClass a = build(cs.cfg);
    // 0.004 MiB is about 4194 bytes, room for some 18 snapshots of 224 bytes, so a window of 40
    // overflows it. The 256 MiB of the refuse case is never reached.
    const double mib = cs.budget == kc::BudgetMode::thin ? 0.004 : 256.0;
    if (cs.budget) a.set_window_budget(*cs.budget, mib);
    std::vector<double> oa, ob;
    const std::size_t cut = 70;
    for (std::size_t i = 0; i < cut; ++i) a.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], oa);
    auto r = kc::EwClass::from_state(kc::kModelStateSchema, a.to_state());
    ASSERT_TRUE(r.ok()) << r.error().message;
    kc::EwClass b = std::move(r).value();
    // Both models must run under the same budget, or their rings could drop different snapshots
    // and the final comparison would fail.
    if (cs.budget) b.set_window_budget(*cs.budget, mib);
    for (std::size_t i = cut; i < kEcX.size(); ++i) {
      const double wa = a.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], oa);
      const double wb = b.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], ob);
      ASSERT_TRUE(same_bits(oa, ob)) << i;
      // The returned weights are compared as bytes too, so a difference in the last bit counts.
      ASSERT_EQ(std::memcmp(&wa, &wb, sizeof wa), 0) << i;
    }
    EXPECT_EQ(a, b);
    if (cs.budget == kc::BudgetMode::thin) {
      // Proves that the thinning case did thin; otherwise it would only repeat the windowed one.
      EXPECT_GT(a.win->snaps.every, 1u);
    }
  }
}

TEST(EwClass, RestoreRefusals) {
  std::vector<double> out;
  kc::EwClass plain = build(base_cfg());
  kc::EwClass windowed = build(window_cfg(10));
  for (std::size_t i = 0; i < 20; ++i) {
    plain.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], out);
    windowed.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], out);
  }
  const std::string shape = "invalid state: ew_class: the state has the wrong shape";
  struct Case {
    const char* what;
    // Chooses which of the two trained models is copied and edited.
    bool use_window;
    std::uint32_t version;
    std::function<void(kc::EwClass&)> edit;
    std::optional<std::string> msg;
  };
  // Versions 14 and 20 are accepted, 13 and 21 refused. Most other edits make one part disagree
  // with the configuration, such as a vector one entry short, so a restore has to compare sizes
  // before it uses them.
  const std::vector<Case> cases = {
      {"as saved", false, 20, [](kc::EwClass&) {}, std::nullopt},
      {"windowed as saved", true, 14, [](kc::EwClass&) {}, std::nullopt},
      {"schema 13", false, 13, [](kc::EwClass&) {}, "state schema version 13 not supported (current: 20)"},
      {"schema 21", true, 21, [](kc::EwClass&) {}, "state schema version 21 not supported (current: 20)"},
      {"class missing", false, 20, [](kc::EwClass& m) { m.classes.pop_back(); }, shape},
      {"class of another width", false, 20, [](kc::EwClass& m) { m.classes[1].k = 3; }, shape},
      {"mean short", false, 20, [](kc::EwClass& m) { m.classes[0].m.pop_back(); }, shape},
      {"co-moments short", false, 20, [](kc::EwClass& m) { m.classes[2].c.pop_back(); }, shape},
      {"window without config", false, 20, [&](kc::EwClass& m) { m.win = windowed.win; }, shape},
      {"config without window", true, 20, [](kc::EwClass& m) { m.win.reset(); }, shape},
      {"snapshot short of a class", true, 20, [](kc::EwClass& m) { m.win->snaps.ring.back().second.classes.pop_back(); }, shape},
      {"runs off", true, 20, [](kc::EwClass& m) { m.classes[1].disable_runs(); },
       "invalid state: ew_class: a windowed state whose runs are off"},
      // What fits its lists but no build would take.
      {"window of no length", true, 20, [](kc::EwClass& m) { m.cfg.window = 0.0; },
       "invalid state: window must be > 0 (got 0)"},
      {"window of no snapshots", true, 20, [](kc::EwClass& m) { m.cfg.window_every = 0; },
       "invalid state: window_every must be >= 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Editing a copy keeps one case's damage out of the next.
    kc::EwClass saved = c.use_window ? windowed : plain;
    c.edit(saved);
    auto r = kc::EwClass::from_state(c.version, saved);
    if (c.msg) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, *c.msg);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), saved);
    }
  }
  // Without a window the run trackers are switched off.
  kc::EwClass on = plain;
  // The tracker is put into one class only, to show that restoring switches it off when the
  // configuration has no window.
  on.classes[0].runs = kc::Runs::make(2);
  auto r = kc::EwClass::from_state(20, on);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().classes[0].runs.off);
}

TEST(EwClass, LearningAndScoringAllocateNothingAfterWarmUp) {
  for (kc::Covariance cov : {kc::Covariance::full, kc::Covariance::shared, kc::Covariance::diagonal}) {
    SCOPED_TRACE(static_cast<int>(cov));
    kc::EwClass m = build(base_cfg(cov));
    std::vector<double> out, out2;
    // The first 20 rows let the output vectors and the model's own buffers reach their final size
    // before counting starts.
    for (std::size_t i = 0; i < 20; ++i) {
      m.learn(kEcX[i], label(kEcY[i]), kEcDt[i], kEcW[i], out);
      m.score(kEcX[i], 1.0, out2);
    }
    // Labels are vectors and allocate, so they are all made before the counter is read.
    std::vector<Y> ys;
    for (double v : kEcY) ys.push_back(label(v));
    const std::uint64_t before = allocations();
    for (std::size_t i = 20; i < kEcX.size(); ++i) {
      m.learn(kEcX[i], ys[i], kEcDt[i], kEcW[i], out);
      m.score(kEcX[i], 1.0, out2);
    }
    EXPECT_EQ(allocations() - before, 0u);
  }
}

}  // namespace
