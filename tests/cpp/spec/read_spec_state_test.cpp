// Reading back what the state file holds of the specs (record, value forms,
// the model tagged by "type", targets): one table per family, each row an
// input and the exact outcome (the value read, written back, or the message).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <fmt/format.h>

#include "codec/json_stream_reader.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"
#include "kind_table.h"
#include "spec/clock/duration.h"
#include "spec/spec.h"
#include "spec/forms/spec_record.h"
#include "spec_json.h"
#include "state_bytes.h"

namespace kestrune::spec {
namespace {

using testing::hex;
using namespace testing::state_bytes;

// ---- specs in the state file -------------------------------------------------

using spec::Spec;
using SpecList = codec::form::Vec<codec::form::Record<Spec>>;

// Specs are spelled with single quotes throughout and pass through json_of before the reader sees
// them. The spec comes from the JSON path, so it gives an expected value that does not depend on
// the MessagePack bytes a row is testing.
Spec spec_of(const std::string& text) { return spec::read_one_spec(json_of(text)); }

// These constants are encoded MessagePack fragments, not plain text, and can be joined by simple
// concatenation. The container helpers take encoded items: map takes keys and values in turn, so
// the two items of kRls make a map of one entry.
const std::string kName = str("name");
const std::string kModel = str("model");
const std::string kFeatures = str("features");
const std::string kRls = map({str("type"), str("rls")});
const std::string kA = arr({str("a")});

// name, model and features of the spec `s` (rls over a).
std::string base_entries(std::initializer_list<std::string> more) {
  // The result has no map header, so it is not a complete value until spec_map puts one in front.
  // The strings in `more` are keys and values in turn: two strings add one entry, and the caller
  // has to raise the count passed to spec_map to match.
  std::string out = kName + str("s") + kModel + kRls + kFeatures + kA;
  for (const std::string& x : more) out += x;
  return out;
}
std::string spec_map(std::size_t n, const std::string& entries) {
  // The header takes one byte below 16 entries (3 gives 0x83) and the 16-bit form from there on
  // (20 gives de 00 14). The high length byte is fixed at 0, so n must stay below 256. Nothing
  // compares n with the entries, which lets a row announce four entries and end after the fourth
  // key.
  return (n < 16 ? bytes({0x80 + static_cast<int>(n)}) : bytes({0xde, 0, static_cast<int>(n)})) + entries;
}
// The closing brace is left off so that further fields can be appended. Those must start with a
// comma, as in ",'lam':0.5", and base_with adds the brace. The text is 51 characters long, and the
// column numbers expected of the JSON export below depend on that length.
const std::string kBaseJson = "{'name':'s','model':{'type':'rls'},'features':['a']";
Spec base_with(const std::string& more) { return spec_of(kBaseJson + more + "}"); }

// The list in the unknown-field messages is built from the same key table the spec is read by, so
// these rows follow when a field is added. The literal 37 in the other messages does not.
std::string spec_field_list() {
  return codec::expected_names(std::span<const std::string_view>(codec::field_keys<Spec>));
}

// A spec is accepted as a map or as an array in field order, and a map key may be a str, a bin or
// an unsigned field index. A signed key is refused even when its value fits, while a signed number
// is accepted as the value of `coef_every`. The row with key 37 pins the first index past the last
// field.
TEST(ReadSpecs, Record) {
  // The smallest valid spec, with all other fields at their defaults. Rows that expect success
  // compare against it or against a variant from base_with, so a changed default shows up in the
  // array rows that spell out fewer than 37 elements as well as in the map rows.
  const Spec base = base_with("");
  // Every field in place, the model too as an array.
  const std::string exactly = *codec::msgpack_bytes(
      [&](codec::MsgpackWriter& w) { codec::write_value<codec::form::Record<Spec>>(w, base); },
      {.records_as_maps = false});
  // One element more than the record has fields. Appending the nil is not enough, because the
  // header still announces 37 elements and has to be raised as well.
  std::string many = exactly + kNil;
  // An array of 37 is too long for the one-byte header, so it starts with dc 00 25: a marker and a
  // 16-bit big-endian length. Index 2 is the low length byte, and it goes from 37 to 38.
  many[2] = 38;
  // A row gives either an error message or an empty message and the expected spec. For short
  // arrays the reported length is the position of the first required field that is absent: with
  // two elements, position 2 is the targets, which have a default, so the failure comes at the
  // features and reads 3. A bad key is refused before its value is read, which is why the reserved
  // byte c1 after `nome` is not what gets reported. A bin in place of the record is taken as a
  // sequence of its bytes.
  check_rows<Spec>({
      {"name, model and features: the rest defaulted", spec_map(3, base_entries({})), "", base},
      {"without name, model and features", map({str("clock"), kNil}), "missing field `name`"},
      {"without model and features", map({kName, str("s")}), "missing field `model`"},
      {"without features", map({kName, str("s"), kModel, kRls}), "missing field `features`"},
      {"a key twice, nil first", spec_map(5, base_entries({str("clock"), kNil, str("clock"), str("t")})),
       "duplicate field `clock`"},
      {"unknown key before a malformed value", map({str("nome"), bytes({0xc1})}),
       "unknown field `nome`, expected " + spec_field_list()},
      {"a str key not UTF-8", map({bytes({0xa3, 'n', 0xff, 'm'}), kNil}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"a str key ending inside a character", map({bytes({0xa2, 'n', 0xe2}), kNil}),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"a bin key not UTF-8", map({bin("n\xffm"), kNil}),
       "unknown field `n\xef\xbf\xbdm`, expected " + spec_field_list()},
      {"key 3 is features", map({kName, str("s"), kModel, kRls, uint(3), kA}), "", base},
      {"key 37", map({uint(37), kNil}), "invalid value: integer `37`, expected field index 0 <= i < 37"},
      {"key 3 as an int 8", map({bytes({0xd0, 0x03}), kA}), "invalid type: integer `3`, expected field identifier"},
      {"a bin key", spec_map(4, base_entries({bin("lam"), f64(0.5)})), "", base_with(",'lam':0.5")},
      {"a float key", map({f64(1.0), kNil}), "invalid type: floating point `1.0`, expected field identifier"},
      {"array of 0", arr({}), "invalid length 0, expected struct Spec with 37 elements"},
      {"array of 1", arr({str("s")}), "invalid length 1, expected struct Spec with 37 elements"},
      {"array of 2", arr({str("s"), kRls}), "invalid length 3, expected struct Spec with 37 elements"},
      {"array of 3", arr({str("s"), kRls, arr({})}), "invalid length 3, expected struct Spec with 37 elements"},
      {"array of 4", arr({str("s"), kRls, arr({}), kA}), "", base},
      {"array of 6, clock given", arr({str("s"), kRls, arr({}), kA, bytes({0xc2}), str("t")}), "",
       base_with(",'add_intercept':false,'clock':'t'")},
      {"array of 37", exactly, "", base},
      {"array of 38", many, "array had incorrect length, expected 37"},
      {"coef_every nil", spec_map(4, base_entries({str("coef_every"), kNil})),
       "invalid type: unit value, expected u32"},
      {"coef_every 2^32", spec_map(4, base_entries({str("coef_every"), uint(std::uint64_t{1} << 32)})),
       "invalid value: integer `4294967296`, expected u32"},
      {"coef_every an int 8", spec_map(4, base_entries({str("coef_every"), bytes({0xd0, 5})})), "",
       base_with(",'coef_every':5")},
      {"lam a text", spec_map(4, base_entries({str("lam"), str("inf")})), "wrong msgpack marker FixStr(3)"},
      {"lam an integer", spec_map(4, base_entries({str("lam"), uint(1)})), "", base_with(",'lam':1")},
      {"lam a negative integer", spec_map(4, base_entries({str("lam"), bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe})})), "",
       base_with(",'lam':-2")},
      {"a bool as nil", spec_map(4, base_entries({str("emit_sigma"), kNil})),
       "invalid type: unit value, expected a boolean"},
      {"resid_quantiles with a text", spec_map(4, base_entries({str("resid_quantiles"), arr({str("nan")})})),
       "wrong msgpack marker FixStr(3)"},
      {"resid_autocorr_lag -1", spec_map(4, base_entries({str("resid_autocorr_lag"), bytes({0xff})})),
       "invalid value: integer `-1`, expected u64"},
      {"name as a bin", map({kName, bin("s"), kModel, kRls, kFeatures, kA}), "", base},
      {"name as a bin not UTF-8", map({kName, bin("\xff")}), "invalid value: byte array, expected a string"},
      {"name as a str not UTF-8", map({kName, bytes({0xa1, 0xff})}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"name as an integer", map({kName, uint(1)}), "invalid type: integer `1`, expected a string"},
      {"features as a map", map({kFeatures, map({})}), "invalid type: map, expected a sequence"},
      {"a spec given as a text", str("s"), "invalid type: string \"s\", expected struct Spec"},
      {"an empty bin", bin(""), "invalid length 0, expected struct Spec with 37 elements"},
      {"a bin", bin("\x07"), "invalid type: integer `7`, expected a string"},
      {"ends inside", spec_map(4, base_entries({str("lam")})), "IO error while reading marker: failed to fill whole buffer"},
  });
}

// Turns a read into one comparable string: the error message, or the hex of the value written
// back. Rows can then spell one value in several ways and expect identical output, since the
// writer uses a single spelling. A change in the writer alters these outcomes too, even when the
// reader is unchanged.
template <class Form>
std::string form_outcome(const std::string& in) {
  Result<typename Form::type> r = codec::form_from_msgpack<Form>(span_of(in));
  // The value may be taken from the result only after this check, since the next step dereferences
  // it.
  if (!r.ok()) return r.error().message;
  return hex(*codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<Form>(w, *r); }));
}

