// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/kinds/model_state_record.h"
#include "read_rows.h"

namespace kestrune::bank {
namespace {

using codec::form::Record;
using testing::ReadRow;

// Form has to be named at each call because no argument lets it be deduced; it picks the record
// family to read. A value and a refusal both come back as text, so one string comparison covers
// both, and a row that should fail simply wants a string starting with "error: ".
template <class Form>
void check_rows(const std::vector<ReadRow>& rows) {
  for (const ReadRow& row : rows) {
    // The comparison below is one source line shared by all rows, so without this trace a failure
    // would not show which row broke. The one-character string turns the source letter into a
    // label such as "j: []"; the trace is dropped at the end of each pass.
    SCOPED_TRACE(std::string(1, row.source) + ": " + row.input);
    // An EXPECT lets the loop go on after a mismatch, so one run lists all the broken rows of a
    // table. The match is exact, so a changed column number or a 1 written in place of 1.0 fails.
    EXPECT_EQ(testing::read_as_text<Form>(row), row.want);
  }
}

// Eleven fields, of which the first four are required and the other seven have defaults. An array
// may therefore stop after min_periods: four elements read in full, while three are refused with
// "invalid length 3". When several map fields are absent, the first in field order is named: with
// decay and min_periods both missing, the message says decay.
TEST(ReadModelConfigs, EwCovCfg) {
  // The text that the accepted short forms must produce. An input min_periods of 1 comes back as
  // 1.0 because the field is a float, pca stays 0 because it is an integer, and a null
  // precision_prior is written while an unset window is left out.
  const std::string four = R"({"n_features":2,"decay":{"Lam":0.5},"stats":["mean","lag_corr"],"min_periods":1.0,)"
                           R"("precision_prior":null,"mahal_quantiles":[],"pca":0,"pca_every":0,"lags":[]})";
  // Map entries without their leading count, so each row must put its own marker in front: 84 for
  // these four entries alone, 85 with one more, 86 with two more. The cb value is the double 0.5,
  // and 07 selects lag_corr by its zero-based place in the variant list that the unknown-variant
  // message prints.
  const std::string head = R"("n_features" 02 "decay" 81 "Lam" cb3fe0000000000000 "stats" 92 "mean" 07 "min_periods" 01)";
  // Absent and null differ here: leaving lags out gives [], but an explicit null is refused. A
  // repeated key is refused even if its first value was null, so presence must be tracked apart
  // from the value. In MessagePack, keys may be names or positions 0 to 10, and position 0b (11)
  // is skipped with its value. A c4 byte string is read as a sequence of small integers, so c4 02
  // 01 02 gives [1.0,2.0].
  check_rows<Record<core::EwCovCfg>>({
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":["mean",{"lag_corr":null}],"min_periods":1})", four},
      {'j', R"([2,{"Lam":0.5},["mean","lag_corr"],1])", four},
      {'j', R"([2,{"Lam":0.5},["mean","lag_corr"],1,null])", four},
      {'j', R"([2,{"Lam":0.5},[]])", "error: invalid length 3, expected struct EwCovCfg with 11 elements at line 1 column 18"},
      {'j', R"([])", "error: invalid length 0, expected struct EwCovCfg with 11 elements at line 1 column 2"},
      {'j', R"([2,{"Lam":0.5},[],1,null,[],0,0,[],null,null,7])", "error: trailing characters at line 1 column 46"},
      {'j', R"({"n_features":2,"stats":[]})", "error: missing field `decay` at line 1 column 27"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"min_periods":1})", "error: missing field `stats` at line 1 column 52"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":1,"window":null,"window":3})",
       "error: duplicate field `window` at line 1 column 85"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":1,"lags":null})",
       "error: invalid type: null, expected a sequence at line 1 column 74"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":"inf"})",
       "error: invalid type: string \"inf\", expected f64 at line 1 column 66"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":1,"pca":-1})",
       "error: invalid value: integer `-1`, expected usize at line 1 column 71"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":1,"pca":2.0})",
       "error: invalid type: floating point `2.0`, expected usize at line 1 column 72"},
      {'j', R"({"n_features":2,"decay":null,"stats":[],"min_periods":1})", "error: expected value at line 1 column 25"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":["Mean"],"min_periods":1})",
       "error: unknown variant `Mean`, expected one of `mean`, `var`, `std`, `cov`, `corr`, `partial_corr`, `mahal`, "
       "`lag_corr` at line 1 column 51"},
      {'m', "84 " + head, four},
      {'m', R"(84 00 02 01 81 01 cb3fe0000000000000 02 92 "mean" 07 03 01)", four},
      {'m', "86 " + head + R"( 0b 93 01 02 03 "Window" c0)", four},
      {'m', "86 " + head + R"( "mahal_quantiles" c4 02 01 02 "window" c0)",
       R"({"n_features":2,"decay":{"Lam":0.5},"stats":["mean","lag_corr"],"min_periods":1.0,)"
       R"("precision_prior":null,"mahal_quantiles":[1.0,2.0],"pca":0,"pca_every":0,"lags":[]})"},
      {'m', "85 " + head + R"( "lags" c0)", "error: invalid type: unit value, expected a sequence"},
      {'m', R"(9c 02 81 01 00 90 01 c0 90 00 00 90 c0 c0 07)", "error: array had incorrect length, expected 11"},
      {'m', R"(c4 05 02 01 02 03 04)", "error: invalid type: integer `1`, expected enum Decay"},
      {'m', R"(c4 01 02)", "error: invalid length 1, expected struct EwCovCfg with 11 elements"},
      {'m', R"(02)", "error: invalid type: integer `2`, expected struct EwCovCfg"},
  });
}

