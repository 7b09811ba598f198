/*
 * Pins the text that the JSON writer appends for strings, doubles, integers and objects, and reads
 * strings and doubles back through json::Reader. Tables fix known texts, while seeded random
 * doubles check two wider properties: the text gives back the same bits, and it equals the text of
 * a reference layout built here. The reference takes its digits and exponent from std::to_chars
 * and is itself held to the edge value table, so a mismatch can be traced to one side. The writing
 * functions append to a string owned by the caller, which lets several values share one output.
 */
#include "codec/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/json_reader.h"

namespace json = kestrune::json;

namespace {

// Starts from an empty string because write_f64 appends, so the result is the float's text alone.
std::string f64_text(double v) {
  std::string out;
  json::write_f64(out, v);
  return out;
}

// The case holding a NUL gives its length explicitly, since a plain literal would end at the NUL
// and test an empty string.
TEST(WriterStrings, EscapesOnlyWhatJsonNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"line\n\x01", R"("line\n\u0001")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a/b\x7F", "\"a/b\x7F\""},                            // solidus and DEL as is
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},  // non-ASCII as is
  };
  for (const auto& [in, want] : cases) {
    // The leading x shows that write_string appends and leaves earlier output alone.
    std::string out = "x";
    json::write_string(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

// Covers every ASCII byte, control characters included, then a two-byte and a four-byte UTF-8
// character.
TEST(WriterStrings, ReadBackUnchanged) {
  std::string all;
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  std::string out;
  json::write_string(out, all);
  json::Reader r(out);
  EXPECT_EQ(r.parse_string(), all);
  // Nothing may follow the closing quote; a quote left unescaped would end the string early and
  // fail here or above.
  EXPECT_TRUE(r.at_end());
}

// Plain notation covers magnitudes from 1e-5 up to just below 1e16, and whole numbers get `.0`.
// Outside that range the exponent carries a sign and no padding. JSON has no infinities or NaN, so
// these become null.
TEST(WriterFloats, Layout) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9.999999999999998e15, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1e16, "-1e+16"},
      {1e100, "1e+100"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(f64_text(v), want) << v;
}

TEST(WriterFloats, RandomDoublesReadBackBitForBit) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-30, 30);
  for (int k = 0; k < 50000; ++k) {
    double v;
    if (k % 2 == 0) {
      const std::uint64_t bits = rng();  // every exponent, subnormals included
      std::memcpy(&v, &bits, sizeof v);
      // Non-finite values are written as null, which is no number to parse back.
      if (!std::isfinite(v)) continue;
    } else {
      v = unit(rng) * std::pow(10.0, scale(rng));  // around the layout switch points
    }
    const std::string text = f64_text(v);
    json::Reader r(text);
    const json::Number n = r.parse_number();
    ASSERT_TRUE(r.at_end()) << text;
    ASSERT_EQ(n.kind, json::Number::Kind::F64) << text;  // never a bare integer
    // memcmp rather than `==`, so that a lost sign on zero is caught.
    ASSERT_EQ(std::memcmp(&n.f, &v, sizeof v), 0) << text;
  }
}

