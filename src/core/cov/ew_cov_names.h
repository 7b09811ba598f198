#pragma once
// The statistics an ew_cov model reports and the names of its output values,
// in the order its scoring step writes them.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::core {

// In their fixed order; the saved word of each is `saved_word`.
enum class EwCovStat : std::uint8_t { mean, var, std, cov, corr, partial_corr, mahal, lag_corr };

// "mean", "var", "std", "cov", "corr", "partial_corr", "mahal", "lag_corr".
std::string_view saved_word(EwCovStat stat);

// Per statistic, in `stats` order: one name per feature (mean_f, var_f, std_f),
// per feature pair i < j (cov_fi_fj, corr_..., pcorr_...), one "mahal", or per
// lag, i and j (i = j included) lagcorr_fi_fj_l{lag}. Then mahal_q{level} per
// quantile level (plain decimal digits), then per principal component c:
// pc{c}_var, pc{c}_share, pc{c}_{feature} per feature, pc{c}_score.
std::vector<std::string> ew_cov_output_names(std::span<const std::string> features,
                                             std::span<const EwCovStat> stats,
                                             std::span<const double> mahal_quantiles,
                                             std::uint64_t pca,
                                             std::span<const std::uint64_t> lags);

// The same names, each given to `name` as the parts it joins, without a
// string per name: for layouts of millions of names.
using NameParts = std::initializer_list<std::string_view>;
void each_ew_cov_output_name(std::span<const std::string> features, std::span<const EwCovStat> stats,
                             std::span<const double> mahal_quantiles, std::uint64_t pca,
                             std::span<const std::uint64_t> lags,
                             const std::function<void(NameParts)>& name);

}  // namespace kestrune::core
