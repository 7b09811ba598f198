/*
 * Checks the conversions between text and the option values of a spec: number words, clock spans,
 * session gaps and enum words on the way in, and their JSON forms on the way out. Reading tests
 * call a conversion directly and, for bad input, pass it through a helper that returns the message
 * of the ReadError. Writing tests go through a helper that hands the writer a string already
 * holding a character, then compare what was appended. The entry writers are run in sequence on
 * one object writer, because they share its comma state.
 */
#include "spec/forms/value_forms.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "codec/read_error.h"
#include "spec/forms/option_forms.h"

namespace kestrune::spec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so the tests check it with isnan or by its written text, not
// with EXPECT_EQ on the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message a decision throws, or "" when it did not throw.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const codec::ReadError& e) {
    // These conversions receive a piece of text and no reader, so their errors must come without a
    // path or a position.
    EXPECT_FALSE(e.has_path);
    EXPECT_FALSE(e.has_position);
    return e.message;
  }
  return "";
}

// The two overloads build the two kinds of span: a plain number, or a duration that keeps its text
// beside its length in nanoseconds.
ClockSpan span(double v) { return ClockSpan{v}; }
ClockSpan span(std::string text, std::int64_t ns) { return ClockSpan{Duration{std::move(text), ns}}; }

// The words for infinity and NaN are taken in any of the letter cases tried here. Digits in a
// string are refused, so "1e3" is an error and not 1000; a leading space or a signed nan is
// refused too.
TEST(SpecNumberFromText, NumberWordsOrInvalidValue) {
  EXPECT_EQ(spec_number_from_text("INF", expecting::kSpecNumber), kInf);
  EXPECT_EQ(spec_number_from_text("-Infinity", expecting::kSpecNumber), -kInf);
  EXPECT_TRUE(std::isnan(spec_number_from_text("NaN", expecting::kSpecNumber)));

  const std::pair<std::string, std::string> refused[] = {
      {"abc", "invalid value: string \"abc\", expected a number or \"inf\"/\"-inf\""},
      {" inf", "invalid value: string \" inf\", expected a number or \"inf\"/\"-inf\""},
      {"+nan", "invalid value: string \"+nan\", expected a number or \"inf\"/\"-inf\""},
      {"1e3", "invalid value: string \"1e3\", expected a number or \"inf\"/\"-inf\""},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(refusal([&] { spec_number_from_text(text, expecting::kSpecNumber); }), message) << text;
  }
  // The caller's expecting text is the one named.
  EXPECT_EQ(refusal([] { spec_number_from_text("5", expecting::kNumberList); }),
            "invalid value: string \"5\", expected a number or a list of numbers (\"inf\" allowed)");
}

// Number words are tried before durations, which is why "-inf" becomes a number while "-5m"
// becomes a negative duration.
TEST(ClockSpanFromText, NumberWordThenDuration) {
  EXPECT_EQ(clock_span_from_text("+Infinity"), span(kInf));
  EXPECT_EQ(clock_span_from_text("-inf"), span(-kInf));
  const ClockSpan nan = clock_span_from_text("nan");
  // Must hold before number() is called below, since a span may hold a duration instead.
  ASSERT_TRUE(nan.is_number());
  EXPECT_TRUE(std::isnan(nan.number()));
  // The outer spaces are dropped from the stored text as well. The length is 10 × 60 ×
  // 1,000,000,000 = 600,000,000,000 ns.
  EXPECT_EQ(clock_span_from_text(" 10m "), span("10m", 600000000000));
  EXPECT_EQ(clock_span_from_text("1h30m"), span("1h30m", 5400000000000));
  EXPECT_EQ(clock_span_from_text("-5m"), span("-5m", -300000000000));

  // Refusals carry the duration message as it is, with no "invalid value".
  const std::pair<std::string, std::string> refused[] = {
      {"10", "\"10\" is not a duration: 10 has no unit; write one, as in \"10s\" or \"10m\""},
      {"10x", "\"10x\" is not a duration: unknown unit \"x\"; use ns, us, ms, s, m, h, d or w"},
      {"-nan",
       "\"-nan\" is not a duration: expected a whole number at \"nan\"; write a number and a unit, as in \"10m\""},
      {"", "\"\" is not a duration: it is empty; write a number and a unit, as in \"10m\""},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(refusal([&] { clock_span_from_text(text); }), message) << text;
  }
}

