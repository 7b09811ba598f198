/*
 * Drives the online k-means model through its stages: rows gather in a warm buffer, the centres
 * are seeded from it, and later rows are answered, folded in by mini-batches and now and then put
 * through a split-and-merge pass. One group of tests feeds whole streams and compares with
 * reference tables, with a restored copy or with an allocation count. The other skips the warm
 * stage: seeded and before_pass write the model's fields by hand, so that one learn or score call
 * has a result that can be worked out on paper. Those hand-made states must keep every per-cluster
 * list at length k, the same rule the restore tests check.
 */
#include "core/clusters/kmeans.h"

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
// These tests never give the model a target, so each learn call passes this empty list.
const std::vector<std::optional<double>> kNoY;

#include "refs/kmeans.inc"

// The reference tables are compared under exactly these settings, and the hand-made models start
// from them too. Changing a value here means new tables and new expected numbers below.
kc::KMeansCfg base_cfg() {
  kc::KMeansCfg c;
  c.n_features = 2;
  c.k = 3;
  c.decay = kc::Decay::halflife(50);
  c.min_periods = 0;
  c.warm_rows = 20;
  c.seed_rule = kc::SeedRule::first;
  c.update_every = 3;
  // Zero switches the split-and-merge passes off; before_pass and lively_cfg turn them on for the
  // tests that need them.
  c.split_merge = 0;
  c.standardize = false;
  return c;
}

