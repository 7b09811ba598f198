/*
 * Turns the options of a detector spec into the configuration record its model is built from. Each
 * parse function fetches the options record of its own kind, returns an error if the spec holds
 * another kind, maps words to enumerators and then copies the remaining options, with defaults for
 * some of those left out. Failures come back as Result errors rather than exceptions, and the
 * first one found ends the read. Options without a natural default are copied as optionals, so the
 * record still tells absent from given. The deco reader also turns feature names into positions in
 * spec.features.
 */
#include "spec/kind_options.h"

#include <unordered_set>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/spec_check.h"

namespace kestrune::spec {

namespace {

using unicode::quoted;

}  // namespace

// Works in a fixed order: the kind word, the presence of span_rows, options that don't belong to
// the chosen kind, the norm word, and last the copy with defaults. A spec with several mistakes
// reports the earliest of these.
Result<core::CorrChangeCfg> parse_corrchange_options(const Spec& spec) {
  const auto* o = spec.model.get_if<ModelKind::CorrChange>();
  if (!o) return Error::compute(std::string("not a corrchange spec"));
  core::CorrChangeCfg cfg;
  // The default goes into word itself, so later messages name "monitor" even when the spec gave no
  // kind.
  const std::string word = o->kind.value_or("monitor");
  if (word == "monitor") {
    cfg.kind = core::CorrChangeKind::monitor;
  } else if (word == "sequential") {
    cfg.kind = core::CorrChangeKind::sequential;
  } else if (word == "window") {
    cfg.kind = core::CorrChangeKind::window;
  } else {
    return Error::compute(fmt::format("unknown corrchange kind {}; expected \"monitor\", \"sequential\" or \"window\"",
                       quoted(word)));
  }
  const bool sequential = cfg.kind == core::CorrChangeKind::sequential;
  const bool window = cfg.kind == core::CorrChangeKind::window;
  const bool monitor = cfg.kind == core::CorrChangeKind::monitor;
  // span_rows is optional in the options table but needed by all three kinds. This check also
  // guards the two dereferences of o->span_rows further down.
  if (!o->span_rows) {
    return Error::compute(fmt::format("corrchange: kind = {} needs `span_rows`, {}", quoted(word),
                       sequential ? "the rows of history each monitoring period is tested against"
                                  : "the rows per comparison block"));
  }

  // Options given to a mode they do not apply to, in a fixed order per mode.
  constexpr std::string_view kWindow = "\"window\"";
  const bool not_window = !window;
  // The whole array is built before an entry is looked at, so its order decides which message
  // wins: a "monitor" spec with both n_perm and seed is told about n_perm. Outside "window", norm
  // = "l1" and reset = false pass, because they equal the defaults. A norm of any other word is
  // refused there as belonging to "window", even if the word is unknown.
  const Status refusals[] = {
      corrchange_kind_error(window && o->bandwidth.has_value(), "bandwidth",
                            "\"monitor\" or \"sequential\"", word),
      corrchange_kind_error(not_window && o->n_perm.has_value(), "n_perm", kWindow, word),
      corrchange_kind_error(not_window && o->permute_every.has_value(), "permute_every", kWindow, word),
      corrchange_kind_error(not_window && o->perm_block.has_value(), "perm_block", kWindow, word),
      corrchange_kind_error(not_window && o->seed.has_value(), "seed", kWindow, word),
      corrchange_kind_error(not_window && o->norm.has_value() && *o->norm != "l1", "norm", kWindow, word),
      corrchange_kind_error(not_window && o->reset.value_or(false), "reset",
                            "\"window\" (a \"monitor\" span and a \"sequential\" cycle end at their "
                            "flag already)",
                            word),
      corrchange_kind_error(monitor && o->crit.has_value(), "crit",
                            "\"window\" or \"sequential\" (\"monitor\"'s is the Kolmogorov quantile)",
                            word),
      corrchange_kind_error(!sequential && o->monitor_rows.has_value(), "monitor_rows",
                            "\"sequential\"", word),
      corrchange_kind_error(!sequential && o->boundary_gamma.has_value(), "boundary_gamma",
                            "\"sequential\"", word),
  };
  // Leaves the function with the first refusal in the array; entries whose condition was false let
  // the loop go on.
  for (const Status& r : refusals) KS_TRY(r);

  // Only a "window" spec can get here with a norm other than "l1", so "linf" and the unknown-norm
  // error below arise in that kind alone.
  const std::string norm = o->norm.value_or("l1");
  if (norm == "l1") {
    cfg.norm = core::ChangeNorm::l1;
  } else if (norm == "linf") {
    cfg.norm = core::ChangeNorm::l_inf;
  } else {
    return Error::compute(fmt::format("unknown corrchange norm {}; expected \"l1\" or \"linf\"", quoted(norm)));
  }

  cfg.n_features = spec.features.size();
  cfg.span_rows = *o->span_rows;
  cfg.alpha = o->alpha.value_or(0.05);
  cfg.scalar = o->scalar.value_or(false);
  cfg.alpha_adjust = o->alpha_adjust.value_or(default_alpha_adjust());
  cfg.decay = core::Decay::none();
  // These five are filled in for all kinds. Outside "window" they can only be the defaults, since
  // the refusals above turn away other values.
  cfg.n_perm = o->n_perm.value_or(200);
  cfg.permute_every = o->permute_every.value_or(50);
  cfg.perm_block = o->perm_block.value_or(1);
  cfg.seed = o->seed.value_or(0);
  cfg.reset = o->reset.value_or(false);
  // A sequential spec with span_rows = 250 and no monitor_rows gets 250; the other kinds get 0.
  cfg.monitor_rows = sequential ? o->monitor_rows.value_or(*o->span_rows) : 0;
  // Copied as an optional with no default, like crit below, so an empty value means the spec did
  // not set it.
  cfg.bandwidth = o->bandwidth;
  cfg.boundary_gamma = o->boundary_gamma.value_or(0.0);
  cfg.crit = o->crit;
  return cfg;
}

Result<core::HmmCfg> parse_hmm_options(const Spec& spec) {
  const auto* o = spec.model.get_if<ModelKind::Hmm>();
  if (!o) return Error::compute(std::string("not an hmm spec"));
  core::HmmCfg cfg;
  // The coefficients and the column go together: this refuses coefficients without a column, and
  // the block below refuses a column without coefficients.
  if (!o->exog_tvtp && o->tvtp_coef) {
    return Error::compute(std::string("hmm tvtp_coef needs exog_tvtp (the column it reads)"));
  }
  if (o->exog_tvtp) {
    // Exactly two inner lists must exist before [0] and [1] are read. Only the number of lists is
    // checked here, not their lengths; for K = 2 each matrix takes 4 numbers.
    if (!o->tvtp_coef || o->tvtp_coef->size() != 2) {
      return Error::compute(std::string(
          "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major"));
    }
    cfg.tvtp = std::make_pair((*o->tvtp_coef)[0], (*o->tvtp_coef)[1]);
  }
  // Without the option, cfg.covariance keeps the value the record starts with. A word that
  // core::parse_covariance refuses ends the read with its error.
  if (o->covariance) {
    KS_ASSIGN(cfg.covariance, core::parse_covariance(*o->covariance));
  }
  cfg.min_periods = min_per_target(spec);
  const std::string rule = o->seed_rule.value_or("lloyd");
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
                       quoted(rule)));
  }
  cfg.decay = core::Decay::none();
  cfg.n_features = spec.features.size();
  // k and precision_prior are required fields of HmmOptions, so they are copied without a default.
  cfg.k = o->k;
  cfg.learn = o->learn.value_or(true);
  cfg.precision_prior = o->precision_prior;
  cfg.transition_prior = o->transition_prior.value_or(1.0);
  cfg.warm_rows = o->warm_rows.value_or(50);
  cfg.seed = o->seed.value_or(0);
  // Starting values stay empty when not given. Their sizes are not compared with k or n_features
  // here.
  cfg.transition = o->transition;
  cfg.means = o->means;
  cfg.covs = o->covs;
  return cfg;
}

