// Reading the saved stream lists and the records inside stream and model
// states, from the state file and from the JSON export: one table per family,
// each row an input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// Inputs are written once in a JSON-like notation with single quotes, and Src::B rows are checked
// against both sources. For those rows the refusal is given without a position, and the last cell,
// such as "1:28", holds the line and column that apply to JSON alone. Rows whose wording differs
// between the sources are split into Src::J and Src::M.
TEST(ReadStreamLists, LaggedCoMomentsAndRings) {
  using Lag = f::Opt<f::Record<core::EwLagCov>>;
  // Fields come back in declaration order, whatever order they arrived in. Both inputs that expect
  // this text are shuffled and carry one unknown key, `note` or position 7, which is dropped.
  constexpr char kBack[] = "{'k':2,'lags':[1],'ring':[[1.0,2.0],[]],'c':[1.0,2.0,3.0]}";
  // A '%' string gives raw bytes in hex: '%ca 3f c0 00 00' is a 32-bit float, 1.5, and '%d0 02' a
  // signed 2, which is accepted as a size although -1 is not. In '%c4 02 02 01' the two bytes act
  // as array entries, so `k` takes 2 and `lags` then meets the integer 1.
  check_rows<Lag>(
      "lag",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'c':[1,2,3],'ring':[[1,2],[]],'note':{'a':[]},'lags':[1],'k':2}", kBack},
          {Src::M, "{'#3':[1,2,3],'#2':[[1,2],[]],'#7':1,'#1':[1],'#0':2}", kBack},
          // Signed forms holding a size; a float 32 widened.
          {Src::M, "['%d0 02',['%d0 01'],[['%ca 3f c0 00 00',2]],[]]", "{'k':2,'lags':[1],'ring':[[1.5,2.0]],'c':[]}"},
          {Src::B, "{'k':2,'lags':[1],'ring':[]}", "missing field `c`", "1:28"},
          {Src::B, "{'lags':[1],'ring':[]}", "missing field `k`", "1:22"},
          {Src::B, "{'ring':[],'ring':[]}", "duplicate field `ring`", "1:17"},
          {Src::B, "[2,[1],[]]", "invalid length 3, expected struct EwLagCov with 4 elements", "1:10"},
          {Src::B, "[]", "invalid length 0, expected struct EwLagCov with 4 elements", "1:2"},
          {Src::J, "[2,[1],[],[],0]", "trailing characters at line 1 column 14"},
          {Src::J, "[2,[1],[],[],]", "trailing comma at line 1 column 14"},
          {Src::M, "[2,[1],[],[],0]", "array had incorrect length, expected 4"},
          {Src::B, "[-1,[1],[],[]]", "invalid value: integer `-1`, expected usize", "1:3"},
          {Src::B, "[2.5,[1],[],[]]", "invalid type: floating point `2.5`, expected usize", "1:4"},
          {Src::J, "[2,[1],[[1,null]],[]]", "invalid type: null, expected f64 at line 1 column 15"},
          {Src::M, "[2,[1],[[1,null]],[]]", "invalid type: unit value, expected f64"},
          {Src::J, "[2,[1],[],[1,'inf']]", "invalid type: string \"inf\", expected f64 at line 1 column 18"},
          {Src::M, "[2,[1],[],[1,'inf']]", "wrong msgpack marker FixStr(3)"},
          {Src::B, "'x'", "invalid type: string \"x\", expected struct EwLagCov", "1:3"},
          {Src::M, "'%c4 02 02 01'", "invalid type: integer `1`, expected a sequence"},
      });
  using RowsOfOptional = f::Vec<f::Vec<f::Opt<f::F64>>>;
  // Null is allowed for a number inside a row but not for the outer list. A byte string can stand
  // for a row only when empty, since a byte is refused where an optional number is expected.
  check_rows<RowsOfOptional>("ring_y", {
                                           {Src::B, "[[null,1.5],[]]", "[[null,1.5],[]]"},
                                           {Src::M, "['%c4 00']", "[[]]"},
                                           {Src::M, "['%c4 01 03']", "invalid type: integer `3`, expected option"},
                                           {Src::J, "null", "invalid type: null, expected a sequence at line 1 column 4"},
                                           {Src::M, "null", "invalid type: unit value, expected a sequence"},
                                       });
  using RowsOfF64 = core::form::F64Rows;
  // Here the numbers are not optional, so bytes do fill a row, and they are unsigned: ff gives
  // 255.0. The last input announces 4294967295 rows but supplies a single empty one, 90, and the
  // expected failure is the read of the next marker, not the count itself.
  check_rows<RowsOfF64>("ring_x", {
                                      {Src::M, "['%c4 02 00 ff']", "[[0.0,255.0]]"},
                                      {Src::M, "'%c4 00'", "[]"},
                                      {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected a sequence"},
                                      {Src::M, "'%dd ff ff ff ff 90'", "IO error while reading marker: failed to fill whole buffer"},
                                  });
}

}  // namespace
}  // namespace kestrune
