// The covariance model's records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cov/ewcov_model_record.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, CovarianceModelRecords) {
  const json::Value ewcov = written(core::EwCov{});
  const json::Value ewcov_cfg = written(core::EwCovCfg{});
  check({
      rec<core::EwCovCfg>(first(ewcov_cfg, 4),
                          "{'precision_prior':null,'mahal_quantiles':[],'pca':0,'pca_every':0,'lags':[]}"),
      rec<core::EwCovCfg>(first(ewcov_cfg, 3), "error: invalid length 3, expected struct EwCovCfg with 11 elements"),
      rec<core::EwCovModel>(parse(q("{'cfg':" + text_of(ewcov_cfg) + ",'cov':" + text_of(ewcov) + "}")),
                            "{'mahal_q':[],'pca':null,'since_pca':0,'lag':null}"),
  });
}

}  // namespace
}  // namespace kestrune
