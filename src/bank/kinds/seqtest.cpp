// seqtest: one sign test per target, ready from the smallest of the spec's
// per-target thresholds. No decay and no features: the stream hands it the
// target values, or for a comparison the residual differences of its sides.
#include "bank/kinds/common.h"
#include "core/detectors/seqtest.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::SeqTestOptions&) {
  core::SeqTestCfg c;
  c.n_targets = ctx.spec.targets.size();
  c.min_periods = spec::min_per_target(ctx.spec);
  return built<core::SeqTest>(core::SeqTest::build(c));
}

}  // namespace kestrune::bank::kinds