// The word `reset` must match exactly, so "Reset" and " reset" fall through to the duration rules
// and fail there. Number words ignore case, as "INFINITY" shows, and a duration may have a space
// before it.
TEST(SessionGapFromText, ResetWordNumberWordDuration) {
  SessionGap reset;
  reset.kind = SessionGap::Kind::Reset;
  EXPECT_EQ(session_gap_from_text("reset"), reset);

  SessionGap never;
  never.kind = SessionGap::Kind::Number;
  never.number = kInf;
  EXPECT_EQ(session_gap_from_text("inf"), never);
  EXPECT_EQ(session_gap_from_text("INFINITY"), never);

  SessionGap half_hour;
  half_hour.kind = SessionGap::Kind::Duration;
  half_hour.duration = {"30m", 1800000000000};
  EXPECT_EQ(session_gap_from_text(" 30m"), half_hour);

  // A refused gap carries the duration message with this ending added, since a gap, unlike a clock
  // span, also accepts the word.
  const std::string tail = ", or the word \"reset\"";
  const std::string whole_number = "; write a number and a unit, as in \"10m\"";
  const std::pair<std::string, std::string> refused[] = {
      {"Reset", "\"Reset\" is not a duration: expected a whole number at \"Reset\"" + whole_number + tail},
      {" reset", "\" reset\" is not a duration: expected a whole number at \"reset\"" + whole_number + tail},
      {"1 h", "\"1 h\" is not a duration: it has a space in it; write it as one word, as in \"1h30m\"" + tail},
      {"2mo", "\"2mo\" is not a duration: a month has no fixed length; write days, as in \"30d\"" + tail},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(refusal([&] { session_gap_from_text(text); }), message) << text;
  }
  // The ending is appended to whatever message is passed in.
  EXPECT_EQ(reset_word_error("m"), "m, or the word \"reset\"");
}

TEST(EnumWords, ReadAndWrite) {
  EXPECT_EQ(on_clock_reset_from_word("error"), OnClockReset::error);
  EXPECT_EQ(on_clock_reset_from_word("reset_state"), OnClockReset::reset_state);
  EXPECT_EQ(relative_from_word("difference"), Relative::difference);
  EXPECT_EQ(relative_from_word("ratio"), Relative::ratio);
  EXPECT_EQ(relative_from_word("log_ratio"), Relative::log_ratio);
  EXPECT_EQ(refusal([] { on_clock_reset_from_word("Error"); }),
            "unknown variant `Error`, expected `error` or `reset_state`");
  EXPECT_EQ(refusal([] { relative_from_word("diff"); }),
            "unknown variant `diff`, expected one of `difference`, `ratio`, `log_ratio`");

  // Writing a word and reading it back must return the same enumerator, which ties the two tables
  // of words together.
  for (auto v : {OnClockReset::error, OnClockReset::reset_state}) EXPECT_EQ(on_clock_reset_from_word(word_of(v)), v);
  for (auto v : {Relative::difference, Relative::ratio, Relative::log_ratio}) {
    EXPECT_EQ(relative_from_word(word_of(v)), v);
  }
  // These two enums are checked in the writing direction.
  EXPECT_EQ(word_of(TargetGaps::own_rows), "own_rows");
  EXPECT_EQ(word_of(TargetGaps::pairwise), "pairwise");
  EXPECT_EQ(word_of(WindowBudget::Mode::thin), "thin");
  EXPECT_EQ(word_of(WindowBudget::Mode::refuse), "refuse");
}

std::string written(const std::function<void(std::string&)>& write) {
  std::string out = "<";  // the writers append; they must leave what is there alone
  write(out);
  // The first character must survive the call; it is then cut off, so callers compare just the
  // appended text.
  EXPECT_EQ(out.front(), '<');
  return out.substr(1);
}

