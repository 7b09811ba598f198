#pragma once
// Options records of the 21 model kinds. Each record is a plain struct; its
// OptionsTable lists the options in declaration order (the order of the
// array form, of the key list in "unknown field" messages and of writing),
// and the generic record reader and writer walk that table. Unknown keys are
// refused.
//
// Beside each record stands its kind's KindTraits row: what the spec side
// knows of the kind beyond its options. Every operation that differs by kind
// reads these rows (or visits the options with one overload per record), so
// a kind without its row does not compile. The kind's type word and its
// place in the kind order come from the list in model_kind.h; its model
// builder is bank::kinds::build(ctx, options), one overload per record.
//
// Members: a required option holds its value; an option that may be left out
// but refuses null holds its value with the left-out value as initialiser;
// every other option is a std::optional, empty when absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/record.h"
#include "codec/result.h"
#include "spec/forms/option_forms.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec {

// Specialised below for each kind's options record: its name as messages
// give it ("struct variant ModelKind::EwRidge") and its fields.
template <class Rec>
struct OptionsTable;

struct Spec;

// The default readiness threshold (`min_periods`) of a kind, per target:
// none (0), its terms (the features, plus the intercept when added), the
// features plus one, three, or one row.
enum class MinPeriods : std::uint8_t { none, terms, features_and_one, three, one };
// Which output layout a kind's fields follow: per target and slot (the
// residual kinds), ew_cov's statistics, the effective weight alone, the
// classifier's class and probabilities, the clusterers' own per-row values
// (layout_learners.cpp lists them per kind), or a detector's.
enum class LayoutFamily : std::uint8_t { residual, ew_cov, weight, classes, clusters, detector };
// What a kind does without halflife/lam: refuse (one is required), run
// undecayed, or decay by holt's level_halflife when given.
enum class DecayUse : std::uint8_t { required, none_by_default, level_halflife };
// The rows of a kind's target-by-term coefficient table: none, the spec's
// targets by their terms, its targets by level and trend, or the clusters,
// classes or states by the features.
enum class CoefRows : std::uint8_t { none, terms, level_trend, clusters, classes, states };

// Specialised beside each options record. Members:
//   target_less    the filler takes its targets from the features (or its own
//                  column options); it learns from no target
//   residuals      its predictions leave a residual per row
//   window_option  it has `window`/`window_every`/`window_budget`
//   reports_coefs  it reports coefficients (coef_every applies)
//   reads_config   a detector whose options become its model configuration
//                  by a reader beside its model builder, which the spec
//                  check runs after `check`
//   min_periods, layout, decay, coef_rows  as the enums above
//   check          its options checked against the spec (check_kinds.cpp)
template <class Rec>
struct KindTraits;

}  // namespace kestrune::spec

// Every options table is the record declaration the generic codec reads.
namespace kestrune::codec {
template <class Rec>
  requires requires { spec::OptionsTable<Rec>::fields; }
struct RecordTraits<Rec> : spec::OptionsTable<Rec> {
  // Options name every key they know, wherever they are read.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
};
}  // namespace kestrune::codec

namespace kestrune::spec {

using codec::default_field;
using codec::optional_field;
using codec::required_field;
using codec::WhenAbsent;

// `ew_ridge`: the exponentially weighted ridge regression.
struct EwRidgeOptions {
  std::optional<NumberList> ridge;
  std::optional<std::vector<FeatureSet>> feature_sets;
  bool standardize = false;
  bool ridge_decay = false;
  std::optional<std::vector<std::vector<double>>> coef_prior;
  std::optional<double> session_shrink;
  std::optional<ClockSpan> long_halflife;
  std::optional<ClockSpan> solve_every;
  std::optional<std::uint32_t> max_rows_between_solves;
  std::optional<std::uint64_t> gram_block_rows;
  TargetGaps target_gaps = TargetGaps::own_rows;
  std::optional<ClockSpan> window;
  std::optional<std::uint64_t> window_every;
  std::optional<WindowBudget> window_budget;
  bool operator==(const EwRidgeOptions&) const = default;
};
template <>
struct OptionsTable<EwRidgeOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::EwRidge";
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
template <>
struct KindTraits<EwRidgeOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = true;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const EwRidgeOptions& o);
};

