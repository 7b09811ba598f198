// The record harness (record_harness.h) over the learners and the classifier.
#include <tuple>

#include "core/learners/learner_records.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    core::FtrlCfg, core::Ftrl, core::SgdCfg, core::SgdV3, core::PaCfg, core::Pa, core::HoltCfg, core::Holt,
    core::EwClassCfg, core::ClassMoments, core::EwClass>;

// The Records tuple decides what all three tests cover: samples of its types are checked for how
// they are written, then for reading back. A record type not added to it goes unchecked here.
TEST(ModelRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(ModelRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
