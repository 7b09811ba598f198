// ftrl: its options read into the model's configuration.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "codec/unicode.h"
#include "core/learners/ftrl.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::kinds {

// Builds an ftrl model: linear_cfg supplies the shared settings, the loss word picks the loss, and
// absent options get the defaults written here. An unknown loss word returns an error before any
// model is built.
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::FtrlOptions& o) {
  auto c = linear_cfg<core::FtrlCfg>(ctx);
  const std::string loss = o.loss.value_or("logistic");
  if (loss == "logistic") {
    c.loss = core::FtrlLoss::logistic;
  } else if (loss == "squared") {
    c.loss = core::FtrlLoss::squared;
  } else {
    return Error::compute(fmt::format("unknown ftrl loss {}; expected \"logistic\" or \"squared\"",
                                      unicode::quoted(loss)));
  }
  // value_or replaces only an absent option: an explicit l2 of 0 stays 0, while no l2 gives 1.
  c.alpha = o.alpha.value_or(0.1);
  c.beta = o.beta.value_or(1.0);
  c.l1 = o.l1.value_or(0.0);
  c.l2 = o.l2.value_or(1.0);
  c.strict_binary = o.strict_binary;
  c.min_periods = spec::min_per_target(ctx.spec);
  return built<core::Ftrl>(core::Ftrl::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
