// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "codec/json_reader.h"
#include "codec/json_value.h"
#include "core/cov/ewcov_model_record.h"
#include "core/detectors/detector_records.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/learner_records.h"
#include "core/marginal/marginal_records.h"
#include "core/regression/regression_records.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// ---- editing a written record's text --------------------------------------

void put_json(std::string& out, const json::Value& v) {
  using K = json::Value::Kind;
  // The kind decides the spelling, so a number keeps the form it was parsed in: the integer 3
  // prints as 3 and reaches the record readers as an integer again. Rows about integers given to
  // f64 fields depend on that. The function appends to out and calls itself for nested values, so
  // one buffer collects the whole text.
  switch (v.kind) {
    case K::Null: out += "null"; break;
    case K::Bool: out += v.b ? "true" : "false"; break;
    // Integers have their own cases so that large ones keep their digits: 4294967295 in the solver
    // configurations comes back as the same ten digits, which a usize field accepts.
    case K::U64: out += fmt::format("{}", v.u); break;
    case K::I64: out += fmt::format("{}", v.i); break;
    // fmt prints the shortest form that reads back to the same double, so a whole value loses its
    // fraction (1.0 becomes 1) and 1e-6 becomes 1e-06. The columns expected from edited records
    // count these shorter spellings, not the ones record_to_json wrote.
    case K::F64: out += fmt::format("{}", v.f); break;
    // The text goes between single quotes with no escaping, so a string that holds a quote or a
    // backslash would not survive another parse. The records edited here hold plain words such as
    // 'fixed' or 'inf'.
    case K::String: out += "'" + v.s + "'"; break;
    case K::Bytes: break;  // never parsed from JSON
    case K::Array:
      out += '[';
      // Items keep their order, and the comma goes before each item but the first, so an empty
      // array prints as [] with no stray comma. A trailing comma would itself be a refusal and
      // would hide the one a row is after.
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        put_json(out, v.items[i]);
      }
      out += ']';
      break;
    case K::Object:
      out += '{';
      // Entries print in the order in which they were parsed. Both without and first need this:
      // the first leaves the remaining keys where they were, the second takes positions in the
      // text as field positions.
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (i > 0) out += ',';
        // A key is itself a json::Value, and its string member is printed directly. Keys parsed
        // from JSON text are strings, so no other kind has to be handled here.
        out += "'" + v.entries[i].first.s + "':";
        put_json(out, v.entries[i].second);
      }
      out += '}';
      break;
  }
}

// Turns row text, written with single quotes to stay legible inside C++ literals, into a value
// tree that the editing helpers can change. The text must be valid JSON once its quotes are
// converted; malformed rows are therefore written out by hand and do not pass through here.
json::Value parse(std::string_view text) {
  // The converted text is a named local declared before the reader, so it outlives the reader that
  // works on it.
  const std::string full = testing::quotes(text);
  json::Reader r(full);
  return r.parse_value();
}

// The record's map without the named keys.
std::string without(std::string_view text, std::vector<std::string_view> keys) {
  // Parsing and printing again also normalises the text, and the result is a fresh, mutable
  // string. That is why rows call this with an empty key list: a char array has no insert and a
  // const string refuses it, while the returned temporary takes .insert(1, "'key':value,") right
  // after the opening brace and lives until the end of the check_rows statement.
  json::Value v = parse(text);
  // Only the outermost map is searched, so a key of the same name inside a nested record stays. A
  // name that is not in the map is skipped without complaint, so a misspelt key in a row leaves
  // the record whole and the row then fails on its expected text.
  std::erase_if(v.entries, [&](const auto& e) { return std::find(keys.begin(), keys.end(), e.first.s) != keys.end(); });
  std::string out;
  put_json(out, v);
  return out;
}

// The record's first n field values as an array (the sequence form).
std::string first(std::string_view text, std::size_t n) {
  // The keys are dropped and the values keep their order, so the input must list its fields in the
  // record's declared order. For example, first(kLagMoments, 2) gives [2,[[0.5]]], and n = 0 gives
  // [].
  const json::Value v = parse(text);
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    // at() throws when n is larger than the number of entries, so a wrong count stops the test
    // instead of reading past the end. The count is of keys present in the text, which is smaller
    // than the record's field count when trailing fields were left out.
    put_json(out, v.entries.at(i).second);
  }
  return out + "]";
}

// Writes a record with the codec's own JSON writer and then puts the text into the rows'
// single-quote form. It can then be edited by without and first or used directly as a row, so rows
// about large records start from what the writer produces and not from a copy kept by hand.
template <class Rec>
std::string written(const Rec& rec) {
  std::string out = codec::record_to_json(rec);
  // Every double quote is replaced, including one inside a string value, so this suits records
  // whose strings hold neither kind of quote.
  for (char& c : out) {
    if (c == '"') c = '\'';
  }
  return out;
}


// ---- the lag block and the lag part of a snapshot --------------------------

constexpr char kLags[] =
    "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1]],'cyx':[[2]],'ring_x':[[1.5]],"
    "'ring_y':[[null,3]],'cross_lags':[1],'shared':true}";

