// Built model configurations read back from the state file and the JSON
// export, with their option enums: which fields a map may leave out and
// which an array may end before, the integer kinds and their texts, plain
// and tagged floats, and every enum form (name, index, one-entry map).
// One table per record; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/detectors/detector_records.h"
#include "core/kernels/kernel_records.h"
#include "core/learners/learner_records.h"
#include "core/regression/regression_records.h"
#include "read_case.h"
#include "spec/option_forms.h"

namespace kestrune::testing::read_case {
namespace {

// A JSON array's elements as a MessagePack map keyed by their positions.
std::string indexed(std::string_view array_text) {
  // Positions count from 0 in the record's field order, so the array form of a record turns into
  // its map form by index: [2,100] becomes {0: 2, 1: 100}. The header counts just these elements.
  // A row that adds an entry therefore cuts it off with substr(1) and puts a larger count in
  // front.
  json::Reader r(array_text);
  const json::Value v = r.parse_value();
  std::string out = M(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) out += U(i) + encode(v.items[i]);
  return out;
}

// A JSON object with one entry replaced (or added when absent), as text.
std::string with(std::string_view object_text, std::string_view key, std::string_view value_text) {
  // Both texts are parsed and the object is written afresh, so the columns in the expected
  // refusals count in the rewritten text. Entries keep their order, and a replaced value starts at
  // the column where the old one did.
  json::Reader r(object_text);
  json::Value v = r.parse_value();
  json::Reader rv(value_text);
  json::Value nv = rv.parse_value();
  bool found = false;
  // The loop does not stop at the first match: should the list hold the key more than once, each
  // of those entries gets the new value. A repeated key can therefore not be made with this
  // helper.
  for (auto& [k, item] : v.entries) {
    if (k.s == key) {
      item = nv;
      found = true;
    }
  }
  // A key that was absent goes last, whatever its place in the record, and the columns follow from
  // that. Adding "bandwidth":-2 to the 116-character base of the RealisedCovariance test puts the
  // new comma at 116 and the digit 2 at 130.
  if (!found) v.entries.emplace_back(json::Value::string(std::string(key)), nv);
  std::string out = "{";
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ",";
    json::write_string(out, v.entries[i].first.s);
    out += ":" + codec::json_text_of(v.entries[i].second);
  }
  return out + "}";
}
std::string without(std::string_view object_text, std::string_view key) {
  json::Reader r(object_text);
  json::Value v = r.parse_value();
  // An absent key changes nothing. Nested calls drop two fields at once, and the rows that do so
  // show that the reader names the missing field that comes first in the record.
  std::erase_if(v.entries, [&](const auto& e) { return e.first.s == key; });
  std::string out = "{";
  // The comma goes in front of each entry but the first, so the text stays valid whichever entry
  // was dropped; with none left it is {}.
  for (std::size_t i = 0; i < v.entries.size(); ++i) {
    if (i) out += ",";
    json::write_string(out, v.entries[i].first.s);
    out += ":" + codec::json_text_of(v.entries[i].second);
  }
  return out + "}";
}

// The record as its MessagePack map with one value given as raw bytes.
std::string mp_with(std::string_view object_text, std::string_view key, const std::string& value_bytes) {
  // A key that the object does not have leaves value_bytes unused without a sign, and the row
  // would then test the plain record. The Ftrl rows add `loss` through `with` first for this
  // reason.
  json::Reader r(object_text);
  const json::Value v = r.parse_value();
  // The header counts entries, not bytes, so value_bytes has to hold exactly one MessagePack
  // value. With more or less than one, the reader would take the following keys out of step.
  std::string out = M(v.entries.size());
  // The parentheses around the choice are needed: + binds tighter than == and ?:, so without them
  // the joined text, not k.s alone, would be compared with key.
  for (const auto& [k, item] : v.entries) out += S(k.s) + (k.s == key ? value_bytes : encode(item));
  return out;
}

// The record has twelve fields. A map may leave out hazard_from_row, which then reads as false,
// and the three optional priors prior_mean, prior_nu and prior_scale, which read as null.
TEST(ReadConfig, Bocpd) {
  constexpr auto js = from_json<core::BocpdCfg>;
  constexpr auto mp = from_msgpack<core::BocpdCfg>;
  // The four fields with a fallback are left out and the floats are given as integers. The
  // expected text thus shows the filled-in values and the added fraction, hazard 100 becoming
  // 100.0, while n_features and max_run stay integers.
  const std::string base =
      R"({"n_features":2,"hazard":100,"emission":"diag","prior_kappa":1,"robust_beta":0,"prune_below":0,"max_run":50,"min_periods":3})";
  const std::string out =
      R"({"n_features":2,"hazard":100.0,"hazard_from_row":false,"emission":"diag","prior_mean":null,"prior_kappa":1.0,"prior_nu":null,"prior_scale":null,"robust_beta":0.0,"prune_below":0.0,"max_run":50,"min_periods":3.0})";
  // A MessagePack array or map of up to 15 entries can have a one-byte header. The rows that put
  // another count in front rely on this when they cut the old header off with substr(1).
  const std::string twelve = R"([2,100,false,"diag",null,1,null,null,0,0,50,3])";
  const std::string robust = R"("emission":"robust")";
  // The reported length is the position of the first field that cannot be filled in. `[2]` stops
  // at hazard and gives 1; `[2,100]` gets past hazard_from_row by its default, stops at emission
  // and gives 3. Key 12 is one past the last field and is skipped. The binary row's third byte
  // falls on hazard_from_row, where an integer is no boolean. The last row inserts its repeated
  // key as text, because `with` would replace it; the first null already counts, so the second
  // `prior_nu` is refused where it ends, at 150.
  run({
      {js, base, out},
      {js, twelve, out},
      {mp, J(twelve), out},
      {mp, indexed(twelve), out},
      {mp, M(2) + U(12) + J("[1]") + U(0) + U(2), "error: missing field `hazard`"},
      {js, without(without(base, "hazard"), "max_run"), "error: missing field `hazard` at line 1 column 98"},
      {js, "[2]", "error: invalid length 1, expected struct BocpdCfg with 12 elements at line 1 column 3"},
      {js, "[2,100]", "error: invalid length 3, expected struct BocpdCfg with 12 elements at line 1 column 7"},
      {js, "[2,100,false,\"diag\",null,1,null,null,0,0,50]",
       "error: invalid length 11, expected struct BocpdCfg with 12 elements at line 1 column 44"},
      {js, "[2,100,false,\"diag\",null,1,null,null,0,0,50,3,0]", "error: trailing characters at line 1 column 47"},
      {mp, A(13) + J(twelve).substr(1) + NIL, "error: array had incorrect length, expected 12"},
      {mp, BIN(""), "error: invalid length 0, expected struct BocpdCfg with 12 elements"},
      {mp, BIN("\x02\x01\x01"), "error: invalid type: integer `1`, expected a boolean"},
      {js, "\"x\"", "error: invalid type: string \"x\", expected struct BocpdCfg at line 1 column 3"},
      // The emission: every enum form.
      {js, with(base, "emission", R"({"robust":null})"), with(out, "emission", "\"robust\"")},
      {mp, mp_with(base, "emission", U(2)), with(out, "emission", "\"robust\"")},
      {mp, mp_with(base, "emission", M(1) + BIN("robust") + NIL), with(out, "emission", "\"robust\"")},
      {js, with(base, "emission", "\"Robust\""),
       "error: unknown variant `Robust`, expected one of `gaussian`, `diag`, `robust` at line 1 column 48"},
      {js, with(base, "emission", R"({"robust":1})"), "error: invalid type: integer `1`, expected unit at line 1 column 51"},
      {mp, mp_with(base, "emission", M(1) + S("robust") + U(1)), "error: wrong msgpack marker FixPos(1)"},
      {mp, mp_with(base, "emission", U(3)), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {mp, mp_with(base, "emission", M(0)), "error: array had incorrect length, expected 0"},
      // Optional lists and floats.
      {js, with(base, "prior_scale", "[2.0]"), with(out, "prior_scale", "[2.0]")},
      {js, with(base, "prior_scale", "2.0"),
       "error: invalid type: floating point `2.0`, expected a sequence at line 1 column 141"},
      {js, with(base, "prior_nu", "null"), out},
      {js, with(base, "n_features", "3.0"), "error: invalid type: floating point `3.0`, expected usize at line 1 column 17"},
      {js, with(base, "n_features", "-1"), "error: invalid value: integer `-1`, expected usize at line 1 column 16"},
      {js, with(base, "hazard", "null"), "error: invalid type: null, expected f64 at line 1 column 29"},
      {js, with(with(base, "prior_nu", "null"), "x", "1").insert(1, R"("prior_nu":null,)"),
       "error: duplicate field `prior_nu` at line 1 column 150"},
  });
}

// Of the seventeen fields the last two, monitor_rows and boundary_gamma, may be missing from a map
// and from the end of an array; a map may also leave out bandwidth and crit, which read as null.
// `kind` and `norm` are enums, but alpha_adjust is read as free text, so "sometimes" goes through
// unchanged.
TEST(ReadConfig, CorrChange) {
  constexpr auto js = from_json<core::CorrChangeCfg>;
  constexpr auto mp = from_msgpack<core::CorrChangeCfg>;
  const std::string base =
      R"({"n_features":2,"kind":"window","span_rows":10,"alpha":0.05,"alpha_adjust":"none","scalar":false,"decay":{"Lam":0.9},"n_perm":0,"permute_every":1,"perm_block":1,"norm":"l1","seed":7,"reset":true})";
  const std::string out =
      R"({"n_features":2,"kind":"window","span_rows":10,"alpha":0.05,"alpha_adjust":"none","bandwidth":null,"scalar":false,"decay":{"Lam":0.9},"crit":null,"n_perm":0,"permute_every":1,"perm_block":1,"norm":"l1","seed":7,"reset":true,"monitor_rows":0,"boundary_gamma":0.0})";
  // It ends at `reset`, the last field that an array has to give. Fifteen is also the largest
  // count with a one-byte MessagePack header: at sixteen the header takes three bytes, and
  // substr(1) on the indexed form would leave two of them behind.
  const std::string fifteen = R"([2,"window",10,0.05,"none",null,false,{"Lam":0.9},null,0,1,1,"l1",7,true])";
  // `sequential` has index 2, so this is the expected text for a bare 2 and for a one-entry map
  // keyed by 2. In JSON a number is refused in the same place.
  const std::string seq = with(out, "kind", "\"sequential\"");
  // Cutting the closing bracket lets a row add elements: `,4]` makes sixteen, so monitor_rows is 4
  // and boundary_gamma keeps 0.0, while `,4,0.5,1]` makes eighteen, one too many. Fourteen
  // elements stop before `reset` and report 14. `seed` holds the largest 64-bit value, and its
  // refusal of -1 names u64 where the counts name usize. In the binary row the second byte falls
  // on `kind` as a plain integer, which is not taken as a variant index there.
  run({
      {js, base, out},
      {js, fifteen, out},
      {js, fifteen.substr(0, fifteen.size() - 1) + ",4]", with(out, "monitor_rows", "4")},
      {js, R"([2,"window",10,0.05,"none",null,false,{"Lam":0.9},null,0,1,1,"l1",7])",
       "error: invalid length 14, expected struct CorrChangeCfg with 17 elements at line 1 column 68"},
      {js, fifteen.substr(0, fifteen.size() - 1) + ",4,0.5,1]", "error: trailing characters at line 1 column 80"},
      {mp, indexed(fifteen), out},
      {mp, M(16) + U(20) + J("{\"a\":[]}") + indexed(fifteen).substr(1), out},
      {js, without(without(base, "kind"), "alpha"), "error: missing field `kind` at line 1 column 166"},
      {js, with(base, "alpha_adjust", "\"sometimes\""), with(out, "alpha_adjust", "\"sometimes\"")},
      {js, with(base, "norm", "\"linf\""), "error: unknown variant `linf`, expected `l1` or `l_inf` at line 1 column 174"},
      {js, with(base, "norm", "\"l_inf\""), with(out, "norm", "\"l_inf\"")},
      {js, with(base, "kind", R"({"window":null})"), out},
      {js, with(base, "kind", R"({"window":1})"), "error: invalid type: integer `1`, expected unit at line 1 column 34"},
      {js, with(base, "kind", "1"), "error: expected value at line 1 column 24"},
      {mp, mp_with(base, "kind", U(2)), seq},
      {mp, mp_with(base, "kind", U(3)), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {mp, mp_with(base, "kind", M(1) + U(2) + NIL), seq},
      {mp, mp_with(base, "kind", M(2) + U(2) + NIL + U(1) + NIL), "error: array had incorrect length, expected 2"},
      {js, with(base, "seed", "18446744073709551615"), with(out, "seed", "18446744073709551615")},
      {js, with(base, "n_perm", "-1"), "error: invalid value: integer `-1`, expected usize at line 1 column 128"},
      {js, with(base, "span_rows", "2.5"), "error: invalid type: floating point `2.5`, expected usize at line 1 column 47"},
      {js, with(base, "seed", "-1"), "error: invalid value: integer `-1`, expected u64 at line 1 column 182"},
      {js, with(base, "crit", "null"), out},
      {js, with(base, "alpha", "null"), "error: invalid type: null, expected f64 at line 1 column 59"},
      {js, with(base, "x", R"({"y":{"z":[1]}})"), out},
      {mp, BIN("\x02\x01"), "error: invalid type: integer `1`, expected enum CorrChangeKind"},
  });
}

// Nine fields, of which only `constraint` may be missing, from a map or from the end of an array.
// Absent and null give the same record.
TEST(ReadConfig, PassiveAggressive) {
  constexpr auto js = from_json<core::PaCfg>;
  constexpr auto mp = from_msgpack<core::PaCfg>;
  const std::string base =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10},"mode":"pa1","c":1,"eps":0,"min_periods":2})";
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10.0},"mode":"pa1","c":1.0,"eps":0.0,"min_periods":2.0,"constraint":null})";
  // Stops right before `constraint`. The MessagePack row that adds two nulls therefore has ten
  // elements, one more than the record has fields, and is refused by its count.
  const std::string eight = R"([1,1,true,{"Halflife":10},"pa1",1,0,2])";
  // A field name may come as a binary value: the row with just that entry reports n_targets as
  // missing, so n_features was recognised. Index 9 is one past the last field and is skipped. `c`
  // is a plain float, so an integer 2 reads as 2.0 but the text "inf" is refused. `pa`, `pa1` and
  // `pa2` are 0, 1 and 2. Two binary bytes fill two fields and report length 2; a third fails
  // sooner, as an integer in the place of the boolean add_intercept.
  run({
      {js, base, out},
      {js, with(base, "constraint", "null"), out},
      {js, eight, out},
      {js, R"([1,1,true,{"Halflife":10},"pa1",1,0,2,null])", out},
      {mp, J(eight), out},
      {js, R"([1,1,true,{"Halflife":10},"pa1",1,0])", "error: invalid length 7, expected struct PaCfg with 9 elements at line 1 column 36"},
      {js, R"([1,1,true,{"Halflife":10},"pa1",1,0,2,null,1])", "error: trailing characters at line 1 column 44"},
      {mp, A(10) + J(eight).substr(1) + NIL + NIL, "error: array had incorrect length, expected 9"},
      {mp, M(9) + U(9) + U(1) + indexed(eight).substr(1), out},
      {mp, mp_with(base, "c", U(2)), with(out, "c", "2.0")},
      {mp, mp_with(base, "n_features", I8(1)), out},
      {mp, mp_with(base, "add_intercept", U(1)), "error: invalid type: integer `1`, expected a boolean"},
      {mp, mp_with(base, "mode", U(2)), with(out, "mode", "\"pa2\"")},
      {mp, mp_with(base, "mode", U(3)), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {mp, mp_with(base, "mode", M(1) + S("pa1") + NIL), out},
      {mp, mp_with(base, "mode", NIL), "error: invalid type: unit value, expected variant identifier"},
      {js, with(base, "mode", R"({"pa2":null})"), with(out, "mode", "\"pa2\"")},
      {js, with(base, "mode", "null"), "error: expected value at line 1 column 83"},
      {js, with(base, "mode", "\"pa3\""), "error: unknown variant `pa3`, expected one of `pa`, `pa1`, `pa2` at line 1 column 87"},
      {js, with(base, "c", "\"inf\""), "error: invalid type: string \"inf\", expected f64 at line 1 column 97"},
      {mp, M(1) + BIN("n_features") + U(1), "error: missing field `n_targets`"},
      {mp, BIN("\x01\x01"), "error: invalid length 2, expected struct PaCfg with 9 elements"},
      {mp, BIN("\x01\x01\x01"), "error: invalid type: integer `1`, expected a boolean"},
      {js, "null", "error: invalid type: null, expected struct PaCfg at line 1 column 4"},
  });
}

