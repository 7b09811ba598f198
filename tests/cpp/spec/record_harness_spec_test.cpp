// The record harness (record_harness.h) over specs.
#include <tuple>

#include "spec/forms/spec_record.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    spec::Spec>;

// All three tests draw their samples from the one Records tuple, so a type added there is covered
// by the writing check and both read-back checks together.
TEST(BankRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
