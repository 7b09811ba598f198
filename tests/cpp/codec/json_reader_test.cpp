/*
 * Feeds literal texts to the JSON reader and checks what comes back: values, exact error messages,
 * line and column, byte offsets and the nesting limit. The helpers at the top turn a thrown read
 * error into an optional message, so a table of cases can hold successes and failures side by
 * side. Whole documents go through both ways of consuming a value, building a tree and skipping,
 * which must agree. Other tests call the pull interface step by step, in the order a caller needs:
 * open a container, ask for an element or key, consume the value, close the container, then check
 * for the end.
 */
#include "codec/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = kestrune::json;
namespace codec = kestrune::codec;

namespace {

// The message of the failure of `f`, or nullopt when it succeeds.
template <class F>
std::optional<std::string> failure(F&& f) {
  // A fatal assertion inside `f` only returns from `f`; it throws nothing. Such a case is reported
  // by the test framework while this function still returns nullopt. Exceptions of other types are
  // not caught here and fail the running test.
  try {
    f();
  } catch (const codec::ReadError& e) {
    // Checked here so that every message compared through this helper also shows that its error
    // carries a position.
    EXPECT_TRUE(e.has_position);
    return e.message;
  }
  return std::nullopt;
}

// The call to expect_end is what makes leftovers an error: for "[1]]" parse_value succeeds on
// "[1]" and the second bracket then gives "trailing characters".
std::optional<std::string> parse_failure(std::string_view text) {
  return failure([&] {
    json::Reader r(text);
    r.parse_value();
    r.expect_end();
  });
}

// Mirrors parse_failure step for step, with a reader of its own, so that any difference in message
// comes from skip_value alone.
std::optional<std::string> skip_failure(std::string_view text) {
  return failure([&] {
    json::Reader r(text);
    r.skip_value();
    r.expect_end();
  });
}

// Lets a read error escape to the caller; the position test relies on that to look at the error's
// fields, not just its message.
json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v = r.parse_value();
  r.expect_end();
  return v;
}

// Comparing with == would accept 0.0 for -0.0, and the number cases need the sign of zero to be
// kept.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The text is a std::string, not a char pointer, because one case holds a zero byte (built with
// its length, 5) and another is assembled at run time.
struct SyntaxCase {
  std::string text;
  std::string message;
};

// Whole documents: building the tree and skipping must refuse them alike.
TEST(ReaderSyntax, DocumentMessages) {
  // Neighbouring cases fix which error wins. Running out of text is told apart from a wrong byte:
  // "nul" is an EOF, "nulx" a bad ident, and "nullx" a complete null with something after it. In
  // lists, "[1" is an EOF in the list, "[1," an EOF where a value is due, and "[1,]" a trailing
  // comma.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value"},
      {"   \n\t", "EOF while parsing a value"},
      {"x", "expected value"},
      {"+1", "expected value"},
      {"\xC3\xA9", "expected value"},
      {"}", "expected value"},
      // literals
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"tru", "EOF while parsing a value"},
      {"True", "expected value"},
      {"trUe", "expected ident"},
      {"fals", "EOF while parsing a value"},
      {"falsy", "expected ident"},
      {"nullx", "trailing characters"},
      // numbers
      {"01", "invalid number"},
      {"-01", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"-a", "invalid number"},
      {"- 1", "invalid number"},
      {"1.", "EOF while parsing a value"},
      {"1.x", "invalid number"},
      {"1.e5", "invalid number"},
      {".5", "expected value"},
      {"1e", "EOF while parsing a value"},
      {"1e+", "EOF while parsing a value"},
      {"1ex", "invalid number"},
      {"1e+x", "invalid number"},
      {"1x", "trailing characters"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"1" + std::string(400, '0'), "number out of range"},
      {"0.0000001e99999999999999999999", "number out of range"},
      // strings
      {"\"abc", "EOF while parsing a string"},
      {"\"abc\\", "EOF while parsing a string"},
      {"\"\\u12", "EOF while parsing a string"},
      {"\"\\ud800", "EOF while parsing a string"},
      {"\"\\ud800\\", "EOF while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\U0041\"", "invalid escape"},
      {"\"\\u00g1\"", "invalid escape"},
      {"\"\\ud800\"", "unexpected end of hex escape"},
      {"\"\\ud800x\"", "unexpected end of hex escape"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "invalid unicode code point"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xC3\"", "invalid unicode code point"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point"},
      {"\"\xC0\xAF\"", "invalid unicode code point"},
      {"\"\xFF\"", "invalid unicode code point"},
      // arrays
      {"[", "EOF while parsing a list"},
      {"[ ", "EOF while parsing a list"},
      {"[1", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a value"},
      {"[1 2]", "expected `,` or `]`"},
      {"[1,]", "trailing comma"},
      {"[1, ]", "trailing comma"},
      {"[,1]", "expected value"},
      {"[1,,]", "expected value"},
      {"[1]]", "trailing characters"},
      {"[1}", "expected `,` or `]`"},
      // tables
      {"{", "EOF while parsing an object"},
      {"{\"a\"", "EOF while parsing an object"},
      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\":", "EOF while parsing a value"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"{\"a\":1,", "EOF while parsing a value"},
      {"{\"a\":1,}", "trailing comma"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"{\"a\":1,2:3}", "key must be a string"},
      {"{1:2}", "key must be a string"},
      {"{,}", "key must be a string"},
      {"{\"a\":1]", "expected `,` or `}`"},
      {"{} {}", "trailing characters"},
      {"{\"a\":}", "expected value"},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Both helpers are held to the same string, so a change to a message in only one of the two
    // paths fails here.
    EXPECT_EQ(parse_failure(c.text), c.message);
    EXPECT_EQ(skip_failure(c.text), c.message);
  }
}

