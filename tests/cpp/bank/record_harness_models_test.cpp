// The record harness (record_harness.h) over the learners, the classifier, the clusterers, ew_cov and the detectors.
#include <tuple>

#include "core/clusters/cluster_records.h"
#include "core/cov/ewcov_model_record.h"
#include "core/detectors/detector_records.h"
#include "core/learners/learner_records.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    // learners and the classifier
    core::FtrlCfg, core::Ftrl, core::SgdCfg, core::SgdV3, core::PaCfg, core::Pa, core::HoltCfg, core::Holt,
    core::EwClassCfg, core::ClassMoments, core::EwClass,
    // clusterers and ew_cov
    core::FeatureMoments, core::ClusterSummary, core::KMeansCfg, core::KMeans, core::MicroCfg, core::MicroCluster,
    core::Micro, core::EwCovCfg, core::Pca, core::EwCovModel,
    // detectors
    core::SeqTestCfg, core::SeqTest, core::DecoCfg, core::Deco, core::RcovCfg, core::StridedRv, core::RcovState,
    core::HmmCfg, core::Hmm, core::CorrChangeCfg, core::CorrChangeMonitoring, core::CorrChangeState, core::BocpdCfg,
    core::BocpdRun, core::Bocpd>;

TEST(ModelRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