TEST(ValueWriters, NumbersAsTheirForms) {
  // Negating a NaN flips its sign bit, which ordinary number formatting can show as "-nan". The
  // written form must be "nan" for either sign.
  const double computed_nan = -std::numeric_limits<double>::quiet_NaN();  // sign bit set
  // Whole values keep a fraction or an exponent, so 1.0 is not shortened to 1, and negative zero
  // keeps its sign. Values that JSON numbers cannot express become strings.
  const std::pair<double, std::string> spec_numbers[] = {
      {1.0, "1.0"},           {0.5, "0.5"},           {-0.0, "-0.0"},          {1e16, "1e+16"},
      {kInf, "\"inf\""},      {-kInf, "\"-inf\""},    {kNaN, "\"nan\""},       {computed_nan, "\"nan\""},
  };
  for (const auto& [v, text] : spec_numbers) {
    EXPECT_EQ(written([&](std::string& o) { write_spec_number_json(o, v); }), text) << v;
  }
  // The plain form writes null for infinities and NaN alike, so which of them it was cannot be
  // recovered from the text.
  const std::pair<double, std::string> plain_numbers[] = {
      {2.0, "2.0"}, {-3.25, "-3.25"}, {kInf, "null"}, {-kInf, "null"}, {kNaN, "null"},
  };
  for (const auto& [v, text] : plain_numbers) {
    EXPECT_EQ(written([&](std::string& o) { form::PlainNumber::write_json(o, v); }), text) << v;
  }
}

// The flag in front of the values tells a list from a single value. It matters for one element:
// 5.0 is written bare with false and as [5.0] with true.
TEST(ValueWriters, ClockSpansAndNumberListsKeepTheirShape) {
  const std::pair<ClockSpanList, std::string> spans[] = {
      {{false, {span(30.0)}}, "30.0"},
      {{false, {span(kInf)}}, "\"inf\""},
      {{false, {span("1h30m", 5400000000000)}}, "\"1h30m\""},
      {{true, {span("10m", 600000000000)}}, "[\"10m\"]"},
      {{true, {}}, "[]"},
      {{true, {span("10m", 600000000000), span(30.0), span(kInf), span(kNaN)}}, "[\"10m\",30.0,\"inf\",\"nan\"]"},
      // A malformed "single" of two values is written whole rather than cut.
      {{false, {span(1.0), span(2.0)}}, "[1.0,2.0]"},
  };
  for (const auto& [v, text] : spans) {
    EXPECT_EQ(written([&](std::string& o) { write_clock_span_or_list_json(o, v); }), text);
  }
  // The duration is written from its stored text, not rebuilt from the nanoseconds.
  EXPECT_EQ(written([](std::string& o) { write_clock_span_json(o, span("-5m", -300000000000)); }), "\"-5m\"");

  const std::pair<NumberList, std::string> numbers[] = {
      {{false, {5.0}}, "5.0"},
      {{false, {-kInf}}, "\"-inf\""},
      {{true, {5.0}}, "[5.0]"},
      {{true, {kInf, 3.0}}, "[\"inf\",3.0]"},
      {{true, {}}, "[]"},
  };
  for (const auto& [v, text] : numbers) {
    EXPECT_EQ(written([&](std::string& o) { write_number_list_json(o, v); }), text);
  }
}

TEST(ValueWriters, Lists) {
  EXPECT_EQ(written([](std::string& o) { write_str_list_json(o, {}); }), "[]");
  EXPECT_EQ(written([](std::string& o) { write_str_list_json(o, {"a", "b\n", "\x01"}); }),
            "[\"a\",\"b\\n\",\"\\u0001\"]");
  // The same four values go through the plain and the tagged list form, which differ just in the
  // two that are not finite.
  EXPECT_EQ(written([](std::string& o) { form::PlainNumberList::write_json(o, {1.0, kInf, kNaN, 0.5}); }),
            "[1.0,null,null,0.5]");
  EXPECT_EQ(written([](std::string& o) { form::SpecNumberList::write_json(o, {1.0, kInf, kNaN, 0.5}); }),
            "[1.0,\"inf\",\"nan\",0.5]");
  EXPECT_EQ(written([](std::string& o) { form::PlainNumberRows::write_json(o, {{1.0, 2.0}, {}, {-kInf}}); }),
            "[[1.0,2.0],[],[null]]");
  // The largest 64-bit count must come out digit for digit, which a detour through double would
  // not allow, as a double holds integers exactly up to 2^53.
  EXPECT_EQ(written([](std::string& o) {
              form::CountList::write_json(o, {0, 3, std::numeric_limits<std::uint64_t>::max()});
            }),
            "[0,3,18446744073709551615]");
  // Feature sets are written as pairs in an array, not as an object, so their order is part of the
  // form.
  EXPECT_EQ(written([](std::string& o) { form::FeatureSets::write_json(o, {{"a", {"x", "y"}}, {"b", {}}}); }),
            "[[\"a\",[\"x\",\"y\"]],[\"b\",[]]]");
  EXPECT_EQ(written([](std::string& o) { form::FeatureSets::write_json(o, {}); }), "[]");
}