// Eleven fields, of which the first nine must be present. The rows go through the forms a record
// can take (map, sequence, index keys, bytes) and then through wrong values at different depths.
// Most refusals are shared by JSON and the state file, and only the JSON one has a column.
TEST(ReadLagWindow, MarginalLagBlock) {
  using Lags = f::Opt<f::Record<core::marginal::MarginalLags>>;
  // What the full record reads back as. Fields of f64 come back with a fraction, so 1 is shown as
  // 1.0, while p, t and the lag lists are usize and stay 1. The null in ring_y survives as a
  // missing target.
  const std::string back =
      "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
      "'ring_y':[[null,3.0]],'cross_lags':[1],'shared':true}";
  // The same record with its last two fields absent: cross_lags falls back to null and shared to
  // false. Leaving both keys out, giving cross_lags as null, and the sequence of nine values are
  // all expected to end here.
  const std::string plain =
      "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
      "'ring_y':[[null,3.0]],'cross_lags':null,'shared':false}";
  // The complete sequence form, 66 characters long with its closing bracket at column 66. The rows
  // below build longer sequences from it, so their expected columns follow from this length.
  const std::string eleven = first(kLags, 11);
  // Drops the closing bracket and appends a twelfth value. The comma takes column 66 and the extra
  // 0 lands on column 67, where JSON reports trailing characters; the state file knows its array
  // length in advance and reports a wrong length without a place.
  const std::string twelve = eleven.substr(0, eleven.size() - 1) + ",0]";
  // The columns can be worked out from the text. A missing field is reported at the closing brace:
  // the full record has 145 characters, ring_y with its comma takes 20, hence 1:125. When several
  // are missing, the first in field order is named, so p and not lags. A duplicate is reported at
  // the closing quote of the second key, column 10 in {'p':1,'p':2}. A wrong number is reported at
  // its last character, so -1 after {'p': gives column 7.
  check_rows<Lags>(
      "lag",
      {
          {Src::B, "null", "null"},
          {Src::J, " \n null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nulx", "expected ident at line 1 column 4"},
          {Src::B, kLags, back},
          {Src::B,
           "{'shared':true,'cross_lags':[1],'ring_y':[[null,3]],'ring_x':[[1.5]],'cyx':[[2]],'cxy':[[1]],'cxx':[[0.25]],"
           "'cyy':[[0.5]],'lags':[1],'t':1,'p':1}",
           back},
          {Src::B, without(kLags, {"cross_lags", "shared"}), plain},
          {Src::B, without(kLags, {"cross_lags", "shared"}).insert(1, "'cross_lags':null,"), plain},
          {Src::B, without(kLags, {"ring_y"}), "missing field `ring_y`", "1:125"},
          {Src::B, without(kLags, {"p", "lags"}), "missing field `p`", "1:128"},
          {Src::B, "{'p':1,'p':2}", "duplicate field `p`", "1:10"},
          {Src::B, first(kLags, 9), plain},
          {Src::B, first(kLags, 10),
           "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
           "'ring_y':[[null,3.0]],'cross_lags':[1],'shared':false}"},
          {Src::B, first(kLags, 8), "invalid length 8, expected struct MarginalLags with 11 elements", "1:46"},
          {Src::B, "[]", "invalid length 0, expected struct MarginalLags with 11 elements", "1:2"},
          {Src::J, twelve, "trailing characters at line 1 column 67"},
          {Src::J, eleven.substr(0, eleven.size() - 1) + ",]", "trailing comma at line 1 column 67"},
          {Src::M, twelve, "array had incorrect length, expected 11"},
          // A feature row holds numbers only; a target row may miss a value.
          {Src::J, without(kLags, {"ring_x"}).insert(1, "'ring_x':[[1.5,null]],"), "invalid type: null, expected f64 at line 1 column 20"},
          {Src::M, without(kLags, {"ring_x"}).insert(1, "'ring_x':[[1.5,null]],"), "invalid type: unit value, expected f64"},
          {Src::J, without(kLags, {"cxy"}).insert(1, "'cxy':[[null]],"), "invalid type: null, expected f64 at line 1 column 13"},
          {Src::J, without(kLags, {"cyy"}).insert(1, "'cyy':[['inf']],"), "invalid type: string \"inf\", expected f64 at line 1 column 14"},
          {Src::J, without(kLags, {"ring_x"}).insert(1, "'ring_x':null,"), "invalid type: null, expected a sequence at line 1 column 14"},
          {Src::J, without(kLags, {"ring_y"}).insert(1, "'ring_y':[null],"), "invalid type: null, expected a sequence at line 1 column 15"},
          {Src::M, without(kLags, {"ring_y"}).insert(1, "'ring_y':[null],"), "invalid type: unit value, expected a sequence"},
          {Src::B, without(kLags, {"p"}).insert(1, "'p':3.5,"), "invalid type: floating point `3.5`, expected usize", "1:8"},
          {Src::B, without(kLags, {"p"}).insert(1, "'p':-1,"), "invalid value: integer `-1`, expected usize", "1:7"},
          {Src::B, without(kLags, {"lags"}).insert(1, "'lags':[-2],"), "invalid value: integer `-2`, expected usize", "1:11"},
          {Src::B, without(kLags, {"cross_lags"}).insert(1, "'cross_lags':[0.5],"), "invalid type: floating point `0.5`, expected usize", "1:18"},
          {Src::B, without(kLags, {"shared"}).insert(1, "'shared':1,"), "invalid type: integer `1`, expected a boolean", "1:11"},
          // Unknown keys are passed over whatever they hold; lengths and their
          // agreement with p, t and lags are the restore's business.
          {Src::B, without(kLags, {"cyy"}).insert(1, "'comoments':[[1,[2]],{}],'cyy':[[1,2,3],[]],"),
           "{'p':1,'t':1,'lags':[1],'cyy':[[1.0,2.0,3.0],[]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
           "'ring_y':[[null,3.0]],'cross_lags':[1],'shared':true}"},
          // Index keys 0 to 10, 11 skipped; a key written as bytes.
          {Src::M,
           "{'#0':1,'#1':1,'#2':[1],'#3':[],'#4':[],'#5':[],'#6':[],'%c4 06 72 69 6e 67 5f 78':[[2]],'#8':[],'#10':true,"
           "'#11':[1]}",
           "{'p':1,'t':1,'lags':[1],'cyy':[],'cxx':[],'cxy':[],'cyx':[],'ring_x':[[2.0]],'ring_y':[],'cross_lags':null,"
           "'shared':true}"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct MarginalLags with 11 elements"},
          {Src::M, "'%c4 02 01 01'", "invalid length 2, expected struct MarginalLags with 11 elements"},
          {Src::M, "'%c4 03 01 01 07'", "invalid type: integer `7`, expected a sequence"},
          {Src::B, "'lags'", "invalid type: string \"lags\", expected struct MarginalLags", "1:6"},
          {Src::B, "5", "invalid type: integer `5`, expected struct MarginalLags", "1:1"},
      });
}

// Holds five fields in record order, since first turns positions into fields. The row of cxx has
// two values while the others have one, which shows that widths are not compared while reading.
constexpr char kLagMoments[] = "{'p':2,'cyy':[[0.5]],'cxx':[[1,2]],'cxy':[[3]],'cyx':[[4]]}";

// Unlike the lag block, this record has no field that may be absent: four values are refused as a
// sequence, and a map without p is refused as well.
TEST(ReadLagWindow, LagMoments) {
  using Lag = f::Opt<f::Record<core::marginal::LagMoments>>;
  // p stays an integer, and the whole numbers inside the matrices gain a fraction because they are
  // read as f64.
  const std::string back = "{'p':2,'cyy':[[0.5]],'cxx':[[1.0,2.0]],'cxy':[[3.0]],'cyx':[[4.0]]}";
  // An unknown key is passed over with its whole value, whether it is the name lags holding a
  // nested array or the index 5 holding a map; valid indices here are 0 to 4. A bytes value is
  // read as a sequence of small integers: two bytes 2 and 5 give p = 2 and then offer 5 where cyy
  // needs a sequence, so the type refusal comes before the length one.
  check_rows<Lag>(
      "lag of a snapshot",
      {
          {Src::B, "null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nulL", "expected ident at line 1 column 4"},
          {Src::B, kLagMoments, back},
          {Src::B, "{'cyx':[[4]],'cxy':[[3]],'cxx':[[1,2]],'cyy':[[0.5]],'p':2}", back},
          {Src::B, without(kLagMoments, {"p"}), "missing field `p`", "1:53"},
          {Src::B, without(kLagMoments, {"cxx", "cyx"}), "missing field `cxx`", "1:33"},
          {Src::B, "{'p':2,'cyy':[],'cyy':[]}", "duplicate field `cyy`", "1:21"},
          {Src::B, first(kLagMoments, 4), "invalid length 4, expected struct LagMoments with 5 elements", "1:25"},
          {Src::B, "[]", "invalid length 0, expected struct LagMoments with 5 elements", "1:2"},
          {Src::J, "[2,[],[],[],[],[]]", "trailing characters at line 1 column 16"},
          {Src::J, "[2,[],[],[],[],]", "trailing comma at line 1 column 16"},
          {Src::M, "[2,[],[],[],[],[]]", "array had incorrect length, expected 5"},
          {Src::B, without(kLagMoments, {"p"}).insert(1, "'lags':[1,[2]],'p':2,"), back},
          {Src::M, "{'#0':2,'#1':[],'#2':[],'#3':[],'#4':[[1]],'#5':{'x':[]}}", "{'p':2,'cyy':[],'cxx':[],'cxy':[],'cyx':[[1.0]]}"},
          {Src::J, without(kLagMoments, {"cxx"}).insert(1, "'cxx':[[null]],"), "invalid type: null, expected f64 at line 1 column 13"},
          {Src::M, without(kLagMoments, {"cxx"}).insert(1, "'cxx':[[null]],"), "invalid type: unit value, expected f64"},
          {Src::B, "{'p':-1}", "invalid value: integer `-1`, expected usize", "1:7"},
          {Src::B, "{'p':1.5}", "invalid type: floating point `1.5`, expected usize", "1:8"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct LagMoments with 5 elements"},
          {Src::M, "'%c4 01 02'", "invalid length 1, expected struct LagMoments with 5 elements"},
          {Src::M, "'%c4 02 02 05'", "invalid type: integer `5`, expected a sequence"},
          {Src::B, "true", "invalid type: boolean `true`, expected struct LagMoments", "1:4"},
      });
}

// ---- bins: the options, the binned state and its histogram ------------------

constexpr char kBinCfg[] = "{'n_bins':8,'edges':[[0,1]],'rule':'fixed','warm_rows':50,'budget_mib':2.5}";
// Ten fields in record order. The last number in off is 2 while w, mean and m2 hold one value
// each, and the rows still expect the text to read: agreement between these lengths is not checked
// at this stage.
constexpr char kBins[] =
    "{'p':1,'n_targets':1,'edges':[[0,1]],'off':[0,2],'w':[1],'mean':[2],'m2':[0],'scale':1,'empty':false,'mean_lo':[0.5]}";

// Three records that nest: the options, the binned state, and the histogram that the state may
// hold under hist. Each is also read alone, so a failure shows which level changed.
TEST(ReadLagWindow, BinOptionsAndBinnedState) {
  using Cfg = f::Opt<f::Record<core::marginal::BinCfg>>;
  // Two optional fields that are written differently: an absent edges is written as null, an
  // absent budget_mib is left out of the text. The first four positions are required in a
  // sequence, so [8,null,'fixed',50] reads and three values do not. A repeated key is refused even
  // when both values are null, because having been seen counts and not the value. The rule is
  // matched by exact spelling or, in the state file, by variant index: 1 is fixed and 2 is out of
  // range.
  check_rows<Cfg>(
      "bins of the configuration",
      {
          {Src::B, "null", "null"},
          {Src::B, kBinCfg, "{'n_bins':8,'edges':[[0.0,1.0]],'rule':'fixed','warm_rows':50,'budget_mib':2.5}"},
          {Src::B, "{'n_bins':8,'rule':'quantile','warm_rows':50}", "{'n_bins':8,'edges':null,'rule':'quantile','warm_rows':50}"},
          {Src::B, "{'n_bins':8,'rule':'quantile','warm_rows':50,'budget_mib':null}", "{'n_bins':8,'edges':null,'rule':'quantile','warm_rows':50}"},
          {Src::B, without(kBinCfg, {"rule"}), "missing field `rule`", "1:60"},
          {Src::B, without(kBinCfg, {"n_bins", "rule"}), "missing field `n_bins`", "1:49"},
          {Src::B, "{'budget_mib':null,'budget_mib':null}", "duplicate field `budget_mib`", "1:31"},
          {Src::B, first(kBinCfg, 4), "{'n_bins':8,'edges':[[0.0,1.0]],'rule':'fixed','warm_rows':50}"},
          {Src::B, first(kBinCfg, 3), "invalid length 3, expected struct BinCfg with 5 elements", "1:19"},
          {Src::B, "[8,null,'fixed',50]", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::J, "[8,null,'fixed',50,null,1]", "trailing characters at line 1 column 25"},
          {Src::M, "[8,null,'fixed',50,null,1]", "array had incorrect length, expected 5"},
          {Src::B, "{'x':{'n_bins':[1,{}]},'n_bins':8,'rule':'fixed','warm_rows':50}", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::M, "{'#9':[1],'#0':8,'#2':1,'#3':50}", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::B, "{'n_bins':8.0}", "invalid type: floating point `8.0`, expected usize", "1:13"},
          {Src::B, "{'n_bins':-8}", "invalid value: integer `-8`, expected usize", "1:12"},
          {Src::J, "{'n_bins':8,'edges':[[null]]}", "invalid type: null, expected f64 at line 1 column 26"},
          {Src::M, "{'n_bins':8,'edges':[[null]]}", "invalid type: unit value, expected f64"},
          {Src::J, "{'n_bins':8,'edges':[['inf']]}", "invalid type: string \"inf\", expected f64 at line 1 column 27"},
          {Src::B, "{'n_bins':8,'rule':'Fixed','warm_rows':50}", "unknown variant `Fixed`, expected `quantile` or `fixed`", "1:26"},
          {Src::B, "{'n_bins':8,'rule':'fixe','warm_rows':50}", "unknown variant `fixe`, expected `quantile` or `fixed`", "1:25"},
          {Src::M, "{'n_bins':8,'rule':'%c4 05 66 69 78 65 64','warm_rows':50}", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::M, "{'n_bins':8,'rule':2,'warm_rows':50}", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {Src::M, "'%c4 01 08'", "invalid length 1, expected struct BinCfg with 5 elements"},
          {Src::M, "'%c4 02 08 00'", "invalid type: integer `0`, expected option"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct BinCfg with 5 elements"},
          {Src::B, "3", "invalid type: integer `3`, expected struct BinCfg", "1:1"},
      });
  using Binned = f::Opt<f::Record<core::marginal::Binned>>;
  // By key, hist may be left out and becomes null, while held and pending_lam must be present. The
  // sequence form needs all three values, so [null,[]] is refused with length 2. A held row may
  // have a null in y, as a target may be missing. When a byte stands where hist is due, the
  // refusal asks for an option and not for the histogram's type.
  check_rows<Binned>(
      "binned state",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'held':[],'pending_lam':1}", "{'hist':null,'held':[],'pending_lam':1.0}"},
          {Src::B, std::string("{'hist':") + kBins + ",'held':[{'x':[1],'y':[null],'lam':1,'w':2}],'pending_lam':0.5}", "{'hist':{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[0.5]},'held':[{'x':[1.0],'y':[null],'lam':1.0,'w':2.0}],'pending_lam':0.5}"},
          {Src::B, "{'held':[]}", "missing field `pending_lam`", "1:11"},
          {Src::B, "{'pending_lam':1}", "missing field `held`", "1:17"},
          {Src::B, "{'hist':null,'hist':null}", "duplicate field `hist`", "1:19"},
          {Src::B, "[null,[]]", "invalid length 2, expected struct Binned with 3 elements", "1:9"},
          {Src::B, "[null,[],2]", "{'hist':null,'held':[],'pending_lam':2.0}"},
          {Src::J, "{'pending_lam':null,'held':[]}", "invalid type: null, expected f64 at line 1 column 19"},
          {Src::M, "{'pending_lam':null,'held':[]}", "invalid type: unit value, expected f64"},
          {Src::B, "{'x':[[{}]],'held':[],'pending_lam':1}", "{'hist':null,'held':[],'pending_lam':1.0}"},
          {Src::M, "{'#3':{'a':1},'#1':[],'#2':1}", "{'hist':null,'held':[],'pending_lam':1.0}"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected option"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Binned with 3 elements"},
      });
  using Hist = f::Opt<f::Record<core::marginal::MarginalBins>>;
  // mean_lo is the one field that may be absent, and it becomes an empty list, not null. Field
  // names must match whole and in case: 'W', 'mean_l' and 'mean_lo2' are passed over as unknown
  // and do not fill w or mean_lo. In the state file index 9 is mean_lo, and index 12 lies outside
  // the ten fields and is skipped.
  check_rows<Hist>(
      "histogram",
      {
          {Src::B, kBins, "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[0.5]}"},
          {Src::B, without(kBins, {"mean_lo"}), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[]}"},
          {Src::B, first(kBins, 9), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[]}"},
          {Src::B, without(kBins, {"scale"}), "missing field `scale`", "1:107"},
          {Src::B, first(kBins, 7), "invalid length 7, expected struct MarginalBins with 10 elements", "1:31"},
          {Src::B, without(kBins, {"w", "m2"}).insert(1, "'W':[5],'mean_l':[1],'mean_lo2':[1],'w':[1],'m2':[0],"), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[0.5]}"},
          {Src::M, without(kBins, {"mean_lo"}).insert(1, "'#9':[3],'#12':[4],"), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[3.0]}"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct MarginalBins with 10 elements"},
          {Src::M, "'%c4 02 01 01'", "invalid length 2, expected struct MarginalBins with 10 elements"},
          {Src::M, "'%c4 03 01 01 02'", "invalid type: integer `2`, expected a sequence"},
      });
}

// ---- coefficient bounds ------------------------------------------------------

TEST(ReadLagWindow, CoefficientBounds) {
  using Bounds = f::Opt<f::Record<core::Constraint>>;
  // An absent sum reads as null by key, but a sequence of two is refused with length 2, so the
  // null has to be written out there. lo with two values and hi with three are accepted together,
  // as their lengths are not compared here. The words 'inf' and '-inf' are taken inside lo and hi,
  // whereas sum is a plain f64 and refuses them.
  check_rows<Bounds>(
      "constraint",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'lo':[],'hi':[]}", "{'lo':[],'hi':[],'sum':null}"},
          {Src::B, "{'lo':[],'hi':[],'sum':null}", "{'lo':[],'hi':[],'sum':null}"},
          {Src::B, "{'lo':[-1,0],'hi':[1,2,3],'sum':1}", "{'lo':[-1.0,0.0],'hi':[1.0,2.0,3.0],'sum':1.0}"},
          {Src::B, "{'hi':[],'sum':1}", "missing field `lo`", "1:17"},
          {Src::B, "{'sum':1}", "missing field `lo`", "1:9"},
          {Src::B, "[[],[]]", "invalid length 2, expected struct Constraint with 3 elements", "1:7"},
          {Src::B, "[[],[],null]", "{'lo':[],'hi':[],'sum':null}"},
          {Src::J, "[[],[],null,1]", "trailing characters at line 1 column 13"},
          {Src::M, "[[],[],null,1]", "array had incorrect length, expected 3"},
          {Src::B, "{'sum':null,'sum':null}", "duplicate field `sum`", "1:17"},
          {Src::B, "{'sum':1,'sum':2}", "duplicate field `sum`", "1:14"},
          {Src::B, "{'z':{'lo':[]},'lo':[1],'hi':[2]}", "{'lo':[1.0],'hi':[2.0],'sum':null}"},
          {Src::M, "{'#7':[[]],'#0':[1],'#1':[2],'#2':3}", "{'lo':[1.0],'hi':[2.0],'sum':3.0}"},
          // Bounds are tagged floats: an unbounded side is exported as a word and
          // reads back, null does not.
          {Src::J, "{'lo':[null],'hi':[]}", "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 11"},
          {Src::M, "{'lo':[null],'hi':[]}", "invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
          {Src::B, "{'lo':['-inf'],'hi':['inf'],'sum':0}", "{'lo':['-inf'],'hi':['inf'],'sum':0.0}"},
          // A word where a plain number stands is the wrong marker in the state file.
          {Src::J, "{'lo':[],'hi':[],'sum':'inf'}", "invalid type: string \"inf\", expected f64 at line 1 column 28"},
          {Src::M, "{'lo':[],'hi':[],'sum':'inf'}", "wrong msgpack marker FixStr(3)"},
          {Src::M, "'%c4 01 05'", "invalid type: integer `5`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Constraint with 3 elements"},
          {Src::B, "'lo'", "invalid type: string \"lo\", expected struct Constraint", "1:4"},
      });
}

