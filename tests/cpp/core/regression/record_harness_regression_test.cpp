// The record harness (record_harness.h) over the regression records.
#include <tuple>

#include "core/regression/regression_records.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    core::RidgeFeatureSet, core::EwRidgeCfg, core::RidgeSystem, core::Readiness, core::RidgeMoments, core::EwRidge,
    core::RlsCfg, core::Rls, core::LassoCfg, core::LassoMoments, core::Lasso, core::KalmanCfg, core::KalmanV3,
    core::HuberLoss, core::QuantileLoss, core::RobustCfg, core::Robust>;

// The three tests each call samples_of on the same Records tuple, so none takes input from
// another, and a record type left out of that tuple is left out of the write check and of both
// read checks.
TEST(CoreRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(CoreRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(CoreRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
