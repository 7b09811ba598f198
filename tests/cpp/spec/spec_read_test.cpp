// Reading specs from JSON text: every failure form with its message and path,
// both spec shapes, and what the value forms accept.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/read_error.h"
#include "spec/spec.h"

namespace kestrune::spec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Outcome {
  // "." stands for the text's top level, "?" for a place where no key was read yet, and "<no
  // path>" for an error that carries no path at all.
  std::string path;  // "<ok>" when the reading succeeded
  std::string message;
};

// Only ReadError is turned into an outcome. An exception of another type passes through and fails
// the calling test, so it cannot be mistaken for a refusal.
template <class F>
Outcome outcome_of(F&& f) {
  try {
    f();
  } catch (const codec::ReadError& e) {
    return {e.has_path ? e.path.text() : "<no path>", e.message};
  }
  return {"<ok>", ""};
}

// The spec that was read is thrown away; tests that look at its values call read_one_spec or
// read_with, where a ReadError escapes and fails the test.
Outcome one_spec(const std::string& text) {
  return outcome_of([&] { (void)read_one_spec(text); });
}

// A complete spec table with `extra` entries after the three required keys.
std::string spec_with(const std::string& extra) {
  // The base already holds name, model and features, so an `extra` that repeats one of them gives
  // a duplicate field error. Failures inside those three values therefore need a spec written out
  // by hand.
  std::string text = R"({"name":"a","model":{"type":"rls"},"features":[])";
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

Spec read_with(const std::string& extra) { return read_one_spec(spec_with(extra)); }

// Lists the 37 field names in the order the array form takes them, so counting from zero here
// gives the indexes used in array_spec: `on_clock_reset` is 9 and `coef_every` is 18. A new field
// changes this text, those indexes and the "37 elements" messages.
const std::string kUnknownFieldTail =
    "expected one of `name`, `model`, `targets`, `features`, `add_intercept`, `clock`, `halflife`, `lam`, "
    "`max_dclock`, `on_clock_reset`, `min_backwards_jump`, `session`, `session_gap`, `weight`, "
    "`min_periods`, `min_settled_frac`, `max_error_inflation`, `emit_error_inflation`, `coef_every`, "
    "`emit_sigma`, `emit_resid_z`, `emit_metrics`, `conformal`, `conformal_rate`, `resid_quantiles`, "
    "`emit_autocorr`, `resid_autocorr_lag`, `emit_drift`, `drift_delta`, `drift_threshold`, "
    "`drift_action`, `emit_averaged`, `average_eta`, `emit_selected`, `label_delay`, `group`, "
    "`group_close`";

// An array-form spec of `n` elements: name, model, targets, features, then
// null for every optional field and a plain value for the rest.
std::string array_spec(std::size_t n) {
  // Built once and shared by later calls. The first five entries are name, model, targets,
  // features and add_intercept; the loop fills positions 5 to 36 with null, and the lines after it
  // replace the fields that refuse null.
  static const std::vector<std::string> elements = [] {
    std::vector<std::string> e{R"("a")", R"({"type":"rls"})", "[]", "[]", "true"};
    for (std::size_t i = 5; i < 37; ++i) e.push_back("null");
    // Position 9 is on_clock_reset, which must be one of its words even when it only repeats the
    // absent value.
    e[9] = R"("error")";
    // Position 18 is coef_every, a plain count whose absent value is 0.
    e[18] = "0";
    // These eight positions are the emit_ switches. Each value placed here equals the field's
    // absent value, which lets the full array compare equal to the minimal table.
    for (std::size_t i : {17, 19, 20, 21, 25, 27, 31, 33}) e[i] = "false";
    return e;
  }();
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ",";
    // Past the known fields the filler is null, so array_spec(38) is well-formed JSON with exactly
    // one element too many.
    text += i < elements.size() ? elements[i] : "null";
  }
  return text + "]";
}

struct FailCase {
  std::string text;
  std::string path;
  std::string message;
};

// Both halves of the outcome are checked without stopping, so one wrong row does not hide the rows
// after it; the input text is printed to tell them apart.
void expect_failures(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    const Outcome got = one_spec(c.text);
    EXPECT_EQ(got.message, c.message) << c.text;
    EXPECT_EQ(got.path, c.path) << c.text;
  }
}

// --- the record and its two shapes -------------------------------------------

