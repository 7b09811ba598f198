// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bank/kinds/model_state_record.h"
#include "bank/persist/bank_file_record.h"
#include "bank/run/closed_record.h"
#include "bank/stream/stream_record.h"
#include "core/clusters/cluster_records.h"
#include "core/cov/ewcov_model_record.h"
#include "core/detectors/detector_records.h"
#include "core/kernels/stats.h"
#include "core/marginal/marginal_records.h"
#include "core/regression/regression_records.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// The bare accumulator as a saved model: its record in array form.
constexpr std::string_view kModel = "{'EwCov':[1,0,null,1,[0],[0],0,1,[[],[],false],0,[0]]}";

// Only the first capital M is replaced, and text without one comes back unchanged. A row must
// therefore keep any other capital M out of the part before its placeholder, or the record would
// be spliced into the wrong place.
std::string with_model(std::string_view text) {
  std::string out(text);
  // The search is case-sensitive, so the lower-case m in 'model' and 'schema_version' does not
  // count as the placeholder.
  const std::size_t at = out.find('M');
  if (at != std::string::npos) out.replace(at, 1, kModel);
  return out;
}

// A saved state is a schema number plus a model. Refusals that arise before the model is reached
// need no placeholder, which is why several rows spell out only the schema number.
TEST(ReadRowLists, ModelStates) {
  using States = f::Vec<f::Record<State>>;
  // Renders each state as schema number, colon, model alternative, so a state with schema 20
  // holding the first alternative shows as <20:0>. The numbers inside the model are not shown, so
  // these rows prove which kind was read and not its contents.
  const testing::Show<States> show = [](const std::vector<State>& v) {
    std::string out;
    // An empty buffer marks the first element, since each element adds at least a digit and a
    // colon. That keeps the comma strictly between elements.
    for (const State& s : v) out += fmt::format("{}{}:{}", out.empty() ? "" : ",", s.schema_version, s.model.index());
    // The angle brackets make an empty list show as <> instead of an empty string.
    return "<" + out + ">";
  };
  // The separate position is line:column of the last character consumed. In
  // [{'schema_version':20}] the closing brace is column 22, where the absent model becomes
  // certain; a repeated key is refused at its closing quote, column 38, before its value is read.
  // With both fields absent, the first in field order is named. An unknown key such as 'note' is
  // skipped however deeply its value nests, and schema 13 is accepted as readily as 20.
  check_rows<States>(
      "models",
      {
          {Src::B, "[]", "<>"},
          {Src::B, with_model("[{'model':M,'note':[[{'a':[]}]],'schema_version':20}]"), "<20:0>"},
          {Src::M, with_model("[{'#0':13,'#1':M}]"), "<13:0>"},
          {Src::B, "[{'schema_version':20}]", "missing field `model`", "1:22"},
          {Src::B, "[{}]", "missing field `schema_version`", "1:3"},
          {Src::B, "[{'schema_version':20,'schema_version':19}]", "duplicate field `schema_version`", "1:38"},
          {Src::B, "[{'schema_version':20.0}]", "invalid type: floating point `20.0`, expected u32", "1:23"},
          {Src::B, "[{'schema_version':-1}]", "invalid value: integer `-1`, expected u32", "1:21"},
          {Src::B, "[[20]]", "invalid length 1, expected struct State with 2 elements", "1:5"},
          {Src::B, "[[]]", "invalid length 0, expected struct State with 2 elements", "1:3"},
      },
      show);
}

// An estimator carries lists of exactly five numbers, so these rows mostly probe that fixed
// length: too short, too long, or not a list at all.
TEST(ReadRowLists, StreamingQuantiles) {
  using Quantiles = f::Vec<f::Record<core::P2Quantile>>;
  // The writer's own text for a fresh estimator serves below as both input and expected output,
  // which ties reading to writing.
  const std::string fresh = codec::form_to_json<Quantiles>({*core::P2Quantile::make(0.5)});
  // The text is pinned literally before it is reused. Without this check, a change that altered
  // writer and reader in the same way would still pass the round trip.
  EXPECT_EQ(fresh, testing::quotes("[{'p':0.5,'q':[0.0,0.0,0.0,0.0,0.0],'n':[1.0,2.0,3.0,4.0,5.0],"
                                   "'np':[1.0,2.0,3.0,4.0,5.0],'dn':[0.0,0.25,0.5,0.75,1.0],'count':0}]"));
  // Four numbers are refused at the closing bracket, column 15, where the shortage shows. Six are
  // refused differently by source: JSON stops at the sixth number, column 18, as trailing
  // characters, while msgpack reports the wrong length. A map is refused before its brace is
  // consumed, hence column 6 for a brace standing at column 7. The row with 'dn' all zero is
  // accepted, so reading does not check the lists against 'p'.
  check_rows<Quantiles>(
      "resid_q",
      {
          {Src::B, "[]", "[]"},
          {Src::B, fresh, fresh},
          {Src::M, "[{'#0':0.5,'#1':[1,2,3,4,5],'#2':[1,2,3,4,5],'#3':[1,2,3,4,5],'#4':[0,0,0,0,0],'#5':7,'#6':{}}]",
           "[{'p':0.5,'q':[1.0,2.0,3.0,4.0,5.0],'n':[1.0,2.0,3.0,4.0,5.0],'np':[1.0,2.0,3.0,4.0,5.0],"
           "'dn':[0.0,0.0,0.0,0.0,0.0],'count':7}]"},
          {Src::B, "[[0.5,[1,2,3,4]]]", "invalid length 4, expected an array of length 5", "1:15"},
          {Src::J, "[[0.5,[1,2,3,4,5,6]]]", "trailing characters at line 1 column 18"},
          {Src::M, "[[0.5,[1,2,3,4,5,6]]]", "array had incorrect length, expected 5"},
          // Any other value where the five numbers belong names the array too.
          {Src::B, "[[0.5,{'a':1}]]", "invalid type: map, expected an array of length 5", "1:6"},
          {Src::B, "[{'p':0.5,'q':[0,0,0,0,0],'n':3}]", "invalid type: integer `3`, expected an array of length 5", "1:31"},
          {Src::B, "[{'p':0.5,'np':'x'}]", "invalid type: string \"x\", expected an array of length 5", "1:18"},
          {Src::J, "[{'p':0.5,'dn':null}]", "invalid type: null, expected an array of length 5 at line 1 column 19"},
          {Src::M, "[{'p':0.5,'dn':null}]", "invalid type: unit value, expected an array of length 5"},
          {Src::M, "[[0.5,1.5]]", "invalid type: floating point `1.5`, expected an array of length 5"},
          {Src::M, "[[0.5,'%c1']]", "wrong msgpack marker Reserved"},
          {Src::B, "[{'p':0.5}]", "missing field `q`", "1:10"},
          {Src::B, "[{'q':[0,0,0,0,0]}]", "missing field `p`", "1:18"},
          {Src::B, "[[0.5,[0,0,0,0,0],[0,0,0,0,0],[0,0,0,0,0],[0,0,0,0,0],12.0]]",
           "invalid type: floating point `12.0`, expected usize", "1:58"},
          {Src::M, "'%dc ff ff'", "IO error while reading marker: failed to fill whole buffer"},
      });
}

