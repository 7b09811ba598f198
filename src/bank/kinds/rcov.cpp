// rcov: the whole configuration from the spec's own reader (the spec check
// runs it too). No decay: a realised covariance is a sum over returns.
#include "bank/kinds/common.h"
#include "core/detectors/rcov.h"
#include "spec/kind_options.h"

namespace kestrune::bank::kinds {

Result<LiveModel> build(const BuildContext& ctx, const spec::RcovOptions&) {
  KS_ASSIGN(core::RcovCfg c, spec::parse_rcov_options(ctx.spec));
  // Not through built<>: g++ 12 sees the moved-from Error there as maybe
  // uninitialised for this model's layout.
  Result<core::Rcov> r = core::Rcov::build(std::move(c));
  if (!r.ok()) return std::move(r).error();
  return LiveModel::of(std::move(r).value());
}

}  // namespace kestrune::bank::kinds