// Returns one list per block, in block order, with the positions in the order of the block's
// columns. With features [a, b, c], a block of [c, a] becomes [2, 0]. A column listed twice, a
// feature shared by two blocks and a block without columns all pass here.
Result<std::vector<std::vector<std::uint64_t>>> deco_check_blocks(
    const std::vector<FeatureSet>& blocks, const std::vector<std::string>& features) {
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(blocks.size());
  for (const FeatureSet& block : blocks) {
    std::vector<std::uint64_t> positions;
    positions.reserve(block.columns.size());
    for (const std::string& name : block.columns) {
      // A linear search: at ends on the first match, or on features.size() when the name is not
      // there.
      std::size_t at = 0;
      while (at < features.size() && features[at] != name) ++at;
      if (at == features.size()) {
        return Error::compute(fmt::format("deco block {} names {}, which is not a feature", quoted(block.name),
                           quoted(name)));
      }
      positions.push_back(at);
    }
    out.push_back(std::move(positions));
  }
  return out;
}

Result<core::DecoCfg> parse_deco_options(const Spec& spec) {
  const auto* o = spec.model.get_if<ModelKind::Deco>();
  if (!o) return Error::compute(std::string("not a deco spec"));
  core::DecoCfg cfg;
  const std::string dyn = o->dynamics.value_or("ew");
  if (dyn == "ew") {
    cfg.dynamics = core::DecoDynamics::ew;
  } else if (dyn == "linear") {
    cfg.dynamics = core::DecoDynamics::linear;
  } else {
    return Error::compute(fmt::format("unknown deco dynamics {}; expected \"ew\" or \"linear\"", quoted(dyn)));
  }
  if (o->blocks) {
    // Absent and empty differ: absent blocks leave cfg.blocks as it starts, while an empty list is
    // an error.
    if (o->blocks->empty()) {
      return Error::compute(std::string(
          "deco blocks is empty; leave it out for the unblocked equicorrelation, or name at least "
          "one block"));
    }
    KS_ASSIGN(auto positions, deco_check_blocks(*o->blocks, spec.features));
    // Block names label the output fields; checked once every block resolved.
    std::unordered_set<std::string_view> seen;
    // seen holds views into the names owned by the spec, which outlives the set, so no name is
    // copied. insert reports false in second for a name already there.
    for (const FeatureSet& block : *o->blocks) {
      if (!seen.insert(block.name).second) {
        return Error::compute(fmt::format(
            "deco block {} is named twice; block names are the output labels, so they have to be "
            "distinct",
            quoted(block.name)));
      }
    }
    // Stored only after both checks; entry i belongs to block i of the spec.
    cfg.blocks = std::move(positions);
  }
  cfg.decay = core::Decay::none();
  cfg.n_features = spec.features.size();
  cfg.min_periods = min_per_target(spec);
  cfg.alpha = o->alpha;
  cfg.beta = o->beta;
  return cfg;
}