// `lasso`: lasso / elastic net along a path of penalties.
struct LassoOptions {
  std::vector<double> lasso_path;
  std::optional<double> l1_ratio;
  std::optional<ClockSpan> select_halflife;
  std::optional<ClockSpan> solve_every;
  std::optional<std::uint32_t> max_rows_between_solves;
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
template <>
struct KindTraits<LassoOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = true;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const LassoOptions& o);
};

// `kalman`: regression with Kalman-filtered coefficients.
struct KalmanOptions {
  ClockSpanList coef_halflife{};
  std::optional<std::vector<double>> q;
  std::optional<double> obs_var;
  std::optional<double> p0;
  bool share_p = false;
  std::optional<ClockSpanList> revert_halflife;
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
template <>
struct KindTraits<KalmanOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const KalmanOptions& o);
};

// `huber`: robust regression, Huber loss.
struct HuberOptions {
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
template <>
struct KindTraits<HuberOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const HuberOptions& o);
};

// `quantile`: robust regression, quantile loss.
struct QuantileOptions {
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
template <>
struct KindTraits<QuantileOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const QuantileOptions& o);
};

// `ftrl`: FTRL-proximal.
struct FtrlOptions {
  std::optional<double> alpha;
  std::optional<double> beta;
  std::optional<double> l1;
  std::optional<double> l2;
  bool strict_binary = false;
  std::optional<std::string> loss;
  bool operator==(const FtrlOptions&) const = default;
};
template <>
struct OptionsTable<FtrlOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Ftrl";
  static constexpr auto fields = std::tuple{
      optional_field<form::PlainNumber>(&FtrlOptions::alpha, "alpha"),
      optional_field<form::PlainNumber>(&FtrlOptions::beta, "beta"),
      optional_field<form::PlainNumber>(&FtrlOptions::l1, "l1"),
      optional_field<form::PlainNumber>(&FtrlOptions::l2, "l2"),
      default_field<form::Boolean>(&FtrlOptions::strict_binary, "strict_binary"),
      optional_field<form::Text>(&FtrlOptions::loss, "loss")};
};
template <>
struct KindTraits<FtrlOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const FtrlOptions& o);
};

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
  static Status check(const Spec& spec, const EwCovOptions& o);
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
template <>
struct KindTraits<SgdOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const SgdOptions& o);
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
template <>
struct KindTraits<PaOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const PaOptions& o);
};

// `holt`: Holt level and trend smoother.
struct HoltOptions {
  std::optional<ClockSpan> level_halflife;
  std::optional<ClockSpan> trend_halflife;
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
template <>
struct KindTraits<HoltOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::level_halflife;
  static constexpr CoefRows coef_rows = CoefRows::level_trend;
  static Status check(const Spec& spec, const HoltOptions& o);
};

// `rls`: recursive least squares.
struct RlsOptions {
  std::optional<double> ridge;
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
template <>
struct KindTraits<RlsOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
  static Status check(const Spec& spec, const RlsOptions& o);
};

// `kmeans`: streaming k-means.
struct KMeansOptions {
  std::uint64_t k{};
  std::optional<std::uint64_t> warm_rows;
  std::optional<std::string> seed_rule;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint32_t> update_every;
  std::optional<double> split_merge;
  std::optional<std::uint32_t> split_merge_every;
  std::optional<double> dead_frac;
  std::optional<bool> standardize;
  std::optional<double> scale_floor;
  bool operator==(const KMeansOptions&) const = default;
};
template <>
struct OptionsTable<KMeansOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::KMeans";
  static constexpr auto fields = std::tuple{
      required_field<form::Count>(&KMeansOptions::k, "k"),
      optional_field<form::Count>(&KMeansOptions::warm_rows, "warm_rows"),
      optional_field<form::Text>(&KMeansOptions::seed_rule, "seed_rule"),
      optional_field<form::Count64>(&KMeansOptions::seed, "seed"),
      optional_field<form::Count32>(&KMeansOptions::update_every, "update_every"),
      optional_field<form::PlainNumber>(&KMeansOptions::split_merge, "split_merge"),
      optional_field<form::Count32>(&KMeansOptions::split_merge_every, "split_merge_every"),
      optional_field<form::PlainNumber>(&KMeansOptions::dead_frac, "dead_frac"),
      optional_field<form::Boolean>(&KMeansOptions::standardize, "standardize"),
      optional_field<form::PlainNumber>(&KMeansOptions::scale_floor, "scale_floor")};
};
template <>
struct KindTraits<KMeansOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::clusters;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::clusters;
  static Status check(const Spec& spec, const KMeansOptions& o);
};

