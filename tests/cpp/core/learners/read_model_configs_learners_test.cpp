// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/learners/learner_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

TEST(ReadModelConfigs, EwClassCfg) {
  const std::string out = R"({"n_features":2,"n_classes":3,"decay":{"Lam":0.9},"min_periods":1.0,"covariance":"shared",)"
                          R"("precision_prior":0.5})";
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

}  // namespace
}  // namespace kestrune