TEST(SpecRead, MinimalSpecTakesTheAbsentValues) {
  const Spec s = read_with("");
  EXPECT_EQ(s.name, "a");
  EXPECT_TRUE(s.targets.empty());
  EXPECT_TRUE(s.features.empty());
  EXPECT_TRUE(s.add_intercept);
  EXPECT_EQ(s.on_clock_reset, OnClockReset::error);
  EXPECT_EQ(s.coef_every, 0u);
  // The eight switches are joined into one check, so a failure says that some switch is on but not
  // which one.
  EXPECT_FALSE(s.emit_error_inflation || s.emit_sigma || s.emit_resid_z || s.emit_metrics ||
               s.emit_autocorr || s.emit_drift || s.emit_averaged || s.emit_selected);
  // Tests presence, not value: an optional holding 0 would fail here too. These 22 optionals, the
  // eight switches and the seven fields checked singly or required make up the 37 fields.
  EXPECT_FALSE(s.clock || s.halflife || s.lam || s.max_dclock || s.min_backwards_jump || s.session ||
               s.session_gap || s.weight || s.min_periods || s.min_settled_frac ||
               s.max_error_inflation || s.conformal || s.conformal_rate || s.resid_quantiles ||
               s.resid_autocorr_lag || s.drift_delta || s.drift_threshold || s.drift_action ||
               s.average_eta || s.label_delay || s.group || s.group_close);
  EXPECT_EQ(s.model.type_word(), "rls");
}

TEST(SpecRead, NullOfAnOptionalKeyReadsAsLeavingItOut) {
  // The same 22 fields that the minimal spec leaves empty. Fields outside this list, such as
  // add_intercept and coef_every, refuse null and so do not belong here.
  const std::vector<std::string> optional_keys{
      "clock", "halflife", "lam", "max_dclock", "min_backwards_jump", "session", "session_gap", "weight",
      "min_periods", "min_settled_frac", "max_error_inflation", "conformal", "conformal_rate",
      "resid_quantiles", "resid_autocorr_lag", "drift_delta", "drift_threshold", "drift_action",
      "average_eta", "label_delay", "group", "group_close"};
  const Spec bare = read_with("");
  for (const std::string& key : optional_keys) {
    // Whole records are compared, so a null that disturbed some other field would show as well.
    EXPECT_EQ(read_with("\"" + key + "\":null"), bare) << key;
  }
  EXPECT_EQ(read_with(R"("on_clock_reset":"error")"), bare);
  EXPECT_FALSE(read_with(R"("add_intercept":false)").add_intercept);
}

TEST(SpecRead, KeysMayComeInAnyOrderAndMatchAfterUnescaping) {
  const Spec a = read_one_spec(R"({"features":["x"],"n\u0061me":"a","model":{"type":"rls"}})");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.features, std::vector<std::string>{"x"});
}

// The reported length is the position of the missing required field, not the number of elements
// given: `["a",{"type":"rls"}]` has two elements, but targets at position 2 may be absent, so the
// reading fails at features with length 3. Leaving out a trailing element is also not the same as
// writing null, which add_intercept at [4] refuses.
TEST(SpecRead, ArrayFormLengths) {
  // Elements run out before a required field: its position is reported.
  expect_failures({
      {"[]", ".", "invalid length 0, expected struct Spec with 37 elements"},
      {R"(["a"])", ".", "invalid length 1, expected struct Spec with 37 elements"},
      {R"(["a",{"type":"rls"}])", ".", "invalid length 3, expected struct Spec with 37 elements"},
      {R"(["a",{"type":"rls"},[]])", ".", "invalid length 3, expected struct Spec with 37 elements"},
      {array_spec(38), ".", "trailing characters"},
      {array_spec(37).substr(0, array_spec(37).size() - 1) + ",]", ".", "trailing comma"},
      {array_spec(37).substr(0, array_spec(37).size() - 1), ".", "EOF while parsing a list"},
      {R"(["a" {"type":"rls"}])", ".", "expected `,` or `]`"},
      {R"(["a",{"type":"rls"},[],[],)", ".", "EOF while parsing a value"},
      {R"([5])", "[0]", "invalid type: integer `5`, expected a string"},
      {R"(["a",{"type":"rls"},[],[],null])", "[4]", "invalid type: null, expected a boolean"},
      {R"(["a",{"type":"rls"},[],[],true,null,"10"])", "[6]",
       R"("10" is not a duration: 10 has no unit; write one, as in "10s" or "10m")"},
  });
  // The shortest useful array ends at features, the last required field; the positions after it
  // take their absent values. Targets come before features here.
  const Spec four = read_one_spec(R"(["a",{"type":"rls"},["y"],["x"]])");
  EXPECT_EQ(four.features, std::vector<std::string>{"x"});
  ASSERT_EQ(four.targets.size(), 1u);
  // The size is asserted first because this line indexes the list. A bare string in targets
  // becomes a target with that name.
  EXPECT_EQ(four.targets[0].name, "y");
  // Every element given: the same record as the table form.
  EXPECT_EQ(read_one_spec(array_spec(37)), read_with(""));
}

