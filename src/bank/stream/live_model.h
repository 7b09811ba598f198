#pragma once
// One model instance of a stream: one of the live kinds of the kind list,
// each owning its model record behind a pointer (so the value stays small
// and moves never copy a record), dispatched by one std::visit per
// operation, without virtual calls. Also the result of one learn or score
// call (`Prediction`).
//
// The live variant is complete only where it is visited: this header names
// no kind, bank/kinds/kind_list.h adds the rows (enough to make an
// instance), bank/kinds/live_kinds.h the models themselves, the variant,
// and the saved form of a model (`State`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/window.h"
#include "pool/iface.h"

namespace kestrune::bank::run {
struct PairRow;  // bank/run/closed.h
struct RcovRow;
}  // namespace kestrune::bank::run

namespace kestrune::bank::kinds {
// One saved model (bank/kinds/live_kinds.h).
struct State;

namespace live_detail {
// A live kind's row in the kind list (bank/kinds/kind_list.h).
template <class K>
struct Row;
// The live variant inside a LiveModel (bank/kinds/live_kinds.h).
template <class Any>
struct Access;
template <class T>
concept Complete = requires { sizeof(T); };
}  // namespace live_detail
}  // namespace kestrune::bank::kinds

namespace kestrune::bank::stream {

class LiveModel;

// What one learn or score call gives: one value per output slot (NaN where
// not ready), the lasso's selected penalties per target, and the instance's
// effective weight (before the row, for a learn). Reused from row to row.
struct Prediction {
  std::vector<double> values;
  std::optional<std::vector<double>> extra;
  double weight = 0.0;
};

// The feature and target counts a model's configuration was built for, and
// the decay the spec gave it; a kind without one has none.
struct ModelShape {
  std::optional<std::uint64_t> features;
  std::optional<std::uint64_t> targets;
  std::optional<core::Decay> decay;
  bool operator==(const ModelShape&) const = default;
};

class LiveModel {
 public:
  // A model of a listed kind, owned from now on.
  // (Taken by reference: a model is large, and each move of it costs.)
  template <class T>
  static LiveModel of(T&& model) {
    using M = std::remove_cvref_t<T>;
    static_assert(kinds::live_detail::Complete<kinds::live_detail::Row<M>>,
                  "LiveModel::of needs the kind list: include bank/kinds/kind_list.h");
    return LiveModel(kinds::live_detail::Row<M>::value, new M(std::forward<T>(model)));
  }

  LiveModel(LiveModel&& other) noexcept;
  LiveModel& operator=(LiveModel&& other) noexcept;
  ~LiveModel();

  // The kind's row in the kind list, and its text.
  std::size_t kind() const;
  std::string_view kind_text() const;
  template <class T>
  bool is() const {
    return get_if<T>() != nullptr;
  }
  template <class T>
  T* get_if() {
    static_assert(kinds::live_detail::Complete<kinds::live_detail::Access<T>>,
                  "LiveModel::get_if reads the live variant: include bank/kinds/live_kinds.h");
    return kinds::live_detail::Access<T>::template get_if<T>(*this);
  }
  template <class T>
  const T* get_if() const {
    static_assert(kinds::live_detail::Complete<kinds::live_detail::Access<T>>,
                  "LiveModel::get_if reads the live variant: include bank/kinds/live_kinds.h");
    return kinds::live_detail::Access<T>::template get_if<T>(*this);
  }
  // Calls `f` with the model record (a placeholder kind's too), for readouts
  // that probe the record's optional parts themselves.
  template <class F>
  decltype(auto) visit(F&& f) const {
    static_assert(kinds::live_detail::Complete<kinds::live_detail::Access<F>>,
                  "LiveModel::visit reads the live variant: include bank/kinds/live_kinds.h");
    return kinds::live_detail::Access<F>::visit(*this, std::forward<F>(f));
  }