// The lists here differ in how strict their elements are: optional lists of numbers, booleans,
// small integers, and finally one optional record.
TEST(ReadRowLists, LastRowLists) {
  using Coef = f::Vec<f::Opt<f::Vec<f::NanNullF64>>>;
  // An absent entry and an empty list must stay distinct, so null and [] each come back as
  // written. Msgpack binary data, marker c4 and then a length, reads as a list of byte values: 02
  // 01 02 gives [1.0,2.0]. The same form fails for the outer list once it holds a byte, because
  // its elements are options and a bare integer is not one; with length 0 there is no element to
  // refuse.
  check_rows<Coef>("coef", {
                               {Src::B, "[null,[],[0.5,-1]]", "[null,[],[0.5,-1.0]]"},
                               {Src::J, "[[1,'nan']]", "invalid type: string \"nan\", expected f64 at line 1 column 9"},
                               {Src::M, "[[1,'nan']]", "wrong msgpack marker FixStr(3)"},
                               {Src::M, "['%c4 02 01 02']", "[[1.0,2.0]]"},
                               {Src::M, "'%c4 00'", "[]"},
                               {Src::M, "'%c4 01 01'", "invalid type: integer `1`, expected option"},
                               {Src::B, "[5]", "invalid type: integer `5`, expected a sequence", "1:2"},
                           });
  using Flags = f::Vec<f::Bool>;
  // Booleans are not coerced from 0 and 1, in text or as binary bytes. The last row announces
  // 4294967295 elements but supplies three, so the refusal has to come from running out of input
  // at the fourth, not from the announced count.
  check_rows<Flags>("drift", {
                                 {Src::B, "[true,false]", "[true,false]"},
                                 {Src::B, "[1,0]", "invalid type: integer `1`, expected a boolean", "1:2"},
                                 {Src::M, "'%c4 00'", "[]"},
                                 {Src::M, "'%c4 01 01'", "invalid type: integer `1`, expected a boolean"},
                                 {Src::M, "'%dd ff ff ff ff c3 c2 c3'", "IO error while reading marker: failed to fill whole buffer"},
                             });
  using Codes = f::Vec<f::U8>;
  // The wording separates range from kind: 256 and -1 are integers outside 0 to 255 and give an
  // invalid value, while 1.0 is a floating point number and gives an invalid type even though it
  // is whole.
  check_rows<Codes>("reason", {
                                  {Src::B, "[0,1,2,3,7]", "[0,1,2,3,7]"},
                                  {Src::B, "[256]", "invalid value: integer `256`, expected u8", "1:4"},
                                  {Src::B, "[-1]", "invalid value: integer `-1`, expected u8", "1:3"},
                                  {Src::J, "[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
                                  {Src::M, "'%c4 02 01 02'", "[1,2]"},
                              });
  using Last = f::Opt<f::Record<LastRow>>;
  // Leading white space is skipped before null. A literal that breaks off is refused at the first
  // wrong character, here the comma in column 4.
  check_rows<Last>("last_row", {
                                   {Src::J, " null", "null"},
                                   {Src::J, "nul,", "expected ident at line 1 column 4"},
                               });
}

// Two small records whose fields are all required, read by name, by position and by numeric key.
TEST(ReadRowLists, PendingRowsAndNotices) {
  using Pending = f::Vec<f::Record<PendingRow>>;
  // Output follows field order and prints whole numbers as floats, whatever order or number style
  // the input used. The null inside 'ys' survives as an entry, so the list keeps its three places.
  constexpr char kBack[] = "[{'remaining':1.0,'d_clock':3.0,'w':2.0,'xs':[0.5],'ys':[1.5,null,2.0]}]";
  // When several fields are absent, the earliest in field order is named: without both 'd_clock'
  // and 'w' the message is about 'd_clock'. Null is accepted as an element of 'ys' but refused for
  // 'remaining'. A negative 'd_clock' and empty lists are read without complaint, so range checks
  // do not happen at this stage. The numeric key '#7' lies past the five fields and is skipped
  // with its value.
  check_rows<Pending>(
      "pending",
      {
          {Src::B, "[]", "[]"},
          {Src::J, "null", "invalid type: null, expected a sequence at line 1 column 4"},
          {Src::M, "null", "invalid type: unit value, expected a sequence"},
          {Src::B, "[{'ys':[1.5,null,2],'xs':[0.5],'w':2,'d_clock':3,'remaining':1}]", kBack},
          {Src::M, "[{'#0':1,'#1':3,'#2':2,'#3':[0.5],'#4':[1.5,null,2],'#7':[{}]}]", kBack},
          {Src::M, "[[1,-1,2,[],[]]]", "[{'remaining':1.0,'d_clock':-1.0,'w':2.0,'xs':[],'ys':[]}]"},
          {Src::B, "[{'remaining':1,'d_clock':3,'xs':[],'ys':[]}]", "missing field `w`", "1:44"},
          {Src::B, "[{'remaining':1,'xs':[],'ys':[]}]", "missing field `d_clock`", "1:32"},
          {Src::B, "[[1,3,2,[]]]", "invalid length 4, expected struct PendingRow with 5 elements", "1:11"},
          {Src::M, "[[1,3,2,[],[],0]]", "array had incorrect length, expected 5"},
          {Src::J, "[{'remaining':null}]", "invalid type: null, expected f64 at line 1 column 18"},
          {Src::B, "[{'w':1,'w':1}]", "duplicate field `w`", "1:11"},
      });
  using Notices = f::Vec<f::Record<Notified>>;
  // Both the positional pair and the reversed named form must arrive at this text, which fixes
  // 'support' as the first position.
  constexpr char kSupport[] = "[{'support':true,'unreachable':false}]";
  // A duplicate key is refused even though its record is otherwise complete: the second 'support'
  // ends at column 26, and reading stops there before 'unreachable' is seen. Numbers 1 and 0 are
  // not taken for booleans. Neither field has a default, so an absent one is an error and not
  // false.
  check_rows<Notices>(
      "notified",
      {
          {Src::B, "[]", "[]"},
          {Src::J, "null", "invalid type: null, expected a sequence at line 1 column 4"},
          {Src::B, "[[true,false]]", kSupport},
          {Src::B, "[{'unreachable':false,'support':true}]", kSupport},
          {Src::M, "[{'#0':true,'#1':true,'#9':[1,{}]}]", "[{'support':true,'unreachable':true}]"},
          {Src::B, "[{'support':true}]", "missing field `unreachable`", "1:17"},
          {Src::B, "[{}]", "missing field `support`", "1:3"},
          {Src::B, "[[true]]", "invalid length 1, expected struct Notified with 2 elements", "1:7"},
          {Src::M, "[[true,true,true]]", "array had incorrect length, expected 2"},
          {Src::B, "[{'support':1,'unreachable':0}]", "invalid type: integer `1`, expected a boolean", "1:13"},
          {Src::B, "[{'support':true,'support':false,'unreachable':true}]", "duplicate field `support`", "1:26"},
      });
}

// Plain strings come first, then named index lists stored as pairs.
TEST(ReadRowLists, NamesAndFeatureSets) {
  using Names = f::Vec<f::Str>;
  // Repeated and empty names are kept in order, since the list is not treated as a set. Binary
  // data is accepted as a string when its bytes are valid UTF-8, so 61 62 reads as 'ab'. The
  // invalid byte ff is refused in both forms but with different wording: a msgpack string reports
  // the UTF-8 error, binary data reports a byte array.
  check_rows<Names>("names", {
                                 {Src::B, "[]", "[]"},
                                 {Src::B, "['a','','a']", "['a','','a']"},
                                 {Src::J, "null", "invalid type: null, expected a sequence at line 1 column 4"},
                                 {Src::M, "['%c4 02 61 62']", "['ab']"},
                                 {Src::M, "['%a1 ff']", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
                                 {Src::M, "['%c4 01 ff']", "invalid value: byte array, expected a string"},
                             });
  using Sets = f::Vec<f::AsTuple<core::RidgeFeatureSet>>;
  // A feature set is stored as a two-element array, so the map form {'a':[0]} is refused although
  // it looks natural. A pair without its enclosing list fails at its first element, the string
  // 'a'. In msgpack a signed encoding is fine as long as the value is not negative: d0 05 is 5 and
  // is accepted as an index.
  check_rows<Sets>(
      "feature_sets",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[['a',[0,2]],['b',[]]]", "[['a',[0,2]],['b',[]]]"},
          {Src::B, "['a',[0]]", "invalid type: string \"a\", expected a tuple of size 2", "1:4"},
          {Src::B, "[{'a':[0]}]", "invalid type: map, expected a tuple of size 2", "1:1"},
          {Src::B, "[['a']]", "invalid length 1, expected a tuple of size 2", "1:6"},
          {Src::M, "[['a',[],0]]", "array had incorrect length, expected 2"},
          {Src::J, "[['a',[],0]]", "trailing characters at line 1 column 10"},
          {Src::B, "[['a',[-1]]]", "invalid value: integer `-1`, expected usize", "1:9"},
          {Src::J, "[['a',[1.0]]]", "invalid type: floating point `1.0`, expected usize at line 1 column 10"},
          {Src::M, "[['a',['%d0 05']]]", "[['a',[5]]]"},
      });
}

// A record that contains a list of pairs, each a number with a nested record, so named,
// numeric-key and positional forms can be mixed at different depths.
TEST(ReadRowLists, SnapshotRecords) {
  using Snaps = f::Record<core::Snapshots<Spread>>;
  // The nested record comes out with 'w' before 'var'. The first input row gives them the other
  // way round, which shows that names decide and not position.
  constexpr char kBack[] = "{'window':60.0,'every':2,'since':1,'ring':[[3.0,{'w':[1.0],'var':[0.0]}]]}";
  // The interval is 0 and the count since the last snapshot is 5, a combination the reader passes
  // on unchanged.
  constexpr char kEmpty[] = "{'window':60.0,'every':0,'since':5,'ring':[]}";
  // Integers reach 18446744073709551615, the largest 64-bit value, without loss. Names are
  // case-sensitive: 'Window' is skipped as unknown, and the missing 'window' is reported only at
  // the closing brace, column 43. Infinity can arrive through msgpack and is then written as null,
  // whereas JSON input refuses both null and the string 'inf' for that field. A numeric key of -1
  // is an error, unlike a positive key past the last field, which is skipped.
  check_rows<Snaps>(
      "snaps",
      {
          {Src::B, "{'ring':[[3,{'var':[0],'w':[1]}]],'since':1,'every':2,'window':60,'budget':[[1]]}", kBack},
          {Src::M, "{'#3':[[3,[[1],[0]]]],'#2':1,'#1':2,'#0':60,'#4':1,'#9':{'x':[]}}", kBack},
          // Not judged here: an interval of 0, since past every, an empty ring.
          {Src::B, "[60,0,5,[]]", kEmpty},
          {Src::B, "[60,18446744073709551615,18446744073709551615,[]]",
           "{'window':60.0,'every':18446744073709551615,'since':18446744073709551615,'ring':[]}"},
          {Src::M, "{'%d0 ff':1}", "invalid type: integer `-1`, expected field identifier"},
          {Src::J, "{'window':'inf'}", "invalid type: string \"inf\", expected f64 at line 1 column 15"},
          {Src::J, "{'window':null}", "invalid type: null, expected f64 at line 1 column 14"},
          {Src::M, "['%cb 7f f0 00 00 00 00 00 00',0,5,[]]", "{'window':null,'every':0,'since':5,'ring':[]}"},
          {Src::B, "{'window':60,'every':1,'since':0}", "missing field `ring`", "1:33"},
          {Src::B, "{}", "missing field `window`", "1:2"},
          {Src::B, "{'Window':60,'every':1,'since':0,'ring':[]}", "missing field `window`", "1:43"},
          {Src::B, "{'since':1,'since':1}", "duplicate field `since`", "1:18"},
          {Src::B, "[60,1,0]", "invalid length 3, expected struct Snapshots with 4 elements", "1:8"},
          {Src::B, "[]", "invalid length 0, expected struct Snapshots with 4 elements", "1:2"},
          {Src::J, "[60,1,0,[],0]", "trailing characters at line 1 column 12"},
          {Src::M, "[60,1,0,[],0]", "array had incorrect length, expected 4"},
          {Src::J, "null", "invalid type: null, expected struct Snapshots at line 1 column 4"},
          {Src::M, "null", "invalid type: unit value, expected struct Snapshots"},
          {Src::B, "[60,-1,0,[]]", "invalid value: integer `-1`, expected usize", "1:6"},
          {Src::B, "[60,1.5,0,[]]", "invalid type: floating point `1.5`, expected usize", "1:7"},
          {Src::B, "[60,1,0,[[3]]]", "invalid length 1, expected a tuple of size 2", "1:12"},
      });
}

// This record has trailing fields that may be absent, so the rows mark where a short array stops
// being acceptable.
TEST(ReadRowLists, MomentsLists) {
  using MomentsList = f::Vec<f::Record<core::Moments>>;
  // An absent 'rows' is still written, as null, while an absent 'q' is left out of the text
  // entirely.
  constexpr char kBack[] = "[{'w':1.5,'m':[0.0],'c':[1.0],'rows':null}]";
  // Three positions are enough and the other two default, yet with only two the message speaks of
  // 5 elements, because it names the full size and not the minimum. An explicit null for 'rows'
  // and 'q' reads the same as leaving them out. Being optional does not permit repetition: a
  // second 'q' is refused. List lengths are not compared, as the row with one entry in 'm' and
  // none in 'c' shows. A msgpack NaN is read and written as null, but JSON null inside 'm' is
  // refused.
  check_rows<MomentsList>(
      "moments",
      {
          {Src::B, "[]", "[]"},
          {Src::M, "'%c4 00'", "[]"},
          {Src::M, "'%c4 01 01'", "invalid type: integer `1`, expected struct Moments"},
          {Src::B, "[{'w':1.5,'m':[0,1],'c':[1,2,3]}]", "[{'w':1.5,'m':[0.0,1.0],'c':[1.0,2.0,3.0],'rows':null}]"},
          {Src::B, "[{'w':1.5,'m':[0.0],'c':[1.0]}]", kBack},
          {Src::B, "[{'w':1.5,'m':[0.0],'c':[1.0],'rows':null,'q':null}]", kBack},
          {Src::B, "[[1.5,[0.0],[1.0]]]", kBack},
          {Src::B, "[[1.5,[0.0],[1.0],7]]", "[{'w':1.5,'m':[0.0],'c':[1.0],'rows':7}]"},
          {Src::B, "[[1.5,[0.0],[1.0],7,0.5]]", "[{'w':1.5,'m':[0.0],'c':[1.0],'rows':7,'q':0.5}]"},
          {Src::B, "[[1.5,[0.0]]]", "invalid length 2, expected struct Moments with 5 elements", "1:12"},
          {Src::B, "[[]]", "invalid length 0, expected struct Moments with 5 elements", "1:3"},
          {Src::M, "[[1.5,[0.0],[1.0],7,0.5,0]]", "array had incorrect length, expected 5"},
          {Src::B, "[{'w':1,'m':[]}]", "missing field `c`", "1:15"},
          {Src::B, "[{'q':1,'q':2}]", "duplicate field `q`", "1:11"},
          {Src::M, "[{'#0':1.5,'#1':[0.0],'#2':[1.0],'#5':[[1]]}]", kBack},
          {Src::J, "[{'w':1,'m':[null],'c':[]}]", "invalid type: null, expected f64 at line 1 column 17"},
          {Src::M, "[[1,['%cb ff f8 00 00 00 00 00 01'],[]]]", "[{'w':1.0,'m':[null],'c':[],'rows':null}]"},
          {Src::J, "[{'w':1,'m':[],'c':[]},]", "trailing comma at line 1 column 24"},
          {Src::J, "[{'w':1,'m':[],'c':[]} 1]", "expected `,` or `]` at line 1 column 24"},
      });
}

// The widest record here, with 16 positions. Its required fields are mixed with optional ones,
// which makes the rules for absence differ from field to field.
TEST(ReadRowLists, ClosedGroupRows) {
  using Closed = f::Vec<f::Record<ClosedRow>>;
  // Unset optional fields are omitted from the text, so a minimal row shows just the four required
  // ones.
  constexpr char kBare[] = "[{'spec':0,'group':'g','instance':'i','n_eff':3.0}]";
  // The length in a refusal is the position of the first required element that is absent, not the
  // number supplied. Session, at position 3, may be missing, so [0,'g','i'] and [0,'g','i',null]
  // both fail at position 4, 'n_eff'. A null group and an empty group are different keys, and
  // leaving the group out is an error although null is allowed. At the end, 'rcov' may be null but
  // 'pairs' may not: it must be a list, and an empty one is omitted on output.
  check_rows<Closed>(
      "closed",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[{'n_eff':3,'instance':'i','group':'g','spec':0,'note':[{}]}]", kBare},
          {Src::B, "[[0,'g','i']]", "invalid length 4, expected struct ClosedRow with 16 elements", "1:12"},
          {Src::B, "[[0,'g','i',null]]", "invalid length 4, expected struct ClosedRow with 16 elements", "1:17"},
          {Src::B, "[[0,'g','i','s',3]]", "[{'spec':0,'group':'g','instance':'i','session':'s','n_eff':3.0}]"},
          {Src::J, "[[0,'g','i',null,3,null,null,null,null,null,null,null,null,null,[],null,0]]",
           "trailing characters at line 1 column 73"},
          {Src::M, "[[0,'g','i',null,3,null,null,null,null,null,null,null,null,null,[],null,0]]",
           "array had incorrect length, expected 16"},
          {Src::B, "[{'spec':0,'group':'g','n_eff':3}]", "missing field `instance`", "1:33"},
          {Src::B, "[{'spec':0,'n_eff':3}]", "missing field `group`", "1:21"},
          {Src::B, "[[0,null,'i',null,3]]", "[{'spec':0,'group':null,'instance':'i','n_eff':3.0}]"},
          {Src::B, "[[0,'','i',null,3]]", "[{'spec':0,'group':'','instance':'i','n_eff':3.0}]"},
          {Src::B, "[[0,5,'i',null,3]]", "invalid type: integer `5`, expected a string", "1:5"},
          {Src::M, "'%c4 02 01 02'", "invalid type: integer `1`, expected struct ClosedRow"},
          {Src::M, "['%c4 02 01 02']", "invalid type: integer `2`, expected tuple struct GroupKey"},
          {Src::M, "[[0,'g','i',null,null]]", "invalid type: unit value, expected f64"},
          // The export writes a NaN (not available) as null, and reads it back so.
          {Src::J, "[[0,'g','i',null,null]]", "[{'spec':0,'group':'g','instance':'i','n_eff':null}]"},
          {Src::B, "[[-1,'g','i',null,3]]", "invalid value: integer `-1`, expected usize", "1:4"},
          {Src::B, "[[1.5,'g','i',null,3]]", "invalid type: floating point `1.5`, expected usize", "1:5"},
          {Src::B, "[{'spec':0,'spec':0}]", "duplicate field `spec`", "1:17"},
          {Src::J, "[{'spec':0,'group':'g','instance':'i','n_eff':3,'pairs':null}]",
           "invalid type: null, expected a sequence at line 1 column 60"},
          {Src::M, "[{'spec':0,'group':'g','instance':'i','n_eff':3,'pairs':null}]",
           "invalid type: unit value, expected a sequence"},
          {Src::B, "[{'spec':0,'group':'g','instance':'i','n_eff':3,'pairs':[],'rcov':null}]", kBare},
      });
}

