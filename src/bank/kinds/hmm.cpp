// hmm: its options read by the spec's own reader, then the instance's decay.
#include "bank/kinds/common.h"
#include "core/detectors/hmm.h"
#include "spec/kind_options.h"

namespace kestrune::bank::kinds {

Result<LiveModel> build(const BuildContext& ctx, const spec::HmmOptions&) {
  KS_ASSIGN(core::HmmCfg c, spec::parse_hmm_options(ctx.spec));
  c.n_features = ctx.spec.features.size();
  c.decay = ctx.decay;
  return built<core::Hmm>(core::Hmm::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