TEST(ReadSpecs, List) {
  // Three entries go in, but the record written back spells out defaulted fields too, so the
  // expected bytes come from one_hex and not from this input.
  const std::string one = spec_map(3, base_entries({}));
  const std::string one_hex = hex(*codec::record_to_msgpack(base_with("")));
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // the list written back, or the message
  };
  // 92 and 90 are the one-byte headers of an array of two and of none. The row with dd 7f ff ff ff
  // announces 2147483647 elements and supplies one: the reader has to run out of input at the
  // second element, so the announced length must not be trusted as an amount of data that is
  // there. An empty bin counts as an empty list, and the byte in the other bin is read as an
  // element and refused as a number.
  for (const Case& c : std::initializer_list<Case>{
           {"two specs", arr({one, one}), "92 " + one_hex + " " + one_hex},
           {"an empty bin", bin(""), "90"},
           {"a bin", bin("\x01"), "invalid type: integer `1`, expected struct Spec"},
           {"a map", map({}), "invalid type: map, expected a sequence"},
           {"nil", kNil, "invalid type: unit value, expected a sequence"},
           {"an element nil", arr({kNil}), "invalid type: unit value, expected struct Spec"},
           {"an element a number", arr({uint(4)}), "invalid type: integer `4`, expected struct Spec"},
           {"a great many announced", bytes({0xdd, 0x7f, 0xff, 0xff, 0xff}) + one,
            "IO error while reading marker: failed to fill whole buffer"},
       }) {
    // The trace puts the row's description into the failure output. With EXPECT_EQ below it, a
    // failing row does not stop the rows after it.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(form_outcome<SpecList>(c.in), c.out);
  }
}