// ---- the correlation monitor -------------------------------------------------

constexpr char kMonitor[] = "{'level':[1],'scale':[2],'rows':[[1,2],[3]],'mean':[0.5],'m2':[0],'cross':[4]}";

// Six required lists with no defaults. The refusals name the struct Monitoring although the C++
// type is CorrChangeMonitoring: the text comes from the stored format, so renaming the C++ type
// must not change it.
TEST(ReadLagWindow, CorrelationMonitor) {
  using Monitor = f::Opt<f::Record<core::CorrChangeMonitoring>>;
  // An index and a name can mean the same field: index 3 followed by 'mean' is refused as a
  // duplicate. A key written with MessagePack's signed marker d0 is refused even for the value 0,
  // although the plain index 0 works. Bytes may stand for a list of numbers, so bytes 1 and 2 fill
  // level with 1.0 and 2.0; in rows the same bytes fail, because each element there must itself be
  // a list.
  check_rows<Monitor>(
      "monitoring",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'level':[],'scale':[],'rows':[],'mean':[],'m2':[],'cross':[]}", "{'level':[],'scale':[],'rows':[],'mean':[],'m2':[],'cross':[]}"},
          {Src::B, kMonitor, "{'level':[1.0],'scale':[2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::B, without(kMonitor, {"level", "cross"}), "missing field `level`", "1:54"},
          {Src::B, without(kMonitor, {"m2"}), "missing field `m2`", "1:69"},
          {Src::B, "{'mean':[],'mean':[]}", "duplicate field `mean`", "1:17"},
          {Src::M, "{'#3':[],'mean':[]}", "duplicate field `mean`"},
          {Src::M, "{'#5':[1],'#6':{'a':[]},'#0':[],'#1':[],'#2':[],'#3':[],'#4':[]}", "{'level':[],'scale':[],'rows':[],'mean':[],'m2':[],'cross':[1.0]}"},
          {Src::M, "{'%d0 00':[]}", "invalid type: integer `0`, expected field identifier"},
          {Src::B, without(kMonitor, {"level"}).insert(1, "'levels':{'a':[{}]},'level':[1],"), "{'level':[1.0],'scale':[2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::B, first(kMonitor, 5), "invalid length 5, expected struct Monitoring with 6 elements", "1:31"},
          {Src::J, "[[],[],[],[],[],[],[]]", "trailing characters at line 1 column 20"},
          {Src::M, "[[],[],[],[],[],[],[]]", "array had incorrect length, expected 6"},
          {Src::J, "{'level':[null]}", "invalid type: null, expected f64 at line 1 column 14"},
          {Src::M, "{'level':[null]}", "invalid type: unit value, expected f64"},
          {Src::J, "{'level':['inf']}", "invalid type: string \"inf\", expected f64 at line 1 column 15"},
          {Src::J, "{'level':null}", "invalid type: null, expected a sequence at line 1 column 13"},
          {Src::M, "{'level':null}", "invalid type: unit value, expected a sequence"},
          {Src::M, without(kMonitor, {"level"}).insert(1, "'level':'%c4 02 01 02',"), "{'level':[1.0,2.0],'scale':[2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::M, without(kMonitor, {"rows"}).insert(1, "'rows':'%c4 02 01 02',"), "invalid type: integer `1`, expected a sequence"},
          {Src::M, "'%c4 02 09 01'", "invalid type: integer `9`, expected a sequence"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Monitoring with 6 elements"},
          {Src::M, "'%c1'", "wrong msgpack marker Reserved"},
          {Src::B, "1.5", "invalid type: floating point `1.5`, expected struct Monitoring", "1:3"},
      });
}

// ---- windows and their snapshot rings ---------------------------------------

constexpr char kSnaps[] = "{'window':3,'every':2,'since':1,'ring':[[0.5,{'n_eff':1,'classes':[]}]]}";

// A window is a clock together with its snapshots, and the ring holds pairs of a number and a
// snapshot of the model. ClassMoments serves as the model because its snapshot is small, with two
// fields, so the nested text stays short.
TEST(ReadLagWindow, WindowsAndRings) {
  using Win = f::Opt<f::Record<core::Windowed<core::ClassMoments>>>;
  // The nested record is put in as text, so the same 72 characters of kSnaps can be used under a
  // key, under an index or in a sequence, and the expected columns follow from that length.
  const std::string win = std::string("{'clock':5,'snaps':") + kSnaps + "}";
  // Both fields are required, and clock is asked for first, so a window that has snaps alone names
  // clock: 9 characters, the 72 of kSnaps and the brace give 1:82. In [5,...,1] the surplus 1
  // stands at column 77, after 3 + 72 + 1 characters. A null for snaps is refused with the name of
  // the inner record, since snaps is not optional.
  check_rows<Win>(
      "win",
      {
          {Src::B, "null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nulx", "expected ident at line 1 column 4"},
          {Src::B, win, "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::B, std::string("{'snaps':") + kSnaps + ",'extra':[{'clock':1}],'clock':5}", "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::M, std::string("{'#1':") + kSnaps + ",'#7':[1],'#0':5}", "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::B, "{}", "missing field `clock`", "1:2"},
          {Src::B, std::string("{'snaps':") + kSnaps + "}", "missing field `clock`", "1:82"},
          {Src::B, "{'clock':5}", "missing field `snaps`", "1:11"},
          {Src::B, "{'clock':5,'clock':6}", "duplicate field `clock`", "1:18"},
          {Src::B, "[]", "invalid length 0, expected struct Windowed with 2 elements", "1:2"},
          {Src::B, "[5]", "invalid length 1, expected struct Windowed with 2 elements", "1:3"},
          {Src::B, std::string("[5,") + kSnaps + "]", "{'clock':5.0,'snaps':{'window':3.0,'every':2,'since':1,'ring':[[0.5,{'n_eff':1.0,'classes':[]}]]}}"},
          {Src::J, std::string("[5,") + kSnaps + ",1]", "trailing characters at line 1 column 77"},
          {Src::M, std::string("[5,") + kSnaps + ",1]", "array had incorrect length, expected 2"},
          {Src::J, "{'clock':null}", "invalid type: null, expected f64 at line 1 column 13"},
          {Src::M, "{'clock':null}", "invalid type: unit value, expected f64"},
          {Src::J, "{'clock':'inf'}", "invalid type: string \"inf\", expected f64 at line 1 column 14"},
          {Src::J, "{'clock':1,'snaps':null}", "invalid type: null, expected struct Snapshots at line 1 column 23"},
          {Src::M, "{'clock':1,'snaps':null}", "invalid type: unit value, expected struct Snapshots"},
          {Src::M, "'%c4 01 07'", "invalid length 1, expected struct Windowed with 2 elements"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Windowed with 2 elements"},
          {Src::M, "'%c4 02 07 09'", "invalid type: integer `9`, expected struct Snapshots"},
          {Src::B, "'win'", "invalid type: string \"win\", expected struct Windowed", "1:5"},
          {Src::M, "{'%a0':1}", "missing field `clock`"},
          {Src::M, "{'%d0 00':1}", "invalid type: integer `0`, expected field identifier"},
      });
  using Snaps = f::Record<core::Snapshots<core::ClassMoments>>;
  // Reading keeps what it is given: a window of 0 is accepted, and ring entries that begin with 2
  // and then 1 come back in that order, unsorted. A snapshot inside the ring may itself be a
  // sequence, so [1,[0.5,[]]] becomes n_eff 0.5 with no classes. An entry must be a pair, and one
  // with a single value is refused as a tuple of the wrong size, at its closing bracket in column
  // 43.
  check_rows<Snaps>(
      "snaps",
      {
          {Src::B, "{'window':0,'every':1,'since':9,'ring':[]}", "{'window':0.0,'every':1,'since':9,'ring':[]}"},
          {Src::B, "{'window':3,'every':1,'since':9,'ring':[[2,{'n_eff':1,'classes':[]}],[1,[0.5,[]]]]}", "{'window':3.0,'every':1,'since':9,'ring':[[2.0,{'n_eff':1.0,'classes':[]}],[1.0,{'n_eff':0.5,'classes':[]}]]}"},
          {Src::B, "{'window':3,'every':1,'since':9}", "missing field `ring`", "1:32"},
          {Src::B, "{'window':3,'ring':[]}", "missing field `every`", "1:22"},
          {Src::B, "{}", "missing field `window`", "1:2"},
          {Src::B, "{'ring':[],'ring':[]}", "duplicate field `ring`", "1:17"},
          {Src::M, "{'#3':[],'#0':1,'#1':2,'#2':3,'#4':{}}", "{'window':1.0,'every':2,'since':3,'ring':[]}"},
          // Keys as bytes, and a text key that is not UTF-8 (matches nothing).
          {Src::M, "{'%c4 04 72 69 6e 67':[],'%a5 77 69 6e 64 ff':7,'%c4 05 65 76 65 72 79':2,'#0':1,'#2':3}",
           "{'window':1.0,'every':2,'since':3,'ring':[]}"},
          {Src::B, "{'window':3,'every':-1}", "invalid value: integer `-1`, expected usize", "1:22"},
          {Src::B, "{'window':3,'every':1.5}", "invalid type: floating point `1.5`, expected usize", "1:23"},
          {Src::B, "[3,1,2]", "invalid length 3, expected struct Snapshots with 4 elements", "1:7"},
          {Src::B, "{'window':3,'every':1,'since':9,'ring':[[2]]}", "invalid length 1, expected a tuple of size 2", "1:43"},
          {Src::M, "'%c4 03 01 02 03'", "invalid length 3, expected struct Snapshots with 4 elements"},
          {Src::M, "'%c4 04 01 02 03 04'", "invalid type: integer `4`, expected a sequence"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Snapshots with 4 elements"},
      });
}

// ---- values that may be absent -----------------------------------------------

TEST(ReadLagWindow, OptionalValues) {
  using Clock = f::Opt<core::form::ClockInstantForm>;
  // A clock is a map with exactly one key that names its kind, F64 or Ns, or null when there is
  // none. F64 takes an integer and shows it as 3.0; Ns takes no fraction, and 9223372036854775808
  // is refused because it is one more than the largest i64. In JSON a second key is refused at the
  // comma, column 11, where the closing brace was due. The state file may also pick the kind by
  // index, 0 or 1, but an index without a value is refused as a unit variant.
  check_rows<Clock>(
      "prev_clock",
      {
          {Src::B, "null", "null"},
          {Src::J, "\t\r\n null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nan", "expected ident at line 1 column 2"},
          {Src::B, "{'F64':12.5}", "{'F64':12.5}"},
          {Src::B, "{'F64':3}", "{'F64':3.0}"},
          {Src::B, "{'Ns':-5}", "{'Ns':-5}"},
          {Src::B, "{'Ns':5000}", "{'Ns':5000}"},
          {Src::B, "{'Ns':1.5}", "invalid type: floating point `1.5`, expected i64", "1:9"},
          {Src::B, "{'Ns':9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64", "1:25"},
          {Src::J, "{}", "expected value at line 1 column 2"},
          {Src::M, "{}", "array had incorrect length, expected 0"},
          {Src::J, "{'F64':1.0,'Ns':2}", "expected value at line 1 column 11"},
          {Src::M, "{'F64':1.0,'Ns':2}", "array had incorrect length, expected 2"},
          {Src::B, "'F64'", "invalid type: unit variant, expected newtype variant", "1:5"},
          {Src::B, "'Secs'", "unknown variant `Secs`, expected `F64` or `Ns`", "1:6"},
          {Src::B, "{'Secs':1}", "unknown variant `Secs`, expected `F64` or `Ns`", "1:7"},
          {Src::J, "{1:2}", "key must be a string at line 1 column 2"},
          {Src::J, "{'F64' 1}", "expected `:` at line 1 column 8"},
          {Src::J, "{'F64':1", "EOF while parsing an object at line 1 column 8"},
          {Src::J, "{", "EOF while parsing an object at line 1 column 1"},
          {Src::J, "[1]", "expected value at line 1 column 1"},
          {Src::J, "true", "expected value at line 1 column 1"},
          {Src::J, "7", "expected value at line 1 column 1"},
          {Src::M, "{'#1':7}", "{'Ns':7}"},
          {Src::M, "{'#0':7}", "{'F64':7.0}"},
          {Src::M, "{'%c4 02 4e 73':7}", "{'Ns':7}"},
          {Src::M, "1", "invalid type: unit variant, expected newtype variant"},
          {Src::M, "2", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {Src::M, "1.5", "invalid type: floating point `1.5`, expected variant identifier"},
      });
  using Tm = f::Opt<f::Record<core::TargetMoments>>;
  // The optional wrapper takes null, also after a blank, and otherwise hands over to the record,
  // whose own refusals come through unchanged. A missing mean_lo becomes an empty list.
  check_rows<Tm>("tm", {
                           {Src::B, " null", "null"},
                           {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
                           {Src::B, "{}", "missing field `mean`", "1:2"},
                           {Src::B, "[]", "invalid length 0, expected struct TargetMoments with 4 elements", "1:2"},
                           {Src::B, "{'mean':[1],'var':[2],'q':[3]}", "{'mean':[1.0],'var':[2.0],'q':[3.0],'mean_lo':[]}"},
                       });
  using Pca = f::Opt<f::Record<core::Pca>>;
  // Text that starts like null must finish it: "nu" ends too early at column 2. A value of another
  // type, such as 0, is refused in the words of struct Pca and not of the optional wrapper.
  check_rows<Pca>("pca", {
                             {Src::B, "null", "null"},
                             {Src::J, "nu", "EOF while parsing a value at line 1 column 2"},
                             {Src::B, "{}", "missing field `eig`", "1:2"},
                             {Src::B, "0", "invalid type: integer `0`, expected struct Pca", "1:1"},
                             {Src::B, "{'eig':[1],'trace':1,'loadings':[1,0]}", "{'eig':[1.0],'trace':1.0,'loadings':[1.0,0.0]}"},
                         });
  using Scaler = f::Opt<core::form::ScalerForm>;
  // The scaler is stricter than the plain records. An unknown key is refused, at its closing
  // quote, and the numbers of means and variances must both equal k, which is checked once the
  // whole map has been read. So k = 3 with 2 means and 3 variances is refused at the closing
  // brace, column 39. An absent m_lo is allowed and reads as empty.
  check_rows<Scaler>("scaler", {
                                   {Src::B, "null", "null"},
                                   {Src::B, "{}", "missing field `k`", "1:2"},
                                   {Src::B, "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1]}", "{'k':2,'w_sum':1.0,'m':[0.0,1.0],'c':[1.0,1.0],'m_lo':[]}"},
                                   {Src::B, "{'k':3,'w_sum':1,'m':[0,1],'c':[1,1,1]}", "EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)", "1:39"},
                                   {Src::B, "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1,1]}", "EwDiag: state has the wrong shape (k = 2, 2 means, 3 variances)", "1:39"},
                                   {Src::B, "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1],'x':1}", "unknown field `x`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`", "1:40"},
                               });
}

// ---- the marginal model ---------------------------------------------------------

constexpr char kMarginalCfg[] = "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1]}";
// The eight required fields of a window snapshot of the marginal model. The two fields after them,
// rows and lag, are left out so that their defaults show in the results.
constexpr char kMoments[] = "{'w_sum':1,'wt':[1],'qt':[1],'my':[0],'syy':[0],'mx':[0],'sxx':[0],'sxy':[0]}";

// Reads the model state, then its configuration, then its window snapshot. The state is compared
// through a short summary and the two smaller records through their full text.
TEST(ReadLagWindow, MarginalModel) {
  // Joins the configuration text with the eight other required fields, which makes nine of
  // seventeen. Because the order is that of the record, first(marginal, 9) is a valid sequence
  // form and first(marginal, 8), which lacks sxy, is not.
  const std::string marginal = std::string("{'cfg':") + kMarginalCfg +
                               ",'w_sum':2,'wt':[2],'qt':[4],'my':[1],'syy':[0],'mx':[3],'sxx':[0],'sxy':[0.5]}";
  using State = f::Record<core::marginal::Marginal>;
  // Shows which optional parts are present and how long the lists are, in place of the whole
  // record. A wrong number inside a list would not show here; the rows for the single records
  // cover the values.
  const testing::Show<State> show = [](const core::marginal::Marginal& m) {
    return fmt::format("<w_sum {} sxy {} lag {} bins {} mx_lo {} my_lo {} runs {}/{} rows_t {} win {}>", m.w_sum,
                       m.sxy.size(), m.lag.has_value(), m.bins.has_value(), m.mx_lo.size(), m.my_lo.size(),
                       m.x_runs.x.size(), m.y_runs.x.size(), m.rows_t.size(), m.win.has_value());
  };
  // An absent optional part reads as an empty list or as no value, so the short text gives false
  // and 0 throughout. Index 16 sets the window and index 17, one past the last field, is skipped.
  // Giving x_runs one entry changes the summary from runs 0/0 to runs 1/0, and 'Wt' leaves wt
  // untouched because case counts.
  check_rows<State>(
      "marginal",
      {
          {Src::B, marginal, "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win false>"},
          {Src::B, first(marginal, 9), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win false>"},
          {Src::B, without(marginal, {"sxy"}), "missing field `sxy`", "1:142"},
          {Src::B, without(marginal, {"cfg", "w_sum"}), "missing field `cfg`", "1:69"},
          {Src::B, first(marginal, 8), "invalid length 8, expected struct Marginal with 17 elements", "1:96"},
          {Src::B, without(marginal, {"wt"}).insert(1, "'Wt':[9],'wt':[2],"), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win false>"},
          {Src::M, without(marginal, {}).insert(1, "'#16':{'clock':1,'snaps':{'window':1,'every':1,'since':0,'ring':[]}},'#17':{'a':1},"), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win true>"},
          {Src::B, without(marginal, {}).insert(1, "'lag':null,'bins':null,'rows_t':[3],'x_runs':{'x':[1],'start':[0]},"), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 1/0 rows_t 1 win false>"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct MarginalCfg"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Marginal with 17 elements"},
      },
      show);
  using Cfg = f::Record<core::marginal::MarginalCfg>;
  // The first four fields are required and the other seven have defaults: lags is empty,
  // feature_moments is per_target, and window and window_every are left out of the text when
  // unset. Index 5 with the value 2 picks the third name, bartlett, while 3 is out of range, and
  // index 8 with 1 picks shared. Names match in case also when they arrive as bytes. In the bytes
  // 1, 1, 2 the third falls on decay, which is why the refusal names that enum.
  check_rows<Cfg>(
      "cfg",
      {
          {Src::B, kMarginalCfg, "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':null,'bins':null,'cross_lags':null,'feature_moments':'per_target'}"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'window':30,"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':null,'bins':null,'cross_lags':null,'feature_moments':'per_target','window':30.0}"},
          {Src::B, without(kMarginalCfg, {"n_targets", "decay"}), "missing field `n_targets`", "1:34"},
          {Src::B, without(kMarginalCfg, {"min_periods"}), "missing field `min_periods`", "1:50"},
          {Src::B, first(kMarginalCfg, 3), "invalid length 3, expected struct MarginalCfg with 11 elements", "1:17"},
          {Src::B, "{'n_features':-1}", "invalid value: integer `-1`, expected usize", "1:16"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'lags':[1.5],"), "invalid type: floating point `1.5`, expected usize", "1:12"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'window_every':-1,"), "invalid value: integer `-1`, expected usize", "1:18"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'#5':2,'#8':1,'#10':4,'#11':[],"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':'bartlett','bins':null,'cross_lags':null,'feature_moments':'shared','window_every':4}"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'#5':3,"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'serial_rule':'%c4 08 62 61 72 74 6c 65 74 74',"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':'bartlett','bins':null,'cross_lags':null,'feature_moments':'per_target'}"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'serial_rule':'%c4 08 42 61 72 74 6c 65 74 74',"), "unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'feature_moments':'%c4 06 73 68 61 72 65 64',"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':null,'bins':null,'cross_lags':null,'feature_moments':'shared'}"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'feature_moments':'%c4 06 53 68 61 72 65 64',"), "unknown variant `Shared`, expected `per_target` or `shared`"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'feature_moments':'Shared',"), "unknown variant `Shared`, expected `per_target` or `shared`", "1:27"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'serial_rule':'Bartlett',"), "unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`", "1:25"},
          {Src::M, "'%c4 02 01 01'", "invalid length 2, expected struct MarginalCfg with 11 elements"},
          {Src::M, "'%c4 03 01 01 02'", "invalid type: integer `2`, expected enum Decay"},
      });
  using Snapshot = f::Record<core::marginal::MarginalMoments>;
  // rows and lag read as null when absent, by key and in the sequence of eight alike. Index 9
  // fills lag with a complete nested record and index 10 is passed over. A single byte is refused
  // for its length, because w_sum accepts the number 5; with a second byte the refusal moves to
  // wt, which needs a list.
  check_rows<Snapshot>(
      "snapshot",
      {
          {Src::B, kMoments, "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':null}"},
          {Src::B, first(kMoments, 8), "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':null}"},
          {Src::B, without(kMoments, {}).insert(1, "'lag':null,'rows':[1],"), "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':[1],'lag':null}"},
          {Src::B, without(kMoments, {"w_sum"}), "missing field `w_sum`", "1:67"},
          {Src::B, first(kMoments, 7), "invalid length 7, expected struct MarginalMoments with 10 elements", "1:27"},
          {Src::M, without(kMoments, {}).insert(1, "'#9':{'p':1,'cyy':[],'cxx':[],'cxy':[],'cyx':[]},'#10':1,"), "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':{'p':1,'cyy':[],'cxx':[],'cxy':[],'cyx':[]}}"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct MarginalMoments with 10 elements"},
          {Src::M, "'%c4 01 05'", "invalid length 1, expected struct MarginalMoments with 10 elements"},
          {Src::M, "'%c4 02 05 06'", "invalid type: integer `6`, expected a sequence"},
      });
}

// ---- the regression models -----------------------------------------------------

constexpr char kKalmanCfg[] =
    "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10],'q':null,'obs_var':null,"
    "'p0':1,'share_p':false,'min_periods':1,'revert_halflife':[5],'standardize':false}";

// Covers configurations, states and window snapshots of the Kalman, ridge, lasso, robust and class
// models. Apart from the Kalman configuration, which is typed out, the larger inputs come from
// default-built records passed through written. A changed default or a new leading field therefore
// moves the expected columns.
TEST(ReadLagWindow, RegressionModels) {
  using KCfg = f::Record<core::KalmanCfg>;
  // Defaults here are not always empty: an absent revert_halflife becomes ['inf'] and an absent
  // standardize becomes true. q and obs_var read as null when their keys are missing, but a
  // sequence that stops after q is refused with length 6, so obs_var must be written as null
  // there. Half-lives accept the word 'inf'; 'infinity' is refused in words of its own.
  check_rows<KCfg>(
      "kalman cfg",
      {
          {Src::B, kKalmanCfg, "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':[5.0],'standardize':false}"},
          {Src::B, without(kKalmanCfg, {"revert_halflife", "standardize"}), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':['inf'],'standardize':true}"},
          {Src::B, without(kKalmanCfg, {"q", "obs_var"}), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':[5.0],'standardize':false}"},
          {Src::B, without(kKalmanCfg, {"halflife"}), "missing field `halflife`", "1:177"},
          {Src::B, without(kKalmanCfg, {"halflife"}).insert(1, "'halflife':['inf',2],"), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':['inf',2.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':[5.0],'standardize':false}"},
          {Src::B, without(kKalmanCfg, {"halflife"}).insert(1, "'halflife':['infinity'],"), "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"infinity\"", "1:23"},
          {Src::B, first(kKalmanCfg, 10), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':['inf'],'standardize':true}"},
          {Src::B, first(kKalmanCfg, 6), "invalid length 6, expected struct KalmanCfg with 12 elements", "1:33"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"},
      });
  // The state is built in code so that its scaler part has a known, consistent shape before the
  // text is edited.
  core::KalmanV3 kalman;
  kalman.cfg.standardize = true;
  kalman.cfg.revert_halflife = {5.0};
  // In the order k, w_sum, m, c, m_lo: one feature, with one mean and one variance. The counts
  // must agree with k, or the reader would refuse the text before any of the edits below mattered.
  kalman.stats = {1, 0.0, {0.0}, {1.0}, {0.0}};
  const std::string kv3 = written(kalman);
  // A sequence with the configuration as its single value. The row below cuts off the closing
  // bracket and appends ",3]", which puts the number 3 in the place of the second field, stats.
  const std::string cfg_only = first(kv3, 1);
  using KState = f::Record<core::KalmanV3>;
  // The two kinds of strictness meet in one text. An unknown key beside stats is passed over with
  // its contents, while an unknown key inside stats is refused, because the scaler keeps its own
  // rule when nested. Columns count from the start of the whole text: the x stands after 42
  // characters, so its closing quote is at 1:45.
  check_rows<KState>(
      "kalman state",
      {
          {Src::B, kv3, "{'cfg':{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'halflife':[],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':0.0,'revert_halflife':[5.0],'standardize':true},'stats':{'k':1,'w_sum':0.0,'m':[0.0],'c':[1.0],'m_lo':[0.0]},'beta':[],'p':[],'sig2':[],'wsig':[],'wj':[]}"},
          {Src::B, without(kv3, {}).insert(1, "'extra':{'stats':1},"), "{'cfg':{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'halflife':[],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':0.0,'revert_halflife':[5.0],'standardize':true},'stats':{'k':1,'w_sum':0.0,'m':[0.0],'c':[1.0],'m_lo':[0.0]},'beta':[],'p':[],'sig2':[],'wsig':[],'wj':[]}"},
          {Src::B, without(kv3, {"stats"}).insert(1, "'stats':{'k':1,'w_sum':0,'m':[0],'c':[1],'x':2},"), "unknown field `x`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`", "1:45"},
          {Src::B, without(kv3, {"stats"}).insert(1, "'stats':{'k':2,'w_sum':0,'m':[0,0,0],'c':[1,1]},"), "EwDiag: state has the wrong shape (k = 2, 3 means, 2 variances)", "1:48"},
          // In the sequence form the scaler's place holds a number.
          {Src::M, cfg_only.substr(0, cfg_only.size() - 1) + ",3]", "invalid type: integer `3`, expected struct EwDiagWire"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct KalmanCfg"},
      });

  // A default-built model has no solution yet and no window, so the optional parts start out empty
  // in the written text.
  const core::EwRidge ridge_base;
  const std::string ridge = written(ridge_base);
  using Ridge = f::Record<core::EwRidge>;
  // Reports presence and sizes only. The four numbers after ready are the lengths of its lists in
  // field order, so a list filled from the wrong key would show up as a count in the wrong place.
  const testing::Show<Ridge> ridge_show = [](const core::EwRidge& m) {
    return fmt::format("<beta {} slow {} wss {} ready {}/{}/{}/{} keep {} win {}>", m.beta.has_value(), m.slow.has_value(),
                       m.weight_since_solve, m.ready.edf.size(), m.ready.support.size(), m.ready.systems.size(),
                       m.ready.system_of.size(), m.keep_factor, m.win.has_value());
  };
  // The whole record, the record without its later fields, and the record without beta must give
  // the same summary, which ties the defaults used in reading to those of a new object. The column
  // 504 is the length of the first four fields as a sequence, configuration included, so it has to
  // be counted again when a default in them changes its spelling.
  check_rows<Ridge>(
      "ew_ridge",
      {
          {Src::B, ridge, "<beta false slow false wss 0 ready 0/0/0/0 keep false win false>"},
          {Src::B, without(ridge, {"slow", "weight_since_solve", "ready", "keep_factor", "win"}), "<beta false slow false wss 0 ready 0/0/0/0 keep false win false>"},
          {Src::B, without(ridge, {"beta"}), "<beta false slow false wss 0 ready 0/0/0/0 keep false win false>"},
          {Src::B, first(ridge, 4), "invalid length 4, expected struct EwRidge with 13 elements", "1:504"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct EwRidgeCfg"},
      },
      ridge_show);
  // The configuration is written on its own, since its refusals and defaults are easier to read
  // without the state around it.
  const std::string ridge_cfg = written(ridge_base.cfg);
  using RCfg = f::Record<core::EwRidgeCfg>;
  // Leaving out gram_block_rows and target_gaps and stopping the sequence after fourteen values
  // lead to the same result: solve_share null, gram_block_rows 0 and target_gaps own_rows.
  // ridge_decay has no such default and must be present. The third byte falls on add_intercept,
  // and 0 is not taken for false.
  check_rows<RCfg>(
      "ew_ridge cfg",
      {
          {Src::B, without(ridge_cfg, {"gram_block_rows", "target_gaps"}), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'ridge':[],'feature_sets':[],'standardize':false,'ridge_decay':false,'coef_prior':null,'session_shrink':null,'long_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'gram_block_rows':0,'target_gaps':'own_rows'}"},
          {Src::B, without(ridge_cfg, {"ridge_decay"}), "missing field `ridge_decay`", "1:313"},
          {Src::B, first(ridge_cfg, 14), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'ridge':[],'feature_sets':[],'standardize':false,'ridge_decay':false,'coef_prior':null,'session_shrink':null,'long_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'gram_block_rows':0,'target_gaps':'own_rows'}"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"},
      });
  const core::Lasso lasso_base;
  // Used further down with some keys removed, whereas the configuration text made next is cut by
  // position; both come from the same default object.
  const std::string lasso = written(lasso_base);
  const std::string lasso_cfg = written(lasso_base.cfg);
  using LCfg = f::Record<core::LassoCfg>;
  // The second row puts three more values just before the closing bracket of a thirteen-value
  // sequence and so reaches all sixteen fields; the last two are null and do not appear in the
  // result. Thirteen values alone give own_rows for target_gaps. select_halflife may be missing by
  // key, yet a sequence of six, which stops right before it, is refused.
  check_rows<LCfg>(
      "lasso cfg",
      {
          {Src::B, without(lasso_cfg, {"select_halflife"}), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'lasso_path':[],'l1_ratio':1.0,'select_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'max_cd_iters':100,'cd_tol':1e-10,'target_gaps':'own_rows'}"},
          {Src::B, first(lasso_cfg, 13).insert(first(lasso_cfg, 13).size() - 1, ",'pairwise',null,null"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'lasso_path':[],'l1_ratio':1.0,'select_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'max_cd_iters':100,'cd_tol':1e-10,'target_gaps':'pairwise'}"},
          {Src::B, first(lasso_cfg, 13), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'lasso_path':[],'l1_ratio':1.0,'select_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'max_cd_iters':100,'cd_tol':1e-10,'target_gaps':'own_rows'}"},
          {Src::B, first(lasso_cfg, 6), "invalid length 6, expected struct LassoCfg with 16 elements", "1:26"},
      });
  using Lasso = f::Record<core::Lasso>;
  // Enough to see that the removed parts fell back to no solution, no weight and no window; the
  // accumulators are not shown.
  const testing::Show<Lasso> lasso_show = [](const core::Lasso& m) {
    return fmt::format("<beta {} wss {} win {}>", m.beta.has_value(), m.weight_since_solve, m.win.has_value());
  };
  // beta, weight_since_solve and win may be absent, and the result equals a new model. A byte in
  // the first position is refused by the configuration.
  check_rows<Lasso>(
      "lasso",
      {
          {Src::B, without(lasso, {"beta", "weight_since_solve", "win"}), "<beta false wss 0 win false>"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct LassoCfg"},
      },
      lasso_show);
  // The window snapshots: a byte is never an accumulator snapshot, and the
  // lasso's keeps its selection lists in the reverse order of the state's.
  const std::string ridge_snap = written(core::RidgeMoments{});
  using RSnap = f::Record<core::RidgeMoments>;
  // Two list lengths are enough here, because the rows are about whether the text is accepted and
  // not about the accumulator's numbers.
  const testing::Show<RSnap> ridge_snap_show = [](const core::RidgeMoments& m) {
    return fmt::format("<wsig {} sig2 {}>", m.wsig.size(), m.sig2.size());
  };
  // All three fields are required. With two, the refusal stands at the closing bracket, column
  // 131, and this count includes the whole written accumulator.
  check_rows<RSnap>(
      "ew_ridge snapshot",
      {
          {Src::B, first(ridge_snap, 3), "<wsig 0 sig2 0>"},
          {Src::B, first(ridge_snap, 2), "invalid length 2, expected struct RidgeMoments with 3 elements", "1:131"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct AccSnap"},
      },
      ridge_snap_show);
  // Takes the accumulator snapshot, the first field, from a default-built record as a sequence of
  // one value, so the rows can add their own selection lists after it.
  const std::string lasso_acc = first(written(core::LassoMoments{}), 1);
  // Without the closing bracket the text is an open sequence. Each row below must supply a comma,
  // the two lists and the final bracket.
  const std::string lasso_snap_head = lasso_acc.substr(0, lasso_acc.size() - 1);
  using LSnap = f::Record<core::LassoMoments>;
  // The two sizes show that both lists arrived; their order is settled by the types, as one holds
  // numbers and the other holds lists.
  const testing::Show<LSnap> lasso_snap_show = [](const core::LassoMoments& m) {
    return fmt::format("<sel_w {} sel_err {}>", m.sel_w.size(), m.sel_err.size());
  };
  // After the accumulator comes sel_w, a list of numbers, and then sel_err, a list of lists.
  // Swapping them is refused at the first inner bracket, where a number was due, so the wrong
  // order cannot be read by accident. JSON names a sequence, while the state file names the marker
  // it met.
  check_rows<LSnap>(
      "lasso snapshot",
      {
          {Src::B, lasso_snap_head + ",[1],[[2]]]", "<sel_w 1 sel_err 1>"},
          {Src::J, lasso_snap_head + ",[[2]],[1]]", "invalid type: sequence, expected f64 at line 1 column 129"},
          {Src::M, lasso_snap_head + ",[[2]],[1]]", "wrong msgpack marker FixArray(1)"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct AccSnap"},
      },
      lasso_snap_show);
  // For the bytes 1, 1, 0 the first two fill the feature and target counts and the third meets
  // add_intercept, which takes a real boolean and not 0.
  check_rows<LCfg>("lasso cfg bytes", {{Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"}});
  check_rows<f::Record<core::EwClass>>("ew_class bytes",
                                       {{Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct EwClassCfg"}});
  // Default-built as with the other models, so beta is absent and the counters are zero in the
  // text that follows.
  const core::Robust robust_base;
  const std::string robust = written(robust_base);
  const std::string robust_cfg = written(robust_base.cfg);
  using Robust = f::Record<core::Robust>;
  // ybar_lo is shown by its length because it is the field that the fourteen-value row leaves to
  // its default.
  const testing::Show<Robust> robust_show = [](const core::Robust& m) {
    return fmt::format("<beta {} wss {} failures {} ybar_lo {}>", m.beta.has_value(), m.weight_since_solve,
                       m.solve_failures, m.ybar_lo.size());
  };
  // The length in a refusal is the position of the first field that may not be absent, not the
  // number of values given. Here twelve values are supplied, position 12 takes its default,
  // position 13 has none, and so the text says 13. With fourteen values just the last field is
  // missing, and it has a default.
  check_rows<Robust>(
      "robust",
      {
          {Src::B, first(robust, 14), "<beta false wss 0 failures 0 ybar_lo 0>"},
          {Src::B, first(robust, 12), "invalid length 13, expected struct Robust with 15 elements", "1:278"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct RobustCfg"},
      },
      robust_show);
  using RbCfg = f::Record<core::RobustCfg>;
  // loss is a map with one key that names the variant, and its body may be a map, a sequence or
  // bytes: [0.25] under quantile gives tau 0.25. Unknown keys in the body are passed over, and so
  // is the second of the two bytes 3 and 9, which leaves delta 3.0. The bare word 'huber' is
  // refused because the variant needs its body. The expected 1:77 counts the shortened numbers,
  // with the decay as {'Lam':1} and the ridge as 1e-06.
  check_rows<RbCfg>(
      "robust cfg",
      {
          {Src::B, first(robust_cfg, 11), "invalid length 11, expected struct RobustCfg with 12 elements", "1:77"},
          {Src::B, without(robust_cfg, {"solve_share"}), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':1.5}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'huber':{'delta':2,'x':[1]}},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':2.0}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'huber':{}},"), "missing field `delta`", "1:19"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'Huber':{'delta':2}},"), "unknown variant `Huber`, expected `huber` or `quantile`", "1:16"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'quantile':[0.25]},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'quantile':{'tau':0.25}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':'huber',"), "invalid type: unit variant, expected struct variant", "1:15"},
          {Src::M, without(robust_cfg, {"loss"}).insert(1, "'loss':{'huber':'%c4 02 03 09'},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':3.0}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::M, without(robust_cfg, {"loss"}).insert(1, "'loss':{'quantile':'%c4 00'},"), "invalid length 0, expected struct variant RobustLoss::Quantile with 1 element"},
          {Src::M, without(robust_cfg, {"loss"}).insert(1, "'loss':{'%c4 05 68 75 62 65 72':[1]},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':1.0}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"},
      });
  // A configuration built directly, without a model around it, since the rows replace a single
  // field.
  const std::string class_cfg = written(core::EwClassCfg{});
  using CCfg = f::Record<core::EwClassCfg>;
  // covariance is matched by its full name, so 'diag' is refused at its closing quote in column
  // 20, or by index in the state file, where 2 is diagonal. The third byte falls on decay, which
  // comes straight after the two counts.
  check_rows<CCfg>(
      "ew_class cfg",
      {
          {Src::B, without(class_cfg, {"covariance"}).insert(1, "'covariance':'diagonal',"), "{'n_features':0,'n_classes':0,'decay':{'Lam':1.0},'min_periods':0.0,'covariance':'diagonal','precision_prior':0.0}"},
          {Src::B, without(class_cfg, {"covariance"}).insert(1, "'covariance':'diag',"), "unknown variant `diag`, expected one of `full`, `shared`, `diagonal`", "1:20"},
          {Src::M, without(class_cfg, {"covariance"}).insert(1, "'covariance':2,"), "{'n_features':0,'n_classes':0,'decay':{'Lam':1.0},'min_periods':0.0,'covariance':'diagonal','precision_prior':0.0}"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected enum Decay"},
      });
  using Class = f::Record<core::ClassMoments>;
  // Values in a sequence go by position, so [[],0.5] offers a list to n_eff. JSON reports column 1
  // and not 2, because the inner bracket has not been consumed when the type is refused; for null
  // or a number the column is that of its last character.
  check_rows<Class>("class snapshot", {
                                          {Src::B, "[0.5,[]]", "{'n_eff':0.5,'classes':[]}"},
                                          {Src::J, "[[],0.5]", "invalid type: sequence, expected f64 at line 1 column 1"},
                                          {Src::M, "[[],0.5]", "wrong msgpack marker FixArray(0)"},
                                          {Src::M, "'%c4 02 01 02'", "invalid type: integer `2`, expected a sequence"},
                                      });
  using Ready = f::Record<core::Readiness>;
  // The fields that may be absent come first here: edf and support default to empty, systems and
  // system_of are required. An empty sequence is therefore refused with length 2, the position of
  // systems, although it holds no values. edf and support take the words 'inf' and 'nan' among
  // their numbers, and the byte's refusal lists those words too.
  check_rows<Ready>("readiness", {
                                     {Src::B, "{'systems':[],'system_of':[]}", "{'edf':[],'support':[],'systems':[],'system_of':[]}"},
                                     {Src::B, "{'systems':[]}", "missing field `system_of`", "1:14"},
                                     {Src::B, "[]", "invalid length 2, expected struct Readiness with 4 elements", "1:2"},
                                     {Src::B, "{'edf':['inf',1],'support':[['nan']],'systems':[],'system_of':[1]}", "{'edf':['inf',1.0],'support':[['nan']],'systems':[],'system_of':[1]}"},
                                     {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
                                 });
}

}  // namespace
}  // namespace kestrune::bank