// All five fields are required in both shapes, so an array of four is refused where the
// configuration records would fill in defaults. A reader that began to default one of them would
// break the missing-field rows.
TEST(ReadModelConfigs, Pending) {
  // Written in field order whatever the input order; the first row gives the keys reversed and
  // still expects this text. It also adds an unknown key whose nested value has to be skipped
  // whole.
  const std::string empty = R"({"block_rows":0,"x":[],"lam":[],"w":[],"w_open":0.0})";
  // These floats take plain numbers only, so null and "nan" are both refused. A repeated lam is
  // reported although x, w and w_open are absent too, since duplicates are caught while reading
  // and missing fields after it. In the 85 row the count covers keys 0 to 4; the bytes 05 90 lie
  // after the fifth entry and cause no refusal. There ca3fc00000 is the single-precision 1.5.
  check_rows<Record<core::Pending>>({
      {'j', R"({"w_open":0,"w":[],"lam":[],"x":[],"block_rows":0,"extra":{"a":[1]}})", empty},
      {'j', R"({"block_rows":0,"lam":[],"lam":1})", "error: duplicate field `lam` at line 1 column 30"},
      {'j', R"({"block_rows":0,"lam":[]})", "error: missing field `x` at line 1 column 25"},
      {'j', R"({"block_rows":0,"x":[],"lam":[],"w":[]})", "error: missing field `w_open` at line 1 column 39"},
      {'j', R"({})", "error: missing field `block_rows` at line 1 column 2"},
      {'j', R"([0,[],[],[]])", "error: invalid length 4, expected struct Pending with 5 elements at line 1 column 12"},
      {'j', R"([0,[],[],[],0,1])", "error: trailing characters at line 1 column 15"},
      {'j', R"([0,[null],[],[],0])", "error: invalid type: null, expected f64 at line 1 column 8"},
      {'j', R"([0,[],[],[],"nan"])", "error: invalid type: string \"nan\", expected f64 at line 1 column 17"},
      {'j', R"([4,[1,2],[0.5,0.5],[1],2])",
       R"({"block_rows":4,"x":[1.0,2.0],"lam":[0.5,0.5],"w":[1.0],"w_open":2.0})"},
      {'m', R"(85 00 00 01 90 02 c4 02 01 02 03 90 04 ca3fc00000 05 90)",
       R"({"block_rows":0,"x":[],"lam":[1.0,2.0],"w":[],"w_open":1.5})"},
      {'m', R"(96 00 90 90 90 cc 02 00)", "error: array had incorrect length, expected 5"},
      {'m', R"(94 00 90 90 90)", "error: invalid length 4, expected struct Pending with 5 elements"},
      {'m', R"(c4 02 00 05)", "error: invalid type: integer `5`, expected a sequence"},
      {'m', R"(c0)", "error: invalid type: unit value, expected struct Pending"},
  });
}

