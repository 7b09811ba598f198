// The spec listing's written form: every key in declaration order, value
// shapes kept, and reading the text back gives the same spec.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "spec/clock/clock_fields.h"
#include "spec/forms/option_forms.h"
#include "spec/options.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::spec {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Every key given, each value in its written (canonical) form.
const Entries kEveryKey{
    {"name", R"("spec \"one\"\n\u0001")"},
    {"model", R"({"type":"rls","ridge":0.5,"coef_prior":null})"},
    {"targets", R"(["y",{"column":"x","relative_to":"p","relative":"ratio","name":"xr"},{"column":"z","name":"zz"}])"},
    {"features", "[\"f1\",\"f\xc3\xa9" "2\"]"},  // non-ASCII is written as UTF-8
    {"add_intercept", "false"},
    {"clock", R"("ts")"},
    {"halflife", R"(["10m",30.0,"inf"])"},
    {"lam", "0.99"},
    {"max_dclock", R"("-5m")"},
    {"on_clock_reset", R"("reset_state")"},
    {"min_backwards_jump", "1e+16"},
    {"session", R"("sess")"},
    {"session_gap", R"("reset")"},
    {"weight", R"("w")"},
    {"min_periods", R"([5.0,"inf"])"},
    {"min_settled_frac", R"("-inf")"},
    {"max_error_inflation", "2.5"},
    {"emit_error_inflation", "true"},
    {"coef_every", "4294967295"},
    {"emit_sigma", "true"},
    {"emit_resid_z", "true"},
    {"emit_metrics", "true"},
    {"conformal", "0.9"},
    {"conformal_rate", "0.00001"},
    {"resid_quantiles", "[0.1,0.9]"},
    {"emit_autocorr", "true"},
    {"resid_autocorr_lag", "18446744073709551615"},
    {"emit_drift", "true"},
    {"drift_delta", "1.5e-7"},
    {"drift_threshold", "50.0"},
    {"drift_action", R"("reset")"},
    {"emit_averaged", "true"},
    {"average_eta", R"("inf")"},
    {"emit_selected", "true"},
    {"label_delay", R"("+1h30m")"},
    {"group", R"("g")"},
    {"group_close", R"("monotone")"},
};

