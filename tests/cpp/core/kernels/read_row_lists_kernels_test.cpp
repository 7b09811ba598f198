// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// The estimator holds lists of exactly five numbers. Unlike the open-ended lists elsewhere, a
// shorter or longer one is refused, and the message names the length that was due.
TEST(ReadRowLists, StreamingQuantiles) {
  using Quantiles = f::Vec<f::Record<core::P2Quantile>>;
  // This text is both input and expected output in a row below, wrapped in a list because the
  // reader under test takes a list of estimators.
  const std::string fresh = codec::form_to_json<Quantiles>({*core::P2Quantile::make(0.5)});
  // Spelling the text out matters because the row that feeds `fresh` back compares it with itself:
  // a change in a new estimator's values could pass there unnoticed.
  EXPECT_EQ(fresh, testing::quotes("[{'p':0.5,'q':[0.0,0.0,0.0,0.0,0.0],'n':[1.0,2.0,3.0,4.0,5.0],"
                                   "'np':[1.0,2.0,3.0,4.0,5.0],'dn':[0.0,0.25,0.5,0.75,1.0],'count':0}]"));
  // The last item of a row is the line and column that JSON adds to the message; the state file
  // has no places. A scalar is reported at its last character (12.0 ends at column 58), but a map
  // at the column before its brace, as it is refused unopened. The bytes dc ff ff announce 65535
  // elements and bring none, so reading fails at the first element's marker.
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

// An array may end after `c`, since `rows` and `q` are optional, yet a refusal still speaks of all
// five elements.
TEST(ReadRowLists, MomentsLists) {
  using MomentsList = f::Vec<f::Record<core::Moments>>;
  // Shared result of several spellings: an absent `rows` is written as null, while an absent `q`
  // is left out altogether, even when the input gave it as null.
  constexpr char kBack[] = "[{'w':1.5,'m':[0.0],'c':[1.0],'rows':null}]";
  // NaN passes one way only: the state file's NaN bits are read and then exported as null, but
  // null in a JSON list of plain floats is refused. An empty byte string is an empty list; with
  // one byte in it, that byte is an element and fails as a record.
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

TEST(ReadRowLists, ConfigurationPairsAndIndexLists) {
  using Tvtp = f::Opt<f::Pair<core::form::F64List, core::form::F64List>>;
  // A pair needs exactly two elements. [[0.5,1.0]] has just one, a list that happens to hold two
  // numbers, so it is refused with length 1. The map is refused before a character is consumed,
  // hence column 0.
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
  // Bytes count as unsigned, so ff reads as 255, whereas a written -1 is refused. An empty inner
  // list is kept as an element, not dropped.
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

TEST(ReadRowLists, WeightedVectorsAndAccumulators) {
  using Buffer = f::Vec<f::Pair<core::form::F64List, f::F64>>;
  // The bytes dd 00 ff ff ff announce 16777215 pairs with none behind them. The refusal has to
  // come from the missing first element, so a declared length must not be relied on before
  // elements arrive.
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
  // Eleven of the accumulator's twelve elements, ending with `m_lo`; the holding block after it
  // may be left out.
  constexpr char kAcc[] = "[1,0,null,1,[0],[0],0,1,[[],[],false],0,[0]]";
  // Two good elements do not save the list when the third lacks a field. The column checks that
  // places run on across elements: kAcc is 44 characters, so the copies fill 2 to 45 and 47 to 90,
  // the map opens at 92 and its closing brace is at 98. Doubled braces are literal ones to fmt.
  check_rows<Accumulators>("states", {
                                         {Src::B, "[]", "[]"},
                                         {Src::B, fmt::format("[{0},{0},{{'k':1}}]", kAcc), "missing field `w_sum`", "1:98"},
                                     });
}

}  // namespace
}  // namespace kestrune