// --- failures of the spec record itself ---------------------------------------

TEST(SpecRead, RecordFailures) {
  // An unknown key is reported under its own name, while duplicate and missing fields belong to
  // the record and get its path. Once the reader is looking for a key but has none, the path is
  // "?". Refusals come in reading order, so `"lam":[1,,]` fails on the type at its opening bracket
  // and the stray comma is not reached.
  expect_failures({
      {R"({"model":{"type":"rls"},"features":[]})", ".", "missing field `name`"},
      {R"({"name":"a","features":[]})", ".", "missing field `model`"},
      {R"({"name":"a","model":{"type":"rls"}})", ".", "missing field `features`"},
      {R"({})", ".", "missing field `name`"},
      {R"({"Name":"a"})", "Name", "unknown field `Name`, " + kUnknownFieldTail},
      {R"({"name ":"a"})", "name ", "unknown field `name `, " + kUnknownFieldTail},
      // Undefined and repeated keys are refused before their colon.
      {R"({"bogus" 5})", "bogus", "unknown field `bogus`, " + kUnknownFieldTail},
      {R"({"name":"a","name" 5})", ".", "duplicate field `name`"},
      {spec_with(R"("clock":null,"clock":"t")"), ".", "duplicate field `clock`"},
      // A refused value wins over a missing field.
      {R"({"name":5})", "name", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","model" {"type":"rls"}})", ".", "expected `:`"},
      {R"({"name":"a","model")", ".", "EOF while parsing an object"},
      {R"({"name":"a",})", "?", "trailing comma"},
      {R"({"name":"a",5:1})", "?", "key must be a string"},
      {R"({5:1})", "?", "key must be a string"},
      {R"({"name":"a" "model":1})", "?", "expected `,` or `}`"},
      {R"({"name":"a")", "?", "EOF while parsing an object"},
      {R"({"name":"a",)", "?", "EOF while parsing a value"},
      {R"({"na\qme":"a"})", "?", "invalid escape"},
      {"5", ".", "invalid type: integer `5`, expected struct Spec"},
      {"null", ".", "invalid type: null, expected struct Spec"},
      {R"("spec")", ".", R"(invalid type: string "spec", expected struct Spec)"},
      {"", ".", "EOF while parsing a value"},
      {"   ", ".", "EOF while parsing a value"},
      {"}", ".", "expected value"},
      {spec_with("") + " x", ".", "trailing characters"},
      {spec_with("") + "{}", ".", "trailing characters"},
      {spec_with(R"("lam":[1,,])"), "lam", "invalid type: sequence, expected f64"},
      {spec_with(R"("model":{"type":"rls"})"), ".", "duplicate field `model`"},
  });
  // Blanks around the spec are fine.
  EXPECT_EQ(one_spec(" \t\r\n" + spec_with("") + "\n ").path, "<ok>");
}

// Inside a list, the path of a failure starts with the index of its spec, as in `[0].features[2]`,
// and a spec in array form adds a second index, as in `[1][0]`. Faults of the list itself, such as
// a trailing comma, stay at ".".
TEST(SpecRead, SpecListPathsAndShapes) {
  struct ListCase {
    std::string text;
    std::string path;
    std::string message;
  };
  const std::string good = spec_with("");
  // The row that repeats features through spec_with stops at the duplicate key, before the bad
  // element 3 is read. The row after it writes the whole spec out so that the element's own path
  // can be seen.
  const std::vector<ListCase> cases{
      {"[" + good + "," + good + R"(,{"model":{"type":"rls"},"features":[]}])", "[2]",
       "missing field `name`"},
      {R"([{"name":"a",}])", "[0].?", "trailing comma"},
      {"[" + good + ",[5]]", "[1][0]", "invalid type: integer `5`, expected a string"},
      {"[" + good + ",5]", "[1]", "invalid type: integer `5`, expected struct Spec"},
      {"[" + good + ",[]]", "[1]", "invalid length 0, expected struct Spec with 37 elements"},
      {"[" + spec_with(R"("features":["a","b",3])") + "]", "[0]", "duplicate field `features`"},
      {R"([{"name":"a","model":{"type":"rls"},"features":["a","b",3]}])", "[0].features[2]",
       "invalid type: integer `3`, expected a string"},
      {"[" + good + ",]", ".", "trailing comma"},
      {"[" + good + " " + good + "]", ".", "expected `,` or `]`"},
      {"[" + good, ".", "EOF while parsing a list"},
      {"[", ".", "EOF while parsing a list"},
      {"", ".", "EOF while parsing a value"},
      {"{}", ".", "invalid type: map, expected a sequence"},
      {good, ".", "invalid type: map, expected a sequence"},
      {"[] []", ".", "trailing characters"},
      {"[" + good + "] x", ".", "trailing characters"},
  };
  for (const ListCase& c : cases) {
    const Outcome got = outcome_of([&] { (void)read_spec_list(c.text); });
    EXPECT_EQ(got.message, c.message) << c.text;
    EXPECT_EQ(got.path, c.path) << c.text;
  }
  // An empty list is a valid reading, with blanks allowed inside and around the brackets.
  EXPECT_TRUE(read_spec_list(" [ ] ").empty());
  // The same spec twice is accepted: reading does not ask for distinct names.
  EXPECT_EQ(read_spec_list("[" + good + "," + good + "]").size(), 2u);
}

