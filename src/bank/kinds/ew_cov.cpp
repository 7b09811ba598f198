// ew_cov: its options and statistics read into the model's configuration.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/stream/build_models.h"
#include "codec/unicode.h"
#include "core/cov/ewcov_model.h"
#include "spec/kinds/ew_cov_options.h"
#include "spec/layout/layout.h"

namespace kestrune::bank::kinds {

// The ew_cov statistics a spec asks for ("mean", "std", "corr" when it gives
// none), or "unknown ew_cov statistic {}" for the first unknown word.
Result<std::vector<core::EwCovStat>> ew_cov_stats_of(const spec::Spec& spec) {
  const std::vector<std::string> words = spec::ew_cov_stat_words(spec);
  std::vector<core::EwCovStat> out;
  out.reserve(words.size());
  for (const std::string& w : words) {
    auto code = spec::ew_cov_stat_of_word(w);
    if (!code) return Error::compute(fmt::format("unknown ew_cov statistic {}", unicode::quoted(w)));
    out.push_back(*code);
  }
  return out;
}

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::EwCovOptions& o) {
  core::EwCovCfg c;
  c.decay = ctx.decay;
  c.n_features = ctx.spec.features.size();
  KS_ASSIGN(c.stats, ew_cov_stats_of(ctx.spec));
  c.precision_prior = o.precision_prior;
  c.mahal_quantiles = o.mahal_quantiles.value_or(std::vector<double>{});
  c.pca = o.pca.value_or(0);
  c.pca_every = o.pca_every.value_or(1);
  c.lags = o.lags.value_or(std::vector<std::uint64_t>{});
  const double first = first_target_min_periods(ctx.per_target);
  c.min_periods = first >= 2.0 ? first : 2.0;  // NaN too becomes 2
  c.window = units(o.window);
  c.window_every = o.window_every;
  return built<core::EwCovModel>(core::EwCovModel::build(c));
}

}  // namespace kestrune::bank::kinds