// The model: one map tagged by "type" (anywhere in it), or an array whose
// first element names the kind.
spec::ModelKind model_of(const std::string& json_model) {
  // The model is read as part of a whole spec, so the JSON given here has to be valid in that
  // setting. The other two required fields are filled in with the same values as in kBaseJson.
  return spec_of("{'name':'s','features':['a'],'model':" + json_model + "}").model;
}
// Gives the written form of a model, for rows that reach the same model through different bytes.
std::string model_hex(const std::string& json_model) {
  const spec::ModelKind m = model_of(json_model);
  return hex(*codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, m); }));
}

std::string kinds_list() { return testing::expected_spec_words(); }

// A kind index one past the last.
std::string past_the_kinds() {
  // Valid indices run from 0 to the count minus one, so the count itself is the first one refused.
  // Both numbers come from the constant, and the message follows when a kind is added. The row
  // using it stores the count in one byte after a uint 8 marker, which holds up to 255 kinds.
  return "invalid value: integer `" + std::to_string(spec::kModelKindCount) + "`, expected variant index 0 <= i < " +
         std::to_string(spec::kModelKindCount);
}

// The tag may follow the options it governs, so entries met before it have to be walked before
// their meaning is known. That order decides which error wins: a malformed entry ahead of the tag
// is reported first, while an unknown kind is reported before a malformed entry that comes after
// it.
TEST(ReadSpecs, ModelKind) {
  const std::string type = str("type");
  const std::string rls = str("rls");
  const std::string half = f64(0.5);
  // The outcome shared by the rows that spell this one model differently: tag first or last, kind
  // by name or index 10, `ridge` by name or position 0, str or bin, map or array.
  const std::string rls_half = model_hex("{'type':'rls','ridge':0.5}");
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // the model written back, or the message
  };
  // Option positions leave the tag out: for `rls`, 0 is `ridge`, 1 is `coef_prior`, and 2 is out
  // of range. In the array form the options follow the kind in that same order. The tag is looked
  // for at the top level only, so a `type` key inside `window_budget` is read as a variant name of
  // that option. Names are case-sensitive, so `Type` does not count as the tag. A second `type` is
  // refused before its value is looked at.
  for (const Case& c : std::initializer_list<Case>{
           {"type first", map({type, rls, str("ridge"), half}), rls_half},
           {"type last", map({str("ridge"), half, type, rls}), rls_half},
           {"array", arr({rls, half}), rls_half},
           {"array of the name alone", arr({rls}), model_hex("{'type':'rls'}")},
           {"kind by index", map({type, uint(10), str("ridge"), half}), rls_half},
           {"tag key and name as bins", map({bin("type"), bin("rls"), bin("ridge"), half}), rls_half},
           {"option by position", map({type, rls, uint(0), half}), rls_half},
           {"options in any order", map({str("coef_prior"), kNil, type, rls, uint(0), half}), rls_half},
           {"a nested type key stays the option's",
            map({type, str("ew_ridge"), str("window_budget"), map({type, uint(1)})}),
            "unknown variant `type`, expected `thin` or `refuse`"},
           {"Type only", map({str("Type"), rls}), "missing field `type`"},
           {"Type beside type", map({type, rls, str("Type"), half}),
            "unknown field `Type`, expected `ridge` or `coef_prior`"},
           {"empty map", map({}), "missing field `type`"},
           {"empty array", arr({}), "missing field `type`"},
           {"type twice, the same kind", map({type, rls, type, bytes({0xc1})}), "duplicate field `type`"},
           {"index past the kinds", map({type, bytes({0xcc, static_cast<int>(spec::kModelKindCount)})}),
            past_the_kinds()},
           {"index as an int 8", map({type, bytes({0xd0, 3})}), "invalid type: integer `3`, expected variant identifier"},
           {"tag nil", map({type, kNil}), "invalid type: unit value, expected variant identifier"},
           {"tag a float", map({type, half}), "invalid type: floating point `0.5`, expected variant identifier"},
           {"tag a list", map({type, arr({rls})}), "invalid type: sequence, expected variant identifier"},
           {"tag a map", map({type, map({rls, kNil})}), "invalid type: map, expected variant identifier"},
           {"array's tag a list", arr({arr({}), half}), "invalid type: sequence, expected variant identifier"},
           {"kind in capitals", map({type, str("RLS")}), "unknown variant `RLS`, expected " + kinds_list()},
           {"kind as bytes not UTF-8", map({type, bin("rl\xff")}), "unknown variant `rl\xef\xbf\xbd`, expected " + kinds_list()},
           {"kind as a str not UTF-8", map({type, bytes({0xa3, 'r', 'l', 0xff})}),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
           {"unknown kind before a malformed entry", map({type, str("nope"), str("x"), bytes({0xc1})}),
            "unknown variant `nope`, expected " + kinds_list()},
           {"a malformed entry before the tag", map({str("x"), bytes({0xc1}), type, str("nope")}),
            "wrong msgpack marker Reserved"},
           {"option position 2", map({type, rls, uint(2), half}),
            "invalid value: integer `2`, expected field index 0 <= i < 2"},
           {"option key signed", map({type, rls, bytes({0xd0, 0}), half}),
            "invalid type: integer `0`, expected field identifier"},
           {"option key a map", map({type, rls, map({}), half}), "invalid type: map, expected field identifier"},
           {"an option twice", map({type, rls, uint(0), half, str("ridge"), half}), "duplicate field `ridge`"},
           {"an unknown option", map({type, rls, str("alpha"), half}),
            "unknown field `alpha`, expected `ridge` or `coef_prior`"},
           {"a required option missing", map({type, str("kmeans")}), "missing field `k`"},
           {"nil", kNil, "invalid type: unit value, expected internally tagged enum ModelKind"},
           {"a text", rls, "invalid type: string \"rls\", expected internally tagged enum ModelKind"},
           {"a bin", bin("rls"), "invalid type: byte array, expected internally tagged enum ModelKind"},
           {"ends inside", bytes({0x82}) + type + rls + str("ridge"), "IO error while reading marker: failed to fill whole buffer"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(c.in), c.out);
  }
  // Nesting inside an option counts against the state file's budget.
  std::string deep = bytes({0x82}) + type + rls + str("coef_prior");
  // Both strings share the start of a two-entry map, whose second value is still open: the nested
  // arrays added below become the value of `coef_prior`.
  std::string deeper = deep;
  // 0x91 opens an array of one element, so each repetition adds one level and the nil closes the
  // innermost. With the outer map this makes 1023 levels here and 1024 in the other string, which
  // are the two sides of the limit.
  for (int k = 0; k < 1022; ++k) deep += bytes({0x91});
  deep += kNil;
  for (int k = 0; k < 1023; ++k) deeper += bytes({0x91});
  deeper += kNil;
  // The second array is already a wrong type for a number, yet the deeper input reports the depth.
  // The option is therefore walked to its end before it is converted, and the type error appears
  // only once the nesting as a whole fits the budget.
  EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(deep), "invalid type: sequence, expected f64");
  EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(deeper), "depth limit exceeded");
  // A list or map as the tag spends a level before it is refused.
  for (const auto& [tag, found] : {std::pair{arr({}), "sequence"}, std::pair{map({}), "map"}}) {
    const std::string in = map({type, tag});
    // form_outcome offers no way to choose the budget, so the reader is built directly here. It is
    // made anew for each call because a read consumes both input and budget.
    auto read_with = [&](std::uint16_t budget) {
      // The reader takes unsigned bytes while the input is held as a string, hence the cast. The
      // span does not own those bytes, so `in` has to outlive the reader.
      codec::MsgpackReader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()),
                             budget);
      try {
        // At this level a failure arrives as an exception and not as a Result, so it is caught
        // here to get at the message.
        spec::read_model_kind_msgpack(r);
        // Returned when the bad tag was accepted. It matches neither expected message, so an
        // acceptance fails the test.
        return std::string("read");
      } catch (const codec::ReadError& e) {
        return e.message;
      }
    };
    // The input has two levels, the model's map and the tag's own container. A budget of 2 is used
    // up on entering the second, so the depth is reported. A budget of 3 leaves enough to get as
    // far as the type check.
    EXPECT_EQ(read_with(2), "depth limit exceeded");
    EXPECT_EQ(read_with(3), fmt::format("invalid type: {}, expected variant identifier", found));
  }
}


