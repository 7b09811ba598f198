/*
 * Checks how seed_centres picks k starting centres from weighted rows under its four rules: first,
 * farthest, kmeanspp and lloyd. The tests go through one small helper and compare the returned
 * centres with rows or means worked out by hand. An empty result means that the rule could not
 * supply k centres. SplitMix64 is also checked by itself, since the random picks are expected to
 * follow its draws.
 */
#include "core/clusters/seeding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kc = kestrune::core;

namespace {

using Rows = std::vector<std::vector<double>>;
// One entry per column, so rows passed through the helper need two columns.
const std::vector<double> kOnes = {1.0, 1.0};

std::optional<kc::Centres> seed(const Rows& rows, const std::vector<double>& w, std::size_t k,
                                kc::SeedRule rule, std::uint64_t s = 0, bool fallback = false) {
  return kc::seed_centres(rows, w, k, rule, s, fallback, kOnes);
}

TEST(Seeding, TooFewRowsGiveNothingForEveryRule) {
  const Rows rows = {{0, 0}, {1, 1}};
  for (kc::SeedRule r : {kc::SeedRule::first, kc::SeedRule::farthest, kc::SeedRule::kmeanspp,
                         kc::SeedRule::lloyd}) {
    // Even with the fallback on, two rows cannot give three centres; exactly k rows are enough.
    EXPECT_FALSE(seed(rows, {1, 1}, 3, r, 0, true)) << static_cast<int>(r);
    EXPECT_TRUE(seed(rows, {1, 1}, 2, r, 0, true)) << static_cast<int>(r);
  }
}

TEST(Seeding, IdenticalRows) {
  const Rows rows(4, std::vector<double>{2.0, 3.0});
  const std::vector<double> w(4, 1.0);
  EXPECT_EQ(seed(rows, w, 3, kc::SeedRule::farthest), kc::Centres(3, rows[0]));
  // This rule wants distinct rows and finds only one, so it fails unless the fallback lets it
  // repeat a row. The farthest rule repeats without it.
  EXPECT_FALSE(seed(rows, w, 3, kc::SeedRule::first));
  EXPECT_EQ(seed(rows, w, 3, kc::SeedRule::first, 0, true), kc::Centres(3, rows[0]));
}

TEST(Seeding, FirstTakesDistinctRowsInOrderAndNaNRowsAlwaysCount) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares unequal even to itself, so both NaN rows pass as distinct. The picks are rows 0,
  // 2 and 3, and {2, 2} is never reached.
  const Rows rows = {{1, 1}, {1, 1}, {nan, 0}, {nan, 0}, {2, 2}};
  const auto c = seed(rows, std::vector<double>(5, 1.0), 3, kc::SeedRule::first);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[0], rows[0]);
  EXPECT_TRUE(std::isnan((*c)[1][0]));
  EXPECT_TRUE(std::isnan((*c)[2][0]));
}

TEST(Seeding, FarthestPicksTheFarthestRowWithTiesToTheLowestIndex) {
  // From {0, 0}, rows 2 and 3 tie at distance 3 and the lower index wins. Row 3 is then still 3
  // from its nearest centre, against 1 and 0.5 for the others.
  const Rows rows = {{0, 0}, {1, 0}, {-3, 0}, {3, 0}, {0.5, 0}};
  EXPECT_EQ(seed(rows, std::vector<double>(5, 1.0), 3, kc::SeedRule::farthest),
            (kc::Centres{{0, 0}, {-3, 0}, {3, 0}}));
}

TEST(Seeding, KmeansppIsDeterministicPerSeedAndUniformOnZeroWeights) {
  Rows rows;
  for (int i = 0; i < 30; ++i) rows.push_back({static_cast<double>(i % 7), static_cast<double>(i / 7)});
  const std::vector<double> w(30, 1.0);
  const auto a = seed(rows, w, 4, kc::SeedRule::kmeanspp, 5);
  EXPECT_EQ(a, seed(rows, w, 4, kc::SeedRule::kmeanspp, 5));
  bool differs = false;
  // Two seeds may pick the same centres by chance, so one differing result among six seeds is
  // enough.
  for (std::uint64_t s = 6; s < 12 && !differs; ++s) differs = seed(rows, w, 4, kc::SeedRule::kmeanspp, s) != a;
  EXPECT_TRUE(differs);
  // A different seed changes nothing for the deterministic rules.
  EXPECT_EQ(seed(rows, w, 4, kc::SeedRule::farthest, 1), seed(rows, w, 4, kc::SeedRule::farthest, 2));

  // All weights 0: the first pick is floor(u * m) of the generator's first draw.
  kc::SplitMix64 g{3};
  // A draw of 0.5 would mean row 15. This holds only while the pick uses the very first draw of a
  // generator started from the same seed, 3.
  const std::size_t want = static_cast<std::size_t>(g.uniform() * 30.0);
  const auto z = seed(rows, std::vector<double>(30, 0.0), 1, kc::SeedRule::kmeanspp, 3);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0], rows[want]);
}

TEST(Seeding, SplitMix64MatchesItsPublishedSequence) {
  // The first outputs of SplitMix64 from state 0.
  kc::SplitMix64 g{0};
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
}

TEST(Seeding, LloydWithOneCentreIsTheWeightedMean) {
  const Rows rows = {{0, 0}, {4, 2}, {1, 1}, {8, 8}};
  const std::vector<double> w = {1, 1, 2, 0};
  const auto c = seed(rows, w, 1, kc::SeedRule::lloyd, 9);
  ASSERT_TRUE(c);
  // The weights sum to 4: x is (0 + 4 + 2 * 1) / 4 and y is (0 + 2 + 2 * 1) / 4. The row {8, 8}
  // has weight 0 and does not pull the mean.
  EXPECT_EQ((*c)[0], (std::vector<double>{6.0 / 4, 4.0 / 4}));
}

TEST(Seeding, LloydSeparatesClearClusters) {
  Rows rows;
  std::vector<double> w;
  for (int i = 0; i < 10; ++i) {
    rows.push_back({0.1 * i, 0.0});
    rows.push_back({100 + 0.1 * i, 50.0});
    w.push_back(1.0);
    w.push_back(1.0);
  }
  const auto c = seed(rows, w, 2, kc::SeedRule::lloyd, 4);
  ASSERT_TRUE(c);
  std::vector<double> xs = {(*c)[0][0], (*c)[1][0]};
  // The order of the centres depends on the seeding, so they are sorted before comparing with the
  // group means, 0.45 and 100.45.
  std::sort(xs.begin(), xs.end());
  EXPECT_NEAR(xs[0], 0.45, 1e-12);
  EXPECT_NEAR(xs[1], 100.45, 1e-12);
}

}  // namespace
