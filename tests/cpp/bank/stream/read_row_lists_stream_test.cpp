// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank/stream/stream_record.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// Src::B rows go through both readers and carry the JSON line and column as a last member, such as
// 1:2 for [5]. Src::J and Src::M rows go through the JSON or the MessagePack reader alone, and a J
// message spells out its place. Inputs are JSON with single quotes; a leading % introduces raw
// MessagePack bytes in hex.
TEST(ReadRowLists, LastRowLists) {
  using Coef = f::Vec<f::Opt<f::Vec<f::NanNullF64>>>;
  // A MessagePack byte string can stand for a list, one element per byte: c4 02 01 02 has length 2
  // and reads as the row [1.0,2.0]. At the outer level the same rule offers each byte as a whole
  // row, so the single byte 1 is refused where an option is expected.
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
  // The header dd ff ff ff ff announces 4294967295 elements, but three follow. The reader takes
  // those and must then report the end of the input, whatever the count promised.
  check_rows<Flags>("drift", {
                                 {Src::B, "[true,false]", "[true,false]"},
                                 {Src::B, "[1,0]", "invalid type: integer `1`, expected a boolean", "1:2"},
                                 {Src::M, "'%c4 00'", "[]"},
                                 {Src::M, "'%c4 01 01'", "invalid type: integer `1`, expected a boolean"},
                                 {Src::M, "'%dd ff ff ff ff c3 c2 c3'", "IO error while reading marker: failed to fill whole buffer"},
                             });
  using Codes = f::Vec<f::U8>;
  // A whole number outside 0 to 255 is an invalid value, while 1.0 is an invalid type: a floating
  // point number is not converted, even when it has no fraction.
  check_rows<Codes>("reason", {
                                  {Src::B, "[0,1,2,3,7]", "[0,1,2,3,7]"},
                                  {Src::B, "[256]", "invalid value: integer `256`, expected u8", "1:4"},
                                  {Src::B, "[-1]", "invalid value: integer `-1`, expected u8", "1:3"},
                                  {Src::J, "[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
                                  {Src::M, "'%c4 02 01 02'", "[1,2]"},
                              });
  using Last = f::Opt<f::Record<stream::LastRow>>;
  // Blanks before the value are skipped. In the second row the comma sits at column 4, where the
  // last letter of null was due.
  check_rows<Last>("last_row", {
                                   {Src::J, " null", "null"},
                                   {Src::J, "nul,", "expected ident at line 1 column 4"},
                               });
}

TEST(ReadRowLists, PendingRowsAndNotices) {
  using Pending = f::Vec<f::Record<stream::PendingRow>>;
  // The written form has the fields in record order and whole numbers as floats, so inputs with
  // shuffled or positional keys can share one expected text.
  constexpr char kBack[] = "[{'remaining':1.0,'d_clock':3.0,'w':2.0,'xs':[0.5],'ys':[1.5,null,2.0]}]";
  // A MessagePack key may be a field's position: '#0' to '#4' are the five fields, and '#7' is
  // skipped with its nested value. When several fields are missing, the first in record order is
  // named: without d_clock and w the message names d_clock, at the closing brace in column 32. A
  // repeated key is refused at the key itself, column 11, before its second value is read. ys may
  // hold nulls, and a negative d_clock is accepted.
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
  using Notices = f::Vec<f::Record<stream::Notified>>;
  constexpr char kSupport[] = "[{'support':true,'unreachable':false}]";
  // Both flags are required in either form, and neither is filled in as false. The numbers 1 and 0
  // do not count as booleans, so reading stops at the first of them, column 13.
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

// The snapshot type is a parameter of the ring; Spread is used here, so each ring entry is a pair
// of a number and a w/var record.
TEST(ReadRowLists, SnapshotRecords) {
  using Snaps = f::Record<core::Snapshots<stream::Spread>>;
  constexpr char kBack[] = "{'window':60.0,'every':2,'since':1,'ring':[[3.0,{'w':[1.0],'var':[0.0]}]]}";
  // Reading checks shape and types but not whether the numbers agree with each other, so this
  // combination comes back unchanged.
  constexpr char kEmpty[] = "{'window':60.0,'every':0,'since':5,'ring':[]}";
  // Infinity can enter through MessagePack, where the eight bytes after cb are a raw double, and
  // it is then written as null. The JSON reader refuses both null and 'inf' for window, so such a
  // record does not survive the JSON form. Keys are case-sensitive: 'Window' is skipped as unknown
  // and window is then missing. A fifth array element is refused by both readers with different
  // messages, and a ring entry has to be a pair.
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

}  // namespace
}  // namespace kestrune::bank