// Two similar records that treat gaps in arrays differently. The number in "invalid length" is the
// position of the first field that cannot be defaulted, which may be larger than the number of
// elements given.
TEST(ReadModelConfigs, EwRidgeAndLassoCfg) {
  // Kept without braces and already in written form (10.0, 0.1), so the same text can serve in the
  // inputs and in the expected outputs.
  const std::string ridge_req =
      R"("n_features":2,"n_targets":1,"add_intercept":true,"decay":{"Halflife":10.0},"ridge":[0.1],)"
      R"("feature_sets":[],"standardize":false,"ridge_decay":false)";
  // The smallest accepted map. The values 3 and 0 are given without a decimal point on purpose:
  // min_periods and solve_every must come back as 3.0 and 0.0, while max_rows_between_solves is a
  // u32 and stays 5.
  const std::string ridge_min = ridge_req + R"(,"min_periods":3,"solve_every":0,"max_rows_between_solves":5)";
  // Optional fields that were not given still appear here as null, 0 or "own_rows". The two window
  // fields are the exception: they count towards the 19 elements but are not written when unset.
  const std::string ridge_out =
      "{" + ridge_req +
      R"(,"coef_prior":null,"session_shrink":null,"long_halflife":null,"min_periods":3.0,"solve_every":0.0,)"
      R"("max_rows_between_solves":5,"solve_share":null,"gram_block_rows":0,"target_gaps":"own_rows"})";
  // An array left open after its eighth element, ridge_decay. Each row using it must add the
  // remaining elements, if wanted, and the closing bracket.
  const std::string ridge_arr = R"([2,1,true,{"Halflife":10},[0.1],[],false,false)";
  // Closing the array after eight elements reports length 11: positions 8 to 10 (coef_prior,
  // session_shrink, long_halflife) default, and position 11, min_periods, does not. The second
  // ridge list holds a bad "inf", yet the message is about the duplicate, so the key is checked
  // before its value is read. 4294967296 is one above the largest u32, and 5.0 is refused for an
  // integer field even though it is whole. Each feature set must be an array of exactly a name and
  // an index list.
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
  });
  // Six elements left open after l1_ratio, so the next one a row adds is select_halflife.
  const std::string lasso_arr = R"([2,1,false,{"Lam":0.9},[0.1,0.01],0.5)";
  // The map row leaves out select_halflife, solve_share and target_gaps, and the longest array
  // stops after cd_tol; both must arrive at this same text.
  const std::string lasso_out =
      R"({"n_features":2,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"lasso_path":[0.1,0.01],)"
      R"("l1_ratio":0.5,"select_halflife":null,"min_periods":1.0,"solve_every":0.0,"max_rows_between_solves":7,)"
      R"("solve_share":null,"max_cd_iters":100,"cd_tol":0.001,"target_gaps":"own_rows"})";
  // select_halflife may be missing from a map, but an array has to hold its place with null, so
  // stopping after six elements is refused as length 6. With ten elements, solve_share at position
  // 10 defaults and max_cd_iters at 11 does not, which gives "invalid length 11".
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

// The first two fields, edf and support, default to empty lists and the last two are required. An
// empty array is therefore reported as length 2, the position of systems, and so is an array of
// two.
TEST(ReadModelConfigs, Readiness) {
  // Defaulted lists are written out as [] and not dropped, so an input with only systems and
  // system_of still yields four keys.
  const std::string empty = R"({"edf":[],"support":[],"systems":[],"system_of":[]})";
  // The numbers in edf and support may also be the tags "inf", "-inf" and "nan", spelled exactly
  // so; "Inf" is refused. A double-quoted word in a MessagePack row stands for a whole string,
  // marker included, whereas single-quoted bytes need their marker written before them, as in a4
  // for the four bytes of -inf. In the 84 row of positions, the final 04 c0 lies beyond the four
  // counted entries.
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

// Infinity is allowed in some lists only: halflife takes the tag "inf", whereas q holds plain
// numbers and refuses it, with a marker error in MessagePack.
TEST(ReadModelConfigs, KalmanCfg) {
  // The 20 is given without a decimal point so that the rows also prove the conversion to 20.0 in
  // the expected text below.
  const std::string req = R"("n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},"halflife":["inf",20])";
  const std::string req_out = R"("n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},"halflife":["inf",20.0])";
  // A missing revert_halflife becomes ["inf"] and a missing standardize becomes true, so these
  // defaults are not the empty or false value a new reader might assume.
  const std::string out = "{" + req_out +
                          R"(,"q":null,"obs_var":null,"p0":1.0,"share_p":false,"min_periods":3.0,"revert_halflife":["inf"],)"
                          R"("standardize":true})";
  // Ten elements, open after min_periods. Closing it here leaves exactly revert_halflife and
  // standardize to their defaults.
  const std::string arr = R"([1,1,true,{"Lam":0.9},["inf",20],null,null,1,false,3)";
  // q and obs_var may be left out of a map but not out of an array, where five elements are
  // refused as length 5. An explicit [] for revert_halflife is kept as [] and not replaced by the
  // default. In the 83 row, position 0c (12) is past the last field and is skipped, so the refusal
  // is about n_features.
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

