/*
 * Pairs five plain option structs with compile-time tables that describe them field by field. Each
 * table is an OptionsTable specialisation holding a name and a tuple whose entries join a pointer
 * to member, a key and a form, so code written once against the tables can reach the members of
 * whichever record it is given. The structs only store values and compare them; ranges and
 * combinations of options are not checked here. A struct has to be complete before its table,
 * because the table takes pointers to its members.
 */
#pragma once
// Options records of the online learners: ftrl, sgd, pa, holt and ew_class,
// each with its OptionsTable (spec/kinds/options_table.h says what they hold;
// the kinds' KindTraits rows are in spec/kinds/kind_traits.h). Included where
// one of these records is read; a visit over every kind includes
// spec/options.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "spec/kinds/options_table.h"

namespace kestrune::spec {

// `ftrl`: FTRL-proximal.
struct FtrlOptions {
  std::optional<double> alpha;
  std::optional<double> beta;
  std::optional<double> l1;
  std::optional<double> l2;
  // A plain bool rather than an optional, so the record cannot show whether false was given or is
  // just the initial value.
  bool strict_binary = false;
  std::optional<std::string> loss;
  // Compares member by member. An empty optional equals another empty one but differs from a set
  // value, so alpha left out and alpha given as 0.0 make unequal records. A NaN in a number makes
  // a record unequal even to its own copy.
  bool operator==(const FtrlOptions&) const = default;
};
template <>
struct OptionsTable<FtrlOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Ftrl";
  // A member added to the struct without an entry here still compiles and still counts in
  // operator==, but code that walks this tuple will not see it.
  static constexpr auto fields = std::tuple{
      optional_field<form::PlainNumber>(&FtrlOptions::alpha, "alpha"),
      optional_field<form::PlainNumber>(&FtrlOptions::beta, "beta"),
      optional_field<form::PlainNumber>(&FtrlOptions::l1, "l1"),
      optional_field<form::PlainNumber>(&FtrlOptions::l2, "l2"),
      default_field<form::Boolean>(&FtrlOptions::strict_binary, "strict_binary"),
      optional_field<form::Text>(&FtrlOptions::loss, "loss")};
};

// `sgd`: stochastic gradient descent.
struct SgdOptions {
  std::optional<std::string> loss;
  std::optional<double> huber_delta;
  std::optional<double> quantile;
  std::optional<double> eps;
  std::optional<double> learning_rate;
  std::optional<std::string> schedule;
  std::optional<double> power;
  std::optional<double> l2;
  std::optional<double> clip_gradient;
  bool scale_features = false;
  std::optional<NumberList> coef_min;
  std::optional<NumberList> coef_max;
  std::optional<double> coef_sum;
  bool operator==(const SgdOptions&) const = default;
};
template <>
struct OptionsTable<SgdOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Sgd";
  // The form is spelled out for each entry because the member type does not settle it: huber_delta
  // and clip_gradient are optional doubles just like quantile, yet they take SpecNumber and not
  // PlainNumber.
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&SgdOptions::loss, "loss"),
      optional_field<form::SpecNumber>(&SgdOptions::huber_delta, "huber_delta"),
      optional_field<form::PlainNumber>(&SgdOptions::quantile, "quantile"),
      optional_field<form::PlainNumber>(&SgdOptions::eps, "eps"),
      optional_field<form::PlainNumber>(&SgdOptions::learning_rate, "learning_rate"),
      optional_field<form::Text>(&SgdOptions::schedule, "schedule"),
      optional_field<form::PlainNumber>(&SgdOptions::power, "power"),
      optional_field<form::PlainNumber>(&SgdOptions::l2, "l2"),
      optional_field<form::SpecNumber>(&SgdOptions::clip_gradient, "clip_gradient"),
      default_field<form::Boolean>(&SgdOptions::scale_features, "scale_features"),
      optional_field<form::NumberList>(&SgdOptions::coef_min, "coef_min"),
      optional_field<form::NumberList>(&SgdOptions::coef_max, "coef_max"),
      optional_field<form::PlainNumber>(&SgdOptions::coef_sum, "coef_sum")};
};

// `pa`: passive-aggressive regression.
struct PaOptions {
  std::optional<std::string> mode;
  std::optional<double> c;
  std::optional<double> eps;
  std::optional<NumberList> coef_min;
  std::optional<NumberList> coef_max;
  std::optional<double> coef_sum;
  bool operator==(const PaOptions&) const = default;
};
template <>
struct OptionsTable<PaOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Pa";
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&PaOptions::mode, "mode"),
      optional_field<form::SpecNumber>(&PaOptions::c, "c"),
      optional_field<form::PlainNumber>(&PaOptions::eps, "eps"),
      optional_field<form::NumberList>(&PaOptions::coef_min, "coef_min"),
      optional_field<form::NumberList>(&PaOptions::coef_max, "coef_max"),
      optional_field<form::PlainNumber>(&PaOptions::coef_sum, "coef_sum")};
};

// `holt`: Holt level and trend smoother.
struct HoltOptions {
  // Tied to DecayUse::level_halflife in this kind's KindTraits row: when given, this span sets the
  // decay of a spec that has no halflife or lam.
  std::optional<ClockSpan> level_halflife;
  std::optional<ClockSpan> trend_halflife;
  // Has three states: unset, true and false. Test has_value() apart from the value, since an
  // optional holding false still converts to true in a condition.
  std::optional<bool> trend;
  bool operator==(const HoltOptions&) const = default;
};
template <>
struct OptionsTable<HoltOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Holt";
  static constexpr auto fields = std::tuple{
      optional_field<form::ClockSpan>(&HoltOptions::level_halflife, "level_halflife"),
      optional_field<form::ClockSpan>(&HoltOptions::trend_halflife, "trend_halflife"),
      optional_field<form::Boolean>(&HoltOptions::trend, "trend", WhenAbsent::leave_out)};
};

// `ew_class`: exponentially weighted Gaussian classifier.
struct EwClassOptions {
  // This list and precision_prior are not optionals, and both have required_field entries below. A
  // default-built record holds an empty list and 0.0, which the types cannot tell apart from given
  // values.
  std::vector<std::string> classes;
  std::optional<std::string> covariance;
  double precision_prior{};
  // The three window members go with window_option = true in this kind's KindTraits row, which the
  // other kinds in this header set to false; change the members and that flag together.
  std::optional<ClockSpan> window;
  std::optional<std::uint64_t> window_every;
  std::optional<WindowBudget> window_budget;
  bool operator==(const EwClassOptions&) const = default;
};
template <>
struct OptionsTable<EwClassOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::EwClass";
  static constexpr auto fields = std::tuple{
      required_field<form::TextList>(&EwClassOptions::classes, "classes"),
      optional_field<form::Text>(&EwClassOptions::covariance, "covariance"),
      required_field<form::PlainNumber>(&EwClassOptions::precision_prior, "precision_prior"),
      optional_field<form::ClockSpan>(&EwClassOptions::window, "window"),
      optional_field<form::Count>(&EwClassOptions::window_every, "window_every"),
      optional_field<form::WindowBudget>(&EwClassOptions::window_budget, "window_budget")};
};

}  // namespace kestrune::spec