// Fifteen fields. `transition`, `means`, `covs` and `tvtp` may be absent from a map or given as
// null, with the same result.
TEST(ReadConfig, HiddenMarkov) {
  constexpr auto js = from_json<core::HmmCfg>;
  constexpr auto mp = from_msgpack<core::HmmCfg>;
  const std::string base =
      R"({"n_features":2,"k":2,"decay":{"Lam":0.99},"covariance":"full","precision_prior":1,"min_periods":0,"learn":true,"transition_prior":1,"warm_rows":10,"seed_rule":"first","seed":1})";
  const std::string out =
      R"({"n_features":2,"k":2,"decay":{"Lam":0.99},"covariance":"full","precision_prior":1.0,"min_periods":0.0,"learn":true,"transition_prior":1.0,"transition":null,"means":null,"covs":null,"warm_rows":10,"seed_rule":"first","seed":1,"tvtp":null})";
  // The closing null for `tvtp` cannot be dropped. A map may leave that field out, but the array
  // without it is refused with length 14, so a field that is optional by name is not always
  // optional by position.
  const std::string fifteen = R"([2,2,{"Lam":0.99},"full",1,0,true,1,null,null,null,10,"first",1,null])";
  // `transition` is one flat list of floats: a list inside it is refused, and five numbers are
  // read although `k` is 2, so its length is not held against `k` while reading. `tvtp` is a pair
  // of lists, so one member gives length 1 and a third counts as trailing characters. With `k` and
  // `seed` both gone, `k` is named, being earlier in the record. The third byte of the binary row
  // falls on `decay`, which cannot be read from a plain integer.
  run({
      {js, base, out},
      {js, with(with(with(with(base, "transition", "null"), "means", "null"), "covs", "null"), "tvtp", "null"), out},
      {js, fifteen, out},
      {mp, J(fifteen), out},
      {js, R"([2,2,{"Lam":0.99},"full",1,0,true,1,null,null,null,10,"first",1])",
       "error: invalid length 14, expected struct HmmCfg with 15 elements at line 1 column 64"},
      {js, R"([2,2,{"Lam":0.99},"full",1,0,true,1,null,null,null,10,"first",1,null,1])",
       "error: trailing characters at line 1 column 70"},
      {mp, A(16) + J(fifteen).substr(1) + NIL, "error: array had incorrect length, expected 15"},
      {js, with(base, "transition", "[[0.5,0.5],[0.5,0.5]]"), "error: invalid type: sequence, expected f64 at line 1 column 191"},
      {js, with(base, "transition", "[1,2,3,4,5]"), with(out, "transition", "[1.0,2.0,3.0,4.0,5.0]")},
      {js, with(base, "tvtp", "[[1]]"), "error: invalid length 1, expected a tuple of size 2 at line 1 column 189"},
      {js, with(base, "tvtp", "[[1],[2]]"), with(out, "tvtp", "[[1.0],[2.0]]")},
      {js, with(base, "tvtp", "[[1],[2],[3]]"), "error: trailing characters at line 1 column 194"},
      {js, with(base, "tvtp", "1"), "error: invalid type: integer `1`, expected a tuple of size 2 at line 1 column 185"},
      {js, with(base, "seed", "18446744073709551615"), with(out, "seed", "18446744073709551615")},
      {js, with(base, "seed", "-1"), "error: invalid value: integer `-1`, expected u64 at line 1 column 177"},
      {js, with(base, "covariance", "\"Full\""),
       "error: unknown variant `Full`, expected one of `full`, `shared`, `diagonal` at line 1 column 62"},
      {js, without(without(base, "k"), "seed"), "error: missing field `k` at line 1 column 162"},
      {js, with(base, "precision_prior", "null"), "error: invalid type: null, expected f64 at line 1 column 85"},
      {mp, BIN("\x02\x02\x01"), "error: invalid type: integer `1`, expected enum Decay"},
  });
}

