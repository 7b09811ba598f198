// bocpd: its options read into the model's configuration (the spec check
// runs the same reader). No decay: the run-length posterior is what forgets.
#include "bank/kinds/common.h"
#include "core/detectors/bocpd.h"
#include "spec/kind_options.h"

namespace kestrune::bank::kinds {

Result<LiveModel> build(const BuildContext& ctx, const spec::BocpdOptions&) {
  KS_ASSIGN(core::BocpdCfg c, spec::parse_bocpd_options(ctx.spec));
  return built<core::Bocpd>(core::Bocpd::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
