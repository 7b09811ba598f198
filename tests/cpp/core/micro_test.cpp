/*
 * Tests a streaming micro-cluster model from configuration checks through learning, scoring and
 * pruning to saving and restoring. Each learned row is answered first, as score would answer it,
 * and then absorbed by a nearby micro-cluster or made into a new one. Micro-clusters heavy enough
 * to be potential are linked into macro clusters, and a pass after every prune_every learned rows
 * drops the faded ones. Several tests edit public fields directly to reach a state in few rows,
 * and the longer ones replay the reference rows.
 */
#include "core/clusters/micro.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.h"  // every allocation of this test program is counted
#include "core/kernels/stats.h"
#include "result_support.h"

namespace kc = kestrune::core;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<std::optional<double>> kNoY;

#include "refs/micro.inc"

// The reference tables hold for these settings, so changing one here means regenerating them. The
// small cap of 6 and the short pass interval of 15 let the reference rows reach both eviction and
// pruning.
kc::MicroCfg ref_cfg(std::optional<double> macro_link) {
  kc::MicroCfg c;
  c.n_features = 2;
  c.decay = kc::Decay::halflife(20);
  c.min_periods = 0;
  c.eps = 0.3;
  c.beta_mu = 2.0;
  c.max_clusters = 6;
  c.prune_every = 15;
  c.macro_link = macro_link;
  c.standardize = false;
  return c;
}

kc::Micro build(const kc::MicroCfg& c) {
  auto r = kc::Micro::build(c);
  // ASSERT macros need a function returning void, so the failure is recorded without leaving. Pass
  // only configurations that the checks accept.
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return std::move(r).value();
}

// Comparing bytes treats NaNs with equal bits as equal and tells -0 from 0, neither of which == on
// doubles does. The size test comes first so that memcmp stays within both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(MicroCfg, CheckRefusesInRuleOrder) {
  struct Case {
    const char* what;
    std::function<void(kc::MicroCfg&)> edit;
    std::optional<std::string> msg;
  };
  // Many cases break two rules at once, and the message has to name the earlier one: n_features =
  // 0 with min_periods = -1 must report n_features. Reordering the checks therefore fails here.
  // The last case uses 2^40 = 1099511627776, valid as a number but refused for its memory need.
  const std::vector<Case> cases = {
      {"valid", [](kc::MicroCfg&) {}, std::nullopt},
      {"no features", [](kc::MicroCfg& c) { c.n_features = 0; c.min_periods = -1; }, "micro: n_features must be >= 1"},
      {"min_periods NaN", [](kc::MicroCfg& c) { c.min_periods = kNaN; c.eps = 0; }, "micro: min_periods must be >= 0"},
      {"min_periods inf", [](kc::MicroCfg& c) { c.min_periods = kInf; }, std::nullopt},
      {"eps -0", [](kc::MicroCfg& c) { c.eps = -0.0; }, "micro: eps must be finite and > 0"},
      {"eps inf", [](kc::MicroCfg& c) { c.eps = kInf; c.beta_mu = 0; }, "micro: eps must be finite and > 0"},
      {"beta_mu 0", [](kc::MicroCfg& c) { c.beta_mu = 0; c.max_clusters = 0; }, "micro: beta_mu must be finite and > 0"},
      {"max_clusters 0", [](kc::MicroCfg& c) { c.max_clusters = 0; c.prune_every = 0; }, "micro: max_clusters must be >= 1"},
      {"prune_every 0", [](kc::MicroCfg& c) { c.prune_every = 0; }, "micro: prune_every must be >= 1"},
      {"macro_link NaN", [](kc::MicroCfg& c) { c.macro_link = kNaN; c.scale_floor = -1; }, "micro: macro_link must be finite and >= 0"},
      {"macro_link 0", [](kc::MicroCfg& c) { c.macro_link = 0.0; }, std::nullopt},
      {"scale_floor negative", [](kc::MicroCfg& c) { c.scale_floor = -1; }, "micro: scale_floor must be finite and >= 0"},
      {"max_clusters past memory", [](kc::MicroCfg& c) { c.max_clusters = std::uint64_t{1} << 40; },
       "micro: max_clusters = 1099511627776 needs more than 4 GiB of model state (max_clusters "
       "micro-clusters of n_features values); reduce max_clusters"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    kc::MicroCfg c = ref_cfg(std::nullopt);
    cs.edit(c);
    EXPECT_EQ(kestrune::testing::failure(c.check()), cs.msg);
    // build has to refuse the same configurations with the same message as check.
    auto built = kc::Micro::build(c);
    ASSERT_EQ(built.ok(), !cs.msg);
    if (cs.msg) {
      EXPECT_EQ(built.error().message, *cs.msg);
    }
  }
}

