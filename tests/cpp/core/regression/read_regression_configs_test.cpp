// Built model configurations read back from the state file and the JSON
// export, with their option enums: which fields a map may leave out and
// which an array may end before, the integer kinds and their texts, plain
// and tagged floats, and every enum form (name, index, one-entry map).
// One table per record; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/regression/regression_records.h"
#include "read_case.h"
#include "read_case_edits.h"

namespace kestrune::testing::read_case {
namespace {

TEST(ReadConfig, RecursiveLeastSquares) {
  constexpr auto js = from_json<core::RlsCfg>;
  constexpr auto mp = from_msgpack<core::RlsCfg>;
  const std::string base =
      R"({"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":1},"ridge":1,"min_periods":0})";
  const std::string out =
      R"({"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":1.0},"ridge":1.0,"coef_prior":null,"min_periods":0.0})";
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

}  // namespace
}  // namespace kestrune::testing::read_case