// Seven fields, with coef_prior, the sixth, as the one a map may leave out. min_periods comes
// after it, so an array has to write the null to reach the last field.
TEST(ReadConfig, RecursiveLeastSquares) {
  constexpr auto js = from_json<core::RlsCfg>;
  constexpr auto mp = from_msgpack<core::RlsCfg>;
  const std::string base =
      R"({"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":1},"ridge":1,"min_periods":0})";
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":1.0},"ridge":1.0,"coef_prior":null,"min_periods":0.0})";
  // Values go by position: in `1,0,null` the 0 falls on coef_prior, which wants a list, and is
  // refused before the misplaced null is reached. The inner lists may differ in length, as in
  // [[1,2],[3]]. A repeated coef_prior is refused at its second key even though both are null, and
  // before the absent fields are noticed. An integer is good for the float `ridge` but not for the
  // boolean add_intercept. Index 7 is one past the last field and is skipped.
  run({
      {js, base, out},
      {js, R"([1,1,false,{"Lam":1},1,null,0])", out},
      {js, R"([1,1,false,{"Lam":1},1,null])", "error: invalid length 6, expected struct RlsCfg with 7 elements at line 1 column 28"},
      {js, R"([1,1,false,{"Lam":1},1,0,null])", "error: invalid type: integer `0`, expected a sequence at line 1 column 24"},
      {js, with(base, "coef_prior", "[1,2]"), "error: invalid type: integer `1`, expected a sequence at line 1 column 111"},
      {js, with(base, "coef_prior", "[[1,2],[3]]"), with(out, "coef_prior", "[[1.0,2.0],[3.0]]")},
      {js, R"({"coef_prior":null,"coef_prior":null})", "error: duplicate field `coef_prior` at line 1 column 31"},
      {js, without(without(base, "add_intercept"), "ridge"), "error: missing field `add_intercept` at line 1 column 64"},
      {mp, M(8) + U(7) + U(0) + indexed(R"([1,1,false,{"Lam":1},1,null,0])").substr(1), out},
      {mp, mp_with(base, "ridge", U(1)), out},
      {mp, mp_with(base, "add_intercept", U(1)), "error: invalid type: integer `1`, expected a boolean"},
      {mp, A(8) + J(R"([1,1,false,{"Lam":1},1,null,0])").substr(1) + NIL, "error: array had incorrect length, expected 7"},
      {mp, BIN("\x01\x01\x01"), "error: invalid type: integer `1`, expected a boolean"},
      {mp, BIN("\x01"), "error: invalid length 1, expected struct RlsCfg with 7 elements"},
  });
}

