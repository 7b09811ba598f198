// The kinds whose models are not in this build. Their option words are
// still read, so their refusals are the ones the finished kinds will give;
// then they refuse with "{kind}: not available in this build". Each moves
// to its own builder file when its model arrives.
#include <fmt/format.h>

#include <string_view>

#include "bank/kinds/common.h"
#include "spec/kind_options.h"

namespace kestrune::bank::kinds {

namespace {

Error not_available(const BuildContext& ctx) {
  return Error::compute(fmt::format("{}: not available in this build", ctx.spec.model.type_word()));
}

// A detector's options through its own reader, then the refusal.
template <class Cfg>
Result<LiveModel> read_then_refuse(const BuildContext& ctx, Result<Cfg> r) {
  KS_TRY(r);
  return not_available(ctx);
}

}  // namespace

Result<LiveModel> build(const BuildContext& ctx, const spec::SeqTestOptions&) {
  return not_available(ctx);
}

// The detector option readers stay in spec: the spec check runs them too.
Result<LiveModel> build(const BuildContext& ctx, const spec::RcovOptions&) {
  return read_then_refuse(ctx, spec::parse_rcov_options(ctx.spec));
}

}  // namespace kestrune::bank::kinds
