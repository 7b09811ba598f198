// A spec's streams by group key: the index against a plain ordered map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bank/group/group_key_hash.h"
#include "bank/run/stream_map.h"
#include "bank_fixture.h"
#include "hostile_keys.h"

namespace kestrune::bank {
namespace {

struct KeyLess {
  bool operator()(const group::GroupKey& a, const group::GroupKey& b) const { return key_order(a, b) < 0; }
};

// Streams told apart by their rows_seen, which nothing here changes but
// the test.
class StreamMapTest : public ::testing::Test {
 protected:
  run::Bank bank = testing::make_bank("[{'name':'m','model':{'type':'ew_ridge'},'features':['x'],'targets':['y'],'halflife':8}]");

  stream::Stream stream(std::uint64_t mark) {
    stream::Stream s = std::move(stream::Stream::make(bank.specs[0].spec, bank.specs[0].prepared)).value();
    s.rows_seen = mark;
    return s;
  }

  // Every key of the map once, and each stream's mark, against `want`;
  // every key of `absent` not found, by any road.
  static void expect_holds(run::StreamMap& map, const std::map<group::GroupKey, std::uint64_t, KeyLess>& want,
                           const std::vector<group::GroupKey>& absent) {
    ASSERT_EQ(map.size(), want.size());
    EXPECT_EQ(map.empty(), want.empty());
    std::map<group::GroupKey, std::uint64_t, KeyLess> walked;
    for (const auto& [key, s] : map) EXPECT_TRUE(walked.emplace(key, s.rows_seen).second) << key.fmt();
    EXPECT_EQ(walked, want);
    std::vector<group::GroupKey> keys;
    std::vector<std::uint64_t> hashes;
    for (const auto& [key, mark] : want) {
      const auto it = map.find(key);
      ASSERT_NE(it, map.end()) << key.fmt();
      EXPECT_EQ(it->second.rows_seen, mark);
      EXPECT_EQ(map.at(key).rows_seen, mark);
      const stream::Stream* s = map.find(key, group::GroupKeyHash{}(key));
      ASSERT_NE(s, nullptr) << key.fmt();
      EXPECT_EQ(s, &it->second);
      keys.push_back(key);
      hashes.push_back(group::GroupKeyHash{}(key));
    }
    for (const group::GroupKey& key : absent) {
      if (want.count(key)) continue;
      EXPECT_FALSE(map.contains(key)) << key.fmt();
      EXPECT_EQ(map.find(key, group::GroupKeyHash{}(key)), nullptr) << key.fmt();
      EXPECT_THROW(map.at(key), std::out_of_range);
      keys.push_back(key);
      hashes.push_back(group::GroupKeyHash{}(key));
    }
    std::vector<stream::Stream*> found(keys.size());
    map.find_all(keys, hashes, found);
    const run::StreamMap& read_only = map;
    std::vector<const stream::Stream*> found_const(keys.size());
    read_only.find_all(keys, hashes, found_const);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const auto w = want.find(keys[k]);
      if (w == want.end()) {
        EXPECT_EQ(found[k], nullptr) << keys[k].fmt();
      } else {
        ASSERT_NE(found[k], nullptr) << keys[k].fmt();
        EXPECT_EQ(found[k]->rows_seen, w->second);
      }
      EXPECT_EQ(found_const[k], found[k]);
    }
  }
};

group::GroupKey key_of(int i) {
  if (i == 0) return group::GroupKey::null();
  if (i == 1) return group::GroupKey::text("");
  // Short and long texts (the long ones past the string's inline room).
  return group::GroupKey::text(i % 3 == 0 ? "a long group key number " + std::to_string(i) : std::to_string(i));
}

// Random puts, replacements and removals over a few hundred keys: the index
// grows from its first size, probes run past the table's end and back to
// its start, and removals shift entries back over their gaps.
TEST_F(StreamMapTest, MatchesAnOrderedMapThroughGrowthAndRemovals) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    run::StreamMap map;
    std::map<group::GroupKey, std::uint64_t, KeyLess> want;
    std::vector<group::GroupKey> all;
    for (int i = 0; i < 300; ++i) all.push_back(key_of(i));
    std::uint64_t mark = 1;
    expect_holds(map, want, all);
    for (int round = 0; round < 12; ++round) {
      // Grow in the first rounds, shrink in the later ones.
      const int puts = round < 6 ? 60 : 15;
      for (int k = 0; k < puts; ++k) {
        const group::GroupKey& key = all[rng() % all.size()];
        const bool fresh = !want.count(key);
        if (rng() % 4 == 0) {
          // A batch made away from the map, a key more than once among them:
          // the last of each wins, in order.
          std::vector<run::StreamMap::Made> made;
          for (int b = 0, n = 1 + static_cast<int>(rng() % 9); b < n; ++b) {
            const group::GroupKey& k = b % 3 == 2 ? key : all[rng() % all.size()];
            made.push_back(run::StreamMap::make_entry(k, stream(mark)));
            want[k] = mark++;
          }
          map.insert_or_assign_all(made);
          EXPECT_TRUE(made.empty());
        } else if (rng() % 2 == 0) {
          const auto [it, put] = map.emplace(key, stream(mark));
          EXPECT_EQ(put, fresh);
          if (fresh) want[key] = mark;
          EXPECT_EQ(it->first, key);
          EXPECT_EQ(it->second.rows_seen, want[key]);
        } else {
          const auto [it, put] = map.insert_or_assign(key, stream(mark));
          EXPECT_EQ(put, fresh);
          want[key] = mark;
          EXPECT_EQ(it->second.rows_seen, mark);
        }
        ++mark;
      }
      const int drops = round < 6 ? 20 : 45;
      for (int k = 0; k < drops; ++k) {
        const group::GroupKey& key = all[rng() % all.size()];
        const bool had = want.erase(key) > 0;
        if (rng() % 2 == 0) {
          EXPECT_EQ(map.erase(key), had ? 1u : 0u);
        } else {
          const auto taken = map.extract(key);
          EXPECT_EQ(taken != nullptr, had);
          if (taken) {
            EXPECT_EQ(taken->first, key);
          }
        }
      }
      expect_holds(map, want, all);
    }
  }
}

