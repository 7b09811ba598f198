// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/cov/ewcov_model_record.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadRowLists, StatisticNamesAndCounts) {
  using Stats = f::Vec<f::Word<core::EwCovStat>>;
  // A list keeps duplicates and order. An enum element may be a bare name or a one-entry map whose
  // value must be null, so {'cov':0} is refused at the 0. An index works only from MessagePack,
  // where 3 gives cov and 8 is one past the last of eight variants. The bytes d0 ff hold a signed
  // -1, which is refused for its type and not for its range.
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
  // 4294967295 is the largest value 32 unsigned bits hold, so the next integer up and -1 are both
  // refused as values out of range. In the last row a MessagePack byte payload of length 3 stands
  // in for the list and gives one element per byte.
  check_rows<Counts>("n_start", {
                                    {Src::B, "[]", "[]"},
                                    {Src::B, "[4294967295]", "[4294967295]"},
                                    {Src::B, "[4294967296]", "invalid value: integer `4294967296`, expected u32", "1:11"},
                                    {Src::B, "[-1]", "invalid value: integer `-1`, expected u32", "1:3"},
                                    {Src::M, "'%c4 03 01 02 03'", "[1,2,3]"},
                                });
}

}  // namespace
}  // namespace kestrune
