/*
 * Pairs each plain options record with a compile-time table that binds its members to keys, so the
 * generic codec can read and write the record without code per kind. The specialisation of
 * OptionsTable supplies `fields`, which is what makes the RecordTraits in options_table.h apply to
 * the record. A member, its table entry and the entry's form must change together: a member
 * without an entry still compiles and still counts in ==, but the codec does not see it. The
 * records enforce no ranges and no relations between members.
 */
#pragma once
// Options records of the regression kinds: ew_ridge, lasso, kalman, huber,
// quantile and rls, each with its OptionsTable (spec/kinds/options_table.h
// says what they hold; the kinds' KindTraits rows are in
// spec/kinds/kind_traits.h). Included where one of these records is read; a
// visit over every kind includes spec/options.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "spec/kinds/options_table.h"

namespace kestrune::spec {

// `ew_ridge`: the exponentially weighted ridge regression.
struct EwRidgeOptions {
  // A list here, where huber, quantile and rls hold a single number under the same key.
  std::optional<NumberList> ridge;
  // An absent key and an empty list stay distinct: the first leaves the optional empty, the second
  // holds a vector of size zero.
  std::optional<std::vector<FeatureSet>> feature_sets;
  bool standardize = false;
  bool ridge_decay = false;
  // The type lets rows differ in length; nothing in the record makes them rectangular.
  std::optional<std::vector<std::vector<double>>> coef_prior;
  std::optional<double> session_shrink;
  std::optional<ClockSpan> long_halflife;
  std::optional<ClockSpan> solve_every;
  // The 32-bit counts in these records go through form::Count32 and the 64-bit ones through
  // form::Count; change a member's width and its form together.
  std::optional<std::uint32_t> max_rows_between_solves;
  std::optional<std::uint64_t> gram_block_rows;
  // Since this is no optional, a record read without the key equals one that spells out own_rows.
  TargetGaps target_gaps = TargetGaps::own_rows;
  // The three window members are independent as far as the record goes: window_every or
  // window_budget can be set while window is empty.
  std::optional<ClockSpan> window;
  std::optional<std::uint64_t> window_every;
  std::optional<WindowBudget> window_budget;
  // Memberwise, so an empty optional differs from one holding any value, and a NaN in a double
  // makes a record unequal even to itself.
  bool operator==(const EwRidgeOptions&) const = default;
};
// The primary template is declared without a body, so lacking this specialisation the requires
// clause on RecordTraits fails for the record.
template <>
struct OptionsTable<EwRidgeOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::EwRidge";
  // The helper follows the member's type: optional_field for a std::optional, default_field for a
  // plain member with an initialiser. No entry is required, so a record with no keys is accepted
  // and equals EwRidgeOptions{}.
  static constexpr auto fields = std::tuple{
      optional_field<form::NumberList>(&EwRidgeOptions::ridge, "ridge"),
      optional_field<form::FeatureSets>(&EwRidgeOptions::feature_sets, "feature_sets"),
      default_field<form::Boolean>(&EwRidgeOptions::standardize, "standardize"),
      default_field<form::Boolean>(&EwRidgeOptions::ridge_decay, "ridge_decay"),
      optional_field<form::PlainNumberRows>(&EwRidgeOptions::coef_prior, "coef_prior"),
      optional_field<form::PlainNumber>(&EwRidgeOptions::session_shrink, "session_shrink"),
      optional_field<form::ClockSpan>(&EwRidgeOptions::long_halflife, "long_halflife"),
      optional_field<form::ClockSpan>(&EwRidgeOptions::solve_every, "solve_every"),
      optional_field<form::Count32>(&EwRidgeOptions::max_rows_between_solves, "max_rows_between_solves"),
      optional_field<form::Count>(&EwRidgeOptions::gram_block_rows, "gram_block_rows"),
      default_field<form::TargetGaps>(&EwRidgeOptions::target_gaps, "target_gaps"),
      optional_field<form::ClockSpan>(&EwRidgeOptions::window, "window"),
      optional_field<form::Count>(&EwRidgeOptions::window_every, "window_every"),
      optional_field<form::WindowBudget>(&EwRidgeOptions::window_budget, "window_budget")};
};

// `lasso`: lasso / elastic net along a path of penalties.
struct LassoOptions {
  // Not an optional, so a record built in code starts with an empty path, which looks the same as
  // a path given as an empty list.
  std::vector<double> lasso_path;
  std::optional<double> l1_ratio;
  std::optional<ClockSpan> select_halflife;
  std::optional<ClockSpan> solve_every;
  std::optional<std::uint32_t> max_rows_between_solves;
  // Left empty when not given: the record stores no fallback, so code that uses the value has to
  // choose one.
  std::optional<std::uint32_t> max_cd_iters;
  std::optional<double> cd_tol;
  TargetGaps target_gaps = TargetGaps::own_rows;
  std::optional<ClockSpan> window;
  std::optional<std::uint64_t> window_every;
  std::optional<WindowBudget> window_budget;
  bool operator==(const LassoOptions&) const = default;
};
template <>
struct OptionsTable<LassoOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Lasso";
  // lasso_path is the one required key, so a record with no keys is refused here, though ew_ridge,
  // huber and rls accept it.
  static constexpr auto fields = std::tuple{
      required_field<form::PlainNumberList>(&LassoOptions::lasso_path, "lasso_path"),
      optional_field<form::PlainNumber>(&LassoOptions::l1_ratio, "l1_ratio"),
      optional_field<form::ClockSpan>(&LassoOptions::select_halflife, "select_halflife"),
      optional_field<form::ClockSpan>(&LassoOptions::solve_every, "solve_every"),
      optional_field<form::Count32>(&LassoOptions::max_rows_between_solves, "max_rows_between_solves"),
      optional_field<form::Count32>(&LassoOptions::max_cd_iters, "max_cd_iters"),
      optional_field<form::PlainNumber>(&LassoOptions::cd_tol, "cd_tol"),
      default_field<form::TargetGaps>(&LassoOptions::target_gaps, "target_gaps"),
      optional_field<form::ClockSpan>(&LassoOptions::window, "window"),
      optional_field<form::Count>(&LassoOptions::window_every, "window_every"),
      optional_field<form::WindowBudget>(&LassoOptions::window_budget, "window_budget")};
};

