// Built model configurations read back from the state file and the JSON
// export, with their option enums: which fields a map may leave out and
// which an array may end before, the integer kinds and their texts, plain
// and tagged floats, and every enum form (name, index, one-entry map).
// One table per record; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/detectors/detector_records.h"
#include "read_case.h"
#include "read_case_edits.h"

namespace kestrune::testing::read_case {
namespace {

// Each row holds a reader, an input and the text expected back: the whole record written out again
// when the read succeeds, or the refusal after `error: `. Comparing the rewritten record shows
// what a plain success would hide: `hazard` goes in as 100 and comes back as 100.0 because it is a
// float, while the count `max_run` stays 50.
TEST(ReadConfig, Bocpd) {
  // The reader in a row's first place picks the format, so JSON and MessagePack rows share one
  // table and can share one expected text.
  constexpr auto js = from_json<core::BocpdCfg>;
  constexpr auto mp = from_msgpack<core::BocpdCfg>;
  // The shortest map that reads: it leaves out `hazard_from_row` and the three optional priors.
  // The column numbers below are counted on this exact text, so changing a value's width here
  // shifts the columns expected after it.
  const std::string base =
      R"({"n_features":2,"hazard":100,"emission":"diag","prior_kappa":1,"robust_beta":0,"prune_below":0,"max_run":50,"min_periods":3})";
  // `hazard_from_row` falls back to false and the absent priors to null. The writer puts out every
  // field in record order, and that order also gives the positions used by the array and indexed
  // forms.
  const std::string out =
      R"({"n_features":2,"hazard":100.0,"hazard_from_row":false,"emission":"diag","prior_mean":null,"prior_kappa":1.0,"prior_nu":null,"prior_scale":null,"robust_beta":0.0,"prune_below":0.0,"max_run":50,"min_periods":3.0})";
  // The same record by position. An array has to spell out the nulls that a map may omit, because
  // a later element can only be reached by filling the places before it.
  const std::string twelve = R"([2,100,false,"diag",null,1,null,null,0,0,50,3])";
  const std::string robust = R"("emission":"robust")";
  // A short array is refused with the position of the first field that has no default, not with
  // the number of elements present: `[2,100]` gives length 3, since position 2 (`hazard_from_row`)
  // is defaulted and position 3 (`emission`) cannot be. With several fields missing from a map,
  // the first in record order is named, at the closing brace: 124 characters less 13 each for
  // `hazard` and `max_run` gives column 98. Key 12 lies past the last index, 11, so it is skipped
  // as unknown. A byte payload is read as a list of integers, one per byte.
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

// Two trailing fields have defaults here, so an array of 15, 16 or 17 elements reads, while 14 is
// refused because `reset` at position 14 is required.
TEST(ReadConfig, CorrChange) {
  constexpr auto js = from_json<core::CorrChangeCfg>;
  constexpr auto mp = from_msgpack<core::CorrChangeCfg>;
  // `bandwidth`, `crit`, `monitor_rows` and `boundary_gamma` are absent: the first two read as
  // null, the last two as zero.
  const std::string base =
      R"({"n_features":2,"kind":"window","span_rows":10,"alpha":0.05,"alpha_adjust":"none","scalar":false,"decay":{"Lam":0.9},"n_perm":0,"permute_every":1,"perm_block":1,"norm":"l1","seed":7,"reset":true})";
  const std::string out =
      R"({"n_features":2,"kind":"window","span_rows":10,"alpha":0.05,"alpha_adjust":"none","bandwidth":null,"scalar":false,"decay":{"Lam":0.9},"crit":null,"n_perm":0,"permute_every":1,"perm_block":1,"norm":"l1","seed":7,"reset":true,"monitor_rows":0,"boundary_gamma":0.0})";
  // It stops just before `monitor_rows`. Rows below cut off the closing bracket and append
  // elements to reach the defaulted tail: `,4]` sets `monitor_rows` and leaves `boundary_gamma` at
  // 0.0.
  const std::string fifteen = R"([2,"window",10,0.05,"none",null,false,{"Lam":0.9},null,0,1,1,"l1",7,true])";
  // Expected when `kind` arrives as index 2, bare or as the key of a one-entry map; the writer
  // gives the name whichever form was read.
  const std::string seq = with(out, "kind", "\"sequential\"");
  // Indices stand for enum variants in MessagePack only: a JSON `kind` of 1 is refused, and so is
  // an integer that comes from a byte payload. `substr(1)` drops the container header, which is
  // one byte for up to 15 entries, so that a new header can count one more: key 20 with its nested
  // value, skipped whole. `alpha_adjust` is plain text at this stage, so `sometimes` is kept,
  // whereas `norm` is an enum and refuses `linf`. The seed covers the full u64 range, and its
  // refusals say u64 where the counts say usize.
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

// Covers optional fields that hold lists, among them `tvtp`, a pair of lists. No field has a
// default other than null, so the array form needs all 15 elements.
TEST(ReadConfig, HiddenMarkov) {
  constexpr auto js = from_json<core::HmmCfg>;
  constexpr auto mp = from_msgpack<core::HmmCfg>;
  // Leaves out `transition`, `means`, `covs` and `tvtp`; the second row gives them as explicit
  // nulls and must produce the same record.
  const std::string base =
      R"({"n_features":2,"k":2,"decay":{"Lam":0.99},"covariance":"full","precision_prior":1,"min_periods":0,"learn":true,"transition_prior":1,"warm_rows":10,"seed_rule":"first","seed":1})";
  const std::string out =
      R"({"n_features":2,"k":2,"decay":{"Lam":0.99},"covariance":"full","precision_prior":1.0,"min_periods":0.0,"learn":true,"transition_prior":1.0,"transition":null,"means":null,"covs":null,"warm_rows":10,"seed_rule":"first","seed":1,"tvtp":null})";
  // The final null is `tvtp`. Dropping it is harmless in a map but makes the array invalid at
  // length 14: being optional does not let an array end early.
  const std::string fifteen = R"([2,2,{"Lam":0.99},"full",1,0,true,1,null,null,null,10,"first",1,null])";
  // `transition` is a flat list of floats, so a nested matrix fails at its first inner bracket.
  // Its length is not compared with `k` while reading: five values are accepted with `k` at 2.
  // `tvtp` must hold exactly two lists; the third in `[[1],[2],[3]]` is reported as trailing
  // characters at its opening bracket, column 194. In the byte payload, the first two bytes fill
  // `n_features` and `k`, and the third fails because `decay` is an enum.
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

// Sets a tagged float, `min_periods`, beside the plain optional floats `alpha` and `beta`, and
// checks nested index lists.
TEST(ReadConfig, DynamicEquicorrelation) {
  constexpr auto js = from_json<core::DecoCfg>;
  constexpr auto mp = from_msgpack<core::DecoCfg>;
  // Already in the form the writer produces, with explicit nulls and 0.0, so it doubles as the
  // expected output.
  const std::string base =
      R"({"n_features":3,"decay":{"Halflife":20.0},"dynamics":"ew","alpha":null,"beta":null,"blocks":[],"min_periods":0.0})";
  const std::string out = base;
  // Fills every field, including both optional floats and two blocks, so an element read into the
  // wrong position would show up in the output.
  const std::string linear = R"([4,{"Lam":0.99},"linear",0.05,0.9,[[0,1],[2,3]],10.0])";
  const std::string linear_out =
      R"({"n_features":4,"decay":{"Lam":0.99},"dynamics":"linear","alpha":0.05,"beta":0.9,"blocks":[[0,1],[2,3]],"min_periods":10.0})";
  // `min_periods` takes the text `inf` and writes it back as text, but refuses null; `alpha` is
  // the reverse, with null allowed and the text `nan` refused. A variant index must be an unsigned
  // integer: `U(1)` selects `linear`, while the same number as a signed `I8(1)` is not an
  // identifier. Inner block lists are kept as given, even empty or with a repeated 5; only
  // negative entries are refused. A duplicate key is reported at the end of the second key, column
  // 28, before its value is read.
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
      {js, with(base, "min_periods", "null"),
       "error: invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 113"},
      {js, with(base, "min_periods", "\"inf\""), with(out, "min_periods", "\"inf\"")},
      {js, with(base, "min_periods", "5"), with(out, "min_periods", "5.0")},
      {js, with(base, "blocks", "[[-1]]"), "error: invalid value: integer `-1`, expected usize at line 1 column 96"},
      {js, with(base, "blocks", "[[],[5,5]]"), with(out, "blocks", "[[],[5,5]]")},
      {mp, mp_with(base, "alpha", S("x")), "error: wrong msgpack marker FixStr(1)"},
      {mp, BIN("\x03\x01"), "error: invalid type: integer `1`, expected enum Decay"},
      {mp, BIN("\x03"), "error: invalid length 1, expected struct DecoCfg with 7 elements"},
      {js, R"({"n_features":1,"n_features":1})", "error: duplicate field `n_features` at line 1 column 28"},
  });
}

// Four optional counts sit between required fields here, and two neighbouring fields look alike
// but read differently: `kind` is an enum, `kernel` is free text.
TEST(ReadConfig, RealisedCovariance) {
  constexpr auto js = from_json<core::RcovCfg>;
  constexpr auto mp = from_msgpack<core::RcovCfg>;
  // Omits `bandwidth`, `block_rows`, `max_bandwidth` and `preavg_rows`. A row that sets one of
  // them appends it after `iv_stride`, which is why the `bandwidth` error falls at column 130,
  // beyond the end of this text.
  const std::string base =
      R"({"n_features":2,"kind":"kernel","kernel":"parzen","jitter":1,"theta":0.5,"psd":false,"noise_stride":1,"iv_stride":1})";
  const std::string out =
      R"({"n_features":2,"kind":"kernel","kernel":"parzen","bandwidth":null,"jitter":1,"theta":0.5,"psd":false,"block_rows":null,"max_bandwidth":null,"preavg_rows":null,"noise_stride":1,"iv_stride":1})";
  // The nulls at positions 3 and 7 to 9 hold the places of the optional counts. The last element,
  // `iv_stride`, is required, so eleven elements are refused.
  const std::string twelve = R"([2,"kernel","parzen",null,1,0.5,false,null,null,null,1,1])";
  // `kernel` given as 1 asks for a string, whereas a bad `kind` lists its variants. A variant name
  // may also come as bytes, and the value in its one-entry map must be null. A null still counts
  // as a field seen, so `bandwidth` given twice as null is a duplicate.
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

}  // namespace
}  // namespace kestrune::testing::read_case
