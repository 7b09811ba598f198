// sgd: its options read into the model's configuration.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/stream/build_models.h"
#include "codec/unicode.h"
#include "core/learners/sgd.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::kinds {

namespace {

// Picks the loss by exact word, "squared" when absent. Each branch reads only its own parameter,
// so a huber_delta given with loss "squared" is ignored without an error. With "huber" and no
// delta the result is huber(1.0), not the 1.5 that the separate huber kind uses.
Result<core::SgdLoss> loss_of(const spec::SgdOptions& o) {
  const std::string word = o.loss.value_or("squared");
  if (word == "squared") return core::SgdLoss::squared();
  if (word == "huber") return core::SgdLoss::huber(o.huber_delta.value_or(1.0));
  if (word == "quantile") {
    // The one parameter without a default. The test is for presence, not value, so a level of 0.0
    // counts as given and is passed on.
    if (!o.quantile) return Error::compute("sgd: loss \"quantile\" needs a `quantile` level");
    return core::SgdLoss::quantile(*o.quantile);
  }
  if (word == "epsilon_insensitive") return core::SgdLoss::epsilon_insensitive(o.eps.value_or(0.1));
  if (word == "poisson") return core::SgdLoss::poisson();
  if (word == "logistic") return core::SgdLoss::logistic();
  return Error::compute(fmt::format("unknown sgd loss {}", unicode::quoted(word)));
}

// Works like loss_of: `power` matters only for "inv_scaling", where leaving it out gives 0.5.
Result<core::LearningRate> schedule_of(const spec::SgdOptions& o) {
  const std::string word = o.schedule.value_or("constant");
  if (word == "constant") return core::LearningRate::constant();
  if (word == "inv_scaling") return core::LearningRate::inv_scaling(o.power.value_or(0.5));
  if (word == "adagrad") return core::LearningRate::ada_grad();
  return Error::compute(fmt::format("unknown sgd schedule {}", unicode::quoted(word)));
}

}  // namespace

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::SgdOptions& o) {
  auto c = linear_cfg<core::SgdCfg>(ctx);
  // An error from either reader ends the build here. The loss is read first, so when both words
  // are unknown the loss is the one reported.
  KS_ASSIGN(c.loss, loss_of(o));
  KS_ASSIGN(c.schedule, schedule_of(o));
  c.learning_rate = o.learning_rate.value_or(0.01);
  c.l2 = o.l2.value_or(0.0);
  c.clip_gradient = o.clip_gradient.value_or(1000.0);
  c.scale_features = o.scale_features;
  c.constraint = stream::constraint_from_options(c.n_features, o.coef_min, o.coef_max, o.coef_sum);
  c.min_periods = spec::min_per_target(ctx.spec);
  return built<core::Sgd>(core::Sgd::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
