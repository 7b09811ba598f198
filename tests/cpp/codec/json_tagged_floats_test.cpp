// The JSON export's tagged floats read back: a number, or "inf" / "-inf" /
// "nan", alone and in lists, rows and optional rows, with the exact messages
// and the places they point at.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/json_stream_reader.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"

namespace kestrune::codec {
namespace {

using codec::JsonStreamReader;
using codec::ReadError;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Comparing patterns instead of values tells -0.0 from 0.0 and lets a NaN equal itself; `==` on
// doubles does neither.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Messages whose place is a byte looked at ahead are compared without it:
// the expected text then carries no " at line".
bool same_message(const std::string& got, const std::string& want) {
  if (want.find(" at line ") != std::string::npos) return got == want;
  // When `got` carries no place, find gives npos and substr keeps the whole message, so messages
  // with and without a place both go through this line.
  return got.substr(0, got.find(" at line ")) == want;
}


// ---- tagged floats ---------------------------------------------------------------

struct TaggedCase {
  std::string text;
  // A lone float is held as one row of one value and a flat list as one row, so the four forms
  // share this shape.
  std::vector<std::optional<std::vector<double>>> want;  // rows of values (absent rows as nullopt)
  // Empty means the text must be read; otherwise `want` is not looked at.
  std::string error;
};

// Reads each text as Form and lets `flatten` turn the result into rows, so one bitwise comparison
// serves a float, a list, rows and optional rows.
template <class Form, class Flatten>
void check_tagged(const std::vector<TaggedCase>& cases, Flatten&& flatten) {
  for (const TaggedCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = codec::form_from_json<Form>(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(same_message(got.error().message, c.error)) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    const std::vector<std::optional<std::vector<double>>> rows = flatten(*got);
    // The sizes must agree first, because the loops below index `want` by the positions of `rows`.
    ASSERT_EQ(rows.size(), c.want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].has_value(), c.want[i].has_value()) << i;
      // Both rows are absent here, as the check above has shown, and there is nothing to
      // dereference.
      if (!rows[i]) continue;
      ASSERT_EQ(rows[i]->size(), c.want[i]->size()) << i;
      for (std::size_t j = 0; j < rows[i]->size(); ++j) EXPECT_EQ(bits((*rows[i])[j]), bits((*c.want[i])[j]));
    }
  }
}

using Rows = std::vector<std::optional<std::vector<double>>>;
// A quiet NaN with the sign clear and just the top fraction bit set. It is spelled out in bits
// because NaNs may differ in sign and payload, which the bitwise comparison would notice.
const double kNan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
// The wording for a value of the wrong JSON type; a string that is no tag gets the other wording,
// held in `got` below.
const std::string kOneText = R"(a number, or "inf" / "-inf" / "nan")";
const std::string kSeqText = R"(a sequence of numbers or "inf" / "-inf" / "nan")";

TEST(JsonStateReaders, TaggedFloats) {
  const std::string got = R"(expected a number or "inf"/"-inf"/"nan", got )";
  // Numbers outside the integer ranges fall back to the nearest double: 18446744073709551615 is
  // 2^64 - 1 and reads as 2^64. Overflow is refused, while underflow gives a zero that keeps its
  // sign. Tags are compared after escapes are decoded, so the escaped spelling of inf is taken,
  // but case, spaces and a plus sign are not forgiven.
  check_tagged<codec::form::TaggedF64>(
      {
          {"5", {{{5.0}}}, ""},
          {"18446744073709551615", {{{18446744073709551616.0}}}, ""},
          {"-9223372036854775809", {{{-9223372036854775808.0}}}, ""},
          {"1e400", {}, "number out of range at line 1 column 5"},
          {"1e-400", {{{0.0}}}, ""},
          {"-1e-400", {{{-0.0}}}, ""},
          {"-0", {{{-0.0}}}, ""},
          {"-0.0", {{{-0.0}}}, ""},
          {R"( "inf")", {{{kInf}}}, ""},
          {R"("-inf")", {{{-kInf}}}, ""},
          {R"("nan")", {{{kNan}}}, ""},
          {R"("\u0069\u006e\u0066")", {{{kInf}}}, ""},
          {R"("Inf")", {}, got + R"("Inf" at line 1 column 5)"},
          {R"("NaN")", {}, got + R"("NaN" at line 1 column 5)"},
          {R"("+inf")", {}, got + R"("+inf" at line 1 column 6)"},
          {R"("infinity")", {}, got + R"("infinity" at line 1 column 10)"},
          {R"("-nan")", {}, got + R"("-nan" at line 1 column 6)"},
          {R"(" inf")", {}, got + R"(" inf" at line 1 column 6)"},
          {R"("\u001b\t")", {}, got + R"("\u{1b}\t" at line 1 column 10)"},
          {"null", {}, "invalid type: null, expected " + kOneText + " at line 1 column 4"},
          {"true", {}, "invalid type: boolean `true`, expected " + kOneText + " at line 1 column 4"},
          {"[]", {}, "invalid type: sequence, expected " + kOneText + " at line 1 column 2"},
          {"[1]", {}, "invalid type: sequence, expected " + kOneText + " at line 1 column 1"},
          {"{}", {}, "invalid type: map, expected " + kOneText + " at line 1 column 2"},
          {"nul", {}, "EOF while parsing a value at line 1 column 3"},
          {"nulx", {}, "expected ident"},
          {"x", {}, "expected value"},
          {"", {}, "EOF while parsing a value at line 1 column 0"},
      },
      [](double v) { return Rows{std::vector<double>{v}}; });

  // A fault in the list itself names the sequence wording and a fault in an element names the
  // single float wording. In `[1,null]` the place is the last byte of the null, column 7.
  check_tagged<codec::form::TaggedF64Seq>(
      {
          {"[]", {{{}}}, ""},
          {R"([1, "-inf", "nan", -0])", {{{1.0, -kInf, kNan, -0.0}}}, ""},
          {"null", {}, "invalid type: null, expected " + kSeqText + " at line 1 column 4"},
          {"5", {}, "invalid type: integer `5`, expected " + kSeqText + " at line 1 column 1"},
          {"[1,null]", {}, "invalid type: null, expected " + kOneText + " at line 1 column 7"},
          {"[1,2,]", {}, "trailing comma"},
          {"[1 2]", {}, "expected `,` or `]`"},
          {"[1,", {}, "EOF while parsing a value at line 1 column 3"},
          {"[1", {}, "EOF while parsing a list at line 1 column 2"},
      },
      [](const std::vector<double>& v) { return Rows{v}; });

  auto rows_of = [](const std::vector<std::vector<double>>& v) {
    Rows out;
    for (const auto& r : v) out.emplace_back(r);
    return out;
  };
  // A null row is refused here, whereas the optional rows below read it as an absent row.
  check_tagged<codec::form::TaggedF64Rows>(
      {
          {"[[]]", {{{}}}, ""},
          {R"([[1],["inf",2],[]])", {{{1.0}}, {{kInf, 2.0}}, {{}}}, ""},
          {"[null]", {}, "invalid type: null, expected " + kSeqText + " at line 1 column 5"},
          {"[[null]]", {}, "invalid type: null, expected " + kOneText + " at line 1 column 6"},
          {"{}", {}, "invalid type: map, expected a sequence of sequences of numbers or tags"},
      },
      rows_of);

  // An absent row and an empty one must stay apart: `[null, []]` gives nullopt and then a present
  // row without values.
  check_tagged<codec::form::TaggedF64OptRows>(
      {
          {"[null, []]", {std::nullopt, {{}}}, ""},
          {R"([null,[1,"inf"]])", {std::nullopt, {{1.0, kInf}}}, ""},
          {"[nul]", {}, "expected ident"},
          {R"(["x"])", {}, R"(invalid type: string "x", expected )" + kSeqText + " at line 1 column 4"},
          {"[{}]", {}, "invalid type: map, expected " + kSeqText},
          {"null", {}, "invalid type: null, expected a sequence of nulls or sequences of numbers or tags at line 1 column 4"},
      },
      [](const Rows& v) { return v; });
}

TEST(JsonStateReaders, TaggedFloatsRoundTripAndNesting) {
  // The third value is a NaN with its sign set, so the round trip can show that the sign is
  // dropped.
  const std::vector<double> values{kInf, -kInf, -std::numeric_limits<double>::quiet_NaN(), -0.0,
                                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
  for (auto layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
    const std::string text = codec::form_to_json<codec::form::TaggedF64Seq>(values, layout);
    auto back = codec::form_from_json<codec::form::TaggedF64Seq>(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_EQ(back->size(), values.size());
    EXPECT_EQ(bits((*back)[2]), bits(kNan));  // every NaN reads back as the one pattern
    // Index 2 is left out because the NaN does not come back with the bits it had.
    for (std::size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(bits((*back)[i]), bits(values[i])) << i;
  }
  // An array met where one float stands takes a level first: with none
  // left, that is the failure.
  for (int open : {126, 127}) {
    const std::string text = std::string(static_cast<std::size_t>(open), '[') + "[]";
    JsonStreamReader r(text);
    // Each call takes one level: after 126 there is room for one more, after 127 there is none.
    for (int i = 0; i < open; ++i) r.reader().open_container();
    try {
      (void)codec::read_value<codec::form::TaggedF64>(r);
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      // Both texts begin with an array where a float belongs; the level is taken before the type
      // is judged, so the budget's message wins at 127.
      EXPECT_EQ(e.message, open == 127 ? "recursion limit exceeded" : "invalid type: sequence, expected " + kOneText);
    }
  }
}

}  // namespace
}  // namespace kestrune::codec