// Enumerated names and 32-bit counts: the first accepts several spellings of one value, the second
// has exact bounds.
TEST(ReadRowLists, StatisticNamesAndCounts) {
  using Stats = f::Vec<f::Word<core::EwCovStat>>;
  // A name may also come as a one-entry map with a null value, so {'cov':null} equals 'cov'.
  // Msgpack additionally accepts the position in the listed order: mean is 0, cov is 3 and
  // lag_corr is 7, making 8 the first index refused. Reordering the names would therefore change
  // what such input means. JSON accepts no bare number here. Repeated names are kept, and a map
  // with two entries is refused.
  check_rows<Stats>(
      "stats",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "['mean','mean']", "['mean','mean']"},
          {Src::J, "[{'cov':null}]", "['cov']"},
          {Src::J, "[{'cov':0}]", "invalid type: integer `0`, expected unit at line 1 column 9"},
          {Src::J, "[{}]", "expected value at line 1 column 3"},
          {Src::B, "['Mean']",
           "unknown variant `Mean`, expected one of `mean`, `var`, `std`, `cov`, `corr`, `partial_corr`, `mahal`, "
           "`lag_corr`",
           "1:7"},
          {Src::J, "[3]", "expected value at line 1 column 2"},
          {Src::M, "[3]", "['cov']"},
          {Src::M, "[8]", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
          {Src::M, "[{'#7':null}]", "['lag_corr']"},
          {Src::M, "['%d0 ff']", "invalid type: integer `-1`, expected variant identifier"},
          {Src::M, "[[3]]", "invalid type: sequence, expected variant identifier"},
          {Src::M, "[{'cov':null,'var':null}]", "array had incorrect length, expected 2"},
      });
  using Counts = f::Vec<f::U32>;
  // The upper bound is tested on both sides: 4294967295 fits in 32 bits and 4294967296 does not,
  // refused at its last digit in column 11.
  check_rows<Counts>("n_start", {
                                    {Src::B, "[]", "[]"},
                                    {Src::B, "[4294967295]", "[4294967295]"},
                                    {Src::B, "[4294967296]", "invalid value: integer `4294967296`, expected u32", "1:11"},
                                    {Src::B, "[-1]", "invalid value: integer `-1`, expected u32", "1:3"},
                                    {Src::M, "'%c4 03 01 02 03'", "[1,2,3]"},
                                });
}

