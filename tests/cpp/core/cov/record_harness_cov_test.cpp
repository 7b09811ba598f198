// The record harness (record_harness.h) over ew_cov.
#include <tuple>

#include "core/cov/ewcov_model_record.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    core::EwCovCfg, core::Pca, core::EwCovModel>;

// The three tests draw their samples from the same Records tuple, so a record type added there is
// covered by the writing test and both reading tests at once.
TEST(ModelRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
