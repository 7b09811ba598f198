// ew_ridge: its options read into the model's configuration.
#include "bank/kinds/common.h"
#include "core/regression/ewridge.h"
#include "spec/clock/clock_lengths.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::bank::kinds {

// Builds a ridge model from the settings linear_cfg takes from the context, with the kind's own
// options laid over them. Feature sets arrive as column names and leave as positions in
// spec.features.
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::EwRidgeOptions& o) {
  const spec::Spec& spec = ctx.spec;
  auto c = linear_cfg<core::EwRidgeCfg>(ctx);
  // A scalar and a list both end up as a vector; with neither, it holds the single penalty 1e-6.
  c.ridge = o.ridge ? spec::scalar_or_list_to_vec(*o.ridge) : std::vector<double>{1e-6};
  if (o.feature_sets) {
    for (const spec::FeatureSet& fs : *o.feature_sets) {
      core::RidgeFeatureSet set;
      set.name = fs.name;
      for (const std::string& col : fs.columns) {
        // With features a, b, c, a set listing c, a gives indices 2, 0: the set's own order is
        // kept.
        std::size_t j = 0;
        while (j < spec.features.size() && spec.features[j] != col) ++j;
        if (j == spec.features.size())
          core::invariant_breach("spec was already validated: a feature set column is no feature");
        set.indices.push_back(j);
      }
      c.feature_sets.push_back(std::move(set));
    }
  }
  c.standardize = o.standardize;
  c.ridge_decay = o.ridge_decay;
  c.coef_prior = o.coef_prior;
  c.session_shrink = o.session_shrink;
  c.long_halflife = units(o.long_halflife);
  // By default one row per coefficient: 3 features and an intercept give 4.
  c.min_periods = spec.min_periods
                      ? spec::min_per_target(spec)
                      : static_cast<double>(spec.features.size() + (spec.add_intercept ? 1 : 0));
  set_cadence(c, o, ctx.decay);
  c.gram_block_rows = o.gram_block_rows.value_or(0);
  c.target_gaps = gaps_of(o.target_gaps);
  c.window = units(o.window);
  c.window_every = o.window_every;
  KS_ASSIGN(core::EwRidge m, core::EwRidge::build(c));
  // Set on the built model, so it must come before the move into the LiveModel.
  m.set_keep_factor(spec.emit_error_inflation);
  return stream::LiveModel::of(std::move(m));
}

}  // namespace kestrune::bank::kinds