// Absorbing, creating, evicting at the cap, linking and the prune passes,
// with the automatic link distance and with a given one, against numpy from
// the same rules, row by row before each row is learned.
TEST(Micro, MatchesTheReferenceRowByRow) {
  struct Case {
    std::optional<double> link;
    const std::vector<std::vector<double>>* want;
  };
  for (const Case& cs : {Case{std::nullopt, &kMcOutAuto}, Case{3.0, &kMcOutLink3}}) {
    SCOPED_TRACE(cs.link ? "link 3" : "automatic link");
    kc::Micro m = build(ref_cfg(cs.link));
    std::vector<double> out, scored;
    for (std::size_t i = 0; i < kMcX.size(); ++i) {
      SCOPED_TRACE(i);
      // Scoring first also shows that score leaves the model unchanged, since any trace of it
      // would shift later rows away from the reference.
      m.score(kMcX[i], kMcDt[i], scored);
      m.learn(kMcX[i], kNoY, kMcDt[i], kMcW[i], out);
      ASSERT_EQ(out.size(), 6u);
      EXPECT_TRUE(same_bits(out, scored));  // a score places the row as the learn does
      const std::vector<double>& want = (*cs.want)[i];
      for (std::size_t s = 0; s < 6; ++s) {
        // NaN compares unequal to itself, so it needs its own branch. Slot 1 is a computed
        // distance and gets a tolerance, while the other slots must match exactly.
        if (std::isnan(want[s])) {
          EXPECT_TRUE(std::isnan(out[s])) << s;
        } else if (s == 1) {
          EXPECT_NEAR(out[s], want[s], 1e-12) << s;
        } else {
          EXPECT_EQ(out[s], want[s]) << s;
        }
      }
    }
    // Guards the test itself: the comparison would say little about pruning and eviction if the
    // rows never triggered them.
    EXPECT_GT(m.n_pruned, 0u);
    EXPECT_GT(m.n_evicted, 0u);
  }
}

// An interval of 1000 keeps the prune pass out of these short tests, so micro-clusters change only
// through the rows given.
kc::Micro small(std::optional<double> link = std::nullopt) {
  kc::MicroCfg c = ref_cfg(link);
  c.prune_every = 1000;
  return build(c);
}

TEST(Micro, EmptyModelAndRowsThatTeachNothing) {
  kc::Micro m = small();
  std::vector<double> out;
  m.score(std::vector<double>{1, 1}, 0.0, out);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // With nothing stored, a row would open micro-cluster 0 as an outlier, hence id 0 and flag 1,
  // while the label and distance have no value.
  EXPECT_EQ((std::vector<double>(out.begin() + 2, out.end())), (std::vector<double>{0, 1, 0, 0}));

  m.learn(std::vector<double>{1, 1}, kNoY, 0.0, 0.0, out);  // weight 0: answered only
  m.learn(std::vector<double>{kNaN, 1}, kNoY, 0.0, 1.0, out);
  for (double v : out) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(m.mc.empty());
  // Neither row moved the prune counter, so rows that teach nothing do not bring the next pass
  // closer.
  EXPECT_EQ(m.since, 0u);
  // The answer is formed before the row is learned, so the weight seen is still 0, below the
  // minimum of 1.
  m.cfg.min_periods = 1;
  m.learn(std::vector<double>{1, 1}, kNoY, 0.0, 1.0, out);
  EXPECT_TRUE(std::isnan(out[2]));  // too light to answer, but learned
  EXPECT_EQ(m.mc.size(), 1u);
}

