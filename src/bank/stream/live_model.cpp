/*
 * Gives the model kinds one run-time surface without virtual functions. A LiveModel keeps raw
 * storage in which a variant of owning pointers is constructed, and its methods visit that variant
 * and choose by compile-time tests on the record type what the kind can do. A missing optional
 * duty becomes a no-op, an absent value or false, while core calls such as learning on a kind left
 * out of the build are invariant breaches. Saved states number their variants one higher than live
 * ones, because slot 0 there is the bare accumulator, and the save and restore paths both apply
 * that shift.
 */
#include "bank/stream/live_model.h"

#include <array>
#include <concepts>
#include <string>

#include "bank/kinds/live_kinds.h"
#include "bank/run/closed.h"
#include "core/detectors/rcov.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::stream {

namespace {

using Live = kinds::Kinds::Live;
// The two accessors reach the variant inside the model's storage. They need one to have been
// constructed there, which the constructors below see to.
Live& live(LiveModel& m) { return kinds::live_detail::Access<void>::live(m); }
const Live& live(const LiveModel& m) { return kinds::live_detail::Access<void>::live(m); }

// Puts a model record of the kind in row I, owned from now on, in place.
template <std::size_t I>
void adopt_at(unsigned char* storage, void* model) {
  using K = typename std::variant_alternative_t<I, Live>::element_type;
  // The cast from void* is unchecked: `model` must point to a heap-allocated record of exactly row
  // I's type, since the unique_ptr will delete it as that type.
  new (storage) Live(std::in_place_index<I>, std::unique_ptr<K>(static_cast<K*>(model)));
}
// Turns a run-time row into a compile-time index: entry i is adopt_at<i>. Lookups are not range
// checked, so the row must be below the variant's size.
constexpr auto kAdopters = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<void (*)(unsigned char*, void*), sizeof...(I)>{&adopt_at<I>...};
}(std::make_index_sequence<std::variant_size_v<Live>>{});

// The record type a live alternative points to.
template <class P>
using Record = typename std::remove_cvref_t<P>::element_type;

// Being noreturn lets visitors that return a value call this in a branch without a return
// statement. It has no callers when every kind is built, hence maybe_unused.
[[noreturn, maybe_unused]] void unbuilt_kind(std::string_view kind) {
  core::invariant_breach(std::string(kind) + ": not available in this build");
}

// Only 0 and 1 are told apart; 2 and any larger number mean no budget mode.
core::BudgetMode mode_of(std::uint64_t mode) {
  switch (mode) {
    case 0:
      return core::BudgetMode::thin;
    case 1:
      return core::BudgetMode::refuse;
    default:
      return core::BudgetMode::none;
  }
}

// The restore of saved variant I: the bare accumulator is no bank model; a
// placeholder kind reads its header, then refuses.
template <std::size_t I>
Result<LiveModel> restore_at(kinds::State& state) {
  if constexpr (I == 0) {
    return core::StateError::different_model("a bank-supported model", kinds::kModelStateKindText[0]);
  } else {
    using K = Record<std::variant_alternative_t<I - 1, kinds::Kinds::Live>>;
    if constexpr (kinds::is_unbuilt_v<K>) {
      // Checked first so that an unsupported schema is reported as such, ahead of the refusal for
      // the absent kind.
      KS_TRY(core::check_state_schema(state.schema_version));
      return core::StateError::invalid(std::string(K::kind) + ": not available in this build");
    } else if constexpr (requires(K& saved) {
                           { K::restore_in_place(state.schema_version, saved) } -> std::same_as<Status>;
                         }) {
      // Restored where it was read, then moved once into its place.
      K& saved = std::get<I>(state.model);
      // Works on the record inside `state`, so the caller's state is altered even when the restore
      // fails.
      KS_TRY(K::restore_in_place(state.schema_version, saved));
      return LiveModel::of(std::move(saved));
    } else {
      Result<K> model = K::from_state(state.schema_version, std::move(std::get<I>(state.model)));
      if (!model.ok()) return std::move(model).error();
      return LiveModel::of(std::move(model).value());
    }
  }
}

// Indexed by the saved variant's index, not by the live row. Building the table instantiates
// restore_at for each saved kind, so a kind with no usable restore path fails to compile.
constexpr auto kRestorers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Result<LiveModel> (*)(kinds::State&), sizeof...(I)>{&restore_at<I>...};
}(std::make_index_sequence<std::variant_size_v<kinds::ModelState>>{});

}  // namespace

