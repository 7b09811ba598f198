#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bank/group/chunk_split.h"
#include "bank/group/group_key.h"
#include "bank/group/group_key_hash.h"
#include "bank/group/group_split.h"
#include "bank/group/kept_splits.h"
#include "bank/group/key_hash.h"
#include "bank/group/key_text.h"
#include "bank/group/split_blocks.h"
#include "bank/tuning.h"
#include "hostile_keys.h"
#include "pool/pool.h"

using namespace kestrune::bank;

namespace {

group::GroupKey T(const char* s) { return group::GroupKey::text(s); }
const group::GroupKey N = group::GroupKey::null();

std::vector<group::ChunkGroup> split_texts(const std::vector<std::optional<std::string>>& rows) {
  std::vector<std::uint8_t> valid;
  for (const auto& r : rows) valid.push_back(r ? 1 : 0);
  return group::split_text_keys(
      rows.size(), [&](std::size_t p) { return std::string_view(*rows[p]); }, valid);
}

// A gather order's positions; none for no order.
std::vector<std::uint64_t> order_of(const std::optional<group::RowPositions>& order) {
  if (!order) return {};
  return std::vector<std::uint64_t>(order->begin(), order->end());
}

}  // namespace

TEST(GroupSplit, TextKeysInOrderOfFirstAppearance) {
  EXPECT_EQ(split_texts({"b", "a", "b", std::nullopt, "a"}),
            (std::vector<group::ChunkGroup>{{T("b"), {0, 2}}, {T("a"), {1, 4}}, {N, {3}}}));
  // The empty text is a key of its own, apart from null.
  EXPECT_EQ(split_texts({"", std::nullopt, ""}),
            (std::vector<group::ChunkGroup>{{T(""), {0, 2}}, {N, {1}}}));
  // Runs of equal keys, and a key that comes back after a null.
  EXPECT_EQ(split_texts({"x", "x", std::nullopt, std::nullopt, "x", "y"}),
            (std::vector<group::ChunkGroup>{{T("x"), {0, 1, 4}}, {N, {2, 3}}, {T("y"), {5}}}));
  EXPECT_TRUE(split_texts({}).empty());
}

TEST(GroupSplit, IntegerKeysWrittenInDecimal) {
  const std::vector<std::int64_t> ints = {-5, 10, -5, std::numeric_limits<std::int64_t>::min(), 0};
  const std::vector<std::uint8_t> valid = {1, 1, 1, 1, 0};
  EXPECT_EQ(group::split_int_keys(ints, valid),
            (std::vector<group::ChunkGroup>{{T("-5"), {0, 2}},
                                     {T("10"), {1}},
                                     {T("-9223372036854775808"), {3}},
                                     {N, {4}}}));
  const std::vector<std::uint64_t> uints = {18446744073709551615ull, 7};
  EXPECT_EQ(group::split_uint_keys(uints, {}),
            (std::vector<group::ChunkGroup>{{T("18446744073709551615"), {0}}, {T("7"), {1}}}));
  // 128-bit keys past the 64-bit range keep their own groups.
  const __int128 big = static_cast<__int128>(1) << 80;
  const __int128 i128_min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  const std::vector<__int128> wide = {big, big + 1, i128_min, big};
  EXPECT_EQ(group::split_int_keys(wide, {}),
            (std::vector<group::ChunkGroup>{{T("1208925819614629174706176"), {0, 3}},
                                     {T("1208925819614629174706177"), {1}},
                                     {T("-170141183460469231731687303715884105728"), {2}}}));
  const std::vector<unsigned __int128> uwide = {~static_cast<unsigned __int128>(0), 0};
  EXPECT_EQ(group::split_uint_keys(uwide, {}),
            (std::vector<group::ChunkGroup>{{T("340282366920938463463374607431768211455"), {0}}, {T("0"), {1}}}));
}

