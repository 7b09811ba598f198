// The JSON export read back: tagged floats and their lists, the saved model
// as a one-entry object, every saved model record's key table (which fields
// an object may leave out, where an array may end), the stream state, its
// last row and the closed-group reports, with the exact messages and the
// places they point at.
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

#include "bank/kinds/model_state_record.h"
#include "bank/run/closed_record.h"
#include "bank/stream/build_models.h"
#include "bank/stream/stream_record.h"
#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"
#include "learned_model.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

using codec::JsonStreamReader;
using codec::ReadError;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Doubles are compared through their bit patterns because == cannot settle two cases these readers
// must keep: a NaN is unequal to itself, and -0.0 equals 0.0.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Messages whose place is a byte looked at ahead are compared without it:
// the expected text then carries no " at line".
bool same_message(const std::string& got, const std::string& want) {
  // A want that names a place is matched in full, so a wrong column fails even when the wording is
  // right.
  if (want.find(" at line ") != std::string::npos) return got == want;
  return got.substr(0, got.find(" at line ")) == want;
}

// ---- tagged floats ---------------------------------------------------------------

struct TaggedCase {
  std::string text;
  std::vector<std::optional<std::vector<double>>> want;  // rows of values (absent rows as nullopt)
  // Empty means the text must read and `want` is compared; otherwise the read must fail with this
  // message and `want` is not looked at.
  std::string error;
};

// Reads each text as `Form` and compares either the message or the values. `flatten` turns the
// decoded value, be it one float, a list or a list of rows, into optional rows, so one comparison
// serves the four tagged forms. A single 5 becomes one row holding 5.0.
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
    ASSERT_EQ(rows.size(), c.want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Presence has to agree before anything is dereferenced: the size check and the value loop
      // below use both optionals unguarded. A row absent on both sides is a match and is skipped.
      ASSERT_EQ(rows[i].has_value(), c.want[i].has_value()) << i;
      if (!rows[i]) continue;
      ASSERT_EQ(rows[i]->size(), c.want[i]->size()) << i;
      for (std::size_t j = 0; j < rows[i]->size(); ++j) EXPECT_EQ(bits((*rows[i])[j]), bits((*c.want[i])[j]));
    }
  }
}

using Rows = std::vector<std::optional<std::vector<double>>>;
// The quiet NaN with a clear sign bit and no payload, spelt as bits so that the expected pattern
// does not depend on how the platform builds its NaN.
const double kNan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
// The wording for a JSON value of the wrong type where one tagged float stands. A string that is
// no known tag gets a different text, held in `got` in the first test below, with slashes and no
// spaces between the tags.
const std::string kOneText = R"(a number, or "inf" / "-inf" / "nan")";
const std::string kSeqText = R"(a sequence of numbers or "inf" / "-inf" / "nan")";

