// ew_class: its options read into the model's configuration. The window
// budget is not configuration: the stream sets it after the build and after
// a restore.
#include "bank/kinds/common.h"
#include "core/learners/ew_class.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::EwClassOptions& o) {
  core::EwClassCfg c;
  c.n_features = ctx.spec.features.size();
  c.n_classes = o.classes.size();
  c.decay = ctx.decay;
  // The label is the one target: its threshold, by default n_features + 1.
  c.min_periods = first_target_min_periods(ctx.per_target);
  if (o.covariance) {
    KS_ASSIGN(c.covariance, core::parse_covariance(*o.covariance));
  }
  c.precision_prior = o.precision_prior;
  c.window = units(o.window);
  c.window_every = o.window_every;
  return built<core::EwClass>(core::EwClass::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
