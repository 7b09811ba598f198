// corrchange: its options read into the model's configuration (the spec road
// runs the same reader), with the instance's decay for the scaler.
#include <string_view>

#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/kinds/detector_options.h"
#include "codec/unicode.h"
#include "core/detectors/corrchange.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::kinds {

// Checks run in a fixed order, and the first failure is returned: the kind word, a missing
// span_rows, options that do not fit the mode, then the norm word.
Result<core::CorrChangeCfg> read_config(const spec::Spec& spec, const spec::CorrChangeOptions& o) {
  using spec::corrchange_kind_error;
  using unicode::quoted;
  core::CorrChangeCfg cfg;
  const std::string word = o.kind.value_or("monitor");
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
  // span_rows has no default, and the reads of *o.span_rows further down rely on this return.
  if (!o.span_rows) {
    return Error::compute(fmt::format("corrchange: kind = {} needs `span_rows`, {}", quoted(word),
                       sequential ? "the rows of history each monitoring period is tested against"
                                  : "the rows per comparison block"));
  }

  // Options given to a mode they do not apply to, in a fixed order per mode.
  constexpr std::string_view kWindow = "\"window\"";
  const bool not_window = !window;
  // Each entry's condition is true when the option is set in a mode that does not take it. An
  // explicit norm of "l1" or reset of false passes in every mode, since it equals the default.
  const Status refusals[] = {
      corrchange_kind_error(window && o.bandwidth.has_value(), "bandwidth",
                            "\"monitor\" or \"sequential\"", word),
      corrchange_kind_error(not_window && o.n_perm.has_value(), "n_perm", kWindow, word),
      corrchange_kind_error(not_window && o.permute_every.has_value(), "permute_every", kWindow, word),
      corrchange_kind_error(not_window && o.perm_block.has_value(), "perm_block", kWindow, word),
      corrchange_kind_error(not_window && o.seed.has_value(), "seed", kWindow, word),
      corrchange_kind_error(not_window && o.norm.has_value() && *o.norm != "l1", "norm", kWindow, word),
      corrchange_kind_error(not_window && o.reset.value_or(false), "reset",
                            "\"window\" (a \"monitor\" span and a \"sequential\" cycle end at their "
                            "flag already)",
                            word),
      corrchange_kind_error(monitor && o.crit.has_value(), "crit",
                            "\"window\" or \"sequential\" (\"monitor\"'s is the Kolmogorov quantile)",
                            word),
      corrchange_kind_error(!sequential && o.monitor_rows.has_value(), "monitor_rows",
                            "\"sequential\"", word),
      corrchange_kind_error(!sequential && o.boundary_gamma.has_value(), "boundary_gamma",
                            "\"sequential\"", word),
  };
  // The array order decides which refusal is reported: a "monitor" spec with both seed and crit
  // set is refused for seed.
  for (const Status& r : refusals) KS_TRY(r);

  // Outside "window", any norm other than "l1" was already refused above, so the unknown-word
  // error below is reached only in that mode.
  const std::string norm = o.norm.value_or("l1");
  if (norm == "l1") {
    cfg.norm = core::ChangeNorm::l1;
  } else if (norm == "linf") {
    cfg.norm = core::ChangeNorm::l_inf;
  } else {
    return Error::compute(fmt::format("unknown corrchange norm {}; expected \"l1\" or \"linf\"", quoted(norm)));
  }

  cfg.n_features = spec.features.size();
  cfg.span_rows = *o.span_rows;
  cfg.alpha = o.alpha.value_or(0.05);
  cfg.scalar = o.scalar.value_or(false);
  cfg.alpha_adjust = o.alpha_adjust.value_or(spec::default_alpha_adjust());
  // The spec alone does not carry the instance's decay, so the reader leaves none and build puts
  // the real one in.
  cfg.decay = core::Decay::none();
  // Defaults are filled in whatever the mode: a "monitor" configuration also carries n_perm 200
  // and permute_every 50.
  cfg.n_perm = o.n_perm.value_or(200);
  cfg.permute_every = o.permute_every.value_or(50);
  cfg.perm_block = o.perm_block.value_or(1);
  cfg.seed = o.seed.value_or(0);
  cfg.reset = o.reset.value_or(false);
  // Under "sequential" the monitoring period defaults to the history length, so span_rows = 250
  // alone gives 250 here; the other modes get 0.
  cfg.monitor_rows = sequential ? o.monitor_rows.value_or(*o.span_rows) : 0;
  // Bandwidth, like crit below, gets no default here: an unset one is passed on unset.
  cfg.bandwidth = o.bandwidth;
  cfg.boundary_gamma = o.boundary_gamma.value_or(0.0);
  cfg.crit = o.crit;
  return cfg;
}

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::CorrChangeOptions& o) {
  KS_ASSIGN(core::CorrChangeCfg c, read_config(ctx.spec, o));
  // Must come before the core build, which takes the configuration by move; otherwise the model
  // would run with the reader's decay of none.
  c.decay = ctx.decay;
  // Not through built<>: g++ 12 sees the moved-from Error there as maybe
  // uninitialised for this model's layout.
  Result<core::CorrChange> r = core::CorrChange::build(std::move(c));
  if (!r.ok()) return std::move(r).error();
  return stream::LiveModel::of(std::move(r).value());
}

}  // namespace kestrune::bank::kinds