// The Kalman state is read as its saved record and converted: the shapes
// are checked against the configuration, the scaler's on its own first.
TEST(ReadModelConfigs, KalmanState) {
  // One feature, one target and no intercept, so the per-column lists must hold exactly one entry.
  // The halflife and p0 keys have to stay next to each other, because state_of searches for the
  // two as one piece of text.
  const std::string cfg =
      R"({"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"halflife":["inf"],"p0":1,)"
      R"("share_p":false,"min_periods":1})";
  // The stats argument is a complete object, but rest is a bare run of keys and values: braces
  // around it or a comma at its end would make the JSON malformed.
  auto state = [&](const std::string& stats, const std::string& rest) {
    return R"({"Kalman":{"cfg":)" + cfg + R"(,"stats":)" + stats + "," + rest + "}}";
  };
  // The configuration with its half-life, process-noise and reversion keys
  // given by `lists` in place of `"halflife":["inf"],"p0":1`.
  auto state_of = [&](const std::string& lists, const std::string& stats, const std::string& rest) {
    // Edited as a copy, so the shared cfg stays as it is for the rows that follow.
    std::string c = cfg;
    // Must match the text in cfg character for character. If it did not, find would return npos
    // and replace would throw std::out_of_range.
    const std::string plain = R"("halflife":["inf"],"p0":1)";
    c.replace(c.find(plain), plain.size(), lists);
    // When lists brings its own share_p, the key would stand twice and the row would fail as a
    // duplicate instead of on its shape. The 16 is the length of the removed text, comma included.
    // The search meets the copy from lists first, but the two copies are adjacent, so the
    // remaining text is the same whichever goes.
    if (lists.find("share_p") != std::string::npos) c.replace(c.find(R"(,"share_p":false)"), 16, "");
    return R"({"Kalman":{"cfg":)" + c + R"(,"stats":)" + stats + "," + rest + "}}";
  };
  // A scaler that agrees with itself: k is 1 and each of the three lists has one entry. Rows that
  // test other fields use it so that the scaler's own check passes.
  const std::string stats = R"({"k":1,"w_sum":0,"m":[0],"c":[0],"m_lo":[0]})";
  // The matching shapes for one target and one column. Rows that break one list repeat the others
  // unchanged, so only one thing is wrong at a time.
  const std::string rest = R"("beta":[[0.5]],"p":[[1]],"sig2":[0],"wsig":[0],"wj":[0])";
  // Ends just before the column number, which each row adds, since the column moves with the
  // length of its text.
  const std::string wrong = "error: kalman: state has the wrong shape at line 1 column ";
  // The configuration inside comes back with its defaults filled in (q, obs_var, revert_halflife,
  // standardize), so it is longer than the one that was read.
  const std::string read_back =
      R"({"Kalman":{"cfg":{"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"halflife":["inf"],)"
      R"("q":null,"obs_var":null,"p0":1.0,"share_p":false,"min_periods":1.0,"revert_halflife":["inf"],)"
      R"("standardize":true},"stats":{"k":1,"w_sum":0.0,"m":[0.0],"c":[0.0],"m_lo":[0.0]},"beta":[[0.5]],)"
      R"("p":[[1.0]],"sig2":[0.0],"wsig":[0.0],"wj":[0.0]}})";
  // Shape errors are reported at the brace closing the inner record, after all its fields are
  // read. With the plain stats and rest that brace is column 257; a beta of [[0.5,1]] adds two
  // characters, hence 259, and the 14 characters of the q entry give 271. The scaler is refused at
  // its own closing brace, column 199, before beta is reached.
  check_rows<ModelStateForm>({
      {'j', state(stats, rest), read_back},
      {'j', state(stats, R"("beta":[[0.5,1]],"p":[[1]],"sig2":[0],"wsig":[0],"wj":[0])"), wrong + "259"},
      {'j', state(stats, R"("beta":[[0.5]],"p":[[1],[1]],"sig2":[0],"wsig":[0],"wj":[0])"), wrong + "261"},
      {'j', state(stats, R"("beta":[[0.5]],"p":[[1]],"sig2":[0,0],"wsig":[0],"wj":[0])"), wrong + "259"},
      // Per-column lists of another length than the model's width.
      {'j', state_of(R"("halflife":["inf",1],"p0":1)", stats, rest), wrong + "259"},
      {'j', state_of(R"("halflife":["inf"],"q":[0.5,0.5],"p0":1)", stats, rest), wrong + "271"},
      {'j', state_of(R"("halflife":["inf"],"p0":1,"revert_halflife":[],"share_p":false)", stats, rest), wrong + "278"},
      {'j', state(R"({"k":1,"w_sum":0,"m":[],"c":[0],"m_lo":[0]})", rest),
       "error: EwDiag: state has the wrong shape (k = 1, 0 means, 1 variances) at line 1 column 199"},
      {'j', state(stats, R"("beta":[[0.5]],"p":[[1]],"sig2":[0],"wsig":[0])"),
       "error: missing field `wj` at line 1 column 248"},
      {'j', state(stats, R"("beta":[["inf"]],"p":[[1]],"sig2":[0],"wsig":[0],"wj":[0])"),
       "error: invalid type: string \"inf\", expected f64 at line 1 column 215"},
  });
}