// Joins the entries into a JSON object. Values go in verbatim, so each must already be valid JSON
// text, and keys are not escaped. A length above 1 means something follows the opening brace, so a
// comma is due; no entries give "{}".
std::string table_text(const Entries& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

// The array shape carries no keys, so a value is known by its position alone. The entries must
// therefore be in Spec::kKeys order, which KeyOrderIsTheDeclarationOrder checks for kEveryKey.
std::string array_text(const Entries& entries) {
  std::string out = "[";
  for (const auto& entry : entries) {
    if (out.size() > 1) out += ",";
    out += entry.second;
  }
  return out + "]";
}

std::string written(const Spec& spec) {
  std::string out;
  spec.write_json(out);
  return out;
}

// The minimal spec's written form with some values replaced.
Entries minimal_with(const Entries& changes) {
  // These five pairs must stay the first five of Spec::kKeys, in that order, because the loop
  // below carries on from index 5.
  Entries e{{"name", R"("a")"}, {"model", R"({"type":"rls","ridge":null,"coef_prior":null})"},
            {"targets", "[]"}, {"features", "[]"}, {"add_intercept", "true"}};
  // Every later key starts as null; the calls to set then replace those whose default is something
  // else.
  for (std::size_t i = 5; i < Spec::kKeyCount; ++i) e.emplace_back(std::string(Spec::kKeys[i]), "null");
  // Replaces a value in place, so the key order is kept. A key that matches no entry changes
  // nothing.
  auto set = [&](const std::string& key, const std::string& value) {
    for (auto& entry : e) {
      if (entry.first == key) entry.second = value;
    }
  };
  set("on_clock_reset", R"("error")");
  set("coef_every", "0");
  for (const char* k : {"emit_error_inflation", "emit_sigma", "emit_resid_z", "emit_metrics", "emit_autocorr",
                        "emit_drift", "emit_averaged", "emit_selected"}) {
    set(k, "false");
  }
  // Applied last so that a caller's value wins over a default: {"coef_every", "7"} replaces the
  // "0" set above.
  for (const auto& [key, value] : changes) set(key, value);
  return e;
}

TEST(SpecWrite, KeyOrderIsTheDeclarationOrder) {
  // Must be an ASSERT: the loop indexes kEveryKey up to kKeyCount, and a shorter table would be
  // read past its end.
  ASSERT_EQ(kEveryKey.size(), Spec::kKeyCount);
  for (std::size_t i = 0; i < Spec::kKeyCount; ++i) EXPECT_EQ(kEveryKey[i].first, Spec::kKeys[i]);
}

TEST(SpecWrite, MinimalSpecWritesEveryKey) {
  // Targets and all the optional keys are left out here, yet each must appear in the output with
  // its default.
  const Spec s = read_one_spec(R"({"name":"a","model":{"type":"rls"},"features":[]})");
  EXPECT_EQ(written(s), table_text(minimal_with({})));
}

TEST(SpecWrite, EveryKeyRoundTripsInBothShapes) {
  const std::string text = table_text(kEveryKey);
  const Spec from_table = read_one_spec(text);
  // Exact text equality holds only because kEveryKey gives each value in canonical form;
  // ValueShapesAreKept covers input that is rewritten.
  EXPECT_EQ(written(from_table), text);
  EXPECT_EQ(read_one_spec(written(from_table)), from_table);
  const Spec from_array = read_one_spec(array_text(kEveryKey));
  // With no keys in the array, equality shows that each position lands in the same field as its
  // named key.
  EXPECT_EQ(from_array, from_table);
  // Spot checks that the values really were read, not just echoed.
  EXPECT_EQ(from_table.name, "spec \"one\"\n\x01");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 2
  // would become part of \xa9.
  EXPECT_EQ(from_table.features[1], "f\xc3\xa9" "2");
  // "+1h30m" is 5400 seconds, that is 5400 * 10^9 nanoseconds.
  EXPECT_EQ(from_table.label_delay->duration().ns, 5400000000000);
  // The largest 64-bit unsigned value. A double cannot hold it exactly, so a detour through
  // floating point would show here.
  EXPECT_EQ(from_table.resid_autocorr_lag, 18446744073709551615ull);
}

TEST(SpecWrite, ValueShapesAreKept) {
  // One key's value as the user gives it, and the canonical text the writer must produce for it.
  struct Case {
    std::string key;
    std::string given;
    std::string written;
  };
  // A bare value stays bare and a one-item list stays a list. Whole numbers gain ".0" in float
  // fields but not in coef_every. 1e15 is written out in full, while 0.000001 turns into 1e-6. A
  // target with only a column shrinks to its name, and relative_to alone gains the relative
  // "difference".
  const std::vector<Case> cases{
      {"halflife", R"("10m")", R"("10m")"},
      {"halflife", R"(" 10m ")", R"("10m")"},
      {"halflife", "5", "5.0"},
      {"halflife", R"(["INF"])", R"(["inf"])"},
      {"halflife", "[]", "[]"},
      {"min_periods", "5", "5.0"},
      {"min_periods", "[5]", "[5.0]"},
      {"min_periods", R"("-Infinity")", R"("-inf")"},
      {"min_periods", "[]", "[]"},
      {"session_gap", "3600", "3600.0"},
      {"session_gap", R"("30m")", R"("30m")"},
      {"session_gap", R"("infinity")", R"("inf")"},
      {"on_clock_reset", R"({"reset_state":null})", R"("reset_state")"},
      {"lam", "1", "1.0"},
      {"lam", "1e15", "1000000000000000.0"},
      {"lam", "0.000001", "1e-6"},
      {"lam", "-0", "-0.0"},  // -0 is a float
      {"lam", "-0.0", "-0.0"},
      {"max_dclock", "0", "0.0"},
      {"resid_quantiles", "[]", "[]"},
      {"coef_every", "7", "7"},
      {"clock", R"("\/\u0041")", R"("/A")"},
      {"targets", R"([{"column":"x"}])", R"(["x"])"},
      {"targets", R"([{"column":"x","relative_to":"p"}])",
       R"([{"column":"x","relative_to":"p","relative":"difference"}])"},
  };
  // Each value sits in an otherwise canonical minimal spec, so a mismatch can only come from the
  // key under test.
  for (const Case& c : cases) {
    const Spec s = read_one_spec(table_text(minimal_with({{c.key, c.given}})));
    EXPECT_EQ(written(s), table_text(minimal_with({{c.key, c.written}}))) << c.key << " " << c.given;
    EXPECT_EQ(read_one_spec(written(s)), s) << c.key << " " << c.given;
  }
}

TEST(SpecWrite, NanIsWrittenAsItsWord) {
  const Spec s = read_one_spec(table_text(minimal_with({{"min_settled_frac", R"("NaN")"}, {"halflife", R"("nan")"}})));
  EXPECT_EQ(written(s), table_text(minimal_with({{"min_settled_frac", R"("nan")"}, {"halflife", R"("nan")"}})));
  // NaN is unequal to itself, so the reread spec is checked field by field with isnan instead of
  // being compared whole.
  const Spec back = read_one_spec(written(s));
  EXPECT_TRUE(std::isnan(*back.min_settled_frac));
  // A bare halflife is held as a list of one item, hence items[0].
  EXPECT_TRUE(std::isnan(back.halflife->items[0].number()));
}

TEST(SpecWrite, ListOfSpecs) {
  const std::string one = table_text(minimal_with({}));
  const std::string two = table_text(kEveryKey);
  const std::vector<Spec> specs = read_spec_list("[" + one + "," + two + "]");
  EXPECT_EQ(write_spec_list(specs), "[" + one + "," + two + "]");
  EXPECT_EQ(write_spec_list({}), "[]");
}

// The shipped example specs read, and their listing reads back to them.
TEST(SpecWrite, ExamplesRoundTrip) {
  // The four parent_path calls climb from this file through spec, cpp and tests to the root that
  // holds examples. Moving this file to another depth means changing their number.
  const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "examples";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Spec> specs;
    // The vector is declared outside the macro because the statement runs in a block of its own. A
    // throw ends the test here, before the checks below could use an unread list.
    ASSERT_NO_THROW(specs = read_spec_list(text)) << entry.path();
    EXPECT_FALSE(specs.empty()) << entry.path();
    // Specs are compared, not texts, since an example may be laid out differently or leave out
    // keys that the writer always emits.
    EXPECT_EQ(read_spec_list(write_spec_list(specs)), specs) << entry.path();
  }
  // Without this, a directory with no .json files would pass with nothing checked.
  EXPECT_GE(files, 2);
}

