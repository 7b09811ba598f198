// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/regression/regression_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadRowLists, NamesAndFeatureSets) {
  using Names = f::Vec<f::Str>;
  check_rows<Names>("names", {
                                 {Src::B, "[]", "[]"},
                                 {Src::B, "['a','','a']", "['a','','a']"},
                                 {Src::J, "null", "invalid type: null, expected a sequence at line 1 column 4"},
                                 {Src::M, "['%c4 02 61 62']", "['ab']"},
                                 {Src::M, "['%a1 ff']", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
                                 {Src::M, "['%c4 01 ff']", "invalid value: byte array, expected a string"},
                             });
  using Sets = f::Vec<f::AsTuple<core::RidgeFeatureSet>>;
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

}  // namespace
}  // namespace kestrune
