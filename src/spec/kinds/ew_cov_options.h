#pragma once
// The options record of the ew_cov kind, with its OptionsTable and KindTraits
// row (spec/kinds/kind_traits.h says what they hold). Included where the record
// is read; a visit over every kind includes spec/options.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "spec/kinds/kind_traits.h"

namespace kestrune::spec {

// `ew_cov`: exponentially weighted mean and covariance.
struct EwCovOptions {
  std::optional<std::vector<std::string>> stats;
  std::optional<double> precision_prior;
  std::optional<std::vector<double>> mahal_quantiles;
  std::optional<std::uint64_t> pca;
  std::optional<std::uint32_t> pca_every;
  std::optional<std::vector<std::uint64_t>> lags;
  std::optional<ClockSpan> window;
  std::optional<std::uint64_t> window_every;
  std::optional<WindowBudget> window_budget;
  bool operator==(const EwCovOptions&) const = default;
};
template <>
struct OptionsTable<EwCovOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::EwCov";
  static constexpr auto fields = std::tuple{
      optional_field<form::TextList>(&EwCovOptions::stats, "stats"),
      optional_field<form::PlainNumber>(&EwCovOptions::precision_prior, "precision_prior"),
      optional_field<form::PlainNumberList>(&EwCovOptions::mahal_quantiles, "mahal_quantiles"),
      optional_field<form::Count>(&EwCovOptions::pca, "pca"),
      optional_field<form::Count32>(&EwCovOptions::pca_every, "pca_every"),
      optional_field<form::CountList>(&EwCovOptions::lags, "lags"),
      optional_field<form::ClockSpan>(&EwCovOptions::window, "window"),
      optional_field<form::Count>(&EwCovOptions::window_every, "window_every"),
      optional_field<form::WindowBudget>(&EwCovOptions::window_budget, "window_budget")};
};
template <>
struct KindTraits<EwCovOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = true;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::ew_cov;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

}  // namespace kestrune::spec
