// Output layout of ew_cov: the model's own value names, each paired with a
// description of the value, repeated per decay instance.
#include <string>
#include <vector>

#include "core/cov/ew_cov_names.h"
#include "spec/layout.h"

namespace kestrune::spec {

namespace {

struct ValueDescription {
  std::string kind;
  std::vector<std::string> columns;
  std::optional<double> quantile;
  std::optional<std::uint64_t> lag;
};

}  // namespace

// Builds one description per value first, then joins them by position to the names made in core,
// and repeats the result for each decay instance. The descriptions must therefore be pushed in
// exactly the order the names come in.
std::vector<OutputField> ew_cov_layout(const Spec& spec, std::span<const DecayInstance> decays) {
  const auto* o = spec.model.get_if<ModelKind::EwCov>();
  if (!o) throw LayoutInvariantError("ew_cov layout of another kind");
  const std::vector<std::string>& features = spec.features;
  const std::size_t k = features.size();
  const std::vector<std::string> words = ew_cov_stat_words(spec);
  const std::vector<double> levels = o->mahal_quantiles.value_or(std::vector<double>{});
  const std::vector<std::uint64_t> lags = o->lags.value_or(std::vector<std::uint64_t>{});
  const std::uint64_t n_pc = o->pca.value_or(0);

  std::vector<core::EwCovStat> stats;
  std::vector<ValueDescription> desc;
  for (const std::string& word : words) {
    const auto stat = ew_cov_stat_of_word(word);
    if (!stat) throw LayoutInvariantError("unknown ew_cov statistic in a checked spec");
    // Collected in the order of the words, which is what the names are later made from, so names
    // and descriptions follow the same sequence.
    stats.push_back(*stat);
    switch (*stat) {
      case core::EwCovStat::mean:
      case core::EwCovStat::var:
      case core::EwCovStat::std:
        for (const std::string& f : features) desc.push_back({word, {f}, {}, {}});
        break;
      case core::EwCovStat::cov:
      case core::EwCovStat::corr:
      case core::EwCovStat::partial_corr:
        // Each unordered pair once, without the diagonal: features a, b, c give (a,b), (a,c),
        // (b,c). A single feature gives no values.
        for (std::size_t i = 0; i < k; ++i) {
          for (std::size_t j = i + 1; j < k; ++j) desc.push_back({word, {features[i], features[j]}, {}, {}});
        }
        break;
      case core::EwCovStat::mahal:
        desc.push_back({word, features, {}, {}});
        break;
      case core::EwCovStat::lag_corr:
        // A lagged correlation depends on which feature is the lagged one, so the pairs are
        // ordered and include a feature with itself: 2 features and 2 lags make 2 * 2 * 2 = 8
        // values.
        for (std::uint64_t lag : lags) {
          for (const std::string& fi : features) {
            for (const std::string& fj : features) desc.push_back({word, {fi, fj}, {}, lag});
          }
        }
        break;
    }
  }
  // Levels and components follow all the statistic words and hang on their options alone; an
  // absent option adds nothing.
  for (double q : levels) desc.push_back({"mahal_q", features, q, {}});
  // Each component keeps its values together: with 2 features it takes 5 places, the variance, the
  // share, two loadings and the score.
  for (std::uint64_t c = 0; c < n_pc; ++c) {
    desc.push_back({"pc_var", features, {}, {}});
    desc.push_back({"pc_share", features, {}, {}});
    for (const std::string& f : features) desc.push_back({"pc_loading", {f}, {}, {}});
    desc.push_back({"pc_score", features, {}, {}});
  }

  const std::vector<std::string> names = core::ew_cov_output_names(features, stats, levels, n_pc, lags);
  // Compares the counts only. Two values swapped in just one of the lists would pass and carry
  // each other's description, so change the order in both places together.
  if (names.size() != desc.size()) throw LayoutInvariantError("ew_cov names and values disagree");
  const std::uint64_t n = names.size();

  std::vector<OutputField> out;
  // The extra one per decay instance is its n_eff field.
  out.reserve(decays.size() * (n + 1));
  for (std::uint64_t d = 0; d < decays.size(); ++d) {
    const DecayInstance& dec = decays[d];
    for (std::uint64_t i = 0; i < n; ++i) {
      OutputField f;
      f.field = names[i] + dec.label;
      f.kind = desc[i].kind;
      f.columns = desc[i].columns;
      f.quantile = desc[i].quantile;
      f.lag = desc[i].lag;
      set_decay(f, dec);
      // Model values are numbered through all decay instances: with n = 3, value 2 of decay 1 has
      // position 1 * 3 + 2 = 5. The n_eff field below is no model value and counts by decay alone.
      out.push_back(std::move(f.with_source(OutputSource::of(OutputSource::Kind::ModelF64, d * n + i))));
    }
    out.push_back(instance_field("n_eff", dec, OutputSource::of(OutputSource::Kind::NEff, d)));
  }
  return out;
}

}  // namespace kestrune::spec
