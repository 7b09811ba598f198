// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank/run/closed_record.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// The length in a refusal is the position, counted from 0, of the first element that is missing
// and has no default, not the number of elements given. With three elements `session` falls back
// to its default and `n_eff`, at position 4, is the one missed, so three and four elements both
// report length 4.
TEST(ReadRowLists, ClosedGroupRows) {
  using Closed = f::Vec<f::Record<run::ClosedRow>>;
  // Unset `session`, `pairs` and `rcov` are left out on writing, so an input that gives an empty
  // list or a null for them comes back as this same text. A null group is still written, and so is
  // a null `n_eff`.
  constexpr char kBare[] = "[{'spec':0,'group':'g','instance':'i','n_eff':3.0}]";
  // The last string of a row is where the JSON reader stops, as line:column: 1:12 is the bracket
  // that closes the short array, 1:17 the end of the repeated key. A seventeenth element is
  // refused by both formats in different words, JSON at column 73 where that element stands. In
  // the byte rows c4 02 opens a payload of two bytes: bare, its 1 is offered as a whole record;
  // inside a list, 1 becomes `spec` and 2 is refused as the group.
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

}  // namespace
}  // namespace kestrune::bank
