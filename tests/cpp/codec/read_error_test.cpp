/*
 * Checks the text a failed read reports: where it happened, as a Path built segment by segment;
 * what was found, as an Unexpected; what was wanted; and the messages joined from these. The last
 * test follows a ReadError out through nested with_path calls, which give it its path. Whole
 * strings are compared, so a changed quote or comma fails here.
 */
#include "codec/read_error.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace c = kestrune::codec;

namespace {

// A key or keyless segment takes a dot only when something precedes it, an index never does:
// index(2) then key("model") gives "[2].model". A variant joins as a key does, and the bare root
// is ".".
TEST(PathText, JoinsSegments) {
  const c::Path root;
  const std::pair<c::Path, std::string> cases[] = {
      {root, "."},
      {root.key("name"), "name"},
      {root.index(2), "[2]"},
      {root.index(2).key("model"), "[2].model"},
      {root.key("features").index(1), "features[1]"},
      {root.key("model").key("type"), "model.type"},
      {root.keyless(), "?"},
      {root.index(0).keyless(), "[0].?"},
      {root.key("targets").index(0).keyless(), "targets[0].?"},
      {root.key("on_clock_reset").variant("reset_state"), "on_clock_reset.reset_state"},
      {root.index(3).index(4), "[3][4]"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path.text(), want);
}

TEST(PathText, ExtendingLeavesTheOriginalAlone) {
  const c::Path base = c::Path().key("model");
  const c::Path deeper = base.index(1);
  EXPECT_EQ(base.text(), "model");
  EXPECT_EQ(deeper.text(), "model[1]");
}

// Positional while the leading digit's exponent is from -5 to 15, with an
// exponent outside: never hundreds of digits.
TEST(DisplayFloat, ShortestDigitsWithAPointOrAnExponent) {
  // Rows sit on both sides of each limit: 0.00001 (exponent -5) is positional and 9e-6 (exponent
  // -6) is not; 1e15 is positional and 1e16 is not. NaN drops its sign, zero keeps it.
  const std::pair<double, std::string> cases[] = {
      {2.0, "2.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.00001, "0.00001"},
      {-0.000015, "-0.000015"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {9e-6, "9e-6"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {-1e23, "-1e23"},
      {123.456, "123.456"},
      {1e21, "1e21"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(c::display_float(v), want);
}

TEST(DisplayFloat, ReadsBackToTheSameDouble) {
  // The fixed seed draws the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    // Random bits taken as a double reach every exponent, subnormals included, which a draw from a
    // numeric range would hardly do.
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaNs have neither point nor exponent in their text, so the checks below don't
    // hold for them.
    if (!std::isfinite(v)) continue;
    const std::string s = c::display_float(v);
    ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;
    // The longest text has a sign, 17 digits, a point and an exponent such as "e-308": 1 + 17 + 1
    // + 5 = 24.
    ASSERT_LE(s.size(), 24u) << s;
    double back = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    // from_chars stops at the first character it can't use, so the end must be checked or trailing
    // junk would pass.
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Compared by bytes because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(Unexpected, DescribesEachKind) {
  using U = c::Unexpected;
  // Integers run to the ends of both 64-bit types, and a float keeps its ".0" so that it can't be
  // taken for an integer. Text from other() appears without quotes or a kind before it.
  const std::pair<U, std::string> cases[] = {
      {U::null(), "null"},
      {U::boolean(true), "boolean `true`"},
      {U::boolean(false), "boolean `false`"},
      {U::unsigned_int(5), "integer `5`"},
      {U::unsigned_int(18446744073709551615ULL), "integer `18446744073709551615`"},
      {U::signed_int(-5), "integer `-5`"},
      {U::signed_int(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {U::floating(2.0), "floating point `2.0`"},
      {U::floating(-0.5), "floating point `-0.5`"},
      {U::floating(std::numeric_limits<double>::infinity()), "floating point `inf`"},
      {U::str("x"), "string \"x\""},
      {U::str("a\"b\n\x01"), R"(string "a\"b\n\u{1}")"},
      {U::seq(), "sequence"},
      {U::map(), "map"},
      {U::unit_variant(), "unit variant"},
      {U::other("a duration"), "a duration"},
  };
  for (const auto& [u, want] : cases) EXPECT_EQ(u.describe(), want);
}

// The wording depends on the count: one name stands alone, two are joined by "or", three become a
// "one of" list.
TEST(Messages, ExpectedNames) {
  EXPECT_EQ(c::expected_names({"a"}), "`a`");
  EXPECT_EQ(c::expected_names({"error", "reset_state"}), "`error` or `reset_state`");
  EXPECT_EQ(c::expected_names({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

TEST(Messages, Forms) {
  const std::vector<std::string_view> keys = {"name", "model", "features"};
  const std::vector<std::string_view> none;
  const std::pair<std::string, std::string> cases[] = {
      {c::msg_missing_field("name"), "missing field `name`"},
      {c::msg_duplicate_field("clock"), "duplicate field `clock`"},
      {c::msg_unknown_field("Name", keys), "unknown field `Name`, expected one of `name`, `model`, `features`"},
      {c::msg_unknown_field("x", none), "unknown field `x`, there are no fields"},
      {c::msg_unknown_variant("Error", std::vector<std::string_view>{"error", "reset_state"}),
       "unknown variant `Error`, expected `error` or `reset_state`"},
      {c::msg_invalid_type(c::Unexpected::unsigned_int(5), "struct Spec"),
       "invalid type: integer `5`, expected struct Spec"},
      {c::msg_invalid_value(c::Unexpected::signed_int(-1), c::expecting::kU32),
       "invalid value: integer `-1`, expected u32"},
      {c::msg_invalid_length(3, "struct Spec with 37 elements"),
       "invalid length 3, expected struct Spec with 37 elements"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ReadErrorTest, PositionSuffixAndInnermostPath) {
  EXPECT_EQ(c::ReadError("trailing comma", 3, 7).positioned_message(), "trailing comma at line 3 column 7");
  EXPECT_EQ(c::ReadError("missing field `name`").positioned_message(), "missing field `name`");

  const c::Path outer = c::Path().index(2);
  const c::Path inner = outer.key("lam");
  try {
    // The error is thrown without a path and passes the inner with_path first. That one sets
    // "[2].lam"; the outer must then leave it, or the report would lose the field and name only
    // "[2]".
    c::with_path(outer, [&] {
      return c::with_path(inner, []() -> int { throw c::ReadError("boom"); });
    });
    // Without this the test would pass when nothing is thrown, since the checks are all in the
    // handler.
    FAIL() << "no throw";
  } catch (const c::ReadError& e) {
    EXPECT_TRUE(e.has_path);
    EXPECT_EQ(e.path.text(), "[2].lam");
  }
}

}  // namespace