// The loss is tested alone first and then inside its configuration, so a failure shows whether the
// variant or the surrounding record is at fault.
TEST(ReadModelConfigs, RobustCfg) {
  using Loss = core::form::RobustLossForm;
  // Both variants carry a field, so a bare name is refused, but only after the name is recognised:
  // "Huber" is reported as unknown. The payload may be a map or an array, and is written back as a
  // map, so [0.25] becomes {"tau":0.25}. By position 0 is huber and 1 is quantile; 81 01 c4 01 03
  // is thus quantile with the single byte 3 read as tau 3.0.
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
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":true,"decay":{"Lam":0.9},"loss":{"huber":{"delta":1.5}},)"
      R"("ridge":0.0,"standardize":false,"min_periods":1.0,"solve_every":0.0,"max_rows_between_solves":1,)"
      R"("solve_share":null,"quantile_eps":0.01})";
  // Ten elements, open after max_rows_between_solves.
  const std::string arr = R"([1,1,true,{"Lam":0.9},{"huber":{"delta":1.5}},0,false,1,0,1)";
  // Closing at ten elements is refused as length 11: solve_share at position 10 defaults to null,
  // but quantile_eps at position 11 must be given.
  check_rows<Record<core::RobustCfg>>({
      {'j', arr + ",null,0.01]", out},
      {'j', arr + "]", "error: invalid length 11, expected struct RobustCfg with 12 elements at line 1 column 60"},
  });
}

// Eight fields with only the last two optional, so an array may end after six elements.
TEST(ReadModelConfigs, EwClassCfg) {
  // Neither window key appears, although the first row passes both as null: these two are written
  // only when they hold a value.
  const std::string out = R"({"n_features":2,"n_classes":3,"decay":{"Lam":0.9},"min_periods":1.0,"covariance":"shared",)"
                          R"("precision_prior":0.5})";
  // A variant without a payload may be given as "shared" or as {"shared":null} and is written as
  // the plain name. In the 98 row c0 leaves window unset and cd 0004 sets window_every to 4, so
  // only the second is written. Inside a c4 byte string each element is a single integer, so a
  // decay, which needs its own value, cannot be given there: c4 03 02 03 00 fails at its third
  // byte.
  check_rows<Record<core::EwClassCfg>>({
      {'j', R"({"n_features":2,"n_classes":3,"decay":{"Lam":0.9},"min_periods":1,"covariance":"shared","precision_prior":0.5,"window":null,"window_every":null})", out},
      {'j', R"({"n_features":2,"n_classes":3,"decay":{"Lam":0.9},"min_periods":1,"covariance":{"shared":null},"precision_prior":0.5,"window":30})",
       R"({"n_features":2,"n_classes":3,"decay":{"Lam":0.9},"min_periods":1.0,"covariance":"shared",)"
       R"("precision_prior":0.5,"window":30.0})"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.9}})", "error: missing field `n_classes` at line 1 column 36"},
      {'j', R"([2,3,{"Lam":0.9},1,"shared",0.5,null,2.5])",
       "error: invalid type: floating point `2.5`, expected usize at line 1 column 40"},
      {'m', R"(96 02 03 81 01 cb3feccccccccccccd 01 a6 'shared' cb3fe0000000000000)", out},
      {'m', R"(98 02 03 81 01 cb3feccccccccccccd 01 a6 'shared' cb3fe0000000000000 c0 cd 0004)",
       R"({"n_features":2,"n_classes":3,"decay":{"Lam":0.9},"min_periods":1.0,"covariance":"shared",)"
       R"("precision_prior":0.5,"window_every":4})"},
      {'m', R"(99 02 03 81 01 00 01 00 00 c0 c0 00)", "error: array had incorrect length, expected 8"},
      {'m', R"(86 00 02 01 03 02 81 01 00 03 01 04 00 05 a3 '1.0')", "error: wrong msgpack marker FixStr(3)"},
      {'m', R"(c4 03 02 03 00)", "error: invalid type: integer `0`, expected enum Decay"},
      {'m', R"(c4 02 02 03)", "error: invalid length 2, expected struct EwClassCfg with 8 elements"},
  });
}