// The ASSERT macros return without a value and so can't be used in a function that returns a
// model; a refusal is recorded with its message instead.
kc::KMeans build(const kc::KMeansCfg& c) {
  auto r = kc::KMeans::build(c);
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

// Compares bytes, not values: a NaN equals a NaN of the same bits, and 0.0 differs from -0.0, both
// unlike ==. The sizes are compared first, so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Some edits break two rules at once to pin the order of the checks: with n_features and k both 0
// the message is about n_features, and with k 0 and min_periods -1 it is about k.
TEST(KMeansCfg, CheckRefusesInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(kc::KMeansCfg&)> edit;
    // No message means that the configuration must be accepted, as for an infinite min_periods or
    // a split_merge of -0.0.
    std::optional<std::string> msg;
  };
  // The memory limits are tried with 2^40 centres or warm rows, and with 2^62 centres of 8
  // features. That last product is 2^65, which wraps to 0 in 64 bits, so a plain multiplication
  // would find the model tiny and accept it.
  const std::vector<Case> cases = {
      {"valid", [](kc::KMeansCfg&) {}, std::nullopt},
      {"no features before k", [](kc::KMeansCfg& c) { c.n_features = 0; c.k = 0; }, "kmeans: n_features must be >= 1"},
      {"k 0", [](kc::KMeansCfg& c) { c.k = 0; c.min_periods = -1; }, "kmeans: k must be >= 1"},
      {"min_periods NaN", [](kc::KMeansCfg& c) { c.min_periods = kNaN; }, "kmeans: min_periods must be >= 0"},
      {"min_periods inf", [](kc::KMeansCfg& c) { c.min_periods = kInf; }, std::nullopt},
      {"update_every 0", [](kc::KMeansCfg& c) { c.update_every = 0; c.split_merge_every = 0; }, "kmeans: update_every must be >= 1"},
      {"split_merge_every 0", [](kc::KMeansCfg& c) { c.split_merge_every = 0; }, "kmeans: split_merge_every must be >= 1"},
      {"split_merge inf", [](kc::KMeansCfg& c) { c.split_merge = kInf; }, "kmeans: split_merge must be finite and >= 0"},
      {"split_merge -0", [](kc::KMeansCfg& c) { c.split_merge = -0.0; }, std::nullopt},
      {"dead_frac negative", [](kc::KMeansCfg& c) { c.dead_frac = -1; }, "kmeans: dead_frac must be finite and >= 0"},
      {"scale_floor NaN", [](kc::KMeansCfg& c) { c.scale_floor = kNaN; }, "kmeans: scale_floor must be finite and >= 0"},
      {"k past memory", [](kc::KMeansCfg& c) { c.k = std::uint64_t{1} << 40; },
       "kmeans: k = 1099511627776 needs more than 4 GiB of model state (three sets of k centres of "
       "n_features values); reduce k"},
      {"k times features wraps", [](kc::KMeansCfg& c) { c.k = std::uint64_t{1} << 62; c.n_features = 8; },
       "kmeans: k = 4611686018427387904 needs more than 4 GiB of model state (three sets of k "
       "centres of n_features values); reduce k"},
      {"warm buffer past memory", [](kc::KMeansCfg& c) { c.warm_rows = std::uint64_t{1} << 40; },
       "kmeans: warm_rows = 1099511627776 needs more than 4 GiB of model state (a warm buffer of "
       "that many rows of n_features values); reduce warm_rows"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    // Each case edits a fresh copy, so that no broken field carries over to the next one.
    kc::KMeansCfg c = base_cfg();
    cs.edit(c);
    EXPECT_EQ(kestrune::testing::failure(c.check()), cs.msg);
    auto built = kc::KMeans::build(c);
    EXPECT_EQ(built.ok(), !cs.msg);
    // A failed EXPECT does not stop the loop, so the error is read only when there is one.
    if (cs.msg && !built.ok()) {
      EXPECT_EQ(built.error().message, *cs.msg);
    }
  }
}

TEST(KMeansCfg, SeedRuleWords) {
  EXPECT_EQ(kc::parse_seed_rule("farthest").value(), kc::SeedRule::farthest);
  // SeedRule has a value named lloyd, yet the capitalised word is refused, and the message quotes
  // it as it was given.
  auto r = kc::parse_seed_rule("Lloyd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unknown kmeans seed_rule \"Lloyd\"");
}

// Seeding from the warm buffer without its outlier, the replay, then
// mini-batch folds every third row: against numpy from the same rules.
TEST(KMeans, MatchesTheReferenceRowByRow) {
  kc::KMeans m = build(base_cfg());
  std::vector<double> out;
  for (std::size_t i = 0; i < kKmX.size(); ++i) {
    SCOPED_TRACE(i);
    m.learn(kKmX[i], kNoY, kKmDt[i], kKmW[i], out);
    // The three outputs are the index of the nearest cluster, the distance to it and the distance
    // to the second nearest.
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t s = 0; s < 3; ++s) {
      // NaN in the table marks an output the model must not give. EXPECT_NEAR can't accept a NaN,
      // so it needs this branch.
      if (std::isnan(kKmOut[i][s])) {
        EXPECT_TRUE(std::isnan(out[s])) << s;
      } else {
        // The tolerance is absolute near zero and relative for large values: a reference of 1000
        // allows about 1e-9.
        EXPECT_NEAR(out[s], kKmOut[i][s], 1e-12 * (1 + std::fabs(kKmOut[i][s]))) << s;
      }
    }
  }
  ASSERT_EQ(m.clusters.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(m.clusters[c].c[0], kKmCentres[c][0], 1e-12);
    EXPECT_NEAR(m.clusters[c].c[1], kKmCentres[c][1], 1e-12);
    EXPECT_NEAR(m.clusters[c].n, kKmN[c], 1e-12 * kKmN[c]);
    EXPECT_NEAR(m.clusters[c].r2, kKmR2[c], 1e-12 * kKmR2[c]);
  }
  // Once the centres are seeded the buffered rows are no longer held.
  EXPECT_TRUE(m.buf.empty());
}

// Makes a model that is past its warm stage with the given centres. Each centre must have two
// values, the n_features of base_cfg.
kc::KMeans seeded(std::vector<std::vector<double>> centres) {
  kc::KMeansCfg c = base_cfg();
  // A state holds either no clusters or exactly k of them, so k follows the number of centres.
  c.k = centres.size();
  kc::KMeans m = build(c);
  for (auto& ctr : centres) {
    // A summary is weight, centre, then mean squared distance: each cluster starts with weight 1
    // and no spread, so the effect of one row is easy to compute.
    m.clusters.push_back({1.0, ctr, 0.0});
    m.batch.push_back({0.0, {0.0, 0.0}, 0.0});
    m.far.push_back({0.0, {0.0, 0.0}, 0.0});
  }
  m.rows.assign(centres.size(), 0);
  m.far_rows.assign(centres.size(), 0);
  // This is the effective weight, which decides readiness against min_periods and is what learn
  // returns for the first row.
  m.moments.w = 100;
  return m;
}

