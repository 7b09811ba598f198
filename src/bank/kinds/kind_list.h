#pragma once
// The one list of live model kinds. Everything that depends on the set of
// kinds is derived from it: the live variant, the saved-state variant, the
// kind texts and the saved indexes (the saved variant of the kind in row i
// is i + 1, after the bare accumulator). Saved files depend on the order:
// new kinds go at the end or replace their placeholder in place.
//
// A new kind costs: its model files in core (offering KindModel), its
// builder in bank/kinds/<kind>.cpp (a placeholder's is already declared in
// builders.h; a kind new to the spec declares it there too), its row here
// (its model and its saved variant's name), and its row in the kind table of
// the live model tests. No dispatch names a kind.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>

#include "bank/kinds/model_surface.h"
#include "core/clusters/kmeans.h"
#include "core/clusters/micro.h"
#include "core/cov/ewcov_model.h"
#include "core/detectors/deco.h"
#include "core/detectors/hmm.h"
#include "core/detectors/bocpd.h"
#include "core/detectors/corrchange.h"
#include "core/detectors/rcov.h"
#include "core/detectors/seqtest.h"
#include "core/kernels/ewcov.h"
#include "core/learners/ftrl.h"
#include "core/learners/holt.h"
#include "core/learners/pa.h"
#include "core/learners/sgd.h"
#include "core/learners/ew_class.h"
#include "core/marginal/marginal.h"
#include "core/regression/ewridge.h"
#include "core/regression/kalman.h"
#include "core/regression/lasso.h"
#include "core/regression/rls.h"
#include "core/regression/robust.h"

namespace kestrune::bank {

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

// The live kinds in their fixed order.
using LiveKinds = KindList<
    Kind<core::EwRidge, "EwRidge">, Kind<core::Rls, "Rls">, Kind<core::Lasso, "Lasso">,
    Kind<core::Kalman, "Kalman">, Kind<core::Robust, "Robust">, Kind<core::Ftrl, "Ftrl">,
    Kind<core::EwCovModel, "EwCovModel">, Kind<core::Sgd, "Sgd">, Kind<core::Pa, "Pa">,
    Kind<core::Holt, "Holt">, Kind<core::KMeans, "KMeans">, Kind<core::Micro, "Micro">,
    Kind<core::EwClass, "EwClass">, Kind<core::SeqTest, "SeqTest">,
    Kind<core::marginal::Marginal, "Marginal">, Kind<core::Deco, "Deco">, Kind<core::Rcov, "Rcov">,
    Kind<core::Hmm, "Hmm">, Kind<core::CorrChange, "CorrChange">, Kind<core::Bocpd, "Bocpd">>;

// ---- derived -------------------------------------------------------------------

// The saved form of a kind: what its to_state gives; a placeholder is its own.
template <class K>
struct SavedOf {
  using type = K;
};
template <KindModel K>
struct SavedOf<K> {
  using type = std::remove_cvref_t<decltype(std::declval<const K&>().to_state())>;
};

template <class List>
struct KindsOf;
template <class... K, KindName... SavedName>
struct KindsOf<KindList<Kind<K, SavedName>...>> {
  static_assert(((is_unbuilt_v<K> || KindModel<K>) && ...),
                "a listed kind must be a placeholder or offer the model surface");
  static constexpr std::size_t count = sizeof...(K);
  using Live = std::variant<std::unique_ptr<K>...>;
  using Saved = std::variant<core::EwCov, typename SavedOf<K>::type...>;
  static constexpr std::array<std::string_view, count + 1> saved_text{"ew_cov_accumulator",
                                                                      K::kind...};
  // The saved variants' names, the bare accumulator's first.
  static constexpr std::array<std::string_view, count + 1> saved_names{
      "EwCov", std::string_view{SavedName.text, sizeof(SavedName.text) - 1}...};
  template <class T>
  static constexpr std::size_t index_of() {
    constexpr std::array<bool, count> hit{std::is_same_v<T, K>...};
    const auto at = std::find(hit.begin(), hit.end(), true);
    return static_cast<std::size_t>(at - hit.begin());
  }
};

using Kinds = KindsOf<LiveKinds>;
inline constexpr std::size_t kLiveKindCount = Kinds::count;

// Kind texts of the saved variants, in ModelState order (the bare
// accumulator first).
inline constexpr auto kModelStateKindText = Kinds::saved_text;

// The saved model: the bare accumulator, then one variant per live kind.
using ModelState = Kinds::Saved;

// Whether a spec kind word names a placeholder (a kind not in this build).
template <class List>
struct PlaceholderWords;
template <class... K, KindName... SavedName>
struct PlaceholderWords<KindList<Kind<K, SavedName>...>> {
  static constexpr bool has(std::string_view word) { return ((is_unbuilt_v<K> && K::kind == word) || ...); }
};
constexpr bool is_placeholder_word(std::string_view word) {
  return PlaceholderWords<LiveKinds>::has(word);
}

// A live kind's row in the list (its saved index less one).
template <class T>
  requires(Kinds::index_of<T>() < Kinds::count)
inline constexpr std::size_t kind_index_v = Kinds::index_of<T>();

}  // namespace kestrune::bank
