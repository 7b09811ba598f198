/*
 * Generates the names of the output values by walking the statistics, then the quantile levels,
 * then the principal components. The walk hands each name to a callback as parts, and the list
 * version joins those parts into strings. A name's position is the index of its value, so the
 * order here must stay in step with EwCovModel::readout and the widths with
 * EwCovCfg::output_width.
 */
#include "core/cov/ew_cov_names.h"

#include <fmt/format.h>

#include "codec/number_text.h"

namespace kestrune::core {

// These words differ from the output prefixes for two statistics: partial_corr is written as pcorr
// and lag_corr as lagcorr.
std::string_view saved_word(EwCovStat stat) {
  switch (stat) {
    case EwCovStat::mean: return "mean";
    case EwCovStat::var: return "var";
    case EwCovStat::std: return "std";
    case EwCovStat::cov: return "cov";
    case EwCovStat::corr: return "corr";
    case EwCovStat::partial_corr: return "partial_corr";
    case EwCovStat::mahal: return "mahal";
    case EwCovStat::lag_corr: return "lag_corr";
  }
  return "";
}

void each_ew_cov_output_name(std::span<const std::string> features, std::span<const EwCovStat> stats,
                             std::span<const double> mahal_quantiles, std::uint64_t pca,
                             std::span<const std::uint64_t> lags,
                             const std::function<void(NameParts)>& name) {
  const std::size_t k = features.size();
  auto per_feature = [&](std::string_view prefix) {
    for (const std::string& f : features) name({prefix, "_", f});
  };
  auto per_pair = [&](std::string_view prefix) {
    for (std::size_t i = 0; i < k; ++i) {
      // Upper triangle, row by row: features a, b, c give a_b, a_c, b_c.
      for (std::size_t j = i + 1; j < k; ++j) name({prefix, "_", features[i], "_", features[j]});
    }
  };
  for (EwCovStat stat : stats) {
    switch (stat) {
      case EwCovStat::mean: per_feature("mean"); break;
      case EwCovStat::var: per_feature("var"); break;
      case EwCovStat::std: per_feature("std"); break;
      case EwCovStat::cov: per_pair("cov"); break;
      case EwCovStat::corr: per_pair("corr"); break;
      case EwCovStat::partial_corr: per_pair("pcorr"); break;
      case EwCovStat::mahal: name({"mahal"}); break;
      case EwCovStat::lag_corr:
        for (std::uint64_t lag : lags) {
          // The parts are views into this local string, so the callback must not keep them after
          // it returns.
          const std::string suffix = fmt::format("_l{}", lag);
          for (const std::string& fi : features) {
            for (const std::string& fj : features) name({"lagcorr_", fi, "_", fj, suffix});
          }
        }
        break;
    }
  }
  for (double q : mahal_quantiles) name({"mahal_q", codec::message_number(q)});
  // Components count from 0, and each adds its feature count plus 3 names.
  for (std::uint64_t c = 0; c < pca; ++c) {
    const std::string pc = fmt::format("pc{}", c);
    name({pc, "_var"});
    name({pc, "_share"});
    for (const std::string& f : features) name({pc, "_", f});
    name({pc, "_score"});
  }
}

std::vector<std::string> ew_cov_output_names(std::span<const std::string> features,
                                             std::span<const EwCovStat> stats,
                                             std::span<const double> mahal_quantiles,
                                             std::uint64_t pca,
                                             std::span<const std::uint64_t> lags) {
  std::vector<std::string> out;
  each_ew_cov_output_name(features, stats, mahal_quantiles, pca, lags, [&](NameParts parts) {
    // Joining copies the characters, so the result outlives the views.
    std::string& n = out.emplace_back();
    for (std::string_view p : parts) n += p;
  });
  return out;
}

}  // namespace kestrune::core
