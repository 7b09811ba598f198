// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/cov/ewcov_model_record.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

TEST(ReadModelConfigs, EwCovCfg) {
  const std::string four = R"({"n_features":2,"decay":{"Lam":0.5},"stats":["mean","lag_corr"],"min_periods":1.0,)"
                           R"("precision_prior":null,"mahal_quantiles":[],"pca":0,"pca_every":0,"lags":[]})";
  const std::string head = R"("n_features" 02 "decay" 81 "Lam" cb3fe0000000000000 "stats" 92 "mean" 07 "min_periods" 01)";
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
      // An infinite threshold (never ready) is a spec's to set: tagged in text.
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":"inf"})",
       R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":"inf","precision_prior":null,)"
       R"("mahal_quantiles":[],"pca":0,"pca_every":0,"lags":[]})"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.5},"stats":[],"min_periods":"Inf"})",
       "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Inf\" at line 1 column 66"},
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

}  // namespace
}  // namespace kestrune