// `micro`: micro-clusters linked into macro-clusters.
struct MicroOptions {
  double eps{};
  std::optional<double> beta_mu;
  std::optional<std::uint64_t> max_clusters;
  std::optional<std::uint32_t> prune_every;
  std::optional<double> macro_link;
  std::optional<bool> standardize;
  std::optional<double> scale_floor;
  bool operator==(const MicroOptions&) const = default;
};
template <>
struct OptionsTable<MicroOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Micro";
  static constexpr auto fields = std::tuple{
      required_field<form::PlainNumber>(&MicroOptions::eps, "eps"),
      optional_field<form::PlainNumber>(&MicroOptions::beta_mu, "beta_mu"),
      optional_field<form::Count>(&MicroOptions::max_clusters, "max_clusters"),
      optional_field<form::Count32>(&MicroOptions::prune_every, "prune_every"),
      optional_field<form::PlainNumber>(&MicroOptions::macro_link, "macro_link"),
      optional_field<form::Boolean>(&MicroOptions::standardize, "standardize"),
      optional_field<form::PlainNumber>(&MicroOptions::scale_floor, "scale_floor")};
};
template <>
struct KindTraits<MicroOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::clusters;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const MicroOptions& o);
};

// `ew_class`: exponentially weighted Gaussian classifier.
struct EwClassOptions {
  std::vector<std::string> classes;
  std::optional<std::string> covariance;
  double precision_prior{};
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
template <>
struct KindTraits<EwClassOptions> {
  static constexpr bool target_less = false, residuals = false, window_option = true;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::classes;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::classes;
  static Status check(const Spec& spec, const EwClassOptions& o);
};

// `seqtest`: sequential test.
struct SeqTestOptions {
  std::optional<std::string> a;
  std::optional<std::string> b;
  std::optional<std::string> a_suffix;
  std::optional<std::string> b_suffix;
  bool operator==(const SeqTestOptions&) const = default;
};
template <>
struct OptionsTable<SeqTestOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::SeqTest";
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&SeqTestOptions::a, "a"),
      optional_field<form::Text>(&SeqTestOptions::b, "b"),
      optional_field<form::Text>(&SeqTestOptions::a_suffix, "a_suffix"),
      optional_field<form::Text>(&SeqTestOptions::b_suffix, "b_suffix")};
};
template <>
struct KindTraits<SeqTestOptions> {
  static constexpr bool target_less = false, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const SeqTestOptions& o);
};

// `marginal`: per feature and target moments.
struct MarginalOptions {
  std::optional<std::vector<std::uint64_t>> lags;
  std::optional<std::string> serial_rule;
  std::optional<std::vector<std::uint64_t>> cross_lags;
  std::optional<std::uint64_t> bins;
  std::optional<std::string> bin_rule;
  std::optional<std::uint64_t> bin_warm_rows;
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
template <>
struct KindTraits<MarginalOptions> {
  static constexpr bool target_less = false, residuals = false, window_option = true;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::three;
  static constexpr LayoutFamily layout = LayoutFamily::weight;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const MarginalOptions& o);
};

// `deco`: dynamic equicorrelation.
struct DecoOptions {
  std::optional<std::string> dynamics;
  std::optional<double> alpha;
  std::optional<double> beta;
  std::optional<std::vector<FeatureSet>> blocks;
  bool operator==(const DecoOptions&) const = default;
};
template <>
struct OptionsTable<DecoOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Deco";
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&DecoOptions::dynamics, "dynamics"),
      optional_field<form::PlainNumber>(&DecoOptions::alpha, "alpha"),
      optional_field<form::PlainNumber>(&DecoOptions::beta, "beta"),
      optional_field<form::FeatureSets>(&DecoOptions::blocks, "blocks")};
};
template <>
struct KindTraits<DecoOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::three;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const DecoOptions& o);
};

