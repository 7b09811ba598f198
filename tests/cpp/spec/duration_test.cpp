/*
 * Pins down how duration text and 64-bit nanosecond counts turn into each other, down to the exact
 * wording of the refusals. Text goes through parse_duration_ns and comes back as a count or an
 * error, which the loops compare with tables of expected results. Small helpers build the expected
 * reasons, so a change of wording in the parser has to be matched in them. Later tests format
 * counts back into text and read them again, check that read_duration_text keeps the trimmed text,
 * and check which words is_number_word takes for infinity or NaN.
 */
#include "spec/clock/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "result_support.h"

namespace kestrune::spec {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude of kMin is one more than kMax, so it has no positive counterpart; the tests below
// treat it as a count that can be formatted but not read.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const std::string kEmpty = "it is empty; write a number and a unit, as in \"10m\"";
const std::string kSpace = "it has a space in it; write it as one word, as in \"1h30m\"";
const std::string kDecimal = "use whole numbers of a smaller unit, as in \"1h30m\" for an hour and a half";
// 2^63 ns is about 106751.99 days, or a little over 292 years.
const std::string kTooLong = "it is longer than 292 years, the most a clock can hold";

// Takes the rest of the text already in quotes, starting where a digit was expected. For "--5s"
// one sign has been consumed, so the rest is "-5s".
std::string missing_number(const std::string& quoted_rest) {
  return "expected a whole number at " + quoted_rest + "; write a number and a unit, as in \"10m\"";
}
// Takes the bare digits and adds quotes only around the two suggestions: 10 gives 10 has no unit;
// write one, as in "10s" or "10m".
std::string no_unit(const std::string& d) {
  return d + " has no unit; write one, as in \"" + d + "s\" or \"" + d + "m\"";
}
// The quoted unit is the whole run of letters after the digits, so "5min" is refused for "min",
// not read as 5m with something left over.
std::string unknown_unit(const std::string& quoted_unit) {
  return "unknown unit " + quoted_unit + "; use ns, us, ms, s, m, h, d or w";
}

struct Accepted {
  std::string text;
  std::int64_t ns;
};

TEST(ParseDuration, Accepts) {
  // Parts add up whatever their order, and a unit may repeat: 30m1h is 1800 s + 3600 s = 5400 s.
  // Trimming covers U+00A0 and U+3000 as well as the plain space, and both code points for the
  // micro prefix are read. 106751d is the last whole number of days that fits; 106752d is refused
  // further down.
  const Accepted cases[] = {
      {"0s", 0},
      {" 10m ", 600000000000},
      {"\u00A010m\u3000", 600000000000},
      {"1h30m", 5400000000000},
      {"30m1h", 5400000000000},
      {"1h1h", 7200000000000},
      {"+5s", 5000000000},
      {"-5m", -300000000000},
      {"1w", 604800000000000},
      {"1d", 86400000000000},
      {"5ms", 5000000},
      {"5us", 5000},
      {"5\u00B5s", 5000},
      {"5\u03BCs", 5000},
      {"5ns", 5},
      {"0000000000000000000000000000000000000000001s", 1000000000},
      {"106751d", 106751LL * 86400000000000LL},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775807ns", -kMax},
      {"9223372036854775806ns1ns", kMax},
  };
  for (const auto& c : cases) {
    auto got = parse_duration_ns(c.text);
    // Stops at the first refusal, so value() is not read from an error; the message is streamed
    // only on failure.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(got.value(), c.ns) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string quoted;  // the whole text as the message quotes it
  // The part that follows " is not a duration: " in the full message.
  std::string reason;
};

TEST(ParseDuration, RefusesWithReason) {
  // Forty ones are about 1.1e39, above 2^127 (about 1.7e38), so the number is refused by itself,
  // before its unit matters.
  const std::string forty_ones(40, '1');
  const Refused cases[] = {
      {"", "\"\"", kEmpty},
      {"   ", "\"   \"", kEmpty},
      {"-", "\"-\"", kEmpty},
      {"+", "\"+\"", kEmpty},
      {" - ", "\" - \"", kEmpty},
      {"1h 30m", "\"1h 30m\"", kSpace},
      {"- 5s", "\"- 5s\"", kSpace},
      {"1h\t30m", "\"1h\\t30m\"", kSpace},
      {"1h\u00A030m", "\"1h\\u{a0}30m\"", kSpace},
      {"1.5h", "\"1.5h\"", kDecimal},
      {" 1.5h ", "\" 1.5h \"", kDecimal},
      {".5h", "\".5h\"", missing_number("\".5h\"")},
      {"h", "\"h\"", missing_number("\"h\"")},
      {"--5s", "\"--5s\"", missing_number("\"-5s\"")},
      {"5s-3m", "\"5s-3m\"", missing_number("\"-3m\"")},
      {"-nan", "\"-nan\"", missing_number("\"nan\"")},
      {" reset", "\" reset\"", missing_number("\"reset\"")},
      {"10", "\"10\"", no_unit("10")},
      {"0", "\"0\"", no_unit("0")},
      {"5-3m", "\"5-3m\"", no_unit("5")},
      {"5\"", "\"5\\\"\"", no_unit("5")},
      {"1h5", "\"1h5\"", no_unit("5")},
      {"5H", "\"5H\"", unknown_unit("\"H\"")},
      {"5min", "\"5min\"", unknown_unit("\"min\"")},
      {"3mos", "\"3mos\"", unknown_unit("\"mos\"")},
      {"5\u00E9", "\"5\u00E9\"", unknown_unit("\"\u00E9\"")},
      {"2y", "\"2y\"", "a year has no fixed length; write days, as in \"365d\""},
      {"1q", "\"1q\"", "a quarter has no fixed length; write days, as in \"91d\""},
      {"3mo", "\"3mo\"", "a month has no fixed length; write days, as in \"30d\""},
      {"7i", "\"7i\"", "\"i\" counts rows, not time; use a number of rows"},
      {"9223372036854775808ns", "\"9223372036854775808ns\"", kTooLong},
      {"-9223372036854775808ns", "\"-9223372036854775808ns\"", kTooLong},
      {"9223372036854775807ns1ns", "\"9223372036854775807ns1ns\"", kTooLong},
      {"106752d", "\"106752d\"", kTooLong},
      // 2^127 - 1 is still a number; its product with a unit overflows 128 bits.
      {"170141183460469231731687303715884105727w", "\"170141183460469231731687303715884105727w\"", kTooLong},
      {"170141183460469231731687303715884105727ns", "\"170141183460469231731687303715884105727ns\"", kTooLong},
      // The running sum overflows 128 bits even though each product fits.
      {"1ns170141183460469231731687303715884105727ns", "\"1ns170141183460469231731687303715884105727ns\"",
       kTooLong},
      {"170141183460469231731687303715884105728ns", "\"170141183460469231731687303715884105728ns\"",
       "170141183460469231731687303715884105728 is too large"},
      {forty_ones + "s", "\"" + forty_ones + "s\"", forty_ones + " is too large"},
      // Order of the checks: emptiness, white space, then part by part.
      {"1h 1.5x", "\"1h 1.5x\"", kSpace},
      {"1.5y", "\"1.5y\"", kDecimal},
      {forty_ones + "y", "\"" + forty_ones + "y\"", forty_ones + " is too large"},
      {"5x1.5h", "\"5x1.5h\"", unknown_unit("\"x\"")},
      {"2y5x", "\"2y5x\"", "a year has no fixed length; write days, as in \"365d\""},
  };
  for (const auto& c : cases) {
    auto got = parse_duration_ns(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << got.value();
    // Compares the full message, so a case also fails when the text is refused for the wrong
    // reason.
    EXPECT_EQ(got.error().message, c.quoted + " is not a duration: " + c.reason) << c.text;
  }
}

TEST(DurationError, QuotesTheTextAsGiven) {
  EXPECT_EQ(duration_error("a\"b\\", "why"), "\"a\\\"b\\\\\" is not a duration: why");
  EXPECT_EQ(duration_too_long_error(" 1\n"), "\" 1\\n\" is not a duration: " + kTooLong);
}

TEST(FormatDuration, Examples) {
  // Days are the largest unit written, so two weeks give 14d, and parts that are zero are left
  // out: 1500000000 is 1s500ms. kMin ends in 808 where -kMax ends in 807, which needs a magnitude
  // that a signed 64-bit integer cannot hold.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0s"},
      {5400000000000, "1h30m"},
      {90061001001001, "1d1h1m1s1ms1us1ns"},
      {1500000000, "1s500ms"},
      {-60000000000, "-1m"},
      {1209600000000000, "14d"},
      {1, "1ns"},
      {kMax, "106751d23h47m16s854ms775us807ns"},
      {-kMax, "-106751d23h47m16s854ms775us807ns"},
      {kMin, "-106751d23h47m16s854ms775us808ns"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration_ns(ns), text) << ns;
}

TEST(FormatDuration, ReadsBackExceptTheMostNegative) {
  for (std::int64_t ns : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-999}, std::int64_t{90061001001001},
                          std::int64_t{-1209600000000000}, kMax, -kMax}) {
    auto back = parse_duration_ns(format_duration_ns(ns));
    ASSERT_TRUE(back.ok()) << ns;
    EXPECT_EQ(back.value(), ns);
  }
  // The text of kMin stands for 2^63 ns, one past the largest magnitude the parser takes, so this
  // one count does not survive the round trip.
  EXPECT_EQ(testing::failure(parse_duration_ns(format_duration_ns(kMin))),
            duration_too_long_error("-106751d23h47m16s854ms775us808ns"));
}

TEST(ReadDurationText, KeepsTrimmedTextAndQuotesUntrimmed) {
  EXPECT_EQ(testing::ok(read_duration_text(" 10m ")), (Duration{"10m", 600000000000}));
  EXPECT_EQ(testing::ok(read_duration_text("\u3000-5m\t")), (Duration{"-5m", -300000000000}));
  // The error quotes the text with its spaces although the value would have been stored without
  // them.
  EXPECT_EQ(testing::failure(read_duration_text(" 10 ")), "\" 10 \" is not a duration: " + no_unit("10"));
}

TEST(IsNumberWord, WordsAndNonWords) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string, double> words[] = {
      {"inf", inf},        {"INF", inf},        {"+inf", inf},       {"-inf", -inf},
      {"infinity", inf},   {"+Infinity", inf},  {"-Infinity", -inf}, {"-INFINITY", -inf},
  };
  for (const auto& [text, value] : words) {
    auto got = is_number_word(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, value) << text;
  }
  // NaN compares unequal to itself, so these words need isnan and a loop of their own.
  for (const char* text : {"nan", "NaN", "NAN"}) {
    auto got = is_number_word(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
  // Unlike inf, nan takes no sign. Nothing is trimmed, a prefix or a longer word does not match,
  // and ordinary numbers such as 1e3 are not words.
  for (const char* text : {"", "+nan", "-nan", " inf", "inf ", "infinite", "infinityy", "in", "++inf", "1e3",
                           "10m", "-", "i\u0301nf"}) {
    EXPECT_FALSE(is_number_word(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestrune::spec
