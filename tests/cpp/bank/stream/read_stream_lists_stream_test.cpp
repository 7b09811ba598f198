// Reading the saved stream lists and the records inside stream and model
// states, from the state file and from the JSON export: one table per family,
// each row an input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/stream/stream_record.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;
using testing::record_edits::kSnaps;
using testing::record_edits::kSnapsBack;
using testing::record_edits::with_snaps;

// A small saved stream: the three fields every stream state must hold.
constexpr std::string_view kStream =
    "{'clock':{'prev_clock':null,'prev_session':null,'pending':0,'started':false},'models':[],'rows_seen':7}";

// Each capital S in the template is a placeholder, even one inside a quoted string, so row text
// must not use that letter for anything else.
std::string with_stream(std::string_view text) {
  std::string out(text);
  // The search resumes past the text just inserted, so the loop advances by whole replacements and
  // would still end if kStream itself came to hold an S.
  for (std::size_t at = out.find('S'); at != std::string::npos; at = out.find('S', at + kStream.size())) {
    out.replace(at, 1, kStream);
  }
  return out;
}

// Streams shown by group key and rows seen: [[a:7,<null>:7],[]].
std::string show_states(const std::vector<std::vector<std::pair<group::GroupKey, stream::StreamState>>>& specs) {
  // Prints just the group key and rows_seen, so a change in another field of a state does not show
  // in these tables. A list holding the null group, then "a", beside an empty list gives
  // [[<null>:7,"a":7],[]]. The tables write single quotes where this prints double ones.
  std::string out = "[";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    out += i ? ",[" : "[";
    for (std::size_t j = 0; j < specs[i].size(); ++j) {
      const auto& [key, state] = specs[i][j];
      // The null group prints as a bare <null> and an empty key as "", which keeps the two apart
      // in the expected text. str() is called just for keys that are not null.
      out += fmt::format("{}{}:{}", j ? "," : "", key.is_null() ? "<null>" : fmt::format("\"{}\"", key.str()),
                         state.rows_seen);
    }
    out += "]";
  }
  return out + "]";
}

// The outer list has one entry per spec, and each entry is a list of pairs of group key and state.
// Rows marked B give one wording for both sources, with the JSON line and column beside it. Where
// the wording itself differs between the sources, the case is split into a J row and an M row.
TEST(ReadStreamLists, StatesPerSpec) {
  using States = f::Vec<f::Vec<stream::GroupStreamForm>>;
  // Four pairs under the first spec and none under the second. The repeated 'a' shows that reading
  // does not merge or refuse equal keys.
  const std::string pairs = with_stream("[[[null,S],['',S],['a',S],['a',S]],[]]");
  // The expected column depends on the length of kStream: 7 characters of "[[['a',", 103 of the
  // stream and a comma put the surplus 0 at column 112. Editing kStream means recounting that row.
  const std::string extra = with_stream("[[['a',S,0]]]");
  // A number is not turned into text to serve as a key. The 7 is the fourth character, hence the
  // position 1:4.
  const std::string number_key = with_stream("[[[7,S]]]");
  // The byte-string rows show at which depth a byte is met: the same 5 is refused as a sequence,
  // as a pair or as a key, depending on how many lists enclose it. The forged count claims
  // 4294967295 entries but is followed by one empty list, so the first entry reads and the second
  // hits the end of the input.
  check_rows<States>("states",
                     {
                         {Src::B, "[]", "[]"},
                         {Src::B, "[[],[]]", "[[],[]]"},
                         // Null group, an empty key (not the null group), a key twice: kept in file order.
                         {Src::B, pairs, "[[<null>:7,'':7,'a':7,'a':7],[]]"},
                         {Src::B, number_key, "invalid type: integer `7`, expected a string", "1:4"},
                         {Src::B, "[[['a']]]", "invalid length 1, expected a tuple of size 2", "1:7"},
                         {Src::B, "[[[]]]", "invalid length 0, expected a tuple of size 2", "1:4"},
                         {Src::J, extra, "trailing characters at line 1 column 112"},
                         {Src::M, extra, "array had incorrect length, expected 2"},
                         {Src::B, "{}", "invalid type: map, expected a sequence", "1:0"},
                         {Src::B, "[{}]", "invalid type: map, expected a sequence", "1:1"},
                         {Src::B, "[[{}]]", "invalid type: map, expected a tuple of size 2", "1:2"},
                         // Byte strings stand for lists of their bytes.
                         {Src::M, "'%c4 00'", "[]"},
                         {Src::M, "['%c4 00']", "[[]]"},
                         {Src::M, "[['%c4 00']]", "invalid length 0, expected a tuple of size 2"},
                         {Src::M, "'%c4 01 05'", "invalid type: integer `5`, expected a sequence"},
                         {Src::M, "['%c4 01 05']", "invalid type: integer `5`, expected a tuple of size 2"},
                         {Src::M, "[['%c4 01 05']]", "invalid type: integer `5`, expected tuple struct GroupKey"},
                         // A forged count: the input runs out, nothing large is reserved.
                         {Src::M, "'%dd ff ff ff ff 90'", "IO error while reading marker: failed to fill whole buffer"},
                         {Src::J, "[[['a',", "EOF while parsing a value at line 1 column 7"},
                     },
                     show_states);
}

