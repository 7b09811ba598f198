// kalman: its options read into the model's configuration.
#include "bank/kinds/common.h"
#include "core/regression/kalman.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::bank::kinds {

// Builds a kalman model from linear_cfg's shared settings and the kind's options, with the
// coefficient half-life put into clock units.
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::KalmanOptions& o) {
  auto c = linear_cfg<core::KalmanCfg>(ctx);
  c.halflife = units(o.coef_halflife);
  c.q = o.q;
  c.obs_var = o.obs_var;
  c.p0 = o.p0.value_or(1.0);
  c.share_p = o.share_p;
  c.standardize = o.standardize;
  c.min_periods = spec::min_per_target(ctx.spec);
  // An infinite half-life never halves anything, so leaving the option out means no reversion; the
  // one-element vector matches the list form.
  c.revert_halflife = o.revert_halflife ? units(*o.revert_halflife)
                                        : std::vector<double>{std::numeric_limits<double>::infinity()};
  return built<core::Kalman>(core::Kalman::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
