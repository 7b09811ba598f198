// Saved state records read back from the state file and the JSON export:
// the stream clock, the run tracker, the window rings with each kind of
// snapshot, the gram accumulator's records and the strided realised
// variance. One table per family; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "read_case.h"

namespace kestrune::testing::read_case {
namespace {

constexpr auto runs_json = from_json<core::Runs>;
constexpr auto runs_mp = from_msgpack<core::Runs>;

TEST(ReadRunTracker, EveryFieldHasADefault) {
  const std::string empty = R"({"x":[],"start":[],"off":false})";
  run({
      {runs_json, "{}", empty},
      {runs_json, "[]", empty},
      {runs_json, "[[1.5, 2.0]]", R"({"x":[1.5,2.0],"start":[],"off":false})"},
      {runs_json, "[[], [], true]", R"({"x":[],"start":[],"off":true})"},
      {runs_json, R"({"off":true})", R"({"x":[],"start":[],"off":true})"},
      {runs_json, R"({"x":[1],"start":[18446744073709551615,4,5]})",
       R"({"x":[1.0],"start":[18446744073709551615,4,5],"off":false})"},
      {runs_json, R"({"start":[-1]})", "error: invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {runs_json, R"({"x":[null]})", "error: invalid type: null, expected f64 at line 1 column 10"},
      {runs_json, R"({"x":2})", "error: invalid type: integer `2`, expected a sequence at line 1 column 6"},
      {runs_json, R"({"off":false,"off":false})", "error: duplicate field `off` at line 1 column 18"},
      {runs_json, "[[], [], true, 1]", "error: trailing characters at line 1 column 16"},
      {runs_json, "null", "error: invalid type: null, expected struct Runs at line 1 column 4"},
      {runs_mp, M(3) + U(0) + J("[0.5]") + U(1) + J("[3]") + U(2) + b(0xc3),
       R"({"x":[0.5],"start":[3],"off":true})"},
      {runs_mp, M(1) + U(5) + J("{\"a\":[1]}"), empty},
      {runs_mp, M(1) + I8(0) + J("[]"), "error: invalid type: integer `0`, expected field identifier"},
      {runs_mp, A(4) + A(0) + A(0) + b(0xc2) + NIL, "error: array had incorrect length, expected 3"},
      {runs_mp, BIN(""), empty},
      {runs_mp, BIN("\x01"), "error: invalid type: integer `1`, expected a sequence"},
      {runs_mp, M(1) + S("off") + U(1), "error: invalid type: integer `1`, expected a boolean"},
      {from_msgpack<core::marginal::Runs>, A(1) + J("[1, 2]"), R"({"x":[1.0,2.0],"start":[],"off":false})"},
      {from_json<core::marginal::Runs>, R"({"start":[7],"x":[]})", R"({"x":[],"start":[7],"off":false})"},
  });
}

}  // namespace
}  // namespace kestrune::testing::read_case