// `rcov`: realised covariance.
struct RcovOptions {
  std::optional<std::string> kind;
  std::optional<std::string> kernel;
  std::optional<std::uint64_t> bandwidth;
  std::optional<std::uint64_t> jitter;
  std::optional<double> theta;
  std::optional<bool> psd;
  std::optional<std::uint64_t> block_rows;
  std::optional<std::uint64_t> max_bandwidth;
  std::optional<std::uint64_t> preavg_rows;
  std::optional<std::uint64_t> noise_stride;
  std::optional<std::uint64_t> iv_stride;
  bool operator==(const RcovOptions&) const = default;
};
template <>
struct OptionsTable<RcovOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Rcov";
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&RcovOptions::kind, "kind"),
      optional_field<form::Text>(&RcovOptions::kernel, "kernel"),
      optional_field<form::Count>(&RcovOptions::bandwidth, "bandwidth"),
      optional_field<form::Count>(&RcovOptions::jitter, "jitter"),
      optional_field<form::PlainNumber>(&RcovOptions::theta, "theta"),
      optional_field<form::Boolean>(&RcovOptions::psd, "psd"),
      optional_field<form::Count>(&RcovOptions::block_rows, "block_rows"),
      optional_field<form::Count>(&RcovOptions::max_bandwidth, "max_bandwidth"),
      optional_field<form::Count>(&RcovOptions::preavg_rows, "preavg_rows"),
      optional_field<form::Count>(&RcovOptions::noise_stride, "noise_stride"),
      optional_field<form::Count>(&RcovOptions::iv_stride, "iv_stride")};
};
template <>
struct KindTraits<RcovOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::weight;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const RcovOptions& o);
};

// `hmm`: Gaussian hidden Markov model.
struct HmmOptions {
  std::uint64_t k{};
  std::optional<std::string> covariance;
  double precision_prior{};
  std::optional<bool> learn;
  std::optional<double> transition_prior;
  std::optional<std::vector<double>> transition;
  std::optional<std::vector<double>> means;
  std::optional<std::vector<double>> covs;
  std::optional<std::uint64_t> warm_rows;
  std::optional<std::string> seed_rule;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> exog_tvtp;
  std::optional<std::vector<std::vector<double>>> tvtp_coef;
  bool operator==(const HmmOptions&) const = default;
};
template <>
struct OptionsTable<HmmOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Hmm";
  static constexpr auto fields = std::tuple{
      required_field<form::Count>(&HmmOptions::k, "k"),
      optional_field<form::Text>(&HmmOptions::covariance, "covariance"),
      required_field<form::PlainNumber>(&HmmOptions::precision_prior, "precision_prior"),
      optional_field<form::Boolean>(&HmmOptions::learn, "learn"),
      optional_field<form::PlainNumber>(&HmmOptions::transition_prior, "transition_prior"),
      optional_field<form::PlainNumberList>(&HmmOptions::transition, "transition"),
      optional_field<form::PlainNumberList>(&HmmOptions::means, "means"),
      optional_field<form::PlainNumberList>(&HmmOptions::covs, "covs"),
      optional_field<form::Count>(&HmmOptions::warm_rows, "warm_rows"),
      optional_field<form::Text>(&HmmOptions::seed_rule, "seed_rule"),
      optional_field<form::Count64>(&HmmOptions::seed, "seed"),
      optional_field<form::Text>(&HmmOptions::exog_tvtp, "exog_tvtp"),
      optional_field<form::PlainNumberRows>(&HmmOptions::tvtp_coef, "tvtp_coef")};
};
template <>
struct KindTraits<HmmOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::states;
  static Status check(const Spec& spec, const HmmOptions& o);
};

