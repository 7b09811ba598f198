// Reading the saved stream lists and the records inside stream and model
// states, from the state file and from the JSON export: one table per family,
// each row an input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/run/closed_record.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

TEST(ReadStreamLists, RealisedCovarianceRows) {
  using Rcov = f::Opt<f::Record<run::RcovRow>>;
  constexpr char kBare[] =
      "{'rcov':null,'rcorr':null,'n':-1,'kind':'other','bandwidth_used':null,'omega2':null,'iv_sparse':null,"
      "'iq':null,'psd_repaired':false}";
  check_rows<Rcov>(
      "rcov",
      {
          {Src::B, "null", "null"},
          // The estimator word is taken as stored.
          {Src::B, "{'n':-1,'kind':'other','psd_repaired':false}", kBare},
          {Src::B, "[null,null,-1,'other',null,null,null,null,false]", kBare},
          {Src::M, "{'#2':-1,'#3':'other','#8':false,'#9':[1]}", kBare},
          {Src::B, "{'n':1,'psd_repaired':false}", "missing field `kind`", "1:28"},
          {Src::B, "{'psd_repaired':false}", "missing field `n`", "1:22"},
          {Src::B, "[null,null,1,'plain',null,null,null,null]", "invalid length 8, expected struct RcovRow with 9 elements", "1:41"},
          {Src::M, "[null,null,1,'plain',null,null,null,null,false,0]", "array had incorrect length, expected 9"},
          {Src::B, "{'n':9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64", "1:24"},
          {Src::B, "{'n':2.5}", "invalid type: floating point `2.5`, expected i64", "1:8"},
          {Src::B, "{'psd_repaired':0}", "invalid type: integer `0`, expected a boolean", "1:17"},
          {Src::M, "'%c4 01 01'", "invalid type: integer `1`, expected option"},
      });
}

}  // namespace
}  // namespace kestrune::bank
