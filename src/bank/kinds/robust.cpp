// huber and quantile: two spec kinds, one robust model with its loss.
#include "bank/kinds/common.h"
#include "core/regression/robust.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::bank::kinds {

namespace {

// A template because the two option types are distinct but share the ridge, standardize and
// cadence handling. What differs between the kinds, the loss and quantile_eps, is worked out by
// the callers and passed in.
template <class Options>
Result<stream::LiveModel> build_robust(const BuildContext& ctx, const Options& o, core::RobustLoss loss,
                               double quantile_eps) {
  auto c = linear_cfg<core::RobustCfg>(ctx);
  c.loss = loss;
  c.ridge = o.ridge.value_or(1e-6);
  c.standardize = o.standardize;
  c.min_periods = spec::min_per_target(ctx.spec);
  set_cadence(c, o, ctx.decay);
  c.quantile_eps = quantile_eps;
  return built<core::Robust>(core::Robust::build(std::move(c)));
}

}  // namespace

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::HuberOptions& o) {
  // An absent delta becomes 1.5; the 0.001 is fixed here and no huber option changes it.
  return build_robust(ctx, o, core::HuberLoss{o.huber_delta.value_or(1.5)}, 0.001);
}

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::QuantileOptions& o) {
  // The level is passed on as given, with no default here; only quantile_eps has one.
  return build_robust(ctx, o, core::QuantileLoss{o.quantile}, o.quantile_eps.value_or(0.2));
}

}  // namespace kestrune::bank::kinds