// The pull interface used by record readers that stop after the fields they know.
TEST(ReaderSyntax, PullInterfaceMessages) {
  // Reads exactly one element and then closes, as a reader that knows one field would. The close
  // reports what it meets instead of a bracket: with "[1,]" the comma is followed by the bracket
  // and is a trailing comma, while with "[1,2]" another element follows and the message is
  // "trailing characters".
  auto array_of_one = [](std::string_view text) {
    return failure([&] {
      json::Reader r(text);
      // Only looks at the first byte of the value, past any blanks; open_container then consumes
      // the bracket and counts it towards the depth.
      ASSERT_EQ(r.expect_value_start(), '[');
      r.open_container();
      // The caller holds this flag, and it starts true because no comma is due before the first
      // element.
      bool first = true;
      ASSERT_TRUE(r.next_element(first));
      r.skip_value();
      r.end_array();
      r.expect_end();
    });
  };
  EXPECT_EQ(array_of_one("[1]"), std::nullopt);
  EXPECT_EQ(array_of_one(" [ 1 ] "), std::nullopt);
  EXPECT_EQ(array_of_one("[1,2]"), "trailing characters");
  EXPECT_EQ(array_of_one("[1,]"), "trailing comma");
  EXPECT_EQ(array_of_one("[1 2]"), "trailing characters");
  EXPECT_EQ(array_of_one("[1"), "EOF while parsing a list");

  // The table form of the same walk, with a key and a colon before the value. Its close differs
  // from the array's: a comma followed by a further key, as in {"k":1,"j":2}, is reported as
  // "trailing comma", not "trailing characters".
  auto table_of_one = [](std::string_view text) {
    return failure([&] {
      json::Reader r(text);
      ASSERT_EQ(r.expect_value_start(), '{');
      r.open_container();
      bool first = true;
      ASSERT_TRUE(r.next_key(first));
      EXPECT_EQ(r.parse_string(), "k");
      r.expect_colon();
      r.skip_value();
      r.end_object();
    });
  };
  EXPECT_EQ(table_of_one("{\"k\":1}"), std::nullopt);
  EXPECT_EQ(table_of_one("{\"k\":1,\"j\":2}"), "trailing comma");
  EXPECT_EQ(table_of_one("{\"k\":1 2}"), "trailing characters");
  EXPECT_EQ(table_of_one("{\"k\":1"), "EOF while parsing an object");
  EXPECT_EQ(table_of_one("{\"k\"}"), "expected `:`");
}

