// The refresh-time sampler below the Python layer: grid operations, the
// state a refused chunk leaves, limits, restored grids of the wrong shape,
// the texts of clock readings, and group keys chosen to collide.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bank/sampler/refresh_time.h"
#include "hostile_keys.h"

namespace kestrune::bank::sampler {
namespace {

input::TextReading texts(const std::vector<std::optional<std::string>>& values) {
  input::TextReading r;
  r.offsets.push_back(0);
  for (const auto& v : values) {
    if (!v) {
      if (r.valid.empty()) r.valid.assign(values.size(), 1);
      r.valid[r.offsets.size() - 1] = 0;
      ++r.null_count;
    } else {
      r.chars.insert(r.chars.end(), v->begin(), v->end());
    }
    r.offsets.push_back(static_cast<std::int64_t>(r.chars.size()));
  }
  return r;
}

FloatColumn floats(const std::vector<std::optional<double>>& values) {
  FloatColumn c;
  for (const auto& v : values) {
    if (!v && c.valid.empty()) c.valid.assign(values.size(), 1);
    if (!v) c.valid[c.values.size()] = 0;
    c.values.push_back(v.value_or(0.0));
  }
  return c;
}

// One chunk's columns, owned.
struct Chunk {
  input::TextReading series;
  FloatColumn clock;
  FloatColumn value;
  std::optional<input::TextReading> group;

