// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/marginal/marginal_records.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
using namespace testing::record_edits;
namespace f = codec::form;

// ---- the lag block and the lag part of a snapshot --------------------------

constexpr char kLags[] =
    "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1]],'cyx':[[2]],'ring_x':[[1.5]],"
    "'ring_y':[[null,3]],'cross_lags':[1],'shared':true}";

// The record is wrapped in Opt, so null is a value of its own here, and a truncated or misspelt
// null fails as a literal before any record is considered.
TEST(ReadLagWindow, MarginalLagBlock) {
  using Lags = f::Opt<f::Record<core::marginal::MarginalLags>>;
  // Expected text after a full read. Fields come out in record order whatever order the input had,
  // which is why the reversed map compares equal to it. Whole numbers in the moment and ring
  // matrices gain a decimal (3 becomes 3.0), while p, t and the lag lists stay integers.
  const std::string back =
      "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
      "'ring_y':[[null,3.0]],'cross_lags':[1],'shared':true}";
  // Expected text when the last two fields are absent: cross_lags is written as null and shared as
  // false. A map without both keys, a map with cross_lags set to null and a nine-value array must
  // all read as this same value.
  const std::string plain =
      "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
      "'ring_y':[[null,3.0]],'cross_lags':null,'shared':false}";
  // The record as a plain array of its 11 values, 66 characters long with the closing bracket. The
  // too-long and trailing-comma inputs below are cut from it, so their column numbers depend on
  // the exact spelling of kLags.
  const std::string eleven = first(kLags, 11);
  // Drops the closing bracket and appends a twelfth value. The first 65 characters stay, the comma
  // lands in column 66 and the 0 in column 67, where the JSON reader stops. MessagePack declares
  // the length up front, so there the same input fails on the array length.
  const std::string twelve = eleven.substr(0, eleven.size() - 1) + ",0]";
  // A fourth column gives the line and column expected from JSON only. A missing field is noticed
  // at the closing brace, so without ring_y the place is 1:125, the length of that text, and with
  // several missing the first in record order is named. A duplicate is noticed at the end of the
  // second key, 1:10 for p, before its value is read. Changed fields are inserted at index 1,
  // right after the brace, which keeps their columns small: in {'p':-1 the number ends in column
  // 7. Removing the old key first avoids a duplicate error.
  check_rows<Lags>(
      "lag",
      {
          {Src::B, "null", "null"},
          {Src::J, " \n null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nulx", "expected ident at line 1 column 4"},
          {Src::B, kLags, back},
          {Src::B,
           "{'shared':true,'cross_lags':[1],'ring_y':[[null,3]],'ring_x':[[1.5]],'cyx':[[2]],'cxy':[[1]],'cxx':[[0.25]],"
           "'cyy':[[0.5]],'lags':[1],'t':1,'p':1}",
           back},
          {Src::B, without(kLags, {"cross_lags", "shared"}), plain},
          {Src::B, without(kLags, {"cross_lags", "shared"}).insert(1, "'cross_lags':null,"), plain},
          {Src::B, without(kLags, {"ring_y"}), "missing field `ring_y`", "1:125"},
          {Src::B, without(kLags, {"p", "lags"}), "missing field `p`", "1:128"},
          {Src::B, "{'p':1,'p':2}", "duplicate field `p`", "1:10"},
          {Src::B, first(kLags, 9), plain},
          {Src::B, first(kLags, 10),
           "{'p':1,'t':1,'lags':[1],'cyy':[[0.5]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
           "'ring_y':[[null,3.0]],'cross_lags':[1],'shared':false}"},
          {Src::B, first(kLags, 8), "invalid length 8, expected struct MarginalLags with 11 elements", "1:46"},
          {Src::B, "[]", "invalid length 0, expected struct MarginalLags with 11 elements", "1:2"},
          {Src::J, twelve, "trailing characters at line 1 column 67"},
          {Src::J, eleven.substr(0, eleven.size() - 1) + ",]", "trailing comma at line 1 column 67"},
          {Src::M, twelve, "array had incorrect length, expected 11"},
          // A feature row holds numbers only; a target row may miss a value.
          {Src::J, without(kLags, {"ring_x"}).insert(1, "'ring_x':[[1.5,null]],"), "invalid type: null, expected f64 at line 1 column 20"},
          {Src::M, without(kLags, {"ring_x"}).insert(1, "'ring_x':[[1.5,null]],"), "invalid type: unit value, expected f64"},
          {Src::J, without(kLags, {"cxy"}).insert(1, "'cxy':[[null]],"), "invalid type: null, expected f64 at line 1 column 13"},
          {Src::J, without(kLags, {"cyy"}).insert(1, "'cyy':[['inf']],"), "invalid type: string \"inf\", expected f64 at line 1 column 14"},
          {Src::J, without(kLags, {"ring_x"}).insert(1, "'ring_x':null,"), "invalid type: null, expected a sequence at line 1 column 14"},
          {Src::J, without(kLags, {"ring_y"}).insert(1, "'ring_y':[null],"), "invalid type: null, expected a sequence at line 1 column 15"},
          {Src::M, without(kLags, {"ring_y"}).insert(1, "'ring_y':[null],"), "invalid type: unit value, expected a sequence"},
          {Src::B, without(kLags, {"p"}).insert(1, "'p':3.5,"), "invalid type: floating point `3.5`, expected usize", "1:8"},
          {Src::B, without(kLags, {"p"}).insert(1, "'p':-1,"), "invalid value: integer `-1`, expected usize", "1:7"},
          {Src::B, without(kLags, {"lags"}).insert(1, "'lags':[-2],"), "invalid value: integer `-2`, expected usize", "1:11"},
          {Src::B, without(kLags, {"cross_lags"}).insert(1, "'cross_lags':[0.5],"), "invalid type: floating point `0.5`, expected usize", "1:18"},
          {Src::B, without(kLags, {"shared"}).insert(1, "'shared':1,"), "invalid type: integer `1`, expected a boolean", "1:11"},
          // Unknown keys are passed over whatever they hold; lengths and their
          // agreement with p, t and lags are the restore's business.
          {Src::B, without(kLags, {"cyy"}).insert(1, "'comoments':[[1,[2]],{}],'cyy':[[1,2,3],[]],"),
           "{'p':1,'t':1,'lags':[1],'cyy':[[1.0,2.0,3.0],[]],'cxx':[[0.25]],'cxy':[[1.0]],'cyx':[[2.0]],'ring_x':[[1.5]],"
           "'ring_y':[[null,3.0]],'cross_lags':[1],'shared':true}"},
          // Index keys 0 to 10, 11 skipped; a key written as bytes.
          {Src::M,
           "{'#0':1,'#1':1,'#2':[1],'#3':[],'#4':[],'#5':[],'#6':[],'%c4 06 72 69 6e 67 5f 78':[[2]],'#8':[],'#10':true,"
           "'#11':[1]}",
           "{'p':1,'t':1,'lags':[1],'cyy':[],'cxx':[],'cxy':[],'cyx':[],'ring_x':[[2.0]],'ring_y':[],'cross_lags':null,"
           "'shared':true}"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct MarginalLags with 11 elements"},
          {Src::M, "'%c4 02 01 01'", "invalid length 2, expected struct MarginalLags with 11 elements"},
          {Src::M, "'%c4 03 01 01 07'", "invalid type: integer `7`, expected a sequence"},
          {Src::B, "'lags'", "invalid type: string \"lags\", expected struct MarginalLags", "1:6"},
          {Src::B, "5", "invalid type: integer `5`, expected struct MarginalLags", "1:1"},
      });
}

// All five fields of this record are required, and the spelling is 59 characters long. The columns
// of the missing-field rows follow from that, so a change to any value here shifts them.
constexpr char kLagMoments[] = "{'p':2,'cyy':[[0.5]],'cxx':[[1,2]],'cxy':[[3]],'cyx':[[4]]}";

// Unlike the lag block above, this record has no field that may be left out: an array of four
// values is already refused, and so is a map lacking p.
TEST(ReadLagWindow, LagMoments) {
  using Lag = f::Opt<f::Record<core::marginal::LagMoments>>;
  // Only p stays an integer; the four matrices hold doubles, so 1 and 2 come back as 1.0 and 2.0.
  // The reversed map and the map with an extra lags key must give this text too.
  const std::string back = "{'p':2,'cyy':[[0.5]],'cxx':[[1.0,2.0]],'cxy':[[3.0]],'cyx':[[4.0]]}";
  // Removing p takes six characters off the 59, hence 1:53; removing cxx and cyx leaves 33 and
  // names cxx, the earlier one. The key lags belongs to the lag block but is unknown here, so its
  // nested list is skipped, as is index key 5, one past the last field. A byte payload is read as
  // a sequence of small integers: 02 05 sets p to 2 and then fails on 5, where the list cyy is
  // due, whereas a lone 02 runs out and reports length 1.
  check_rows<Lag>(
      "lag of a snapshot",
      {
          {Src::B, "null", "null"},
          {Src::J, "nul", "EOF while parsing a value at line 1 column 3"},
          {Src::J, "nulL", "expected ident at line 1 column 4"},
          {Src::B, kLagMoments, back},
          {Src::B, "{'cyx':[[4]],'cxy':[[3]],'cxx':[[1,2]],'cyy':[[0.5]],'p':2}", back},
          {Src::B, without(kLagMoments, {"p"}), "missing field `p`", "1:53"},
          {Src::B, without(kLagMoments, {"cxx", "cyx"}), "missing field `cxx`", "1:33"},
          {Src::B, "{'p':2,'cyy':[],'cyy':[]}", "duplicate field `cyy`", "1:21"},
          {Src::B, first(kLagMoments, 4), "invalid length 4, expected struct LagMoments with 5 elements", "1:25"},
          {Src::B, "[]", "invalid length 0, expected struct LagMoments with 5 elements", "1:2"},
          {Src::J, "[2,[],[],[],[],[]]", "trailing characters at line 1 column 16"},
          {Src::J, "[2,[],[],[],[],]", "trailing comma at line 1 column 16"},
          {Src::M, "[2,[],[],[],[],[]]", "array had incorrect length, expected 5"},
          {Src::B, without(kLagMoments, {"p"}).insert(1, "'lags':[1,[2]],'p':2,"), back},
          {Src::M, "{'#0':2,'#1':[],'#2':[],'#3':[],'#4':[[1]],'#5':{'x':[]}}", "{'p':2,'cyy':[],'cxx':[],'cxy':[],'cyx':[[1.0]]}"},
          {Src::J, without(kLagMoments, {"cxx"}).insert(1, "'cxx':[[null]],"), "invalid type: null, expected f64 at line 1 column 13"},
          {Src::M, without(kLagMoments, {"cxx"}).insert(1, "'cxx':[[null]],"), "invalid type: unit value, expected f64"},
          {Src::B, "{'p':-1}", "invalid value: integer `-1`, expected usize", "1:7"},
          {Src::B, "{'p':1.5}", "invalid type: floating point `1.5`, expected usize", "1:8"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct LagMoments with 5 elements"},
          {Src::M, "'%c4 01 02'", "invalid length 1, expected struct LagMoments with 5 elements"},
          {Src::M, "'%c4 02 02 05'", "invalid type: integer `5`, expected a sequence"},
          {Src::B, "true", "invalid type: boolean `true`, expected struct LagMoments", "1:4"},
      });
}

// ---- bins: the options, the binned state and its histogram ------------------

constexpr char kBinCfg[] = "{'n_bins':8,'edges':[[0,1]],'rule':'fixed','warm_rows':50,'budget_mib':2.5}";
// Ten fields with mean_lo last, the only one that may be missing. The text is 117 characters long,
// which fixes the column of the missing scale row: 117 less the 10 characters of that entry gives
// 107.
constexpr char kBins[] =
    "{'p':1,'n_targets':1,'edges':[[0,1]],'off':[0,2],'w':[1],'mean':[2],'m2':[0],'scale':1,'empty':false,'mean_lo':[0.5]}";

// Three records are read in turn: the bin options, the binned state and the histogram. The binned
// state holds the histogram as its optional first field, so kBins serves both nested and alone.
TEST(ReadLagWindow, BinOptionsAndBinnedState) {
  using Cfg = f::Opt<f::Record<core::marginal::BinCfg>>;
  // Both edges and budget_mib may be missing from a map, but they are written differently: absent
  // edges show as null, an absent budget_mib is left out of the text. In an array only the tail
  // can be dropped, so four values suffice, three lack the required warm_rows, and skipping edges
  // needs an explicit null in second place. The byte payload 08 00 shows that a zero is not taken
  // for null: n_bins becomes 8, then the integer 0 is refused where an optional value is due.
  // Index key 9 is unknown and skipped along with its list.
  check_rows<Cfg>(
      "bins of the configuration",
      {
          {Src::B, "null", "null"},
          {Src::B, kBinCfg, "{'n_bins':8,'edges':[[0.0,1.0]],'rule':'fixed','warm_rows':50,'budget_mib':2.5}"},
          {Src::B, "{'n_bins':8,'rule':'quantile','warm_rows':50}", "{'n_bins':8,'edges':null,'rule':'quantile','warm_rows':50}"},
          {Src::B, "{'n_bins':8,'rule':'quantile','warm_rows':50,'budget_mib':null}", "{'n_bins':8,'edges':null,'rule':'quantile','warm_rows':50}"},
          {Src::B, without(kBinCfg, {"rule"}), "missing field `rule`", "1:60"},
          {Src::B, without(kBinCfg, {"n_bins", "rule"}), "missing field `n_bins`", "1:49"},
          {Src::B, "{'budget_mib':null,'budget_mib':null}", "duplicate field `budget_mib`", "1:31"},
          {Src::B, first(kBinCfg, 4), "{'n_bins':8,'edges':[[0.0,1.0]],'rule':'fixed','warm_rows':50}"},
          {Src::B, first(kBinCfg, 3), "invalid length 3, expected struct BinCfg with 5 elements", "1:19"},
          {Src::B, "[8,null,'fixed',50]", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::J, "[8,null,'fixed',50,null,1]", "trailing characters at line 1 column 25"},
          {Src::M, "[8,null,'fixed',50,null,1]", "array had incorrect length, expected 5"},
          {Src::B, "{'x':{'n_bins':[1,{}]},'n_bins':8,'rule':'fixed','warm_rows':50}", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::M, "{'#9':[1],'#0':8,'#2':1,'#3':50}", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::B, "{'n_bins':8.0}", "invalid type: floating point `8.0`, expected usize", "1:13"},
          {Src::B, "{'n_bins':-8}", "invalid value: integer `-8`, expected usize", "1:12"},
          {Src::J, "{'n_bins':8,'edges':[[null]]}", "invalid type: null, expected f64 at line 1 column 26"},
          {Src::M, "{'n_bins':8,'edges':[[null]]}", "invalid type: unit value, expected f64"},
          {Src::J, "{'n_bins':8,'edges':[['inf']]}", "invalid type: string \"inf\", expected f64 at line 1 column 27"},
          {Src::B, "{'n_bins':8,'rule':'Fixed','warm_rows':50}", "unknown variant `Fixed`, expected `quantile` or `fixed`", "1:26"},
          {Src::B, "{'n_bins':8,'rule':'fixe','warm_rows':50}", "unknown variant `fixe`, expected `quantile` or `fixed`", "1:25"},
          {Src::M, "{'n_bins':8,'rule':'%c4 05 66 69 78 65 64','warm_rows':50}", "{'n_bins':8,'edges':null,'rule':'fixed','warm_rows':50}"},
          {Src::M, "{'n_bins':8,'rule':2,'warm_rows':50}", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {Src::M, "'%c4 01 08'", "invalid length 1, expected struct BinCfg with 5 elements"},
          {Src::M, "'%c4 02 08 00'", "invalid type: integer `0`, expected option"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct BinCfg with 5 elements"},
          {Src::B, "3", "invalid type: integer `3`, expected struct BinCfg", "1:1"},
      });
  using Binned = f::Opt<f::Record<core::marginal::Binned>>;
  // Here the optional field comes first and the required ones last, so a map may omit hist but an
  // array must carry all three values, with null in front. Repeating hist is an error even when
  // both values are null, because the key counts as seen whatever it held. In a held row the
  // missing y value survives as null, while a null pending_lam is refused.
  check_rows<Binned>(
      "binned state",
      {
          {Src::B, "null", "null"},
          {Src::B, "{'held':[],'pending_lam':1}", "{'hist':null,'held':[],'pending_lam':1.0}"},
          {Src::B, std::string("{'hist':") + kBins + ",'held':[{'x':[1],'y':[null],'lam':1,'w':2}],'pending_lam':0.5}", "{'hist':{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[0.5]},'held':[{'x':[1.0],'y':[null],'lam':1.0,'w':2.0}],'pending_lam':0.5}"},
          {Src::B, "{'held':[]}", "missing field `pending_lam`", "1:11"},
          {Src::B, "{'pending_lam':1}", "missing field `held`", "1:17"},
          {Src::B, "{'hist':null,'hist':null}", "duplicate field `hist`", "1:19"},
          {Src::B, "[null,[]]", "invalid length 2, expected struct Binned with 3 elements", "1:9"},
          {Src::B, "[null,[],2]", "{'hist':null,'held':[],'pending_lam':2.0}"},
          {Src::J, "{'pending_lam':null,'held':[]}", "invalid type: null, expected f64 at line 1 column 19"},
          {Src::M, "{'pending_lam':null,'held':[]}", "invalid type: unit value, expected f64"},
          {Src::B, "{'x':[[{}]],'held':[],'pending_lam':1}", "{'hist':null,'held':[],'pending_lam':1.0}"},
          {Src::M, "{'#3':{'a':1},'#1':[],'#2':1}", "{'hist':null,'held':[],'pending_lam':1.0}"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected option"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Binned with 3 elements"},
      });
  using Hist = f::Opt<f::Record<core::marginal::MarginalBins>>;
  // A missing mean_lo reads as an empty list, whether its key is absent or the array ends after
  // nine values. Key matching is exact: W, mean_l and mean_lo2 resemble real fields but are
  // skipped, so w still reads as 1.0 and not 5. By position, index key 9 fills mean_lo and 12 is
  // passed over. In the payload 01 01 02 the first two bytes fill p and n_targets, and the 2 fails
  // where the list edges is due.
  check_rows<Hist>(
      "histogram",
      {
          {Src::B, kBins, "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[0.5]}"},
          {Src::B, without(kBins, {"mean_lo"}), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[]}"},
          {Src::B, first(kBins, 9), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[]}"},
          {Src::B, without(kBins, {"scale"}), "missing field `scale`", "1:107"},
          {Src::B, first(kBins, 7), "invalid length 7, expected struct MarginalBins with 10 elements", "1:31"},
          {Src::B, without(kBins, {"w", "m2"}).insert(1, "'W':[5],'mean_l':[1],'mean_lo2':[1],'w':[1],'m2':[0],"), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[0.5]}"},
          {Src::M, without(kBins, {"mean_lo"}).insert(1, "'#9':[3],'#12':[4],"), "{'p':1,'n_targets':1,'edges':[[0.0,1.0]],'off':[0,2],'w':[1.0],'mean':[2.0],'m2':[0.0],'scale':1.0,'empty':false,'mean_lo':[3.0]}"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct MarginalBins with 10 elements"},
          {Src::M, "'%c4 02 01 01'", "invalid length 2, expected struct MarginalBins with 10 elements"},
          {Src::M, "'%c4 03 01 01 02'", "invalid type: integer `2`, expected a sequence"},
      });
}

// ---- the marginal model ---------------------------------------------------------

constexpr char kMarginalCfg[] = "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1]}";
// Holds just the eight required fields of the snapshot; rows and lag follow them in the record and
// read as null when absent.
constexpr char kMoments[] = "{'w_sum':1,'wt':[1],'qt':[1],'my':[0],'syy':[0],'mx':[0],'sxx':[0],'sxy':[0]}";

// Three tables: the whole marginal state, then its configuration, then the snapshot of moments.
// The state embeds the configuration as its first field, so an error inside cfg can surface
// through the first table as well.
TEST(ReadLagWindow, MarginalModel) {
  // The smallest accepted state: cfg and eight sums, nine of the record's 17 fields. It is built
  // at run time because the configuration text is spliced in, and changing kMarginalCfg therefore
  // also moves the columns expected in the first table.
  const std::string marginal = std::string("{'cfg':") + kMarginalCfg +
                               ",'w_sum':2,'wt':[2],'qt':[4],'my':[1],'syy':[0],'mx':[3],'sxx':[0],'sxy':[0.5]}";
  using State = f::Record<core::marginal::Marginal>;
  // Prints a digest in place of the full form: one sum, the sizes of some lists and whether the
  // optional parts are present. That is enough to see which defaults were taken, but the contents
  // of cfg and of the other sums are not compared. The two run counts are x before y, so one x run
  // and no y run shows as 1/0.
  const testing::Show<State> show = [](const core::marginal::Marginal& m) {
    return fmt::format("<w_sum {} sxy {} lag {} bins {} mx_lo {} my_lo {} runs {}/{} rows_t {} win {}>", m.w_sum,
                       m.sxy.size(), m.lag.has_value(), m.bins.has_value(), m.mx_lo.size(), m.my_lo.size(),
                       m.x_runs.x.size(), m.y_runs.x.size(), m.rows_t.size(), m.win.has_value());
  };
  // Calling without with an empty list removes nothing and yields a string that can be edited,
  // leaving the const original alone. Nine array values are enough and eight are not, since sxy is
  // the ninth and required. Index key 16 is the last field and fills win, turning its flag to
  // true, while 17 is skipped with the map it holds. The misspelt Wt must not count as a duplicate
  // of wt. The payload byte 00 fails at once, as an integer cannot stand for the nested
  // configuration.
  check_rows<State>(
      "marginal",
      {
          {Src::B, marginal, "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win false>"},
          {Src::B, first(marginal, 9), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win false>"},
          {Src::B, without(marginal, {"sxy"}), "missing field `sxy`", "1:142"},
          {Src::B, without(marginal, {"cfg", "w_sum"}), "missing field `cfg`", "1:69"},
          {Src::B, first(marginal, 8), "invalid length 8, expected struct Marginal with 17 elements", "1:96"},
          {Src::B, without(marginal, {"wt"}).insert(1, "'Wt':[9],'wt':[2],"), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win false>"},
          {Src::M, without(marginal, {}).insert(1, "'#16':{'clock':1,'snaps':{'window':1,'every':1,'since':0,'ring':[]}},'#17':{'a':1},"), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 0/0 rows_t 0 win true>"},
          {Src::B, without(marginal, {}).insert(1, "'lag':null,'bins':null,'rows_t':[3],'x_runs':{'x':[1],'start':[0]},"), "<w_sum 2 sxy 1 lag false bins false mx_lo 0 my_lo 0 runs 1/0 rows_t 1 win false>"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct MarginalCfg"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct Marginal with 17 elements"},
      },
      show);
  using Cfg = f::Record<core::marginal::MarginalCfg>;
  // The first four of the 11 fields are required. Of the rest, lags defaults to an empty list,
  // feature_moments to per_target and three others to null, whereas window and window_every vanish
  // from the text when absent. Index keys follow record order: 5 with value 2 selects bartlett, 8
  // with value 1 selects shared, 10 sets window_every to 4, and 11 is skipped. Enum names are
  // case-sensitive in string and byte form alike. For a bad name the JSON column is that of the
  // closing quote, 25 for Bartlett placed right after the brace.
  check_rows<Cfg>(
      "cfg",
      {
          {Src::B, kMarginalCfg, "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':null,'bins':null,'cross_lags':null,'feature_moments':'per_target'}"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'window':30,"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':null,'bins':null,'cross_lags':null,'feature_moments':'per_target','window':30.0}"},
          {Src::B, without(kMarginalCfg, {"n_targets", "decay"}), "missing field `n_targets`", "1:34"},
          {Src::B, without(kMarginalCfg, {"min_periods"}), "missing field `min_periods`", "1:50"},
          {Src::B, first(kMarginalCfg, 3), "invalid length 3, expected struct MarginalCfg with 11 elements", "1:17"},
          {Src::B, "{'n_features':-1}", "invalid value: integer `-1`, expected usize", "1:16"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'lags':[1.5],"), "invalid type: floating point `1.5`, expected usize", "1:12"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'window_every':-1,"), "invalid value: integer `-1`, expected usize", "1:18"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'#5':2,'#8':1,'#10':4,'#11':[],"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':'bartlett','bins':null,'cross_lags':null,'feature_moments':'shared','window_every':4}"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'#5':3,"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'serial_rule':'%c4 08 62 61 72 74 6c 65 74 74',"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':'bartlett','bins':null,'cross_lags':null,'feature_moments':'per_target'}"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'serial_rule':'%c4 08 42 61 72 74 6c 65 74 74',"), "unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'feature_moments':'%c4 06 73 68 61 72 65 64',"), "{'n_features':1,'n_targets':1,'decay':{'Lam':0.9},'min_periods':[1.0],'lags':[],'serial_rule':null,'bins':null,'cross_lags':null,'feature_moments':'shared'}"},
          {Src::M, without(kMarginalCfg, {}).insert(1, "'feature_moments':'%c4 06 53 68 61 72 65 64',"), "unknown variant `Shared`, expected `per_target` or `shared`"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'feature_moments':'Shared',"), "unknown variant `Shared`, expected `per_target` or `shared`", "1:27"},
          {Src::B, without(kMarginalCfg, {}).insert(1, "'serial_rule':'Bartlett',"), "unknown variant `Bartlett`, expected one of `truncated`, `geometric`, `bartlett`", "1:25"},
          {Src::M, "'%c4 02 01 01'", "invalid length 2, expected struct MarginalCfg with 11 elements"},
          {Src::M, "'%c4 03 01 01 02'", "invalid type: integer `2`, expected enum Decay"},
      });
  using Snapshot = f::Record<core::marginal::MarginalMoments>;
  // Eight array values are accepted and seven refused, as sxy is the eighth and the last required
  // field. The optional pair may come in any order in a map, yet rows is written before lag. Index
  // key 9 reaches lag, which reads a nested record of five fields, and 10 is skipped. In the
  // payload 05 06 the first byte becomes w_sum and the second fails where the list wt is due; with
  // 05 alone the payload ends there, so the length is reported instead.
  check_rows<Snapshot>(
      "snapshot",
      {
          {Src::B, kMoments, "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':null}"},
          {Src::B, first(kMoments, 8), "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':null}"},
          {Src::B, without(kMoments, {}).insert(1, "'lag':null,'rows':[1],"), "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':[1],'lag':null}"},
          {Src::B, without(kMoments, {"w_sum"}), "missing field `w_sum`", "1:67"},
          {Src::B, first(kMoments, 7), "invalid length 7, expected struct MarginalMoments with 10 elements", "1:27"},
          {Src::M, without(kMoments, {}).insert(1, "'#9':{'p':1,'cyy':[],'cxx':[],'cxy':[],'cyx':[]},'#10':1,"), "{'w_sum':1.0,'wt':[1.0],'qt':[1.0],'my':[0.0],'syy':[0.0],'mx':[0.0],'sxx':[0.0],'sxy':[0.0],'rows':null,'lag':{'p':1,'cyy':[],'cxx':[],'cxy':[],'cyx':[]}}"},
          {Src::M, "'%c4 00'", "invalid length 0, expected struct MarginalMoments with 10 elements"},
          {Src::M, "'%c4 01 05'", "invalid length 1, expected struct MarginalMoments with 10 elements"},
          {Src::M, "'%c4 02 05 06'", "invalid type: integer `6`, expected a sequence"},
      });
}

}  // namespace
}  // namespace kestrune