// The float layout as the writer built it before it stored text in place
// (digits from the scientific text, then laid out in a buffer): kept here
// as the reference the in-place layout must match byte for byte.
std::string former_f64_text(double v) {
  if (!std::isfinite(v)) return "null";
  char digits[32];
  std::size_t n = 0;
  int exp10 = 0;
  // Digits are taken from the magnitude; the sign is added later from the sign bit, which also
  // covers -0.0.
  const double a = std::fabs(v);
  if (a == 0.0) {
    digits[n++] = '0';
  } else {
    char sci[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double.
    const auto res = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p)
      if (*p != '.') digits[n++] = *p;
    while (n > 1 && digits[n - 1] == '0') --n;
    // `p` stands on the `e`. from_chars accepts a minus but no plus, so a plus is stepped over.
    const char* es = p + 1;
    if (es < res.ptr && *es == '+') ++es;
    std::from_chars(es, res.ptr, exp10);
  }
  std::string out = std::signbit(v) ? "-" : "";
  const int nd = static_cast<int>(n);
  if (a == 0.0 || (exp10 >= -5 && exp10 <= 15)) {
    if (exp10 < 0) {
      out += "0.";
      // For 0.000012345 the exponent is -5, so four zeros go between the point and the digits
      // 12345.
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out.append(digits, n);
    } else if (exp10 + 1 >= nd) {
      // The digits end before the point: 250 has digits 25 and exponent 2, so one zero is added,
      // then `.0`.
      out.append(digits, n);
      out.append(static_cast<std::size_t>(exp10 + 1 - nd), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 123456.789 has exponent 5, so six digits go before it
      // and three after.
      out.append(digits, static_cast<std::size_t>(exp10 + 1));
      out += '.';
      out.append(digits + exp10 + 1, n - static_cast<std::size_t>(exp10 + 1));
    }
  } else {
    out += digits[0];
    // A single digit takes no point, which gives 1e+16 beside 1.5e+16.
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  return out;
}

// Boundaries of each layout and of the double range, with their texts.
TEST(WriterFloats, EdgeValues) {
  const std::pair<double, std::string> cases[] = {
      {1e21, "1e+21"},
      {std::nextafter(1e21, 0.0), "9.999999999999999e+20"},
      {1e22, "1e+22"},
      {1e-7, "1e-7"},
      {std::nextafter(1e-7, 1.0), "1.0000000000000001e-7"},
      {1e-5, "0.00001"},
      {std::nextafter(1e-5, 0.0), "9.999999999999999e-6"},
      {0.00012345678901234567, "0.00012345678901234567"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678.9, "12345678.9"},
      {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1
      {9007199254740992.0, "9007199254740992.0"},  // 2^53
      {9007199254740994.0, "9007199254740994.0"},  // 2^53 + 2
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},  // least normal
      {std::nextafter(std::numeric_limits<double>::min(), 0.0), "2.225073858507201e-308"},  // widest subnormal
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {1.5e-323, "1.5e-323"},
      {1e308, "1e+308"},
      {-1e-300, "-1e-300"},
      {-0.0, "-0.0"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(f64_text(v), want) << v;
    // Checking the reference against the same texts keeps the random comparison below from
    // agreeing on a shared mistake here.
    EXPECT_EQ(former_f64_text(v), want) << v;
  }
}

TEST(WriterFloats, SameTextAsTheFormerLayout) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-25, 25);
  // Offsets around 2^53, where the spacing of doubles changes from 1 to 2.
  std::uniform_int_distribution<std::int64_t> near53(-4096, 4096);
  std::vector<double> values;
  for (int k = 0; k < 300000; ++k) {
    double v;
    switch (k % 4) {
      case 0: {
        const std::uint64_t bits = rng();  // every exponent, subnormals included
        std::memcpy(&v, &bits, sizeof v);
        break;
      }
      case 1: v = unit(rng) * std::pow(10.0, scale(rng)); break;  // around the layout switch points
      case 2: v = std::round(unit(rng) * 1e6) / 1024.0; break;     // short digit runs, whole numbers
      default: v = 9007199254740992.0 + static_cast<double>(near53(rng)); break;
    }
    values.push_back(v);
  }
  // Each power of ten and its neighbours, where digit counts and layouts change.
  for (int e = -325; e <= 308; ++e) {
    // The lowest exponents underflow to zero, whose upper neighbour is the least subnormal.
    const double p = std::pow(10.0, e);
    for (const double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), -p}) values.push_back(v);
  }
  for (const double v : values) ASSERT_EQ(f64_text(v), former_f64_text(v)) << v;
}

TEST(WriterIntegers, PlainDigits) {
  std::string out;
  json::write_u64(out, 0);
  out.push_back(' ');
  json::write_u64(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  // The least int64 has no positive counterpart, so a writer that simply negated it would
  // overflow.
  json::write_i64(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  json::write_i64(out, 42);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 42");
}

TEST(WriterObjects, CommasBetweenEntriesOnly) {
  std::string out = "[";
  json::ObjectWriter w(out);
  // key() hands back the output string, so the value is appended right after the key's colon.
  json::write_string(w.key("type"), "rls");
  w.key("ridge") += "null";  // the caller writes the value
  json::write_f64(w.key("a\"b"), 1.0);
  w.close();
  // The second object follows the first without a comma: separators belong to the entries of one
  // object, and a caller listing objects must write its own.
  json::ObjectWriter empty(out);
  empty.close();
  out += "]";
  EXPECT_EQ(out, R"([{"type":"rls","ridge":null,"a\"b":1.0}{}])");
}

}  // namespace