  FeedInput input() const {
    FeedInput in;
    in.series_column = "s";
    in.clock_column = "t";
    in.series = &series;
    in.clock_numbers = &clock;
    in.value = &value;
    in.group = group ? &*group : nullptr;
    in.rows = series.size();
    return in;
  }
};

RefreshTime make(std::vector<std::string> names, bool pairs) {
  Result<RefreshTime> r = RefreshTime::create(std::move(names), pairs);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::string refusal(RefreshTime& rt, const Chunk& c, std::optional<std::uint64_t> limit = {}) {
  Result<GridPoints> r = rt.feed(c.input(), limit);
  return r.ok() ? std::string("(accepted)") : r.error().display();
}

TEST(SamplerGrid, ObserveAndTakePoint) {
  GridState g = GridState::fresh(2);
  EXPECT_FALSE(g.observe(0, 1.0));
  EXPECT_FALSE(g.observe(0, 2.0));
  EXPECT_TRUE(g.observe(1, 5.0));
  double values[2];
  std::uint64_t counts[2];
  g.last_values(values);
  g.take_point(2, counts);
  EXPECT_EQ(values[0], 2.0);
  EXPECT_EQ(values[1], 5.0);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[1], 1u);
  // The values stay for the next point; seen and ticks start again.
  EXPECT_EQ(g.pending, 2u);
  EXPECT_EQ(g.series[0], (SeriesState{2.0, false, 0}));
  // Outside the grid nothing ticks.
  EXPECT_FALSE(g.observe(2, 9.0));
  EXPECT_EQ(g, (GridState{{{2.0, false, 0}, {5.0, false, 0}}, 2}));
}

TEST(SamplerCreate, RefusalsAndPairOrder) {
  EXPECT_EQ(RefreshTime::create({"a"}, false).error().display(),
            "refresh_time: at least two series are needed (got 1); a grid over one series is "
            "that series' own ticks");
  EXPECT_EQ(RefreshTime::create({"a", "b", "a"}, false).error().display(),
            "refresh_time: names lists \"a\" more than once");
  RefreshTime rt = make({"w", "x", "y", "z"}, true);
  const std::vector<std::pair<std::size_t, std::size_t>> expected = {
      {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  EXPECT_EQ(rt.pair_list, expected);
  EXPECT_EQ(rt.pair_label(4), "x|z");
  EXPECT_TRUE(make({"a", "b"}, false).pair_list.empty());
}

TEST(SamplerFeed, RefusedChunkLeavesEveryFieldAsItWas) {
  RefreshTime rt = make({"a", "b"}, false);
  // Row 1 completes a point and row 2 is refused: nothing of rows 0 and 1
  // may stay, not even the first feed's group setting or clock kind.
  Chunk bad{texts({"a", "b", std::nullopt}), floats({1, 2, 3}), floats({1, 2, 3}),
            texts({"g", "g", "g"})};
  EXPECT_EQ(refusal(rt, bad), "refresh_time: row 2 has a null \"s\"");
  EXPECT_TRUE(rt.states.empty());
  EXPECT_TRUE(rt.last_time.empty());
  EXPECT_EQ(rt.rows_read, 0u);
  EXPECT_FALSE(rt.grouped.has_value());
  EXPECT_FALSE(rt.kind.has_value());
  // The caller's own checks run after the rows' and may refuse too.
  Chunk good{texts({"a", "b"}), floats({1, 2}), floats({1, 2}), texts({"g", "g"})};
  Result<GridPoints> r = rt.feed(good.input(), std::nullopt,
                                 [] { return Status(Error::compute("no frame")); });
  EXPECT_EQ(r.error().display(), "no frame");
  EXPECT_TRUE(rt.states.empty());
  EXPECT_FALSE(rt.grouped.has_value());

  Result<GridPoints> fed = rt.feed(good.input(), std::nullopt);
  ASSERT_TRUE(fed.ok());
  EXPECT_EQ(fed->size(), 1u);
  EXPECT_EQ(rt.rows_read, 2u);
  EXPECT_EQ(rt.grouped, std::optional<bool>(true));
  EXPECT_EQ(rt.kind, std::optional<ClockKind>(ClockKind::Numeric));
  EXPECT_EQ(rt.check_group_setting(false).error().display(),
            "refresh_time: fed without a group column after being fed with one");
  EXPECT_TRUE(rt.check_group_setting(true).ok());
  rt.grouped = false;
  EXPECT_EQ(rt.check_group_setting(true).error().display(),
            "refresh_time: fed with a group column after being fed without one");
}

TEST(SamplerFeed, RowsPastTheLimitAreNotRead) {
  // Pairs over a, b, c: row 2 completes (a,c) and (b,c) at once.
  const Chunk c{texts({"a", "b", "c", std::nullopt}), floats({1, 2, 3, 4}), floats({1, 2, 3, 4}),
                std::nullopt};
  {
    RefreshTime rt = make({"a", "b", "c"}, true);
    Result<GridPoints> r = rt.feed(c.input(), 1);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->grid, (std::vector<std::size_t>{0}));
    EXPECT_EQ(rt.rows_read, 2u);
  }
  for (std::uint64_t limit : {2u, 3u}) {
    RefreshTime rt = make({"a", "b", "c"}, true);
    Result<GridPoints> r = rt.feed(c.input(), limit);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // (a,b) at row 1, then both points of row 2 although the limit is passed.
    EXPECT_EQ(r->grid, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(r->row, (std::vector<std::size_t>{1, 2, 2}));
    EXPECT_EQ(rt.rows_read, 3u);
  }
  RefreshTime rt = make({"a", "b", "c"}, true);
  EXPECT_EQ(refusal(rt, c, 4), "refresh_time: row 3 has a null \"s\"");
  EXPECT_EQ(rt.rows_read, 0u);
  EXPECT_TRUE(rt.states.empty());
}

TEST(SamplerFeed, RestoredGridsOfTheWrongShapeAreNeverIndexedPast) {
  const Chunk c{texts({"a", "b", "c", "a", "c"}), floats({1, 2, 3, 4, 5}),
                floats({1, 2, 3, 4, 5}), std::nullopt};
  // Pairs: one grid of one series where three grids of two are due.
  RefreshTime pairs = make({"a", "b", "c"}, true);
  pairs.states.put(std::string_view(), {GridState::fresh(1)});
  Result<GridPoints> r = pairs.feed(c.input(), std::nullopt);
  ASSERT_TRUE(r.ok());
  // The lone series of grid 0 completes it at its first tick; the point is
  // padded to the pair's width, and the grid then waits for two series.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->row, (std::vector<std::size_t>{0}));
  EXPECT_EQ(r->values_of(0)[0], 1.0);
  EXPECT_TRUE(std::isnan(r->values_of(0)[1]));
  EXPECT_EQ(r->counts_of(0)[1], 0u);
  // All names: a grid of one series whose pending disagrees with its flags,
  // and an empty grid list for another group.
  RefreshTime all = make({"a", "b", "c"}, false);
  all.states.put(std::string_view(), {GridState{{SeriesState{}}, 0}});
  r = all.feed(c.input(), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->width, 3u);
  EXPECT_EQ(all.states.find(std::string_view())->front().pending, 2u);
  RefreshTime none = make({"a", "b", "c"}, false);
  none.states.put(std::string_view(), {});
  r = none.feed(c.input(), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 0u);
}

TEST(SamplerFeed, ClockChecksAcrossGroupsAndFeeds) {
  RefreshTime rt = make({"a", "b"}, false);
  // Groups keep their own clocks; the null group is one of its own.
  Chunk first{texts({"a", "a", "b"}), floats({5, 1, 1}), floats({1, std::nullopt, std::nullopt}),
              texts({"x", std::nullopt, std::nullopt})};
  ASSERT_TRUE(rt.feed(first.input(), std::nullopt).ok());
  // The null-value row moved its group's clock but made no grids.
  EXPECT_EQ(rt.last_time.size(), 2u);
  EXPECT_EQ(rt.states.size(), 1u);
  Chunk back{texts({"b", "a"}), floats({1, 4.5}), floats({1, 1}), texts({std::nullopt, "x"})};
  EXPECT_EQ(refusal(rt, back),
            "refresh_time: row 4 has \"t\" = 4.5, below the previous row's 5 in the same "
            "group; the input must be in clock order");
  Chunk infinite{texts({"a"}), floats({-INFINITY}), floats({1}), texts({"y"})};
  EXPECT_EQ(refusal(rt, infinite), "refresh_time: row 3 has a null or non-finite \"t\"");
}

TEST(SamplerGroupMap, SortedInKeyOrder) {
  GroupMap<int> m;
  for (const char* k : {"b", "ab", "\xff", "", "a"}) m.put(std::string_view(k), 1);
  m.put(std::nullopt, 2);
  m.put(std::string_view("a"), 3);
  std::vector<GroupKey> keys;
  for (const auto& [key, value] : m.sorted()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<GroupKey>{std::nullopt, "", "a", "ab", "b", "\xff"}));
  EXPECT_EQ(*m.find(std::string_view("a")), 3);
  EXPECT_EQ(*m.find(std::nullopt), 2);
  EXPECT_EQ(m.find(std::string_view("c")), nullptr);
}

// Group keys of one FNV-1a hash spread over the sampler's maps like any
// others: a lookup compares a few keys, not every key met before it.
TEST(SamplerGroupMap, TextsOfOneFnvHashStaySpread) {
  const std::vector<std::string> keys = kestrune::testing::fnv_colliding_texts(12);
  ASSERT_EQ(kestrune::testing::distinct_fnv1a(keys), 1u);
  std::vector<std::optional<std::string>> series, groups;
  std::vector<std::optional<double>> clock, values;
  for (const std::string& k : keys) {
    for (const char* name : {"a", "b"}) {
      series.emplace_back(name);
      groups.emplace_back(k);
      clock.emplace_back(static_cast<double>(clock.size()));
      values.emplace_back(1.0);
    }
  }
  RefreshTime rt = make({"a", "b"}, false);
  const Chunk chunk{texts(series), floats(clock), floats(values), texts(groups)};
  Result<GridPoints> points = rt.feed(chunk.input(), std::nullopt);
  ASSERT_TRUE(points.ok()) << points.error().display();
  EXPECT_EQ(points.value().size(), keys.size());
  ASSERT_EQ(rt.states.size(), keys.size());
  ASSERT_EQ(rt.last_time.size(), keys.size());
  EXPECT_LT(rt.states.longest_chain(), 32u);
  EXPECT_LT(rt.last_time.longest_chain(), 32u);
}

TEST(SamplerText, Instants) {
  using Form = ClockText::Form;
  const std::int64_t day = 86'400'000'000'000;
  struct Case {
    Instant instant;
    Form form;
    std::string text;
  };
  const std::vector<Case> cases = {
      {2.0, Form::Number, "2"},
      {-1e-7, Form::Number, "-0.0000001"},
      {1e20, Form::Number, "100000000000000000000"},
      {std::int64_t{0}, Form::Date, "1970-01-01"},
      {std::int64_t{-1}, Form::Date, "1969-12-31"},
      {19'000 * day, Form::Date, "2022-01-08"},
      {std::int64_t{-1}, Form::Datetime, "1969-12-31 23:59:59.999999999"},
      {1'700'000'000'100'000'000, Form::Datetime, "2023-11-14 22:13:20.100"},
      {1'700'000'000'000'100'000, Form::Datetime, "2023-11-14 22:13:20.000100"},
      {std::int64_t{951'782'400} * 1'000'000'000, Form::Datetime, "2000-02-29 00:00:00"},
      {std::int64_t{0}, Form::Duration, "0ns"},
      {std::int64_t{93'784'005'006'007}, Form::Duration, "1d 2h 3m 4s 5006007ns"},
      {std::int64_t{-5'000'000'001}, Form::Duration, "-5s -1ns"},
      {3'600'000'000'001, Form::Duration, "1h 1ns"},
      {std::numeric_limits<std::int64_t>::min(), Form::Duration,
       "-106751d -23h -47m -16s -854775808ns"},
  };
  for (const Case& c : cases) {
    ClockText text;
    text.form = c.form;
    EXPECT_EQ(format_instant(c.instant, text), c.text);
  }
  ClockText zoned;
  zoned.form = Form::Datetime;
  zoned.zoned = [](std::int64_t ns) { return "zone " + std::to_string(ns); };
  EXPECT_EQ(format_instant(Instant{std::int64_t{7}}, zoned), "zone 7");
}

}  // namespace
}  // namespace kestrune::bank::sampler