TEST(ClockFields, Tables) {
  const std::vector<ClockFieldRow> units = clock_field_table(kClockUnitFields);
  // Guards the fixed indexes below, up to units[9].
  ASSERT_EQ(units.size(), 10u);
  EXPECT_EQ(units[0], (ClockFieldRow{"*", {"halflife", "max_dclock", "min_backwards_jump", "session_gap",
                                           "label_delay"}}));
  EXPECT_EQ(units[1], (ClockFieldRow{"ew_ridge", {"long_halflife", "solve_every", "window"}}));
  EXPECT_EQ(units[9], (ClockFieldRow{"marginal", {"window"}}));
  // No row exists for rls, and window_every is in no row at all.
  for (const ClockFieldRow& row : units) {
    EXPECT_NE(row.type_key, "rls");
    for (const std::string& name : row.names) EXPECT_NE(name, "window_every");
  }
  EXPECT_EQ(clock_field_table(kClockRateFields),
            (std::vector<ClockFieldRow>{{"*", {"lam"}}, {"kalman", {"q"}}}));
}

// The options a kind measures on the clock, from its options table.
template <class Options>
std::set<std::string> clock_span_options() {
  // Unpacks the options tuple and folds over its fields, keeping the key of each whose form is
  // ClockSpan or ClockSpanList. decltype(f) is a const reference, so decay_t is needed to reach
  // the nested form type. Both branches are cast to void to give the conditional one type.
  std::set<std::string> out;
  std::apply(
      [&](const auto&... f) {
        ((std::is_same_v<typename std::decay_t<decltype(f)>::form, form::ClockSpan> ||
                  std::is_same_v<typename std::decay_t<decltype(f)>::form, form::ClockSpanList>
              ? void(out.insert(std::string(f.key)))
              : void()),
         ...);
      },
      OptionsTable<Options>::fields);
  return out;
}

// A kind's option in clock units is converted by the clock tables' row for
// its type word; an option left out of the row would be read as a row count.
TEST(ClockFields, EveryClockSpanOptionHasItsRow) {
  std::set<std::string> rows;
  // Merges the names of every entry under the word. A kind without a row gives an empty set, which
  // matches only if its options hold no clock span.
  const auto row_of = [](std::string_view word) {
    std::set<std::string> names;
    for (const ClockFieldEntry& e : kClockUnitFields)
      if (e.type_key == word) names.insert(e.names.begin(), e.names.end());
    return names;
  };
// Expanded once per model kind: #word makes the type word a string and Name##Options names its
// options struct. Sets are compared, so the order of names in a row does not matter.
#define KESTRUNE_CHECK_KIND_(word, Name)                                     \
  EXPECT_EQ(row_of(#word), clock_span_options<Name##Options>())              \
      << #word << ": its row in spec/clock/clock_fields.cpp";                \
  rows.insert(#word);
  KESTRUNE_MODEL_KINDS(KESTRUNE_CHECK_KIND_)
#undef KESTRUNE_CHECK_KIND_
  for (const ClockFieldEntry& e : kClockUnitFields) {
    // The reverse check: a row whose word is no kind would never be compared above. "*" is skipped
    // because its names, such as halflife, are keys of the spec itself and not options of a kind.
    if (e.type_key == "*") continue;
    EXPECT_TRUE(rows.contains(std::string(e.type_key))) << e.type_key << " is no kind";
  }
}

}  // namespace
}  // namespace kestrune::spec