// Takes ownership of `model`; the caller must not delete it afterwards.
LiveModel::LiveModel(std::size_t row, void* model) noexcept { kAdopters[row](storage_, model); }
// The source keeps its variant index but its pointer becomes null. It may still be destroyed or
// assigned to, but learning or scoring through it would dereference null.
LiveModel::LiveModel(LiveModel&& other) noexcept { new (storage_) Live(std::move(live(other))); }
LiveModel& LiveModel::operator=(LiveModel&& other) noexcept {
  live(*this) = std::move(live(other));
  return *this;
}
// The storage is raw bytes to the compiler, so the variant's destructor has to be called by hand
// to free the record.
LiveModel::~LiveModel() { live(*this).~Live(); }

std::size_t LiveModel::kind() const { return live(*this).index(); }
// The text table follows the saved numbering, so live row 0 reads entry 1.
std::string_view LiveModel::kind_text() const { return kinds::kModelStateKindText[live(*this).index() + 1]; }

void LiveModel::learn(Prediction& out, std::span<const double> x,
                      std::span<const std::optional<double>> y, double dt, double w) {
  std::visit(
      [&](auto& ptr) {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) {
          unbuilt_kind(T::kind);
        } else if constexpr (kinds::ExtraRows<T>) {
          // An existing extra is reused across calls. Kinds without extra rows reset it in their
          // branch, so output left by an earlier model does not linger in a reused Prediction.
          if (!out.extra) out.extra.emplace();
          out.weight = ptr->learn(x, y, dt, w, out.values, *out.extra);
        } else {
          out.extra.reset();
          out.weight = ptr->learn(x, y, dt, w, out.values);
        }
      },
      live(*this));
}

// Passes the whole step to kinds whose learn accepts it and falls back to step.dt for the rest.
// The choice is made per kind at compile time, so a kind gains the step form just by adding that
// overload.
void LiveModel::learn(Prediction& out, std::span<const double> x,
                      std::span<const std::optional<double>> y, const core::DecayStep& step,
                      double w) {
  std::visit(
      [&](auto& ptr) {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) {
          unbuilt_kind(T::kind);
        } else if constexpr (kinds::ExtraRows<T>) {
          if (!out.extra) out.extra.emplace();
          if constexpr (requires { ptr->learn(x, y, step, w, out.values, *out.extra); })
            out.weight = ptr->learn(x, y, step, w, out.values, *out.extra);
          else
            out.weight = ptr->learn(x, y, step.dt, w, out.values, *out.extra);
        } else {
          out.extra.reset();
          if constexpr (requires { ptr->learn(x, y, step, w, out.values); })
            out.weight = ptr->learn(x, y, step, w, out.values);
          else
            out.weight = ptr->learn(x, y, step.dt, w, out.values);
        }
      },
      live(*this));
}

// The pointer's constness does not reach the record, so std::as_const is what selects the const
// score and keeps scoring from changing the model. Extra rows are tested before targets: a kind
// meeting both tests would be scored without its targets.
void LiveModel::score(Prediction& out, std::span<const double> x,
                      std::span<const std::optional<double>> targets, double dt) const {
  std::visit(
      [&](const auto& ptr) {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) {
          unbuilt_kind(T::kind);
        } else if constexpr (kinds::ExtraRows<T>) {
          if (!out.extra) out.extra.emplace();
          out.weight = std::as_const(*ptr).score(x, dt, out.values, *out.extra);
        } else if constexpr (kinds::TargetedScore<T>) {
          out.extra.reset();
          out.weight = std::as_const(*ptr).score(x, targets, dt, out.values);
        } else {
          out.extra.reset();
          out.weight = std::as_const(*ptr).score(x, dt, out.values);
        }
      },
      live(*this));
}

std::optional<std::vector<std::vector<double>>> LiveModel::coef() const {
  return std::visit(
      [](const auto& ptr) -> std::optional<std::vector<std::vector<double>>> {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else if constexpr (kinds::HasCoef<T>) return std::as_const(*ptr).coef();
        else return std::nullopt;
      },
      live(*this));
}

namespace {

// The lists of a kind's coef() end to end into `out`; whether it has any.
bool append_lists(std::vector<double>& out, const std::optional<std::vector<std::vector<double>>>& lists) {
  // Absent lists report false, whereas present but empty ones report true and append nothing.
  if (!lists) return false;
  for (const std::vector<double>& l : *lists) out.insert(out.end(), l.begin(), l.end());
  return true;
}
// Matches a plain list of lists exactly; without it the argument would convert to the optional
// above and copy each list. {1, 2} and {3} append as 1, 2, 3, so the list boundaries are lost.
bool append_lists(std::vector<double>& out, const std::vector<std::vector<double>>& lists) {
  for (const std::vector<double>& l : lists) out.insert(out.end(), l.begin(), l.end());
  return true;
}

}  // namespace

