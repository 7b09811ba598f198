// The refresh-time sampler's state file record: always eight entries, the
// clock kind as a word or nil, grids and last clocks by group key; and the
// record a live sampler gives, its lists in key order.
#include "bank/persist/refresh_file.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "msgpack_text.h"
#include "record_text.h"

namespace kestrune::bank {
namespace {

using kestrune::testing::hex;
using kestrune::testing::key;

using sampler::ClockKind;
using sampler::GridState;
using sampler::Instant;

TEST(RefreshFile, NotFedYet) {
  persist::RefreshFile f;
  f.names = {"a", "b"};
  Result<std::string> bytes = refresh_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex(*bytes), "88 " + key("magic") + " " + key("kestrune refresh_time") + " " + key("version") + " 01 " +
                             key("names") + " 92 a1 61 a1 62 " + key("pairs") + " c2 " + key("grouped") + " c2 " +
                             key("kind") + " c0 " + key("states") + " 90 " + key("last_time") + " 90");
}

TEST(RefreshFile, GridsAndClocksByGroup) {
  persist::RefreshFile f;
  f.names = {"a", "b", "c"};
  f.pairs = true;
  f.kind = ClockKind::Temporal;
  const GridState fresh{{{1.5, false, 0}, {2.0, false, 0}}, 2};
  f.states.emplace_back(std::nullopt, std::vector<GridState>{fresh, fresh, fresh});
  f.last_time.emplace_back(std::nullopt, Instant{std::int64_t{-5}});
  f.last_time.emplace_back("x", Instant{2.5});
  Result<std::string> bytes = refresh_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  const std::string h = hex(*bytes);
  EXPECT_NE(h.find(key("kind") + " " + key("Temporal")), std::string::npos);
  EXPECT_NE(h.find(key("states") + " 91 92 c0 93 82 " + key("series") + " 92 83 " + key("last")), std::string::npos);
  EXPECT_NE(h.find(key("last_time") + " 92 92 c0 81 " + key("Nanos") + " fb 92 a1 78 81 " + key("Number") +
                   " cb 40 04 00 00 00 00 00 00"),
            std::string::npos);
  EXPECT_TRUE(kestrune::testing::MsgpackText::of(*bytes).has_value());
}

TEST(RefreshFile, FromALiveSamplerInKeyOrder) {
  Result<sampler::RefreshTime> made = sampler::RefreshTime::create({"a", "b"}, false);
  ASSERT_TRUE(made.ok());
  sampler::RefreshTime rt = std::move(made).value();
  persist::RefreshFile fresh;
  fresh.names = {"a", "b"};
  EXPECT_EQ(persist::refresh_file(rt), fresh);
  // Keys put in an order a hash table may or may not keep.
  for (const char* k : {"b", "", "ab", "a"}) {
    GridState g = GridState::fresh(2);
    g.observe(0, static_cast<double>(std::string_view(k).size()));
    rt.states.put(std::string_view(k), {g});
    rt.last_time.put(std::string_view(k), Instant{1.5});
  }
  rt.states.put(std::nullopt, {GridState::fresh(2)});
  rt.last_time.put(std::nullopt, Instant{0.5});
  rt.grouped = true;
  rt.kind = ClockKind::Numeric;
  const persist::RefreshFile f = persist::refresh_file(rt);
  EXPECT_TRUE(f.grouped);
  EXPECT_EQ(f.kind, ClockKind::Numeric);
  EXPECT_FALSE(f.pairs);
  const std::vector<sampler::GroupKey> want = {std::nullopt, "", "a", "ab", "b"};
  ASSERT_EQ(f.states.size(), want.size());
  ASSERT_EQ(f.last_time.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.states[i].first, want[i]);
    EXPECT_EQ(f.last_time[i].first, want[i]);
  }
  EXPECT_EQ(f.states[3].second[0].series[0].last, 2.0);
  EXPECT_EQ(f.states[3].second[0].pending, 1u);
  // The bytes are the record's.
  Result<std::string> bytes = persist::save_bytes(rt);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, *refresh_file_msgpack(f));
}