// `corrchange`: test for a change in correlations.
struct CorrChangeOptions {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> span_rows;
  std::optional<double> alpha;
  std::optional<std::string> alpha_adjust;
  std::optional<std::uint64_t> bandwidth;
  std::optional<bool> scalar;
  std::optional<double> crit;
  std::optional<std::uint64_t> n_perm;
  std::optional<std::uint64_t> permute_every;
  std::optional<std::uint64_t> perm_block;
  std::optional<std::string> norm;
  std::optional<std::uint64_t> seed;
  std::optional<bool> reset;
  std::optional<std::uint64_t> monitor_rows;
  std::optional<double> boundary_gamma;
  bool operator==(const CorrChangeOptions&) const = default;
};
template <>
struct OptionsTable<CorrChangeOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::CorrChange";
  static constexpr auto fields = std::tuple{
      optional_field<form::Text>(&CorrChangeOptions::kind, "kind"),
      optional_field<form::Count>(&CorrChangeOptions::span_rows, "span_rows"),
      optional_field<form::PlainNumber>(&CorrChangeOptions::alpha, "alpha"),
      optional_field<form::Text>(&CorrChangeOptions::alpha_adjust, "alpha_adjust"),
      optional_field<form::Count>(&CorrChangeOptions::bandwidth, "bandwidth"),
      optional_field<form::Boolean>(&CorrChangeOptions::scalar, "scalar"),
      optional_field<form::PlainNumber>(&CorrChangeOptions::crit, "crit"),
      optional_field<form::Count>(&CorrChangeOptions::n_perm, "n_perm"),
      optional_field<form::Count>(&CorrChangeOptions::permute_every, "permute_every"),
      optional_field<form::Count>(&CorrChangeOptions::perm_block, "perm_block"),
      optional_field<form::Text>(&CorrChangeOptions::norm, "norm"),
      optional_field<form::Count64>(&CorrChangeOptions::seed, "seed"),
      optional_field<form::Boolean>(&CorrChangeOptions::reset, "reset"),
      optional_field<form::Count>(&CorrChangeOptions::monitor_rows, "monitor_rows"),
      optional_field<form::PlainNumber>(&CorrChangeOptions::boundary_gamma, "boundary_gamma")};
};
template <>
struct KindTraits<CorrChangeOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const CorrChangeOptions& o);
};

// `bocpd`: Bayesian change-point detection.
struct BocpdOptions {
  std::optional<double> hazard;
  std::optional<std::string> hazard_col;
  std::optional<std::string> emission;
  std::optional<std::vector<double>> prior_mean;
  std::optional<double> prior_kappa;
  std::optional<double> prior_nu;
  std::optional<std::vector<double>> prior_scale;
  std::optional<double> robust_beta;
  std::optional<double> prune_below;
  std::optional<std::uint64_t> max_run;
  bool operator==(const BocpdOptions&) const = default;
};
template <>
struct OptionsTable<BocpdOptions> {
  static constexpr std::string_view name = "struct variant ModelKind::Bocpd";
  static constexpr auto fields = std::tuple{
      optional_field<form::PlainNumber>(&BocpdOptions::hazard, "hazard"),
      optional_field<form::Text>(&BocpdOptions::hazard_col, "hazard_col"),
      optional_field<form::Text>(&BocpdOptions::emission, "emission"),
      optional_field<form::PlainNumberList>(&BocpdOptions::prior_mean, "prior_mean"),
      optional_field<form::PlainNumber>(&BocpdOptions::prior_kappa, "prior_kappa"),
      optional_field<form::PlainNumber>(&BocpdOptions::prior_nu, "prior_nu"),
      optional_field<form::PlainNumberList>(&BocpdOptions::prior_scale, "prior_scale"),
      optional_field<form::PlainNumber>(&BocpdOptions::robust_beta, "robust_beta"),
      optional_field<form::PlainNumber>(&BocpdOptions::prune_below, "prune_below"),
      optional_field<form::Count>(&BocpdOptions::max_run, "max_run")};
};
template <>
struct KindTraits<BocpdOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::one;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
  static Status check(const Spec& spec, const BocpdOptions& o);
};
}  // namespace kestrune::spec
