// The record harness (record_harness.h) over the bank file.
#include <tuple>

#include "bank/persist/bank_file_record.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    bank::persist::BankFile>;

// Puts the harness's samples of BankFile through three checks, one on writing and two on reading
// back; a record type added to the Records tuple joins all three.
TEST(BankRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