// Many keys: the key table grows past its first size and keys collide in
// it; every row still lands in its own key's group, in first-appearance order.
TEST(GroupSplit, ManyKeysMatchAPlainMap) {
  struct Case {
    const char* what;
    std::size_t rows;
    std::int64_t (*key)(std::size_t);
  };
  const std::vector<Case> cases = {
      {"all distinct", 5000, [](std::size_t p) { return static_cast<std::int64_t>(p) * 7919 - 20000; }},
      {"cycling 1,000", 20000, [](std::size_t p) { return static_cast<std::int64_t>(p % 1000); }},
      {"multiples of 2^32", 3000, [](std::size_t p) { return static_cast<std::int64_t>((p % 700) << 32); }},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> keys(c.rows);
    for (std::size_t p = 0; p < c.rows; ++p) keys[p] = c.key(p);
    std::vector<group::ChunkGroup> want;
    std::unordered_map<std::int64_t, std::size_t> seen;
    for (std::size_t p = 0; p < c.rows; ++p) {
      auto [it, fresh] = seen.try_emplace(keys[p], want.size());
      if (fresh) want.push_back({T(std::to_string(keys[p]).c_str()), {}});
      want[it->second].rows.push_back(p);
    }
    EXPECT_EQ(group::split_int_keys(keys, {}), want) << c.what;
    std::vector<std::string> texts(c.rows);
    for (std::size_t p = 0; p < c.rows; ++p) texts[p] = std::to_string(keys[p]);
    EXPECT_EQ(group::split_text_keys(c.rows, [&](std::size_t p) { return std::string_view(texts[p]); },
                              std::span<const std::uint8_t>()),
              want)
        << c.what;
  }
}

// The split in blocks over the pool gives the one-pass split exactly: groups
// first seen in a later block, a null group that first shows up mid-chunk,
// blocks of one row and blocks that hold no new key.
TEST(GroupSplit, BlockedSplitMatchesOnePass) {
  struct Case {
    const char* what;
    std::size_t rows;
    std::optional<std::int64_t> (*key)(std::size_t);
  };
  const std::vector<Case> cases = {
      {"cycling 5 with nulls", 103,
       [](std::size_t p) -> std::optional<std::int64_t> {
         if (p % 11 == 4) return std::nullopt;
         return static_cast<std::int64_t>(p % 5);
       }},
      {"new keys in every block", 97, [](std::size_t p) -> std::optional<std::int64_t> { return p / 3 % 17; }},
      {"null only late", 50,
       [](std::size_t p) -> std::optional<std::int64_t> {
         if (p >= 40) return std::nullopt;
         return static_cast<std::int64_t>(p % 2);
       }},
      {"all null", 9, [](std::size_t) -> std::optional<std::int64_t> { return std::nullopt; }},
      {"all distinct", 64, [](std::size_t p) -> std::optional<std::int64_t> { return 1000 - p; }},
      {"one key", 33, [](std::size_t) -> std::optional<std::int64_t> { return -4; }},
      {"empty", 0, [](std::size_t) -> std::optional<std::int64_t> { return 0; }},
  };
  kestrune::pool::Pool& threads = *kestrune::pool::bank_pool().value();
  for (const Case& c : cases) {
    std::vector<std::int64_t> keys(c.rows, 0);
    std::vector<std::uint8_t> valid(c.rows, 1);
    std::vector<std::string> texts(c.rows);
    for (std::size_t p = 0; p < c.rows; ++p) {
      const auto k = c.key(p);
      if (k) keys[p] = *k, texts[p] = std::to_string(*k);
      else valid[p] = 0;
    }
    const std::vector<group::ChunkGroup> want = group::split_int_keys(keys, valid);
    const auto int_at = [&](std::size_t p) { return keys[p]; };
    const auto int_key = [](std::int64_t v) { return group::GroupKey::of_int(v); };
    const auto text_at = [&](std::size_t p) { return std::string_view(texts[p]); };
    const auto text_key = [](std::string_view v) { return group::GroupKey::text(std::string(v)); };
    for (kestrune::pool::Pool* pool : {&kestrune::pool::serial_pool(), &threads}) {
      for (const std::size_t block : {1, 3, 7, 64, 4096}) {
        EXPECT_EQ((group::detail::split_keys_in_blocks<std::int64_t, std::hash<std::int64_t>>(c.rows, int_at, valid,
                                                                                       int_key, *pool, block)),
                  want)
            << c.what << ", blocks of " << block;
        EXPECT_EQ((group::detail::split_keys_in_blocks<std::string_view, group::detail::TextViewHash>(c.rows, text_at,
                                                                                                      valid,
                                                                                        text_key, *pool, block)),
                  want)
            << c.what << ", text, blocks of " << block;
      }
    }
  }
}