TEST(SpecRead, NestingLimitCountsTheOuterList) {
  // The list, the spec table and the model table make 3 open containers;
  // `depth` arrays inside the model option add to them.
  auto nested = [](int depth) {
    // The text opens a list, a spec and a model before the `depth` arrays, and the closing `}}]`
    // undoes those three in reverse order.
    return R"([{"name":"a","features":[],"model":{"type":"rls","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}]";
  };
  // 3 + 124 makes 127 open containers, which is still allowed. The option `x` may be refused for
  // another reason, so only the recursion message is ruled out.
  const Outcome at_limit = outcome_of([&] { (void)read_spec_list(nested(124)); });
  EXPECT_NE(at_limit.message, "recursion limit exceeded");
  // One array more makes 128 open containers, and the limit refuses it.
  const Outcome past = outcome_of([&] { (void)read_spec_list(nested(125)); });
  EXPECT_EQ(past.message, "recursion limit exceeded");
  // The spec's own keys refuse a nested value at its opening bracket.
  const Outcome deep = outcome_of([&] { (void)read_spec_list(std::string(200, '[') + std::string(200, ']')); });
  // There are 200 brackets, well over the limit, but the third one stands where the name belongs.
  // It is refused there, at element 0 of spec 0, before the depth can matter.
  EXPECT_EQ(deep.message, "invalid type: sequence, expected a string");
  EXPECT_EQ(deep.path, "[0][0]");
}

TEST(SpecRead, ErrorTextForCallers) {
  // Goes through the list reader, so its paths carry a spec index; shown_one below covers the
  // single-spec reader, whose paths start at the field.
  auto shown = [](const std::string& text) {
    try {
      (void)read_spec_list(text);
    } catch (const codec::ReadError& e) {
      return format_spec_error(e);
    }
    // A bare literal would have type const char*, and a lambda without a declared return type
    // needs the same type in every return.
    return std::string("<ok>");
  };
  auto shown_one = [](const std::string& text) {
    try {
      (void)read_one_spec(text);
    } catch (const codec::ReadError& e) {
      return format_spec_error(e);
    }
    return std::string("<ok>");
  };
  const std::string nameless = R"({"model":{"type":"rls"},"features":[]})";
  const std::string good = spec_with("");
  // The path "." is left out of the text, so the message directly follows the prefix. With a real
  // path, as in the next check, it is put between the two with a colon.
  EXPECT_EQ(shown_one(nameless), "invalid spec: missing field `name`");
  EXPECT_EQ(shown("[" + good + "," + good + "," + nameless + "]"),
            "invalid spec: [2]: missing field `name`");
  EXPECT_EQ(shown("{}"), "invalid spec: invalid type: map, expected a sequence");
  // For a single spec the path begins with the key itself, with no list index in front.
  EXPECT_EQ(shown_one(spec_with(R"("clock":5)")),
            "invalid spec: clock: invalid type: integer `5`, expected a string");
}

// --- text, switch and count fields --------------------------------------------