// Builds `depth` containers, each inside the last. For tables each level adds the five characters
// {"a": and the last four are then cut off, so depth 2 gives {"a":{}}. With '{' the depth must be
// at least 1, since the cut subtracts 4 from the size.
std::string nested(int depth, char open, const std::string& inner = "") {
  const char close = open == '[' ? ']' : '}';
  std::string s;
  for (int k = 0; k < depth; ++k) s += open == '[' ? "[" : "{\"a\":";
  if (open == '{') {
    // innermost table is empty
    s.resize(s.size() - 4);
  }
  s += inner;
  for (int k = 0; k < depth; ++k) s.push_back(close);
  return s;
}

TEST(ReaderNesting, At127OpenContainersAndNotOneMore) {
  // The depths below are written out as numbers, so a changed limit stops the test here before the
  // cases give confusing failures.
  ASSERT_EQ(json::Reader::kMaxDepth, 127);
  // Arrays and tables share one count: one array around 126 tables makes 127, and one more table
  // makes 128.
  const std::string mixed_127 = "[" + nested(126, '{') + "]";
  const std::string mixed_128 = "[" + nested(127, '{') + "]";
  // In the sibling case each branch reaches 1 + 126 = 127. It passes only if closing a container
  // gives its level back; otherwise the second branch would go over the limit.
  const std::pair<std::string, bool> cases[] = {
      {nested(127, '['), true},  {nested(128, '['), false},
      {nested(127, '{'), true},  {nested(128, '{'), false},
      {mixed_127, true},         {mixed_128, false},
      // siblings do not add up
      {"[" + nested(126, '[') + "," + nested(126, '[') + "]", true},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text.substr(0, 12) + "... size " + std::to_string(text.size()));
    const auto want = ok ? std::nullopt : std::optional<std::string>("recursion limit exceeded");
    EXPECT_EQ(parse_failure(text), want);
    EXPECT_EQ(skip_failure(text), want);
  }
}

TEST(ReaderNesting, CountsContainersOpenedByTheCaller) {
  // A record reader has opened 2 containers; the buffered value inside gets the rest.
  auto inside_two = [](int depth) {
    // The two outer brackets are opened by hand below, so the value inside may add 125 levels to
    // reach 127, and 126 is one too many.
    const std::string text = "[[" + nested(depth, '[') + "]]";
    return failure([&] {
      json::Reader r(text);
      bool first = true;
      r.open_container();
      r.open_container();
      ASSERT_TRUE(r.next_element(first));
      r.parse_value();
      // One close for each container opened by hand; expect_end would otherwise meet the remaining
      // brackets.
      r.end_array();
      r.end_array();
      r.expect_end();
    });
  };
  EXPECT_EQ(inside_two(125), std::nullopt);
  EXPECT_EQ(inside_two(126), "recursion limit exceeded");
}

// A reader resumed where another stood (its place and open containers)
// reads and fails as that one would, positions counted in the whole text.
TEST(ReaderNesting, AResumedReaderGoesOnAsTheOneThatStoodThere) {
  auto resumed_inside_two = [](int depth) {
    const std::string text = "\n[[" + nested(depth, '[') + "]]";
    return failure([&] {
      // Offset 3 lies just past the newline and both brackets, and 2 is the number of containers
      // already open. The limit therefore falls where it does for a reader that opened them
      // itself, at 125 more levels.
      json::Reader r(text, 3, 2);
      r.parse_value();
      r.end_array();
      r.end_array();
      r.expect_end();
    });
  };
  EXPECT_EQ(resumed_inside_two(125), std::nullopt);
  EXPECT_EQ(resumed_inside_two(126), "recursion limit exceeded");
  try {
    // Offset 5 is the inner bracket, with the outer array counted as open. The x is the sixth
    // character of the second line, so the expected column shows that the text before the starting
    // offset is counted too.
    json::Reader r("[1,\n [2, x]]", 5, 1);
    r.skip_value();
    FAIL() << "skipped";
  } catch (const codec::ReadError& e) {
    EXPECT_EQ(e.positioned_message(), "expected value at line 2 column 6");
  }
}