// The number-or-text values of a spec, read from the state file.
TEST(ReadSpecs, ValueForms) {
  // Appends one entry to the three required ones, which is why the count is fixed at 4. The key is
  // plain text and gets encoded here, while the value must be encoded already so that a row can
  // choose its exact marker.
  auto one = [](std::string key, std::string value) { return spec_map(4, base_entries({str(key), value})); };
  // Taken from the duration parser itself, so the rows check that its message is passed on, not
  // how it is worded. The text must be one the parser refuses, because the error is read without a
  // check. The leading blank keeps " inf" from counting as the word for infinity, although blanks
  // around an ordinary duration such as " 10m " are accepted.
  const std::string bad_duration = spec::read_duration_text(" inf").error().message;
  // Only the exact lower-case word is the special gap value. Any other spelling is handed on as a
  // duration, and the gap's own hint is added to the resulting message.
  const std::string reset_duration = spec::read_duration_text("Reset").error().message;
  // Negating the NaN sets its sign bit, which gives other bytes than the plain one. The row
  // expects it to read as the same value as the text 'nan'.
  std::string neg_nan = f64(-std::numeric_limits<double>::quiet_NaN());
  // The words for infinity are matched without regard to case and may carry a sign, whereas a
  // signed "+nan" is refused. The largest uint 64, 18446744073709551615, has no exact double and
  // becomes 18446744073709551616. Unlike the list of specs, these lists do not take a bin as a
  // sequence of bytes. A variant may also be given as a map of one entry from its name or index to
  // nil. For a map of another size, the number in the message is the size found: 2 for two
  // entries, 0 for none.
  check_rows<Spec>({
      {"INF", one("halflife", str("INF")), "", base_with(",'halflife':'inf'")},
      {"+INFINITY", one("max_dclock", str("+INFINITY")), "", base_with(",'max_dclock':'inf'")},
      {"-Inf", one("min_settled_frac", str("-Inf")), "", base_with(",'min_settled_frac':'-inf'")},
      {"NaN", one("average_eta", str("NaN")), "", base_with(",'average_eta':'nan'")},
      {"a NaN with its sign bit", one("average_eta", neg_nan), "", base_with(",'average_eta':'nan'")},
      {"negative zero", one("average_eta", f64(-0.0)), "", base_with(",'average_eta':-0.0")},
      {"a float +inf", one("session_gap", f64(std::numeric_limits<double>::infinity())), "",
       base_with(",'session_gap':'inf'")},
      {"+nan", one("min_settled_frac", str("+nan")),
       "invalid value: string \"+nan\", expected a number or \"inf\"/\"-inf\""},
      {"a span with blanks around inf", one("max_dclock", str(" inf")), bad_duration},
      {"a gap with blanks around inf", one("session_gap", str(" inf")), bad_duration + ", or the word \"reset\""},
      {"a duration with blanks", one("label_delay", str(" 10m ")), "", base_with(",'label_delay':'10m'")},
      {"an int 64 of 3", one("max_dclock", bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 3})), "", base_with(",'max_dclock':3")},
      {"the largest uint 64", one("max_dclock", bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})), "",
       base_with(",'max_dclock':18446744073709551616.0")},
      {"an empty span list", one("halflife", arr({})), "", base_with(",'halflife':[]")},
      {"a span list of one", one("halflife", arr({str("10m")})), "", base_with(",'halflife':['10m']")},
      {"a list in a span list", one("halflife", arr({arr({})})),
       "invalid type: sequence, expected a number of clock units (\"inf\" allowed) or a duration such as \"10m\""},
      {"a span list as a bin", one("halflife", bin("\x01")),
       "invalid type: byte array, expected a number of clock units, a duration such as \"10m\", or a list of them "
       "(\"inf\" allowed)"},
      {"a span list as true", one("halflife", bytes({0xc3})),
       "invalid type: boolean `true`, expected a number of clock units, a duration such as \"10m\", or a list of "
       "them (\"inf\" allowed)"},
      {"a span as a bin", one("max_dclock", bin("")),
       "invalid type: byte array, expected a number of clock units (\"inf\" allowed) or a duration such as \"10m\""},
      {"a number as a bin", one("average_eta", bin("\x01")),
       "invalid type: byte array, expected a number or \"inf\"/\"-inf\""},
      {"an empty number list", one("min_periods", arr({})), "", base_with(",'min_periods':[]")},
      {"a number list text", one("min_periods", str("x")),
       "invalid value: string \"x\", expected a number or a list of numbers (\"inf\" allowed)"},
      {"a text in a number list", one("min_periods", arr({str("x")})),
       "invalid value: string \"x\", expected a number or \"inf\"/\"-inf\""},
      {"a number list as a bin", one("min_periods", bin("\x01")),
       "invalid type: byte array, expected a number or a list of numbers (\"inf\" allowed)"},
      {"a gap as a bin", one("session_gap", bin("reset")),
       "invalid type: byte array, expected a gap in clock units (\"inf\" for never), a duration such as "
       "\"10m\", or the word \"reset\""},
      {"reset", one("session_gap", str("reset")), "", base_with(",'session_gap':'reset'")},
      {"Reset", one("session_gap", str("Reset")), reset_duration + ", or the word \"reset\""},
      {"a gap as true", one("session_gap", bytes({0xc3})),
       "invalid type: boolean `true`, expected a gap in clock units (\"inf\" for never), a duration such as "
       "\"10m\", or the word \"reset\""},
      {"on_clock_reset 1", one("on_clock_reset", uint(1)), "", base_with(",'on_clock_reset':'reset_state'")},
      {"on_clock_reset as bytes", one("on_clock_reset", bin("reset_state")), "",
       base_with(",'on_clock_reset':'reset_state'")},
      {"on_clock_reset as a map", one("on_clock_reset", map({str("reset_state"), kNil})), "",
       base_with(",'on_clock_reset':'reset_state'")},
      {"on_clock_reset as a map by index", one("on_clock_reset", map({uint(0), kNil})), "", base_with("")},
      {"on_clock_reset 2", one("on_clock_reset", bytes({0xcc, 2})),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"on_clock_reset an int 8", one("on_clock_reset", bytes({0xd0, 1})),
       "invalid type: integer `1`, expected variant identifier"},
      {"on_clock_reset nil", one("on_clock_reset", kNil), "invalid type: unit value, expected variant identifier"},
      {"on_clock_reset Error", one("on_clock_reset", str("Error")),
       "unknown variant `Error`, expected `error` or `reset_state`"},
      {"on_clock_reset a map to a value", one("on_clock_reset", map({str("error"), uint(1)})),
       "invalid type: integer `1`, expected unit"},
      {"on_clock_reset a map of two", one("on_clock_reset", map({str("error"), kNil, str("error"), kNil})),
       "array had incorrect length, expected 2"},
      {"on_clock_reset an empty map", one("on_clock_reset", map({})), "array had incorrect length, expected 0"},
  });
}

