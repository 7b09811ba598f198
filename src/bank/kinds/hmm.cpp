// hmm: its options read into the model's configuration (the spec road runs
// the same reader), then the instance's decay.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/kinds/detector_options.h"
#include "codec/unicode.h"
#include "core/detectors/hmm.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::kinds {

// Turns hmm options into a model configuration, then into a live model. read_config works from the
// spec and options alone, refusing option pairs that don't fit together and words it doesn't know.
// build runs it for an instance, returns its error if there is one, and otherwise fills in the
// decay before core::Hmm::build.
Result<core::HmmCfg> read_config(const spec::Spec& spec, const spec::HmmOptions& o) {
  core::HmmCfg cfg;
  // The two options go together: coefficients without a column fail here, a column without
  // coefficients just below.
  if (!o.exog_tvtp && o.tvtp_coef) {
    return Error::compute(std::string("hmm tvtp_coef needs exog_tvtp (the column it reads)"));
  }
  if (o.exog_tvtp) {
    // The size test also guards the reads of elements 0 and 1 that follow.
    if (!o.tvtp_coef || o.tvtp_coef->size() != 2) {
      return Error::compute(std::string(
          "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major"));
    }
    cfg.tvtp = std::make_pair((*o.tvtp_coef)[0], (*o.tvtp_coef)[1]);
  }
  // When absent, the covariance HmmCfg starts with stands.
  if (o.covariance) {
    KS_ASSIGN(cfg.covariance, core::parse_covariance(*o.covariance));
  }
  cfg.min_periods = spec::min_per_target(spec);
  const std::string rule = o.seed_rule.value_or("lloyd");
  if (rule == "first") {
    cfg.seed_rule = core::SeedRule::first;
  } else if (rule == "farthest") {
    cfg.seed_rule = core::SeedRule::farthest;
  } else if (rule == "kmeanspp") {
    cfg.seed_rule = core::SeedRule::kmeanspp;
  } else if (rule == "lloyd") {
    cfg.seed_rule = core::SeedRule::lloyd;
  } else {
    return Error::compute(fmt::format("unknown hmm seed_rule {}; expected first, farthest, kmeanspp or lloyd",
                                      unicode::quoted(rule)));
  }
  cfg.decay = core::Decay::none();
  cfg.n_features = spec.features.size();
  cfg.k = o.k;
  cfg.learn = o.learn.value_or(true);
  cfg.precision_prior = o.precision_prior;
  cfg.transition_prior = o.transition_prior.value_or(1.0);
  cfg.warm_rows = o.warm_rows.value_or(50);
  cfg.seed = o.seed.value_or(0);
  // Handed on as given, with no default or check at this point.
  cfg.transition = o.transition;
  cfg.means = o.means;
  cfg.covs = o.covs;
  return cfg;
}

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::HmmOptions& o) {
  KS_ASSIGN(core::HmmCfg c, read_config(ctx.spec, o));
  c.n_features = ctx.spec.features.size();
  // Replaces the Decay::none() from read_config, so it must come after that call.
  c.decay = ctx.decay;
  return built<core::Hmm>(core::Hmm::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
