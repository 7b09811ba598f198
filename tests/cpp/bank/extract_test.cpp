// Extraction: the dtype checks of clocks and ordered keys, the readings it
// builds and shares, and the lookups' messages.
#include <gtest/gtest.h>

#include <variant>

#include "arrow_fixture.h"
#include "bank/input/extract.h"
#include "spec/clock/clock_lengths.h"
#include "spec/check/fill.h"
#include "spec/spec.h"

namespace kestrune::bank::input {
namespace {

using kestrune::testing::prim;
using kestrune::testing::RawArray;
using Kind = ColumnReading::Kind;

// Reading and filling are separate steps; the tests below work on specs that have been through
// both.
spec::Spec spec_of(const std::string& json) {
  spec::Spec s = spec::read_one_spec(json);
  spec::fill_spec(s);
  return s;
}

// The value is 1.0 in each row with no nulls, since the tests look at dtypes and names rather than
// at numbers.
RawArray f64s(std::size_t n) { return prim<double>("g", std::vector<std::optional<double>>(n, 1.0)); }
// The format is the Arrow C data interface string, so one 64-bit integer array can pose as a
// timestamp ("tsm:UTC", "tsn:") or a time of day ("ttn").
RawArray i64s(std::string format, std::size_t n) {
  return prim<std::int64_t>(std::move(format), std::vector<std::optional<std::int64_t>>(n, 1));
}
RawArray texts(std::size_t n) {
  return kestrune::testing::utf8_view(std::vector<std::optional<std::string>>(n, std::string("a")));
}

// A frame with one column of each dtype the checks tell apart, two rows.
arrow::ArrowFrame sample_frame() {
  // Fourteen columns, a number the first test checks. Categorical and enum are both dictionary
  // arrays told apart by their marker, and the checks treat them differently, so both are needed.
  return kestrune::testing::frame_of({
      {"x", f64s(2)},
      {"y", f64s(2)},
      {"w", f64s(2)},
      {"s", texts(2)},
      {"i32", prim<std::int32_t>("i", {1, 2})},
      {"u64", prim<std::uint64_t>("L", {1, 2})},
      {"i8", prim<std::int8_t>("c", {1, 2})},
      {"cat", kestrune::testing::dictionary(prim<std::uint32_t>("I", {0, 0}), {"a"}, kestrune::testing::marker(arrow::kCategoricalKey))},
      {"enum", kestrune::testing::dictionary(prim<std::uint8_t>("C", {0, 0}), {"a"}, kestrune::testing::marker(arrow::kEnumKey))},
      {"ts_ms", i64s("tsm:UTC", 2)},
      {"ts_ns", i64s("tsn:", 2)},
      {"day", prim<std::int32_t>("tdD", {1, 2})},
      {"tod", i64s("ttn", 2)},
      {"lst", [] {
         // A large list with 64-bit offsets: 0, 1, 2 cuts the two child values into two lists of
         // one value. The empty first buffer stands for an absent validity bitmap, meaning no
         // nulls.
         RawArray l;
         l.format = "+L";
         l.length = 2;
         l.buffers = {{}, kestrune::testing::bytes_of(std::vector<std::int64_t>{0, 1, 2})};
         l.children = {f64s(2)};
         return l;
       }()},
  });
}

// Success gives an empty string, so one comparison covers both outcomes: a case that expects a
// message fails if extraction accepts the spec.
std::string message_of(const Result<ChunkColumns>& r) {
  if (!r.ok()) return r.error().message;
  return "";
}

// A fragment without braces or a trailing comma, spliced into the JSON specs below; whatever
// follows it must start with a comma. Its target means every spec using it also reads column y.
const std::string kRidge = R"("model": {"type": "ew_ridge"}, "targets": ["y"])";

TEST(ExtractColumns, BuildsOneReadingPerColumnAndWord) {
  // The specs overlap on purpose. Column w is a feature in a and a weight in b, which share one
  // number reading, while i32 is a group in a and a session in b, which need two.
  const std::vector<spec::Spec> specs = {
      spec_of(R"({"name": "a", )" + kRidge + R"(, "features": ["x", "w"], "session": "s", "group": "i32"})"),
      spec_of(R"({"name": "b", )" + kRidge + R"(, "features": ["x"], "weight": "w", "session": "i32", "group": "s"})"),
      spec_of(R"({"name": "c", )" + kRidge + R"(, "features": ["x"], "group": "u64"})"),
      spec_of(R"({"name": "d", )" + kRidge + R"(, "features": ["x"], "group": "i8"})"),
  };
  auto r = extract_columns(sample_frame(), specs, 0);
  ASSERT_TRUE(r.ok()) << message_of(r);
  const ChunkColumns& cols = r.value();
  // Compares names and kinds in order, so a duplicate reading, a missing one or a changed order
  // all fail. The signed i32 and i8 share one kind of key, and u64 has its own.
  std::vector<std::pair<std::string, Kind>> built;
  for (const ReadColumn& c : cols.columns) built.emplace_back(c.name, c.reading->kind());
  // Need order: a's features, target, session, group; then b's new needs.
  const std::vector<std::pair<std::string, Kind>> want = {
      {"x", Kind::Number}, {"w", Kind::Number}, {"y", Kind::Number}, {"s", Kind::Text},
      {"i32", Kind::IntKey}, {"i32", Kind::Text}, {"u64", Kind::UIntKey}, {"i8", Kind::IntKey}};
  EXPECT_EQ(built, want);
  EXPECT_EQ(cols.height, 2u);
  // The names cover the whole input, not just the columns read. That is why input_has finds "tod",
  // which no spec uses.
  EXPECT_EQ(cols.names.size(), 14u);
  // One position for the integer key and one for the text form, so a lookup by name alone is not
  // enough to pick a reading.
  EXPECT_EQ(cols.positions("i32").size(), 2u);
  EXPECT_TRUE(cols.input_has("tod"));
  EXPECT_FALSE(cols.input_has("nope"));
}

TEST(ExtractColumns, RefusesClockSettingsAndKeysTheDtypeCannotServe) {
  // Each message is compared in full, so any change of wording in the checks has to be made here
  // as well.
  struct Case {
    std::vector<std::string> specs;
    std::string message;
  };
  // Has no braces, so each case can append its own settings and close the object. The cases about
  // features and relative_to write out their specs because they replace those parts.
  const std::string base = R"("name": "a", )" + kRidge + R"(, "features": ["x"])";
  // Each spec is meant to reach one particular refusal. For the 500us cap, halflife is a valid
  // duration, so only max_dclock is at fault. The time-of-day clock comes with a plain halflife of
  // 5, and the message is still about the clock's dtype. The case with two specs shares ts_ms: it
  // is a proper clock for a, so the error must name b, which reads it as a weight.
  const Case cases[] = {
      {{"{" + base + R"(, "group": "x", "group_close": "monotone"})"},
       R"(spec "a": group_close = "monotone" needs a group column it can order, and "x" is f64; use an integer, String or Categorical key (a float or a temporal column can be cast to one))"},
      {{"{" + base + R"(, "group": "enum", "group_close": "monotone"})"},
       R"(spec "a": group_close = "monotone" needs a group column it can order, and "enum" is enum; use an integer, String or Categorical key (a float or a temporal column can be cast to one))"},
      {{"{" + base + R"(, "clock": "ts_ms", "lam": 0.9})"},
       R"(spec "a": clock column "ts_ms" has dtype datetime[ms, UTC], a temporal clock, but lam is a rate per clock unit, which has no duration form; leave it out and give halflife as a duration, e.g. pl.duration(minutes=10), timedelta(minutes=10) or "10m"; or cast the clock to the unit you mean, e.g. pl.col("ts_ms").dt.epoch("s").cast(pl.Float64), and use that column.)"},
      {{"{" + base + R"(, "clock": "ts_ms", "halflife": 5, "max_dclock": 10})"},
       R"(spec "a": clock column "ts_ms" has dtype datetime[ms, UTC], a temporal clock, but halflife is a plain number, which it cannot read: a number has no unit, and the column's own (e.g. epoch microseconds) would silently become it. Give halflife and the other clock parameters as durations, e.g. pl.duration(minutes=10), timedelta(minutes=10) or "10m"; or cast the clock to the unit you mean, e.g. pl.col("ts_ms").dt.epoch("s").cast(pl.Float64), and use that column.)"},
      {{"{" + base + R"(, "clock": "ts_ms", "halflife": "1h", "max_dclock": "500us"})"},
       R"(spec "a": max_dclock is 500us, less than a millisecond, the smallest step clock column "ts_ms" (datetime[ms, UTC]) can take: every step would be capped to it, so the clock would count rows rather than measure time)"},
      {{"{" + base + R"(, "clock": "day", "halflife": "1d", "min_backwards_jump": "1h"})"},
       R"(spec "a": min_backwards_jump is 1h, less than a day, the smallest step clock column "day" (date) can take: no step back could be as small, so every one would start the model over, which 0 says directly)"},
      {{"{" + base + R"(, "clock": "ts_ms", "halflife": "1h"})",
        R"({"name": "b", )" + kRidge + R"(, "features": ["x"], "weight": "ts_ms"})"},
       R"(spec "b": column "ts_ms" has dtype datetime[ms, UTC], and b reads it as a weight, which must be numeric; a temporal column can only be a clock (cast it for the other role, e.g. pl.col("ts_ms").dt.epoch("s").cast(pl.Float64)))"},
      {{"{" + base + R"(, "clock": "tod", "halflife": 5})"},
       R"(spec "a": clock column "tod" is a time of day, which starts again at midnight, so it cannot be a clock; combine it with its date into a Datetime, e.g. pl.col("date").dt.combine(pl.col("tod")))"},
      {{"{" + base + R"(, "clock": "w", "halflife": "1h"})"},
       R"(spec "a": halflife is a duration, but clock column "w" has dtype f64, which has no unit to measure it in. Use a temporal clock -- a Datetime, Date or Duration column, e.g. pl.from_epoch("w", time_unit="s") -- or give halflife as a number of the clock's own units.)"},
      {{R"({"name": "a", )" + kRidge + R"(, "features": ["ts_ns"]})"},
       R"(spec "a": feature column "ts_ns" has dtype datetime[ns]; it must be numeric (cast it, e.g. pl.col("ts_ns").cast(pl.Float64)))"},
      {{R"({"name": "a", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": [{"column": "y", "relative_to": "s"}]})"},
       R"(spec "a": relative_to column "s" has dtype str; it must be numeric (cast it, e.g. pl.col("s").cast(pl.Float64)))"},
  };
  for (const Case& c : cases) {
    std::vector<spec::Spec> specs;
    for (const std::string& j : c.specs) specs.push_back(spec_of(j));
    // The first spec's JSON is printed on failure, because the cases carry no names of their own.
    EXPECT_EQ(message_of(extract_columns(sample_frame(), specs, 0)), c.message) << c.specs[0];
  }
}

TEST(ExtractColumns, PassesWhatTheDtypeServes) {
  // Mirrors the refusals above from the other side of each limit: a categorical key is ordered
  // where an enum is not, 1ns equals the smallest nanosecond step instead of falling below it, and
  // 2d is longer than the one-day step of a date.
  const std::string base = R"("name": "a", )" + kRidge + R"(, "features": ["x"])";
  const std::string cases[] = {
      "{" + base + R"(, "group": "cat", "group_close": "monotone"})",
      "{" + base + R"(, "group": "i8", "group_close": "monotone"})",
      // Every duration fits a nanosecond clock; zero passes everywhere.
      "{" + base + R"(, "clock": "ts_ns", "halflife": "1h", "max_dclock": "1ns"})",
      "{" + base + R"(, "clock": "ts_ms", "halflife": "1h", "max_dclock": "0s"})",
      "{" + base + R"(, "clock": "day", "halflife": "1d", "min_backwards_jump": "2d"})",
      "{" + base + R"(, "clock": "w", "halflife": 5, "max_dclock": 10})",
      // A clock the frame lacks is left to its lookup.
      "{" + base + R"(, "clock": "missing", "halflife": "1h"})",
  };
  for (const std::string& j : cases) {
    const std::vector<spec::Spec> specs = {spec_of(j)};
    // An empty message means extraction succeeded. For the clock named "missing" this shows that
    // extraction itself does not report an absent column.
    EXPECT_EQ(message_of(extract_columns(sample_frame(), specs, 0)), "") << j;
  }
}

TEST(ExtractColumns, MixedClockUnitsKeepTheSpecLayersText) {
  // The halflife is a duration and max_dclock a plain number, so the spec contradicts itself
  // before any dtype is looked at.
  const std::vector<spec::Spec> specs = {
      spec_of(R"({"name": "a", )" + kRidge + R"(, "features": ["x"], "clock": "ts_ms", "halflife": "1h", "max_dclock": 5})")};
  // The expected text is taken from the spec check instead of being written out, so the two cannot
  // drift apart. The assertion makes sure there is an error to read.
  auto units = spec::check_clock_units(specs[0]);
  ASSERT_FALSE(units.ok());
  EXPECT_EQ(message_of(extract_columns(sample_frame(), specs, 0)), units.error().message);
}

TEST(ExtractColumns, TextOfOtherDtypesComesFromTheHostCast) {
  arrow::ArrowFrame frame = sample_frame();
  const std::vector<spec::Spec> specs = {
      spec_of(R"({"name": "a", )" + kRidge + R"(, "features": ["x"], "session": "w", "group": "lst"})"),
      spec_of(R"({"name": "b", )" + kRidge + R"(, "features": ["x"], "session": "s", "group": "i32"})")};
  // Only the float session and the list group need the host. String s and integer i32 are also
  // read as keys but are not listed, and the names come in the order the specs need them.
  EXPECT_EQ(host_text_columns(frame, specs), (std::vector<std::string>{"w", "lst"}));

  // Without the host's text the column cannot be read; with its failure, the
  // failure is reported naming the column's first reader.
  EXPECT_EQ(message_of(extract_columns(frame, specs, 0)),
            R"(spec "a": session column "w" has dtype f64, which cannot be used as a key: its text form was not prepared with the input)");
  // The three stages build on each other: no host text at all, then text for w with a failure for
  // lst, then text for both. Supplying w first is what lets the second stage reach the error about
  // lst.
  ArrowArrayStream s = kestrune::testing::make_stream({kestrune::testing::utf8_view({"1.0", std::nullopt})});
  frame.host_text.emplace_back("w", arrow::HostText{arrow::import_arrow_column(s, "w"), ""});
  frame.host_text.emplace_back("lst", arrow::HostText{std::nullopt, "cannot cast List type (inner: 'Float64', to: 'String')"});
  EXPECT_EQ(message_of(extract_columns(frame, specs, 0)),
            R"(spec "a": group column "lst" has dtype list[f64], which cannot be used as a key: cannot cast List type (inner: 'Float64', to: 'String'))");

  // Replaces the failure for lst with the text already imported for w. Entry 0 must therefore
  // still be w; the content does not matter for lst, which only needs some text to be present.
  frame.host_text.pop_back();
  frame.host_text.emplace_back("lst", frame.host_text[0].second);
  auto r = extract_columns(frame, specs, 0);
  ASSERT_TRUE(r.ok()) << message_of(r);
  // The accepted kinds hold only text, so the lookup must return the host's strings. The value
  // "1.0" is the first row of the imported array, which shows that the text was not made from the
  // column's own number, 1.
  const ColumnReading* w =
      find_spec_column(r.value(), specs[0], "session", "w", std::array{Kind::Text}, "text").value();
  EXPECT_EQ(std::get<TextReading>(w->value).at(0), "1.0");
}

TEST(ColumnLookup, TellsAMissingColumnFromAMisreadOne) {
  // The quotes in a column name and in the spec's name check that messages escape both. Here "day"
  // is a nanosecond timestamp, not the date column of sample_frame.
  arrow::ArrowFrame frame = kestrune::testing::frame_of({{"x", f64s(1)}, {"y", f64s(1)}, {"a \"q\"", f64s(1)}, {"day", i64s("tsn:", 1)}});
  // The spec has no group. The lookups below take the role and the column as arguments, so they
  // can ask for columns the spec never names.
  const spec::Spec spec = spec_of(R"({"name": "s\"1", )" + kRidge + R"(, "features": ["x"], "clock": "day", "halflife": "1h"})");
  auto r = extract_columns(frame, std::span(&spec, 1), 0);
  ASSERT_TRUE(r.ok()) << message_of(r);
  const ChunkColumns& cols = r.value();

