// The clusterers' records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clusters/cluster_records.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, ClusterRecords) {
  const json::Value micro_cfg = written(core::MicroCfg{});
  const json::Value kmeans_cfg = written(core::KMeansCfg{});
  const json::Value kmeans = written(core::KMeans{});
  check({
      rec<core::FeatureMoments>("[2,[1],[0.5]]", "{'w':2,'mean_lo':[],'w_long':[],'n_start':[]}"),
      rec<core::FeatureMoments>("[2,[1]]", "error: invalid length 2, expected struct FeatureMoments with 11 elements"),
      rec<core::FeatureMoments>("{'w':2,'mean':[1]}", "error: missing field `var`"),
      rec<core::MicroCfg>(without(with(micro_cfg, "scale_floor", "0.5"), {"scale_floor", "macro_link"}),
                          "{'scale_floor':0,'macro_link':null}"),
      rec<core::MicroCfg>(first(micro_cfg, 7), "error: invalid length 7, expected struct MicroCfg with 10 elements"),
      rec<core::MicroCfg>(first(with(micro_cfg, "scale_floor", "0.5"), 9), "{'scale_floor':0}"),
      rec<core::KMeansCfg>(first(with(kmeans_cfg, "scale_floor", "0.5"), 12), "{'scale_floor':0}"),
      rec<core::KMeansCfg>(first(kmeans_cfg, 11), "error: invalid length 11, expected struct KMeansCfg with 13 elements"),
      rec<core::KMeansCfg>(renamed(kmeans_cfg, "k", "K"), "error: missing field `k`"),
      rec<core::KMeansCfg>("'#bin:0403'", "error: invalid length 2, expected struct KMeansCfg with 13 elements", kMp),
      rec<core::KMeansCfg>("'#bin:040301'", "error: invalid type: integer `1`, expected enum Decay", kMp),
      rec<core::KMeans>(without(kmeans, {"n_dead"}), "error: missing field `n_dead`"),
      rec<core::KMeans>(with(kmeans, "far_cut", "'inf'"), "{'far_cut':'inf'}"),
      rec_text<core::KMeans>(R"({"far_factor":"inf"})",
                             "error: invalid type: string \"inf\", expected f64 at line 1 column 19"),
      rec<core::MicroCluster>("{'id':1,'s':{'n':1,'c':[],'r2':0},'age':0,'label':0}", "error: missing field `potential`"),
      rec<core::MicroCluster>("{'id':1,'s':[1,[2],0.5],'age':0,'potential':true,'label':0}",
                              "{'s':{'n':1,'c':[2],'r2':0.5}}"),
      rec<core::ClusterSummary>("'#bin:05'", "error: invalid length 1, expected struct ClusterSummary with 3 elements", kMp),
      rec<core::ClusterSummary>("'#bin:0506'", "error: invalid type: integer `6`, expected a sequence", kMp),
  });
}

// Counts of columns, targets, states, clusters and rows are read as counts
// ("usize"); a seed stays a u64.
TEST(ReadRecordForms, CountFieldsNameTheirKind) {
  check(count_rows({
      count_field(core::KMeansCfg{}, "n_features"),
      count_field(core::KMeansCfg{}, "k"),
      count_field(core::KMeansCfg{}, "warm_rows"),
      count_field(core::MicroCfg{}, "n_features"),
      count_field(core::MicroCfg{}, "max_clusters"),
  }));
  check(seed_rows({count_field(core::KMeansCfg{}, "seed")}));
}

}  // namespace
}  // namespace kestrune