// Targets: every element read, then the targets' rules in list order.
TEST(ReadSpecs, Targets) {
  // Reads the targets as part of a whole spec from JSON and writes just the list, which gives the
  // expected bytes for the MessagePack rows.
  auto targets_hex = [](const std::string& json_targets) {
    const std::vector<spec::Target> t = spec_of(kBaseJson + ",'targets':" + json_targets + "}").targets;
    return hex(*codec::msgpack_bytes([&](codec::MsgpackWriter& w) { spec::form::TargetListForm::write(w, t); }));
  };
  const std::string col = str("column");
  const std::string rel = str("relative");
  const std::string rel_to = str("relative_to");
  // Only the tail shared by several messages. It starts with a comma because each row puts its own
  // "invalid type" part in front.
  const std::string expect_target =
      ", expected a column name, or a table with `column` and optionally `relative_to`, `relative` and `name`";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // A bare text and a table with just a column give the same target, but the rule against an empty
  // column applies to the table form: a bare empty text is accepted. Reading the whole list first
  // means that the 5 after a target with an empty column is what gets reported. Within one target,
  // `relative` without `relative_to` is reported ahead of the empty column. A key counts as
  // repeated by the field it selects, so index 0 after `column` is a duplicate. A nil name is the
  // same as no name, while a nil column is refused.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", arr({}), "90"},
           {"an empty bin", bin(""), "90"},
           {"a bin", bin("\x01"), "invalid type: integer `1`" + expect_target},
           {"a map", map({}), "invalid type: map, expected a sequence"},
           {"bare and as a table", arr({str("y"), map({col, str("y")})}), targets_hex("['y','y']")},
           {"a bare empty text", arr({str("")}), targets_hex("['']")},
           {"a name of its own", arr({map({col, str("y"), str("name"), str("n")})}),
            targets_hex("[{'column':'y','name':'n'}]")},
           {"a name nil", arr({map({col, str("y"), str("name"), kNil})}), targets_hex("['y']")},
           {"name before column", arr({map({str("name"), str("n"), col, str("y")})}),
            targets_hex("[{'column':'y','name':'n'}]")},
           {"relative_to without relative", arr({map({col, str("y"), rel_to, str("x")})}),
            targets_hex("[{'column':'y','relative_to':'x','relative':'difference'}]")},
           {"relative by index, as bytes and as a map",
            arr({map({col, str("a"), rel_to, str("x"), rel, uint(1)}),
                 map({col, str("b"), rel_to, str("x"), rel, bin("log_ratio")}),
                 map({col, str("c"), rel_to, str("x"), rel, map({str("ratio"), kNil})})}),
            targets_hex("[{'column':'a','relative_to':'x','relative':'ratio'},"
                        "{'column':'b','relative_to':'x','relative':'log_ratio'},"
                        "{'column':'c','relative_to':'x','relative':'ratio'}]")},
           {"keys 0 and 3", arr({map({uint(0), str("y"), uint(3), str("n")})}),
            targets_hex("[{'column':'y','name':'n'}]")},
           {"column as bytes", arr({map({col, bin("y")})}), targets_hex("['y']")},
           {"relative without relative_to, column empty", arr({map({col, str(""), rel, str("ratio")})}),
            "target \"\": relative needs relative_to, the column of the same row the target is taken against"},
           {"an empty column", arr({map({col, str("")})}), "target \"\": column must not be empty"},
           {"an empty name", arr({map({col, str("y"), str("name"), str("")})}), "target \"y\": name must not be empty"},
           {"a late malformed element first", arr({map({col, str("")}), uint(5)}), "invalid type: integer `5`" + expect_target},
           {"the first failing target", arr({map({col, str("y"), rel_to, str("")}), map({col, str("")})}),
            "target \"y\": relative_to must not be empty"},
           {"Column", arr({map({str("Column"), str("y")})}),
            "unknown field `Column`, expected one of `column`, `relative_to`, `relative`, `name`"},
           {"a str key not UTF-8", arr({map({bytes({0xa3, 'z', 0xff, 'z'}), str("y")})}),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
           {"a bin key not UTF-8", arr({map({bin("z\xffz"), str("y")})}),
            "unknown field `z\xef\xbf\xbdz`, expected one of `column`, `relative_to`, `relative`, `name`"},
           {"key 4", arr({map({uint(4), str("y")})}), "invalid value: integer `4`, expected field index 0 <= i < 4"},
           {"a signed key", arr({map({bytes({0xd0, 0}), str("y")})}), "invalid type: integer `0`, expected field identifier"},
           {"a key twice", arr({map({col, str("y"), uint(0), bytes({0xc1})})}), "duplicate field `column`"},
           {"no column", arr({map({str("name"), str("n")})}), "missing field `column`"},
           {"column nil", arr({map({col, kNil})}), "invalid type: unit value, expected a string"},
           {"column bytes not UTF-8", arr({map({col, bin("\xff")})}), "invalid value: byte array, expected a string"},
           {"relative 3", arr({map({col, str("y"), rel, uint(3)})}),
            "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           {"relative Ratio", arr({map({col, str("y"), rel, str("Ratio")})}),
            "unknown variant `Ratio`, expected one of `difference`, `ratio`, `log_ratio`"},
           {"an element nil", arr({kNil}), "invalid type: unit value" + expect_target},
           {"an element a bin", arr({bin("y")}), "invalid type: byte array" + expect_target},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(form_outcome<spec::form::TargetListForm>(c.in), c.out);
  }
}