// A configuration and the lag state that goes with it. The configuration may end after four
// elements, the state after nine.
TEST(ReadModelConfigs, MarginalCfgAndLags) {
  // min_periods is a list in this record, not a single number, and its entries come back as
  // floats. An unset feature_moments becomes "per_target".
  const std::string out = R"({"n_features":1,"n_targets":2,"decay":{"Lam":0.9},"min_periods":[1.0,2.0],"lags":[],)"
                          R"("serial_rule":null,"bins":null,"cross_lags":null,"feature_moments":"per_target"})";
  // The 9c row has twelve elements for eleven fields, yet the refusal names the variant shared__
  // at position 8: a bad element is met before the surplus count is reported. In the 85 row key 05
  // with value 02 picks bartlett by position, and skipping key 04 leaves lags empty.
  check_rows<Record<core::marginal::MarginalCfg>>({
      {'j', R"({"n_features":1,"n_targets":2,"decay":{"Lam":0.9},"min_periods":[1,2]})", out},
      {'j', R"([1,2,{"Lam":0.9},[1,2]])", out},
      {'j', R"([1,2,{"Lam":0.9}])", "error: invalid length 3, expected struct MarginalCfg with 11 elements at line 1 column 17"},
      {'j', R"({"n_features":1,"min_periods":[]})", "error: missing field `n_targets` at line 1 column 33"},
      {'j', R"([1,2,{"Lam":0.9},[1,2],null])", "error: invalid type: null, expected a sequence at line 1 column 27"},
      {'j', R"([1,2,{"Lam":0.9},[1,2],[1],{"bartlett":null},null,null,"shared",60])",
       R"({"n_features":1,"n_targets":2,"decay":{"Lam":0.9},"min_periods":[1.0,2.0],"lags":[1],)"
       R"("serial_rule":"bartlett","bins":null,"cross_lags":null,"feature_moments":"shared","window":60.0})"},
      {'j', R"({"n_features":1,"n_targets":2,"decay":{"Lam":0.9},"min_periods":[],"window_every":null,"window_every":1})",
       "error: duplicate field `window_every` at line 1 column 101"},
      {'m', R"(9c 01 02 81 01 00 90 90 c0 c0 c0 a8 'shared__' c0 c0 00)", "error: unknown variant `shared__`, expected `per_target` or `shared`"},
      {'m', R"(85 00 01 01 02 02 81 01 00 03 90 05 02)",
       R"({"n_features":1,"n_targets":2,"decay":{"Lam":0.0},"min_periods":[],"lags":[],)"
       R"("serial_rule":"bartlett","bins":null,"cross_lags":null,"feature_moments":"per_target"})"},
  });
  // The null in ring_y is a real cell: that list may hold missing values, and they must survive
  // reading and writing without turning into 0.0.
  const std::string lags_out = R"({"p":1,"t":1,"lags":[1],"cyy":[[0.0]],"cxx":[[0.0]],"cxy":[],"cyx":[],)"
                               R"("ring_x":[[1.0],[2.0]],"ring_y":[[null],[3.0]],"cross_lags":null,"shared":false})";
  // The 99 row gives nine elements, and cross_lags and shared take null and false. With eight,
  // ring_y at position 8 is lacking, so the length is refused. In the 8b row c4 00 is an empty
  // byte string and reads as an empty inner row, while position 0b and the name q are both
  // skipped.
  check_rows<Record<core::marginal::MarginalLags>>({
      {'m', R"(99 01 01 91 01 91 91 00 91 91 00 90 90 92 91 01 91 02 92 91 c0 91 03)", lags_out},
      {'m', R"(98 01 01 91 01 91 91 00 91 91 00 90 90 92 91 01 91 02)",
       "error: invalid length 8, expected struct MarginalLags with 11 elements"},
      {'m', R"(80)", "error: missing field `p`"},
      {'m', R"(82 "shared" c3 "shared" c2)", "error: duplicate field `shared`"},
      {'m', R"(8b 00 01 01 01 02 91 01 03 91 c4 00 04 90 05 90 06 90 07 90 08 90 0b 90 "q" 00)",
       R"({"p":1,"t":1,"lags":[1],"cyy":[[]],"cxx":[],"cxy":[],"cyx":[],"ring_x":[],"ring_y":[],)"
       R"("cross_lags":null,"shared":false})"},
  });
}