  // Learns one row and fills `out` (the prediction made before the row for
  // the regression kinds). x: the features; y: one optional value per target.
  void learn(Prediction& out, std::span<const double> x, std::span<const std::optional<double>> y,
             double dt, double w);
  // The same with the row's decay factor already taken (under the stream's
  // decay): a model of that decay does not take it again.
  void learn(Prediction& out, std::span<const double> x, std::span<const std::optional<double>> y,
             const core::DecayStep& step, double w);
  // Reads the model for one row without changing it.
  void score(Prediction& out, std::span<const double> x,
             std::span<const std::optional<double>> targets, double dt) const;
  // Coefficients, centres or class means by kind; absent for kinds without.
  std::optional<std::vector<std::vector<double>>> coef() const;
  // The same lists end to end into `out` (replaced); false, `out` empty,
  // when absent. Kinds that keep their lists as they report them, or write
  // them in place (sgd), allocate nothing once `out` has its size.
  bool coef_into(std::vector<double>& out) const;
  // Kinds that keep a weight per target replace `buf` with them and answer
  // true; the others leave it alone and answer false.
  bool target_weights_into(std::vector<double>& buf) const;
  // Whether the kind keeps a weight per target (target_weights_into can answer true).
  bool has_target_weights() const;
  // The window ring's bookkeeping; absent without a window.
  std::optional<core::WindowForecast> window_held() const;
  // Its budget and next snapshot's bytes alone, without copying the ring.
  std::optional<core::WindowBound> window_bound() const;
  // Mode 0 thin, 1 refuse, 2 none; enforced at once. Ignored without a window.
  void set_window_budget(std::uint64_t mode, double mib);
  double effective_weight() const;
  // A deep copy inside its saved variant, at the current schema version.
  kinds::State to_state() const;
  // Rebuilds an instance from a saved one; a state handed over is moved
  // into the model, not copied.
  static Result<LiveModel> from_state(const kinds::State& state);
  static Result<LiveModel> from_state(kinds::State&& state);
  // Output slots per row.
  std::uint64_t output_width() const;
  // An independent copy (shared immutable caches aside).
  LiveModel deep_copy() const;
  // The feature and target counts of the configuration.
  ModelShape shape() const;
  // Takes `fresh`'s solve share when both are of a kind with one: the spec's
  // cadence holds over a saved one.
  void take_solve_share(const LiveModel& fresh);

  // Clock events; no-ops for kinds they do not concern. A session change
  // blends towards the slow twin; a clock break empties the lag ring.
  void session_shrink();
  void clock_break();
  // Settles readiness work left pending by a block of learned rows.
  void settle_readiness();
  // How many coming rows the model can take a look at before learning them
  // (0: none), and the look: the features of the rows it will learn next,
  // in order. What it finds is used only for rows that turn out the same.
  std::size_t look_ahead_rows() const;
  void look_ahead(std::span<const double* const> rows);

  // Marginal's sharded learning (live_marginal.cpp): with 2 or more shards a
  // row's per-feature work is held and folded in by `shards` jobs on `pool`
  // at the latest when the block ends (push_moments); other kinds, and one
  // shard, learn the row at once.
  void learn_block(Prediction& out, std::span<const double> x, std::span<const std::optional<double>> y,
                   const core::DecayStep& step, double w, std::uint64_t shards, pool::Pool* pool);
  void push_moments(std::uint64_t shards, pool::Pool* pool);
  // The shard count of shards = "auto" on a pool of `threads` (1 for kinds
  // without shards).
  std::uint64_t auto_shards(std::size_t threads) const;

  // The error-inflation readiness gate (ew_ridge); the readouts below leave
  // `out` empty (or answer none) for kinds without it.
  bool has_error_inflation() const;
  void error_inflation(double level, std::vector<double>& out) const;
  void error_inflation_exact(std::vector<double>& out) const;
  void score_grid(std::span<const double> x, std::vector<double>& out) const;
  std::optional<std::vector<std::vector<double>>> grid_support() const;
  // The same lists end to end into `out` (replaced); false, `out` empty,
  // when there are none. Nothing is allocated once `out` has its size.
  bool grid_support_into(std::vector<double>& out) const;

 private:
  template <class Any>
  friend struct kinds::live_detail::Access;
  // Takes ownership of `model`, a record of the kind in `row`.
  LiveModel(std::size_t row, void* model) noexcept;
  // The live variant (a pointer and the kind), in place.
  alignas(void*) unsigned char storage_[2 * sizeof(void*)];
};

// A pointer and the kind: moving an instance never touches its record.
static_assert(sizeof(LiveModel) <= 2 * sizeof(void*));

}  // namespace kestrune::bank::stream