// An ungrouped sampler writes its one group under the empty text; a state
// holding it under null loads as that group, grids and clock alike, and both
// keys at once are refused. Grouped, null and the empty text are two groups.
TEST(RefreshFile, UngroupedGroupUnderEitherKey) {
  const GridState half{{{1.5, true, 2}, {0.0, false, 0}}, 1};
  auto both = [](const std::string& field) {
    return "not a refresh_time state (" + field +
           " holds both a null key and the empty text, and an ungrouped state has one group)";
  };
  using Keys = std::vector<sampler::GroupKey>;
  struct Case {
    const char* name;
    bool grouped;
    Keys grid_keys, clock_keys;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"empty text", false, {""}, {""}, ""},
      {"null", false, {std::nullopt}, {std::nullopt}, ""},
      {"null grids", false, {std::nullopt}, {""}, ""},
      {"null clock", false, {""}, {std::nullopt}, ""},
      {"null twice", false, {std::nullopt, std::nullopt}, {std::nullopt}, ""},
      {"both grids", false, {std::nullopt, ""}, {""}, both("states")},
      {"both clocks", false, {""}, {"", std::nullopt}, both("last_time")},
      {"grouped", true, {std::nullopt, ""}, {std::nullopt, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persist::RefreshFile f;
    f.names = {"a", "b"};
    f.grouped = c.grouped;
    f.kind = ClockKind::Numeric;
    for (const sampler::GroupKey& k : c.grid_keys) f.states.emplace_back(k, std::vector<GridState>{half});
    for (const sampler::GroupKey& k : c.clock_keys) f.last_time.emplace_back(k, Instant{3.0});
    Result<std::string> bytes = refresh_file_msgpack(f);
    ASSERT_TRUE(bytes.ok());
    Result<sampler::RefreshTime> rt = persist::load_bytes(*bytes, {"a", "b"}, false, c.grouped);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(rt.ok());
      EXPECT_EQ(rt.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    const Keys keys = c.grouped ? Keys{std::nullopt, ""} : Keys{""};
    EXPECT_EQ(rt->states.size(), keys.size());
    EXPECT_EQ(rt->last_time.size(), keys.size());
    for (const sampler::GroupKey& k : keys) {
      ASSERT_NE(rt->states.find(k), nullptr);
      EXPECT_EQ(*rt->states.find(k), std::vector<GridState>{half});
      ASSERT_NE(rt->last_time.find(k), nullptr);
      EXPECT_EQ(*rt->last_time.find(k), Instant{3.0});
    }
  }
}

// The group setting a state is resumed with must be its own, unless the
// state holds no grid and no clock: then either setting loads, and the
// sampler takes the one it is resumed with. A clock alone (a row whose value
// was null) is a row taken.
TEST(RefreshFile, GroupSettingOfAStateHoldingNothing) {
  const std::string refusal =
      "refresh_time: the state was saved {} a group column and is resumed {} one; a grouped state holds a grid "
      "per key, an ungrouped one a single grid";
  for (const bool clock : {false, true}) {
    for (const bool saved : {false, true}) {
      for (const bool resumed : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "clock " << clock << ", saved " << saved << ", resumed " << resumed);
        persist::RefreshFile f;
        f.names = {"a", "b"};
        f.grouped = saved;
        if (clock) {
          f.kind = ClockKind::Numeric;
          f.last_time.emplace_back(saved ? sampler::GroupKey{"x"} : sampler::GroupKey{""}, Instant{1.0});
        }
        Result<sampler::RefreshTime> rt = persist::load_bytes(*refresh_file_msgpack(f), {"a", "b"}, false, resumed);
        if (clock && saved != resumed) {
          ASSERT_FALSE(rt.ok());
          EXPECT_EQ(rt.error().message, fmt::format(fmt::runtime(refusal), saved ? "with" : "without",
                                                    resumed ? "with" : "without"));
          continue;
        }
        ASSERT_TRUE(rt.ok()) << rt.error().message;
        EXPECT_EQ(rt->grouped, std::optional<bool>(resumed));
        EXPECT_EQ(persist::refresh_file(*rt).grouped, resumed);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::bank