// What the writer puts down for a model, which the reader above takes back.
TEST(ReadSpecs, ModelKindWritten) {
  struct Case {
    const char* model;  // spec JSON
    // An empty string here skips the comparison of bytes, leaving the row with just the round
    // trip.
    std::string msgpack;  // the bytes, or their start where `prefix`
    bool prefix;
    const char* json;  // compact JSON, or empty
  };
  // The tag is written first, then the options in a fixed order. `coef_prior` was not given and
  // still appears as nil, so an unset option is not generally dropped.
  const std::string rls = map({str("type"), str("rls"), str("ridge"), f64(0.5), str("coef_prior"), kNil});
  // `bins` is absent from this form because it is left out when unset. Once it is set to 4 it
  // comes directly after the tag, and the header grows from four entries to five, which is the
  // 0x85 in the row below.
  const std::string marginal =
      map({str("type"), str("marginal"), str("window"), kNil, str("window_every"), kNil, str("window_budget"), kNil});
  // The header bytes pin how many entries are written. `holt` has three, and a fourth once `trend`
  // is given as false. `ew_ridge` has 15 (8f), the most a one-byte map header can hold, and
  // `corrchange` has 16, which needs de 00 10. The empty `lasso_path` is written as an empty array
  // (90) and not as nil, so an empty list stays distinct from an unset one.
  for (const Case& c : std::initializer_list<Case>{
           {"{'type':'rls','ridge':0.5}", rls, false, "{\"type\":\"rls\",\"ridge\":0.5,\"coef_prior\":null}"},
           {"{'type':'marginal'}", marginal, false,
            "{\"type\":\"marginal\",\"window\":null,\"window_every\":null,\"window_budget\":null}"},
           {"{'type':'marginal','bins':4}", bytes({0x85}) + str("type") + str("marginal") + str("bins") + uint(4), true, ""},
           {"{'type':'holt'}", bytes({0x83}) + str("type") + str("holt"), true, ""},
           {"{'type':'holt','trend':false}",
            map({str("type"), str("holt"), str("level_halflife"), kNil, str("trend_halflife"), kNil, str("trend"),
                 bytes({0xc2})}),
            false, "{\"type\":\"holt\",\"level_halflife\":null,\"trend_halflife\":null,\"trend\":false}"},
           {"{'type':'corrchange'}", bytes({0xde, 0x00, 0x10}) + str("type") + str("corrchange") + str("kind") + kNil,
            true, ""},
           {"{'type':'ew_ridge'}", bytes({0x8f}) + str("type") + str("ew_ridge") + str("ridge") + kNil, true, ""},
           {"{'type':'sgd','clip_gradient':'inf'}", "", false, ""},
           {"{'type':'lasso','lasso_path':[]}",
            bytes({0x8c}) + str("type") + str("lasso") + str("lasso_path") + bytes({0x90}), true, ""},
       }) {
    SCOPED_TRACE(c.model);
    const spec::ModelKind m = model_of(c.model);
    const std::string written =
        *codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, m); });
    if (!c.msgpack.empty()) {
      // For a prefix row just the start is compared: the header, the tag and the first option. If
      // the output were shorter than the expected start, substr would return all of it and the
      // comparison would still fail.
      EXPECT_EQ(hex(c.prefix ? written.substr(0, c.msgpack.size()) : written), hex(c.msgpack));
    }
    if (*c.json != '\0') {
      std::string json;
      m.write_json(json);
      EXPECT_EQ(json, c.json);
    }
    // Whatever is written reads back to the same model.
    EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(written), hex(written));
  }
  // Non-finite numbers: a spec number as its text, a plain number as its bits.
  const spec::ModelKind sgd = model_of("{'type':'sgd','clip_gradient':'inf'}");
  std::string sgd_json;
  sgd.write_json(sgd_json);
  // Searching for the one entry keeps the check independent of the model's other options. The full
  // text is streamed into the failure message because the search alone would not show what was
  // written.
  EXPECT_NE(sgd_json.find("\"clip_gradient\":\"inf\""), std::string::npos) << sgd_json;
  const std::string sgd_bytes =
      *codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, sgd); });
  // The key and its value are joined into one search string, so the text "inf" has to follow this
  // very key and a match elsewhere does not count.
  EXPECT_NE(sgd_bytes.find(str("clip_gradient") + str("inf")), std::string::npos);
  spec::ModelKind ftrl = model_of("{'type':'ftrl'}");
  // The infinity is stored directly in the options of a model that was read without it. std::get
  // requires the variant to hold the options of this kind and throws otherwise, so the model read
  // above must be an `ftrl`.
  std::get<spec::FtrlOptions>(ftrl.options()).alpha = std::numeric_limits<double>::infinity();
  std::string ftrl_json;
  ftrl.write_json(ftrl_json);
  // JSON has no notation for infinity, so a plain number that is not finite comes out as null. The
  // JSON text therefore does not preserve this value.
  EXPECT_NE(ftrl_json.find("\"alpha\":null"), std::string::npos) << ftrl_json;
  const std::string ftrl_bytes =
      *codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, ftrl); });
  // MessagePack can hold the infinity as an ordinary 64-bit float, so here the value survives
  // where the JSON text loses it.
  EXPECT_NE(ftrl_bytes.find(str("alpha") + f64(std::numeric_limits<double>::infinity())), std::string::npos);
}