TEST(GroupSplit, UngroupedSpecHasOneGroupEvenWhenEmpty) {
  EXPECT_EQ(group::single_group(3), (std::vector<group::ChunkGroup>{{T(""), {0, 1, 2}}}));
  EXPECT_EQ(group::single_group(0), (std::vector<group::ChunkGroup>{{T(""), {}}}));
}

TEST(GroupKeys, Orders) {
  struct Case {
    group::GroupKey a, b;
    group::KeyKind kind;
    int expected;  // sign
  };
  const std::vector<Case> cases = {
      {T("9"), T("10"), group::KeyKind::Integer, -1},
      {T("9"), T("10"), group::KeyKind::Text, 1},
      {T("-3"), T("2"), group::KeyKind::Integer, -1},
      {T("-3"), T("2"), group::KeyKind::Text, -1},  // '-' sorts before digits
      {T("5"), T("+5"), group::KeyKind::Integer, 0},
      {T("007"), T("7"), group::KeyKind::Integer, 0},
      {T("5"), T("x"), group::KeyKind::Integer, -1},
      {T(""), T("1"), group::KeyKind::Integer, -1},
      {N, T(""), group::KeyKind::Integer, -1},
      {N, T(""), group::KeyKind::Text, -1},
      {N, N, group::KeyKind::Text, 0},
      {T("ab"), T("abc"), group::KeyKind::Text, -1},
      {T("\xc3\xa9"), T("z"), group::KeyKind::Text, 1},  // bytes compare unsigned
      // Beyond the 128-bit range: compared as text.
      {T("999999999999999999999999999999999999999999"), T("2"), group::KeyKind::Integer, 1},
      {T("-170141183460469231731687303715884105728"), T("-1"), group::KeyKind::Integer, -1},
  };
  for (const Case& c : cases) {
    const auto got = cmp_group_keys(c.a, c.b, c.kind);
    const int sign = got < 0 ? -1 : (got > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << c.a.fmt() << " vs " << c.b.fmt();
    const auto back = cmp_group_keys(c.b, c.a, c.kind);
    EXPECT_EQ(back < 0 ? -1 : (back > 0 ? 1 : 0), -c.expected);
  }
}

TEST(GroupKeys, IntegerReading) {
  EXPECT_EQ(group::key_as_integer("+5"), 5);
  EXPECT_EQ(group::key_as_integer("-7"), -7);
  EXPECT_EQ(group::key_as_integer("0"), 0);
  for (const char* bad : {"", "+", "-", "5a", " 5", "1e3", "--1"})
    EXPECT_FALSE(group::key_as_integer(bad).has_value()) << bad;
  // The ends of the signed 128-bit range read; one past them does not.
  EXPECT_TRUE(group::key_as_integer("170141183460469231731687303715884105727").has_value());
  EXPECT_TRUE(group::key_as_integer("-170141183460469231731687303715884105728").has_value());
  EXPECT_FALSE(group::key_as_integer("170141183460469231731687303715884105728").has_value());
  EXPECT_FALSE(group::key_as_integer("-170141183460469231731687303715884105729").has_value());
}

TEST(GroupKeys, TextFormAndHash) {
  EXPECT_EQ(N.fmt(), "<null group>");
  EXPECT_EQ(T("").fmt(), "");
  EXPECT_EQ(T("a b").fmt(), "a b");
  EXPECT_EQ(kestrune::core::fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(kestrune::core::fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_NE(group::GroupKeyHash{}(N), group::GroupKeyHash{}(T("")));
  EXPECT_EQ(group::GroupKeyHash{}(N), group::kNullKeyHash);
}

TEST(GroupKeys, KeysBelowABound) {
  std::unordered_map<group::GroupKey, int, group::GroupKeyHash> streams = {
      {T("1"), 0}, {T("2"), 0}, {T("10"), 0}, {N, 0}, {T("x"), 0}};
  auto below = keys_below(streams, T("10"), group::KeyKind::Integer);
  std::sort(below.begin(), below.end(),
            [](const group::GroupKey& a, const group::GroupKey& b) { return key_order(a, b) < 0; });
  EXPECT_EQ(below, (std::vector<group::GroupKey>{N, T("1"), T("2")}));
  EXPECT_EQ(keys_below(streams, N, group::KeyKind::Text).size(), 0u);
}

TEST(GroupRuns, GatherOrderAndStarts) {
  const std::vector<group::ChunkGroup> contiguous = {{T("a"), {0, 1}}, {T("b"), {2}}, {T("c"), {3, 4}}};
  EXPECT_EQ(grouped_row_order(contiguous, 5), std::nullopt);
  const std::vector<group::ChunkGroup> mixed = {{T("a"), {0, 2}}, {T("b"), {1, 3}}};
  EXPECT_EQ(order_of(grouped_row_order(mixed, 4)), (std::vector<std::uint64_t>{0, 2, 1, 3}));
  EXPECT_EQ(group::grouped_row_order(group::single_group(0), 0), std::nullopt);
  EXPECT_EQ(chunk_group_starts(mixed),
            (std::vector<std::pair<group::GroupKey, std::uint64_t>>{{T("a"), 0}, {T("b"), 1}}));
}

// A long order is copied in stretches of whole groups over the pool: the
// same order as group after group on one thread, whatever the groups' sizes.
TEST(GroupRuns, LongGatherOrderOverThePool) {
  struct Case {
    const char* what;
    std::size_t rows;
    std::size_t groups;  // row p is in group p % groups
  };
  const std::vector<Case> cases = {
      {"many small groups", 100000, 1000},
      {"two groups", 50001, 2},
      {"a group per row but one pair", 40000, 39999},
      {"groups larger than a stretch", 70000, 3},
  };
  kestrune::pool::Pool& threads = *kestrune::pool::bank_pool().value();
  for (const Case& c : cases) {
    std::vector<std::int64_t> keys(c.rows);
    for (std::size_t p = 0; p < c.rows; ++p) keys[p] = static_cast<std::int64_t>(p % c.groups);
    const std::vector<group::ChunkGroup> groups = group::split_int_keys(keys, {});
    std::vector<std::uint64_t> want;
    for (const group::ChunkGroup& g : groups) want.insert(want.end(), g.rows.begin(), g.rows.end());
    EXPECT_EQ(order_of(grouped_row_order(groups, c.rows)), want) << c.what;
    EXPECT_EQ(order_of(grouped_row_order(groups, c.rows, threads)), want) << c.what << ", on the pool";
  }
}

// ---- the flat split, filled again chunk after chunk --------------------------------

namespace {

using Keys = std::vector<std::optional<std::string>>;

// A key column's chunk: the rows' texts (none for null), read as text or,
// where every text is an integer, as 128-bit integers.
struct KeyChunk {
  const char* what;
  Keys rows;
};

std::string long_key(std::size_t i) { return "a key longer than the inline room " + std::to_string(i); }

// Splits `rows` into `out`, by text or as integers, in one pass or in blocks
// of `block` rows over `pool`.
void split_into(group::GroupSplit& out, const Keys& rows, bool as_ints, kestrune::pool::Pool& pool, std::size_t block) {
  std::vector<std::uint8_t> valid;
  for (const auto& r : rows) valid.push_back(r ? 1 : 0);
  if (!as_ints) {
    group::detail::split_keys_into<std::string_view, group::detail::TextViewHash>(
        out, rows.size(), [&](std::size_t p) { return rows[p] ? std::string_view(*rows[p]) : std::string_view(); },
        valid, [](group::GroupKey& key, std::string_view t) { key.set_text(t); }, pool, block);
    return;
  }
  std::vector<__int128> values(rows.size(), 0);
  for (std::size_t p = 0; p < rows.size(); ++p)
    if (rows[p]) values[p] = *group::key_as_integer(*rows[p]);
  group::detail::split_keys_into<__int128, group::detail::WideKeyHash>(
      out, rows.size(), [&](std::size_t p) { return values[p]; }, valid,
      [](group::GroupKey& key, __int128 v) {
        group::KeyDigits buf;
        key.set_text(group::int_key_text(v, buf));
      },
      pool, block);
}

// The split's lists by a plain map, in order of first appearance.
std::vector<group::ChunkGroup> reference_split(const Keys& rows) {
  std::vector<group::ChunkGroup> want;
  std::map<std::optional<std::string>, std::size_t> seen;
  for (std::size_t p = 0; p < rows.size(); ++p) {
    auto [it, fresh] = seen.try_emplace(rows[p], want.size());
    if (fresh) want.push_back({group::GroupKey::from(rows[p]), {}});
    want[it->second].rows.push_back(p);
  }
  return want;
}

}  // namespace

// One split filled again with chunks of more groups, fewer, long keys where
// short ones were, the null group where a text was and none at all: each
// fill is exactly a fresh split, its hashes are its keys' own (the stream
// lookup trusts them) and its rows need no gather exactly when they are in
// chunk order.
TEST(GroupSplit, RefilledSplitsEqualFreshOnes) {
  std::vector<KeyChunk> chunks = {
      {"one group", {"7", "7", "7"}},
      {"more groups, with nulls", {"3", std::nullopt, "-12", "3", "40", std::nullopt, "-12"}},
      {"one row each", {}},
      {"fewer groups, null first", {std::nullopt, "5", "5"}},
      {"no rows", {}},
      {"the same groups in runs", {"1", "1", "2", "2", "2", "9"}},
      {"only nulls", {std::nullopt, std::nullopt}},
  };
  for (std::size_t i = 0; i < 300; ++i) chunks[2].rows.push_back(std::to_string(i * 7919 % 1000003));
  std::vector<KeyChunk> texts = chunks;
  texts.push_back({"long keys, one row each", {}});
  for (std::size_t i = 0; i < 200; ++i) texts.back().rows.push_back(long_key(i));
  texts.push_back({"long keys again, fewer, and the empty text", {long_key(3), "", long_key(3), long_key(900)}});
  texts.push_back({"short keys where long ones were", {"x", "y", "x"}});

  kestrune::pool::Pool& threads = *kestrune::pool::bank_pool().value();
  for (const bool as_ints : {false, true}) {
    for (kestrune::pool::Pool* pool : {&kestrune::pool::serial_pool(), &threads}) {
      for (const std::size_t block : {std::size_t{2}, std::size_t{64}, SIZE_MAX}) {
        group::GroupSplit reused;
        for (const KeyChunk& c : as_ints ? chunks : texts) {
          split_into(reused, c.rows, as_ints, *pool, block);
          const std::string where = std::string(c.what) + (as_ints ? ", integers" : ", texts") + ", blocks of " +
                                    std::to_string(block);
          EXPECT_EQ(reused.to_list(), reference_split(c.rows)) << where;
          ASSERT_EQ(reused.hashes.size(), reused.size()) << where;
          for (std::size_t g = 0; g < reused.size(); ++g)
            EXPECT_EQ(reused.hashes[g], group::GroupKeyHash{}(reused.keys[g])) << where << ", group " << g;
          std::vector<std::uint64_t> identity(c.rows.size());
          for (std::size_t p = 0; p < identity.size(); ++p) identity[p] = p;
          EXPECT_EQ(reused.in_chunk_order(), reused.rows == identity) << where;
          ASSERT_EQ(reused.starts.size(), reused.size() + 1) << where;
          EXPECT_EQ(reused.starts.back(), c.rows.size()) << where;
        }
        fill_ungrouped(reused, 4);
        EXPECT_EQ(reused.to_list(), group::single_group(4));
        EXPECT_EQ(reused.hashes, std::vector<std::uint64_t>{group::GroupKeyHash{}(group::GroupKey::text(""))});
        EXPECT_TRUE(reused.in_chunk_order());
      }
    }
  }
}

TEST(GroupKeys, IntegerTextsAcrossTheWordBoundary) {
  const __int128 two64 = static_cast<__int128>(1) << 64;
  const std::vector<std::pair<__int128, const char*>> signed_cases = {
      {0, "0"},
      {-1, "-1"},
      {two64 - 1, "18446744073709551615"},
      {two64, "18446744073709551616"},
      {two64 + 9, "18446744073709551625"},
      {-two64, "-18446744073709551616"},
      {-(two64 - 1), "-18446744073709551615"},
      {static_cast<__int128>(10000000000000000000ull) * 10, "100000000000000000000"},
  };
  group::KeyDigits buf;
  for (const auto& [v, text] : signed_cases) {
    EXPECT_EQ(group::int_key_text(v, buf), text);
    EXPECT_EQ(group::GroupKey::of_int(v), group::GroupKey::text(text));
  }
  EXPECT_EQ(group::uint_key_text(static_cast<unsigned __int128>(two64), buf), "18446744073709551616");
  EXPECT_EQ(group::uint_key_text(~static_cast<unsigned __int128>(0), buf), "340282366920938463463374607431768211455");
}

// Runs keep their splits for the next run within the process's bound.
TEST(GroupSplit, KeptSplitsComeBackWithinTheBound) {
  std::vector<group::GroupSplit> first = group::take_splits(2);
  fill_ungrouped(first[1], 1000);
  const std::uint64_t* const rows = first[1].rows.data();
  keep_splits(std::move(first));
  std::vector<group::GroupSplit> again = group::take_splits(3);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].rows.data(), rows);
  // Past the bound: freed, and the next run starts from nothing.
  again[0].rows.reserve(kKeptSplitBytes / sizeof(std::uint64_t) + 1);
  keep_splits(std::move(again));
  EXPECT_EQ(group::take_splits(1)[0].rows.capacity(), 0u);
  // A new set within the bound gives up the oldest ones it does not fit beside.
  std::vector<group::GroupSplit> a = group::take_splits(1), b = group::take_splits(1);
  a[0].rows.reserve(kKeptSplitBytes / sizeof(std::uint64_t) / 2);
  b[0].rows.reserve(kKeptSplitBytes / sizeof(std::uint64_t) / 2);
  const std::uint64_t* const b_rows = b[0].rows.data();
  keep_splits(std::move(a));
  group::keep_splits(std::move(b));
  EXPECT_EQ(group::take_splits(1)[0].rows.data(), b_rows);
  EXPECT_EQ(group::take_splits(1)[0].rows.capacity(), 0u);
}

// Keys chosen to collide under an unseeded placement, and texts of one
// FNV-1a hash, spread over the split's tables like any others: a lookup
// probes a short run of slots, not one slot per key met before it. Each case
// fills the one-pass table and, in blocks, the blocks' tables and the merged
// one.
TEST(GroupSplit, KeysChosenToCollideStaySpread) {
  const std::vector<std::uint64_t> ints = kestrune::testing::hostile_integers(20000);
  const std::vector<std::string> texts = kestrune::testing::hostile_texts(5000);
  const std::vector<std::string> one_fnv = kestrune::testing::fnv_colliding_texts(13);
  ASSERT_EQ(kestrune::testing::distinct_fnv1a(one_fnv), 1u);
  // Wide keys whose two halves cancel when folded without a seed.
  std::vector<unsigned __int128> wide;
  for (std::uint64_t k = 1; k <= 20000; ++k)
    wide.push_back((static_cast<unsigned __int128>(k) << 64) | (k * kestrune::testing::kGolden));
  std::vector<__int128> signed_ints(ints.begin(), ints.end());
  for (__int128& v : signed_ints) v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v));

  constexpr std::size_t kShortRun = 200;
  kestrune::pool::Pool& threads = *kestrune::pool::bank_pool().value();
  const auto expect_spread = [&](const char* what, std::size_t n, auto&& split) {
    for (kestrune::pool::Pool* pool : {&kestrune::pool::serial_pool(), &threads}) {
      for (const std::size_t block : {SIZE_MAX, std::size_t{4096}}) {
        group::GroupSplit out;
        split(out, *pool, block);
        ASSERT_EQ(out.size(), n) << what;
        EXPECT_LT(out.scratch.table.longest_run(), kShortRun) << what << ", blocks of " << block;
        for (const group::GroupSplit::Block& b : out.scratch.blocks)
          EXPECT_LT(b.table.longest_run(), kShortRun) << what << ", a block";
        for (const group::GroupSplit::Part& p : out.scratch.parts)
          EXPECT_LT(p.table.longest_run(), kShortRun) << what << ", a part";
      }
    }
  };
  const std::span<const std::uint8_t> all_valid;
  const auto set_int = [](group::GroupKey& key, __int128 v) { key = group::GroupKey::of_int(v); };
  const auto set_uint = [](group::GroupKey& key, unsigned __int128 v) { key = group::GroupKey::of_uint(v); };
  expect_spread("unsigned integers", ints.size(), [&](group::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
    group::detail::split_keys_into<unsigned __int128, group::detail::WideKeyHash>(
        out, ints.size(), [&](std::size_t p) { return static_cast<unsigned __int128>(ints[p]); }, all_valid,
        set_uint, pool, block);
  });
  // Every other row one key the others are not: on several threads the
  // chunk is split in blocks, whose tables then hold the chosen keys.
  std::vector<unsigned __int128> with_hot;
  const unsigned __int128 hot = static_cast<unsigned __int128>(1) << 100;
  for (const std::uint64_t k : ints) {
    with_hot.push_back(k);
    with_hot.push_back(hot);
  }
  expect_spread("unsigned integers and one key in half the rows", ints.size() + 1,
                [&](group::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
                  group::detail::split_keys_into<unsigned __int128, group::detail::WideKeyHash>(
                      out, with_hot.size(), [&](std::size_t p) { return with_hot[p]; }, all_valid, set_uint, pool,
                      block);
                });
  expect_spread("signed integers", signed_ints.size(), [&](group::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
    group::detail::split_keys_into<__int128, group::detail::WideKeyHash>(
        out, signed_ints.size(), [&](std::size_t p) { return signed_ints[p]; }, all_valid, set_int, pool, block);
  });
  expect_spread("wide integers", wide.size(), [&](group::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
    group::detail::split_keys_into<unsigned __int128, group::detail::WideKeyHash>(
        out, wide.size(), [&](std::size_t p) { return wide[p]; }, all_valid, set_uint, pool, block);
  });
  for (const auto* keys : {&texts, &one_fnv}) {
    expect_spread(keys == &texts ? "texts" : "texts of one FNV-1a hash", keys->size(),
                  [&](group::GroupSplit& out, kestrune::pool::Pool& pool, std::size_t block) {
                    group::detail::split_keys_into<std::string_view, group::detail::TextViewHash>(
                        out, keys->size(), [&](std::size_t p) { return std::string_view((*keys)[p]); }, all_valid,
                        [](group::GroupKey& key, std::string_view v) { key.set_text(v); }, pool, block);
                  });
  }
}