// Four kinds of tracker are read through the same nesting, a list of lists of records. A record
// may come as a map, with its fields in any order and unknown keys skipped, or as an array in
// declared order. The expected text is in declared order either way.
TEST(ReadStreamLists, ResidualTrackers) {
  using Drift = f::Vec<f::Vec<f::Record<stream::PageHinkley>>>;
  // A missing field is known once the map closes, so min_cum is reported at column 53, the closing
  // brace. A short array is likewise reported at its closing bracket, column 16. A surplus value
  // is reported where it starts: the seventh number is at column 19. The numbers are required to
  // be numbers here, and neither null nor a text passes.
  check_rows<Drift>(
      "drift",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[[]]", "[[]]"},
          {Src::B, "[[[0.5,20,0,0,0,0]]]", "[[{'delta':0.5,'threshold':20.0,'n':0.0,'mean':0.0,'cum':0.0,'min_cum':0.0}]]"},
          {Src::B, "[[{'min_cum':0,'cum':0,'mean':0,'n':0,'threshold':20,'delta':0.5,'note':[1,{}]}]]",
           "[[{'delta':0.5,'threshold':20.0,'n':0.0,'mean':0.0,'cum':0.0,'min_cum':0.0}]]"},
          {Src::B, "[[{'delta':0.5,'threshold':20,'n':0,'mean':0,'cum':0}]]", "missing field `min_cum`", "1:53"},
          {Src::B, "[[[0.5,20,0,0,0]]]", "invalid length 5, expected struct PageHinkley with 6 elements", "1:16"},
          {Src::J, "[[[0.5,20,0,0,0,0,0]]]", "trailing characters at line 1 column 19"},
          {Src::M, "[[[0.5,20,0,0,0,0,0]]]", "array had incorrect length, expected 6"},
          {Src::J, "[[[0.5,20,0,0,0,null]]]", "invalid type: null, expected f64 at line 1 column 20"},
          {Src::M, "[[[0.5,20,0,0,0,null]]]", "invalid type: unit value, expected f64"},
          {Src::M, "[[[0.5,20,0,0,0,'x']]]", "wrong msgpack marker FixStr(1)"},
          {Src::B, "[[5]]", "invalid type: integer `5`, expected struct PageHinkley", "1:3"},
      });
  using AutoCorr = f::Vec<f::Vec<f::Record<core::EwAutoCorr>>>;
  // The record has seven fields and mean_lo comes last, so an array of six is complete and an
  // array of eight is refused, in JSON at its eighth element, column 19. Whole numbers are taken
  // for floating-point fields (w 1 reads as 1.0), but the reverse does not hold: a lag of 2.0 is
  // refused even though its value is whole.
  check_rows<AutoCorr>(
      "autocorr",
      {
          // Without mean_lo, in either form: 0.0. The buffer's length is not judged here.
          {Src::B, "[[{'lag':2,'buf':[1,2,3],'w':1,'mean':0,'var':1,'cross':0}]]",
           "[[{'lag':2,'buf':[1.0,2.0,3.0],'w':1.0,'mean':0.0,'var':1.0,'cross':0.0,'mean_lo':0.0}]]"},
          {Src::B, "[[[2,[],1,0,1,0]]]", "[[{'lag':2,'buf':[],'w':1.0,'mean':0.0,'var':1.0,'cross':0.0,'mean_lo':0.0}]]"},
          {Src::B, "[[{'lag':2,'buf':[],'w':1,'mean':0,'var':1}]]", "missing field `cross`", "1:43"},
          {Src::B, "[[{'lag':2.0,'buf':[],'w':1,'mean':0,'var':1,'cross':0}]]",
           "invalid type: floating point `2.0`, expected usize", "1:12"},
          {Src::B, "[[{'lag':-1,'buf':[],'w':1,'mean':0,'var':1,'cross':0}]]",
           "invalid value: integer `-1`, expected usize", "1:11"},
          {Src::J, "[[[2,[],1,0,1,0,0,0]]]", "trailing characters at line 1 column 19"},
          {Src::M, "[[[2,[],1,0,1,0,0,0]]]", "array had incorrect length, expected 7"},
      });
  using Metrics = f::Vec<f::Vec<f::Record<core::SlotMetrics>>>;
  // The first element of the array row is a nested list that reads without complaint, so the
  // refusal concerns the outer record, which has 3 elements of 4. It is raised at the outer
  // closing bracket, column 52.
  check_rows<Metrics>("metrics",
                      {
                          {Src::B, "[[[[1,0,null,1,[0],[0],0,1,[[],[],false],0,[0]],1,2]]]",
                           "invalid length 3, expected struct SlotMetrics with 4 elements", "1:52"},
                          {Src::B, "[[{'mse':1,'hits':2,'hit_w':3}]]", "missing field `joint`", "1:30"},
                      });
  using Conf = f::Vec<f::Vec<f::Record<core::Conformal>>>;
  // The last field, cov_w, has no default: an array of four stops right before it and is refused
  // at its closing bracket, column 18. In the MessagePack row, null does not stand for a NaN q.
  check_rows<Conf>("conformal",
                   {
                       {Src::B, "[[{'alpha':0.1,'rate':0.01,'q':2,'cov':0.9,'cov_w':5,'note':'x'}]]",
                        "[[{'alpha':0.1,'rate':0.01,'q':2.0,'cov':0.9,'cov_w':5.0}]]"},
                       {Src::M, "[[{'alpha':0.1,'rate':0.01,'q':null,'cov':0.9,'cov_w':5}]]",
                        "invalid type: unit value, expected f64"},
                       {Src::B, "[[[0.1,0.01,2,0.9]]]", "invalid length 4, expected struct Conformal with 5 elements", "1:18"},
                   });
}

