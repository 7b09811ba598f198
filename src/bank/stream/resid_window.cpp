/*
 * Keeps the snapshots of residual weights and mean squares behind a windowed sigma, and decides
 * from a spec whether an instance needs them. resid_window_for_spec reads the window and its
 * budget and builds through make_resid_window; resid_window_push then advances the ring for a
 * learned row. Budget numbers are turned into core modes in one place, and the forecast and the
 * bound share one estimate of the next snapshot's size.
 */
#include "bank/stream/resid_window.h"

#include <cmath>
#include <fmt/format.h>

#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/regression_options.h"

namespace kestrune::bank::stream {

std::uint64_t held_bytes(const Spread& s) { return 8 * (s.w.size() + s.var.size()); }

core::BudgetMode budget_mode_of(std::uint64_t mode) {
  switch (mode) {
    case kBudgetThin:
      return core::BudgetMode::thin;
    case kBudgetRefuse:
      return core::BudgetMode::refuse;
    default:
      // Any other number, not just kBudgetNone, means no budget.
      return core::BudgetMode::none;
  }
}

SpecBudget window_budget_of(const spec::Spec& spec) {
  const spec::KindWindow kw = spec::kind_window(spec.model);
  if (!kw.has_option || !kw.window) return {};
  if (!kw.budget) return {kBudgetRefuse, 256.0};
  const std::uint64_t mode =
      kw.budget->mode == spec::WindowBudget::Mode::thin ? kBudgetThin : kBudgetRefuse;
  return {mode, kw.budget->mib};
}

Result<ResidWindow> make_resid_window(std::uint64_t every, std::uint64_t mode, double window,
                                      double mib) {
  // The isfinite test also turns away NaN and infinity, which get the same message as zero or a
  // negative span.
  if (!(std::isfinite(window) && window > 0.0))
    return Error::compute(fmt::format("window must be > 0 (got {})", core::message_number(window)));
  if (every < 1) return Error::compute("window_every must be >= 1");
  ResidWindow w = ResidWindow::make(window, every);
  w.snaps.budget.mode = budget_mode_of(mode);
  w.snaps.budget.mib = mib;
  // The ring is still empty here; enforcing now brings the bookkeeping in line with the budget
  // just set.
  resid_window_enforce_budget(w);
  return w;
}

Result<std::optional<ResidWindow>> resid_window_for_spec(const spec::Spec& spec) {
  std::optional<spec::ClockSpan> window;
  std::optional<std::uint64_t> every;
  if (const auto* o = spec.model.get_if<spec::EwRidgeOptions>()) {
    window = o->window;
    every = o->window_every;
  } else if (const auto* o = spec.model.get_if<spec::LassoOptions>()) {
    window = o->window;
    every = o->window_every;
  } else {
    return std::optional<ResidWindow>{};
  }
  if (!window) return std::optional<ResidWindow>{};
  // Drift and conformal outputs count as readers of sigma too, although OutputShape allots no
  // sigma column for them alone.
  const bool reads_sigma = spec.emit_sigma || spec.emit_resid_z || spec.emit_selected ||
                           spec.emit_averaged || spec.emit_drift || spec.conformal.has_value();
  if (!reads_sigma) return std::optional<ResidWindow>{};
  const SpecBudget b = window_budget_of(spec);
  // A spec that gives a window without a cadence gets 1 for window_every.
  KS_ASSIGN(ResidWindow made,
            make_resid_window(every.value_or(1), b.mode, spec::seconds_of(*window), b.mib));
  return std::optional<ResidWindow>{std::move(made)};
}

void resid_window_push(ResidWindow& win, std::span<const double> resid_w,
                       std::span<const double> resid_var, double dt, double factor) {
  // The snapshot is built in a callback, so the lists are copied only if ring_step calls it.
  core::ring_step(win, dt, [&] {
    Spread s;
    s.w.reserve(resid_w.size());
    // Only the weights decay. A mean square is a ratio, so scaling its sum and its weight alike
    // leaves it unchanged: weight 4 and mean square 9 under factor 0.5 become 2 and 9.
    for (double v : resid_w) s.w.push_back(v * factor);
    s.var.assign(resid_var.begin(), resid_var.end());
    return s;
  });
}

void resid_window_enforce_budget(ResidWindow& win) { core::enforce_window_budget(win.snaps); }

void resid_window_set_budget(ResidWindow& win, std::uint64_t mode, double mib) {
  core::set_window_budget(win.snaps, budget_mode_of(mode), mib);
}

namespace {
// For an empty ring, 16 bytes are two doubles per slot, one in each list of a Spread: 3 slots give
// 48, the same as held_bytes of 3 weights and 3 mean squares.
std::uint64_t next_snapshot_bytes(const ResidWindow& win, std::uint64_t slots) {
  return win.snaps.ring.empty() ? 16 * slots : held_bytes(win.snaps.ring.back().second);
}
}  // namespace

core::WindowForecast resid_window_held_list(const ResidWindow& win, std::uint64_t slots) {
  return core::window_forecast(win, next_snapshot_bytes(win, slots));
}

core::WindowBound resid_window_bound(const ResidWindow& win, std::uint64_t slots) {
  return {win.snaps.budget, next_snapshot_bytes(win, slots)};
}

}  // namespace kestrune::bank::stream
