// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/detectors/detector_records.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
using namespace testing::record_edits;
namespace f = codec::form;

// ---- the correlation monitor -------------------------------------------------

constexpr char kMonitor[] = "{'level':[1],'scale':[2],'rows':[[1,2],[3]],'mean':[0.5],'m2':[0],'cross':[4]}";

TEST(ReadLagWindow, CorrelationMonitor) {
  using Monitor = f::Opt<f::Record<core::CorrChangeMonitoring>>;
  check_rows<Monitor>(
      "monitoring",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'level':[],'scale':[],'rows':[],'mean':[],'m2':[],'cross':[]}", "{'level':[],'scale':[],'rows':[],'mean':[],'m2':[],'cross':[]}"},
          {Src::B, kMonitor, "{'level':[1.0],'scale':[2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::B, without(kMonitor, {"level", "cross"}), "missing field `level`", "1:54"},
          {Src::B, without(kMonitor, {"m2"}), "missing field `m2`", "1:69"},
          {Src::B, "{'mean':[],'mean':[]}", "duplicate field `mean`", "1:17"},
          {Src::M, "{'#3':[],'mean':[]}", "duplicate field `mean`"},
          {Src::M, "{'#5':[1],'#6':{'a':[]},'#0':[],'#1':[],'#2':[],'#3':[],'#4':[]}", "{'level':[],'scale':[],'rows':[],'mean':[],'m2':[],'cross':[1.0]}"},
          {Src::M, "{'%d0 00':[]}", "invalid type: integer `0`, expected field identifier"},
          {Src::B, without(kMonitor, {"level"}).insert(1, "'levels':{'a':[{}]},'level':[1],"), "{'level':[1.0],'scale':[2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::B, first(kMonitor, 5), "invalid length 5, expected struct Monitoring with 6 elements", "1:31"},
          {Src::J, "[[],[],[],[],[],[],[]]", "trailing characters at line 1 column 20"},
          {Src::M, "[[],[],[],[],[],[],[]]", "array had incorrect length, expected 6"},
          // The level and scale hold NaN (and may hold infinities): tagged floats.
          {Src::B, without(kMonitor, {"level", "scale"}).insert(1, "'level':['nan',1],'scale':['inf','-inf',2],"), "{'level':['nan',1.0],'scale':['inf','-inf',2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::J, "{'level':['NaN']}", "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"NaN\" at line 1 column 15"},
          {Src::J, "{'level':[null]}", "invalid type: null, expected a number, or \"inf\" / \"-inf\" / \"nan\" at line 1 column 14"},
          {Src::M, "{'level':[null]}", "invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
          {Src::J, "{'mean':['inf']}", "invalid type: string \"inf\", expected f64 at line 1 column 14"},
          {Src::J, "{'level':null}", "invalid type: null, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\" at line 1 column 13"},
          {Src::M, "{'level':null}", "invalid type: unit value, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
          {Src::M, without(kMonitor, {"level"}).insert(1, "'level':'%c4 02 01 02',"), "{'level':[1.0,2.0],'scale':[2.0],'rows':[[1.0,2.0],[3.0]],'mean':[0.5],'m2':[0.0],'cross':[4.0]}"},
          {Src::M, without(kMonitor, {"rows"}).insert(1, "'rows':'%c4 02 01 02',"), "invalid type: integer `1`, expected a sequence"},
          {Src::M, "'%c4 02 09 01'", "invalid type: integer `9`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Monitoring with 6 elements"},
          {Src::M, "'%c1'", "wrong msgpack marker Reserved"},
          {Src::B, "1.5", "invalid type: floating point `1.5`, expected struct Monitoring", "1:3"},
      });
}

}  // namespace
}  // namespace kestrune
