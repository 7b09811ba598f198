#pragma once
// The residual window of one stream instance: decayed snapshots of the
// instance's residual weights and mean squares, so that sigma can be read
// over a sliding span of clock time. It rides on the generic snapshot ring.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/result.h"
#include "core/kernels/window.h"
#include "spec/spec.h"

namespace kestrune::bank::stream {

// One snapshot: per slot the residual weight (decayed to the snapshot's
// clock) and the mean square. Saved fields in order: w, var.
struct Spread {
  std::vector<double> w;
  std::vector<double> var;
  bool operator==(const Spread&) const = default;
};

// 8 bytes per entry of both lists.
std::uint64_t held_bytes(const Spread& s);

// Saved fields: clock, snaps {window, every, since, ring}; the budget is set
// again from the spec.
using ResidWindow = core::Windowed<Spread>;

// Window budget modes as the spec and the live models number them.
inline constexpr std::uint64_t kBudgetThin = 0;
inline constexpr std::uint64_t kBudgetRefuse = 1;
inline constexpr std::uint64_t kBudgetNone = 2;
core::BudgetMode budget_mode_of(std::uint64_t mode);

// A windowed kind's budget from its spec: the given window_budget, "refuse"
// with 256 MiB when the spec has a window but no budget, and none otherwise
// (also for every kind without a window option).
struct SpecBudget {
  std::uint64_t mode = kBudgetNone;
  double mib = 0.0;
};
SpecBudget window_budget_of(const spec::Spec& spec);

// A new window with an empty ring, or "window must be > 0 (got {})" /
// "window_every must be >= 1".
Result<ResidWindow> make_resid_window(std::uint64_t every, std::uint64_t mode, double window,
                                      double mib);

// The window an ew_ridge or lasso instance keeps when its spec has a window
// and asks for some output that reads sigma; absent otherwise.
Result<std::optional<ResidWindow>> resid_window_for_spec(const spec::Spec& spec);

// A learned row, before its residual enters the instance's lists.
void resid_window_push(ResidWindow& win, std::span<const double> resid_w,
                       std::span<const double> resid_var, double dt, double factor);

void resid_window_enforce_budget(ResidWindow& win);
// Recounts the held bytes, clears the over-budget mark and enforces the new budget.
void resid_window_set_budget(ResidWindow& win, std::uint64_t mode, double mib);

// The ring's bookkeeping for the budget pre-check; one more snapshot counts
// as the newest one's bytes, or 16 bytes per slot for an empty ring.
core::WindowForecast resid_window_held_list(const ResidWindow& win, std::uint64_t slots);
// The same ring's budget and next snapshot's bytes alone.
core::WindowBound resid_window_bound(const ResidWindow& win, std::uint64_t slots);

}  // namespace kestrune::bank::stream
