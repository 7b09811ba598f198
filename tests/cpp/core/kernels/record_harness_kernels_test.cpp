// The record harness (record_harness.h) over the shared accumulators and settings.
#include <tuple>

#include "core/kernels/kernel_records.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    core::Runs, core::Pending, core::EwCov, core::Moments, core::Grams, core::Cross, core::TargetMoments, core::Acc,
    core::GramsSnap, core::AccSnap, core::P2Quantile, core::EwDiagWire, core::EwLagCov, core::Constraint,
    core::ClockState, core::EwAutoCorr, core::Conformal, core::SlotMetrics, core::Windowed<core::Moments>,
    core::Snapshots<core::Moments>>;

// The three tests take their samples from the same tuple, so adding a record to `Records` once
// puts it under every check here. The templates `Windowed` and `Snapshots` are covered only as
// instantiated with `Moments`; another element type needs its own entry.
TEST(CoreRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(CoreRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(CoreRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
