// The record harness (record_harness.h) over the stream states, the bank file and its rows, and specs.
#include <tuple>

#include "bank/kinds/model_state_record.h"
#include "bank/persist/bank_file_record.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "spec/spec_record.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    bank::State, bank::PageHinkley, bank::Notified, bank::Spread, bank::PendingRow, bank::ColumnStats,
    bank::DataSummary, bank::LastRow, bank::StreamState, bank::ResidWindow, bank::Gram, bank::PairRow, bank::RcovRow,
    bank::ClosedRow, bank::BankFile, spec::Spec>;

TEST(BankRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
