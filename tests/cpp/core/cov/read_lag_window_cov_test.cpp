// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/cov/ewcov_model_record.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
using namespace testing::record_edits;
namespace f = codec::form;

// ---- values that may be absent -----------------------------------------------

TEST(ReadLagWindow, OptionalValues) {
  using Clock = f::Opt<core::form::ClockInstantForm>;
  // Rows marked Src::B give the refusal without its place and put the JSON line and column in a
  // fourth string, while Src::J rows carry the place inside the message. For {'Ns':1.5} that place
  // is 1:9, the last digit of the number. F64 takes an integer and writes it back as 3.0, but Ns
  // takes no fraction and stops at 9223372036854775807, so one more is refused. A MessagePack key
  // may also be the variant's index ('#1' gives Ns) or its name as bytes. The length refusals
  // there quote the entries found, 0 or 2, although a single entry is what reads.
  check_rows<Clock>(
      "prev_clock",
      {
          {Src::B, "null", "null"},
          {Src::J, "\t\r\n null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nan", "expected ident at line 1 column 2"},
          {Src::B, "{'F64':12.5}", "{'F64':12.5}"},
          {Src::B, "{'F64':3}", "{'F64':3.0}"},
          {Src::B, "{'Ns':-5}", "{'Ns':-5}"},
          {Src::B, "{'Ns':5000}", "{'Ns':5000}"},
          {Src::B, "{'Ns':1.5}", "invalid type: floating point `1.5`, expected i64", "1:9"},
          {Src::B, "{'Ns':9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64", "1:25"},
          {Src::J, "{}", "expected value at line 1 column 2"},
          {Src::M, "{}", "array had incorrect length, expected 0"},
          {Src::J, "{'F64':1.0,'Ns':2}", "expected value at line 1 column 11"},
          {Src::M, "{'F64':1.0,'Ns':2}", "array had incorrect length, expected 2"},
          {Src::B, "'F64'", "invalid type: unit variant, expected newtype variant", "1:5"},
          {Src::B, "'Secs'", "unknown variant `Secs`, expected `F64` or `Ns`", "1:6"},
          {Src::B, "{'Secs':1}", "unknown variant `Secs`, expected `F64` or `Ns`", "1:7"},
          {Src::J, "{1:2}", "key must be a string at line 1 column 2"},
          {Src::J, "{'F64' 1}", "expected `:` at line 1 column 8"},
          {Src::J, "{'F64':1", "EOF while parsing an object at line 1 column 8"},
          {Src::J, "{", "EOF while parsing an object at line 1 column 1"},
          {Src::J, "[1]", "expected value at line 1 column 1"},
          {Src::J, "true", "expected value at line 1 column 1"},
          {Src::J, "7", "expected value at line 1 column 1"},
          {Src::M, "{'#1':7}", "{'Ns':7}"},
          {Src::M, "{'#0':7}", "{'F64':7.0}"},
          {Src::M, "{'%c4 02 4e 73':7}", "{'Ns':7}"},
          {Src::M, "1", "invalid type: unit variant, expected newtype variant"},
          {Src::M, "2", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {Src::M, "1.5", "invalid type: floating point `1.5`, expected variant identifier"},
      });
  using Tm = f::Opt<f::Record<core::TargetMoments>>;
  // Only null means absent here. An empty map or array is taken as a present record and fails on
  // what it lacks, so {} is refused for mean and does not read as null. The field mean_lo may be
  // left out of a map and then reads as an empty list. Whole numbers in the lists come back as
  // doubles, [1] as [1.0].
  check_rows<Tm>("tm", {
                           {Src::B, " null", "null"},
                           {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
                           {Src::B, "{}", "missing field `mean`", "1:2"},
                           {Src::B, "[]", "invalid length 0, expected struct TargetMoments with 4 elements", "1:2"},
                           {Src::B, "{'mean':[1],'var':[2],'q':[3]}", "{'mean':[1.0],'var':[2.0],'q':[3.0],'mean_lo':[]}"},
                       });
  using Pca = f::Opt<f::Record<core::Pca>>;
  // A value other than null goes to the record's own reader, which is why 0 is refused with the
  // name of the struct and not as a bad optional. A text that begins like null is committed to it,
  // so "nu" ends as an early end of input at column 2.
  check_rows<Pca>("pca", {
                             {Src::B, "null", "null"},
                             {Src::J, "nu", "EOF while parsing a value at line 1 column 2"},
                             {Src::B, "{}", "missing field `eig`", "1:2"},
                             {Src::B, "0", "invalid type: integer `0`, expected struct Pca", "1:1"},
                             {Src::B, "{'eig':[1],'trace':1,'loadings':[1,0]}", "{'eig':[1.0],'trace':1.0,'loadings':[1.0,0.0]}"},
                         });
  using Scaler = f::Opt<core::form::ScalerForm>;
  // This form checks the shape across fields once the whole record is read: k must equal both the
  // number of means and the number of variances. The place 1:39 is therefore the closing brace and
  // not the list at fault. An unknown key is refused at once instead, at 1:40, the end of 'x' and
  // before its value. A missing m_lo reads as an empty list and is exempt from the count, as the
  // accepted row with k = 2 shows.
  check_rows<Scaler>("scaler", {
                                   {Src::B, "null", "null"},
                                   {Src::B, "{}", "missing field `k`", "1:2"},
                                   {Src::B, "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1]}", "{'k':2,'w_sum':1.0,'m':[0.0,1.0],'c':[1.0,1.0],'m_lo':[]}"},
                                   {Src::B, "{'k':3,'w_sum':1,'m':[0,1],'c':[1,1,1]}", "EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)", "1:39"},
                                   {Src::B, "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1,1]}", "EwDiag: state has the wrong shape (k = 2, 2 means, 3 variances)", "1:39"},
                                   {Src::B, "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1],'x':1}", "unknown field `x`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`", "1:40"},
                               });
}

}  // namespace
}  // namespace kestrune
