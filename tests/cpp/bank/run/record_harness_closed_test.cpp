// The record harness (record_harness.h) over the report rows of closed groups.
#include <tuple>

#include "bank/run/closed_record.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    bank::run::Gram, bank::run::PairRow, bank::run::RcovRow, bank::run::ClosedRow>;

TEST(BankRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