TEST(KMeans, AssignmentTiesOverflowAndOneCluster) {
  std::vector<double> out;
  kc::KMeans m = seeded({{-1, 0}, {1, 0}, {0, 5}});
  // The distances are 1, 1 and 5, so both distance outputs are 1 and only the index shows how the
  // tie was settled.
  m.score(std::vector<double>{0, 0}, 1.0, out);
  EXPECT_EQ(out, (std::vector<double>{0, 1, 1}));  // the lower index wins a tie

  // Every squared distance overflows: the safe distance decides, and is finite.
  kc::KMeans far = seeded({{-1e200, 0}, {1e200, 0}});
  // The distances are 0.5e200 and 2.5e200. Even the smaller one squares to 2.5e399, past the
  // largest double of about 1.8e308, so comparing squares would see two infinities and could not
  // tell the clusters apart.
  far.score(std::vector<double>{1.5e200, 0}, 1.0, out);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_DOUBLE_EQ(out[1], 0.5e200);
  EXPECT_DOUBLE_EQ(out[2], 2.5e200);

  kc::KMeans one = seeded({{2, 2}});
  // With one cluster there is no second nearest, so the third output is NaN while the first two
  // stand.
  one.score(std::vector<double>{2, 5}, 1.0, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 3.0);
  EXPECT_TRUE(std::isnan(out[2]));

  // Not ready: a non-finite feature, or too little weight.
  m.score(std::vector<double>{0, kNaN}, 1.0, out);
  EXPECT_TRUE(std::isnan(out[0]));
  // The weight is 100, so a minimum of 101 leaves the model one short of ready.
  m.cfg.min_periods = 101;
  m.score(std::vector<double>{0, 0}, 1.0, out);
  EXPECT_TRUE(std::isnan(out[0]));
}

