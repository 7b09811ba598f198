// Saved state records read back from the state file and the JSON export:
// the stream clock, the run tracker, the window rings with each kind of
// snapshot, the gram accumulator's records and the strided realised
// variance. One table per family; each row an input and its exact outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/regression/regression_records.h"
#include "read_case.h"

namespace kestrune::testing::read_case {
namespace {

TEST(ReadSnapshotRing, RegressionSnapshots) {
  constexpr auto lasso_ring = form_json<RingOf<core::LassoMoments>>;
  constexpr auto ridge_ring = form_json<RingOf<core::RidgeMoments>>;
  constexpr auto lasso = from_json<core::LassoMoments>;
  constexpr auto ridge = from_json<core::RidgeMoments>;
  const std::string lasso_out = R"({"acc":)" + kAccSnapOut + R"(,"sel_w":[],"sel_err":[]})";
  run({
      {lasso_ring, "[]", "[]"},
      {lasso_ring, R"([[1,{"sel_err":[],"acc":)" + kAccSnap + R"(,"sel_w":[]}]])", "[[1.0," + lasso_out + "]]"},
      {lasso, R"({"sel_err":[1],"acc":)" + kAccSnap + R"(,"sel_w":[]})",
       "error: invalid type: integer `1`, expected a sequence at line 1 column 13"},
      {lasso, "[" + kAccSnap + ", [], []]", lasso_out},
      {lasso, "[" + kAccSnap + ", []]", "error: invalid length 2, expected struct LassoMoments with 3 elements at line 1 column 90"},
      {lasso, "[" + kAccSnap + ", [], [], 1]", "error: trailing characters at line 1 column 96"},
      {ridge_ring, R"([[2,{"acc":)" + kAccSnap + R"(,"wsig":[1],"sig2":[2],"x":{"y":{}}}]])",
       R"([[2.0,{"acc":)" + kAccSnapOut + R"(,"wsig":[1.0],"sig2":[2.0]}]])"},
      {ridge, R"({"acc":)" + kAccSnap + R"(,"wsig":[]})", "error: missing field `sig2` at line 1 column 102"},
      {ridge, R"({"sig2":[]})", "error: missing field `acc` at line 1 column 11"},
      {ridge, R"({"wsig":[null]})", "error: invalid type: null, expected f64 at line 1 column 13"},
      {ridge, "true", "error: invalid type: boolean `true`, expected struct RidgeMoments at line 1 column 4"},
  });
}

}  // namespace
}  // namespace kestrune::testing::read_case
