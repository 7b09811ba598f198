// deco: its options read by the spec's own reader, then the instance's decay.
#include "bank/kinds/common.h"
#include "core/detectors/deco.h"
#include "spec/kind_options.h"

namespace kestrune::bank::kinds {

Result<LiveModel> build(const BuildContext& ctx, const spec::DecoOptions&) {
  KS_ASSIGN(core::DecoCfg c, spec::parse_deco_options(ctx.spec));
  c.n_features = ctx.spec.features.size();
  c.decay = ctx.decay;
  return built<core::Deco>(core::Deco::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