// Passing a container looks at brackets and strings only: where it ends, or
// nothing (the reader stays) when none starts here or the text ends first.
TEST(ReaderPassContainer, EndsAtTheBracketThatClosesIt) {
  // Long runs between the bytes it stops at, each at every place in a block of 16.
  std::string runs = "[";
  // Every third piece adds a table whose key is a closing bracket, which must not count, beside
  // real brackets that must. The text starts with "[," and so is not valid JSON; pass_container
  // does not mind.
  for (std::size_t n = 0; n < 40; ++n) runs += std::string(n, '7') + (n % 3 == 0 ? ",{\"]\":[]}," : ",");
  runs += "0]";
  // The same with escapes in its strings, an escaped quote or backslash at
  // every place in a block of 64.
  std::string escaped = "[";
  // Even lengths add a string holding a bracket, an escaped quote and another bracket; odd ones
  // add a string that is one escaped backslash. Ending the first string at its escaped quote would
  // count the bracket after it, and taking the second's closing quote as escaped would run on into
  // the following text.
  for (std::size_t n = 0; n < 70; ++n) escaped += std::string(n, '7') + (n % 2 == 0 ? ",\"]\\\"[\"," : ",\"\\\\\",");
  escaped += "0]";
  // The second member is the offset just past the closing bracket, or nullopt when nothing is
  // passed. The case "[x y}" ends at 5 because a closing brace is accepted for an opening square
  // bracket. " []" is refused because leading blanks are not skipped.
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {runs + ",[1]", runs.size()},
      {runs.substr(0, runs.size() - 1), std::nullopt},
      {escaped + "]", escaped.size()},
      {escaped.substr(0, escaped.size() - 1), std::nullopt},
      {"[]", 2},
      {"{} ,", 2},
      {"[1,[2,{\"a\":[]}],3],[4]", 18},
      {"[\"]\",\"[\\\"]\"],", 12},  // brackets and escaped quotes in strings
      {"[\"\\\\\"]", 6},            // an escaped backslash ends before the quote
      {"[x y}", 5},                  // nothing but the brackets is judged
      {"[[]", std::nullopt},
      {"[\"]", std::nullopt},
      {"[\"\\", std::nullopt},
      {"1", std::nullopt},
      {" []", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, end] : cases) {
    SCOPED_TRACE(text);
    json::Reader r(text);
    EXPECT_EQ(r.pass_container(), end.has_value());
    // On failure the offset must still be 0, so a caller can go on to read the same value by
    // another route.
    EXPECT_EQ(r.offset(), end.value_or(0));
    // The depth is 0 either way: a container that was passed is not left counted as open.
    EXPECT_EQ(r.depth(), 0);
  }
}

TEST(ReaderNesting, HugeDepthFailsCleanly) {
  // Nothing closes these brackets, so getting the limit message rather than an EOF shows that the
  // refusal comes while opening, long before the end of the text.
  const std::string text(1'000'000, '[');
  EXPECT_EQ(parse_failure(text), "recursion limit exceeded");
  EXPECT_EQ(skip_failure(text), "recursion limit exceeded");
}

// Only the member that matches `kind` is compared; the other two hold zero as filler.
struct NumberCase {
  std::string text;
  json::Number::Kind kind;
  std::uint64_t u;
  std::int64_t i;
  double f;
};