TEST(ValueWriters, SessionGapAndOneEntryObject) {
  SessionGap gap;
  gap.kind = SessionGap::Kind::Number;
  gap.number = 3600.0;
  EXPECT_EQ(written([&](std::string& o) { write_session_gap_json(o, gap); }), "3600.0");
  gap.number = kInf;
  EXPECT_EQ(written([&](std::string& o) { write_session_gap_json(o, gap); }), "\"inf\"");
  // The number still holds infinity from the step above. The output must follow `kind` alone, and
  // the same goes for the old duration once the kind is Reset.
  gap.kind = SessionGap::Kind::Duration;
  gap.duration = {"30m", 1800000000000};
  EXPECT_EQ(written([&](std::string& o) { write_session_gap_json(o, gap); }), "\"30m\"");
  gap.kind = SessionGap::Kind::Reset;
  EXPECT_EQ(written([&](std::string& o) { write_session_gap_json(o, gap); }), "\"reset\"");

  // The value takes the tagged number form, so infinity is a string here and not null.
  EXPECT_EQ(written([](std::string& o) { write_one_entry_object_json(o, "thin", 64.0); }), "{\"thin\":64.0}");
  EXPECT_EQ(written([](std::string& o) { write_one_entry_object_json(o, "refuse", kInf); }), "{\"refuse\":\"inf\"}");
}

// Every entry writer in one object: the comma state runs through all of them.
void write_all_entries(json::ObjectWriter& o, bool present) {
  // Wraps a value of whatever type in an optional, or gives an empty optional of that type, so one
  // sequence of calls serves both cases.
  auto opt = [present](auto v) { return present ? std::optional(v) : std::nullopt; };
  write_entry_bool_json(o, "b", present);
  write_entry_u64_json(o, "u", 7);
  write_entry_opt_u64_json(o, "ou", opt(std::uint64_t{8}));
  // `of` and `oft` receive the same infinity to show the two number forms side by side: null for
  // the first, "inf" for the second.
  write_entry_opt_f64_json(o, "of", opt(kInf));
  write_entry_opt_f64_tagged_json(o, "oft", opt(kInf));
  write_entry_opt_str_json(o, "os", opt(std::string("x\"y")));
  write_entry_opt_f64_list_json(o, "ofl", opt(std::vector<double>{0.5, -kInf}));
  write_entry_opt_clock_span_json(o, "ocs", opt(span("10m", 600000000000)));
  write_entry_opt_clock_span_list_json(o, "ocsl", opt(ClockSpanList{true, {span(2.0)}}));
  write_entry_opt_number_list_json(o, "onl", opt(NumberList{false, {-kInf}}));
}

TEST(EntryWriters, PresentAndAbsent) {
  std::string out;
  json::ObjectWriter present(out);
  write_all_entries(present, true);
  present.close();
  EXPECT_EQ(out,
            "{\"b\":true,\"u\":7,\"ou\":8,\"of\":null,\"oft\":\"inf\",\"os\":\"x\\\"y\","
            "\"ofl\":[0.5,null],\"ocs\":\"10m\",\"ocsl\":[2.0],\"onl\":\"-inf\"}");

  out.clear();
  // A new writer is needed along with the cleared string: the old one has already written entries
  // and been closed.
  json::ObjectWriter absent(out);
  write_all_entries(absent, false);
  absent.close();
  // Absent options keep their key and get null, so the object has the same ten keys in both cases.
  // In the plain form, null can therefore mean absent or not finite, as `of` shows.
  EXPECT_EQ(out,
            "{\"b\":false,\"u\":7,\"ou\":null,\"of\":null,\"oft\":null,\"os\":null,\"ofl\":null,"
            "\"ocs\":null,\"ocsl\":null,\"onl\":null}");
}

// A budget is an object with one entry, whose key is the word of the mode and whose value is the
// number.
TEST(ValueWriters, WindowBudgetRefuseInfinite) {
  EXPECT_EQ(written([](std::string& o) { form::WindowBudget::write_json(o, {WindowBudget::Mode::refuse, kInf}); }),
            "{\"refuse\":\"inf\"}");
}

}  // namespace
}  // namespace kestrune::spec
