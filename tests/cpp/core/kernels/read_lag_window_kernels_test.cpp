// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
using namespace testing::record_edits;
namespace f = codec::form;

// ---- coefficient bounds ------------------------------------------------------

TEST(ReadLagWindow, CoefficientBounds) {
  using Bounds = f::Opt<f::Record<core::Constraint>>;
  check_rows<Bounds>(
      "constraint",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'lo':[],'hi':[]}", "{'lo':[],'hi':[],'sum':null}"},
          {Src::B, "{'lo':[],'hi':[],'sum':null}", "{'lo':[],'hi':[],'sum':null}"},
          {Src::B, "{'lo':[-1,0],'hi':[1,2,3],'sum':1}", "{'lo':[-1.0,0.0],'hi':[1.0,2.0,3.0],'sum':1.0}"},
          {Src::B, "{'hi':[],'sum':1}", "missing field `lo`", "1:17"},
          {Src::B, "{'sum':1}", "missing field `lo`", "1:9"},
          {Src::B, "[[],[]]", "invalid length 2, expected struct Constraint with 3 elements", "1:7"},
          {Src::B, "[[],[],null]", "{'lo':[],'hi':[],'sum':null}"},
          {Src::J, "[[],[],null,1]", "trailing characters at line 1 column 13"},
          {Src::M, "[[],[],null,1]", "array had incorrect length, expected 3"},
          {Src::B, "{'sum':null,'sum':null}", "duplicate field `sum`", "1:17"},
          {Src::B, "{'sum':1,'sum':2}", "duplicate field `sum`", "1:14"},
          {Src::B, "{'z':{'lo':[]},'lo':[1],'hi':[2]}", "{'lo':[1.0],'hi':[2.0],'sum':null}"},
          {Src::M, "{'#7':[[]],'#0':[1],'#1':[2],'#2':3}", "{'lo':[1.0],'hi':[2.0],'sum':3.0}"},
          // Bounds are tagged floats: an unbounded side is exported as a word and
          // reads back, null does not.
          {Src::J, "{'lo':[null],'hi':[]}", "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 11"},
          {Src::M, "{'lo':[null],'hi':[]}", "invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
          {Src::B, "{'lo':['-inf'],'hi':['inf'],'sum':0}", "{'lo':['-inf'],'hi':['inf'],'sum':0.0}"},
          // A word where a plain number stands is the wrong marker in the state file.
          {Src::J, "{'lo':[],'hi':[],'sum':'inf'}", "invalid type: string \"inf\", expected f64 at line 1 column 28"},
          {Src::M, "{'lo':[],'hi':[],'sum':'inf'}", "wrong msgpack marker FixStr(3)"},
          {Src::M, "'%c4 01 05'", "invalid type: integer `5`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Constraint with 3 elements"},
          {Src::B, "'lo'", "invalid type: string \"lo\", expected struct Constraint", "1:4"},
      });
}

}  // namespace
}  // namespace kestrune