TEST(Micro, AFirstHeavyRowIsItsOwnMacroCluster) {
  kc::Micro m = small();
  std::vector<double> out;
  // Weight 2 reaches beta_mu = 2 at once, so the micro-cluster starts as potential. The row of
  // weight 1 further down stays an outlier.
  m.learn(std::vector<double>{1, 1}, kNoY, 0.0, 2.0, out);
  ASSERT_EQ(m.mc.size(), 1u);
  EXPECT_TRUE(m.mc[0].potential);
  EXPECT_EQ(m.n_clusters, 1u);

  // On the centre: absorbed while eps2 >= r2 n / (n + 1).
  m.score(std::vector<double>{1, 1}, 0.0, out);
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0, 1, 1}));
  // Beyond eps: an outlier, a new micro-cluster would take it.
  m.score(std::vector<double>{3, 1}, 0.0, out);
  EXPECT_EQ(out, (std::vector<double>{0, 2, 1, 1, 1, 1}));
  // An outlier micro-cluster nearby takes it: its id, still an outlier.
  m.learn(std::vector<double>{3, 1}, kNoY, 0.0, 1.0, out);
  // The distance is 0.1 from a micro-cluster of weight 1, so r2 n / (n + 1) = 0.01 × 1 / 2 =
  // 0.005, well inside the bound.
  m.score(std::vector<double>{3.1, 1}, 0.0, out);
  EXPECT_EQ(out[2], 1.0);
  EXPECT_EQ(out[3], 1.0);
  m.score(std::vector<double>{4.5, 1}, 0.0, out);
  EXPECT_EQ(out[2], 2.0);
  // Faded candidates take any row at a finite distance, the potential one first.
  m.score(std::vector<double>{4.5, 1}, 2000.0, out);
  EXPECT_EQ(out[2], 0.0);
  EXPECT_EQ(out[3], 0.0);
}

TEST(Micro, CapOfOneEvictsTheOnlyMicroCluster) {
  kc::MicroCfg c = ref_cfg(std::nullopt);
  c.max_clusters = 1;
  kc::Micro m = build(c);
  std::vector<double> out;
  m.learn(std::vector<double>{0, 0}, kNoY, 0.0, 3.0, out);
  m.learn(std::vector<double>{5, 5}, kNoY, 0.0, 3.0, out);
  ASSERT_EQ(m.mc.size(), 1u);
  // The replacement gets the next id instead of reusing 0, so an id keeps meaning one
  // micro-cluster.
  EXPECT_EQ(m.mc[0].id, 1u);
  EXPECT_EQ(m.n_evicted, 1u);
  EXPECT_EQ(m.n_clusters, 1u);  // the evicted macro cluster went with it
}