// Clears first, so a false answer leaves `out` empty. A kind's own coef_into is preferred and
// counts as true whatever it writes; otherwise the lists from coef() are flattened.
bool LiveModel::coef_into(std::vector<double>& out) const {
  out.clear();
  return std::visit(
      [&](const auto& ptr) -> bool {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) {
          unbuilt_kind(T::kind);
        } else if constexpr (requires { std::as_const(*ptr).coef_into(out); }) {
          std::as_const(*ptr).coef_into(out);
          return true;
        } else if constexpr (kinds::HasCoef<T>) {
          // A reference where the kind keeps its lists as reported: no copy.
          decltype(auto) lists = std::as_const(*ptr).coef();
          return append_lists(out, lists);
        } else {
          return false;
        }
      },
      live(*this));
}

// Unlike coef_into, this leaves `buf` as it was for kinds without target weights, so its contents
// mean something only after a true answer.
bool LiveModel::target_weights_into(std::vector<double>& buf) const {
  return std::visit(
      [&](const auto& ptr) -> bool {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) {
          unbuilt_kind(T::kind);
        } else if constexpr (kinds::HasTargetWeights<T>) {
          buf.clear();
          return std::as_const(*ptr).target_weights_into(buf);
        } else {
          return false;
        }
      },
      live(*this));
}

std::optional<core::WindowForecast> LiveModel::window_held() const {
  return std::visit(
      [](const auto& ptr) -> std::optional<core::WindowForecast> {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else if constexpr (kinds::HasWindow<T>) return std::as_const(*ptr).window_held();
        else return std::nullopt;
      },
      live(*this));
}

// Absent for two reasons: the kind has no window at all, or it can have one but this model's `win`
// is not set. with_prototypes reads presence here as the model being windowed.
std::optional<core::WindowBound> LiveModel::window_bound() const {
  return std::visit(
      [](const auto& ptr) -> std::optional<core::WindowBound> {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else if constexpr (kinds::HasWindow<T>) {
          if (!ptr->win) return std::nullopt;
          return core::WindowBound{ptr->win->snaps.budget, std::as_const(*ptr).window_snapshot_bytes()};
        } else return std::nullopt;
      },
      live(*this));
}

// Does nothing for kinds without a window, so callers can apply a spec's budget without asking the
// kind first.
void LiveModel::set_window_budget(std::uint64_t mode, double mib) {
  std::visit(
      [&](auto& ptr) {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else if constexpr (kinds::HasWindow<T>) ptr->set_window_budget(mode_of(mode), mib);
      },
      live(*this));
}

double LiveModel::effective_weight() const {
  return std::visit(
      [](const auto& ptr) -> double {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else return std::as_const(*ptr).effective_weight();
      },
      live(*this));
}

kinds::State LiveModel::to_state() const {
  kinds::State s;
  s.schema_version = core::kModelStateSchema;
  std::visit(
      [&](const auto& ptr) {
        using T = Record<decltype(ptr)>;
        // Emplaced by index, one above the live row: the model in row 2 is saved as variant 3,
        // which restore_at<3> maps back to row 2.
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else s.model.emplace<kinds::kind_index_v<T> + 1>(std::as_const(*ptr).to_state());
      },
      live(*this));
  return s;
}

// The restorers modify and move out of the state they are given, so a const state is copied first.
// The rvalue overload skips that copy and leaves its argument consumed.
Result<LiveModel> LiveModel::from_state(const kinds::State& state) {
  kinds::State copy = state;
  return kRestorers[copy.model.index()](copy);
}

Result<LiveModel> LiveModel::from_state(kinds::State&& state) { return kRestorers[state.model.index()](state); }

std::uint64_t LiveModel::output_width() const {
  return std::visit(
      [](const auto& ptr) -> std::uint64_t {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::is_unbuilt_v<T>) unbuilt_kind(T::kind);
        else return std::as_const(*ptr).output_width();
      },
      live(*this));
}

// Copies the record with its own copy constructor, so the copy is as deep as that constructor
// makes it. The new record goes straight to a noexcept constructor, which leaves no point where it
// could leak.
LiveModel LiveModel::deep_copy() const {
  // The live variant's index is the kind's row.
  const std::size_t row = live(*this).index();
  return std::visit(
      [row](const auto& ptr) -> LiveModel {
        using T = Record<decltype(ptr)>;
        return LiveModel(row, new T(*ptr));
      },
      live(*this));
}

// A kind lacking one of these settings leaves that field at ModelShape's default. The decay is
// taken only when the configuration's value can initialize a core::Decay.
ModelShape LiveModel::shape() const {
  return visit([](const auto& m) {
    using T = std::remove_cvref_t<decltype(m)>;
    ModelShape s;
    if constexpr (kinds::HasFeatureCount<T>) s.features = m.cfg.n_features;
    if constexpr (kinds::HasTargetCount<T>) s.targets = m.cfg.n_targets;
    if constexpr (requires { core::Decay{m.cfg.decay}; }) s.decay = m.cfg.decay;
    return s;
  });
}

