// Saved state records read back from the state file and the JSON export:
// the stream clock, the run tracker, the window rings with each kind of
// snapshot, the gram accumulator's records and the strided realised
// variance. One table per family; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/detectors/detector_records.h"
#include "read_case.h"

namespace kestrune::testing::read_case {
namespace {

TEST(ReadStridedRv, EveryFieldRequired) {
  constexpr auto rv = from_json<core::StridedRv>;
  constexpr auto rv_mp = from_msgpack<core::StridedRv>;
  const std::string out = R"({"stride":2,"k":1,"partial":[1.0,2.0],"rv":[],"rq":[],"counts":[0,1],"t":3})";
  run({
      {rv, R"([2,1,[1,2],[],[],[0,1],3])", out},
      {rv, R"({"t":3,"counts":[0,1],"rq":[],"rv":[],"partial":[1,2],"k":1,"stride":2})", out},
      {rv, R"([2,1,[1,2],[],[],[0,1]])", "error: invalid length 6, expected struct StridedRv with 7 elements at line 1 column 23"},
      {rv, R"([2,1,[],[],[],[],3,4])", "error: trailing characters at line 1 column 20"},
      {rv, R"({"stride":2,"k":1,"partial":[],"rv":[],"counts":[],"t":0})", "error: missing field `rq` at line 1 column 57"},
      {rv, R"({"stride":1.5})", "error: invalid type: floating point `1.5`, expected usize at line 1 column 13"},
      {rv, R"({"t":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {rv, R"({"counts":[-1]})", "error: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {rv, R"({"rv":null})", "error: invalid type: null, expected a sequence at line 1 column 10"},
      {rv, R"({"k":1,"k":1})", "error: duplicate field `k` at line 1 column 10"},
      {rv_mp, M(8) + U(0) + U(2) + U(1) + U(1) + U(2) + J("[1,2]") + U(3) + A(0) + U(4) + A(0) + U(5) + J("[0,1]") +
                  U(6) + I8(3) + U(9) + NIL,
       out},
      {rv_mp, A(8) + U(2) + U(1) + A(0) + A(0) + A(0) + A(0) + U(3) + U(4), "error: array had incorrect length, expected 7"},
      {rv_mp, M(1) + S("k") + S("1"), "error: wrong msgpack marker FixStr(1)"},
  });
}

}  // namespace
}  // namespace kestrune::testing::read_case
