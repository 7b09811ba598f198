// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/regression/regression_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

// Ridge first, then lasso. In the rows, 'j' marks JSON text and 'm' MessagePack written as hex,
// where a single-quoted piece such as a3 'inf' is raw text behind its own length byte.
TEST(ReadModelConfigs, EwRidgeAndLassoCfg) {
  // The first eight fields, already spelled the way the record writes them (10.0, not 10), so the
  // same text can serve as input and as the start of the expected output. Changing a number to a
  // shorter spelling would break the expected side.
  const std::string ridge_req =
      R"("n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10.0},"ridge":[0.1],)"
      R"("feature_sets":[],"standardize":false,"ridge_decay":false)";
  // Leaves out coef_prior, session_shrink, long_halflife and all that follows
  // max_rows_between_solves, so rows built on it show the defaults. The 3 and 0 are floats and
  // come back as 3.0 and 0.0, while the 5 is a u32 and stays 5.
  const std::string ridge_min = ridge_req + R"(,"min_periods":3,"solve_every":0,"max_rows_between_solves":5)";
  // The left-out fields read as null, except gram_block_rows (0) and target_gaps (own_rows).
  // Seventeen fields are written although the refusals speak of 19 elements: the last two
  // positions do not show up here when they are left out or null.
  const std::string ridge_out =
      "{" + ridge_req +
      R"(,"coef_prior":null,"session_shrink":null,"long_halflife":null,"min_periods":3.0,"solve_every":0.0,)"
      R"("max_rows_between_solves":5,"solve_share":null,"gram_block_rows":0,"target_gaps":"own_rows"})";
  // The same eight values by position, with the bracket left open so that each row can append
  // elements or close it. Closed at once it is refused with length 11, not 8: elements 9 to 11
  // take their defaults, and the twelfth, min_periods, has none. The reported length therefore
  // counts defaulted positions too.
  const std::string ridge_arr = R"([2,1,true,{"Halflife":10},[0.1],[],false,false)";
  // The array form up to long_halflife, with session_shrink 0.5.
  const std::string ridge_mp =
      R"(9e 02 01 c3 81 00 0a 91 cb3fb999999999999a 90 c2 c2 c0 cb3fe0000000000000 )";
  // Expected output for the rows that set session_shrink to 0.5. The argument is pasted in as
  // finished JSON, so a tag must bring its own quotes ("inf" quoted, 400.0 bare).
  const auto shrink_out = [&](const std::string& long_halflife) {
    return "{" + ridge_req + R"(,"coef_prior":null,"session_shrink":0.5,"long_halflife":)" + long_halflife +
           R"(,"min_periods":3.0,"solve_every":0.0,"max_rows_between_solves":5,"solve_share":null,)"
           R"("gram_block_rows":0,"target_gaps":"own_rows"})";
  };
  // Columns in the JSON refusals point at the last character read: a bad value is reported at its
  // end, an extra element where it starts. A repeated key is refused before its second value
  // matters, even if the first was null. The limits are tight: 4294967296 is one past the largest
  // u32, and 5.0 is no integer although it is whole. Tags are read for long_halflife but not
  // inside ridge, which takes plain floats. In MessagePack, the float cb7ff0000000000000
  // (infinity) and the string 'inf' both come back as "inf".
  check_rows<Record<core::EwRidgeCfg>>({
      {'j', "{" + ridge_min + "}", ridge_out},
      {'j', ridge_arr + ",null,null,null,3,0,5]", ridge_out},
      {'j', ridge_arr + "]", "error: invalid length 11, expected struct EwRidgeCfg with 19 elements at line 1 column 47"},
      {'j', R"([2,1,true,{"Halflife":10},[0.1],[],false])",
       "error: invalid length 7, expected struct EwRidgeCfg with 19 elements at line 1 column 41"},
      {'j', ridge_arr + ",null,null,null,3,0,5,null,0,\"own_rows\",null,null,1]",
       "error: trailing characters at line 1 column 97"},
      {'j', R"({"n_features":2,"add_intercept":true})", "error: missing field `n_targets` at line 1 column 37"},
      {'j', "{" + ridge_min + R"(,"coef_prior":null,"coef_prior":[[1]]})", "error: duplicate field `coef_prior` at line 1 column 239"},
      {'j', "{" + ridge_min + R"(,"coef_prior":[[0.5,1],[0,0]],"target_gaps":"pairwise","window_every":null})",
       "{" + ridge_req +
           R"(,"coef_prior":[[0.5,1.0],[0.0,0.0]],"session_shrink":null,"long_halflife":null,"min_periods":3.0,)"
           R"("solve_every":0.0,"max_rows_between_solves":5,"solve_share":null,"gram_block_rows":0,)"
           R"("target_gaps":"pairwise"})"},
      {'j', "{" + ridge_min + R"(,"ridge":[1,"inf"]})", "error: duplicate field `ridge` at line 1 column 216"},
      {'j', ridge_arr + R"(,null,null,null,3,0,4294967296])",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 76"},
      {'j', ridge_arr + R"(,null,null,null,3,0,5.0])",
       "error: invalid type: floating point `5.0`, expected u32 at line 1 column 69"},
      {'j', R"([2,1,true,{"Halflife":10},[1,"inf"]])", "error: invalid type: string \"inf\", expected f64 at line 1 column 34"},
      {'j', R"([2,1,true,{"Halflife":10},[0.1],[["all",[0,1,2]]],false,false,null,null,null,3,0,5])",
       R"({"n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10.0},"ridge":[0.1],)"
       R"("feature_sets":[["all",[0,1,2]]],"standardize":false,"ridge_decay":false,"coef_prior":null,)"
       R"("session_shrink":null,"long_halflife":null,"min_periods":3.0,"solve_every":0.0,)"
       R"("max_rows_between_solves":5,"solve_share":null,"gram_block_rows":0,"target_gaps":"own_rows"})"},
      {'j', R"([2,1,true,{"Halflife":10},[0.1],[{"name":"all"}]])",
       "error: invalid type: map, expected a tuple of size 2 at line 1 column 33"},
      {'j', R"([2,1,true,{"Halflife":10},[0.1],[["all"]]])",
       "error: invalid length 1, expected a tuple of size 2 at line 1 column 40"},
      {'j', R"([2,1,true,{"Halflife":10},[0.1],[["all",[0],5]]])", "error: trailing characters at line 1 column 45"},
      {'j', R"([2,1,true,{"Halflife":10},[0.1],[["all",[-1]]]])",
       "error: invalid value: integer `-1`, expected usize at line 1 column 43"},
      {'j', ridge_arr + R"(,null,null,null,3,0,5,null,0,"both"])",
       "error: unknown variant `both`, expected `own_rows` or `pairwise` at line 1 column 81"},
      // The slow twin's halflife may be infinite (it never forgets): a tag, read from
      // either source; a number reads as it always has.
      {'j', "{" + ridge_min + R"(,"session_shrink":0.5,"long_halflife":"inf"})", shrink_out(R"("inf")")},
      {'j', "{" + ridge_min + R"(,"session_shrink":0.5,"long_halflife":400})", shrink_out("400.0")},
      {'j', ridge_arr + R"(,null,0.5,"inf",3,0,5])", shrink_out(R"("inf")")},
      {'m', ridge_mp + "cb7ff0000000000000 03 00 05", shrink_out(R"("inf")")},
      {'m', ridge_mp + "a3 'inf' 03 00 05", shrink_out(R"("inf")")},
      {'m', ridge_mp + "cb4079000000000000 03 00 05", shrink_out("400.0")},
      {'j', "{" + ridge_min + R"(,"session_shrink":0.5,"long_halflife":"forever"})",
       "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"forever\" at line 1 column 255"},
  });
  // Six elements, ending just before select_halflife, again with the bracket left open.
  const std::string lasso_arr = R"([2,1,false,{"Lam":0.9},[0.1,0.01],0.5)";
  // Expected from both the map and the 13-element array. Both stop short of target_gaps, which
  // becomes own_rows; the map also omits select_halflife and solve_share, which become null.
  const std::string lasso_out =
      R"({"n_features":2,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"lasso_path":[0.1,0.01],)"
      R"("l1_ratio":0.5,"select_halflife":null,"min_periods":1.0,"solve_every":0.0,"max_rows_between_solves":7,)"
      R"("solve_share":null,"max_cd_iters":100,"cd_tol":0.001,"target_gaps":"own_rows"})";
  // Two nullable fields behave differently at the end of an array. select_halflife may be missing
  // from a map, yet an array ending before it is refused with length 6. solve_share has a default
  // by position as well, so ten elements are refused with length 11, at max_cd_iters.
  check_rows<Record<core::LassoCfg>>({
      {'j',
       R"({"n_features":2,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"lasso_path":[0.1,0.01],)"
       R"("l1_ratio":0.5,"min_periods":1,"solve_every":0,"max_rows_between_solves":7,"max_cd_iters":100,"cd_tol":0.001})",
       lasso_out},
      {'j', lasso_arr + "]", "error: invalid length 6, expected struct LassoCfg with 16 elements at line 1 column 38"},
      {'j', lasso_arr + ",null,1,0,7]", "error: invalid length 11, expected struct LassoCfg with 16 elements at line 1 column 49"},
      {'j', lasso_arr + ",null,1,0,7,null,100,0.001]", lasso_out},
  });
}