// Lists of pairs and triples that start with an index. They are read as sequences and not as maps,
// so the same index may occur more than once.
TEST(ReadRowLists, BankFileSideLists) {
  using HighWater = f::Vec<f::Pair<f::Usize, GroupKeyForm>>;
  // Shows each pair as index and key, in the order read.
  const testing::Show<HighWater> show_keys = [](const std::vector<std::pair<std::uint64_t, GroupKey>>& v) {
    std::string out;
    for (const auto& [spec, key] : v) {
      // A null key gets its own marker, so that it cannot be confused with an empty key, which
      // would leave nothing after the colon.
      out += fmt::format("{}{}:{}", out.empty() ? "" : ",", spec, key.is_null() ? "<null>" : std::string(key.str()));
    }
    return "<" + out + ">";
  };
  // Index 0 appears twice with different keys and both entries survive in order. The truncated row
  // announces 4294967295 pairs but holds one complete pair, so the failure comes when the marker
  // of the second is wanted.
  check_rows<HighWater>("high_water",
                        {
                            {Src::B, "[]", "<>"},
                            {Src::B, "[[0,null],[7,'a'],[0,'b']]", "<0:<null>,7:a,0:b>"},
                            {Src::J, "[[1.0,'a']]", "invalid type: floating point `1.0`, expected usize at line 1 column 5"},
                            {Src::B, "[[0,5]]", "invalid type: integer `5`, expected a string", "1:5"},
                            {Src::M, "'%dd ff ff ff ff 92 00 c0'", "IO error while reading marker: failed to fill whole buffer"},
                        },
                        show_keys);
  using Pca = f::Vec<f::Tuple<f::Usize, f::Str, f::Record<core::Pca>>>;
  // The record in third place may be written by name or by position. Extra elements are judged
  // against the triple itself: JSON gets through the nested record and stops at the surplus 0 in
  // column 19.
  check_rows<Pca>("pca_prev", {
                                  {Src::B, "[[3,'x',{'eig':[1],'trace':1,'loadings':[1]}]]",
                                   "[[3,'x',{'eig':[1.0],'trace':1.0,'loadings':[1.0]}]]"},
                                  {Src::B, "[[3,'x']]", "invalid length 2, expected a tuple of size 3", "1:8"},
                                  {Src::J, "[[3,'x',[[],1,[]],0]]", "trailing characters at line 1 column 19"},
                                  {Src::M, "[[3,'x',[[],1,[]],0]]", "array had incorrect length, expected 3"},
                                  {Src::B, "[[3,5,[[],1,[]]]]", "invalid type: integer `5`, expected a string", "1:5"},
                              });
  using KeyKinds = f::Vec<f::Pair<f::Usize, f::Bool>>;
  // Contradicting flags for the same index, true and then false, are both kept; choosing between
  // them is not the reader's job.
  check_rows<KeyKinds>("key_integer", {
                                          {Src::B, "[[0,true],[0,false],[9,true]]", "[[0,true],[0,false],[9,true]]"},
                                          {Src::B, "[[0,1]]", "invalid type: integer `1`, expected a boolean", "1:5"},
                                      });
}

