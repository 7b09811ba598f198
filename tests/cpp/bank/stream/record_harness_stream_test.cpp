// The record harness (record_harness.h) over the stream states.
#include <tuple>

#include "bank/stream/stream_record.h"
#include "record_harness.h"

namespace kestrune::testing::record_harness {
namespace {

using Records = std::tuple<
    bank::stream::PageHinkley, bank::stream::Notified, bank::stream::Spread, bank::stream::PendingRow, bank::stream::ColumnStats, bank::stream::DataSummary,
    bank::stream::LastRow, bank::stream::StreamState, bank::stream::ResidWindow>;

// The three tests draw their samples from the one Records tuple, so a type added there is covered
// by all of them, and a type left out is covered by none. Writing and the two ways of reading back
// fail separately.
TEST(BankRecordHarness, EveryRecordAsNew) { expect_writes_as_new(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBackFromJson) { expect_reads_back_from_json(samples_of<Records>()); }
TEST(BankRecordHarness, EveryRecordReadsBack) { expect_reads_back(samples_of<Records>()); }

}  // namespace
}  // namespace kestrune::testing::record_harness
