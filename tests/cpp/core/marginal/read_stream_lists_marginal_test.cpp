// Reading the saved stream lists and the records inside stream and model
// states, from the state file and from the JSON export: one table per family,
// each row an input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;
using testing::record_edits::kSnapsBack;
using testing::record_edits::with_snaps;

// Each form of the record, with names in any order, field numbers or a plain array, has to read
// back as the same text. Unknown keys such as 'version' or '#12' are skipped with their values.
// When several fields are absent, the refusal names the first in declared order: {'n_targets':1}
// lacks nearly everything and reports `p`.
TEST(ReadStreamLists, MarginalBinsAndSerialRules) {
  using Bins = f::Opt<f::Record<core::marginal::MarginalBins>>;
  // The accepted rows leave mean_lo out, and it reads as an empty list, so an array may stop after
  // nine values. With eight, `empty` is absent too and the read fails. Whole numbers given for
  // double fields return with a decimal point: 'scale':2 becomes 2.0 while p stays 1.
  constexpr char kBack[] =
      "{'p':1,'n_targets':1,'edges':[[2.0,1.0]],'off':[0,5],'w':[1.0],'mean':[1.0,2.0],'m2':[0.0],"
      "'scale':2.0,'empty':true,'mean_lo':[]}";
  // The fourth item of a shared row is the JSON position, which MessagePack failures do not carry.
  // Too many values are refused differently: with eleven, JSON stops at the eleventh, column 44,
  // while MessagePack reports the array length.
  check_rows<Bins>(
      "hist",
      {
          {Src::B, "null", "null"},
          // Lengths and orders are the restore's business.
          {Src::B, "{'empty':true,'scale':2,'m2':[0],'mean':[1,2],'w':[1],'off':[0,5],'edges':[[2,1]],'n_targets':1,'p':1,'version':3}",
           kBack},
          {Src::M, "{'#0':1,'#1':1,'#2':[[2,1]],'#3':[0,5],'#4':[1],'#5':[1,2],'#6':[0],'#7':2,'#8':true,'#12':{}}", kBack},
          {Src::B, "[1,1,[[2,1]],[0,5],[1],[1,2],[0],2,true]", kBack},
          {Src::B, "[1,1,[[2,1]],[0,5],[1],[1,2],[0],2]", "invalid length 8, expected struct MarginalBins with 10 elements", "1:35"},
          {Src::J, "[1,1,[[2,1]],[0,5],[1],[1,2],[0],2,true,[],0]", "trailing characters at line 1 column 44"},
          {Src::M, "[1,1,[[2,1]],[0,5],[1],[1,2],[0],2,true,[],0]", "array had incorrect length, expected 10"},
          {Src::B, "{'p':1,'n_targets':1,'edges':[],'off':[],'w':[],'mean':[],'m2':[],'empty':true}", "missing field `scale`", "1:79"},
          {Src::B, "{'n_targets':1}", "missing field `p`", "1:15"},
          {Src::B, "[1,1,[],[],[],[],[],2,1]", "invalid type: integer `1`, expected a boolean", "1:23"},
          {Src::B, "[1,1,[],[-1],[],[],[],2,true]", "invalid value: integer `-1`, expected usize", "1:11"},
      });
  using Rule = f::Opt<f::Word<core::marginal::SerialRule>>;
  // A rule is read from its exact lower-case name or from a one-entry map of that name to null.
  // MessagePack also takes the name as bytes or as an index in the order the error lists, so 2 is
  // bartlett and 3 is out of range; JSON refuses a bare number.
  check_rows<Rule>("serial_rule",
                   {
                       {Src::B, "'bartlett'", "'bartlett'"},
                       {Src::B, "{'geometric':null}", "'geometric'"},
                       {Src::M, "2", "'bartlett'"},
                       {Src::B, "'Bartlett'",
                        "unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`", "1:10"},
                       {Src::M, "3", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
                       {Src::M, "'%c4 09 67 65 6f 6d 65 74 72 69 63'", "'geometric'"},
                       {Src::M, "true", "invalid type: boolean `true`, expected variant identifier"},
                       {Src::M, "{'geometric':1}", "wrong msgpack marker FixPos(1)"},
                       {Src::J, "2", "expected value at line 1 column 1"},
                       {Src::J, "{'geometric':1}", "invalid type: integer `1`, expected unit at line 1 column 14"},
                       {Src::J, "{}", "expected value at line 1 column 2"},
                       {Src::J, "{'geometric':null,'bartlett':null}", "expected value at line 1 column 18"},
                       {Src::M, "{'truncated':null,'geometric':null}", "array had incorrect length, expected 2"},
                   });
}

TEST(ReadStreamLists, WindowedMarginalMoments) {
  using Win = f::Opt<f::Record<core::Windowed<core::marginal::MarginalMoments>>>;
  // The ring's clocks run 3 then 1 and the second snapshot has weight 2 with empty lists, so this
  // text also shows that reading checks neither clock order nor list lengths. Its ninth value
  // fills `rows`.
  const std::string snaps =
      "{'window':10,'every':2,'since':1,'ring':[[3,[1,[1],[1],[0],[0],[0],[0],[0],null,null]],[1,[2,[],[],[],[],[],[],[],[4],null]]]}";
  const std::string back =
      "{'clock':5.0,'snaps':{'window':10.0,'every':2,'since':1,'ring':[[3.0,{'w_sum':1.0,'wt':[1.0],'qt':[1.0],"
      "'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':null}],[1.0,{'w_sum':2.0,'wt':[],"
      "'qt':[],'my':[],'syy':[],'mx':[],'sxx':[],'sxy':[],'rows':[4],'lag':null}]]}}";
  // S in a row marks where the snapshot text goes. Field 0 is the clock and field 1 the snapshots;
  // both are required, and the clock is the one named when both are absent. A 32-bit float is
  // widened to the clock's double, but a number written as a string is refused.
  check_rows<Win>(
      "win",
      {
          {Src::B, "null", "null"},
          {Src::B, with_snaps("{'snaps':S,'note':1,'clock':5}", snaps), back},
          {Src::M, with_snaps("{'#1':S,'#2':[],'#0':5}", snaps), back},
          {Src::B, with_snaps("{'snaps':S}"), "missing field `clock`", "1:53"},
          {Src::B, "{}", "missing field `clock`", "1:2"},
          {Src::B, "{'clock':1,'clock':1}", "duplicate field `clock`", "1:18"},
          {Src::B, "[5]", "invalid length 1, expected struct Windowed with 2 elements", "1:3"},
          {Src::B, "[]", "invalid length 0, expected struct Windowed with 2 elements", "1:2"},
          {Src::J, with_snaps("[5,S,0]"), "trailing characters at line 1 column 48"},
          {Src::M, with_snaps("[5,S,0]"), "array had incorrect length, expected 2"},
          {Src::M, with_snaps("['%ca 40 a0 00 00',S]"), with_snaps("{'clock':5.0,'snaps':S}", kSnapsBack)},
          {Src::J, with_snaps("['5',S]"), "invalid type: string \"5\", expected f64 at line 1 column 4"},
          {Src::M, with_snaps("['5',S]"), "wrong msgpack marker FixStr(1)"},
      });
}

}  // namespace
}  // namespace kestrune