// Two lists with different element rules and two plain numbers, which makes visible where null and
// binary data are acceptable.
TEST(ReadRowLists, HeldRows) {
  using Held = f::Vec<f::Record<core::marginal::HeldRow>>;
  // The null in 'y' is an entry in its own right and keeps the later 2.0 in third place.
  constexpr char kBack[] = "[{'x':[1.0],'y':[1.5,null,2.0],'lam':1.0,'w':0.5}]";
  // Binary data works for 'x', whose elements are plain numbers, but a non-empty one fails for
  // 'y', whose elements are options; an empty one passes for both. Null is refused for 'lam' in
  // JSON and msgpack alike, yet a msgpack NaN in 'w' is a real number to the reader and is merely
  // written as null. With 'x' and 'w' both absent, 'x' is reported.
  check_rows<Held>(
      "held",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[{'w':0.5,'lam':1,'y':[1.5,null,2],'x':[1],'z':[]}]", kBack},
          {Src::M, "[{'#0':[1],'#1':[1.5,null,2],'#2':1,'#3':0.5,'#7':0}]", kBack},
          {Src::M, "[{'%d0 ff':0}]", "invalid type: integer `-1`, expected field identifier"},
          {Src::B, "[{'x':[],'y':[],'lam':1}]", "missing field `w`", "1:24"},
          {Src::B, "[{'y':[],'lam':1}]", "missing field `x`", "1:17"},
          {Src::B, "[[[],[],1]]", "invalid length 3, expected struct HeldRow with 4 elements", "1:10"},
          {Src::J, "[[[],[],1,1,1]]", "trailing characters at line 1 column 13"},
          {Src::M, "[[[],[],1,1,1]]", "array had incorrect length, expected 4"},
          {Src::J, "[[[],[],null,1]]", "invalid type: null, expected f64 at line 1 column 12"},
          {Src::M, "[[[],[],null,1]]", "invalid type: unit value, expected f64"},
          {Src::M, "[[[],[],1,'%cb 7f f8 00 00 00 00 00 00']]", "[{'x':[],'y':[],'lam':1.0,'w':null}]"},
          {Src::M, "[['%c4 02 01 02','%c4 00',1,1]]", "[{'x':[1.0,2.0],'y':[],'lam':1.0,'w':1.0}]"},
          {Src::M, "[[[],'%c4 01 01',1,1]]", "invalid type: integer `1`, expected option"},
      });
}