// The split over the pool, by key or in blocks as the chunk's keys make it
// choose, gives the one-pass split exactly: many keys (every row looked up
// once, in parts), few keys (in blocks), one key in half the rows among many
// (in blocks: its part would hold half the chunk), nulls spread or first
// seen late, and runs of one key. The table says which way each case takes
// on several threads, so that neither way goes untested.
TEST(GroupSplit, SplitOverThePoolTakesEitherWayWithTheOnePassResult) {
  enum class Way { ByKey, InBlocks };
  struct Case {
    const char* what;
    Way way;
    std::optional<std::int64_t> (*key)(std::size_t);
  };
  const std::vector<Case> cases = {
      {"every row its own key", Way::ByKey, [](std::size_t p) -> std::optional<std::int64_t> { return 7 * p; }},
      {"many keys with nulls", Way::ByKey,
       [](std::size_t p) -> std::optional<std::int64_t> {
         if (p % 13 == 6) return std::nullopt;
         return p * 7919 % 2003;
       }},
      {"many keys, nulls only late", Way::ByKey,
       [](std::size_t p) -> std::optional<std::int64_t> {
         if (p > 4000 && p % 3 == 0) return std::nullopt;
         return p * 31 % 1999;
       }},
      {"runs of many keys", Way::ByKey, [](std::size_t p) -> std::optional<std::int64_t> { return p / 3; }},
      {"few keys", Way::InBlocks, [](std::size_t p) -> std::optional<std::int64_t> { return p % 5; }},
      {"few keys with nulls", Way::InBlocks,
       [](std::size_t p) -> std::optional<std::int64_t> {
         if (p % 4 == 1) return std::nullopt;
         return p % 3;
       }},
      {"one key in half the rows", Way::InBlocks,
       [](std::size_t p) -> std::optional<std::int64_t> { return p % 2 ? 0 : static_cast<std::int64_t>(p); }},
  };
  constexpr std::size_t kRows = 5000, kBlock = 256;
  kestrune::pool::BankPool two(2), four(4);
  for (const Case& c : cases) {
    std::vector<std::int64_t> keys(kRows, 0);
    std::vector<std::uint8_t> valid(kRows, 1);
    std::vector<std::string> texts(kRows);
    for (std::size_t p = 0; p < kRows; ++p) {
      const auto k = c.key(p);
      if (k) keys[p] = *k, texts[p] = "key " + std::to_string(*k);
      else valid[p] = 0;
    }
    const auto split = [&](group::GroupSplit& out, bool as_text, kestrune::pool::Pool& pool, std::size_t block) {
      if (as_text)
        group::detail::split_keys_into<std::string_view, group::detail::TextViewHash>(
            out, kRows, [&](std::size_t p) { return std::string_view(texts[p]); }, valid,
            [](group::GroupKey& key, std::string_view v) { key.set_text(v); }, pool, block);
      else
        group::detail::split_keys_into<std::int64_t, std::hash<std::int64_t>>(
            out, kRows, [&](std::size_t p) { return keys[p]; }, valid,
            [](group::GroupKey& key, std::int64_t v) { key = group::GroupKey::of_int(v); }, pool, block);
    };
    for (const bool as_text : {false, true}) {
      group::GroupSplit want;
      split(want, as_text, kestrune::pool::serial_pool(), SIZE_MAX);
      for (kestrune::pool::Pool* pool : {static_cast<kestrune::pool::Pool*>(&kestrune::pool::serial_pool()),
                                         static_cast<kestrune::pool::Pool*>(&two),
                                         static_cast<kestrune::pool::Pool*>(&four)}) {
        const std::string where = std::string(c.what) + (as_text ? ", texts, " : ", integers, ") +
                                  std::to_string(pool->thread_count()) + " threads";
        group::GroupSplit got;
        // On the pool, as a run splits.
        pool->for_each_index(1, [&](std::size_t) { split(got, as_text, *pool, kBlock); });
        EXPECT_EQ(got.to_list(), want.to_list()) << where;
        EXPECT_EQ(got.starts, want.starts) << where;
        EXPECT_EQ(got.hashes, want.hashes) << where;
        if (pool->thread_count() > 1) {
          const bool by_key = got.scratch.blocks.empty();
          EXPECT_EQ(by_key, c.way == Way::ByKey) << where;
          EXPECT_EQ(got.scratch.part_rows.size(), by_key ? kRows : 0u) << where;
        }
      }
    }
  }
}