// Goes through the blocks in the same order as deco_check_blocks, so name i labels the positions
// at index i of cfg.blocks.
std::vector<std::string> deco_block_names(const Spec& spec) {
  std::vector<std::string> out;
  const auto* o = spec.model.get_if<ModelKind::Deco>();
  if (!o || !o->blocks) return out;
  for (const FeatureSet& block : *o->blocks) out.push_back(block.name);
  return out;
}

Result<core::RcovCfg> parse_rcov_options(const Spec& spec) {
  const auto* o = spec.model.get_if<ModelKind::Rcov>();
  if (!o) return Error::compute(std::string("not an rcov spec"));
  core::RcovCfg cfg;
  const std::string kind = o->kind.value_or("kernel");
  if (kind == "kernel") {
    cfg.kind = core::RcovKind::kernel;
  } else if (kind == "preavg") {
    cfg.kind = core::RcovKind::preavg;
  } else if (kind == "plain") {
    cfg.kind = core::RcovKind::plain;
  } else {
    return Error::compute(fmt::format("unknown rcov kind {}; expected \"kernel\", \"preavg\" or \"plain\"",
                       quoted(kind)));
  }
  cfg.n_features = spec.features.size();
  // Unlike kind, the kernel word is passed on as text without being compared with known names
  // here.
  cfg.kernel = o->kernel.value_or("parzen");
  cfg.bandwidth = o->bandwidth;
  cfg.jitter = o->jitter.value_or(2);
  cfg.theta = o->theta.value_or(1.0);
  cfg.psd = o->psd.value_or(true);
  // Block, maximum bandwidth and pre-averaging rows, like bandwidth above, keep their absence; the
  // strides below get numbers instead.
  cfg.block_rows = o->block_rows;
  cfg.max_bandwidth = o->max_bandwidth;
  cfg.preavg_rows = o->preavg_rows;
  cfg.noise_stride = o->noise_stride.value_or(1);
  cfg.iv_stride = o->iv_stride.value_or(20);
  return cfg;
}

Result<core::BocpdCfg> parse_bocpd_options(const Spec& spec) {
  const auto* o = spec.model.get_if<ModelKind::Bocpd>();
  if (!o) return Error::compute(std::string("not a bocpd spec"));
  core::BocpdCfg cfg;
  const std::string emission = o->emission.value_or("diag");
  if (emission == "gaussian") {
    cfg.emission = core::BocpdEmission::gaussian;
  } else if (emission == "diag") {
    cfg.emission = core::BocpdEmission::diag;
  } else if (emission == "robust") {
    cfg.emission = core::BocpdEmission::robust;
  } else {
    return Error::compute(fmt::format("unknown bocpd emission {}; expected \"gaussian\", \"diag\" or \"robust\"",
                       quoted(emission)));
  }
  // The default depends on the emission, so this has to follow the word check. Without
  // robust_beta, "robust" gets 0.1 and the others 0.0; a given value is kept whatever the
  // emission.
  cfg.robust_beta = o->robust_beta.value_or(cfg.emission == core::BocpdEmission::robust ? 0.1 : 0.0);
  cfg.min_periods = min_per_target(spec);
  cfg.n_features = spec.features.size();
  cfg.hazard = o->hazard.value_or(250.0);
  // Only the fact that a column was named enters the record, not its name. cfg.hazard is filled in
  // either way, with 250 if the spec gives none.
  cfg.hazard_from_row = o->hazard_col.has_value();
  // The prior mean, nu and scale may stay empty; only kappa gets a default.
  cfg.prior_mean = o->prior_mean;
  cfg.prior_kappa = o->prior_kappa.value_or(1.0);
  cfg.prior_nu = o->prior_nu;
  cfg.prior_scale = o->prior_scale;
  cfg.prune_below = o->prune_below.value_or(1e-6);
  cfg.max_run = o->max_run.value_or(10000);
  return cfg;
}

}  // namespace kestrune::spec
