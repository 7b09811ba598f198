// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/clusters/cluster_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadRowLists, ClusterLists) {
  using Clusters = f::Vec<f::Record<core::MicroCluster>>;
  // Three inputs below must read to this: named keys out of order, position keys, and plain
  // arrays. The unknown keys in the first two leave no trace.
  constexpr char kBack[] = "[{'id':7,'s':{'n':1.0,'c':[0.5],'r2':0.0},'age':3.5,'potential':true,'label':2}]";
  // Src::B rows go through both sources, Src::J through JSON only and Src::M through MessagePack
  // only. The separate "1:25" is the line and column for the JSON side, since MessagePack errors
  // have none. Integers are accepted for the floating-point age, 3 reading as 3.0, but 7.0 is
  // refused for the integer id. The last input announces a long array and then ends, so the read
  // fails at the missing first element.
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
  // Array and map forms may be mixed within one list, as each element is read on its own. Anything
  // that is neither, such as a string, is refused by the record's name.
  check_rows<Summaries>("clusters", {
                                        {Src::B, "[[1,[],0],{'r2':1,'c':[2],'n':3}]",
                                         "[{'n':1.0,'c':[],'r2':0.0},{'n':3.0,'c':[2.0],'r2':1.0}]"},
                                        {Src::B, "[[1,[]]]", "invalid length 2, expected struct ClusterSummary with 3 elements", "1:7"},
                                        {Src::B, "['x']", "invalid type: string \"x\", expected struct ClusterSummary", "1:4"},
                                    });
}

}  // namespace
}  // namespace kestrune
