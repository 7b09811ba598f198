// rls: its options read into the model's configuration.
#include "bank/kinds/common.h"
#include "core/regression/rls.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::RlsOptions& o) {
  auto c = linear_cfg<core::RlsCfg>(ctx);
  c.ridge = o.ridge.value_or(1.0);
  c.coef_prior = o.coef_prior;
  c.min_periods = spec::min_per_target(ctx.spec);
  return built<core::Rls>(core::Rls::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