// Numbers and tags for one float, then lists, rows and nullable rows. 18446744073709551615 is 2^64
// - 1, which no double holds, so it reads as 2^64. 1e400 is refused as out of range, while 1e-400
// underflows to a zero that keeps its sign; the integer spelling -0 keeps its sign too. Only the
// comparison by bits can see these signs.
TEST(JsonStateReaders, TaggedFloats) {
  const std::string got = R"(expected a number or "inf"/"-inf"/"nan", got )";
  // Tags match exactly and with case, but after JSON escapes are decoded, so the escaped spelling
  // of inf reads as infinity. A refused string is placed at its closing quote: "Inf" takes five
  // bytes, hence column 5. An empty array is placed at its closing bracket, column 2, and [1] at
  // its opening one, column 1.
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

  // The expected text tells which level failed: null in place of the list asks for a sequence,
  // null inside it asks for one number or tag. In [1,null] the null ends at byte 7, so that is the
  // column. Text that stops after a comma lacks a value, while text that stops after an element
  // leaves the list open, and the two messages differ.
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

  // Rows of this form are present by definition, so each is wrapped as a filled optional. A null
  // row is an error here, unlike in the nullable form checked last.
  auto rows_of = [](const std::vector<std::vector<double>>& v) {
    Rows out;
    for (const auto& r : v) out.emplace_back(r);
    return out;
  };
  check_tagged<codec::form::TaggedF64Rows>(
      {
          {"[[]]", {{{}}}, ""},
          {R"([[1],["inf",2],[]])", {{{1.0}}, {{kInf, 2.0}}, {{}}}, ""},
          {"[null]", {}, "invalid type: null, expected " + kSeqText + " at line 1 column 5"},
          {"[[null]]", {}, "invalid type: null, expected " + kOneText + " at line 1 column 6"},
          {"{}", {}, "invalid type: map, expected a sequence of sequences of numbers or tags"},
      },
      rows_of);

  // A null row and an empty row are different results: [null, []] gives an absent row and then a
  // present one with no values. Null is accepted for a row but not for the whole list, and a row
  // of another type still asks for a sequence.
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
  // The NaN at index 2 is negated so that its sign differs from the pattern reading gives back.
  // That is why it is checked against kNan, while the index list further down leaves 2 out and
  // compares the other five values with their originals.
  const std::vector<double> values{kInf, -kInf, -std::numeric_limits<double>::quiet_NaN(), -0.0,
                                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
  for (auto layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
    const std::string text = codec::form_to_json<codec::form::TaggedF64Seq>(values, layout);
    auto back = codec::form_from_json<codec::form::TaggedF64Seq>(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_EQ(back->size(), values.size());
    EXPECT_EQ(bits((*back)[2]), bits(kNan));  // every NaN reads back as the one pattern
    for (std::size_t i : {0, 1, 3, 4, 5}) EXPECT_EQ(bits((*back)[i]), bits(values[i])) << i;
  }
  // An array met where one float stands takes a level first: with none
  // left, that is the failure.
  for (int open : {126, 127}) {
    // The text has `open` brackets followed by an inner []. The loop below opens the leading ones
    // by hand, so the read starts at the inner array. With 126 open that array takes level 127 and
    // the type error is reported; with 127 open it would be level 128, and the depth failure comes
    // first.
    const std::string text = std::string(static_cast<std::size_t>(open), '[') + "[]";
    JsonStreamReader r(text);
    for (int i = 0; i < open; ++i) r.reader().open_container();
    try {
      (void)codec::read_value<codec::form::TaggedF64>(r);
      // Reached when the read returns normally, which neither depth allows. Without it a missing
      // exception would pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      // The message of a ReadError is compared here without any place, unlike the messages taken
      // from a Result elsewhere, which end in a line and column.
      EXPECT_EQ(e.message, open == 127 ? "recursion limit exceeded" : "invalid type: sequence, expected " + kOneText);
    }
  }
}

// ---- the saved model's one-entry object ---------------------------------------------

// A learned model of each kind, as the export writes its state.
const std::map<std::string, std::string, std::less<>> kSpecs = {
    {"EwRidge", "{'type':'ew_ridge','window':15,'window_every':2}"},
    {"Rls", "{'type':'rls'}"},
    {"Lasso", "{'type':'lasso','lasso_path':[0.1,0.01]}"},
    {"Kalman", "{'type':'kalman','coef_halflife':10}"},
    {"Robust", "{'type':'huber'}"},
    {"Ftrl", "{'type':'ftrl','loss':'squared'}"},
    {"EwCovModel", "{'type':'ew_cov','stats':['mean','cov','mahal','lagcorr'],'lags':[1],'precision_prior':1,'pca':1}"},
    {"Sgd", "{'type':'sgd'}"},
    {"Pa", "{'type':'pa'}"},
    {"Holt", "{'type':'holt'}"},
    {"KMeans", "{'type':'kmeans','k':2,'warm_rows':5}"},
    {"Micro", "{'type':'micro','eps':0.5}"},
    {"EwClass", "{'type':'ew_class','classes':['p','q'],'precision_prior':1}"},
    {"SeqTest", "{'type':'seqtest'}"},
    {"Marginal", "{'type':'marginal','lags':[1],'bins':3,'bin_warm_rows':5}"},
    {"Deco", "{'type':'deco'}"},
    {"Rcov", "{'type':'rcov','bandwidth':3}"},
    {"Hmm", "{'type':'hmm','k':2,'warm_rows':5,'precision_prior':1}"},
    {"CorrChange", "{'type':'corrchange','span_rows':8}"},
    {"Bocpd", "{'type':'bocpd','max_run':3}"},
};

// The saved state of a model of the kind saved under `variant`, as JSON.
std::string learned_state_json(std::string_view variant) {
  // `variant` must be a key of kSpecs. The map's std::less<> comparator lets the string_view be
  // looked up as it is.
  const std::string& model = kSpecs.find(variant)->second;
  const bool classes = variant == "EwClass";
  const bool no_features = variant == "SeqTest";
  // Two kinds need columns of their own: SeqTest is given no features, and EwClass a single target
  // column. The others share features a and b and targets y and z, which sets the shapes of the
  // lists in their saved state.
  const std::string spec = "{'name':'s','model':" + model + ",'features':" + (no_features ? "[]" : "['a','b']") +
                           ",'targets':" + (classes ? "['c']" : "['y','z']") + ",'halflife':20}";
  // Samples come from a model's own state and not from hand-written JSON, so lengths that must
  // agree between fields do agree, and a check can then spoil one field at a time.
  const LiveModel m = testing::learned_from(variant, spec);
  return state_json(m.to_state());
}

// Left open after the model key: callers append a model value and the closing brace. Its size is
// the number of bytes ahead of the model, which the expected columns are counted from.
const std::string kStateHead = R"({"schema_version":20,"model":)";

// The outcome of reading a `State` whose model is `model`: "" or the message.
std::string state_outcome(const std::string& model) {
  // Adds the brace that closes the State, so `model` must be one whole JSON value for a sound
  // read. The empty string stands for success, which lets a caller compare outcomes with a single
  // string.
  Result<State> r = codec::record_from_json<State>(kStateHead + model + "}");
  return r.ok() ? std::string() : r.error().message;
}

std::string at(std::size_t column) { return fmt::format(" at line 1 column {}", column); }

TEST(JsonStateReaders, ModelStateFrame) {
  // Byte i of the model text, counted from 1, stands at column h + i of the whole text.
  const std::size_t h = kStateHead.size();
  const std::string variants =
      "one of `EwCov`, `EwRidge`, `Rls`, `Lasso`, `Kalman`, `Robust`, `Ftrl`, `EwCovModel`, `Sgd`, `Pa`, "
      "`Holt`, `KMeans`, `Micro`, `EwClass`, `SeqTest`, `Marginal`, `Deco`, `Rcov`, `Hmm`, `CorrChange`, `Bocpd`";
  // The columns follow from the model text. In {"rls":{}} the key's closing quote is byte 6, so
  // the unknown name is reported at h + 6, before its value is read. The bare "Rls" is five bytes
  // long and is reported at h + 6, the brace that closes the State. A record of the wrong type is
  // placed at its last byte: the null in {"Rls":null} ends at byte 11.
  const std::pair<std::string, std::string> cases[] = {
      // A bare name carries no record; the enclosing record places it where it ends.
      {R"("Rls")", "invalid type: unit variant, expected newtype variant" + at(h + 6)},
      {R"("rls")", "unknown variant `rls`, expected " + variants + at(h + 5)},
      {R"({"rls":{}})", "unknown variant `rls`, expected " + variants + at(h + 6)},
      {R"({"2":{}})", "unknown variant `2`, expected " + variants + at(h + 4)},
      {"{}", "expected value"},
      {"{ }", "expected value"},
      {R"({"Rls" {}})", "expected `:`"},
      {R"({5:{}})", "key must be a string"},
      {"5", "expected value"},
      {"[]", "expected value"},
      {"null", "expected value"},
      {R"({"Rls":null})", "invalid type: null, expected struct Rls" + at(h + 11)},
      {R"({"Kalman":5})", "invalid type: integer `5`, expected struct KalmanV3" + at(h + 11)},
      {R"({"Sgd":"x"})", R"(invalid type: string "x", expected struct SgdV3)" + at(h + 10)},
      {R"({"EwCov":null})", "invalid type: null, expected struct EwCov" + at(h + 13)},
      {R"({"Rls":[]})", "invalid length 0, expected struct Rls with 7 elements" + at(h + 9)},
      {R"({"Rls":[] })", "invalid length 0, expected struct Rls with 7 elements" + at(h + 9)},
      // The duplicate is found at the key, before its (malformed) value.
      {R"({"Rls":{"w_sum":1,"w_sum":[}})", "duplicate field `w_sum`" + at(h + 25)},
  };
  for (const auto& [model, want] : cases) {
    SCOPED_TRACE(model);
    const std::string got = state_outcome(model);
    EXPECT_TRUE(same_message(got, want)) << got;
  }
  // Missing fields are settled at the record's closing brace, the first in
  // declaration order named, whatever the keys present.
  for (const std::string model : {R"({"Rls":{"w_sum":1,"seen":true}})", R"({"Rls":{"seen":true,"w_sum":1}})",
                                  R"({"Rls":{"w_sum":1,"Seen":true,"zz":[[{"a":[]}]],"r":[]}})"}) {
    // The last byte of `model` closes the one-entry object, so the record's own brace is one byte
    // earlier, hence the minus one. The first text is 31 bytes long and fails at h + 30. In the
    // third, Seen and zz match no field and are skipped with their values, and cfg is still the
    // field named.
    EXPECT_EQ(state_outcome(model), "missing field `cfg`" + at(h + model.size() - 1)) << model;
  }
  // The text ending inside the object.
  EXPECT_EQ(codec::record_from_json<State>(kStateHead + R"({"Rls":)").error().message,
            "EOF while parsing a value" + at(h + 7));
  // Just the start of the message is compared here, which leaves its place unchecked.
  EXPECT_TRUE(codec::record_from_json<State>(kStateHead + R"({"Rls")").error().message.starts_with(
      "EOF while parsing an object"));

  // One record, in object and array form, and a second entry after it.
  const std::string rls = learned_state_json("Rls");
  json::Value v = json::Reader(rls).parse_value();
  // Entries are taken by position: the model is the second member of the saved state, after
  // schema_version, and its object has one entry whose value is the record. A new member written
  // ahead of the model would break this lookup and the same one in sample_of.
  const json::Value& rec = v.entries.at(1).second.entries.at(0).second;
  std::string array = "[";
  // The array form carries no keys, so it relies on the record being written in declaration order.
  // A size above 1 means that something already follows the opening bracket and a comma is due.
  for (const auto& [k, value] : rec.entries) array += (array.size() > 1 ? "," : "") + codec::json_text_of(value);
  array += "]";
  const std::string object = codec::json_text_of(rec);
  Result<State> a = codec::record_from_json<State>(kStateHead + R"({"Rls":)" + object + "}}");
  Result<State> b = codec::record_from_json<State>(kStateHead + R"({"Rls":)" + array + "}}");
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  // Index 2 is the place of Rls in the variant list above, after EwCov and EwRidge.
  EXPECT_EQ(a->model.index(), 2U);
  // The two states are compared through their MessagePack bytes, so a difference in any field
  // written there shows, not merely one in the alternative chosen.
  EXPECT_EQ(*state_msgpack(*a), *state_msgpack(*b));
  EXPECT_TRUE(same_message(state_outcome(R"({"Rls":)" + object + R"(,"Pa":{}})"), "expected value"));

  // The nesting budget: the state's object, the model's object and the
  // record's bracket each take a level.
  for (int open : {124, 125, 126}) {
    SCOPED_TRACE(open);
    // Here three further levels are needed. With 124 open by hand the record's bracket takes level
    // 127 and fails for its length; with 125 it would be level 128; with 126 the model's object
    // already finds no level left.
    const std::string text = std::string(static_cast<std::size_t>(open), '[') + kStateHead + R"({"Rls":[]}})";
    JsonStreamReader r(text);
    for (int i = 0; i < open; ++i) r.reader().open_container();
    try {
      (void)codec::read_record<State>(r);
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.message,
                open == 124 ? "invalid length 0, expected struct Rls with 7 elements" : "recursion limit exceeded");
    }
  }
}

// ---- key tables ---------------------------------------------------------------------

// One record's key table, in declaration order: "key R" required, "key D"
// defaulted (may end an array), "key N" nullable without a default (absent
// from an object is none, but an array must reach it). "=text" after the
// letter is the value used where the sample does not write the key.
struct KeyTable {
  std::string record;  // the record's name in messages, without "struct "
  std::string variant;  // the saved-model variant; empty for a record read alone
  std::string keys;
};

struct Key {
  std::string name;
  // One of R, D or N. The checks use it in two ways: leaving out a key fails for R alone, while an
  // array may stop early if nothing but D fields remain.
  char presence;
  // JSON text standing in for a key the sample lacks. It is null unless the table gives a text
  // after an equals sign, and it has to be a value the field accepts, or the complete sample would
  // not read.
  std::string filler;
};

// Splits a table at its commas, so a filler cannot contain one. The order of the result matters,
// because it is also the order of elements in the array form.
std::vector<Key> parse_keys(const std::string& table) {
  std::vector<Key> out;
  std::istringstream in(table);
  std::string item;
  while (std::getline(in, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    const std::size_t sp = item.find(' ');
    // The presence letter is the character right after the space. In "decay_time D=[]" the space
    // is at 10, the letter at 11 and the equals sign at 12, so the filler starts at 13. In "clock
    // R" nothing follows the letter and the filler stays null.
    Key k{item.substr(0, sp), item[sp + 1], "null"};
    if (item.size() > sp + 2 && item[sp + 2] == '=') k.filler = item.substr(sp + 3);
    out.push_back(k);
  }
  return out;
}

// Gives a run of names the same marking: "D=[]" with "drift metrics" yields "drift D=[],metrics
// D=[]". `letter` may therefore carry a filler as well. There is no comma at either end, so joined
// runs need one between them.
std::string all(const std::string& letter, const std::string& names) {
  std::string out;
  std::istringstream in(names);
  std::string n;
  while (in >> n) out += (out.empty() ? "" : ",") + n + " " + letter;
  return out;
}

// Keys stand in the order the array form uses, so moving one here changes the expected lengths.
// The name in messages and the saved variant can differ, as with KalmanV3 under Kalman and SgdV3
// under Sgd. Bocpd's solve_failures has the filler 0 because that field refuses null.
const KeyTable kModelTables[] = {
    {"EwRidge", "EwRidge",
     "cfg R,acc R,wsig R,sig2 R,beta N,slow D,clock_since_solve R,rows_since_solve R,weight_since_solve D,"
     "solve_failures R,ready D,keep_factor D,win D"},
    {"Rls", "Rls", "cfg R,r R,u R,beta R,w_sum R,w_target D,seen R"},
    {"Lasso", "Lasso",
     "cfg R,acc R,beta N,sel_err R,sel_w R,sel_idx R,clock_since_solve R,rows_since_solve R,weight_since_solve D,"
     "solve_failures R,win D"},
    {"KalmanV3", "Kalman", all("R", "cfg stats beta p sig2 wsig wj")},
    {"Robust", "Robust",
     "cfg R,cov R,wj R,wobs R,cross R,ybar R,sig2 R,wsig R,w_raw R,beta N,clock_since_solve R,rows_since_solve R,"
     "weight_since_solve D,solve_failures R,ybar_lo D"},
    {"EwCovModel", "EwCovModel", "cfg R,cov R,mahal_q D,pca D,since_pca D,lag D,win D"},
    {"Ftrl", "Ftrl", "cfg R,n R,zz R,prox D,w_sum R,w_target D,scale D,w_taught D,pending D"},
    {"SgdV3", "Sgd", "cfg R,scaler D,beta R,g2 R,w_sum R,w_target D"},
    {"Pa", "Pa", "cfg R,beta R,w_sum R,w_target D"},
    {"Holt", "Holt", "cfg R,level R,trend R,seen R,w_sum R,since D,w_level D,w_trend D"},
    {"EwClass", "EwClass", "cfg R,classes R,n_eff R,solve_failures R,win D"},
    {"Micro", "Micro", all("R", "cfg moments mw eps2 mc next_id since n_clusters link2 n_evicted n_pruned")},
    {"KMeans", "KMeans",
     all("R", "cfg moments mw clusters rows batch buf buf_w far far_rows far_factor r2_typical far_cut window_w "
              "since since_sm n_merges n_dead")},
    {"SeqTest", "SeqTest", all("R", "cfg n_pos n_neg log_e_pos log_e_neg w_sum")},
    {"Bocpd", "Bocpd", "cfg R,runs R,logjoint R,n_eff R,solve_failures D=0"},
    {"Hmm", "Hmm", all("R", "cfg states p a n_eff buffer seeded solve_failures")},
    {"Deco", "Deco", "cfg R,diag R,blocks R,rho R,rho_bar R,rho_w R,rho_bar_lo D"},
    {"Rcov", "Rcov", all("R", "cfg n w_sum raw head tail fin gamma emitted pre_ring pre_sum pre_count dense sparse")},
    {"CorrChange", "CorrChange",
     "cfg R,ring R,diag R,n_eff R,since_flag N,perm_crit N,since_perm R,rng R,monitoring D"},
    {"Marginal", "Marginal",
     all("R", "cfg w_sum wt qt my syy mx sxx sxy") + "," + all("D", "lag bins mx_lo my_lo x_runs y_runs rows_t win")},
};

// A record as text: `rec`'s entries in table order, with `drop` left out,
// `raw` values given as text, and extra raw entries appended.
using Entries = std::vector<std::pair<json::Value, json::Value>>;

std::string value_text(const Entries& rec, const Key& k) {
  for (const auto& [name, v] : rec) {
    if (name.s == k.name) return codec::json_text_of(v);
  }
  // Falling back on the filler keeps the record complete when the writer leaves a key out, which
  // an array needs so that later values do not shift to earlier positions.
  return k.filler;
}

std::string object_of(const Entries& rec, const std::vector<Key>& keys, const std::string& drop,
                      const std::string& extra = "") {
  std::string out = "{";
  for (const Key& k : keys) {
    // An empty `drop` matches no key, so it keeps the whole table. No comma is left behind for a
    // dropped key, because commas depend on what has been written so far.
    if (k.name == drop) continue;
    out += (out.size() > 1 ? "," : "") + fmt::format("\"{}\":{}", k.name, value_text(rec, k));
  }
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

std::string array_of(const Entries& rec, const std::vector<Key>& keys, std::size_t n) {
  std::string out = "[";
  // `n` may go past the table: the index is then held at the last key and its value repeated. With
  // the seven keys of Rls and n = 8, the eighth element is `seen` again, which makes the array one
  // too long while its elements remain valid.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + value_text(rec, keys[std::min(i, keys.size() - 1)]);
  return out + "]";
}

// Reads one record text: a saved model inside its `State`, or a record
// alone; returns "" or the message, and where the record began.
struct Reader {
  std::string variant;
  // Called when `variant` is empty, so a reader for a record outside a State must set it. With a
  // variant the record goes through state_outcome and this may stay null.
  std::string (*alone)(const std::string&) = nullptr;
  // Bytes ahead of the record. The 4 counts the opening brace, the two quotes around the variant
  // and the colon, so Rls adds seven bytes to the state's head. Adding a position within the
  // record, counted from 1, gives the column.
  std::size_t offset() const { return variant.empty() ? 0 : kStateHead.size() + variant.size() + 4; }
  std::string operator()(const std::string& rec) const {
    return variant.empty() ? alone(rec) : state_outcome("{\"" + variant + "\":" + rec + "}");
  }
};

// Builds texts from one sample that reads and changes a single thing in each: a key left out, a
// key repeated, an array cut short or run over. The expected message is worked out from the table,
// so the table is the statement of what the reader must do, and a wrong letter in it fails here.
void check_key_table(const KeyTable& t, const Entries& sample, const Reader& read) {
  SCOPED_TRACE(t.record);
  const std::vector<Key> keys = parse_keys(t.keys);
  const std::string n_text = fmt::format("struct {} with {} elements", t.record, keys.size());
  // The sample reads, and unknown keys (any spelling but the exact one) are skipped.
  ASSERT_EQ(read(object_of(sample, keys, "")), "");
  // Three near misses are added: an unknown key whose nested value must be skipped as a whole, the
  // second field's name with an underscore appended (r_ for Rls), and CFG in capitals.
  EXPECT_EQ(read(object_of(sample, keys, "", R"("zz_note":[{"a":[[1,{"b":null}]]}],")" + keys[1].name +
                                                 R"(_":1,"CFG":"x")")),
            "");
  // Objects: each key left out.
  for (const Key& k : keys) {
    SCOPED_TRACE(k.name);
    const std::string rec = object_of(sample, keys, k.name);
    // The closing brace is the last byte of `rec`, so its size gives the column. Fields marked D
    // or N must read without complaint.
    const std::string want =
        k.presence == 'R' ? fmt::format("missing field `{}`", k.name) + at(read.offset() + rec.size()) : "";
    EXPECT_EQ(read(rec), want);
  }
  // Everything left out: the first field is named.
  EXPECT_EQ(read("{}"), fmt::format("missing field `{}`", keys[0].name) + at(read.offset() + 2));
  // A key given twice fails at the second key, before its value.
  const std::string twice = "{" + fmt::format("\"{0}\":{1},\"{0}\"", keys.back().name, value_text(sample, keys.back()));
  // The text up to the second key's closing quote gives the column. What follows is a colon and a
  // brace, which is no value, so a reader that looked at the value first would report something
  // else.
  EXPECT_EQ(read(twice + ":}"), fmt::format("duplicate field `{}`", keys.back().name) + at(read.offset() + twice.size()));
  // Arrays: ending before each position.
  for (std::size_t n = 0; n <= keys.size(); ++n) {
    SCOPED_TRACE(n);
    std::string want;
    // Looks for the first field from `n` on that has no default; the message gives that position,
    // not the array's length. For Rls with five elements, w_target at 5 is defaulted and `seen` at
    // 6 is required, so the text says length 6. If just defaulted fields remain, `want` stays
    // empty and the array must read.
    for (std::size_t p = n; p < keys.size() && want.empty(); ++p) {
      if (keys[p].presence != 'D') want = fmt::format("invalid length {}, expected {}", p, n_text);
    }
    const std::string rec = array_of(sample, keys, n);
    if (!want.empty()) want += at(read.offset() + rec.size());
    EXPECT_EQ(read(rec), want);
  }
  // One element too many.
  EXPECT_TRUE(same_message(read(array_of(sample, keys, keys.size() + 1)), "trailing characters"));
  // Neither an object nor an array.
  EXPECT_EQ(read("null"), fmt::format("invalid type: null, expected struct {}", t.record) + at(read.offset() + 4));
  EXPECT_EQ(read(R"("s")"), fmt::format(R"(invalid type: string "s", expected struct {})", t.record) +
                                at(read.offset() + 3));
}

// Returns the record's entries alone, so a check can reassemble them with one value changed. The
// positions rely on schema_version being written before the model.
Entries sample_of(std::string_view variant) {
  const std::string text = learned_state_json(variant);
  json::Value v = json::Reader(text).parse_value();
  return v.entries.at(1).second.entries.at(0).second.entries;
}

TEST(JsonStateReaders, ModelRecordKeyTables) {
  for (const KeyTable& t : kModelTables) check_key_table(t, sample_of(t.variant), Reader{t.variant});
}

// One field given as `raw` in an otherwise sound record: "={text}" reads,
// and the record written back holds `"key":text`; otherwise the message,
// "{end}" standing for the column of the value's last byte.
struct FieldCase {
  std::string key;
  std::string raw;
  std::string outcome;
};

// `key` must be in `keys`; otherwise `raw` is never placed and the sample goes through unchanged.
// The raw text is not checked, so it may be malformed on purpose.
std::string object_with(const Entries& rec, const std::vector<Key>& keys, const std::string& key,
                        const std::string& raw) {
  std::string out = "{";
  for (const Key& k : keys) {
    out += (out.size() > 1 ? "," : "") + fmt::format("\"{}\":{}", k.name, k.name == key ? raw : value_text(rec, k));
  }
  return out + "}";
}

// `read` gives the empty string or a message, and `rewrite` reads the record again and writes it
// back. `offset` counts the bytes ahead of the record. `rewrite` is called after a read without
// error, which is why the callers' versions dereference the result directly.
template <class Read, class Rewrite>
void check_fields(const std::vector<Key>& keys, const Entries& sample, std::size_t offset,
                  const std::vector<FieldCase>& cases, Read&& read, Rewrite&& rewrite) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.raw);
    const std::string rec = object_with(sample, keys, c.key, c.raw);
    const std::string got = read(rec);
    if (c.outcome.starts_with("=")) {
      ASSERT_EQ(got, "");
      if (c.outcome == "=") continue;  // reads; written back without the key
      const std::string back = rewrite(rec);
      // Finding the key and its text together proves the stored value and its written form: an
      // integer 3 given for a float field must come back as 3.0.
      EXPECT_NE(back.find(fmt::format("\"{}\":{}", c.key, c.outcome.substr(1))), std::string::npos) << back;
      continue;
    }
    std::string want = c.outcome;
    if (const std::size_t e = want.find("{end}"); e != std::string::npos) {
      // The index of the key's opening quote, plus the key, two quotes and a colon, is the count
      // of bytes ahead of the value. In {"cfg":null the quote is at 1, so 1 + 3 + 3 = 7 bytes come
      // first, and the four bytes of null end at column 11 of the record.
      const std::size_t value_at = rec.find(fmt::format("\"{}\":", c.key)) + c.key.size() + 3;
      want.replace(e, 5, std::to_string(offset + value_at + c.raw.size()));
    }
    EXPECT_TRUE(same_message(got, want)) << got;
  }
}

