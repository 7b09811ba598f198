#pragma once
// The live kinds complete: every kind's model, the live variant a LiveModel
// holds, the saved-state variant and a saved model (`State`), all derived
// from the list in bank/kinds/kind_list.h. Included only where the variant
// is visited or a saved model is built or read; everything else holds
// instances through bank/stream/live_model.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "bank/kinds/kind_list.h"
#include "bank/kinds/model_surface.h"
#include "bank/stream/live_model.h"
#include "core/clusters/kmeans.h"
#include "core/clusters/micro.h"
#include "core/cov/ewcov_model.h"
#include "core/detectors/bocpd.h"
#include "core/detectors/corrchange.h"
#include "core/detectors/deco.h"
#include "core/detectors/hmm.h"
#include "core/detectors/rcov.h"
#include "core/detectors/seqtest.h"
#include "core/kernels/ewcov.h"
#include "core/kernels/model_state.h"
#include "core/learners/ew_class.h"
#include "core/learners/ftrl.h"
#include "core/learners/holt.h"
#include "core/learners/pa.h"
#include "core/learners/sgd.h"
#include "core/marginal/marginal.h"
#include "core/regression/ewridge.h"
#include "core/regression/kalman.h"
#include "core/regression/lasso.h"
#include "core/regression/rls.h"
#include "core/regression/robust.h"

namespace kestrune::bank::kinds {

// The saved form of a kind: what its to_state gives; a placeholder is its own.
template <class K>
struct SavedOf {
  using type = K;
};
template <KindModel K>
struct SavedOf<K> {
  using type = std::remove_cvref_t<decltype(std::declval<const K&>().to_state())>;
};

// A row's model as the variants hold it. A model left incomplete here (its
// header not included) or without the model surface fails its row's check,
// made once in bank/kinds/kind_checks.cpp, and stands in as a placeholder in
// every unit, so that the check is the one error the build prints rather
// than the first of every use of the variants.
template <class K, KindName SavedName>
struct RowModel {
  static constexpr bool usable = is_unbuilt_v<K> || (live_detail::Complete<K> && KindModel<K>);
  using type = std::conditional_t<usable, K, Unbuilt<SavedName>>;
};

template <class List>
struct KindsOf;
template <class... K, KindName... SavedName>
struct KindsOf<KindList<Kind<K, SavedName>...>> : RowsOf<KindList<Kind<K, SavedName>...>> {
  static constexpr std::size_t count = sizeof...(K);
  // False when a row stands in (its check has failed): what names a kind by
  // its model then waits for the check instead of adding errors.
  static constexpr bool complete = (RowModel<K, SavedName>::usable && ...);
  using Live = std::variant<std::unique_ptr<typename RowModel<K, SavedName>::type>...>;
  using Saved = std::variant<core::EwCov, typename SavedOf<typename RowModel<K, SavedName>::type>::type...>;
  static constexpr std::array<std::string_view, count + 1> saved_text{
      "ew_cov_accumulator", RowModel<K, SavedName>::type::kind...};
  // The saved variants' names, the bare accumulator's first.
  static constexpr std::array<std::string_view, count + 1> saved_names{
      "EwCov", std::string_view{SavedName.text, sizeof(SavedName.text) - 1}...};
};

using Kinds = KindsOf<LiveKinds>;

// Kind texts of the saved variants, in ModelState order (the bare
// accumulator first).
inline constexpr auto kModelStateKindText = Kinds::saved_text;

// The saved model: the bare accumulator, then one variant per live kind.
using ModelState = Kinds::Saved;

// One saved model. Saved fields in order: schema_version, model.
struct State {
  std::uint32_t schema_version = core::kModelStateSchema;
  ModelState model;
  bool operator==(const State&) const = default;
};

namespace live_detail {
// Whether the live variant holds T's row as T (not as a stand-in).
template <class T, class Live>
inline constexpr bool kHeld = false;
template <class T, class... Alt>
inline constexpr bool kHeld<T, std::variant<Alt...>> = (std::is_same_v<std::unique_ptr<T>, Alt> || ...);

// The live variant in a LiveModel's storage.
template <class Any>
struct Access {
  static_assert(sizeof(Kinds::Live) <= sizeof(stream::LiveModel::storage_) &&
                alignof(Kinds::Live) <= alignof(stream::LiveModel));
  static Kinds::Live& live(stream::LiveModel& m) { return *std::launder(reinterpret_cast<Kinds::Live*>(m.storage_)); }
  static const Kinds::Live& live(const stream::LiveModel& m) {
    return *std::launder(reinterpret_cast<const Kinds::Live*>(m.storage_));
  }
  // Model is LiveModel or const LiveModel; the result is as const.
  template <class T, class Model>
  static auto get_if(Model& m) -> std::conditional_t<std::is_const_v<Model>, const T*, T*> {
    if constexpr (!Kinds::complete && !kHeld<T, Kinds::Live>) {
      return nullptr;  // T's row stands in: its check has failed
    } else {
      auto* p = std::get_if<std::unique_ptr<T>>(&live(m));
      return p ? p->get() : nullptr;
    }
  }
  template <class F>
  static decltype(auto) visit(const stream::LiveModel& m, F&& f) {
    return std::visit([&](const auto& ptr) -> decltype(auto) { return f(std::as_const(*ptr)); }, live(m));
  }
};
}  // namespace live_detail

}  // namespace kestrune::bank::kinds
