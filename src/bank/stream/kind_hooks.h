#pragma once
// The few duties a stream still asks of particular model kinds by name: one
// small function per duty, so the row loop stays free of kind checks and
// each duty can later become a member of the model surface on its own.
// Kinds without the duty do nothing (or answer "none").
#include <optional>
#include <span>
#include <vector>

#include "bank/stream/live_model.h"

namespace kestrune::bank {

// A session change: the ridge shrinks its sums toward its prior.
inline void session_break_hook(LiveModel& m) {
  if (auto* r = m.get_if<core::EwRidge>()) r->session_shrink();
}

// A clock break: the covariance model's lag ring starts over.
inline void clock_break_hook(LiveModel& m) {
  if (auto* c = m.get_if<core::EwCovModel>())
    if (c->lag) c->lag->ring.clear();
}

// The end of a learned block: the ridge's readiness settles.
inline void block_end_hook(LiveModel& m) {
  if (auto* r = m.get_if<core::EwRidge>()) r->ready.settle();
}

// The error inflation per slot as the readiness gate reads it (`limit` is
// where the gate starts refusing); false for kinds without, `out` untouched.
inline bool error_inflation_hook(const LiveModel& m, double limit, std::vector<double>& out) {
  const auto* r = m.get_if<core::EwRidge>();
  if (!r) return false;
  r->error_inflation(limit, out);
  return true;
}

// Every slot's exact error inflation; false for kinds without.
inline bool error_inflation_exact_hook(const LiveModel& m, std::vector<double>& out) {
  const auto* r = m.get_if<core::EwRidge>();
  if (!r) return false;
  r->error_inflation_exact(out);
  return true;
}

// The row-dependent error inflation per slot (the `error_inflation` output);
// only called for a model whose error_inflation_hook answered true.
inline void inflation_grid_hook(const LiveModel& m, std::span<const double> x,
                                std::vector<double>& out) {
  if (const auto* r = m.get_if<core::EwRidge>()) r->score_grid(x, out);
}

// The share of each coefficient the data determine, per target; absent for
// kinds without (and while the ridge keeps no grid).
inline std::optional<std::vector<std::vector<double>>> coef_support_hook(const LiveModel& m) {
  const auto* r = m.get_if<core::EwRidge>();
  if (!r) return std::nullopt;
  return r->grid_support();
}

}  // namespace kestrune::bank