// The scalars are read at the top level, so columns count from the start of the scalar's own text.
TEST(ReadStreamLists, OptionalScalarsInJson) {
  auto rows = [](std::string_view what, auto form, std::vector<Row> table) {
    // The form object is passed for its type alone. As the parameter is taken by value, decltype
    // gives the plain form type, with no reference to strip.
    check_rows<decltype(form)>(what, table);
  };
  // A cut-off "nul" is an early end of input at column 3, while "nil" fails at its first wrong
  // letter, column 2. Negative zero keeps its sign. The text 'inf' is refused here, unlike in the
  // min and max of a column record.
  rows("f64?", f::Opt<f::F64>{},
       {{Src::J, " null", "null"},
        {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
        {Src::J, "nil", "expected ident at line 1 column 2"},
        {Src::J, "3", "3.0"},
        {Src::J, "1e3", "1000.0"},
        {Src::J, "-0.0", "-0.0"},
        {Src::J, "'inf'", "invalid type: string \"inf\", expected f64 at line 1 column 5"},
        {Src::J, "01", "invalid number at line 1 column 1"}});
  // 18446744073709551615 is the largest 64-bit unsigned value and is read exactly. One more no
  // longer fits an integer, is parsed as floating point, and so is refused for its type and not
  // for its value.
  rows("u64?", f::Opt<f::U64>{},
       {{Src::J, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {Src::J, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {Src::J, "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {Src::J, "18446744073709551615", "18446744073709551615"}});
  // Same refusal as for u64, but the message must name usize.
  rows("usize?", f::Opt<f::Usize>{}, {{Src::J, "-1", "invalid value: integer `-1`, expected usize at line 1 column 2"}});
  // Both ends of the signed range are read exactly. 9223372036854775808 is one too large for i64
  // but still fits an unsigned 64-bit integer, so the message calls it an integer of invalid
  // value, not a floating point number.
  rows("i64?", f::Opt<f::I64>{},
       {{Src::J, "null", "null"},
        {Src::J, "9223372036854775807", "9223372036854775807"},
        {Src::J, "-9223372036854775808", "-9223372036854775808"},
        {Src::J, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {Src::J, "2.5", "invalid type: floating point `2.5`, expected i64 at line 1 column 3"},
        {Src::J, "true", "invalid type: boolean `true`, expected i64 at line 1 column 4"}});
}

// A summary is optional as a whole, and its two clock bounds are optional within it. A map may
// leave the bounds out, but an array has to hold all ten elements, with null in the places of
// absent bounds.
TEST(ReadStreamLists, DataSummaries) {
  using Summary = f::Opt<f::Record<stream::DataSummary>>;
  // Seven of the ten fields, without the enclosing braces, so that the inputs below can put other
  // fields before or after them.
  constexpr std::string_view kCounts = "'rows_fed':3,'rows_learned':2,'rows_zero_weight':1,'weight_sum':3,"
                                       "'session_changes':0,'clock_backwards':0,'resets':0";
  // Leaves out both clock bounds, where the next input writes one of them as null. Both must read
  // as the same summary.
  const std::string bare = fmt::format("{{{},'columns':[]}}", kCounts);
  const std::string nulls = fmt::format("{{{},'clock_min':null,'columns':[]}}", kCounts);
  // The bounds appear as null in their declared place after weight_sum, and the integer weight 3
  // comes back as 3.0.
  const std::string read_back =
      "{'rows_fed':3,'rows_learned':2,'rows_zero_weight':1,'weight_sum':3.0,'clock_min':null,'clock_max':null,"
      "'session_changes':0,'clock_backwards':0,'resets':0,'columns':[]}";
  // rows_fed comes once by itself and again inside kCounts. The refusal is at column 24, the end
  // of the second key, before its value is read.
  const std::string twice = fmt::format("{{'rows_fed':1,{},'columns':[]}}", kCounts);
  // The ban on repeats covers known fields: an unknown key may come twice, with values of
  // different kinds, and both are skipped.
  const std::string unknown_twice = fmt::format("{{'x':1,'x':[2],{},'columns':[]}}", kCounts);
  // The lambda is called on the spot with one column record in array form. Its min and max are the
  // texts 'inf' and '-inf', which the column record takes from both sources.
  const std::string col = [](std::string_view stats) {
    return fmt::format("{{'rows_fed':0,'rows_learned':0,'rows_zero_weight':0,'weight_sum':0,'clock_min':1,"
                       "'clock_max':2,'session_changes':0,'clock_backwards':0,'resets':0,'columns':[{}]}}",
                       stats);
  }("[0,0,0,0,'inf','-inf']");
  // 'Infinity' is not among the accepted texts. The error is placed at the closing quote of that
  // value, column 182, so a change in kCounts moves it.
  const std::string col_word =
      fmt::format("{{{},'columns':[{{'count':0,'nulls':0,'mean':0,'m2':0,'min':'Infinity','max':1}}]}}", kCounts);
  // The keys are field positions instead of names. Positions 4 and 5, the clock bounds, are left
  // out and become null; position 10 is past the last field, 9, and is skipped like an unknown
  // name.
  const std::string by_position = "{'#0':3,'#1':2,'#2':1,'#3':3,'#6':0,'#7':0,'#8':0,'#9':[],'#10':'skipped'}";
  // weight_sum takes plain numbers alone, so 'inf' fails there although a column's min accepts it.
  // A negative position used as a key is refused, while one that is too large is ignored.
  check_rows<Summary>(
      "summary",
      {
          {Src::B, "null", "null"},
          {Src::B, bare, read_back},
          {Src::B, nulls, read_back},
          {Src::M, by_position, read_back},
          {Src::B, unknown_twice, read_back},
          {Src::B, "{}", "missing field `rows_fed`", "1:2"},
          {Src::B, "{'rows_fed':3,'rows_learned':2,'rows_zero_weight':1,'weight_sum':3,'session_changes':0,'clock_backwards':0}",
           "missing field `resets`", "1:107"},
          {Src::B, twice, "duplicate field `rows_fed`", "1:24"},
          {Src::M, "{'%d0 ff':1}", "invalid type: integer `-1`, expected field identifier"},
          {Src::B, "[3,2,1,3,null,null,0,0,0]", "invalid length 9, expected struct DataSummary with 10 elements", "1:25"},
          {Src::J, "[3,2,1,3,null,null,0,0,0,[],0]", "trailing characters at line 1 column 29"},
          {Src::M, "[3,2,1,3,null,null,0,0,0,[],0]", "array had incorrect length, expected 10"},
          {Src::J, "[3,2,1,'inf',null,null,0,0,0,[]]", "invalid type: string \"inf\", expected f64 at line 1 column 12"},
          {Src::M, "[3,2,1,'inf',null,null,0,0,0,[]]", "wrong msgpack marker FixStr(3)"},
          {Src::B, "[-3,2,1,3,null,null,0,0,0,[]]", "invalid value: integer `-3`, expected u64", "1:3"},
          {Src::B, col,
           "{'rows_fed':0,'rows_learned':0,'rows_zero_weight':0,'weight_sum':0.0,'clock_min':1.0,'clock_max':2.0,"
           "'session_changes':0,'clock_backwards':0,'resets':0,'columns':[{'count':0,'nulls':0,'mean':0.0,"
           "'m2':0.0,'min':'inf','max':'-inf'}]}"},
          {Src::B, col_word, "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"Infinity\"", "1:182"},
          {Src::J, fmt::format("{{{},'columns':null}}", kCounts), "invalid type: null, expected a sequence at line 1 column 132"},
          {Src::M, fmt::format("{{{},'columns':null}}", kCounts), "invalid type: unit value, expected a sequence"},
          // Byte strings: an empty one is an empty list of columns; a byte is no column record, and
          // the fifth byte of a whole summary meets an optional value.
          {Src::M, fmt::format("{{{},'columns':'%c4 00'}}", kCounts), read_back},
          {Src::M, fmt::format("{{{},'columns':'%c4 01 02'}}", kCounts), "invalid type: integer `2`, expected struct ColumnStats"},
          {Src::M, "'%c4 04 01 02 03 04'", "invalid length 4, expected struct DataSummary with 10 elements"},
          {Src::M, "'%c4 05 01 02 03 04 05'", "invalid type: integer `5`, expected option"},
          {Src::M, fmt::format("{{{},'columns':'%dc ff ff'}}", kCounts),
           "IO error while reading marker: failed to fill whole buffer"},
      });
}

// Null is accepted for an entry of the list, meaning no window, but not for the list itself nor
// for the snaps of a window that is present.
TEST(ReadStreamLists, ResidualWindows) {
  using Windows = f::Vec<f::Opt<f::Record<stream::ResidWindow>>>;
  // Takes the place of S in the first window row, to cover a ring entry whose second part is a
  // record with w and var.
  const std::string spread_snaps = "{'window':60,'every':1,'since':0,'ring':[[4,{'w':[1],'var':[2]}]]}";
  // The same snapshots as read: window, the ring's clock and the spreads become floating point,
  // while every and since stay integers.
  const std::string spread_back = "{'window':60.0,'every':1,'since':0,'ring':[[4.0,{'w':[1.0],'var':[2.0]}]]}";
  // In the last row the second clock is refused at column 19, before the map closes, so the
  // missing snaps is not what gets reported.
  check_rows<Windows>(
      "resid_win",
      {
          {Src::B, "[]", "[]"},
          {Src::J, "null", "invalid type: null, expected a sequence at line 1 column 4"},
          {Src::M, "null", "invalid type: unit value, expected a sequence"},
          {Src::B, with_snaps("[null,{'clock':5,'snaps':S}]", spread_snaps),
           with_snaps("[null,{'clock':5.0,'snaps':S}]", spread_back)},
          {Src::B, with_snaps("[{'snaps':S,'clock':5,'note':[1]}]"), with_snaps("[{'clock':5.0,'snaps':S}]", kSnapsBack)},
          {Src::M, with_snaps("[{'#0':5.0,'#1':S}]"), with_snaps("[{'clock':5.0,'snaps':S}]", kSnapsBack)},
          {Src::B, "[{'clock':5}]", "missing field `snaps`", "1:12"},
          {Src::B, "[{}]", "missing field `clock`", "1:3"},
          {Src::B, "[[5]]", "invalid length 1, expected struct ResidWindow with 2 elements", "1:4"},
          {Src::M, with_snaps("[[5,S,7]]"), "array had incorrect length, expected 2"},
          {Src::J, with_snaps("[{'clock':null,'snaps':S}]"), "invalid type: null, expected f64 at line 1 column 14"},
          {Src::M, with_snaps("[{'clock':null,'snaps':S}]"), "invalid type: unit value, expected f64"},
          {Src::J, "[{'clock':5,'snaps':null}]", "invalid type: null, expected struct Snapshots at line 1 column 24"},
          {Src::M, "[{'clock':5,'snaps':null}]", "invalid type: unit value, expected struct Snapshots"},
          {Src::B, "[{'clock':5,'clock':5}]", "duplicate field `clock`", "1:19"},
      });
}

}  // namespace
}  // namespace kestrune::bank