TEST(SpecRead, TextSwitchAndCountFailures) {
  // The counts take only numbers written as integers: 10.0 and 1e2 are whole but are refused as
  // floating point, and 1e2 is shown as `100.0`. An integer outside the range is an invalid value
  // rather than an invalid type: 4294967296 is 2^32, one past the largest u32.
  expect_failures({
      {R"({"name":null})", "name", "invalid type: null, expected a string"},
      {spec_with(R"("clock":5)"), "clock", "invalid type: integer `5`, expected a string"},
      {spec_with(R"("group_close":true)"), "group_close", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","features":"x"})", "features", R"(invalid type: string "x", expected a sequence)"},
      {R"({"name":"a","features":null})", "features", "invalid type: null, expected a sequence"},
      {R"({"name":"a","features":["a",3]})", "features[1]", "invalid type: integer `3`, expected a string"},
      {R"({"name":"a","features":["a",,]})", "features[1]", "expected value"},
      {R"({"name":"a","features":["a",]})", "features", "trailing comma"},
      {R"({"name":"a","features":["a" "b"]})", "features", "expected `,` or `]`"},
      {spec_with(R"("add_intercept":null)"), "add_intercept", "invalid type: null, expected a boolean"},
      {spec_with(R"("add_intercept":1)"), "add_intercept", "invalid type: integer `1`, expected a boolean"},
      {spec_with(R"("emit_sigma":"true")"), "emit_sigma", R"(invalid type: string "true", expected a boolean)"},
      {spec_with(R"("emit_drift":tru)"), "emit_drift", "expected ident"},
      {spec_with(R"("coef_every":4294967296)"), "coef_every",
       "invalid value: integer `4294967296`, expected u32"},
      {spec_with(R"("coef_every":-1)"), "coef_every", "invalid value: integer `-1`, expected u32"},
      {spec_with(R"("coef_every":2.5)"), "coef_every", "invalid type: floating point `2.5`, expected u32"},
      {spec_with(R"("coef_every":10.0)"), "coef_every", "invalid type: floating point `10.0`, expected u32"},
      {spec_with(R"("coef_every":1e2)"), "coef_every", "invalid type: floating point `100.0`, expected u32"},
      {spec_with(R"("coef_every":null)"), "coef_every", "invalid type: null, expected u32"},
      {spec_with(R"("coef_every":"3")"), "coef_every", R"(invalid type: string "3", expected u32)"},
      {spec_with(R"("resid_autocorr_lag":-2)"), "resid_autocorr_lag",
       "invalid value: integer `-2`, expected usize"},
      {spec_with(R"("resid_autocorr_lag":"3")"), "resid_autocorr_lag",
       R"(invalid type: string "3", expected usize)"},
      {spec_with(R"("resid_autocorr_lag":1.5)"), "resid_autocorr_lag",
       "invalid type: floating point `1.5`, expected usize"},
  });
  // 2^32 - 1 is the last value accepted, next to the refused 2^32 in the table above.
  EXPECT_EQ(read_with(R"("coef_every":4294967295)").coef_every, 4294967295u);
  // 2^64 - 1 must survive exactly; a reading that went through a double would round it to 2^64.
  EXPECT_EQ(read_with(R"("resid_autocorr_lag":18446744073709551615)").resid_autocorr_lag,
            std::optional<std::uint64_t>(18446744073709551615ull));
  // The name has to be present, but at this stage it may be empty.
  EXPECT_EQ(read_one_spec(R"({"name":"","model":{"type":"rls"},"features":[]})").name, "");
  // The escape is decoded by the reader into the two UTF-8 bytes C3 A9.
  EXPECT_EQ(read_with(R"("clock":"t\u00e9")").clock, std::optional<std::string>("t\xc3\xa9"));
}

// An option is written either as its word or as a map with that word as the one key and null as
// its value; both give the same result.
TEST(SpecRead, OnClockResetForms) {
  EXPECT_EQ(read_with(R"("on_clock_reset":"reset_state")").on_clock_reset, OnClockReset::reset_state);
  EXPECT_EQ(read_with(R"("on_clock_reset":{"reset_state":null})").on_clock_reset, OnClockReset::reset_state);
  EXPECT_EQ(read_with(R"("on_clock_reset":{ "error" : null })").on_clock_reset, OnClockReset::error);
  const std::string unknown = "expected `error` or `reset_state`";
  // A refused word is reported at the option, but a refused value at the word inside it, as in
  // `on_clock_reset.error`. The map form must close after one entry, so a second entry gives
  // "expected value". Null is refused too, because this field has an absent value but is not
  // optional.
  expect_failures({
      {spec_with(R"("on_clock_reset":"Reset_State")"), "on_clock_reset",
       "unknown variant `Reset_State`, " + unknown},
      {spec_with(R"("on_clock_reset":"Error")"), "on_clock_reset", "unknown variant `Error`, " + unknown},
      {spec_with(R"("on_clock_reset":"reset-state")"), "on_clock_reset",
       "unknown variant `reset-state`, " + unknown},
      {spec_with(R"("on_clock_reset":"reset_state ")"), "on_clock_reset",
       "unknown variant `reset_state `, " + unknown},
      {spec_with(R"("on_clock_reset":{"Error":null})"), "on_clock_reset", "unknown variant `Error`, " + unknown},
      // The word is judged before its value.
      {spec_with(R"("on_clock_reset":{"Error":1})"), "on_clock_reset", "unknown variant `Error`, " + unknown},
      {spec_with(R"("on_clock_reset":{"error":1})"), "on_clock_reset.error",
       "invalid type: integer `1`, expected unit"},
      {spec_with(R"("on_clock_reset":{"error":[]})"), "on_clock_reset.error",
       "invalid type: sequence, expected unit"},
      {spec_with(R"("on_clock_reset":{"error":null,"x":1})"), "on_clock_reset", "expected value"},
      {spec_with(R"("on_clock_reset":{"error" null})"), "on_clock_reset", "expected `:`"},
      {spec_with(R"("on_clock_reset":{5:null})"), "on_clock_reset", "key must be a string"},
      {spec_with(R"("on_clock_reset":{})"), "on_clock_reset", "expected value"},
      {spec_with(R"("on_clock_reset":null)"), "on_clock_reset", "expected value"},
      {spec_with(R"("on_clock_reset":1)"), "on_clock_reset", "expected value"},
      {spec_with(R"("on_clock_reset":["error"])"), "on_clock_reset", "expected value"},
      {R"({"name":"a","on_clock_reset":{"error":null)", "on_clock_reset", "EOF while parsing an object"},
  });
}