// Three records from strict to lenient: the summary needs all its fields, the k-means
// configuration defaults only scale_floor in the array rows, and the micro one also lets a map
// omit macro_link.
TEST(ReadModelConfigs, ClusterRecords) {
  // scale_floor is left out of the accepted inputs and has to come back as 0.0.
  const std::string micro_out =
      R"({"n_features":2,"decay":{"Lam":0.9},"min_periods":1.0,"eps":0.5,"beta_mu":2.0,"max_clusters":10,)"
      R"("prune_every":4,"macro_link":null,"standardize":true,"scale_floor":0.0})";
  // An array must hold macro_link's place with null: seven elements are refused as length 7,
  // though the first map omits the key and reads. The 8a row has ten entries, but its last key is
  // 0a (10), one past the final position, so the value 5 is skipped and does not become
  // scale_floor.
  check_rows<Record<core::MicroCfg>>({
      {'j', R"({"n_features":2,"decay":{"Lam":0.9},"min_periods":1,"eps":0.5,"beta_mu":2,"max_clusters":10,"prune_every":4,"standardize":true,"z":{"a":{}}})",
       micro_out},
      {'j', R"([2,{"Lam":0.9},1,0.5,2,10,4,null,true])", micro_out},
      {'j', R"([2,{"Lam":0.9},1,0.5,2,10,4])", "error: invalid length 7, expected struct MicroCfg with 10 elements at line 1 column 28"},
      {'j', R"({"eps":1,"eps":1})", "error: duplicate field `eps` at line 1 column 14"},
      {'j', R"({})", "error: missing field `n_features` at line 1 column 2"},
      {'j', R"([2,{"Lam":0.9},1,"inf"])", "error: invalid type: string \"inf\", expected f64 at line 1 column 22"},
      {'j', R"([2,{"Lam":0.9},1,0.5,2,10,4294967296])",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {'m', R"(8a 00 02 01 81 01 cb3feccccccccccccd 02 01 03 ca3f000000 04 02 05 0a 06 04 07 c0 08 c3 0a 05)",
       micro_out},
  });
  // 18446744073709551615 is the largest unsigned 64-bit integer. It must come back digit for
  // digit, which a detour through a double would not allow. Twelve elements are enough because
  // scale_floor defaults; eleven are not, since standardize is required.
  check_rows<Record<core::KMeansCfg>>({
      {'j', R"([2,3,{"Lam":0.9},1,10,"lloyd",18446744073709551615,1,0,1,0.1,true])",
       R"({"n_features":2,"k":3,"decay":{"Lam":0.9},"min_periods":1.0,"warm_rows":10,"seed_rule":"lloyd",)"
       R"("seed":18446744073709551615,"update_every":1,"split_merge":0.0,"split_merge_every":1,"dead_frac":0.1,)"
       R"("standardize":true,"scale_floor":0.0})"},
      {'j', R"([2,3,{"Lam":0.9},1,10,"lloyd",1,1,0,1,0.1])",
       "error: invalid length 11, expected struct KMeansCfg with 13 elements at line 1 column 42"},
      {'j', R"([2,3,{"Lam":0.9},1,10,"lloyd",1,1,0,1,0.1,true,0,0])", "error: trailing characters at line 1 column 50"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.9}})", "error: missing field `k` at line 1 column 36"},
      {'m', R"(9e 02 03 81 01 00 01 0a "lloyd" 01 01 00 01 00 c3 00 00)", "error: array had incorrect length, expected 13"},
  });
  // Null is refused for r2 and inside c, as neither has a missing state. The three bytes after c4
  // 03 become 1.0, 2.0 and 3.0, and the entry at position 3 is ignored because the fields end at
  // 2.
  check_rows<Record<core::ClusterSummary>>({
      {'j', R"({"r2":0.5,"c":[],"n":3})", R"({"n":3.0,"c":[],"r2":0.5})"},
      {'j', R"({"n":3,"c":[]})", "error: missing field `r2` at line 1 column 14"},
      {'j', R"({})", "error: missing field `n` at line 1 column 2"},
      {'j', R"({"c":[],"c":[]})", "error: duplicate field `c` at line 1 column 11"},
      {'j', R"([1,[]])", "error: invalid length 2, expected struct ClusterSummary with 3 elements at line 1 column 6"},
      {'j', R"([1,[],0,0])", "error: trailing characters at line 1 column 9"},
      {'j', R"({"n":1,"c":[],"r2":null})", "error: invalid type: null, expected f64 at line 1 column 23"},
      {'j', R"({"n":1,"c":[null],"r2":0})", "error: invalid type: null, expected f64 at line 1 column 16"},
      {'m', R"(84 00 01 01 c4 03 01 02 03 02 00 03 91 00)", R"({"n":1.0,"c":[1.0,2.0,3.0],"r2":0.0})"},
      {'m', R"(94 01 90 00 00)", "error: array had incorrect length, expected 3"},
  });
}

