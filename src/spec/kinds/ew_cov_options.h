#pragma once
// The options record of the ew_cov kind, with its OptionsTable
// (spec/kinds/options_table.h says what it holds; the kind's KindTraits row
// is in spec/kinds/kind_traits.h). Included where the record is read; a visit
// over every kind includes spec/options.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "spec/kinds/options_table.h"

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

}  // namespace kestrune::spec
