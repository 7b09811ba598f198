// The record harness (record_harness.h) over the clusterers.
#include <tuple>

#include "core/clusters/cluster_records.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    core::FeatureMoments, core::ClusterSummary, core::KMeansCfg, core::KMeans, core::MicroCfg, core::MicroCluster,
    core::Micro>;

// These three tests see a record only through its entry in Records, so a new clusterer record has
// to be added to that tuple to be written, read from JSON and read back here.
TEST(ModelRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