TEST(KMeans, UpdateEveryOneMovesTheCentreByTheRowsShare) {
  kc::KMeans m = seeded({{0, 0}, {10, 0}});
  // A batch of one row is folded in at once, so the centre can be checked after a single learn.
  m.cfg.update_every = 1;
  std::vector<double> out;
  // The row at distance 1 has weight 3 against the cluster's 1: the weight becomes 4, the centre
  // moves 3/4 of the way to 0.75, and the mean squared distance is (1 * 0 + 3 * 1) / 4 = 0.75. The
  // returned weight is the one before this row.
  const double w_before = m.learn(std::vector<double>{1, 0}, kNoY, 0.0, 3.0, out);
  EXPECT_EQ(w_before, 100.0);
  EXPECT_EQ(m.clusters[0].c, (std::vector<double>{0.75, 0}));
  EXPECT_EQ(m.clusters[0].n, 4.0);
  EXPECT_EQ(m.clusters[0].r2, 0.75);  // the row's squared distance, weight 3 of 4
  EXPECT_EQ(m.rows[0], 1u);

  // A zero weight row is answered and only decays the model.
  kc::KMeans before = m;
  // The clock step equals the half-life of 50, so every weight halves: the cluster goes from 4 to
  // 2 and the total from 103 to 51.5, while the centre stays where it was.
  m.learn(std::vector<double>{1, 0}, kNoY, 50.0, 0.0, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(m.clusters[0].n, 2.0);
  EXPECT_EQ(m.clusters[0].c, before.clusters[0].c);
  EXPECT_EQ(m.moments.w, 51.5);
}

// A model with split-and-merge on, seeded, and one row short of a pass.
kc::KMeans before_pass(std::vector<std::vector<double>> centres) {
  kc::KMeans m = seeded(std::move(centres));
  m.cfg.split_merge = 0.5;
  m.cfg.split_merge_every = 5;
  m.cfg.update_every = 1;
  // With a pass every 5 rows, a count of 4 makes the next learn run one.
  m.since_sm = 4;
  for (std::size_t i = 0; i < m.clusters.size(); ++i) {
    // Equal weights and row counts keep every cluster alive and make a merged centre the plain
    // midpoint; a test that needs a dead cluster lowers its weight afterwards.
    m.clusters[i].n = 20;
    m.clusters[i].r2 = 1.0;
    m.rows[i] = 20;
  }
  return m;
}

TEST(KMeans, PassMergesTheClosestPairAndRespawnsAtTheHeaviestFarSummary) {
  kc::KMeans m = before_pass({{0, 0}, {0.2, 0}, {10, 0}});
  // The far summary holds weight 6 at (30, 30). The row learned below lies exactly on centre 2, so
  // it moves no centre and adds nothing far away.
  m.far[2] = {6.0, {30, 30}, 0.0};
  m.far_rows[2] = 7;
  // Set to a value other than 0 so that the reset checked below can be seen.
  m.window_w = 50;
  std::vector<double> out;
  m.learn(std::vector<double>{10, 0}, kNoY, 0.0, 1.0, out);
  EXPECT_EQ(m.n_merges, 1u);
  EXPECT_NEAR(m.clusters[0].c[0], 0.1, 1e-15);  // the pair merged into the first
  EXPECT_EQ(m.clusters[1].c, (std::vector<double>{30, 30}));  // the second re-spawned far out
  // The re-spawned cluster starts with half of the summary's weight of 6; the dead cluster of the
  // next test likewise gets 2 of 4.
  EXPECT_EQ(m.clusters[1].n, 3.0);
  EXPECT_EQ(m.rows[1], 10u);
  EXPECT_EQ(m.rows[0], 40u);
  // The pass resets the far summaries and the window.
  EXPECT_EQ(m.far[2].n, 0.0);
  EXPECT_EQ(m.far_rows, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(m.window_w, 0.0);
  EXPECT_EQ(m.since_sm, 0u);

  // Too little far weight in the pass: no merge, and no dead-cluster check either.
  kc::KMeans few = before_pass({{0, 0}, {0.2, 0}, {10, 0}});
  few.far[2] = {6.0, {30, 30}, 0.0};
  // The same summary now counts 2 rows in place of 7, and window_w is left as built: the pair
  // stays at 0 and 0.2.
  few.far_rows[2] = 2;
  few.learn(std::vector<double>{10, 0}, kNoY, 0.0, 1.0, out);
  EXPECT_EQ(few.n_merges, 0u);
  EXPECT_EQ(few.clusters[1].c, (std::vector<double>{0.2, 0}));
}

TEST(KMeans, PassRespawnsADeadCluster) {
  kc::KMeans m = before_pass({{0, 0}, {10, 0}});
  // A weight of 0.5 beside one of 20 makes cluster 1 the dead one. Its re-spawn is counted in
  // n_dead, not in n_merges.
  m.clusters[1].n = 0.5;
  m.far[0] = {4.0, {-20, 3}, 0.0};
  m.far_rows[0] = 4;
  std::vector<double> out;
  m.learn(std::vector<double>{0, 0}, kNoY, 0.0, 1.0, out);
  EXPECT_EQ(m.n_dead, 1u);
  EXPECT_EQ(m.clusters[1].c, (std::vector<double>{-20, 3}));
  EXPECT_EQ(m.clusters[1].n, 2.0);

  // Nothing far this pass: nothing to re-spawn at.
  kc::KMeans none = before_pass({{0, 0}, {10, 0}});
  // The cluster is as dead as before, but n_dead counts re-spawns, and without a far summary none
  // takes place.
  none.clusters[1].n = 0.5;
  none.learn(std::vector<double>{0, 0}, kNoY, 0.0, 1.0, out);
  EXPECT_EQ(none.n_dead, 0u);
}

TEST(KMeans, SplitMergeOffKeepsTheFarCutInfinite) {
  kc::KMeans m = build(base_cfg());
  std::vector<double> out;
  for (std::size_t i = 0; i < kKmX.size(); ++i) m.learn(kKmX[i], kNoY, kKmDt[i], kKmW[i], out);
  // No distance lies beyond an infinite cut, so no row is ever far and the pass's own figures stay
  // at 0.
  EXPECT_EQ(m.far_cut, kInf);
  EXPECT_EQ(m.r2_typical, 0.0);
  EXPECT_EQ(m.window_w, 0.0);
  EXPECT_EQ(m.n_merges + m.n_dead, 0u);
}

// Rows from three drifting blobs with outliers, weights and clock steps.
struct Stream {
  // The three lists run in parallel: row i is x[i], arriving after a clock step dt[i] with weight
  // w[i].
  std::vector<std::vector<double>> x;
  std::vector<double> dt, w;
};
Stream stream(std::size_t n_rows, std::size_t n) {
  std::mt19937_64 g(3);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Stream s;
  for (std::size_t i = 0; i < n_rows; ++i) {
    std::vector<double> r(n);
    // The blobs sit at 0, 8 and 16 and drift by 0.01 a row: row 100 is in the second blob, now
    // centred at 9. Every fifth row gets 30 times the noise.
    const double c = static_cast<double>(i % 3) * 8.0 + 0.01 * static_cast<double>(i);
    for (double& v : r) v = c + z(g) * (i % 5 == 0 ? 30.0 : 1.0);
    s.x.push_back(r);
    // The second draw is made only when the first is not below 0.2, so a change to these draws
    // shifts every later row of the stream.
    s.dt.push_back(u(g) < 0.2 ? 0.0 : u(g) * 2);
    s.w.push_back(u(g) < 0.05 ? 0.0 : 0.5 + u(g));
  }
  return s;
}

// Makes the passes frequent enough to merge or re-spawn within a few hundred rows. The tests that
// use it for long runs require that, so check their counts after changing a value.
kc::KMeansCfg lively_cfg() {
  kc::KMeansCfg c;
  c.n_features = 3;
  c.k = 4;
  c.decay = kc::Decay::halflife(40);
  c.min_periods = 4;
  c.warm_rows = 30;
  c.seed_rule = kc::SeedRule::lloyd;
  c.seed = 17;
  c.update_every = 2;
  c.split_merge = 4;
  c.split_merge_every = 20;
  return c;
}

TEST(KMeans, SavedAndRestoredContinuesBitForBit) {
  const Stream s = stream(400, 3);
  // 12 rows save a model still filling its warm buffer, 30 is warm_rows itself, and 250 is well
  // into the passes.
  for (std::size_t cut : {std::size_t{12}, std::size_t{30}, std::size_t{250}}) {
    SCOPED_TRACE(cut);
    kc::KMeans a = build(lively_cfg());
    std::vector<double> oa, ob;
    for (std::size_t i = 0; i < cut; ++i) a.learn(s.x[i], kNoY, s.dt[i], s.w[i], oa);
    auto restored = kc::KMeans::from_state(kc::kModelStateSchema, a.to_state());
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    kc::KMeans b = std::move(restored).value();
    for (std::size_t i = cut; i < s.x.size(); ++i) {
      const double wa = a.learn(s.x[i], kNoY, s.dt[i], s.w[i], oa);
      const double wb = b.learn(s.x[i], kNoY, s.dt[i], s.w[i], ob);
      ASSERT_TRUE(same_bits(oa, ob)) << i;
      ASSERT_EQ(std::memcmp(&wa, &wb, sizeof wa), 0) << i;
    }
    // Compares the whole state, including fields that have not yet shown in an output.
    EXPECT_EQ(a, b);
    EXPECT_GT(a.n_merges + a.n_dead, 0u);  // the passes did something
  }
}

TEST(KMeans, RestoreRefusals) {
  const Stream s = stream(60, 3);
  kc::KMeans warm = build(lively_cfg());
  std::vector<double> out;
  for (std::size_t i = 0; i < 10; ++i) warm.learn(s.x[i], kNoY, s.dt[i], s.w[i], out);
  // Copied after 10 of the 30 warm rows, so warm keeps a partly filled buffer for the buffer cases
  // while this copy goes on to be seeded.
  kc::KMeans seeded_model = warm;
  for (std::size_t i = 10; i < 60; ++i) seeded_model.learn(s.x[i], kNoY, s.dt[i], s.w[i], out);
  ASSERT_EQ(seeded_model.clusters.size(), 4u);

  const std::string shape = "invalid state: kmeans: the state has the wrong shape";
  struct Case {
    const char* what;
    bool use_warm;
    std::uint32_t version;
    std::function<void(kc::KMeans&)> edit;
    std::optional<std::string> msg;
  };
  // Each edit breaks one thing in a state that loads as saved, so a refusal can only come from it.
  // Versions 14 and 20 load, 13 and 21 do not.
  const std::vector<Case> cases = {
      {"as saved", false, 20, [](kc::KMeans&) {}, std::nullopt},
      {"oldest schema", true, 14, [](kc::KMeans&) {}, std::nullopt},
      {"schema 13", false, 13, [](kc::KMeans&) {}, "state schema version 13 not supported (current: 20)"},
      {"schema 21", false, 21, [](kc::KMeans&) {}, "state schema version 21 not supported (current: 20)"},
      {"bad config", false, 20, [](kc::KMeans& m) { m.cfg.k = 0; }, "invalid state: kmeans: k must be >= 1"},
      {"mean short", false, 20, [](kc::KMeans& m) { m.moments.mean.pop_back(); }, shape},
      {"var long", false, 20, [](kc::KMeans& m) { m.moments.var.push_back(0); }, shape},
      {"mw short", false, 20, [](kc::KMeans& m) { m.mw.pop_back(); }, shape},
      {"k' neither 0 nor k", false, 20, [](kc::KMeans& m) {
         // All five per-cluster lists shrink together and agree with each other at 3, so only the
         // comparison with k = 4 can refuse this state.
         m.clusters.pop_back(); m.batch.pop_back(); m.far.pop_back(); m.rows.pop_back(); m.far_rows.pop_back();
       }, shape},
      {"no clusters but rows", false, 20, [](kc::KMeans& m) {
         // Everything per cluster is emptied except rows, which still has its four entries.
         m.clusters.clear(); m.batch.clear(); m.far.clear(); m.far_rows.clear();
       }, shape},
      {"centre short", false, 20, [](kc::KMeans& m) { m.clusters[2].c.pop_back(); }, shape},
      {"batch centre short", false, 20, [](kc::KMeans& m) { m.batch[0].c.clear(); }, shape},
      {"far missing", false, 20, [](kc::KMeans& m) { m.far.pop_back(); }, shape},
      {"far_rows missing", false, 20, [](kc::KMeans& m) { m.far_rows.pop_back(); }, shape},
      {"buffer weights short", true, 20, [](kc::KMeans& m) { m.buf_w.pop_back(); }, shape},
      {"buffered row short", true, 20, [](kc::KMeans& m) { m.buf[3].pop_back(); }, shape},
      {"old moments lists", false, 20, [](kc::KMeans& m) {
         m.moments.w_long.clear(); m.moments.start.clear(); m.moments.n_start.clear();
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kc::KMeans saved = c.use_warm ? warm : seeded_model;
    c.edit(saved);
    auto r = kc::KMeans::from_state(c.version, saved);
    if (c.msg) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, *c.msg);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      kc::KMeans m = std::move(r).value();
      m.learn(s.x[0], kNoY, 1.0, 1.0, out);  // a repaired state learns on
    }
  }
}

TEST(KMeans, LearningAndScoringAllocateNothingOnceSeeded) {
  const Stream s = stream(600, 3);
  kc::KMeans m = build(lively_cfg());
  std::vector<double> out, out2;
  // The output vectors get their room up front, so that only allocations of the model itself could
  // be counted.
  out.reserve(3);
  out2.reserve(3);
  // 100 rows take the model past its 30 warm rows before the count starts.
  for (std::size_t i = 0; i < 100; ++i) m.learn(s.x[i], kNoY, s.dt[i], s.w[i], out);
  ASSERT_FALSE(m.clusters.empty());
  const std::uint64_t before = allocations();
  for (std::size_t i = 100; i < s.x.size(); ++i) {
    m.learn(s.x[i], kNoY, s.dt[i], s.w[i], out);
    m.score(s.x[i], 1.0, out2);
  }
  EXPECT_EQ(allocations() - before, 0u);
  EXPECT_GT(m.n_merges + m.n_dead, 0u);
}

TEST(KMeans, CoefAndSurface) {
  kc::KMeans m = build(lively_cfg());
  // Before seeding there are no centres to give. The output width is 3 even so, and does not
  // depend on k.
  EXPECT_FALSE(m.coef());
  EXPECT_EQ(m.output_width(), 3u);
  kc::KMeans s = seeded({{1, 2}, {3, 4}});
  EXPECT_EQ(s.coef(), (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(s.effective_weight(), 100.0);
}

}  // namespace
