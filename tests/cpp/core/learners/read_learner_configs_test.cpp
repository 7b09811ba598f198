// Built model configurations read back from the state file and the JSON
// export, with their option enums: which fields a map may leave out and
// which an array may end before, the integer kinds and their texts, plain
// and tagged floats, and every enum form (name, index, one-entry map).
// One table per record; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/learners/learner_records.h"
#include "read_case.h"
#include "read_case_edits.h"

namespace kestrune::testing::read_case {
namespace {

// Tables of rows feed an input to the JSON or MessagePack reader of one configuration and hold the
// exact text due back: the record written out again, or an error message. The larger tables start
// from a base text and derive other inputs by editing one field, or by splicing raw MessagePack
// pieces where JSON has no such form. Expected records are edited from out in the same way, so
// changing a record's fields, their order or their defaults means changing base, out and the array
// forms together.
TEST(ReadConfig, PassiveAggressive) {
  constexpr auto js = from_json<core::PaCfg>;
  constexpr auto mp = from_msgpack<core::PaCfg>;
  // Float fields such as c and min_periods are given as whole numbers and constraint is left out,
  // so reading this text exercises both the conversion to float and the default.
  const std::string base =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10},"mode":"pa1","c":1,"eps":0,"min_periods":2})";
  // The canonical result: floats gain a decimal point (10 becomes 10.0), and constraint is written
  // as null even when the input had none.
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10.0},"mode":"pa1","c":1.0,"eps":0.0,"min_periods":2.0,"constraint":null})";
  // Positional form of base, in field order. It stops after min_periods, the last of the nine
  // fields that has to be present.
  const std::string eight = R"([1,1,true,{"Halflife":10},"pa1",1,0,2])";
  // Splices such as A(10) + J(eight).substr(1) swap the one-byte array header for another count:
  // eight values plus two NILs make the ten announced, one more than PaCfg has. In the M(9) row
  // the extra key 9 lies past the last field index, 8, and is skipped like an unknown name. JSON
  // columns point into the edited text: with mode replaced, its value starts at column 83, so null
  // fails there, while "pa3" is read whole and fails at its closing quote, column 87. Byte
  // payloads are read one integer per field, so a third byte lands on the boolean add_intercept.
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
      // No clipping: an infinite c is a spec's to set, tagged in text.
      {js, with(base, "c", "\"inf\""), with(out, "c", "\"inf\"")},
      {mp, mp_with(base, "c", F(HUGE_VAL)), with(out, "c", "\"inf\"")},
      {js, with(base, "c", "null"),
       "error: invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 96"},
      {mp, M(1) + BIN("n_features") + U(1), "error: missing field `n_targets`"},
      {mp, BIN("\x01\x01"), "error: invalid length 2, expected struct PaCfg with 9 elements"},
      {mp, BIN("\x01\x01\x01"), "error: invalid type: integer `1`, expected a boolean"},
      {js, "null", "error: invalid type: null, expected struct PaCfg at line 1 column 4"},
  });
}