// --- numbers and clock spans ------------------------------------------------------

TEST(SpecRead, HalflifeForms) {
  // The optional belongs to a temporary Spec; the lambda returns by value, so the list is copied
  // out before that Spec is gone. Dereferencing relies on the key being present in the text.
  auto halflife = [](const std::string& value) { return *read_with("\"halflife\":" + value).halflife; };
  // The infinity words are accepted in any of these spellings: upper case, lower case, or with a
  // plus sign.
  for (const char* word : {R"("INF")", R"("+Infinity")", R"("inf")"}) {
    const ClockSpanList h = halflife(word);
    // A single value is stored as one item with is_list false, so callers can loop over items and
    // still tell `"10m"` from `["10m"]`.
    EXPECT_FALSE(h.is_list);
    ASSERT_EQ(h.items.size(), 1u);
    EXPECT_EQ(h.items[0], ClockSpan{kInf}) << word;
  }
  EXPECT_EQ(halflife(R"("-inf")").items[0], ClockSpan{-kInf});
  // NaN does not compare equal to itself, so the equality used for the other words cannot work
  // here.
  EXPECT_TRUE(std::isnan(halflife(R"("nan")").items[0].number()));
  // Blanks around a duration are dropped from the kept text as well, and 10 × 60 s gives
  // 600000000000 ns.
  EXPECT_EQ(halflife(R"(" 10m ")").items[0], (ClockSpan{Duration{"10m", 600000000000}}));
  // The parts add up: 3600 s + 1800 s = 5400 s, or 5400000000000 ns.
  EXPECT_EQ(halflife(R"("1h30m")").items[0].duration().ns, 5400000000000);
  EXPECT_EQ(halflife("12").items[0], ClockSpan{12.0});

  // Each item is read on its own, so durations, plain numbers and infinity may stand in one list.
  // Whether such a mix makes sense is not decided here.
  const ClockSpanList three = halflife(R"(["10m",30,"inf"])");
  EXPECT_TRUE(three.is_list);
  ASSERT_EQ(three.items.size(), 3u);
  EXPECT_EQ(three.items[0].duration().text, "10m");
  EXPECT_EQ(three.items[1], ClockSpan{30.0});
  EXPECT_EQ(three.items[2], ClockSpan{kInf});
  const ClockSpanList one = halflife(R"(["10m"])");
  EXPECT_TRUE(one.is_list);
  EXPECT_EQ(one.items.size(), 1u);
  // An empty list still counts as given: the optional is set and is_list is true, unlike a missing
  // or null halflife.
  const ClockSpanList none = halflife("[]");
  EXPECT_TRUE(none.is_list);
  EXPECT_TRUE(none.items.empty());
}

