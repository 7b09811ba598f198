// The record harness (record_harness.h) over the detectors.
#include <tuple>

#include "core/detectors/detector_records.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    core::SeqTestCfg, core::SeqTest, core::DecoCfg, core::Deco, core::RcovCfg, core::StridedRv, core::RcovState,
    core::HmmCfg, core::Hmm, core::CorrChangeCfg, core::CorrChangeMonitoring, core::CorrChangeState, core::BocpdCfg,
    core::BocpdRun, core::Bocpd>;

// The `Records` tuple alone decides coverage: all three tests draw their samples from it, so a new
// record type goes unchecked until it is listed there.
TEST(ModelRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
// JSON has its own test, so a failure there is reported apart from the others.
TEST(ModelRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