// Four lists, of which edf and support have defaults and systems and system_of do not. Since the
// defaulted ones come first, they can be left out of a map, but an array must still hold all four.
TEST(ReadModelConfigs, Readiness) {
  // What a record of four empty lists writes; the defaulted lists appear as [] and are not
  // dropped.
  const std::string empty = R"({"edf":[],"support":[],"systems":[],"system_of":[]})";
  // Both [] and [[],[]] are refused with length 2, because the first two positions fill themselves
  // and the third cannot. Tags are case-sensitive, so "Inf" is refused. In MessagePack a key may
  // be a field's index, counted from 0; the 84 row has its four entries and then two more bytes,
  // and still reads. A byte payload (c4) acts as a sequence of integers: c4 00 fails like [], and
  // c4 01 05 offers 5 where the edf list is due. Too many elements give a different message per
  // source: trailing characters in JSON, incorrect length in MessagePack.
  check_rows<core::form::ReadinessForm>({
      {'j', R"({"systems":[],"system_of":[]})", empty},
      {'j', R"({"edf":[]})", "error: missing field `systems` at line 1 column 10"},
      {'j', R"([])", "error: invalid length 2, expected struct Readiness with 4 elements at line 1 column 2"},
      {'j', R"([[],[]])", "error: invalid length 2, expected struct Readiness with 4 elements at line 1 column 7"},
      {'j', R"([[],[],[]])", "error: invalid length 3, expected struct Readiness with 4 elements at line 1 column 10"},
      {'j', R"([[],[],[],[],[]])", "error: trailing characters at line 1 column 14"},
      {'j', R"({"edf":[2.5,"nan","inf"],"support":[[1,0.5],[]],"systems":[],"system_of":[0,0,1]})",
       R"({"edf":[2.5,"nan","inf"],"support":[[1.0,0.5],[]],"systems":[],"system_of":[0,0,1]})"},
      {'j', R"({"edf":["Inf"]})", "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 13"},
      {'j', R"({"systems":[],"system_of":[-1]})", "error: invalid value: integer `-1`, expected usize at line 1 column 29"},
      {'j', R"({"edf":[],"edf":[]})", "error: duplicate field `edf` at line 1 column 15"},
      {'m', R"(84 00 90 01 90 02 90 03 90 04 c0)", empty},
      {'m', R"(92 90 90)", "error: invalid length 2, expected struct Readiness with 4 elements"},
      {'m', R"(95 90 90 90 90 90)", "error: array had incorrect length, expected 4"},
      {'m', R"(84 "edf" 92 a4 '-inf' ca3fc00000 "support" 90 "systems" 90 "system_of" 90)",
       R"({"edf":["-inf",1.5],"support":[],"systems":[],"system_of":[]})"},
      {'m', R"(c4 00)", "error: invalid length 2, expected struct Readiness with 4 elements"},
      {'m', R"(c4 01 05)", "error: invalid type: integer `5`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
      {'j', R"({"edf":3})", "error: invalid type: integer `3`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\" at line 1 column 8"},
      {'j', R"({"support":{}})", "error: invalid type: map, expected a sequence of sequences of numbers or tags at line 1 column 11"},
      {'j', R"({"support":[null]})", "error: invalid type: null, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\" at line 1 column 16"},
  });
}

// Here the defaulted fields, revert_halflife and standardize, stand at the very end, so an array
// can stop early and still be complete.
TEST(ReadModelConfigs, KalmanCfg) {
  // halflife mixes a tag with a plain number, since JSON has no literal for infinity.
  const std::string req = R"("n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},"halflife":["inf",20])";
  // Kept apart from the input text because 20 is written back as 20.0.
  const std::string req_out = R"("n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},"halflife":["inf",20.0])";
  // Defaults that are neither null nor zero: revert_halflife becomes ["inf"] and standardize
  // becomes true.
  const std::string out = "{" + req_out +
                          R"(,"q":null,"obs_var":null,"p0":1.0,"share_p":false,"min_periods":3.0,"revert_halflife":["inf"],)"
                          R"("standardize":true})";
  // Ten of the twelve elements, up to min_periods. Closing the bracket here gives a full record,
  // unlike the ridge and lasso prefixes.
  const std::string arr = R"([1,1,true,{"Lam":0.9},["inf",20],null,null,1,false,3)";
  // An explicit empty revert_halflife stays empty and does not turn into the default. q may be
  // absent from a map, but an array ending before it is refused with length 5. The 83 row has keys
  // 4, 5 and 12; index 12 lies past the last field (11) and is passed over, so the refusal names
  // n_features. A tag inside q is refused by both sources, in MessagePack by its marker. In c4 03
  // 01 01 01 the first two bytes pass as counts, and the third fails because a byte is not a
  // boolean.
  check_rows<Record<core::KalmanCfg>>({
      {'j', "{" + req + R"(,"p0":1,"share_p":false,"min_periods":3})", out},
      {'j', arr + "]", out},
      {'j', arr + R"(,[],false])",
       "{" + req_out +
           R"(,"q":null,"obs_var":null,"p0":1.0,"share_p":false,"min_periods":3.0,"revert_halflife":[],)"
           R"("standardize":false})"},
      {'j', R"([1,1,true,{"Lam":0.9},[1]])", "error: invalid length 5, expected struct KalmanCfg with 12 elements at line 1 column 26"},
      {'j', arr + R"(,[],false,1])", "error: trailing characters at line 1 column 63"},
      {'j', "{" + req + R"(,"q":null,"q":[1]})", "error: duplicate field `q` at line 1 column 105"},
      {'j', R"({"add_intercept":true})", "error: missing field `n_features` at line 1 column 22"},
      {'j', R"([1,1,true,{"Lam":0.9},[1],["inf"]])", "error: invalid type: string \"inf\", expected f64 at line 1 column 32"},
      {'j', R"([1,1,true,{"Lam":0.9},[1],null,null,null])", "error: invalid type: null, expected f64 at line 1 column 40"},
      {'j', R"([-1])", "error: invalid value: integer `-1`, expected usize at line 1 column 3"},
      {'j', R"([1,1,1])", "error: invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {'m', R"(83 04 91 a3 'inf' 05 c0 0c c3)",
       "error: missing field `n_features`"},
      {'m', R"(9d 01 01 c3 81 01 00 90 c0 c0 01 c2 03 90 c3 00)", "error: array had incorrect length, expected 12"},
      {'m', R"(9b 01 01 c3 81 01 00 91 a3 'inf' c0 c0 01 c2 03 90)",
       R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.0},"halflife":["inf"],"q":null,)"
       R"("obs_var":null,"p0":1.0,"share_p":false,"min_periods":3.0,"revert_halflife":[],"standardize":true})"},
      {'m', R"(9b 01 01 c3 81 01 00 90 91 a3 'inf' c0 01 c2 03 90)", "error: wrong msgpack marker FixStr(3)"},
      {'m', R"(c4 03 01 01 01)", "error: invalid type: integer `1`, expected a boolean"},
  });
}