// The same records from the JSON export: the messages end with the line and
// column of the failure.
TEST(ReadSpecs, FromJson) {
  // Reads JSON but writes a successful result back as MessagePack, so the two input formats are
  // held to the same expected bytes. On failure the message comes with its position in the text.
  auto json_outcome = [](const std::string& text) {
    Result<Spec> r = codec::record_from_json<Spec>(json_of(text));
    if (!r.ok()) return r.error().message;
    return hex(*codec::record_to_msgpack(*r));
  };
  const std::string base_hex = hex(*codec::record_to_msgpack(base_with("")));
  // The 37 fields in order, each at its default.
  std::string all37 = "['s',{'type':'rls'},[],['a'],true,null,null,null,null,'error'";
  // The text so far holds the first ten fields, positions 0 to 9, so the loop adds the remaining
  // 27. Its closing bracket is added in the row that uses it.
  for (int k = 10; k < 37; ++k) {
    // These are the positions of the fields whose default is false. They depend on the order of
    // the record, so a field inserted in the middle shifts them, as well as position 18 below,
    // which defaults to 0.
    const bool flag = k == 17 || k == 19 || k == 20 || k == 21 || k == 25 || k == 27 || k == 31 || k == 33;
    all37 += flag ? ",false" : k == 18 ? ",0" : ",null";
  }
  struct Case {
    const char* what;
    std::string text;
    std::string out;
  };
  // Columns count from 1 and mark where the reader noticed the failure. With the 51 characters of
  // kBaseJson, ",'lam':" ends at column 58 and 'inf' covers 59 to 63, so the error is at its
  // closing quote. A missing field is known only at the closing brace, hence 41 for the text
  // without a name. A refused integer is reported one column past its last digit. Variants have no
  // index form here: a number gives "expected value", where MessagePack would accept an index.
  for (const Case& c : std::initializer_list<Case>{
           {"the map form", kBaseJson + "}", base_hex},
           {"an array of 4", "['s',{'type':'rls'},[],['a']]", base_hex},
           {"an array of 3", "['s',{'type':'rls'},[]]",
            "invalid length 3, expected struct Spec with 37 elements at line 1 column 23"},
           {"without name", "{'model':{'type':'rls'},'features':['a']}", "missing field `name` at line 1 column 41"},
           {"an unknown key", "{'nome':1}",
            "unknown field `nome`, expected " + spec_field_list() + " at line 1 column 7"},
           {"a key twice", "{'name':'s','name':'t'}", "duplicate field `name` at line 1 column 18"},
           {"lam as inf", kBaseJson + ",'lam':'inf'}",
            "invalid type: string \"inf\", expected f64 at line 1 column 63"},
           {"coef_every null", kBaseJson + ",'coef_every':null}",
            "invalid type: null, expected u32 at line 1 column 69"},
           {"the model tag a number", "{'name':'s','model':{'type':10},'features':['a']}",
            "invalid type: integer `10`, expected variant identifier at line 1 column 31"},
           {"the model without a tag", "{'name':'s','model':{},'features':['a']}",
            "missing field `type` at line 1 column 22"},
           {"the model in capitals", "{'name':'s','model':{'type':'RLS'},'features':['a']}",
            "unknown variant `RLS`, expected " + kinds_list() + " at line 1 column 34"},
           {"on_clock_reset Error", kBaseJson + ",'on_clock_reset':'Error'}",
            "unknown variant `Error`, expected `error` or `reset_state` at line 1 column 76"},
           {"on_clock_reset as a table", kBaseJson + ",'on_clock_reset':{'reset_state':null}}",
            hex(*codec::record_to_msgpack(base_with(",'on_clock_reset':'reset_state'")))},
           {"on_clock_reset a number", kBaseJson + ",'on_clock_reset':1}", "expected value at line 1 column 70"},
           {"relative a number", kBaseJson + ",'targets':[{'column':'y','relative_to':'x','relative':1}]}",
            "expected value at line 1 column 109"},
           {"an array of 37", all37 + "]", base_hex},
           {"a target's rule after the list", kBaseJson + ",'targets':[{'column':''},3]}",
            "invalid type: integer `3`, expected a column name, or a table with `column` and optionally "
            "`relative_to`, `relative` and `name` at line 1 column 79"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_outcome(c.text), c.out);
  }
}

}  // namespace
}  // namespace kestrune::spec
