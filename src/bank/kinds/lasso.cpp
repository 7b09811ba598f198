// lasso: its options read into the model's configuration.
#include "bank/kinds/common.h"
#include "core/regression/lasso.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::bank::kinds {

// Builds a lasso model: shared settings from linear_cfg first, then the kind's options, with
// set_cadence filling in the solve timing from the options and the instance's decay.
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::LassoOptions& o) {
  auto c = linear_cfg<core::LassoCfg>(ctx);
  c.lasso_path = o.lasso_path;
  c.l1_ratio = o.l1_ratio.value_or(1.0);
  c.select_halflife = units(o.select_halflife);
  c.min_periods = spec::min_per_target(ctx.spec);
  set_cadence(c, o, ctx.decay);
  // Defaults apply only to absent options; an explicit 0 is passed on to core::Lasso::build.
  c.max_cd_iters = o.max_cd_iters.value_or(100);
  c.cd_tol = o.cd_tol.value_or(1e-10);
  c.target_gaps = gaps_of(o.target_gaps);
  c.window = units(o.window);
  c.window_every = o.window_every;
  return built<core::Lasso>(core::Lasso::build(c));
}

}  // namespace kestrune::bank::kinds