TEST(Micro, PruneLinksNearPotentialsAndDropsFaded) {
  kc::Micro m = small(3.0);  // link distance 3 eps per feature
  // Five learned rows follow, so the pass falls exactly on the last one.
  m.cfg.prune_every = 5;
  std::vector<double> out;
  m.learn(std::vector<double>{0, 0}, kNoY, 0.0, 2.0, out);
  m.learn(std::vector<double>{9, 9}, kNoY, 0.0, 2.0, out);
  m.learn(std::vector<double>{1, 0}, kNoY, 0.0, 2.0, out);  // beyond eps, within the link
  ASSERT_EQ(m.mc.size(), 3u);
  // The bound grows with the number of features: 3 × 0.3 = 0.9 alone would miss a centre at
  // distance 1, but over two features 2 × 0.81 = 1.62 covers the squared distance of 1.
  EXPECT_EQ(m.mc[2].label, 0u);  // linked as it turned potential
  EXPECT_EQ(m.n_clusters, 2u);
  m.learn(std::vector<double>{-20, 3}, kNoY, 0.0, 1.0, out);  // an outlier micro-cluster
  // Five half-lives later every weight is below its floor: the pass removes all.
  m.learn(std::vector<double>{0, 0}, kNoY, 100.0, 1.0, out);
  EXPECT_EQ(m.since, 0u);
  EXPECT_TRUE(m.mc.empty());
  // Four and not five, because the last row joins the faded micro-cluster at (0, 0). Its weight
  // becomes 2 / 32 + 1 = 1.0625, still too light to stay.
  EXPECT_EQ(m.n_pruned, 4u);
  EXPECT_EQ(m.n_clusters, 0u);
  EXPECT_FALSE(m.coef());

  kc::Micro zero = small(0.0);
  zero.learn(std::vector<double>{0, 0}, kNoY, 0.0, 2.0, out);
  zero.learn(std::vector<double>{1, 0}, kNoY, 0.0, 2.0, out);
  EXPECT_EQ(zero.n_clusters, 2u);  // a link of 0 joins nothing
  const auto rows = zero.coef();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1], (std::vector<double>{1, 1, 2, 0, 1, 0}));
}

// A lively stream: the reference rows, repeated with drift.
void feed(kc::Micro& m, std::size_t from, std::size_t to, std::vector<double>& out, double* w_last = nullptr) {
  for (std::size_t r = from; r < to; ++r) {
    const std::size_t i = r % kMcX.size();
    // The shift depends on the absolute row number, so feeding 0 to 100 and then 100 to 101 gives
    // the same stream as one call from 0 to 101.
    std::vector<double> x = kMcX[i];
    x[0] += 0.001 * static_cast<double>(r);
    const double w = m.learn(x, kNoY, kMcDt[i], kMcW[i], out);
    if (w_last) *w_last = w;
  }
}

TEST(Micro, SavedAndRestoredContinuesBitForBit) {
  for (std::size_t cut : {std::size_t{16}, std::size_t{100}}) {  // just after a prune pass, and later
    SCOPED_TRACE(cut);
    kc::Micro a = build(ref_cfg(std::nullopt));
    std::vector<double> oa, ob;
    feed(a, 0, cut, oa);
    auto r = kc::Micro::from_state(kc::kModelStateSchema, a.to_state());
    ASSERT_TRUE(r.ok()) << r.error().message;
    kc::Micro b = std::move(r).value();
    // Both models take one row at a time, so a mismatch is reported at the first row where they
    // part, and not only in the final state.
    for (std::size_t i = cut; i < 600; ++i) {
      double wa, wb;
      feed(a, i, i + 1, oa, &wa);
      feed(b, i, i + 1, ob, &wb);
      ASSERT_TRUE(same_bits(oa, ob)) << i;
      ASSERT_EQ(std::memcmp(&wa, &wb, sizeof wa), 0) << i;
    }
    EXPECT_EQ(a, b);
  }
}

