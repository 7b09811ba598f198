#pragma once
// The one list of live model kinds, by name only: the kinds' models are
// declared here, not included, so that a builder (which makes an instance
// of its own kind) and the code that holds instances do not see every
// model. Everything that depends on the set of kinds is derived from the
// list: the live variant, the saved-state variant, the kind texts and the
// saved indexes (bank/kinds/live_kinds.h; the saved variant of the kind in
// row i is i + 1, after the bare accumulator). Saved files depend on the
// order: new kinds go at the end or replace their placeholder in place.
//
// A new kind, in order. Each place fails the build with one worded line
// naming the kind and the place (in brackets: where) when it is left out, or
// fails the named test. Until step 8, build the module alone
// (cmake --build build --target _kestrune): the C++ tests' kind table refuses
// a spec kind without its row from step 2 on.
//  1. Its options record with its OptionsTable, in the spec/kinds/*_options.h
//     of its model family (regression, learners, ew_cov, clusters, marginal,
//     detectors: the headers group kinds by what they model, not by output
//     layout); a new family's header is included by spec/options.h
//     [spec/options.h]. Its KindTraits row in spec/kinds/kind_traits.h, in its
//     family's group [spec/model_kind.cpp]; only the units that read the rows
//     see that header, so the row and the trait enums cost a small rebuild.
//     An option measured on the clock (a ClockSpan) also needs its kind's row
//     in spec/clock/clock_fields.cpp.
//                                [ClockFields.EveryClockSpanOptionHasItsRow]
//     Spec-level settings are the spec's, not the kind's: name no option
//     after a spec key (Spec::kKeys: halflife, lam, min_periods, weight, ...).
//     halflife/lam reach the builder as the decay instance it builds for
//     (BuildContext::decay; the spec's decay grid makes one model per
//     halflife), its row's `decay` says what the kind does without them, and
//     its options check refuses them where they mean nothing (see corrchange,
//     bocpd). min_periods reaches it as BuildContext::per_target (the row's
//     `min_periods` is the default); the rest it reads from BuildContext::spec
//     (features, targets, add_intercept, ...). A second horizon of the kind's
//     own is named by what it decays (long_halflife, coef_halflife). A kind
//     that reads only spec-level settings has a record with no fields.
//  2. Its row in the spec list, KESTRUNE_MODEL_KINDS in spec/kinds/kind_tag.h:
//     its type word and record. The reader, writer, tag and texts follow.
//  3. Its options check, check_options(spec, options).
//                                               [spec/check/check_kinds.cpp]
//  4. Its size bound, kind_needs(spec, options, dims, needs); a kind with
//     residuals has it from its KindTraits row.  [spec/check/size_bounds.cpp]
//  5. Its output layout, by its row's layout family.
//     - A kind sharing an existing family: that family's layout code must know
//       it (e.g. layout_ew_cov.cpp and ew_cov_stat_words in layout.cpp for the
//       ew_cov family).                 [OutputLayout.EveryKindLaysOutItsFields]
//     - A new family: its value in LayoutFamily (spec/kinds/kind_traits.h),
//       its case in output_layout [spec/layout/layout.cpp, -Werror=switch],
//       and its name in learner_layout_knows, with a branch in learner_layout
//       when output_layout sends it there [layout_learners.cpp].
//     A clusterer its cluster_values [layout_learners.cpp], a detector its
//     listed_values [layout_detectors.cpp], a coefficient table its rows
//     [output_index.cpp]. New readiness defaults and decay uses likewise
//     [check_helpers.cpp, decay_grid.cpp: -Werror=switch].
//  6. Its model in core, offering KindModel (bank/kinds/model_surface.h), and
//     its saved record (RecordTraits of what to_state gives) in its family's
//     record header (core/*/*_record.h or *_records.h). Its entry in that
//     header's KESTRUNE_*_RECORDS list keeps its record's code compiled once;
//     nothing checks it, leaving it out costs only build time.
//  7. Its place in the bank: four headers, edited together and then built
//     once (every unit that includes one of the first three also includes
//     the kind list, so a build between the edits compiles those units
//     twice):
//     - its model's header included in bank/kinds/live_kinds.h
//       [bank/kinds/kind_checks.cpp], and a new record family's header in
//       bank/kinds/model_state_record.h [model_state_record.h];
//     - its builder, build(ctx, options), declared in bank/kinds/builders.h
//       [bank/stream/build_models.cpp] and defined in bank/kinds/<kind>.cpp
//       (a declaration without a definition fails the module's link check,
//       tools/check_undefined.py). A kind whose row says reads_config: its
//       read_config in bank/kinds/detector_options.h, defined beside the
//       builder [build_models.cpp; the link check];
//     - its row in KESTRUNE_LIVE_KINDS below (its model, declared above, and
//       its saved variant's name)    [LiveModel::of, in the kind's builder].
//  8. The tests:
//     - its row in the C++ kind table, tests/support/kind_table.h (checked
//       against both lists at compile time), and in the tests' own per-kind
//       tables held to it by one_row_per_kind [model_kind_test.cpp,
//       json_kind_options_test.cpp: compile time] (a kind with no options:
//       no keys, and "there are no fields" for an unknown one);
//     - a spec of it in the tables that write every saved form
//       [json_state_readers_model_state_test.cpp (kModelTables, kSpecs),
//       model_state_record_test.cpp, spec_record_test.cpp: their tests fail,
//       naming the kind];
//     - its name at the end of the two literal order pins, the saved variants'
//       (ModelStateRecord.SavedVariantsKeepTheirOrder) and the module's
//       model_kinds() (test_model_kinds_in_fixed_order);
//     - its row in KIND_SPECS in tests/python/conftest.py, which every
//       invariance check walks [test_the_kind_table_has_a_row_per_kind], and
//       its seed in tools/spec_fuzz.py [test_seed_specs_are_valid].
// No dispatch names a kind.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include "bank/stream/live_model.h"