// An optional pair of number lists and a list of index lists, both built purely from nested
// arrays, so bracket depth decides the meaning.
TEST(ReadRowLists, ConfigurationPairsAndIndexLists) {
  using Tvtp = f::Opt<f::Pair<core::form::F64List, core::form::F64List>>;
  // [[0.5,1.0]] is one list of two numbers, not two lists, and so counts as length 1. A map at the
  // top level is refused at 1:0 because nothing has been consumed yet. Empty binary data acts as a
  // sequence of no elements and fails on length instead of on type.
  check_rows<Tvtp>("tvtp", {
                               {Src::B, "null", "null"},
                               {Src::B, "[[],[]]", "[[],[]]"},
                               {Src::B, "[[0.5,1.0]]", "invalid length 1, expected a tuple of size 2", "1:11"},
                               {Src::J, "[[],[],[]]", "trailing characters at line 1 column 8"},
                               {Src::M, "[[],[],[]]", "array had incorrect length, expected 2"},
                               {Src::B, "{'A':[],'B':[]}", "invalid type: map, expected a tuple of size 2", "1:0"},
                               {Src::B, "[[2],[1]]", "[[2.0],[1.0]]"},
                               {Src::J, "[[null],[]]", "invalid type: null, expected f64 at line 1 column 6"},
                               {Src::M, "['%c4 01 07',[]]", "[[7.0],[]]"},
                               {Src::M, "'%c4 00'", "invalid length 0, expected a tuple of size 2"},
                           });
  using Blocks = f::Vec<core::form::UsizeList>;
  // Empty blocks and an empty list of blocks are both valid and stay distinct. Bytes in binary
  // data are unsigned, so 00 ff reads as [0,255], whereas negative and fractional numbers are
  // refused as indices.
  check_rows<Blocks>("blocks", {
                                   {Src::B, "[[0,1],[2]]", "[[0,1],[2]]"},
                                   {Src::B, "[]", "[]"},
                                   {Src::B, "[[]]", "[[]]"},
                                   {Src::B, "[[-1]]", "invalid value: integer `-1`, expected usize", "1:4"},
                                   {Src::B, "[[1.5]]", "invalid type: floating point `1.5`, expected usize", "1:5"},
                                   {Src::J, "[['a']]", "invalid type: string \"a\", expected usize at line 1 column 5"},
                                   {Src::B, "[3]", "invalid type: integer `3`, expected a sequence", "1:2"},
                                   {Src::M, "['%c4 02 00 ff']", "[[0,255]]"},
                                   {Src::M, "'%c4 00'", "[]"},
                               });
}

