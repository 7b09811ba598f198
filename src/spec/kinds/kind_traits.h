#pragma once
// What every kind's options record declares beside it: its OptionsTable (the
// options in declaration order, which the generic record reader and writer
// walk; the order of the array form, of the key list in "unknown field"
// messages and of writing) and its KindTraits row (what the spec side knows
// of the kind beyond its options). The records themselves live in one header
// per family (spec/kinds/*_options.h); spec/options.h joins them in the
// kinds' order.
//
// Members of a record: a required option holds its value; an option that may
// be left out but refuses null holds its value with the left-out value as
// initialiser; every other option is a std::optional, empty when absent.
// Unknown keys are refused.
#include <cstdint>
#include <string_view>

#include "codec/record.h"
#include "codec/result.h"
#include "spec/forms/option_forms.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec {

// Specialised beside each options record: its name as messages give it
// ("struct variant EwRidgeOptions") and its fields.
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
//                  check runs after the kind's own check
//   min_periods, layout, decay, coef_rows  as the enums above
// The kind's own options check is its check_options overload in
// spec/check/check_kinds.cpp.
template <class Rec>
struct KindTraits;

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

}  // namespace kestrune::spec
