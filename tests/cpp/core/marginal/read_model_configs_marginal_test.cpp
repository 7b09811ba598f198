// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

TEST(ReadModelConfigs, MarginalCfgAndLags) {
  const std::string out = R"({"n_features":1,"n_targets":2,"decay":{"Lam":0.9},"min_periods":[1.0,2.0],"lags":[],)"
                          R"("serial_rule":null,"bins":null,"cross_lags":null,"feature_moments":"per_target"})";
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
  const std::string lags_out = R"({"p":1,"t":1,"lags":[1],"cyy":[[0.0]],"cxx":[[0.0]],"cxy":[],"cyx":[],)"
                               R"("ring_x":[[1.0],[2.0]],"ring_y":[[null],[3.0]],"cross_lags":null,"shared":false})";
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

}  // namespace
}  // namespace kestrune
