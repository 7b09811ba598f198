#pragma once
// The surface every built model kind offers the bank, as a concept, and the
// optional parts a kind may have, each a concept the dispatch probes with
// `if constexpr`. A kind without an optional part simply lacks the
// operation: the dispatch answers for it (no weights, no window, ...).
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/gram.h"
#include "core/kernels/window.h"

namespace kestrune::bank::kinds {

namespace surface {
// The argument shapes of a row.
using Features = std::span<const double>;
using Targets = std::span<const std::optional<double>>;
using Values = std::vector<double>;
}  // namespace surface

// A row is learned and scored with the values only...
template <class M>
concept PlainRows = requires(M& m, const M& cm, surface::Features x, surface::Targets y, double dt,
                             double w, surface::Values& values) {
  { m.learn(x, y, dt, w, values) } -> std::same_as<double>;
  { cm.score(x, dt, values) } -> std::same_as<double>;
};
// ... or with one extra list per row (lasso: the selected penalty per target).
template <class M>
concept ExtraRows = requires(M& m, const M& cm, surface::Features x, surface::Targets y, double dt,
                             double w, surface::Values& values, surface::Values& extra) {
  { m.learn(x, y, dt, w, values, extra) } -> std::same_as<double>;
  { cm.score(x, dt, values, extra) } -> std::same_as<double>;
};

// A score that also reads the row's targets (hmm: its exogenous column;
// bocpd: its hazard column);
// preferred over the plain score when a kind offers both.
template <class M>
concept TargetedScore = requires(const M& cm, surface::Features x, surface::Targets y, double dt,
                                 surface::Values& values) {
  { cm.score(x, y, dt, values) } -> std::same_as<double>;
};

// Every built kind: its kind text, its rows (learn returns the weight before
// the row, score the weight it reads with), the weight readiness reads,
// its output width, and a saved form that restores through from_state.
template <class M>
concept KindModel = requires(const M& cm, std::uint32_t version) {
  { M::kind } -> std::convertible_to<std::string_view>;
  { cm.effective_weight() } -> std::same_as<double>;
  { cm.output_width() } -> std::same_as<std::uint64_t>;
  { M::from_state(version, cm.to_state()) } -> std::same_as<Result<M>>;
} && (PlainRows<M> || ExtraRows<M>);

// ---- optional parts ----------------------------------------------------------

// A weight per target for readiness (replaces `buf`, answers true).
template <class M>
concept HasTargetWeights = requires(const M& cm, surface::Values& buf) {
  { cm.target_weights_into(buf) } -> std::same_as<bool>;
};
// Coefficients (or an optional of them) as a list of vectors.
template <class M>
concept HasCoef = requires(const M& cm) {
  { std::optional<std::vector<std::vector<double>>>(cm.coef()) };
};
// A window ring: its bookkeeping, the bytes of its next snapshot, its budget,
// and the ring itself for the refused-window report.
template <class M>
concept HasWindow = requires(M& m, const M& cm, core::BudgetMode mode, double mib) {
  { cm.window_held() } -> std::same_as<std::optional<core::WindowForecast>>;
  { cm.window_snapshot_bytes() } -> std::same_as<std::uint64_t>;
  m.set_window_budget(mode, mib);
  cm.win->snaps.budget;
};
// The gram query's export rows.
template <class M>
concept HasGramExport = requires(const M& cm) {
  { cm.gram_rows() } -> std::same_as<core::GramExport>;
};
// Clock events: a session change and a clock break.
template <class M>
concept HasSessionShrink = requires(M& m) { m.session_shrink(); };
template <class M>
concept HasClockBreak = requires(M& m) { m.clock_break(); };
// Readiness work a block of learned rows leaves pending.
template <class M>
concept HasSettleReadiness = requires(M& m) { m.settle_readiness(); };
// Work found for coming rows before they are learned.
template <class M>
concept HasLookAhead = requires(M& m, const M& cm, std::span<const double* const> rows) {
  { cm.look_ahead_rows() } -> std::convertible_to<std::size_t>;
  m.look_ahead(rows);
};
// The error inflation readiness gate and its readouts.
template <class M>
concept HasErrorInflation = requires(const M& cm, double level, surface::Features x,
                                     surface::Values& out) {
  cm.error_inflation(level, out);
  cm.error_inflation_exact(out);
  cm.score_grid(x, out);
  { cm.grid_support() } -> std::same_as<std::optional<std::vector<std::vector<double>>>>;
  { cm.grid_support_into(out) } -> std::same_as<bool>;
};
// The spec shape the configuration was built for (features; targets when
// the kind has any).
template <class M>
concept HasFeatureCount = requires(const M& cm) {
  { cm.cfg.n_features } -> std::convertible_to<std::uint64_t>;
};
template <class M>
concept HasTargetCount = requires(const M& cm) {
  { cm.cfg.n_targets } -> std::convertible_to<std::uint64_t>;
};
// A solve cadence by weight share, which the spec sets and a restore keeps.
template <class M>
concept HasSolveShare = requires(M& m) { m.cfg.solve_share; };

}  // namespace kestrune::bank::kinds
