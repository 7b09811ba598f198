#include "codec/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "codec/json_reader.h"

namespace json = kestrune::json;

namespace {

std::string f64_text(double v) {
  std::string out;
  json::write_f64(out, v);
  return out;
}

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
    std::string out = "x";
    json::write_string(out, in);
    EXPECT_EQ(out, "x" + want) << in;
  }
}

TEST(WriterStrings, ReadBackUnchanged) {
  std::string all;
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  std::string out;
  json::write_string(out, all);
  json::Reader r(out);
  EXPECT_EQ(r.parse_string(), all);
  EXPECT_TRUE(r.at_end());
}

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
      if (!std::isfinite(v)) continue;
    } else {
      v = unit(rng) * std::pow(10.0, scale(rng));  // around the layout switch points
    }
    const std::string text = f64_text(v);
    json::Reader r(text);
    const json::Number n = r.parse_number();
    ASSERT_TRUE(r.at_end()) << text;
    ASSERT_EQ(n.kind, json::Number::Kind::F64) << text;  // never a bare integer
    ASSERT_EQ(std::memcmp(&n.f, &v, sizeof v), 0) << text;
  }
}

TEST(WriterIntegers, PlainDigits) {
  std::string out;
  json::write_u64(out, 0);
  out.push_back(' ');
  json::write_u64(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  json::write_i64(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  json::write_i64(out, 42);
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 42");
}

TEST(WriterObjects, CommasBetweenEntriesOnly) {
  std::string out = "[";
  json::ObjectWriter w(out);
  json::write_string(w.key("type"), "rls");
  w.key("ridge") += "null";  // the caller writes the value
  json::write_f64(w.key("a\"b"), 1.0);
  w.close();
  json::ObjectWriter empty(out);
  empty.close();
  out += "]";
  EXPECT_EQ(out, R"([{"type":"rls","ridge":null,"a\"b":1.0}{}])");
}

}  // namespace