// Twelve fields, with the two enums that can carry named values: `loss`, where `huber` has a
// `delta`, and `schedule`, where `inv_scaling` has a `power`. Their other variants in these rows
// stand alone.
TEST(ReadConfig, Sgd) {
  constexpr auto js = from_json<core::SgdCfg>;
  constexpr auto mp = from_msgpack<core::SgdCfg>;
  // scale_features and `constraint` are left out and read as false and null. clip_gradient stands
  // between them in the record and has no fallback, which decides where an array may end.
  const std::string base =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":5},"loss":"squared","learning_rate":0.1,"schedule":"constant","l2":0,"min_periods":1,"clip_gradient":"inf"})";
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":5.0},"loss":"squared","learning_rate":0.1,"schedule":"constant","l2":0.0,"min_periods":1.0,"scale_features":false,"clip_gradient":"inf","constraint":null})";
  // The first nine elements without brackets, so that each row sets its own ending. Ending here or
  // after one more `false` gives the same length, 10: scale_features can be filled in, so both
  // arrays stop at clip_gradient, the eleventh field. With eight elements min_periods is missing
  // and the length is 8.
  const std::string head = R"(1,1,true,{"Halflife":5},"squared",0.1,"constant",0,1)";
  // `ada_grad` is index 2 and carries nothing, so the bare index selects it. Index 1,
  // `inv_scaling`, is refused when bare because its `power` is missing, and 3 is out of range.
  const std::string ada = with(out, "schedule", "\"ada_grad\"");
  // The expected text for a `delta` of integer 3 in JSON and for a binary payload of the bytes 3
  // and 7. The bytes fill the fields in order, and the one left over is ignored.
  const std::string huber3 = with(out, "loss", R"({"huber":{"delta":3.0}})");
  // The payload of `inv_scaling` may be a map keyed by name or index, or a one-element array, and
  // an unknown key beside `power` is skipped. All of these end in this text. An empty map lacks
  // `power`, and a second array element is refused.
  const std::string inv = with(out, "schedule", R"({"inv_scaling":{"power":0.5}})");
  // Floats come in two kinds here. clip_gradient is tagged and takes the texts "inf" and "nan"
  // beside numbers; learning_rate is plain and refuses "inf". Neither takes null. In `loss`, a
  // variant without values wants null as its payload and `huber` refuses null, so the two kinds
  // cannot be written alike. Two losses in one map are refused, in JSON at the comma (column 97)
  // and in MessagePack by the count.
  run({
      {js, base, out},
      {js, with(base, "constraint", "null"), out},
      {js, R"({"constraint":null,"constraint":null})", "error: duplicate field `constraint` at line 1 column 31"},
      {mp, M(0), "error: missing field `n_features`"},
      {js, without(without(base, "loss"), "l2"), "error: missing field `loss` at line 1 column 154"},
      {js, with(base, "scale_features", "null"), "error: invalid type: null, expected a boolean at line 1 column 199"},
      // Array forms: `scale_features` and `constraint` may be left off.
      {js, "[" + head + R"(,false,"inf",null])", out},
      {js, "[" + head + R"(,false,"inf"])", out},
      {js, "[" + head + ",false]", "error: invalid length 10, expected struct SgdCfg with 12 elements at line 1 column 60"},
      {js, "[" + head + "]", "error: invalid length 10, expected struct SgdCfg with 12 elements at line 1 column 54"},
      {js, R"([1,1,true,{"Halflife":5},"squared",0.1,"constant",0])",
       "error: invalid length 8, expected struct SgdCfg with 12 elements at line 1 column 52"},
      {js, "[" + head + R"(,false,"inf",null,1])", "error: trailing characters at line 1 column 72"},
      {mp, A(13) + J("[" + head + R"(,false,"inf",null])").substr(1) + NIL,
       "error: array had incorrect length, expected 12"},
      {mp, mp_with(base, "clip_gradient", F(1.5)), with(out, "clip_gradient", "1.5")},
      {mp, M(13) + U(12) + U(0) + indexed("[" + head + R"(,false,"inf",null])").substr(1), out},
      {js, with(base, "clip_gradient", "\"nan\""), with(out, "clip_gradient", "\"nan\"")},
      {js, with(base, "clip_gradient", "null"),
       "error: invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 176"},
      {js, with(base, "learning_rate", "null"), "error: invalid type: null, expected f64 at line 1 column 111"},
      {js, with(base, "learning_rate", "\"inf\""), "error: invalid type: string \"inf\", expected f64 at line 1 column 112"},
      {js, with(base, "learning_rate", "1"), with(out, "learning_rate", "1.0")},
      {js, with(base, "n_features", "-1"), "error: invalid value: integer `-1`, expected usize at line 1 column 16"},
      // The learning-rate schedule.
      {js, with(base, "schedule", "\"adagrad\""),
       "error: unknown variant `adagrad`, expected one of `constant`, `inv_scaling`, `ada_grad` at line 1 column 131"},
      {mp, mp_with(base, "schedule", U(2)), ada},
      {mp, mp_with(base, "schedule", U(1)), "error: invalid type: unit variant, expected struct variant"},
      {mp, mp_with(base, "schedule", U(3)), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {mp, mp_with(base, "schedule", I8(2)), "error: invalid type: integer `2`, expected variant identifier"},
      {js, with(base, "schedule", R"({"inv_scaling":{"power":0.5}})"), inv},
      {js, with(base, "schedule", R"({"inv_scaling":[0.5]})"), inv},
      {js, with(base, "schedule", R"({"inv_scaling":{"power":0.5,"other":[1,2]}})"), inv},
      {mp, mp_with(base, "schedule", M(1) + U(1) + M(1) + U(0) + F(0.5)), inv},
      {js, with(base, "schedule", R"({"inv_scaling":{}})"), "error: missing field `power` at line 1 column 139"},
      {js, with(base, "schedule", R"({"inv_scaling":[0.5,1]})"), "error: trailing characters at line 1 column 143"},
      {mp, mp_with(base, "schedule", M(1) + S("inv_scaling") + J("[0.5,1]")),
       "error: array had incorrect length, expected 1"},
      // The loss.
      {js, with(base, "loss", "\"huber\""), "error: invalid type: unit variant, expected struct variant at line 1 column 88"},
      {js, with(base, "loss", R"({"huber":null})"),
       "error: invalid type: null, expected struct variant SgdLoss::Huber at line 1 column 94"},
      {js, with(base, "loss", R"({"huber":{"delta":3}})"), huber3},
      {js, with(base, "loss", R"({"squared":null})"), out},
      {js, with(base, "loss", R"({"squared":1})"), "error: invalid type: integer `1`, expected unit at line 1 column 93"},
      {mp, mp_with(base, "loss", M(1) + S("squared") + U(0)), "error: wrong msgpack marker FixPos(0)"},
      {mp, mp_with(base, "loss", M(1) + S("huber") + BIN("\x03\x07")), huber3},
      {mp, mp_with(base, "loss", M(1) + S("huber") + BIN("")),
       "error: invalid length 0, expected struct variant SgdLoss::Huber with 1 element"},
      {js, with(base, "loss", "null"), "error: expected value at line 1 column 82"},
      {js, with(base, "loss", "5"), "error: expected value at line 1 column 82"},
      {js, with(base, "loss", "{}"), "error: expected value at line 1 column 83"},
      {js, with(base, "loss", R"({"squared":null,"huber":{"delta":1}})"), "error: expected value at line 1 column 97"},
      {mp, mp_with(base, "loss", M(2) + S("squared") + NIL + S("poisson") + NIL), "error: array had incorrect length, expected 2"},
      {mp, mp_with(base, "loss", M(0)), "error: array had incorrect length, expected 0"},
      {mp, BIN("\x01\x01"), "error: invalid length 2, expected struct SgdCfg with 12 elements"},
      {mp, BIN("\x01\x01\x01"), "error: invalid type: integer `1`, expected a boolean"},
  });
}

// Seven fields. Only `alpha` and `beta` may be absent from a map. In an array min_periods comes
// last and is required, so six elements are refused with length 6.
TEST(ReadConfig, DynamicEquicorrelation) {
  constexpr auto js = from_json<core::DecoCfg>;
  constexpr auto mp = from_msgpack<core::DecoCfg>;
  const std::string base =
      R"({"n_features":3,"decay":{"Halflife":20.0},"dynamics":"ew","alpha":null,"beta":null,"blocks":[],"min_periods":0.0})";
  // The base is already in written form, with its floats as fractions and its nulls spelled out,
  // so it is its own expected text. Leaving out `alpha` and `beta` leads back to it.
  const std::string out = base;
  // Differs from the base in each of the seven fields. The array, its map by index and that map
  // with an unknown index 9 in front all give linear_out.
  const std::string linear = R"([4,{"Lam":0.99},"linear",0.05,0.9,[[0,1],[2,3]],10.0])";
  const std::string linear_out =
      R"({"n_features":4,"decay":{"Lam":0.99},"dynamics":"linear","alpha":0.05,"beta":0.9,"blocks":[[0,1],[2,3]],"min_periods":10.0})";
  // `blocks` is a list of lists of unsigned integers, and only the type is held to: [[],[5,5]]
  // comes back unchanged, with an empty block, a repeated entry and a 5 where n_features is 3.
  // `ew` is 0 and `linear` is 1, given bare or as the key of a one-entry map, and a signed 1 is
  // refused even as such a key. `alpha` is a plain optional float, so null is fine but the text
  // "nan" is not. With `decay` and `blocks` both missing, `decay` is named.
  run({
      {js, base, out},
      {js, without(without(base, "alpha"), "beta"), out},
      {js, linear, linear_out},
      {mp, indexed(linear), linear_out},
      {mp, M(8) + U(9) + U(0) + indexed(linear).substr(1), linear_out},
      {js, R"([4,{"Lam":0.99},"linear",0.05,0.9,[[0,1],[2,3]]])",
       "error: invalid length 6, expected struct DecoCfg with 7 elements at line 1 column 48"},
      {js, R"([4,{"Lam":0.99},"linear",0.05,0.9,[],1,2])", "error: trailing characters at line 1 column 40"},
      {mp, A(8) + J(linear).substr(1) + NIL, "error: array had incorrect length, expected 7"},
      {js, without(without(base, "decay"), "blocks"), "error: missing field `decay` at line 1 column 75"},
      {js, with(base, "dynamics", "\"Linear\""), "error: unknown variant `Linear`, expected `ew` or `linear` at line 1 column 61"},
      {js, with(base, "dynamics", R"({"linear":null})"), with(out, "dynamics", "\"linear\"")},
      {mp, mp_with(base, "dynamics", U(1)), with(out, "dynamics", "\"linear\"")},
      {mp, mp_with(base, "dynamics", M(1) + U(1) + NIL), with(out, "dynamics", "\"linear\"")},
      {mp, mp_with(base, "dynamics", U(2)), "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {js, with(base, "dynamics", "null"), "error: expected value at line 1 column 54"},
      {mp, mp_with(base, "dynamics", NIL), "error: invalid type: unit value, expected variant identifier"},
      {mp, mp_with(base, "dynamics", M(1) + I8(1) + NIL), "error: invalid type: integer `1`, expected variant identifier"},
      {js, with(base, "alpha", "\"nan\""), "error: invalid type: string \"nan\", expected f64 at line 1 column 71"},
      {js, with(base, "min_periods", "null"), "error: invalid type: null, expected f64 at line 1 column 113"},
      {js, with(base, "min_periods", "5"), with(out, "min_periods", "5.0")},
      {js, with(base, "blocks", "[[-1]]"), "error: invalid value: integer `-1`, expected usize at line 1 column 96"},
      {js, with(base, "blocks", "[[],[5,5]]"), with(out, "blocks", "[[],[5,5]]")},
      {mp, mp_with(base, "alpha", S("x")), "error: wrong msgpack marker FixStr(1)"},
      {mp, BIN("\x03\x01"), "error: invalid type: integer `1`, expected enum Decay"},
      {mp, BIN("\x03"), "error: invalid length 1, expected struct DecoCfg with 7 elements"},
      {js, R"({"n_features":1,"n_features":1})", "error: duplicate field `n_features` at line 1 column 28"},
  });
}

// Eleven fields, of which only the last, `loss`, may be missing, from a map or from an array; it
// then reads as `logistic`.
TEST(ReadConfig, Ftrl) {
  constexpr auto js = from_json<core::FtrlCfg>;
  constexpr auto mp = from_msgpack<core::FtrlCfg>;
  const std::string base =
      R"({"n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Lam":1},"alpha":0.1,"beta":1,"l1":0,"l2":0,"min_periods":0,"strict_binary":false})";
  const std::string out =
      R"({"n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Lam":1.0},"alpha":0.1,"beta":1.0,"l1":0.0,"l2":0.0,"min_periods":0.0,"strict_binary":false,"loss":"logistic"})";
  // Stops before `loss`. Nine elements lack strict_binary and are refused with length 9, eleven
  // set `loss`, and twelve are one too many in both formats.
  const std::string ten = R"([2,1,true,{"Lam":1},0.1,1,0,0,0,false])";
  // Three rows call `with` to add a placeholder 0 for `loss` before mp_with swaps in the bytes
  // under test, because the base has no `loss` to replace. An absent `loss` has a default, yet an
  // explicit null is refused: it is read as a variant, not as a missing field. In the binary rows
  // two bytes report length 2, and a third fails on the boolean add_intercept.
  run({
      {js, base, out},
      {js, ten, out},
      {js, R"([2,1,true,{"Lam":1},0.1,1,0,0,0,false,"squared"])", with(out, "loss", "\"squared\"")},
      {js, R"([2,1,true,{"Lam":1},0.1,1,0,0,0])", "error: invalid length 9, expected struct FtrlCfg with 11 elements at line 1 column 32"},
      {js, R"([2,1,true,{"Lam":1},0.1,1,0,0,0,false,"squared",1])", "error: trailing characters at line 1 column 49"},
      {mp, A(12) + J(ten).substr(1) + S("squared") + NIL, "error: array had incorrect length, expected 11"},
      {mp, indexed(ten), out},
      {js, without(without(base, "beta"), "l1"), "error: missing field `beta` at line 1 column 126"},
      {js, with(base, "loss", "\"Squared\""), "error: unknown variant `Squared`, expected `logistic` or `squared` at line 1 column 158"},
      {js, with(base, "loss", "null"), "error: expected value at line 1 column 150"},
      {mp, mp_with(with(base, "loss", "0"), "loss", NIL), "error: invalid type: unit value, expected variant identifier"},
      {mp, mp_with(with(base, "loss", "0"), "loss", U(2)), "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {mp, mp_with(with(base, "loss", "0"), "loss", F(1.0)), "error: invalid type: floating point `1.0`, expected variant identifier"},
      {js, with(base, "n_targets", "1.5"), "error: invalid type: floating point `1.5`, expected usize at line 1 column 31"},
      {mp, mp_with(base, "alpha", A(0)), "error: wrong msgpack marker FixArray(0)"},
      {mp, BIN("\x01\x01"), "error: invalid length 2, expected struct FtrlCfg with 11 elements"},
      {mp, BIN("\x01\x01\x01"), "error: invalid type: integer `1`, expected a boolean"},
  });
}

// One enum read along three paths: JSON text, MessagePack bytes, and a JSON value that was parsed
// in full before the option reader sees it. The shared table shows where the third path differs
// from the first.
TEST(ReadConfig, TargetGapMode) {
  using Word = codec::form::Word<core::TargetGaps>;
  // What was read is written back with the same form, so success is the quoted word, whichever way
  // the variant was given in the input.
  constexpr auto js = [](const std::string& text) -> std::string {
    Result<core::TargetGaps> r = codec::form_from_json<Word>(text);
    return r.ok() ? codec::form_to_json<Word>(*r) : "error: " + r.error().message;
  };
  constexpr auto mp = [](const std::string& bytes) -> std::string {
    Result<core::TargetGaps> r = codec::form_from_msgpack<Word>(byte_span(bytes));
    return r.ok() ? codec::form_to_json<Word>(*r) : "error: " + r.error().message;
  };
  // The spec's option, read from its buffered model options.
  constexpr auto content = [](const std::string& text) -> std::string {
    // The text is parsed in full first, so a refusal made from the parsed value has no line or
    // column. A codec::ReadError is turned into row text; an exception of another type would leave
    // the lambda and fail the whole test. Success is the bare word, without the quotes of the two
    // readers above.
    try {
      json::Reader r(text);
      return std::string(spec::word_of(spec::form::TargetGaps::read_buffered(r.parse_value())));
    } catch (const codec::ReadError& e) {
      return "error: " + e.message;
    }
  };
  // The buffered path is looser on the payload: {"pairwise":{}} is read there but refused in JSON
  // text, while a 0 is refused by both. It also words its refusals differently. An empty map and a
  // map of two both ask for `map with a single key`, where the text reader just expects a value at
  // the place it stopped. In MessagePack `own_rows` is 0 and `pairwise` is 1, and a signed 1 is
  // not taken for the index.
  run({
      {js, "\"pairwise\"", "\"pairwise\""},
      {js, R"({"pairwise":null})", "\"pairwise\""},
      {js, R"({"pairwise":{}})", "error: invalid type: map, expected unit at line 1 column 12"},
      {js, R"({"pairwise":0})", "error: invalid type: integer `0`, expected unit at line 1 column 13"},
      {js, "\"Pairwise\"", "error: unknown variant `Pairwise`, expected `own_rows` or `pairwise` at line 1 column 10"},
      {js, "1", "error: expected value at line 1 column 1"},
      {js, "{}", "error: expected value at line 1 column 2"},
      {js, R"({"own_rows":null,"pairwise":null})", "error: expected value at line 1 column 17"},
      {js, "{1:null}", "error: key must be a string at line 1 column 2"},
      {mp, S("pairwise"), "\"pairwise\""},
      {mp, BIN("pairwise"), "\"pairwise\""},
      {mp, U(1), "\"pairwise\""},
      {mp, M(1) + U(1) + NIL, "\"pairwise\""},
      {mp, U(2), "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {mp, M(1) + S("pairwise") + U(0), "error: wrong msgpack marker FixPos(0)"},
      {mp, M(0), "error: array had incorrect length, expected 0"},
      {mp, M(2) + U(0) + NIL + U(1) + NIL, "error: array had incorrect length, expected 2"},
      {mp, I8(1), "error: invalid type: integer `1`, expected variant identifier"},
      {mp, A(0), "error: invalid type: sequence, expected variant identifier"},
      {content, "\"pairwise\"", "pairwise"},
      {content, R"({"pairwise":null})", "pairwise"},
      {content, R"({"pairwise":{}})", "pairwise"},
      {content, R"({"pairwise":0})", "error: invalid type: integer `0`, expected unit"},
      {content, "{}", "error: invalid value: map, expected map with a single key"},
      {content, R"({"own_rows":null,"pairwise":null})", "error: invalid value: map, expected map with a single key"},
      {content, "1", "error: invalid type: integer `1`, expected string or map"},
      {content, "\"Pairwise\"", "error: unknown variant `Pairwise`, expected `own_rows` or `pairwise`"},
  });
}

// Five fields, of which only `trend` may be left out, from a map or from the end of an array; it
// then reads as true.
TEST(ReadConfig, Holt) {
  constexpr auto js = from_json<core::HoltCfg>;
  constexpr auto mp = from_msgpack<core::HoltCfg>;
  // An infinite level_halflife is written as the text "inf". The same text results from the string
  // "inf" and from the infinite float that HUGE_VAL puts into the MessagePack row.
  const std::string out = R"({"n_targets":1,"level_halflife":"inf","trend_halflife":10.0,"min_periods":0.0,"trend":true})";
  // The half-lives are tagged floats and their texts are matched exactly, so "Inf" is refused;
  // min_periods is a plain float and refuses even "inf". A bad value is refused as it is read:
  // {"n_targets":1.5} reports the type, not the three fields that are missing as well. Three
  // elements stop before min_periods and report length 3. Index 7 is past the last field, 4, and
  // is skipped.
  run({
      {js, R"({"n_targets":1,"level_halflife":"inf","trend_halflife":10,"min_periods":0})", out},
      {js, R"([1,"inf",10,0])", out},
      {js, R"([1,"inf",10,0,false])", with(out, "trend", "false")},
      {js, R"([1,"inf",10])", "error: invalid length 3, expected struct HoltCfg with 5 elements at line 1 column 12"},
      {js, R"([1,"inf",10,0,true,1])", "error: trailing characters at line 1 column 20"},
      {mp, A(6) + U(1) + S("inf") + U(10) + U(0) + b(0xc3) + NIL, "error: array had incorrect length, expected 5"},
      {mp, M(5) + U(0) + U(1) + U(1) + F(HUGE_VAL) + U(2) + U(10) + U(3) + U(0) + U(7) + NIL, out},
      {mp, A(4) + U(1) + S("inf") + U(10) + U(0), out},
      {js, R"({"n_targets":1.5})", "error: invalid type: floating point `1.5`, expected usize at line 1 column 16"},
      {js, R"({"n_targets":-1})", "error: invalid value: integer `-1`, expected usize at line 1 column 15"},
      {js, R"({"level_halflife":null})", "error: invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 22"},
      {js, R"({"level_halflife":"Inf"})", "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 23"},
      {js, R"({"min_periods":"inf"})", "error: invalid type: string \"inf\", expected f64 at line 1 column 20"},
      {js, R"({"n_targets":1,"trend_halflife":1,"min_periods":0})", "error: missing field `level_halflife` at line 1 column 50"},
      {js, R"({"trend":true,"trend":true})", "error: duplicate field `trend` at line 1 column 21"},
      {js, "[]", "error: invalid length 0, expected struct HoltCfg with 5 elements at line 1 column 2"},
  });
}

// Twelve fields. `bandwidth`, block_rows, max_bandwidth and preavg_rows may be absent from a map
// and read as null. `kind` is an enum, while `kernel` is read as a plain string.
TEST(ReadConfig, RealisedCovariance) {
  constexpr auto js = from_json<core::RcovCfg>;
  constexpr auto mp = from_msgpack<core::RcovCfg>;
  const std::string base =
      R"({"n_features":2,"kind":"kernel","kernel":"parzen","jitter":1,"theta":0.5,"psd":false,"noise_stride":1,"iv_stride":1})";
  const std::string out =
      R"({"n_features":2,"kind":"kernel","kernel":"parzen","bandwidth":null,"jitter":1,"theta":0.5,"psd":false,"block_rows":null,"max_bandwidth":null,"preavg_rows":null,"noise_stride":1,"iv_stride":1})";
  // The nulls in the middle keep the later values in place, and the two strides at the end are
  // required: eleven elements are refused with length 11, thirteen as too many.
  const std::string twelve = R"([2,"kernel","parzen",null,1,0.5,false,null,null,null,1,1])";
  // An optional count is still a count: `bandwidth` may be null, but -2 is refused with the same
  // text as for a required usize. A repeated `bandwidth` is refused even when both are null.
  // `plain`, `kernel` and `preavg` are 0, 1 and 2; a 3 is out of range, and a signed 0 is refused
  // for its type although 0 is a valid index.
  run({
      {js, base, out},
      {js, twelve, out},
      {mp, indexed(twelve), out},
      {js, R"([2,"kernel","parzen",null,1,0.5,false,null,null,null,1])",
       "error: invalid length 11, expected struct RcovCfg with 12 elements at line 1 column 55"},
      {js, R"([2,"kernel","parzen",null,1,0.5,false,null,null,null,1,1,1])", "error: trailing characters at line 1 column 58"},
      {mp, A(13) + J(twelve).substr(1) + NIL, "error: array had incorrect length, expected 12"},
      {js, without(base, "psd"), "error: missing field `psd` at line 1 column 104"},
      {js, with(base, "kind", "\"Plain\""), "error: unknown variant `Plain`, expected one of `plain`, `kernel`, `preavg` at line 1 column 30"},
      {js, with(base, "kind", R"({"kernel":1})"), "error: invalid type: integer `1`, expected unit at line 1 column 34"},
      {js, with(base, "kind", "{}"), "error: expected value at line 1 column 25"},
      {mp, mp_with(base, "kind", BIN("preavg")), with(out, "kind", "\"preavg\"")},
      {mp, mp_with(base, "kind", U(3)), "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {mp, mp_with(base, "kind", I8(0)), "error: invalid type: integer `0`, expected variant identifier"},
      {mp, mp_with(base, "kind", M(1) + S("kernel") + U(1)), "error: wrong msgpack marker FixPos(1)"},
      {mp, mp_with(base, "kind", M(2) + U(0) + NIL + U(1) + NIL), "error: array had incorrect length, expected 2"},
      {js, with(base, "jitter", "1.5"), "error: invalid type: floating point `1.5`, expected usize at line 1 column 62"},
      {js, with(base, "bandwidth", "-2"), "error: invalid value: integer `-2`, expected usize at line 1 column 130"},
      {js, with(base, "theta", "null"), "error: invalid type: null, expected f64 at line 1 column 73"},
      {js, with(base, "kernel", "1"), "error: invalid type: integer `1`, expected a string at line 1 column 42"},
      {js, R"({"bandwidth":null,"bandwidth":null})", "error: duplicate field `bandwidth` at line 1 column 29"},
  });
}

// The general rules at their limits, on one configuration: nesting budgets
// (skipped values included), truncation and the reserved marker.
TEST(ReadConfig, BudgetsAndTruncation) {
  constexpr auto js = from_json<core::HoltCfg>;
  constexpr auto mp = from_msgpack<core::HoltCfg>;
  // The four required fields without braces, so that a row can put an unknown key `x` beside them
  // or leave the object open. They take 67 characters, so the open object ends at column 68.
  const std::string fields = R"("n_targets":1,"level_halflife":1,"trend_halflife":1,"min_periods":0)";
  auto nested_json = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The innermost value is a null, which is no container, so n arrays plus the outer map are n + 1
  // open at once: 1022 just fits and 1023 is one too many.
  auto nested_mp = [](int n) { return std::string(n, '\x91') + NIL; };
  const std::string out = R"({"n_targets":1,"level_halflife":1.0,"trend_halflife":1.0,"min_periods":0.0,"trend":true})";
  // In JSON the arrays begin after 73 characters (brace, fields and `,"x":`), so the refusal at
  // column 199 is at the 126th bracket, the last one within the budget. The MessagePack rows give
  // five entries, the unknown one first, and cut the one-byte header of the four-field map.
  // Truncation has two texts: a float marker with two of its eight bytes fails to fill the buffer,
  // while a string that announces five bytes and has two reports an unexpected end of file.
  run({
      {js, "{" + fields + ",\"x\":" + nested_json(126) + "}", out},
      {js, "{" + fields + ",\"x\":" + nested_json(127) + "}", "error: recursion limit exceeded at line 1 column 199"},
      {mp, M(5) + S("x") + nested_mp(1022) + J("{" + fields + "}").substr(1), out},
      {mp, M(5) + S("x") + nested_mp(1023) + J("{" + fields + "}").substr(1), "error: depth limit exceeded"},
      {mp, std::string(1, '\xc1'), "error: wrong msgpack marker Reserved"},
      {mp, "", "error: IO error while reading marker: failed to fill whole buffer"},
      {mp, M(1) + S("min_periods") + b(0xcb) + "\x01\x02", "error: IO error while reading data: failed to fill whole buffer"},
      {mp, M(1) + b(0xa5) + "ab", "error: IO error while reading data: unexpected end of file"},
      {js, "{" + fields, "error: EOF while parsing an object at line 1 column 68"},
      {js, "", "error: EOF while parsing a value at line 1 column 0"},
  });
}

}  // namespace
}  // namespace kestrune::testing::read_case