// Tasks hold pointers to streams while new streams are put in: neither the
// index's growth nor the removal of other keys moves a stream.
TEST_F(StreamMapTest, StreamsKeepTheirAddresses) {
  run::StreamMap map;
  std::vector<std::pair<group::GroupKey, const stream::Stream*>> held;
  for (int i = 0; i < 40; ++i) held.emplace_back(key_of(i), &map.emplace(key_of(i), stream(i)).first->second);
  for (int i = 40; i < 2000; ++i) map.emplace(key_of(i), stream(i));
  for (int i = 40; i < 2000; i += 2) map.erase(key_of(i));
  map.reserve(50000);
  for (const auto& [key, s] : held) {
    EXPECT_EQ(&map.at(key), s);
    EXPECT_EQ(map.find(key, group::GroupKeyHash{}(key)), s);
  }
  // A key put in again from a batch keeps its entry, which takes the stream.
  std::vector<run::StreamMap::Made> again;
  for (int i = 0; i < 40; i += 4) again.push_back(run::StreamMap::make_entry(key_of(i), stream(7000 + i)));
  for (int i = 2001; i < 2100; ++i) again.push_back(run::StreamMap::make_entry(key_of(i), stream(i)));
  map.insert_or_assign_all(again);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(&map.at(held[i].first), held[i].second);
    EXPECT_EQ(map.at(held[i].first).rows_seen, i % 4 == 0 ? 7000u + i : static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(map.at(key_of(2099)).rows_seen, 2099u);
}

TEST_F(StreamMapTest, TakeAllEmptiesAndMoveLeavesAnEmptyMap) {
  run::StreamMap map;
  std::map<group::GroupKey, std::uint64_t, KeyLess> want;
  for (int i = 0; i < 100; ++i) {
    map.emplace(key_of(i), stream(i + 7));
    want[key_of(i)] = i + 7;
  }
  run::StreamMap moved = std::move(map);
  expect_holds(map, {}, {key_of(3)});
  expect_holds(moved, want, {});
  run::StreamMap assigned;
  assigned.emplace(key_of(500), stream(1));
  assigned = std::move(moved);
  expect_holds(assigned, want, {key_of(500)});

  std::map<group::GroupKey, std::uint64_t, KeyLess> taken;
  for (auto& e : assigned.take_all()) taken[e->first] = e->second.rows_seen;
  EXPECT_EQ(taken, want);
  expect_holds(assigned, {}, {key_of(3)});
  // Usable again.
  assigned.emplace(key_of(3), stream(9));
  expect_holds(assigned, {{key_of(3), 9}}, {key_of(4)});
}

// Each map places keys by a seed of its own: keys chosen to collide under an
// unseeded placement, and texts of one FNV-1a hash, spread like any others,
// and two maps of the same keys walk them in different orders (so nothing
// may show a walk unsorted).
TEST_F(StreamMapTest, EachMapSpreadsKeysByItsOwnSeed) {
  const std::vector<std::string> one_fnv = kestrune::testing::fnv_colliding_texts(11);
  ASSERT_EQ(kestrune::testing::distinct_fnv1a(one_fnv), 1u);
  const struct {
    const char* what;
    std::vector<std::string> texts;
  } cases[] = {{"unseeded collisions", kestrune::testing::hostile_texts(1600)}, {"one FNV-1a hash", one_fnv}};
  for (const auto& c : cases) {
    run::StreamMap a, b;
    for (const std::string& t : c.texts) {
      a.emplace(group::GroupKey::text(t), stream(1));
      b.emplace(group::GroupKey::text(t), stream(1));
    }
    EXPECT_LT(a.longest_run(), 200u) << c.what;
    EXPECT_LT(b.longest_run(), 200u) << c.what;
    std::vector<group::GroupKey> walk_a, walk_b;
    for (const auto& e : a) walk_a.push_back(e.first);
    for (const auto& e : b) walk_b.push_back(e.first);
    EXPECT_NE(walk_a, walk_b) << c.what;
    std::sort(walk_a.begin(), walk_a.end(), KeyLess());
    std::sort(walk_b.begin(), walk_b.end(), KeyLess());
    EXPECT_EQ(walk_a, walk_b) << c.what;
  }
}

}  // namespace
}  // namespace kestrune::bank
