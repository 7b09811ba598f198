/*
 * Holds one record whose options are all optional, and the table that ties each member to its key
 * and form. A default-built record has nothing set, so a reader must test an option before using
 * its value and supply any fallback itself. The table takes pointers to the record's members and
 * so has to follow it.
 */
#pragma once
// The options record of the marginal kind, with its OptionsTable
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

// `marginal`: per feature and target moments.
struct MarginalOptions {
  // An empty list that was given is not the same as no list: the two compare unequal.
  std::optional<std::vector<std::uint64_t>> lags;
  std::optional<std::string> serial_rule;
  std::optional<std::vector<std::uint64_t>> cross_lags;
  std::optional<std::uint64_t> bins;
  std::optional<std::string> bin_rule;
  std::optional<std::uint64_t> bin_warm_rows;
  // One inner vector per row of edges; the type lets rows differ in length or be empty.
  std::optional<std::vector<std::vector<double>>> bin_edges;
  std::optional<double> bin_budget;
  std::optional<Shards> shards;
  std::optional<ClockSpan> window;
  std::optional<std::uint64_t> window_every;
  std::optional<WindowBudget> window_budget;
  std::optional<bool> window_lags;
  std::optional<std::string> feature_moments;
  bool operator==(const MarginalOptions&) const = default;
};
template <>
struct OptionsTable<MarginalOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Marginal";
  // The entries for window, window_every and window_budget omit WhenAbsent::leave_out, as they do
  // in the ew_cov and ew_class tables, while window_lags passes it like the rest. Copying a
  // neighbouring entry for a new option therefore also copies a choice about how its absence is
  // treated.
  static constexpr auto fields = std::tuple{
      optional_field<form::CountList>(&MarginalOptions::lags, "lags", WhenAbsent::leave_out),
      optional_field<form::Text>(&MarginalOptions::serial_rule, "serial_rule", WhenAbsent::leave_out),
      optional_field<form::CountList>(&MarginalOptions::cross_lags, "cross_lags", WhenAbsent::leave_out),
      optional_field<form::Count>(&MarginalOptions::bins, "bins", WhenAbsent::leave_out),
      optional_field<form::Text>(&MarginalOptions::bin_rule, "bin_rule", WhenAbsent::leave_out),
      optional_field<form::Count>(&MarginalOptions::bin_warm_rows, "bin_warm_rows", WhenAbsent::leave_out),
      optional_field<form::PlainNumberRows>(&MarginalOptions::bin_edges, "bin_edges", WhenAbsent::leave_out),
      optional_field<form::SpecNumber>(&MarginalOptions::bin_budget, "bin_budget", WhenAbsent::leave_out),
      optional_field<form::Shards>(&MarginalOptions::shards, "shards", WhenAbsent::leave_out),
      optional_field<form::ClockSpan>(&MarginalOptions::window, "window"),
      optional_field<form::Count>(&MarginalOptions::window_every, "window_every"),
      optional_field<form::WindowBudget>(&MarginalOptions::window_budget, "window_budget"),
      optional_field<form::Boolean>(&MarginalOptions::window_lags, "window_lags", WhenAbsent::leave_out),
      optional_field<form::Text>(&MarginalOptions::feature_moments, "feature_moments", WhenAbsent::leave_out)};
};

}  // namespace kestrune::spec