// A cluster contains a nested summary record, which is then also read on its own as a list
// element.
TEST(ReadRowLists, ClusterLists) {
  using Clusters = f::Vec<f::Record<core::MicroCluster>>;
  // The nested record is written by name even when the input gave it as an array.
  constexpr char kBack[] = "[{'id':7,'s':{'n':1.0,'c':[0.5],'r2':0.0},'age':3.5,'potential':true,'label':2}]";
  // Outer and inner records choose their form independently: a named cluster may hold a positional
  // summary, and a numeric-key cluster a named one. All five fields are required, so four
  // positions fail at the closing bracket, column 25. An empty list in the summary is accepted. An
  // identifier of 7.0 is refused because a floating point number never stands in for an integer.
  check_rows<Clusters>(
      "mc",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[{'label':2,'potential':true,'age':3.5,'s':[1,[0.5],0],'id':7,'note':{'a':{}}}]", kBack},
          {Src::M, "[{'#0':7,'#1':{'n':1,'c':[0.5],'r2':0},'#2':3.5,'#3':true,'#4':2,'#5':{'x':{}}}]", kBack},
          {Src::B, "[[7,[1,[0.5],0],3.5,true,2]]", kBack},
          {Src::B, "[[7,[1,[0.5],0],3.5,true]]", "invalid length 4, expected struct MicroCluster with 5 elements", "1:25"},
          {Src::J, "[[7,[1,[0.5],0],3.5,true,2,0]]", "trailing characters at line 1 column 28"},
          {Src::M, "[[7,[1,[0.5],0],3.5,true,2,0]]", "array had incorrect length, expected 5"},
          {Src::B, "[{'id':7,'s':[1,[],0],'age':1,'potential':true}]", "missing field `label`", "1:47"},
          {Src::B, "[{'s':[1,[],0],'age':1,'potential':true}]", "missing field `id`", "1:40"},
          {Src::B, "[{'age':1,'age':2}]", "duplicate field `age`", "1:15"},
          {Src::B, "[[7,[1,[],0],3,true,2]]", "[{'id':7,'s':{'n':1.0,'c':[],'r2':0.0},'age':3.0,'potential':true,'label':2}]"},
          {Src::B, "[[7.0,[1,[],0],3,true,2]]", "invalid type: floating point `7.0`, expected u64", "1:5"},
          {Src::M, "'%dc ff ff'", "IO error while reading marker: failed to fill whole buffer"},
      });
  using Summaries = f::Vec<f::Record<core::ClusterSummary>>;
  // Neighbouring elements need not share a form: the first summary is positional, the second named
  // and in reverse order, and both come out alike.
  check_rows<Summaries>("clusters", {
                                        {Src::B, "[[1,[],0],{'r2':1,'c':[2],'n':3}]",
                                         "[{'n':1.0,'c':[],'r2':0.0},{'n':3.0,'c':[2.0],'r2':1.0}]"},
                                        {Src::B, "[[1,[]]]", "invalid length 2, expected struct ClusterSummary with 3 elements", "1:7"},
                                        {Src::B, "['x']", "invalid type: string \"x\", expected struct ClusterSummary", "1:4"},
                                    });
}

