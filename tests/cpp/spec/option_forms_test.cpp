// Option value forms read from buffered values: every form's accepted inputs
// (checked through the form's own writer) and refusals (exact messages).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include "codec/json_reader.h"
#include "codec/read_error.h"
#include "spec/clock/duration.h"
#include "spec/forms/option_forms.h"

namespace kestrune::spec {
namespace {

// Each JSON text here is parsed into a buffered value, read by one option form, and either written
// back or turned into its refusal message. The table test runs many forms through one function
// pointer type, so acceptance and refusal both end as a single string comparison. The tests after
// it call read_buffered directly, because some facts about the value it returns do not show in the
// written text. Parsing happens before a form is involved, so malformed JSON escapes as an
// exception from the test body instead of becoming an "error: " string.
json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v = r.parse_value();
  r.expect_end();
  return v;
}

// Reads `v` in form F and writes the result back; a refusal comes back as
// "error: " + message.
using RoundTrip = std::string (*)(const json::Value&);
// Every instantiation has the same signature whatever value type F reads, which is what lets forms
// with unrelated results share one table column. The intermediate value is never named, so F needs
// only read_buffered and a write_json that accepts its result.
template <class F>
std::string read_and_write(const json::Value& v) {
  // Only codec::ReadError is turned into text. Another exception type leaves this function and
  // fails the running test, so it cannot pass for a refusal.
  try {
    std::string out;
    // The argument is evaluated before write_json is entered, so a refused value leaves through
    // the catch without the writer having run.
    F::write_json(out, F::read_buffered(v));
    return out;
  } catch (const codec::ReadError& e) {
    // This has to be an EXPECT: the ASSERT macros return without a value, and this function
    // returns a string. It also lets the message be compared even when the path check fails.
    EXPECT_FALSE(e.has_path) << "form readers leave the path to the model reader";
    // The prefix cannot be confused with written output, since a JSON string starts with a quote
    // and no other JSON value starts with the letter e.
    return "error: " + e.message;
  }
}

// The member order matters: FORM fills the first two members by position and a table row gives the
// other two. The views are not copies, so a row must be built from string literals, which live for
// the whole program.
struct FormCase {
  const char* form;
  RoundTrip run;
  std::string_view input;
  std::string_view expected;  // written value, or "error: message"
};

// One argument yields both the printed name and the function, so the two cannot disagree.
// FORM(Count) expands to two initialisers, "Count" and &read_and_write<form::Count>, and the comma
// between them is what fills two members of the row.
#define FORM(F) #F, &read_and_write<form::F>

// Inputs are JSON texts, so quoting matters: "true" is the JSON boolean, while R"("true")" is a
// JSON string and is refused by Boolean. The expected text is what the writer produces, not an
// echo of the input: PlainNumber turns 3 into 3.0, ClockSpan drops the spaces around 10m, and
// TargetGaps writes {"pairwise":{}} as the plain word. A new row needs the exact message,
// including the backquotes around numbers and the double quotes around strings.
const FormCase kCases[] = {
    // boolean
    {FORM(Boolean), "true", "true"},
    {FORM(Boolean), "false", "false"},
    {FORM(Boolean), "null", "error: invalid type: null, expected a boolean"},
    {FORM(Boolean), "1", "error: invalid type: integer `1`, expected a boolean"},
    {FORM(Boolean), R"("true")", R"(error: invalid type: string "true", expected a boolean)"},

    // PlainNumber
    {FORM(PlainNumber), "3", "3.0"},
    {FORM(PlainNumber), "-2", "-2.0"},
    {FORM(PlainNumber), "1e16", "1e+16"},
    {FORM(PlainNumber), R"("inf")", R"(error: invalid type: string "inf", expected f64)"},
    {FORM(PlainNumber), "null", "error: invalid type: null, expected f64"},
    {FORM(PlainNumber), "[0.1,1]", "error: invalid type: sequence, expected f64"},

    // SpecNumber
    {FORM(SpecNumber), "7", "7.0"},
    {FORM(SpecNumber), R"("-Infinity")", R"("-inf")"},
    {FORM(SpecNumber), R"("+INF")", R"("inf")"},
    {FORM(SpecNumber), R"("NaN")", R"("nan")"},
    {FORM(SpecNumber), R"("+nan")", R"(error: invalid value: string "+nan", expected a number or "inf"/"-inf")"},
    {FORM(SpecNumber), R"("1e3")", R"(error: invalid value: string "1e3", expected a number or "inf"/"-inf")"},
    {FORM(SpecNumber), R"(" inf")", R"(error: invalid value: string " inf", expected a number or "inf"/"-inf")"},
    {FORM(SpecNumber), "true", R"(error: invalid type: boolean `true`, expected a number or "inf"/"-inf")"},
    {FORM(SpecNumber), "{}", R"(error: invalid type: map, expected a number or "inf"/"-inf")"},

    // counts
    {FORM(Count), "0", "0"},
    {FORM(Count), "18446744073709551615", "18446744073709551615"},
    {FORM(Count), "-1", "error: invalid value: integer `-1`, expected usize"},
    {FORM(Count), "2.0", "error: invalid type: floating point `2.0`, expected usize"},
    {FORM(Count), "null", "error: invalid type: null, expected usize"},
    {FORM(Count32), "4294967295", "4294967295"},
    {FORM(Count32), "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
    {FORM(Count32), "-1", "error: invalid value: integer `-1`, expected u32"},
    {FORM(Count32), "2.5", "error: invalid type: floating point `2.5`, expected u32"},
    {FORM(Count64), "18446744073709551615", "18446744073709551615"},
    {FORM(Count64), "-1", "error: invalid value: integer `-1`, expected u64"},
    {FORM(Count64), "4.2", "error: invalid type: floating point `4.2`, expected u64"},

    // text
    {FORM(Text), R"("a\nb")", R"("a\nb")"},
    {FORM(Text), R"("")", R"("")"},
    {FORM(Text), "1", "error: invalid type: integer `1`, expected a string"},

    // lists
    {FORM(SpecNumberList), "[]", "[]"},
    {FORM(SpecNumberList), R"([0.01,"inf"])", R"([0.01,"inf"])"},
    {FORM(SpecNumberList), "0.01", "error: invalid type: floating point `0.01`, expected a sequence"},
    {FORM(SpecNumberList), "[true]", R"(error: invalid type: boolean `true`, expected a number or "inf"/"-inf")"},
    {FORM(PlainNumberList), "[]", "[]"},
    {FORM(PlainNumberList), "[1,0.5]", "[1.0,0.5]"},
    {FORM(PlainNumberList), "5", "error: invalid type: integer `5`, expected a sequence"},
    {FORM(PlainNumberList), "[0.5,null]", "error: invalid type: null, expected f64"},
    {FORM(PlainNumberList), R"([0.1,"inf"])", R"(error: invalid type: string "inf", expected f64)"},
    {FORM(PlainNumberList), "[[1]]", "error: invalid type: sequence, expected f64"},
    {FORM(PlainNumberRows), "[[0,1.5,3],[],[-1]]", "[[0.0,1.5,3.0],[],[-1.0]]"},
    {FORM(PlainNumberRows), "[1,2]", "error: invalid type: integer `1`, expected a sequence"},
    {FORM(CountList), "[1,2,5]", "[1,2,5]"},
    {FORM(CountList), "[1,-1]", "error: invalid value: integer `-1`, expected usize"},
    {FORM(CountList), "1", "error: invalid type: integer `1`, expected a sequence"},
    {FORM(TextList), R"(["mean","mean",""])", R"(["mean","mean",""])"},
    {FORM(TextList), R"("mean")", R"(error: invalid type: string "mean", expected a sequence)"},
    {FORM(TextList), R"(["mean",2])", "error: invalid type: integer `2`, expected a string"},

    // list of FeatureSet
    {FORM(FeatureSets), "[]", "[]"},
    {FORM(FeatureSets), R"([["a",["x","y"]],["b",[]]])", R"([["a",["x","y"]],["b",[]]])"},
    {FORM(FeatureSets), R"([["a"]])", "error: invalid length 1, expected a tuple of size 2"},
    {FORM(FeatureSets), "[[]]", "error: invalid length 0, expected a tuple of size 2"},
    {FORM(FeatureSets), R"([["a",["x"],3]])", "error: invalid length 3, expected 2 elements in sequence"},
    // The column list is judged before the length.
    {FORM(FeatureSets), R"([["a",1,3]])", "error: invalid type: integer `1`, expected a sequence"},
    {FORM(FeatureSets), R"([[1,["x"]]])", "error: invalid type: integer `1`, expected a string"},
    {FORM(FeatureSets), R"(["a"])", R"(error: invalid type: string "a", expected a tuple of size 2)"},
    {FORM(FeatureSets), R"({"a":["x"]})", "error: invalid type: map, expected a sequence"},

    // NumberList keeps the shape it was given
    {FORM(NumberList), "5", "5.0"},
    {FORM(NumberList), "[5]", "[5.0]"},
    {FORM(NumberList), R"("inf")", R"("inf")"},
    {FORM(NumberList), R"([0.1,"-inf"])", R"([0.1,"-inf"])"},
    {FORM(NumberList), R"("x")",
     R"(error: invalid value: string "x", expected a number or a list of numbers ("inf" allowed))"},
    {FORM(NumberList), "null", R"(error: invalid type: null, expected a number or a list of numbers ("inf" allowed))"},
    {FORM(NumberList), "{}", R"(error: invalid type: map, expected a number or a list of numbers ("inf" allowed))"},
    {FORM(NumberList), R"(["x"])", R"(error: invalid value: string "x", expected a number or "inf"/"-inf")"},

    // ClockSpan and ClockSpanList
    {FORM(ClockSpan), "5", "5.0"},
    {FORM(ClockSpan), R"("inf")", R"("inf")"},
    {FORM(ClockSpan), R"(" 10m ")", R"("10m")"},
    {FORM(ClockSpan), "[1]",
     R"(error: invalid type: sequence, expected a number of clock units ("inf" allowed) or a duration such as "10m")"},
    {FORM(ClockSpan), "null",
     R"(error: invalid type: null, expected a number of clock units ("inf" allowed) or a duration such as "10m")"},
    {FORM(ClockSpanList), "50", "50.0"},
    {FORM(ClockSpanList), R"("30m")", R"("30m")"},
    {FORM(ClockSpanList), R"([50,"inf","1h"])", R"([50.0,"inf","1h"])"},
    {FORM(ClockSpanList), "[20]", "[20.0]"},
    {FORM(ClockSpanList), "{}",
     R"(error: invalid type: map, expected a number of clock units, a duration such as "10m", or a list of them ("inf" allowed))"},
    {FORM(ClockSpanList), "null",
     R"(error: invalid type: null, expected a number of clock units, a duration such as "10m", or a list of them ("inf" allowed))"},
    {FORM(ClockSpanList), "[[1]]",
     R"(error: invalid type: sequence, expected a number of clock units ("inf" allowed) or a duration such as "10m")"},

    // Shards
    {FORM(Shards), R"("auto")", R"("auto")"},
    {FORM(Shards), "4", "4"},
    {FORM(Shards), R"("Auto")", R"(error: invalid value: string "Auto", expected a number of shards of at least 1, or "auto")"},
    {FORM(Shards), R"("4")", R"(error: invalid value: string "4", expected a number of shards of at least 1, or "auto")"},
    {FORM(Shards), "0", R"(error: invalid value: integer `0`, expected a number of shards of at least 1, or "auto")"},
    {FORM(Shards), "-1", R"(error: invalid value: integer `-1`, expected a number of shards of at least 1, or "auto")"},
    {FORM(Shards), "4.0",
     R"(error: invalid type: floating point `4.0`, expected a number of shards of at least 1, or "auto")"},
    {FORM(Shards), "true", R"(error: invalid type: boolean `true`, expected a number of shards of at least 1, or "auto")"},

    // TargetGaps: a word, or a one-key table whose value is unit
    {FORM(TargetGaps), R"("pairwise")", R"("pairwise")"},
    {FORM(TargetGaps), R"("own_rows")", R"("own_rows")"},
    {FORM(TargetGaps), R"({"pairwise":null})", R"("pairwise")"},
    {FORM(TargetGaps), R"({"pairwise":{}})", R"("pairwise")"},
    {FORM(TargetGaps), R"({"pairwise":1})", "error: invalid type: integer `1`, expected unit"},
    {FORM(TargetGaps), R"({"pairwise":{"a":1}})", "error: invalid type: map, expected unit"},
    {FORM(TargetGaps), "null", "error: invalid type: null, expected string or map"},
    {FORM(TargetGaps), "[]", "error: invalid type: sequence, expected string or map"},
    {FORM(TargetGaps), R"("Pairwise")", "error: unknown variant `Pairwise`, expected `own_rows` or `pairwise`"},
    // The word is judged before its value.
    {FORM(TargetGaps), R"({"Pairwise":1})", "error: unknown variant `Pairwise`, expected `own_rows` or `pairwise`"},
    {FORM(TargetGaps), "{}", "error: invalid value: map, expected map with a single key"},
    {FORM(TargetGaps), R"({"own_rows":null,"pairwise":null})", "error: invalid value: map, expected map with a single key"},

    // WindowBudget
    {FORM(WindowBudget), R"({"thin":64})", R"({"thin":64.0})"},
    {FORM(WindowBudget), R"({"thin":"inf"})", R"({"thin":"inf"})"},
    {FORM(WindowBudget), R"({"refuse":0.5})", R"({"refuse":0.5})"},
    {FORM(WindowBudget), R"("thin")", "error: invalid type: unit variant, expected newtype variant"},
    {FORM(WindowBudget), R"("grow")", "error: unknown variant `grow`, expected `thin` or `refuse`"},
    {FORM(WindowBudget), R"({"grow":1})", "error: unknown variant `grow`, expected `thin` or `refuse`"},
    {FORM(WindowBudget), R"({"thin":1,"refuse":2})", "error: invalid value: map, expected map with a single key"},
    {FORM(WindowBudget), R"({"thin":null})", R"(error: invalid type: null, expected a number or "inf"/"-inf")"},
    {FORM(WindowBudget), R"({"thin":"x"})", R"(error: invalid value: string "x", expected a number or "inf"/"-inf")"},
    {FORM(WindowBudget), "5", "error: invalid type: integer `5`, expected string or map"},
};

#undef FORM

TEST(OptionForms, AcceptedAndRefused) {
  // Rows are independent of each other, so their order carries no meaning beyond grouping by form.
  for (const FormCase& c : kCases) {
    // EXPECT keeps the loop going after a mismatch, so one run lists all the rows that differ. The
    // form and input are streamed because every row fails at this same source line.
    EXPECT_EQ(c.run(parse(c.input)), c.expected) << c.form << " reading " << c.input;
  }
}

// Values the written form cannot show apart.
TEST(OptionForms, ValuesBehindTheWrittenForm) {
  // NaN compares unequal to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(form::SpecNumber::read_buffered(parse(R"("nan")"))));
  EXPECT_EQ(form::SpecNumber::read_buffered(parse(R"("-infinity")")), -INFINITY);

  // The spaces around the text are dropped before it is kept, so the stored text below is the
  // trimmed one. Spaces inside a duration are another matter: "1h 30m" is refused in the last
  // test.
  const auto span = form::ClockSpan::read_buffered(parse(R"(" 1h30m ")"));
  // This is fatal on failure because the next lines call duration(), which only makes sense when
  // the span does not hold a number.
  ASSERT_FALSE(span.is_number());
  EXPECT_EQ(span.duration().text, "1h30m");
  // 1h30m is 90 minutes, or 5,400 seconds, and at 1,000,000,000 nanoseconds each that gives
  // 5,400,000,000,000.
  EXPECT_EQ(span.duration().ns, 5'400'000'000'000);
  EXPECT_TRUE(form::ClockSpan::read_buffered(parse("5")).is_number());

  // A bare 5 and a one-element list hold the same number, so the flag is what tells them apart. It
  // has to agree with the table, where 5 is written 5.0 and [5] is written [5.0].
  EXPECT_FALSE(form::NumberList::read_buffered(parse("5")).is_list);
  EXPECT_TRUE(form::NumberList::read_buffered(parse("[5]")).is_list);
  EXPECT_FALSE(form::ClockSpanList::read_buffered(parse("5")).is_list);
  EXPECT_TRUE(form::ClockSpanList::read_buffered(parse("[5]")).is_list);

  // Both modes keep their number in the same member, so the key of the one-entry table decides
  // only the mode. Here "refuse" selects the mode and the string "inf" becomes a real infinity in
  // mib.
  const auto budget = form::WindowBudget::read_buffered(parse(R"({"refuse":"inf"})"));
  // WindowBudget without form:: is the value type, while form::WindowBudget above is its reader.
  // The two share a name in different namespaces.
  EXPECT_EQ(budget.mode, WindowBudget::Mode::refuse);
  EXPECT_EQ(budget.mib, INFINITY);

  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro argument at the comma in Shards{false, 4}.
  EXPECT_EQ(form::Shards::read_buffered(parse("4")), (Shards{false, 4}));
  // With "auto" the count stays 0. That cannot be mistaken for a given count, as the table shows
  // an input of 0 being refused.
  EXPECT_EQ(form::Shards::read_buffered(parse(R"("auto")")), (Shards{true, 0}));
}

// A text that is no duration is refused with the duration reader's own
// message, unchanged (no "invalid value" around it).
TEST(OptionForms, ClockSpanKeepsTheDurationMessage) {
  // Four ways to miss the duration syntax: a number with no unit, a letter that is not an accepted
  // unit, a space between two parts, and an empty text.
  for (std::string_view text : {"10", "1y", "1h 30m", ""}) {
    // The expected message is taken from the duration reader at run time, so rewording it there
    // does not break this test, while any wrapping added by the form does.
    const auto parsed = read_duration_text(text);
    // If a text became a valid duration there would be no error to read below, so the test stops
    // here.
    ASSERT_FALSE(parsed.ok()) << text;
    // The text is copied to a std::string because a string_view cannot be appended with + here.
    // Plain quotes are enough, as none of the four texts holds a character that JSON needs
    // escaped.
    std::string json = "\"" + std::string(text) + "\"";
    EXPECT_EQ(read_and_write<form::ClockSpan>(parse(json)), "error: " + parsed.error().message) << text;
    // The leading 1 is a valid element, so the refusal must come from the second one. The message
    // has to be the same as for a single span, with no mention of the list or of the position in
    // it.
    EXPECT_EQ(read_and_write<form::ClockSpanList>(parse("[1," + json + "]")), "error: " + parsed.error().message)
        << text;
  }
}

}  // namespace
}  // namespace kestrune::spec