  auto missing = find_key_column(cols, spec, "group", "g");
  ASSERT_TRUE(!missing.ok());
  // Callers can tell the two failures apart by kind as well as by text: an absent column is
  // ColumnNotFound, and its display starts with "not found:", which the misread column's does not.
  EXPECT_EQ(missing.error().kind, Error::Kind::ColumnNotFound);
  EXPECT_EQ(missing.error().display(),
            R"(not found: spec "s\"1": group column "g"; the input has columns ["x", "y", "a \"q\"", "day"])");

  // Column x exists and was read as a number because it is a feature, so the error is about the
  // form of the reading, not about a missing name.
  auto misread = find_key_column(cols, spec, "group", "x");
  ASSERT_TRUE(!misread.ok());
  EXPECT_EQ(misread.error().display(),
            R"(spec "s\"1": group column "x" is given as a number, but a group is read as text or an integer key)");

  auto clock = find_clock_column(cols, spec, "day");
  ASSERT_TRUE(clock.ok());
  EXPECT_EQ(clock.value().kind, ClockKind::Temporal);
  // The same number reading that is refused as a group is accepted as a clock, so the accepted
  // kinds depend on the role. The returned kind tells plain numbers from timestamps.
  auto numeric = find_clock_column(cols, spec, "x");
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric.value().kind, ClockKind::Numeric);
}

}  // namespace
}  // namespace kestrune::bank::input
