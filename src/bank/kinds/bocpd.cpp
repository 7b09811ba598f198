// bocpd: its options read into the model's configuration (the spec road runs
// the same reader). No decay: the run-length posterior is what forgets.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/kinds/detector_options.h"
#include "codec/unicode.h"
#include "core/detectors/bocpd.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::kinds {

// Options left unset get their defaults here, except prior_mean, prior_nu and prior_scale, which
// are handed on as the spec holds them.
Result<core::BocpdCfg> read_config(const spec::Spec& spec, const spec::BocpdOptions& o) {
  core::BocpdCfg cfg;
  const std::string emission = o.emission.value_or("diag");
  if (emission == "gaussian") {
    cfg.emission = core::BocpdEmission::gaussian;
  } else if (emission == "diag") {
    cfg.emission = core::BocpdEmission::diag;
  } else if (emission == "robust") {
    cfg.emission = core::BocpdEmission::robust;
  } else {
    return Error::compute(fmt::format("unknown bocpd emission {}; expected \"gaussian\", \"diag\" or \"robust\"",
                                      unicode::quoted(emission)));
  }
  // The default hangs on the emission settled above, so this must come after the word is read:
  // with no robust_beta given, "robust" yields 0.1, "diag" and "gaussian" 0.0. A given value is
  // kept under any emission.
  cfg.robust_beta = o.robust_beta.value_or(cfg.emission == core::BocpdEmission::robust ? 0.1 : 0.0);
  cfg.min_periods = spec::min_per_target(spec);
  cfg.n_features = spec.features.size();
  cfg.hazard = o.hazard.value_or(250.0);
  // Records only whether a hazard column is named; the constant hazard above is still filled in,
  // 250 by default.
  cfg.hazard_from_row = o.hazard_col.has_value();
  cfg.prior_mean = o.prior_mean;
  cfg.prior_kappa = o.prior_kappa.value_or(1.0);
  cfg.prior_nu = o.prior_nu;
  cfg.prior_scale = o.prior_scale;
  cfg.prune_below = o.prune_below.value_or(1e-6);
  cfg.max_run = o.max_run.value_or(10000);
  return cfg;
}

// An unknown emission word returns before the core build is tried.
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::BocpdOptions& o) {
  KS_ASSIGN(core::BocpdCfg c, read_config(ctx.spec, o));
  return built<core::Bocpd>(core::Bocpd::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
