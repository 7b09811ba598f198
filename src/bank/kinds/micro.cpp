// micro: its options read into the model's configuration.
#include "bank/kinds/common.h"
#include "core/clusters/micro.h"
#include "spec/kinds/clusters_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::MicroOptions& o) {
  core::MicroCfg c;
  c.n_features = ctx.spec.features.size();
  c.decay = ctx.decay;
  // The spec's default is n_features + 1; a list gives its first value.
  c.min_periods = first_target_min_periods(ctx.per_target);
  c.eps = o.eps;
  if (o.beta_mu) c.beta_mu = *o.beta_mu;
  if (o.max_clusters) c.max_clusters = *o.max_clusters;
  if (o.prune_every) c.prune_every = *o.prune_every;
  c.macro_link = o.macro_link;
  if (o.standardize) c.standardize = *o.standardize;
  if (o.scale_floor) c.scale_floor = *o.scale_floor;
  return built<core::Micro>(core::Micro::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
