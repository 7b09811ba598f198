// pa: its options read into the model's configuration.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/stream/build_models.h"
#include "codec/unicode.h"
#include "core/learners/pa.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::PaOptions& o) {
  auto c = linear_cfg<core::PaCfg>(ctx);
  // An absent mode means "pa1". The words are matched exactly, so "PA1" is refused with an error
  // instead of falling back to the default.
  const std::string mode = o.mode.value_or("pa1");
  if (mode == "pa") {
    c.mode = core::PaMode::pa;
  } else if (mode == "pa1") {
    c.mode = core::PaMode::pa1;
  } else if (mode == "pa2") {
    c.mode = core::PaMode::pa2;
  } else {
    return Error::compute(fmt::format("unknown pa mode {}", unicode::quoted(mode)));
  }
  c.c = o.c.value_or(1.0);
  c.eps = o.eps.value_or(0.1);
  // Reads c.n_features, which linear_cfg has to have filled in, so this cannot move above that
  // call.
  c.constraint = stream::constraint_from_options(c.n_features, o.coef_min, o.coef_max, o.coef_sum);
  // One threshold, the smallest of the per-target ones, serves the whole model.
  c.min_periods = spec::min_per_target(ctx.spec);
  return built<core::Pa>(core::Pa::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
