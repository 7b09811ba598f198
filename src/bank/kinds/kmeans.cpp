// kmeans: its options read into the model's configuration.
#include "bank/kinds/common.h"
#include "core/clusters/kmeans.h"
#include "spec/kinds/clusters_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::KMeansOptions& o) {
  core::KMeansCfg c;
  c.n_features = ctx.spec.features.size();
  c.k = o.k;
  c.decay = ctx.decay;
  // The spec's default is n_features + 1; a list gives its first value.
  c.min_periods = first_target_min_periods(ctx.per_target);
  if (o.warm_rows) c.warm_rows = *o.warm_rows;
  if (o.seed_rule) {
    KS_ASSIGN(c.seed_rule, core::parse_seed_rule(*o.seed_rule));
  }
  if (o.seed) c.seed = *o.seed;
  if (o.update_every) c.update_every = *o.update_every;
  if (o.split_merge) c.split_merge = *o.split_merge;
  if (o.split_merge_every) c.split_merge_every = *o.split_merge_every;
  if (o.dead_frac) c.dead_frac = *o.dead_frac;
  if (o.standardize) c.standardize = *o.standardize;
  if (o.scale_floor) c.scale_floor = *o.scale_floor;
  return built<core::KMeans>(core::KMeans::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
