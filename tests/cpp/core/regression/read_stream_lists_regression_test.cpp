// Reading the saved stream lists and the records inside stream and model
// states, from the state file and from the JSON export: one table per family,
// each row an input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regression/regression_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadStreamLists, ReadinessSystems) {
  using Systems = f::Vec<f::Opt<f::Record<core::RidgeSystem>>>;
  constexpr char kSystem[] =
      "{'a':[1.0],'z':[0],'s':[1.0],'mean':[0.0],'centred':true,'scale':2.0,'gram':1}";
  check_rows<Systems>(
      "systems",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[null,null]", "[null,null]"},
          {Src::B, "[null,null,{'a':[1],'z':[0],'s':[1],'mean':[0],'centred':true,'scale':2,'gram':1,'extra':[{}]}]",
           fmt::format("[null,null,{}]", kSystem)},
          {Src::B, "[{'a':[],'z':[],'s':[],'mean':[],'centred':true,'scale':2}]", "missing field `gram`", "1:58"},
          {Src::B, "[{'z':[],'s':[],'mean':[],'centred':true,'scale':2}]", "missing field `a`", "1:51"},
          {Src::B, "[[[],[],[],[],1,2,1]]", "invalid type: integer `1`, expected a boolean", "1:15"},
          {Src::B, "[[[],[],[],[],true,2,2.0]]", "invalid type: floating point `2.0`, expected usize", "1:24"},
          {Src::B, "[[[],[-1],[],[],true,2,1]]", "invalid value: integer `-1`, expected usize", "1:8"},
          {Src::B, "[[[],[],[],[],true,2]]", "invalid length 6, expected struct System with 7 elements", "1:21"},
          {Src::J, "[[[],[],[],[],true,2,1,0]]", "trailing characters at line 1 column 24"},
          {Src::M, "['%c4 01 03']", "invalid type: integer `3`, expected a sequence"},
          {Src::M, "'%c4 01 03'", "invalid type: integer `3`, expected option"},
      });
}

}  // namespace
}  // namespace kestrune