TEST(SpecRead, NumberAndClockSpanFailures) {
  // The wording depends on what the field accepts: halflife takes a span or a list, its elements
  // and fields such as label_delay take one span, and min_settled_frac takes a number or an
  // infinity word.
  const std::string span_list =
      R"(expected a number of clock units, a duration such as "10m", or a list of them ("inf" allowed))";
  const std::string span = R"(expected a number of clock units ("inf" allowed) or a duration such as "10m")";
  const std::string spec_number = R"(expected a number or "inf"/"-inf")";
  // For clock spans, a string that is no number word is read as a duration, so "-nan" is refused
  // with a duration message and "10" for its missing unit. Plain f64 fields such as lam take no
  // words at all. Blanks are not trimmed in number words, so " inf" fails for min_settled_frac. A
  // cut-off `nul` is "expected ident" when another character follows, but EOF when the text ends
  // there.
  expect_failures({
      {spec_with(R"("halflife":"10")"), "halflife",
       R"("10" is not a duration: 10 has no unit; write one, as in "10s" or "10m")"},
      {spec_with(R"("halflife":["10m","10x"])"), "halflife[1]",
       R"("10x" is not a duration: unknown unit "x"; use ns, us, ms, s, m, h, d or w)"},
      {spec_with(R"("halflife":true)"), "halflife", "invalid type: boolean `true`, " + span_list},
      {spec_with(R"("halflife":{})"), "halflife", "invalid type: map, " + span_list},
      {spec_with(R"("halflife":[null])"), "halflife[0]", "invalid type: null, " + span},
      {spec_with(R"("halflife":[[1,,]])"), "halflife[0]", "invalid type: sequence, " + span},
      {spec_with(R"("halflife":[1,])"), "halflife", "trailing comma"},
      {spec_with(R"("max_dclock":"-nan")"), "max_dclock",
       R"("-nan" is not a duration: expected a whole number at "nan"; write a number and a unit, as in "10m")"},
      {spec_with(R"("max_dclock":"")"), "max_dclock",
       R"("" is not a duration: it is empty; write a number and a unit, as in "10m")"},
      {spec_with(R"("label_delay":[1])"), "label_delay", "invalid type: sequence, " + span},
      {spec_with(R"("max_dclock":nul)"), "max_dclock", "expected ident"},
      {R"({"max_dclock":nul)", "max_dclock", "EOF while parsing a value"},
      {spec_with(R"("max_dclock":1e999)"), "max_dclock", "number out of range"},
      {spec_with(R"("lam":"inf")"), "lam", R"(invalid type: string "inf", expected f64)"},
      {spec_with(R"("lam":true)"), "lam", "invalid type: boolean `true`, expected f64"},
      {spec_with(R"("drift_threshold":{})"), "drift_threshold", "invalid type: map, expected f64"},
      {spec_with(R"("min_settled_frac":"abc")"), "min_settled_frac",
       R"(invalid value: string "abc", )" + spec_number},
      {spec_with(R"("min_settled_frac":" inf")"), "min_settled_frac",
       R"(invalid value: string " inf", )" + spec_number},
      {spec_with(R"("min_settled_frac":false)"), "min_settled_frac",
       "invalid type: boolean `false`, " + spec_number},
      {spec_with(R"("average_eta":[1,,])"), "average_eta", "invalid type: sequence, " + spec_number},
      {spec_with(R"("resid_quantiles":[0.1,"inf"])"), "resid_quantiles[1]",
       R"(invalid type: string "inf", expected f64)"},
      {spec_with(R"("resid_quantiles":0.5)"), "resid_quantiles",
       "invalid type: floating point `0.5`, expected a sequence"},
      {spec_with(R"("resid_quantiles":[0.1 0.2])"), "resid_quantiles", "expected `,` or `]`"},
  });
  // Reading judges form and not range: a negative duration, a negative delay and a NaN fraction
  // are all taken as written.
  const Spec s = read_with(
      R"("max_dclock":"-5m","min_backwards_jump":0,"lam":1,"min_settled_frac":"NaN",)"
      R"("max_error_inflation":"-Infinity","resid_quantiles":[0.1,0.9],"label_delay":-2.5)");
  // The sign applies to the whole duration: -5 × 60 s is -300000000000 ns, and the kept text has
  // the minus sign too.
  EXPECT_EQ(s.max_dclock, (ClockSpan{Duration{"-5m", -300000000000}}));
  EXPECT_EQ(s.min_backwards_jump, ClockSpan{0.0});
  EXPECT_EQ(s.lam, 1.0);
  EXPECT_TRUE(std::isnan(*s.min_settled_frac));
  EXPECT_EQ(s.max_error_inflation, -kInf);
  EXPECT_EQ(s.resid_quantiles, (std::vector<double>{0.1, 0.9}));
  EXPECT_EQ(s.label_delay, ClockSpan{-2.5});
  // An empty list sets the optional to an empty vector, which differs from leaving the key out.
  EXPECT_EQ(read_with(R"("resid_quantiles":[])").resid_quantiles, std::vector<double>{});
  // -0.0 and 0.0 compare equal, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*read_with(R"("lam":-0)").lam));
  // An integer is accepted for a double field even when it cannot be held exactly: 2^64 - 1 rounds
  // to 2^64, as the literal on the right does.
  EXPECT_EQ(read_with(R"("lam":18446744073709551615)").lam, 18446744073709551615.0);
}

// --- session gaps and number lists ---------------------------------------------------