TEST(Micro, RestoreRefusalsAndASaturatingCount) {
  kc::Micro saved = build(ref_cfg(std::nullopt));
  std::vector<double> out;
  feed(saved, 0, 120, out);
  // The edits below touch mc[1] and swap two ids, and the cap case sets max_clusters to the size
  // less one, which must stay at least 1 to get past the configuration check.
  ASSERT_GE(saved.mc.size(), 2u);
  const std::string shape = "invalid state: micro: the state has the wrong shape";
  struct Case {
    const char* what;
    std::uint32_t version;
    std::function<void(kc::Micro&)> edit;
    std::optional<std::string> msg;
  };
  const std::vector<Case> cases = {
      {"as saved", 20, [](kc::Micro&) {}, std::nullopt},
      {"oldest schema", 14, [](kc::Micro&) {}, std::nullopt},
      {"schema 13", 13, [](kc::Micro&) {}, "state schema version 13 not supported (current: 20)"},
      {"bad config", 20, [](kc::Micro& m) { m.cfg.max_clusters = 0; }, "invalid state: micro: max_clusters must be >= 1"},
      {"mean short", 20, [](kc::Micro& m) { m.moments.mean.pop_back(); }, shape},
      {"var short", 20, [](kc::Micro& m) { m.moments.var.clear(); }, shape},
      {"mw long", 20, [](kc::Micro& m) { m.mw.push_back(1); }, shape},
      {"centre short", 20, [](kc::Micro& m) { m.mc[1].s.c.pop_back(); }, shape},
      {"over the cap", 20, [](kc::Micro& m) { m.cfg.max_clusters = m.mc.size() - 1; }, shape},
      {"id not below next_id", 20, [](kc::Micro& m) { m.next_id = m.mc.back().id; }, shape},
      {"ids out of order", 20, [](kc::Micro& m) { std::swap(m.mc[0].id, m.mc[1].id); }, shape},
      {"more macro clusters than potentials", 20, [](kc::Micro& m) { m.n_clusters = m.mc.size() + 1; }, shape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each edit works on its own copy, so cases stay independent.
    kc::Micro s = saved;
    c.edit(s);
    auto r = kc::Micro::from_state(c.version, s);
    if (c.msg) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, *c.msg);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
  }

  // A count of 0 beside potential micro-clusters: removals do not wrap it.
  kc::Micro low = saved;
  // Restoring only refuses a count above the number of potential micro-clusters, so 0 is accepted.
  low.n_clusters = 0;
  auto r = kc::Micro::from_state(20, low);
  ASSERT_TRUE(r.ok());
  kc::Micro m = std::move(r).value();
  for (kc::MicroCluster& c : m.mc) c.s.n = 0.1;
  // The next learned row completes the interval and starts the pass, with weights of 0.1 light
  // enough to be removed. The row itself weighs 0.5, below beta_mu, so it adds no macro cluster to
  // the count.
  m.since = m.cfg.prune_every - 1;
  m.learn(std::vector<double>{100, 100}, kNoY, 0.0, 0.5, out);
  EXPECT_EQ(m.n_clusters, 0u);
}

TEST(Micro, LearningAndScoringAllocateNothingAfterWarmUp) {
  kc::Micro m = build(ref_cfg(std::nullopt));
  std::vector<double> out, out2;
  // The warm-up lets the model's buffers and out reach their working size, and the score after it
  // does the same for out2.
  feed(m, 0, 2000, out);
  m.score(kMcX[0], 1.0, out2);
  const std::uint64_t pruned = m.n_pruned, evicted = m.n_evicted;
  // The shifted rows are built before the counter is read, because copying them allocates.
  std::vector<std::vector<double>> xs;
  for (std::size_t r = 2000; r < 3000; ++r) {
    std::vector<double> x = kMcX[r % kMcX.size()];
    x[0] += 0.001 * static_cast<double>(r);
    xs.push_back(x);
  }
  const std::uint64_t before = allocations();
  for (std::size_t r = 2000; r < 3000; ++r) {
    const std::size_t i = r % kMcX.size();
    m.learn(xs[r - 2000], kNoY, kMcDt[i], kMcW[i], out);

    m.score(xs[r - 2000], kMcDt[i], out2);
  }
  EXPECT_EQ(allocations() - before, 0u);
  // Both counters must rise within the measured rows, so the zero covers pruning and eviction as
  // well as plain absorbing.
  EXPECT_GT(m.n_pruned, pruned);
  EXPECT_GT(m.n_evicted, evicted);
}

}  // namespace