TEST(ReaderNumbers, KindsAndValues) {
  using K = json::Number::Kind;
  // Integers stay exact while they fit: up to 18446744073709551615 unsigned and down to
  // -9223372036854775808 signed, and one step further gives a double. "-0" is a double too, as an
  // integer cannot keep its sign. 9007199254740993 is 2^53 + 1, halfway between two doubles: with
  // ".0" it rounds to the even one, ending in 992, and a tiny digit further on tips it to 994.
  const NumberCase cases[] = {
      {"0", K::U64, 0, 0, 0},
      {"5", K::U64, 5, 0, 0},
      {"18446744073709551615", K::U64, 18446744073709551615ULL, 0, 0},
      {"18446744073709551616", K::F64, 0, 0, 18446744073709551616.0},
      {"-5", K::I64, 0, -5, 0},
      {"-9223372036854775808", K::I64, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {"-9223372036854775809", K::F64, 0, 0, -9223372036854775808.0},
      {"-0", K::F64, 0, 0, -0.0},
      {"-0.0", K::F64, 0, 0, -0.0},
      {"0.0", K::F64, 0, 0, 0.0},
      {"2.0", K::F64, 0, 0, 2.0},
      {"2.5", K::F64, 0, 0, 2.5},
      {"1e2", K::F64, 0, 0, 100.0},
      {"1E+2", K::F64, 0, 0, 100.0},
      {"1e-2", K::F64, 0, 0, 0.01},
      {"0.1", K::F64, 0, 0, 0.1},
      {"1.7976931348623157e308", K::F64, 0, 0, 1.7976931348623157e308},
      {"4.9e-324", K::F64, 0, 0, 4.9e-324},
      {"2.2250738585072011e-308", K::F64, 0, 0, 2.2250738585072011e-308},
      {"1e-400", K::F64, 0, 0, 0.0},
      {"-1e-400", K::F64, 0, 0, -0.0},
      {"0e999999", K::F64, 0, 0, 0.0},
      {"1e-99999999999999999999", K::F64, 0, 0, 0.0},
      // halfway case far past 17 digits: must round to even, not truncate
      {"9007199254740993", K::U64, 9007199254740993ULL, 0, 0},
      {"9007199254740993.0", K::F64, 0, 0, 9007199254740992.0},
      {"9007199254740993.00000000000000000000001", K::F64, 0, 0, 9007199254740994.0},
      {"123456789012345678901234567890", K::F64, 0, 0, 1.2345678901234568e29},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    json::Reader r(c.text);
    const json::Number n = r.parse_number();
    EXPECT_TRUE(r.at_end());
    // Fatal, because the switch below reads the member that belongs to the expected kind.
    ASSERT_EQ(n.kind, c.kind);
    switch (c.kind) {
      case K::U64: EXPECT_EQ(n.u, c.u); break;
      case K::I64: EXPECT_EQ(n.i, c.i); break;
      case K::F64: EXPECT_TRUE(same_bits(n.f, c.f)) << n.f; break;
    }
  }
}

TEST(ReaderNumbers, StopsAtTheFirstByteAfterTheNumber) {
  // parse_number does not judge what follows a number; the comma is left for the caller.
  json::Reader r("12,3");
  EXPECT_EQ(r.parse_number().u, 12u);
  EXPECT_EQ(r.peek(), ',');
}

TEST(ReaderStrings, EscapesAndUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      {R"("n\u0061me")", "name"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    json::Reader r(text);
    EXPECT_EQ(r.parse_string(), want);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(ReaderPositions, LineAndColumn) {
  struct Case {
    std::string text;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"[1,]", 1, 4},
      {"\n\n  [1,]", 3, 6},
      {"{\"a\":1,\r\n\"b\" 2}", 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "no throw";
    } catch (const codec::ReadError& e) {
      EXPECT_EQ(e.line, c.line);
      EXPECT_EQ(e.column, c.column);
      EXPECT_EQ(e.positioned_message(),
                e.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
      // The reader knows only where it stands in the text; no path is set on an error that comes
      // straight from it.
      EXPECT_FALSE(e.has_path);
    }
  }
}

TEST(ReaderFound, InvalidTypeDescribesTheValueHere) {
  // Containers are named from their opening bracket alone, so "[1,,]" and "{1}" give a type error
  // although their contents are malformed. Doubles are shown in a form that marks them as such:
  // 2.0 keeps its point, 1e15 is written out in full, and 1e16 keeps the exponent.
  const std::pair<std::string, std::string> cases[] = {
      {" null", "invalid type: null, expected f64"},
      {"true", "invalid type: boolean `true`, expected f64"},
      {"false", "invalid type: boolean `false`, expected f64"},
      {"5", "invalid type: integer `5`, expected f64"},
      {"-5", "invalid type: integer `-5`, expected f64"},
      {"2.0", "invalid type: floating point `2.0`, expected f64"},
      {"1e16", "invalid type: floating point `1e16`, expected f64"},
      {"1e15", "invalid type: floating point `1000000000000000.0`, expected f64"},
      {"-0", "invalid type: floating point `-0.0`, expected f64"},
      {R"("a\u0001\u0301\"")", R"(invalid type: string "a\u{1}\u{301}\"", expected f64)"},
      {"[1,,]", "invalid type: sequence, expected f64"},
      {"{1}", "invalid type: map, expected f64"},
      // scalars are read in full first, so their own syntax errors win
      {"nul", "EOF while parsing a value"},
      {"01", "invalid number"},
      {"\"abc", "EOF while parsing a string"},
      {"", "EOF while parsing a value"},
      {"]", "expected value"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure([&] {
                json::Reader r(text);
                r.fail_invalid_type(codec::expecting::kF64);
              }),
              want);
  }
}

TEST(ReaderNull, TakeNullOnlyConsumesNull) {
  {
    json::Reader r("  null,");
    EXPECT_TRUE(r.take_null());
    EXPECT_EQ(r.peek(), ',');
  }
  {
    // Blanks before the value may be consumed even when the answer is false, but the value itself
    // stays unread.
    json::Reader r(" 5");
    EXPECT_FALSE(r.take_null());
    EXPECT_EQ(r.peek(), '5');
  }
  // A leading n commits the reader to null, so a misspelt or cut-off literal throws instead of
  // returning false.
  EXPECT_EQ(failure([] { json::Reader("nil").take_null(); }), "expected ident");
  EXPECT_EQ(failure([] { json::Reader("nu").take_null(); }), "EOF while parsing a value");
}

TEST(ReaderTree, KeepsOrderDuplicatesAndNumberKinds) {
  // The key b appears twice with values of different kinds, so a tree that merged or sorted its
  // keys would fail the checks on size, order and kind.
  const json::Value v = parse(R"( {"b": [1, -2, 3.5, "x", null, true, {}], "a": {"k": []}, "b": false} )");
  ASSERT_EQ(v.kind, json::Value::Kind::Object);
  ASSERT_EQ(v.entries.size(), 3u);
  EXPECT_EQ(v.entries[0].first.s, "b");
  EXPECT_EQ(v.entries[1].first.s, "a");
  EXPECT_EQ(v.entries[2].first.s, "b");
  EXPECT_EQ(v.entries[2].second.kind, json::Value::Kind::Bool);

  const json::Value& arr = v.entries[0].second;
  ASSERT_EQ(arr.items.size(), 7u);
  const json::Value::Kind kinds[] = {json::Value::Kind::U64,    json::Value::Kind::I64,  json::Value::Kind::F64,
                                     json::Value::Kind::String, json::Value::Kind::Null, json::Value::Kind::Bool,
                                     json::Value::Kind::Object};
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(arr.items[k].kind, kinds[k]) << k;
  // as_f64 works on all three number kinds, so a caller wanting a double need not look at the kind
  // first.
  EXPECT_EQ(arr.items[0].as_f64(), 1.0);
  EXPECT_EQ(arr.items[1].as_f64(), -2.0);
  EXPECT_EQ(arr.items[2].as_f64(), 3.5);

  const std::pair<std::size_t, std::string> described[] = {
      {0, "integer `1`"}, {1, "integer `-2`"},  {2, "floating point `3.5`"}, {3, "string \"x\""},
      {4, "null"},        {5, "boolean `true`"}, {6, "map"},
  };
  // These descriptions come from the finished tree, with no reader involved, and use the same
  // wording for kinds as the reader's own type errors.
  for (const auto& [k, want] : described) EXPECT_EQ(arr.items[k].unexpected().describe(), want);
  EXPECT_EQ(v.entries[1].second.entries[0].second.unexpected().describe(), "sequence");
}

TEST(ReaderTree, ParseAndSkipLeaveTheReaderAtTheSamePlace) {
  // The string "]}" would end a skip too early if brackets inside strings were counted, and the
  // two offsets would then differ.
  const std::string text = R"([{"a":[1,{"b":"]}"}]},2] tail)";
  json::Reader p(text), s(text);
  p.parse_value();
  s.skip_value();
  EXPECT_EQ(p.offset(), s.offset());
  EXPECT_EQ(p.peek_nonblank(), 't');
}

}  // namespace