// Two kinds of optional field meet here: rows is written as null when unset, while q is dropped
// from the text altogether.
TEST(ReadModelConfigs, WindowAndFeatureMoments) {
  // The same byte can pass or fail depending on its field: ff is -1, accepted as the float w and
  // refused as the unsigned rows. What counts is the value and not the signed marker, so d0 03 is
  // accepted as 3 rows. The array needs its first three elements, and rows and q may follow.
  check_rows<Record<core::Moments>>({
      {'m', R"(83 "w" 01 "m" 90 "c" 90)", R"({"w":1.0,"m":[],"c":[],"rows":null})"},
      {'m', R"(85 "q" 01 "rows" 02 "c" 90 "m" 90 "w" 01)", R"({"w":1.0,"m":[],"c":[],"rows":2,"q":1.0})"},
      {'m', R"(95 01 90 90 02 01)", R"({"w":1.0,"m":[],"c":[],"rows":2,"q":1.0})"},
      {'m', R"(84 00 01 01 90 02 90 09 c0)", R"({"w":1.0,"m":[],"c":[],"rows":null})"},
      {'m', R"(82 "w" 01 "c" 90)", "error: missing field `m`"},
      {'m', R"(81 "c" 90)", "error: missing field `w`"},
      {'m', R"(82 "rows" c0 "rows" c0)", "error: duplicate field `rows`"},
      {'m', R"(94 01 90 90 02)", R"({"w":1.0,"m":[],"c":[],"rows":2})"},
      {'m', R"(92 01 90)", "error: invalid length 2, expected struct Moments with 5 elements"},
      {'m', R"(96 01 90 90 c0 c0 00)", "error: array had incorrect length, expected 5"},
      {'m', R"(93 ff 90 90)", R"({"w":-1.0,"m":[],"c":[],"rows":null})"},
      {'m', R"(93 c0 90 90)", "error: invalid type: unit value, expected f64"},
      {'m', R"(93 a3 'inf' 90 90)", "error: wrong msgpack marker FixStr(3)"},
      {'m', R"(94 01 90 90 d0 03)", R"({"w":1.0,"m":[],"c":[],"rows":3})"},
      {'m', R"(94 01 90 90 ff)", "error: invalid value: integer `-1`, expected u64"},
      {'m', R"(c4 02 01 02)", "error: invalid type: integer `2`, expected a sequence"},
      {'m', R"(c1)", "error: wrong msgpack marker Reserved"},
  });
  // A snapshot ring's keys: names, positions; others skipped; signed refused.
  using Snaps = Record<core::Snapshots<core::Moments>>;
  // Field names are case-sensitive, so Window is skipped and does not replace window. Unlike a
  // value, a key is judged by its marker: d0 00 is zero, yet it is not taken as position 0.
  check_rows<Snaps>({
      {'m', R"(85 "window" 01 "every" 02 "since" 00 "ring" 90 "Window" 05)", R"({"window":1.0,"every":2,"since":0,"ring":[]})"},
      {'m', R"(84 00 01 01 02 02 00 03 90)", R"({"window":1.0,"every":2,"since":0,"ring":[]})"},
      {'m', R"(85 d0 00 01)", "error: invalid type: integer `0`, expected field identifier"},
  });
  // Only w, mean and var are required; the other eight lists default to empty and are still
  // written.
  const std::string fm_min = R"({"w":1.0,"mean":[],"var":[],"mean_lo":[],"w_long":[],"mean_long":[],"mean_long_lo":[],)"
                             R"("var_long":[],"start":[],"start_w":[],"n_start":[]})";
  // The key star is skipped, so a name that merely begins like start does not match it. A key may
  // also arrive as a byte string: c4 0c introduces the twelve bytes of mean_long_lo, and its list
  // is read as usual. n_start holds u32 counts, so -1 and 4294967296 are refused at either end of
  // the range, and the array reads in full from three elements up to eleven.
  check_rows<Record<core::FeatureMoments>>({
      {'j', R"({"w":1,"mean":[],"var":[]})", fm_min},
      {'j', R"({"n_start":[0,7],"start_w":[],"start":[],"var_long":[],"mean_long_lo":[],"mean_long":[],"w_long":[],"mean_lo":[],"var":[],"mean":[],"w":1})",
       R"({"w":1.0,"mean":[],"var":[],"mean_lo":[],"w_long":[],"mean_long":[],"mean_long_lo":[],)"
       R"("var_long":[],"start":[],"start_w":[],"n_start":[0,7]})"},
      {'j', R"({"w":1,"mean":[],"var":[],"n_start":[-1]})", "error: invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {'j', R"({"w":1,"mean":[],"var":[],"n_start":[4294967296]})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {'j', R"({"w":1,"mean":[null]})", "error: invalid type: null, expected f64 at line 1 column 19"},
      {'j', R"({"w":"inf"})", "error: invalid type: string \"inf\", expected f64 at line 1 column 10"},
      {'j', R"([1,[],[]])", fm_min},
      {'j', R"([1,[]])", "error: invalid length 2, expected struct FeatureMoments with 11 elements at line 1 column 6"},
      {'j', R"([1,[],[],[],[],[],[],[],[],[],[],[]])", "error: trailing characters at line 1 column 34"},
      {'j', R"({"w":1,"mean":[]})", "error: missing field `var` at line 1 column 17"},
      {'j', R"({"start_w":[],"start_w":[]})", "error: duplicate field `start_w` at line 1 column 23"},
      {'j', R"({"w":1,"mean":[],"var":[],"star":[1]})", fm_min},
      {'m', R"(84 00 cc 01 01 90 02 90 0b 90)", fm_min},
      {'m', R"(84 00 01 01 90 02 90 c4 0c 'mean_long_lo' 91 05)",
       R"({"w":1.0,"mean":[],"var":[],"mean_lo":[],"w_long":[],"mean_long":[],"mean_long_lo":[5.0],)"
       R"("var_long":[],"start":[],"start_w":[],"n_start":[]})"},
      {'m', R"(9c 01 90 90 90 90 90 90 90 90 90 90 90)", "error: array had incorrect length, expected 11"},
      {'m', R"(93 a1 'w' 90 90)", "error: wrong msgpack marker FixStr(1)"},
      {'m', R"(c4 02 01 02)", "error: invalid type: integer `2`, expected a sequence"},
  });
}

}  // namespace
}  // namespace kestrune::bank
