#pragma once
// One model instance of a stream: a closed set of 20 kinds, each owning its
// model record behind a pointer (so the value stays small and moves never
// copy a record), dispatched by kind without virtual calls. Also the result
// of one learn or score call (`Prediction`) and the saved form of a model
// (`State` over `ModelState`).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/kernels/ewcov.h"
#include "core/cov/ewcov_model.h"
#include "core/regression/ewridge.h"
#include "core/regression/kalman.h"
#include "core/regression/lasso.h"
#include "core/regression/rls.h"
#include "core/regression/robust.h"
#include "core/kernels/stats.h"
#include "core/kernels/window.h"

namespace kestrune::bank {

// The kinds whose models are not part of this build yet. A spec of such a
// kind refuses to build ("{kind}: not available in this build"), so no
// instance of these ever exists; their saved states are refused too.
namespace unbuilt {
struct Ftrl { bool operator==(const Ftrl&) const = default; };
struct Sgd { bool operator==(const Sgd&) const = default; };
struct Pa { bool operator==(const Pa&) const = default; };
struct Holt { bool operator==(const Holt&) const = default; };
struct KMeans { bool operator==(const KMeans&) const = default; };
struct Micro { bool operator==(const Micro&) const = default; };
struct EwClass { bool operator==(const EwClass&) const = default; };
struct SeqTest { bool operator==(const SeqTest&) const = default; };
struct Marginal { bool operator==(const Marginal&) const = default; };
struct Deco { bool operator==(const Deco&) const = default; };
struct Rcov { bool operator==(const Rcov&) const = default; };
struct Hmm { bool operator==(const Hmm&) const = default; };
struct CorrChange { bool operator==(const CorrChange&) const = default; };
struct Bocpd { bool operator==(const Bocpd&) const = default; };
}  // namespace unbuilt

// The live kinds in their fixed order; the saved variant of kind i is i + 1.
enum class LiveKind : std::uint8_t {
  EwRidge, Rls, Lasso, Kalman, Robust, Ftrl, EwCovModel, Sgd, Pa, Holt, KMeans, Micro,
  EwClass, SeqTest, Marginal, Deco, Rcov, Hmm, CorrChange, Bocpd
};
inline constexpr std::size_t kLiveKindCount = 20;

// Kind texts of the saved variants, in ModelState order (the bare
// accumulator first).
inline constexpr std::array<std::string_view, kLiveKindCount + 1> kModelStateKindText = {
    "ew_cov_accumulator", "ew_ridge", "rls", "lasso", "kalman", "robust", "ftrl",
    "ew_cov", "sgd", "pa", "holt", "kmeans", "micro", "ew_class", "seqtest",
    "marginal", "deco", "rcov", "hmm", "corrchange", "bocpd"};
inline std::string_view kind_text(LiveKind k) {
  return kModelStateKindText[static_cast<std::size_t>(k) + 1];
}

// The saved model: the bare accumulator, then one variant per live kind.
using ModelState =
    std::variant<core::EwCov, core::EwRidge, core::Rls, core::Lasso, core::Kalman, core::Robust,
                 unbuilt::Ftrl, core::EwCovModel, unbuilt::Sgd, unbuilt::Pa, unbuilt::Holt,
                 unbuilt::KMeans, unbuilt::Micro, unbuilt::EwClass, unbuilt::SeqTest,
                 unbuilt::Marginal, unbuilt::Deco, unbuilt::Rcov, unbuilt::Hmm,
                 unbuilt::CorrChange, unbuilt::Bocpd>;

// One saved model. Saved fields in order: schema_version, model.
struct State {
  std::uint32_t schema_version = core::kModelStateSchema;
  ModelState model;
  bool operator==(const State&) const = default;
};

// What one learn or score call gives: one value per output slot (NaN where
// not ready), the lasso's selected penalties per target, and the instance's
// effective weight (before the row, for a learn). Reused from row to row.
struct Prediction {
  std::vector<double> values;
  std::optional<std::vector<double>> extra;
  double weight = 0.0;
};

class LiveModel {
 public:
  using Ptr = std::variant<
      std::unique_ptr<core::EwRidge>, std::unique_ptr<core::Rls>, std::unique_ptr<core::Lasso>,
      std::unique_ptr<core::Kalman>, std::unique_ptr<core::Robust>, std::unique_ptr<unbuilt::Ftrl>,
      std::unique_ptr<core::EwCovModel>, std::unique_ptr<unbuilt::Sgd>,
      std::unique_ptr<unbuilt::Pa>, std::unique_ptr<unbuilt::Holt>,
      std::unique_ptr<unbuilt::KMeans>, std::unique_ptr<unbuilt::Micro>,
      std::unique_ptr<unbuilt::EwClass>, std::unique_ptr<unbuilt::SeqTest>,
      std::unique_ptr<unbuilt::Marginal>, std::unique_ptr<unbuilt::Deco>,
      std::unique_ptr<unbuilt::Rcov>, std::unique_ptr<unbuilt::Hmm>,
      std::unique_ptr<unbuilt::CorrChange>, std::unique_ptr<unbuilt::Bocpd>>;

  template <class T>
  static LiveModel of(T model) {
    return LiveModel(Ptr(std::make_unique<T>(std::move(model))));
  }

  LiveKind kind() const { return static_cast<LiveKind>(p_.index()); }
  template <class T>
  T* get_if() {
    auto* p = std::get_if<std::unique_ptr<T>>(&p_);
    return p ? p->get() : nullptr;
  }
  template <class T>
  const T* get_if() const {
    auto* p = std::get_if<std::unique_ptr<T>>(&p_);
    return p ? p->get() : nullptr;
  }

  // Learns one row and fills `out` (the prediction made before the row for
  // the regression kinds). x: the features; y: one optional value per target.
  void learn(Prediction& out, std::span<const double> x, std::span<const std::optional<double>> y,
             double dt, double w);
  // Reads the model for one row without changing it.
  void score(Prediction& out, std::span<const double> x,
             std::span<const std::optional<double>> targets, double dt) const;
  // Coefficients, centres or class means by kind; absent for kinds without.
  std::optional<std::vector<std::vector<double>>> coef() const;
  // Kinds that keep a weight per target replace `buf` with them and answer
  // true; the others leave it alone and answer false.
  bool target_weights_into(std::vector<double>& buf) const;
  // The window ring's bookkeeping; absent without a window.
  std::optional<core::WindowForecast> window_held() const;
  // Mode 0 thin, 1 refuse, 2 none; enforced at once. Ignored without a window.
  void set_window_budget(std::uint64_t mode, double mib);
  double effective_weight() const;
  // A deep copy inside its saved variant, schema version 20.
  State to_state() const;
  // Rebuilds an instance from a saved one.
  static std::variant<LiveModel, core::StateError> from_state(const State& state);
  // Output slots per row.
  std::uint64_t output_width() const;
  // An independent copy (shared immutable caches aside).
  LiveModel deep_copy() const;

 private:
  explicit LiveModel(Ptr p) : p_(std::move(p)) {}
  Ptr p_;
};

// A pointer and the kind: moving an instance never touches its record.
static_assert(sizeof(LiveModel) <= 2 * sizeof(void*));

}  // namespace kestrune::bank
