// corrchange: its options read into the model's configuration (the spec
// check runs the same reader), with the instance's decay for the scaler.
#include "bank/kinds/common.h"
#include "core/detectors/corrchange.h"
#include "spec/kind_options.h"

namespace kestrune::bank::kinds {

Result<LiveModel> build(const BuildContext& ctx, const spec::CorrChangeOptions&) {
  KS_ASSIGN(core::CorrChangeCfg c, spec::parse_corrchange_options(ctx.spec));
  c.decay = ctx.decay;
  // Not through built<>: g++ 12 sees the moved-from Error there as maybe
  // uninitialised for this model's layout.
  Result<core::CorrChange> r = core::CorrChange::build(std::move(c));
  if (!r.ok()) return std::move(r).error();
  return LiveModel::of(std::move(r).value());
}

}  // namespace kestrune::bank::kinds