// Pairs of a vector and a number, then whole accumulator records, where an error after good
// elements still has to point at the right column.
TEST(ReadRowLists, WeightedVectorsAndAccumulators) {
  using Buffer = f::Vec<f::Pair<core::form::F64List, f::F64>>;
  // Vectors of different lengths, three and zero, may stand side by side in one buffer. A pair
  // written as a map with names is refused at its start. The last row announces 16777215 elements
  // and supplies none, so it fails on the first marker.
  check_rows<Buffer>("buffer", {
                                   {Src::B, "[]", "[]"},
                                   {Src::B, "[[[1,2,3],0.5],[[],1]]", "[[[1.0,2.0,3.0],0.5],[[],1.0]]"},
                                   {Src::B, "[{'x':[],'w':1}]", "invalid type: map, expected a tuple of size 2", "1:1"},
                                   {Src::B, "[[[1]]]", "invalid length 1, expected a tuple of size 2", "1:6"},
                                   {Src::M, "[[[1],1,1]]", "array had incorrect length, expected 2"},
                                   {Src::J, "[[[1],1,1]]", "trailing characters at line 1 column 9"},
                                   {Src::M, "'%dd 00 ff ff ff'", "IO error while reading marker: failed to fill whole buffer"},
                               });
  using Accumulators = f::Vec<f::Record<core::EwCov>>;
  // The same array form as the record inside kModel, here without the surrounding model name.
  constexpr char kAcc[] = "[1,0,null,1,[0],[0],0,1,[[],[],false],0,[0]]";
  // Doubled braces are fmt's escape for literal ones, and {0} inserts the record twice. The record
  // has 44 characters, so the column is 1 + 44 + 1 + 44 + 1 + 7 = 98, the closing brace of the
  // third element. Changing the length of kAcc moves that column by twice the difference. The
  // unknown 'k' is skipped, leaving the first required field to be reported.
  check_rows<Accumulators>("states", {
                                         {Src::B, "[]", "[]"},
                                         {Src::B, fmt::format("[{0},{0},{{'k':1}}]", kAcc), "missing field `w_sum`", "1:98"},
                                     });
}

}  // namespace
}  // namespace kestrune::bank
