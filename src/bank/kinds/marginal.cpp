// marginal: its options read into the model's configuration. The shard
// count and the window budget are not configuration: the stream applies
// them (the budget after every build and restore).
#include "bank/kinds/common.h"
#include "core/marginal/marginal.h"
#include "spec/kinds/marginal_options.h"

namespace kestrune::bank::kinds {

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::MarginalOptions& o) {
  namespace km = core::marginal;
  km::MarginalCfg c;
  c.n_features = ctx.spec.features.size();
  c.n_targets = ctx.spec.targets.size();
  c.decay = ctx.decay;
  c.min_periods = ctx.per_target;
  c.lags = o.lags.value_or(std::vector<std::uint64_t>{});
  c.cross_lags = o.cross_lags;
  if (o.serial_rule) {
    KS_ASSIGN(c.serial_rule, km::parse_serial_rule(*o.serial_rule));
  }
  // The rule word is read even without bins: an unknown word is refused.
  km::BinRule rule = km::BinRule::quantile;
  if (o.bin_rule) {
    KS_ASSIGN(rule, km::parse_bin_rule(*o.bin_rule));
  }
  if (o.bins || o.bin_edges) {
    km::BinCfg b;
    b.n_bins = o.bins.value_or(16);
    b.edges = o.bin_edges;
    b.rule = rule;
    b.warm_rows = o.bin_warm_rows.value_or(1000);
    b.budget_mib = o.bin_budget;
    c.bins = std::move(b);
  }
  if (o.feature_moments) {
    KS_ASSIGN(c.feature_moments, km::parse_feature_moments(*o.feature_moments));
  }
  c.window = units(o.window);
  c.window_every = o.window_every;
  return built<km::Marginal>(km::Marginal::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