namespace kestrune::core {
// Their headers are included by bank/kinds/live_kinds.h.
struct EwRidge;
struct Rls;
struct Lasso;
struct Kalman;
struct Robust;
struct Ftrl;
struct EwCovModel;
struct Sgd;
struct Pa;
struct Holt;
struct KMeans;
struct Micro;
struct EwClass;
struct SeqTest;
struct Deco;
struct Rcov;
struct Hmm;
class CorrChange;
struct Bocpd;
namespace marginal {
struct Marginal;
}  // namespace marginal
}  // namespace kestrune::core

namespace kestrune::bank::kinds {

// A kind text as a template argument.
template <std::size_t N>
struct KindName {
  char text[N];
  constexpr KindName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// A kind whose model is not part of this build. A spec of such a kind
// refuses to build ("{kind}: not available in this build"), so no instance
// of it ever exists; its saved states are refused too.
template <KindName Name>
struct Unbuilt {
  static constexpr std::string_view kind{Name.text, sizeof(Name.text) - 1};
  bool operator==(const Unbuilt&) const = default;
};

template <class T>
inline constexpr bool is_unbuilt_v = false;
template <KindName Name>
inline constexpr bool is_unbuilt_v<Unbuilt<Name>> = true;

template <class... Row>
struct KindList {};

// A row: the kind's model and the name its saved variant carries.
template <class K, KindName SavedName>
struct Kind {};

// The live kinds in their fixed order, a row each: the kind's model and the
// name its saved variant carries. Rows of a macro, so that each row's check
// (bank/kinds/kind_checks.cpp) names its kind in its own message.
#define KESTRUNE_LIVE_KINDS(X)                                                                       \
  X(core::EwRidge, EwRidge) X(core::Rls, Rls) X(core::Lasso, Lasso) X(core::Kalman, Kalman)          \
  X(core::Robust, Robust) X(core::Ftrl, Ftrl) X(core::EwCovModel, EwCovModel) X(core::Sgd, Sgd)      \
  X(core::Pa, Pa) X(core::Holt, Holt) X(core::KMeans, KMeans) X(core::Micro, Micro)                  \
  X(core::EwClass, EwClass) X(core::SeqTest, SeqTest) X(core::marginal::Marginal, Marginal)          \
  X(core::Deco, Deco) X(core::Rcov, Rcov) X(core::Hmm, Hmm) X(core::CorrChange, CorrChange)          \
  X(core::Bocpd, Bocpd)

// The rows as a KindList (the leading void only takes the first comma).
template <class Void, class... Row>
using KindListAfter = KindList<Row...>;
#define KESTRUNE_LIVE_ROW_(Model, Saved) , Kind<Model, #Saved>
using LiveKinds = KindListAfter<void KESTRUNE_LIVE_KINDS(KESTRUNE_LIVE_ROW_)>;
#undef KESTRUNE_LIVE_ROW_

// ---- rows ------------------------------------------------------------------------

template <class List>
struct RowsOf;
template <class... K, KindName... SavedName>
struct RowsOf<KindList<Kind<K, SavedName>...>> {
  static constexpr std::size_t count = sizeof...(K);
  // The row of K; `count` when K has none.
  template <class T>
  static constexpr std::size_t index_of() {
    constexpr std::array<bool, count> hit{std::is_same_v<T, K>...};
    const auto at = std::find(hit.begin(), hit.end(), true);
    return static_cast<std::size_t>(at - hit.begin());
  }
  // The kind word of a placeholder row, empty for a built one (whose model
  // is not complete here).
  template <class T>
  static constexpr std::string_view placeholder_word() {
    if constexpr (is_unbuilt_v<T>) {
      return T::kind;
    } else {
      return {};
    }
  }
  static constexpr bool has_placeholder(std::string_view word) {
    return ((!placeholder_word<K>().empty() && placeholder_word<K>() == word) || ...);
  }
};

using Rows = RowsOf<LiveKinds>;
inline constexpr std::size_t kLiveKindCount = Rows::count;

// Whether a spec kind word names a placeholder (a kind not in this build).
constexpr bool is_placeholder_word(std::string_view word) { return Rows::has_placeholder(word); }

// A live kind's row in the list (its saved index less one).
template <class T>
  requires(Rows::index_of<T>() < Rows::count)
inline constexpr std::size_t kind_index_v = Rows::index_of<T>();

namespace live_detail {
template <class K>
struct Row {
  static_assert(Rows::index_of<K>() < Rows::count,
                "this model has no row in the live kind list: add the kind's row to "
                "bank/kinds/kind_list.h");
  static constexpr std::size_t value = Rows::index_of<K>();
};
}  // namespace live_detail

}  // namespace kestrune::bank::kinds