// `kalman`: regression with Kalman-filtered coefficients.
struct KalmanOptions {
  // The braces give a record built in code a defined value; they are no default for the key, which
  // the table marks as required.
  ClockSpanList coef_halflife{};
  // The C++ type does not show the form: this vector of doubles goes through SpecNumberList, while
  // lasso_path, of the same type, goes through PlainNumberList.
  std::optional<std::vector<double>> q;
  std::optional<double> obs_var;
  std::optional<double> p0;
  bool share_p = false;
  std::optional<ClockSpanList> revert_halflife;
  // On unless switched off, the reverse of ew_ridge, huber and quantile: leaving the key out gives
  // true here and false there.
  bool standardize = true;
  bool operator==(const KalmanOptions&) const = default;
};
template <>
struct OptionsTable<KalmanOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Kalman";
  static constexpr auto fields = std::tuple{
      required_field<form::ClockSpanList>(&KalmanOptions::coef_halflife, "coef_halflife"),
      optional_field<form::SpecNumberList>(&KalmanOptions::q, "q"),
      optional_field<form::PlainNumber>(&KalmanOptions::obs_var, "obs_var"),
      optional_field<form::PlainNumber>(&KalmanOptions::p0, "p0"),
      default_field<form::Boolean>(&KalmanOptions::share_p, "share_p"),
      optional_field<form::ClockSpanList>(&KalmanOptions::revert_halflife, "revert_halflife"),
      default_field<form::Boolean>(&KalmanOptions::standardize, "standardize")};
};

// `huber`: robust regression, Huber loss.
struct HuberOptions {
  // Read through SpecNumber, while ridge below uses PlainNumber, although both members are
  // optional doubles.
  std::optional<double> huber_delta;
  std::optional<double> ridge;
  bool standardize = false;
  std::optional<ClockSpan> solve_every;
  std::optional<std::uint32_t> max_rows_between_solves;
  bool operator==(const HuberOptions&) const = default;
};
template <>
struct OptionsTable<HuberOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Huber";
  static constexpr auto fields = std::tuple{
      optional_field<form::SpecNumber>(&HuberOptions::huber_delta, "huber_delta"),
      optional_field<form::PlainNumber>(&HuberOptions::ridge, "ridge"),
      default_field<form::Boolean>(&HuberOptions::standardize, "standardize"),
      optional_field<form::ClockSpan>(&HuberOptions::solve_every, "solve_every"),
      optional_field<form::Count32>(&HuberOptions::max_rows_between_solves, "max_rows_between_solves")};
};

// `quantile`: robust regression, quantile loss.
struct QuantileOptions {
  // Starts at 0.0 in a record built in code, which must then set it; a record read by the codec
  // has its value from the required key.
  double quantile{};
  std::optional<double> ridge;
  bool standardize = false;
  std::optional<ClockSpan> solve_every;
  std::optional<std::uint32_t> max_rows_between_solves;
  std::optional<double> quantile_eps;
  bool operator==(const QuantileOptions&) const = default;
};
template <>
struct OptionsTable<QuantileOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Quantile";
  static constexpr auto fields = std::tuple{
      required_field<form::PlainNumber>(&QuantileOptions::quantile, "quantile"),
      optional_field<form::PlainNumber>(&QuantileOptions::ridge, "ridge"),
      default_field<form::Boolean>(&QuantileOptions::standardize, "standardize"),
      optional_field<form::ClockSpan>(&QuantileOptions::solve_every, "solve_every"),
      optional_field<form::Count32>(&QuantileOptions::max_rows_between_solves, "max_rows_between_solves"),
      optional_field<form::PlainNumber>(&QuantileOptions::quantile_eps, "quantile_eps")};
};

// `rls`: recursive least squares.
struct RlsOptions {
  std::optional<double> ridge;
  // Same type and form as coef_prior in ew_ridge, so both kinds take the prior in the same written
  // shape.
  std::optional<std::vector<std::vector<double>>> coef_prior;
  bool operator==(const RlsOptions&) const = default;
};
template <>
struct OptionsTable<RlsOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Rls";
  static constexpr auto fields = std::tuple{
      optional_field<form::PlainNumber>(&RlsOptions::ridge, "ridge"),
      optional_field<form::PlainNumberRows>(&RlsOptions::coef_prior, "coef_prior")};
};

}  // namespace kestrune::spec
