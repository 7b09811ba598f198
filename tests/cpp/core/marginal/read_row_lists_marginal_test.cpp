// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadRowLists, HeldRows) {
  using Held = f::Vec<f::Record<core::marginal::HeldRow>>;
  constexpr char kBack[] = "[{'x':[1.0],'y':[1.5,null,2.0],'lam':1.0,'w':0.5}]";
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

}  // namespace
}  // namespace kestrune
