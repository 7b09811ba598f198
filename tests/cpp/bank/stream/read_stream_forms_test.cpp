// A stream's state and the records in it read back over the state file
// (MessagePack) and the JSON export alike: which fields a map may lack or an
// array may end before (and the defaults they take), and the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank/stream/stream_record.h"
#include "record_rows.h"

namespace kestrune::bank {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, StreamRecords) {
  const json::Value last = written(stream::LastRow{});
  const json::Value summary = written(stream::DataSummary{});
  check({
      // A stream's state and the records in it.
      rec<stream::StreamState>("{'clock':{'pending':0,'started':false},'models':[],'rows_seen':4,'note':1}",
                       "{'rows_seen':4,'resid_var':[],'last_row':null,'summary':null}"),
      rec<stream::StreamState>("{'clock':{'pending':0,'started':false},'models':[]}",
                               "error: missing field `rows_seen`"),
      rec<stream::StreamState>("'#bin:03'", "error: invalid type: integer `3`, expected struct ClockState", kMp),
      rec<stream::LastRow>(without(last, {"settled", "reason", "inflation", "support_coef"}),
                   "{'settled':[],'reason':[],'inflation':[],'support_coef':[]}"),
      rec<stream::LastRow>(first(last, 11), "error: invalid length 11, expected struct LastRow with 16 elements"),
      rec<stream::LastRow>("'#bin:03'",
                   "error: invalid type: integer `3`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\"",
                   kMp),
      rec<stream::DataSummary>(without(summary, {"clock_min", "clock_max"}), "{'clock_min':null,'clock_max':null}"),
      rec<stream::DataSummary>(first(summary, 4),
                               "error: invalid length 4, expected struct DataSummary with 10 elements"),
      rec<stream::DataSummary>("'#bin:01020304'",
                               "error: invalid length 4, expected struct DataSummary with 10 elements", kMp),
      rec<stream::DataSummary>("'#bin:0102030405'", "error: invalid type: integer `5`, expected option", kMp),
      rec<core::ClockState>("{'pending':0,'started':false}", "{'prev_clock':null,'prev_session':null}"),
      rec<core::ClockState>("[null,null,0]", "error: invalid length 3, expected struct ClockState with 4 elements"),
      rec<stream::ColumnStats>("{'count':0,'nulls':0,'mean':0,'m2':0,'min':'inf','max':'-inf'}",
                               "{'min':'inf','max':'-inf'}"),
      rec<stream::Spread>("'#bin:'", "error: invalid length 0, expected struct Spread with 2 elements", kMp),
      rec<stream::Spread>("'#bin:07'", "error: invalid type: integer `7`, expected a sequence", kMp),
  });
}

}  // namespace
}  // namespace kestrune::bank
