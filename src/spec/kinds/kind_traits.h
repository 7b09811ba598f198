#pragma once
// What the spec side knows of each kind beyond its options: its KindTraits
// row, one per options record, grouped as the records' family headers group
// them, and the enums the rows are made of. Only the code that reads the rows
// (the facts table, the checks, the layouts, the model builders' dispatch)
// includes this header, so that a row or a new enum value (a new output layout
// family, say) rebuilds those units alone, not every unit that sees an options
// record.
#include <cstdint>

#include "spec/kinds/kind_tag.h"

namespace kestrune::spec {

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

// Specialised below for each options record. Members:
//   target_less    the filler takes its targets from the features (or its own
//                  column options); it learns from no target
//   residuals      its predictions leave a residual per row
//   window_option  it has `window`/`window_every`/`window_budget`
//   reports_coefs  it reports coefficients (coef_every applies)
//   reads_config   a detector whose options become its model configuration
//                  by a reader beside its model builder, which the spec
//                  check runs after the kind's own check
//   min_periods, layout, decay, coef_rows  as the enums above
// The kind's own options check is its check_options overload in
// spec/check/check_kinds.cpp.
//
// A record without its row gets this one, which the facts table's unit
// (spec/model_kind.cpp) refuses in one worded line; its values only keep the
// code that reads rows from failing meanwhile (a plain residual kind asks for
// nothing more).
template <class Rec>
struct KindTraits {
  static constexpr bool no_row = true;
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

// The records, complete in spec/kinds/*_options.h; a row needs only the name.
#define KESTRUNE_KIND_RECORD_(word, Name) struct Name##Options;
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_RECORD_)
#undef KESTRUNE_KIND_RECORD_

// The row of a plain regression: one residual and one coefficient per term
// for each target, no window, a decay required. Kinds that are just that
// take it whole.
struct RegressionKindTraits {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
};

// ---- The regression kinds (spec/kinds/regression_options.h).

template <>
struct KindTraits<EwRidgeOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = true;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
};

template <>
struct KindTraits<LassoOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = true;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::terms;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::terms;
};

template <>
struct KindTraits<KalmanOptions> : RegressionKindTraits {};

template <>
struct KindTraits<HuberOptions> : RegressionKindTraits {};

template <>
struct KindTraits<QuantileOptions> : RegressionKindTraits {};

template <>
struct KindTraits<RlsOptions> : RegressionKindTraits {};

// ---- The online learners (spec/kinds/learners_options.h).

template <>
struct KindTraits<FtrlOptions> : RegressionKindTraits {};

template <>
struct KindTraits<SgdOptions> : RegressionKindTraits {};

template <>
struct KindTraits<PaOptions> : RegressionKindTraits {};

template <>
struct KindTraits<HoltOptions> {
  static constexpr bool target_less = false, residuals = true, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::residual;
  static constexpr DecayUse decay = DecayUse::level_halflife;
  static constexpr CoefRows coef_rows = CoefRows::level_trend;
};

template <>
struct KindTraits<EwClassOptions> {
  static constexpr bool target_less = false, residuals = false, window_option = true;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::classes;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::classes;
};

// ---- ew_cov (spec/kinds/ew_cov_options.h).

template <>
struct KindTraits<EwCovOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = true;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::ew_cov;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

// ---- The clusterers (spec/kinds/clusters_options.h).

template <>
struct KindTraits<KMeansOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::clusters;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::clusters;
};

template <>
struct KindTraits<MicroOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::features_and_one;
  static constexpr LayoutFamily layout = LayoutFamily::clusters;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

// ---- marginal (spec/kinds/marginal_options.h).

template <>
struct KindTraits<MarginalOptions> {
  static constexpr bool target_less = false, residuals = false, window_option = true;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::three;
  static constexpr LayoutFamily layout = LayoutFamily::weight;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

// ---- The detectors (spec/kinds/detectors_options.h).

template <>
struct KindTraits<SeqTestOptions> {
  static constexpr bool target_less = false, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = false;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

template <>
struct KindTraits<DecoOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::three;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

template <>
struct KindTraits<RcovOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::weight;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

template <>
struct KindTraits<HmmOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = true, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::required;
  static constexpr CoefRows coef_rows = CoefRows::states;
};

template <>
struct KindTraits<CorrChangeOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::none;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

template <>
struct KindTraits<BocpdOptions> {
  static constexpr bool target_less = true, residuals = false, window_option = false;
  static constexpr bool reports_coefs = false, reads_config = true;
  static constexpr MinPeriods min_periods = MinPeriods::one;
  static constexpr LayoutFamily layout = LayoutFamily::detector;
  static constexpr DecayUse decay = DecayUse::none_by_default;
  static constexpr CoefRows coef_rows = CoefRows::none;
};

// A kind's KindTraits row as a value, for code that holds only the tag.
struct KindFacts {
  bool target_less, residuals, window_option, reports_coefs, reads_config;
  MinPeriods min_periods;
  LayoutFamily layout;
  DecayUse decay;
  CoefRows coef_rows;
};
const KindFacts& kind_facts(ModelKindTag tag);

}  // namespace kestrune::spec