TEST(ReadConfig, Sgd) {
  constexpr auto js = from_json<core::SgdCfg>;
  constexpr auto mp = from_msgpack<core::SgdCfg>;
  const std::string base =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":5},"loss":"squared","learning_rate":0.1,"schedule":"constant","l2":0,"min_periods":1,"clip_gradient":"inf"})";
  // Two fields missing from base appear here with their defaults, scale_features as false and
  // constraint as null. They are not neighbours: the required clip_gradient sits between them,
  // which shapes the array rows below.
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Halflife":5.0},"loss":"squared","learning_rate":0.1,"schedule":"constant","l2":0.0,"min_periods":1.0,"scale_features":false,"clip_gradient":"inf","constraint":null})";
  // The first nine of twelve values, up to min_periods, without brackets so that rows can append
  // different tails.
  const std::string head = R"(1,1,true,{"Halflife":5},"squared",0.1,"constant",0,1)";
  const std::string ada = with(out, "schedule", "\"ada_grad\"");
  // The delta is written as 3.0 because the rows sharing this result supply it as the integer 3 or
  // as a payload byte.
  const std::string huber3 = with(out, "loss", R"({"huber":{"delta":3.0}})");
  const std::string inv = with(out, "schedule", R"({"inv_scaling":{"power":0.5}})");
  // A short array is reported by the index of the first required field it lacks, not by its own
  // length. Nine values leave out scale_features (index 9, defaulted) and fail on clip_gradient
  // (index 10), so both nine and ten values give "invalid length 10"; eight values lack
  // min_periods and give 8. A repeated key is refused as soon as it is read, before missing fields
  // are looked for. A variant index must be an unsigned integer, so I8(2) fails although I8(1)
  // passes as a PaCfg count. The payload 03 07 for huber yields delta 3 and its surplus byte is
  // ignored, unlike a surplus array element.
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

TEST(ReadConfig, Ftrl) {
  constexpr auto js = from_json<core::FtrlCfg>;
  constexpr auto mp = from_msgpack<core::FtrlCfg>;
  const std::string base =
      R"({"n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Lam":1},"alpha":0.1,"beta":1,"l1":0,"l2":0,"min_periods":0,"strict_binary":false})";
  // The loss is absent from base and comes back as "logistic", its default; it is the only FtrlCfg
  // field that may be left out.
  const std::string out =
      R"({"n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Lam":1.0},"alpha":0.1,"beta":1.0,"l1":0.0,"l2":0.0,"min_periods":0.0,"strict_binary":false,"loss":"logistic"})";
  // Ten of the eleven values, ending just before loss. Dropping one more removes strict_binary,
  // which is required, hence "invalid length 9" in the table.
  const std::string ten = R"([2,1,true,{"Lam":1},0.1,1,0,0,0,false])";
  // Since base has no loss, the MessagePack rows first add one with the filler value 0, which
  // mp_with then replaces with the bytes under test. When several fields are missing, the first in
  // field order is named: without beta and l1 the message says beta, at the closing brace. A null
  // loss is worded differently by the two sources, as an expected value in JSON and as a unit
  // value in MessagePack.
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

TEST(ReadConfig, Holt) {
  constexpr auto js = from_json<core::HoltCfg>;
  constexpr auto mp = from_msgpack<core::HoltCfg>;
  // An infinite half-life is written as the text "inf", since JSON has no number for it; trend is
  // the one field with a default, true.
  const std::string out = R"({"n_targets":1,"level_halflife":"inf","trend_halflife":10.0,"min_periods":0.0,"trend":true})";
  // Inputs holding a single bad field show that a value is checked as it is read: n_targets of 1.5
  // is refused for its type, not for the fields still missing. Tagged floats match the lower-case
  // spelling only, so "Inf" fails while "inf" passes, also from a MessagePack string. In the M(5)
  // row, index 7 is past the last field and takes up the fifth entry, leaving trend at its
  // default.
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
      {js, R"({"min_periods":"Inf"})",
       "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 20"},
      {js, R"({"n_targets":1,"trend_halflife":1,"min_periods":0})", "error: missing field `level_halflife` at line 1 column 50"},
      {js, R"({"trend":true,"trend":true})", "error: duplicate field `trend` at line 1 column 21"},
      {js, "[]", "error: invalid length 0, expected struct HoltCfg with 5 elements at line 1 column 2"},
  });
}

// The general rules at their limits, on one configuration: nesting budgets
// (skipped values included), truncation and the reserved marker.
TEST(ReadConfig, BudgetsAndTruncation) {
  constexpr auto js = from_json<core::HoltCfg>;
  constexpr auto mp = from_msgpack<core::HoltCfg>;
  // The four required fields without braces, so that an unknown key "x" can be added behind them
  // in JSON or in front of them in MessagePack.
  const std::string fields = R"("n_targets":1,"level_halflife":1,"trend_halflife":1,"min_periods":0)";
  auto nested_json = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The byte 0x91 is an array of one element, so n of them wrap a single nil in n levels without
  // any closing bytes.
  auto nested_mp = [](int n) { return std::string(n, '\x91') + NIL; };
  const std::string out = R"({"n_targets":1,"level_halflife":1.0,"trend_halflife":1.0,"min_periods":0.0,"trend":true})";
  // The enclosing object uses up a level too: 126 arrays inside it pass and 127 fail, although "x"
  // is no field and its value is thrown away. MessagePack has a larger budget, with 1022 arrays
  // passing and 1023 failing. The truncated rows stop at different points: 0xcb announces an
  // eight-byte float but two bytes follow, and 0xa5 announces a five-byte string but two follow,
  // each with its own message.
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
