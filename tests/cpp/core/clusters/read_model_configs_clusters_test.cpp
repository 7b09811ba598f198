// The model configurations and the small state records read back from both
// sources: which fields a map may leave out and an array may end before,
// what they then hold, the value forms of each field, and the exact refusal
// of each malformed input. One table per record family; each row an input
// and the value read (as its form writes it) or the message.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/clusters/cluster_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using codec::form::Record;
using testing::check_rows;
using testing::ReadRow;

// Rows marked 'j' are JSON text and rows marked 'm' are MessagePack, written as hex bytes with
// quoted text between them. Text in double quotes is a whole string value, while text in single
// quotes is only the bytes that follow a header already given, as in a3 'inf'. JSON refusals end
// with the line and column where reading stopped; the MessagePack ones carry no position.
TEST(ReadModelConfigs, ClusterRecords) {
  // Shared by the map, array and MessagePack inputs that must all read to the same record. None of
  // them gives scale_floor, so 0.0 here is its default.
  const std::string micro_out =
      R"({"n_features":2,"decay":{"Lam":0.9},"min_periods":1.0,"eps":0.5,"beta_mu":2.0,"max_clusters":10,)"
      R"("prune_every":4,"macro_link":null,"standardize":true,"scale_floor":0.0})";
  // A map may leave out macro_link, but an array has to reach standardize, the ninth element, so 7
  // elements are too few and only scale_floor may be cut off. A repeated key is refused as soon as
  // it is met, before the absent fields are looked at, while an empty map names the first required
  // field. 4294967296 is 2^32, one more than a u32 holds.
  check_rows<Record<core::MicroCfg>>({
      {'j', R"({"n_features":2,"decay":{"Lam":0.9},"min_periods":1,"eps":0.5,"beta_mu":2,"max_clusters":10,"prune_every":4,"standardize":true,"z":{"a":{}}})",
       micro_out},
      {'j', R"([2,{"Lam":0.9},1,0.5,2,10,4,null,true])", micro_out},
      {'j', R"([2,{"Lam":0.9},1,0.5,2,10,4])", "error: invalid length 7, expected struct MicroCfg with 10 elements at line 1 column 28"},
      {'j', R"({"eps":1,"eps":1})", "error: duplicate field `eps` at line 1 column 14"},
      {'j', R"({})", "error: missing field `n_features` at line 1 column 2"},
      {'j', R"([2,{"Lam":0.9},1,"inf"])", "error: invalid type: string \"inf\", expected f64 at line 1 column 22"},
      {'j', R"([2,{"Lam":0.9},1,0.5,2,10,4294967296])",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {'m', R"(8a 00 02 01 81 01 cb3feccccccccccccd 02 01 03 ca3f000000 04 02 05 0a 06 04 07 c0 08 c3 0a 05)",
       micro_out},
  });
  // The seed 18446744073709551615 is 2^64 - 1 and must come back digit for digit, which a detour
  // through a double would lose. Twelve elements leave only scale_floor to its default; eleven
  // also lack standardize and are refused. One element too many fails differently by source: JSON
  // meets trailing characters, MessagePack compares the array's declared length with 13.
  check_rows<Record<core::KMeansCfg>>({
      {'j', R"([2,3,{"Lam":0.9},1,10,"lloyd",18446744073709551615,1,0,1,0.1,true])",
       R"({"n_features":2,"k":3,"decay":{"Lam":0.9},"min_periods":1.0,"warm_rows":10,"seed_rule":"lloyd",)"
       R"("seed":18446744073709551615,"update_every":1,"split_merge":0.0,"split_merge_every":1,"dead_frac":0.1,)"
       R"("standardize":true,"scale_floor":0.0})"},
      {'j', R"([2,3,{"Lam":0.9},1,10,"lloyd",1,1,0,1,0.1])",
       "error: invalid length 11, expected struct KMeansCfg with 13 elements at line 1 column 42"},
      {'j', R"([2,3,{"Lam":0.9},1,10,"lloyd",1,1,0,1,0.1,true,0,0])", "error: trailing characters at line 1 column 50"},
      {'j', R"({"n_features":2,"decay":{"Lam":0.9}})", "error: missing field `k` at line 1 column 36"},
      {'m', R"(9e 02 03 81 01 00 01 0a "lloyd" 01 01 00 01 00 c3 00 00)", "error: array had incorrect length, expected 13"},
  });
  // Keys may come in any order, but the record is written back as n, c, r2. Null is not a number,
  // neither as a field nor inside a list. In MessagePack a byte payload can stand for a list of
  // numbers, 01 02 03 reading as [1.0,2.0,3.0], and the position key 03, one past the last field,
  // is skipped with its value.
  check_rows<Record<core::ClusterSummary>>({
      {'j', R"({"r2":0.5,"c":[],"n":3})", R"({"n":3.0,"c":[],"r2":0.5})"},
      {'j', R"({"n":3,"c":[]})", "error: missing field `r2` at line 1 column 14"},
      {'j', R"({})", "error: missing field `n` at line 1 column 2"},
      {'j', R"({"c":[],"c":[]})", "error: duplicate field `c` at line 1 column 11"},
      {'j', R"([1,[]])", "error: invalid length 2, expected struct ClusterSummary with 3 elements at line 1 column 6"},
      {'j', R"([1,[],0,0])", "error: trailing characters at line 1 column 9"},
      {'j', R"({"n":1,"c":[],"r2":null})", "error: invalid type: null, expected f64 at line 1 column 23"},
      {'j', R"({"n":1,"c":[null],"r2":0})", "error: invalid type: null, expected f64 at line 1 column 16"},
      {'m', R"(84 00 01 01 c4 03 01 02 03 02 00 03 91 00)", R"({"n":1.0,"c":[1.0,2.0,3.0],"r2":0.0})"},
      {'m', R"(94 01 90 00 00)", "error: array had incorrect length, expected 3"},
  });
}

TEST(ReadModelConfigs, WindowAndFeatureMoments) {
  // Only w, m and c are required, so an array may end after three elements. The two optional
  // fields are written differently when absent: rows as null, q not at all. A count may arrive as
  // a signed integer if its value fits, so d0 03 reads as 3 while ff, which is -1, is refused. The
  // payload c4 02 01 02 is taken as the record's elements: its first byte fills w, and the second
  // fails because a list is due for m.
  check_rows<Record<core::Moments>>({
      {'m', R"(83 "w" 01 "m" 90 "c" 90)", R"({"w":1.0,"m":[],"c":[],"rows":null})"},
      {'m', R"(85 "q" 01 "rows" 02 "c" 90 "m" 90 "w" 01)", R"({"w":1.0,"m":[],"c":[],"rows":2,"q":1.0})"},
      {'m', R"(95 01 90 90 02 01)", R"({"w":1.0,"m":[],"c":[],"rows":2,"q":1.0})"},
      {'m', R"(84 00 01 01 90 02 90 09 c0)", R"({"w":1.0,"m":[],"c":[],"rows":null})"},
      {'m', R"(82 "w" 01 "c" 90)", "error: missing field `m`"},
      {'m', R"(81 "c" 90)", "error: missing field `w`"},
      {'m', R"(82 "rows" c0 "rows" c0)", "error: duplicate field `rows`"},
      {'m', R"(94 01 90 90 02)", R"({"w":1.0,"m":[],"c":[],"rows":2})"},
      {'m', R"(92 01 90)", "error: invalid length 2, expected struct Moments with 5 elements"},
      {'m', R"(96 01 90 90 c0 c0 00)", "error: array had incorrect length, expected 5"},
      {'m', R"(93 ff 90 90)", R"({"w":-1.0,"m":[],"c":[],"rows":null})"},
      {'m', R"(93 c0 90 90)", "error: invalid type: unit value, expected f64"},
      {'m', R"(93 a3 'inf' 90 90)", "error: wrong msgpack marker FixStr(3)"},
      {'m', R"(94 01 90 90 d0 03)", R"({"w":1.0,"m":[],"c":[],"rows":3})"},
      {'m', R"(94 01 90 90 ff)", "error: invalid value: integer `-1`, expected u64"},
      {'m', R"(c4 02 01 02)", "error: invalid type: integer `2`, expected a sequence"},
      {'m', R"(c1)", "error: wrong msgpack marker Reserved"},
  });
  // A snapshot ring's keys: names, positions; others skipped; signed refused.
  using Snaps = Record<core::Snapshots<core::Moments>>;
  // Names are case-sensitive, so "Window" is an unknown key and leaves window at 1.0. The last
  // input announces five entries and gives only the start of one, which is enough because the
  // refusal comes at the first key.
  check_rows<Snaps>({
      {'m', R"(85 "window" 01 "every" 02 "since" 00 "ring" 90 "Window" 05)", R"({"window":1.0,"every":2,"since":0,"ring":[]})"},
      {'m', R"(84 00 01 01 02 02 00 03 90)", R"({"window":1.0,"every":2,"since":0,"ring":[]})"},
      {'m', R"(85 d0 00 01)", "error: invalid type: integer `0`, expected field identifier"},
  });
  // What a record with w = 1 and empty mean and var looks like once the eight optional lists have
  // defaulted to empty.
  const std::string fm_min = R"({"w":1.0,"mean":[],"var":[],"mean_lo":[],"w_long":[],"mean_long":[],"mean_long_lo":[],)"
                             R"("var_long":[],"start":[],"start_w":[],"n_start":[]})";
  // The counts in n_start are u32, so both -1 and 2^32 = 4294967296 are refused. A key has to
  // match in full: "star" is skipped, not taken for start. Position keys run from 0 to 10, so 0b
  // is skipped too. A key may also come as a byte payload, here the 12 bytes of mean_long_lo.
  check_rows<Record<core::FeatureMoments>>({
      {'j', R"({"w":1,"mean":[],"var":[]})", fm_min},
      {'j', R"({"n_start":[0,7],"start_w":[],"start":[],"var_long":[],"mean_long_lo":[],"mean_long":[],"w_long":[],"mean_lo":[],"var":[],"mean":[],"w":1})",
       R"({"w":1.0,"mean":[],"var":[],"mean_lo":[],"w_long":[],"mean_long":[],"mean_long_lo":[],)"
       R"("var_long":[],"start":[],"start_w":[],"n_start":[0,7]})"},
      {'j', R"({"w":1,"mean":[],"var":[],"n_start":[-1]})", "error: invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {'j', R"({"w":1,"mean":[],"var":[],"n_start":[4294967296]})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {'j', R"({"w":1,"mean":[null]})", "error: invalid type: null, expected f64 at line 1 column 19"},
      {'j', R"({"w":"inf"})", "error: invalid type: string \"inf\", expected f64 at line 1 column 10"},
      {'j', R"([1,[],[]])", fm_min},
      {'j', R"([1,[]])", "error: invalid length 2, expected struct FeatureMoments with 11 elements at line 1 column 6"},
      {'j', R"([1,[],[],[],[],[],[],[],[],[],[],[]])", "error: trailing characters at line 1 column 34"},
      {'j', R"({"w":1,"mean":[]})", "error: missing field `var` at line 1 column 17"},
      {'j', R"({"start_w":[],"start_w":[]})", "error: duplicate field `start_w` at line 1 column 23"},
      {'j', R"({"w":1,"mean":[],"var":[],"star":[1]})", fm_min},
      {'m', R"(84 00 cc 01 01 90 02 90 0b 90)", fm_min},
      {'m', R"(84 00 01 01 90 02 90 c4 0c 'mean_long_lo' 91 05)",
       R"({"w":1.0,"mean":[],"var":[],"mean_lo":[],"w_long":[],"mean_long":[],"mean_long_lo":[5.0],)"
       R"("var_long":[],"start":[],"start_w":[],"n_start":[]})"},
      {'m', R"(9c 01 90 90 90 90 90 90 90 90 90 90 90)", "error: array had incorrect length, expected 11"},
      {'m', R"(93 a1 'w' 90 90)", "error: wrong msgpack marker FixStr(1)"},
      {'m', R"(c4 02 01 02)", "error: invalid type: integer `2`, expected a sequence"},
  });
}

}  // namespace
}  // namespace kestrune