// The loss is checked alone first, then as a field of the whole record.
TEST(ReadModelConfigs, RobustCfg) {
  using Loss = core::form::RobustLossForm;
  // A loss is a one-entry map from name or index (0 huber, 1 quantile) to its fields, which may
  // come as a map, an array or a byte payload: 81 01 c4 01 03 reads the byte 3 as tau 3.0. It is
  // written back by name with a map of fields, whatever form came in. A bare name or index is
  // refused because both variants carry a value, and so is a map of two entries.
  check_rows<Loss>({
      {'j', R"({"huber":{"delta":1.5}})", R"({"huber":{"delta":1.5}})"},
      {'j', R"({"quantile":[0.25]})", R"({"quantile":{"tau":0.25}})"},
      {'j', R"("huber")", "error: invalid type: unit variant, expected struct variant at line 1 column 7"},
      {'j', R"("Huber")", "error: unknown variant `Huber`, expected `huber` or `quantile` at line 1 column 7"},
      {'j', R"({"huber":{}})", "error: missing field `delta` at line 1 column 11"},
      {'j', R"({"quantile":[]})", "error: invalid length 0, expected struct variant RobustLoss::Quantile with 1 element at line 1 column 14"},
      {'j', R"({"quantile":[0.5,0.6]})", "error: trailing characters at line 1 column 18"},
      {'j', R"({"huber":1.5})",
       "error: invalid type: floating point `1.5`, expected struct variant RobustLoss::Huber at line 1 column 12"},
      {'m', R"(81 "huber" 81 "delta" cb3ff8000000000000)", R"({"huber":{"delta":1.5}})"},
      {'m', R"(81 01 c4 01 03)", R"({"quantile":{"tau":3.0}})"},
      {'m', R"(81 00 c4 00)", "error: invalid length 0, expected struct variant RobustLoss::Huber with 1 element"},
      {'m', R"(82 "huber" c0 "huber" c0)", "error: array had incorrect length, expected 2"},
      {'m', R"("quantile")", "error: invalid type: unit variant, expected struct variant"},
      {'m', R"(00)", "error: invalid type: unit variant, expected struct variant"},
  });
  // All twelve fields are written, with the whole numbers given for ridge, min_periods and
  // solve_every turned into floats.
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},"loss":{"huber":{"delta":1.5}},)"
      R"("ridge":0.0,"standardize":false,"min_periods":1.0,"solve_every":0.0,"max_rows_between_solves":1,)"
      R"("solve_share":null,"quantile_eps":0.01})";
  // Ten elements, ending before solve_share.
  const std::string arr = R"([1,1,true,{"Lam":0.9},{"huber":{"delta":1.5}},0,false,1,0,1)";
  // Closed after ten elements, the array is refused with length 11: solve_share fills itself with
  // null, but quantile_eps has no default and must be given.
  check_rows<Record<core::RobustCfg>>({
      {'j', arr + ",null,0.01]", out},
      {'j', arr + "]", "error: invalid length 11, expected struct RobustCfg with 12 elements at line 1 column 60"},
  });
}

}  // namespace
}  // namespace kestrune
