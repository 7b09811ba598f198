// Reading the saved stream lists and the records inside stream and model
// states, from the state file and from the JSON export: one table per family,
// each row an input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/detectors/detector_records.h"
#include "reader_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadStreamLists, RunDeques) {
  using Runs = f::Vec<f::Record<core::BocpdRun>>;
  check_rows<Runs>(
      "runs",
      {
          {Src::B, "[]", "[]"},
          {Src::B, "[[1,1,[],[]],{'m2':[],'mean':[],'n':2,'len':4},[3,3,[],[],[1]]]",
           "[{'len':1.0,'n':1.0,'mean':[],'m2':[],'mean_lo':[]},{'len':4.0,'n':2.0,'mean':[],'m2':[],'mean_lo':[]},"
           "{'len':3.0,'n':3.0,'mean':[],'m2':[],'mean_lo':[1.0]}]"},
          {Src::M, "[{'#0':1,'#1':2,'#2':[],'#3':[],'#7':{'x':1}}]", "[{'len':1.0,'n':2.0,'mean':[],'m2':[],'mean_lo':[]}]"},
          {Src::B, "[{'len':1,'n':1,'mean':[]}]", "missing field `m2`", "1:26"},
          {Src::B, "[{'mean':[],'m2':[]}]", "missing field `len`", "1:20"},
          {Src::B, "[[1,1,[]]]", "invalid length 3, expected struct Run with 5 elements", "1:9"},
          {Src::J, "[{'len':null}]", "invalid type: null, expected f64 at line 1 column 12"},
          {Src::M, "[{'len':null}]", "invalid type: unit value, expected f64"},
          {Src::B, "[{'mean':[],'mean':[]}]", "duplicate field `mean`", "1:18"},
      });
}

}  // namespace
}  // namespace kestrune