TEST(SpecRead, SessionGapForms) {
  auto gap = [](const std::string& value) { return *read_with("\"session_gap\":" + value).session_gap; };
  // The word selects a kind of its own, so a reset can be told from every numeric gap, infinity
  // included.
  EXPECT_EQ(gap(R"("reset")").kind, SessionGap::Kind::Reset);
  for (const char* word : {R"("inf")", R"("INFINITY")"}) {
    EXPECT_EQ(gap(word).kind, SessionGap::Kind::Number);
    EXPECT_EQ(gap(word).number, kInf);
  }
  EXPECT_EQ(gap("3600").number, 3600.0);
  // A duration keeps its text next to the nanoseconds: 30 × 60 s is 1800000000000 ns.
  const SessionGap d = gap(R"("30m")");
  EXPECT_EQ(d.kind, SessionGap::Kind::Duration);
  EXPECT_EQ(d.duration, (Duration{"30m", 1800000000000}));

  // A string that is neither "reset" nor a number word gets the ordinary duration message with
  // this ending, so the reader of the error also learns of the third choice.
  const std::string reset = R"(, or the word "reset")";
  const std::string refused =
      R"(invalid type: {}, expected a gap in clock units ("inf" for never), a duration such as "10m", or the word "reset")";
  // Works on a copy, because replace changes its string in place and `refused` is used again for
  // each row; the 2 is the length of the `{}` marker.
  auto type_refusal = [&](const std::string& found) {
    std::string m = refused;
    return m.replace(m.find("{}"), 2, found);
  };
  // The word must match exactly: "Reset" and " reset" are both read as durations and refused. A
  // blank inside, as in "1 h", is refused as well, and "2mo" gets a message about months instead
  // of being taken as 2 minutes.
  expect_failures({
      {spec_with(R"("session_gap":"Reset")"), "session_gap",
       R"("Reset" is not a duration: expected a whole number at "Reset"; write a number and a unit, as in "10m")" +
           reset},
      {spec_with(R"("session_gap":" reset")"), "session_gap",
       R"(" reset" is not a duration: expected a whole number at "reset"; write a number and a unit, as in "10m")" +
           reset},
      {spec_with(R"("session_gap":"1 h")"), "session_gap",
       R"("1 h" is not a duration: it has a space in it; write it as one word, as in "1h30m")" + reset},
      {spec_with(R"("session_gap":"2mo")"), "session_gap",
       R"("2mo" is not a duration: a month has no fixed length; write days, as in "30d")" + reset},
      {spec_with(R"("session_gap":["30m"])"), "session_gap", type_refusal("sequence")},
      {spec_with(R"("session_gap":false)"), "session_gap", type_refusal("boolean `false`")},
      {spec_with(R"("session_gap":{"reset":null})"), "session_gap", type_refusal("map")},
  });
}

TEST(SpecRead, MinPeriodsForms) {
  auto periods = [](const std::string& value) { return *read_with("\"min_periods\":" + value).min_periods; };
  // The first member says whether brackets were written, so a bare 5 and the list [7] below stay
  // different although each holds one number.
  EXPECT_EQ(periods("5"), (NumberList{false, {5.0}}));
  EXPECT_EQ(periods(R"("-inf")"), (NumberList{false, {-kInf}}));
  EXPECT_EQ(periods("[5,10]"), (NumberList{true, {5.0, 10.0}}));
  // Infinity words work inside the list as they do alone, and may stand beside plain numbers.
  EXPECT_EQ(periods(R"(["inf",3])"), (NumberList{true, {kInf, 3.0}}));
  EXPECT_EQ(periods("[7]"), (NumberList{true, {7.0}}));
  EXPECT_EQ(periods("[]"), (NumberList{true, {}}));
  const std::string list = R"(expected a number or a list of numbers ("inf" allowed))";
  // Quoted digits are not a number, so "5" is refused as an invalid value. Inside a list the
  // message speaks of a single number, and the path gains the element's index.
  expect_failures({
      {spec_with(R"("min_periods":"5")"), "min_periods", R"(invalid value: string "5", )" + list},
      {spec_with(R"("min_periods":[5,"x"])"), "min_periods[1]",
       R"(invalid value: string "x", expected a number or "inf"/"-inf")"},
      {spec_with(R"("min_periods":[5,[]])"), "min_periods[1]",
       R"(invalid type: sequence, expected a number or "inf"/"-inf")"},
      {spec_with(R"("min_periods":{})"), "min_periods", "invalid type: map, " + list},
      {spec_with(R"("min_periods":true)"), "min_periods", "invalid type: boolean `true`, " + list},
  });
}

}  // namespace
}  // namespace kestrune::spec