const KeyTable& table_of(std::string_view variant) {
  for (const KeyTable& t : kModelTables) {
    if (t.variant == variant) return t;
  }
  // The function returns a reference and has no table to give for an unknown variant, so a
  // misspelt name ends the run.
  std::abort();
}

// Gives single fields unusual values inside a record that otherwise reads. Number fields differ in
// what they take: far_cut accepts the tags and writes them back, while far_factor refuses them.
// 4294967296 is 2^32, one more than a u32 holds. Deco's rho_w may be a lone number or a list and
// is written as a list, so 0.25 comes back as [0.25].
TEST(JsonStateReaders, ModelFieldValues) {
  // check_fields fills in {end} for each case. Expected texts without a place are compared by
  // wording alone, which suits failures found deeper in a value or after the record has been read.
  const std::string f64 = "expected f64 at line 1 column {end}";
  const std::string usize = "expected usize at line 1 column {end}";
  const std::string u64 = "expected u64 at line 1 column {end}";
  const std::string weights = "data did not match any variant of untagged enum Weights";
  const std::map<std::string, std::vector<FieldCase>> cases = {
      {"EwRidge",
       {{"rows_since_solve", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column {end}"},
        {"solve_failures", "-1", "invalid value: integer `-1`, " + u64},
        {"clock_since_solve", "null", "invalid type: null, " + f64},
        {"keep_factor", "1", "invalid type: integer `1`, expected a boolean at line 1 column {end}"},
        {"beta", "null", "=null"},
        // A coefficient outside the slot's feature set is NaN, written null.
        {"beta", "[[1,null],[]]", "=[[1.0,null],[]]"},
        {"beta", R"([["nan"]])", R"(invalid type: string "nan", expected f64)"},
        {"slow", "null", "=null"},
        {"win", "null", "="}}},
      {"Rls",
       {{"w_sum", "3", "=3.0"},
        {"w_sum", R"("inf")", R"(invalid type: string "inf", )" + f64},
        {"u", "[[1,2],[3]]", "=[[1.0,2.0],[3.0]]"},
        {"r", "[[1]]", "invalid type: sequence, expected f64"},
        {"w_target", "null", "invalid type: null, expected a sequence at line 1 column {end}"}}},
      {"Lasso",
       {{"sel_w", "[1,null]", "invalid type: null, expected f64"},
        {"sel_idx", "[1.5]", "invalid type: floating point `1.5`, expected usize"},
        // A target without weight in its window has NaN coefficients.
        {"beta", "[[[null,2]],[]]", "=[[[null,2.0]],[]]"},
        {"beta", "[[null]]", "invalid type: null, expected a sequence"}}},
      {"Kalman",
       {{"p", "[]", "kalman: state has the wrong shape"},
        {"sig2", "[1]", "kalman: state has the wrong shape"},
        {"stats", R"({"k":3,"w_sum":1,"m":[0,0,0],"c":[1,1,1],"zz":1})",
         "unknown field `zz`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`"},
        {"stats", R"({"k":3,"w_sum":1,"m":[0,0],"c":[1,1,1]})",
         "EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)"}}},
      {"Robust", {{"w_raw", "null", "invalid type: null, " + f64}}},
      {"EwCovModel",
       {{"since_pca", "-1", "invalid value: integer `-1`, " + usize},
        {"since_pca", "1.5", "invalid type: floating point `1.5`, " + usize}}},
      {"Ftrl", {{"w_sum", "null", "invalid type: null, " + f64}}},
      {"Sgd",
       {{"g2", "[[0,0,0]]", "sgd: the state's AdaGrad sums do not match its cfg's schedule"},
        {"w_target", "[1.0]", "sgd: the state's target weights have the wrong shape"},
        {"scaler", "null", "=null"},
        {"scaler", R"({"k":3,"w_sum":1,"m":[0,0,0],"c":[1,1,1]})",
         "sgd: the state's scaler does not match its cfg's scale_features"},
        {"cfg", "null", "invalid type: null, expected struct SgdCfg at line 1 column {end}"}}},
      {"Pa",
       {{"w_target", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
        {"cfg", "null", "invalid type: null, expected struct PaCfg at line 1 column {end}"},
        {"w_sum", R"("inf")", R"(invalid type: string "inf", )" + f64}}},
      {"EwClass",
       {{"classes", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
        {"solve_failures", "2.0", "invalid type: floating point `2.0`, " + u64},
        {"win", "null", "="}}},
      {"KMeans",
       {{"far_cut", R"("inf")", R"(="inf")"},
        {"far_cut", R"("-inf")", R"(="-inf")"},
        {"far_cut", R"("nan")", R"(="nan")"},
        {"far_factor", R"("inf")", R"(invalid type: string "inf", )" + f64},
        {"far_factor", "null", "invalid type: null, " + f64},
        {"since", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column {end}"},
        {"rows", "[1,2.5]", "invalid type: floating point `2.5`, expected u64"},
        {"buf", "[[1,2],[]]", "=[[1.0,2.0],[]]"}}},
      {"Micro",
       {{"next_id", "-1", "invalid value: integer `-1`, " + u64},
        {"n_clusters", "2.5", "invalid type: floating point `2.5`, " + usize},
        {"eps2", "3", "=3.0"}}},
      {"Bocpd",
       {{"solve_failures", "-3", "invalid value: integer `-3`, " + u64},
        {"solve_failures", "null", "invalid type: null, " + u64},
        {"logjoint", R"(["nan"])", R"(invalid type: string "nan", expected f64)"}}},
      {"Hmm",
       {{"seeded", "1", "invalid type: integer `1`, expected a boolean at line 1 column {end}"},
        {"seeded", "null", "invalid type: null, expected a boolean at line 1 column {end}"},
        {"p", "[1,2]", "=[1.0,2.0]"}}},
      {"Deco",
       {{"rho_w", "0.25", "=[0.25]"},
        {"rho_w", "3", "=[3.0]"},
        {"rho_w", "[]", "=[]"},
        {"rho_w", "null", weights},
        {"rho_w", R"("inf")", weights},
        {"rho_w", "[1,null]", weights},
        {"rho_w", "[[1]]", weights},
        {"rho_w", "[1,]", "trailing comma"},
        {"rho_bar_lo", "null", "invalid type: null, expected a sequence at line 1 column {end}"}}},
      {"Rcov",
       {{"n", "-1", "invalid value: integer `-1`, " + u64},
        {"n", "2.0", "invalid type: floating point `2.0`, " + u64},
        {"w_sum", "null", "invalid type: null, " + f64}}},
      {"CorrChange",
       {{"rng", "18446744073709551615", "=18446744073709551615"},
        {"rng", "[5]", "invalid type: sequence, expected u64"},
        {"since_perm", "-2", "invalid value: integer `-2`, " + usize},
        {"since_flag", "null", "=null"},
        {"perm_crit", "null", "=null"},
        {"monitoring", "null", "=null"}}},
      {"Marginal",
       {{"x_runs", "null", "invalid type: null, expected struct Runs at line 1 column {end}"},
        {"rows_t", "[-1]", "invalid value: integer `-1`, expected u64"},
        {"rows_t", "[1.5]", "invalid type: floating point `1.5`, expected u64"},
        {"w_sum", R"("inf")", R"(invalid type: string "inf", )" + f64},
        {"lag", "null", "=null"}}},
  };
  for (const auto& [variant, rows] : cases) {
    SCOPED_TRACE(variant);
    const KeyTable& t = table_of(variant);
    const Reader read{variant};
    check_fields(parse_keys(t.keys), sample_of(variant), read.offset(), rows, read, [&](const std::string& rec) {
      // The rewritten text is the whole State and not the bare record, so the search for the key
      // runs over the state's own members too.
      return state_json(*codec::record_from_json<State>(kStateHead + "{\"" + variant + "\":" + rec + "}}"));
    });
  }
  // A conversion's refusal is placed where the enclosing State ends, past
  // the model's object.
  const std::pair<std::string, std::string> refused[] = {
      {"Sgd", "sgd: the state's target weights have the wrong shape"},
      {"Kalman", "kalman: state has the wrong shape"}};
  for (const auto& [variant, message] : refused) {
    const std::string key = variant == "Sgd" ? "w_target" : "wj";
    const std::string model = "{\"" + variant + "\":" +
                              object_with(sample_of(variant), parse_keys(table_of(variant).keys), key, "[1]") + "}";
    // The last byte of `model`, the brace of the one-entry object, gives the column. That is one
    // byte past the record's own brace, where a missing field would be reported: here the fields
    // all read, and the refusal comes from checking them against one another.
    EXPECT_EQ(state_outcome(model), message + at(kStateHead.size() + model.size()));
  }
  // A duplicate after a null counts; an escaped key is its field.
  const std::string twice = R"({"CorrChange":{"since_flag":null,"since_flag")";
  // Whether a field was seen is tracked apart from its value, since a null since_flag cannot be
  // told from an absent one by value. The column is the closing quote of the second key.
  EXPECT_EQ(state_outcome(twice + ":1"), "duplicate field `since_flag`" + at(kStateHead.size() + twice.size()));
  // The escape stands for the underscore. Since w_sum is required, the record reads only if the
  // key is decoded before it is matched. The key is also appended last, out of table order, which
  // an object allows.
  const std::string pa = object_of(sample_of("Pa"), parse_keys(table_of("Pa").keys), "w_sum", R"("w\u005fsum":2)");
  EXPECT_EQ(state_outcome(R"({"Pa":)" + pa + "}"), "");
}

// Has the signature that Reader::alone expects, so an instance can be passed there as a plain
// function pointer. Columns start at the record's first byte.
template <class Rec>
std::string read_alone(const std::string& text) {
  Result<Rec> r = codec::record_from_json<Rec>(text);
  return r.ok() ? std::string() : r.error().message;
}

// The sample is whatever the writer gives for `rec`, so keys it omits are missing here and are
// supplied by the table's fillers.
template <class Rec>
Entries entries_of(const Rec& rec) {
  return json::Reader(codec::record_to_json(rec)).parse_value().entries;
}

// The defaulted lists carry the filler [] because null is not a list to this reader, as the
// resid_win case below shows. last_row and summary accept null, so the plain D is enough for them.
const std::string kStreamKeys = "clock R,models R,rows_seen R," +
                                all("D=[]", "resid_var resid_w drift resid_q autocorr metrics conformal") +
                                ",last_row D,summary D," +
                                all("D=[]", "decay_time pending_clock notified pending score_pred resid_win") +
                                ",last_session D";
const std::string kLastRowKeys =
    all("R", "pred resid sigma resid_z autocorr metrics conformal resid_q drift n_eff lam_selected coef") + "," +
    all("D", "settled reason inflation support_coef");
// Holds all three kinds of field. The array form has 17 positions, of which the last two are
// defaulted, so 15 elements are the fewest that read. An array of 12 fails at target_means with
// length 12, though an object may leave that key out.
const std::string kGramKeys =
    all("R", "group instance k n_eff") + ",n_kish N," +
    all("R", "means comoments targets cross_moments means_by_target cross_centred target_weights") + "," +
    all("N", "target_means target_vars target_n_kish") + "," + all("D", "lags lag_comoments");
// Twelve required fields and then defaulted ones, so an array may stop anywhere from the twelfth
// element on. The short pair row at the end of the last test uses exactly that shortest form.
const std::string kPairKeys = all("R", "feature target n_eff n_kish mean_x var_x mean_y var_y cov corr beta t") +
                              "," +
                              all("D", "lagcorr_xx lagcorr_yy lagcorr_xy lagcorr_yx n_serial t_serial phi_x phi_y "
                                       "bin_edges bin_n bin_mean_y bin_var_y split_gain split_at split_gain_t");

// The empty variant makes the offset zero and sends each text to read_alone. The samples are
// default-constructed records, so much of what is read here is empty lists and default values.
TEST(JsonStateReaders, StreamAndReportKeyTables) {
  check_key_table({"StreamState", "", kStreamKeys}, entries_of(StreamState{}), Reader{"", read_alone<StreamState>});
  check_key_table({"LastRow", "", kLastRowKeys}, entries_of(LastRow{}), Reader{"", read_alone<LastRow>});
  check_key_table({"Gram", "", kGramKeys}, entries_of(Gram{}), Reader{"", read_alone<Gram>});
  check_key_table({"PairRow", "", kPairKeys}, entries_of(PairRow{}), Reader{"", read_alone<PairRow>});
}

}  // namespace
}  // namespace kestrune::bank

namespace kestrune::bank {
namespace {

// The field checks for a record outside a State: offset zero, and a rewrite that gives back the
// record itself. `table` must be the key table of `Rec`, since the sample is rebuilt in its order.
template <class Rec>
void check_alone(const std::string& table, const Rec& sample, const std::vector<FieldCase>& cases) {
  SCOPED_TRACE(std::string(codec::RecordTraits<Rec>::name));
  check_fields(parse_keys(table), entries_of(sample), 0, cases, read_alone<Rec>, [](const std::string& rec) {
    return codec::record_to_json(*codec::record_from_json<Rec>(rec));
  });
}

TEST(JsonStateReaders, StreamAndReportFieldValues) {
  const std::string f64 = "expected f64 at line 1 column {end}";
  const std::string tagged = R"(a number, or "inf" / "-inf" / "nan")";
  // rows_seen takes the largest u64 unchanged, so it does not pass through a double. Strings and
  // fractions are refused for it even when they look like a count.
  check_alone<StreamState>(
      kStreamKeys, StreamState{},
      {{"models", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
       {"clock", "null", "invalid type: null, expected struct ClockState at line 1 column {end}"},
       {"rows_seen", "-1", "invalid value: integer `-1`, expected u64 at line 1 column {end}"},
       {"rows_seen", "2.5", "invalid type: floating point `2.5`, expected u64 at line 1 column {end}"},
       {"rows_seen", R"("7")", R"(invalid type: string "7", expected u64 at line 1 column {end})"},
       {"rows_seen", "18446744073709551615", "=18446744073709551615"},
       {"resid_var", "[[1.5,null]]", "invalid type: null, expected f64"},
       {"score_pred", R"([[[0.5,"nan"]]])", R"(invalid type: string "nan", expected f64)"},
       {"resid_win", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
       {"resid_win", "[null,null]", "="},
       {"last_row", "null", "=null"},
       {"summary", "null", "=null"},
       {"last_session", "5", "invalid type: integer `5`, expected a string at line 1 column {end}"},
       {"last_session", R"("s1")", R"(="s1")"},
       {"last_row", "nul", "expected ident"}});
  // Two float styles meet in one record. `pred` uses tags and refuses null, while `coef` uses null
  // and refuses tags; `support_coef` has nullable rows with tagged values inside. `reason` holds
  // bytes, so 255 is accepted and 256 is refused.
  check_alone<LastRow>(
      kLastRowKeys, LastRow{},
      {{"pred", R"([1.5,"nan","inf","-inf"])", R"(=[1.5,"nan","inf","-inf"])"},
       {"pred", "[1.5,null]", "invalid type: null, expected " + tagged},
       {"coef", "[null,[0.5,2]]", "=[null,[0.5,2.0]]"},
       {"coef", R"([[0.5,"nan"]])", R"(invalid type: string "nan", expected f64)"},
       // A coefficient not available is written as null and read back so.
       {"coef", "[[0.5,null]]", "=[[0.5,null]]"},
       {"support_coef", R"([null,[1,"inf"]])", R"(=[null,[1.0,"inf"]])"},
       {"support_coef", "null",
        "invalid type: null, expected a sequence of nulls or sequences of numbers or tags at line 1 column {end}"},
       {"drift", "[true,false]", "=[true,false]"},
       {"drift", "[1]", "invalid type: integer `1`, expected a boolean"},
       {"reason", "[0,255]", "=[0,255]"},
       {"reason", "[256]", "invalid value: integer `256`, expected u8"},
       {"reason", "[-1]", "invalid value: integer `-1`, expected u8"},
       {"reason", "[1.5]", "invalid type: floating point `1.5`, expected u8"},
       {"settled", "null", "invalid type: null, expected " + kSeqText + " at line 1 column {end}"}});
  // n_eff is required and yet takes null: the key must be present, but its value may say that
  // there is none. n_kish takes null and may also be left out of an object.
  check_alone<Gram>(
      kGramKeys, Gram{},
      {{"group", "null", "=null"},
       {"group", "5", "invalid type: integer `5`, expected a string"},
       {"n_kish", "null", "=null"},
       // Report rows write "not available" as null.
       {"n_eff", "null", "=null"},
       {"means", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
       {"means", R"(["nan"])", R"(invalid type: string "nan", expected f64)"},
       {"target_n_kish", "[1,null,2]", "=[1.0,null,2.0]"},
       {"k", "-1", "invalid value: integer `-1`, expected usize at line 1 column {end}"},
       {"k", R"("2")", R"(invalid type: string "2", expected usize at line 1 column {end})"},
       {"targets", "[0,1]", "=[0,1]"},
       {"lags", "null", "="}});
  check_alone<PairRow>(kPairKeys, PairRow{},
                       {{"split_at", "null", "=null"},
                        {"bin_edges", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
                        {"corr", R"("nan")", R"(invalid type: string "nan", )" + f64},
                        {"feature", "5", "invalid type: integer `5`, expected a string at line 1 column {end}"},
                        {"bin_n", "[3,2.5]", "=[3.0,2.5]"}});
  // A pair row of the twelve leading fields: every later one at its default.
  const std::string twelve = R"(["x","y",1,1,0,1,0,1,0,0.5,0.5,2])";
  Result<PairRow> row = codec::record_from_json<PairRow>(twelve);
  ASSERT_TRUE(row.ok()) << row.error().message;
  // The defaulted numbers are NaN and not zero, so a statistic that was not given cannot be
  // mistaken for one that came out as 0. They are compared by bits, as == would fail for NaN.
  for (double v : {row->n_serial, row->t_serial, row->phi_x, row->phi_y, row->split_gain, row->split_at,
                   row->split_gain_t}) {
    EXPECT_EQ(bits(v), bits(kNan));
  }
  EXPECT_TRUE(row->bin_n.empty() && row->lagcorr_yx.empty());
}

}  // namespace
}  // namespace kestrune::bank
