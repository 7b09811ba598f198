// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank/kinds/model_state_record.h"
#include "read_rows.h"

namespace kestrune::bank {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

// The Kalman state is read as its saved record and converted: the shapes
// are checked against the configuration, the scaler's on its own first.
TEST(ReadModelConfigs, KalmanState) {
  const std::string cfg =
      R"({"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"halflife":["inf"],"p0":1,)"
      R"("share_p":false,"min_periods":1})";
  auto state = [&](const std::string& stats, const std::string& rest) {
    return R"({"Kalman":{"cfg":)" + cfg + R"(,"stats":)" + stats + "," + rest + "}}";
  };
  // The configuration with its half-life, process-noise and reversion keys
  // given by `lists` in place of `"halflife":["inf"],"p0":1`.
  auto state_of = [&](const std::string& lists, const std::string& stats, const std::string& rest) {
    std::string c = cfg;
    const std::string plain = R"("halflife":["inf"],"p0":1)";
    c.replace(c.find(plain), plain.size(), lists);
    if (lists.find("share_p") != std::string::npos) c.replace(c.find(R"(,"share_p":false)"), 16, "");
    return R"({"Kalman":{"cfg":)" + c + R"(,"stats":)" + stats + "," + rest + "}}";
  };
  const std::string stats = R"({"k":1,"w_sum":0,"m":[0],"c":[0],"m_lo":[0]})";
  const std::string rest = R"("beta":[[0.5]],"p":[[1]],"sig2":[0],"wsig":[0],"wj":[0])";
  const std::string wrong = "error: kalman: state has the wrong shape at line 1 column ";
  const std::string read_back =
      R"({"Kalman":{"cfg":{"n_features":1,"n_targets":1,"add_intercept":false,"decay":{"Lam":0.9},"halflife":["inf"],)"
      R"("q":null,"obs_var":null,"p0":1.0,"share_p":false,"min_periods":1.0,"revert_halflife":["inf"],)"
      R"("standardize":true},"stats":{"k":1,"w_sum":0.0,"m":[0.0],"c":[0.0],"m_lo":[0.0]},"beta":[[0.5]],)"
      R"("p":[[1.0]],"sig2":[0.0],"wsig":[0.0],"wj":[0.0]}})";
  check_rows<kinds::ModelStateForm>({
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

}  // namespace
}  // namespace kestrune::bank