// Takes effect only when `fresh` holds the same kind; otherwise this model keeps its own setting.
// Nothing else is taken from `fresh`.
void LiveModel::take_solve_share(const LiveModel& fresh) {
  std::visit(
      [&](auto& ptr) {
        using T = Record<decltype(ptr)>;
        if constexpr (kinds::HasSolveShare<T>)
          if (const T* f = fresh.get_if<T>()) ptr->cfg.solve_share = f->cfg.solve_share;
      },
      live(*this));
}

// This and the two methods after it run at stream events and compile to nothing for kinds without
// the duty. They make no unbuilt test, so a kind that lacks the duty is passed over silently
// rather than reported as a breach.
void LiveModel::session_shrink() {
  std::visit(
      [](auto& ptr) {
        if constexpr (kinds::HasSessionShrink<Record<decltype(ptr)>>) ptr->session_shrink();
      },
      live(*this));
}

void LiveModel::clock_break() {
  std::visit(
      [](auto& ptr) {
        if constexpr (kinds::HasClockBreak<Record<decltype(ptr)>>) ptr->clock_break();
      },
      live(*this));
}

void LiveModel::settle_readiness() {
  std::visit(
      [](auto& ptr) {
        if constexpr (kinds::HasSettleReadiness<Record<decltype(ptr)>>) ptr->settle_readiness();
      },
      live(*this));
}

// Zero means the kind does not look ahead, and look_ahead is then a no-op.
std::size_t LiveModel::look_ahead_rows() const {
  return std::visit(
      [](const auto& ptr) -> std::size_t {
        if constexpr (kinds::HasLookAhead<Record<decltype(ptr)>>)
          return ptr->look_ahead_rows();
        else
          return 0;
      },
      live(*this));
}

void LiveModel::look_ahead(std::span<const double* const> rows) {
  std::visit(
      [rows](auto& ptr) {
        if constexpr (kinds::HasLookAhead<Record<decltype(ptr)>>) ptr->look_ahead(rows);
      },
      live(*this));
}

// Answered from the record type alone. A true answer does not promise that target_weights_into
// succeeds, since that method returns the model's own verdict.
bool LiveModel::has_target_weights() const {
  return std::visit([](const auto& ptr) { return kinds::HasTargetWeights<Record<decltype(ptr)>>; }, live(*this));
}

// The same compile-time test gates the five methods below, so one answer here covers them all for
// a given model.
bool LiveModel::has_error_inflation() const {
  return std::visit([](const auto& ptr) { return kinds::HasErrorInflation<Record<decltype(ptr)>>; }, live(*this));
}

// Clears `out` for kinds without error inflation, so values from an earlier model are not mistaken
// for this one's. Empty output alone does not say which case applied; has_error_inflation does.
void LiveModel::error_inflation(double level, std::vector<double>& out) const {
  visit([&](const auto& m) {
    if constexpr (kinds::HasErrorInflation<std::remove_cvref_t<decltype(m)>>) m.error_inflation(level, out);
    else out.clear();
  });
}

void LiveModel::error_inflation_exact(std::vector<double>& out) const {
  visit([&](const auto& m) {
    if constexpr (kinds::HasErrorInflation<std::remove_cvref_t<decltype(m)>>) m.error_inflation_exact(out);
    else out.clear();
  });
}

void LiveModel::score_grid(std::span<const double> x, std::vector<double>& out) const {
  visit([&](const auto& m) {
    if constexpr (kinds::HasErrorInflation<std::remove_cvref_t<decltype(m)>>) m.score_grid(x, out);
    else out.clear();
  });
}

// False can mean that the kind has no such grid or that the model itself declined. Only in the
// first case is `out` cleared here; in the second its contents are up to the model.
bool LiveModel::grid_support_into(std::vector<double>& out) const {
  return visit([&](const auto& m) -> bool {
    if constexpr (kinds::HasErrorInflation<std::remove_cvref_t<decltype(m)>>) {
      return m.grid_support_into(out);
    } else {
      out.clear();
      return false;
    }
  });
}

std::optional<std::vector<std::vector<double>>> LiveModel::grid_support() const {
  return visit([](const auto& m) -> std::optional<std::vector<std::vector<double>>> {
    if constexpr (kinds::HasErrorInflation<std::remove_cvref_t<decltype(m)>>) return m.grid_support();
    else return std::nullopt;
  });
}

}  // namespace kestrune::bank::stream
