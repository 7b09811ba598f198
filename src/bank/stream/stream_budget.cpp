// The window-budget dry run: a chunk that would take a refuse-mode ring past
// its budget is refused before any stream learns from it.
#include <limits>

#include "bank/stream/stream.h"

namespace kestrune::bank::stream {

namespace {

// Whether a refuse-mode ring can take one snapshot per row of `rows` rows
// and stay within its budget.
bool passes_quick_bound(const core::WindowBound& h, std::uint64_t rows) {
  const core::RingBudget& b = h.budget;
  if (b.mode != core::BudgetMode::refuse) return true;
  if (b.over) return false;
  std::uint64_t grow = 0;
  if (__builtin_mul_overflow(rows, h.snapshot_bytes, &grow)) grow = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  if (__builtin_add_overflow(b.held, grow, &total)) total = std::numeric_limits<std::uint64_t>::max();
  return static_cast<double>(total) <= b.mib * 1024.0 * 1024.0;
}

}  // namespace

std::vector<core::WindowForecast> Stream::window_holdings() const {
  std::vector<core::WindowForecast> out;
  for (const Instance& inst : instances)
    if (auto h = inst.model.window_held()) out.push_back(std::move(*h));
  const std::uint64_t slots = max_output_width();
  for (const Instance& inst : instances)
    if (inst.resid_win) out.push_back(resid_window_held_list(*inst.resid_win, slots));
  return out;
}

std::optional<BudgetRefusal> Stream::run_group(const spec::Spec& spec, const core::ClockParams& rules,
                                               const ChunkColumns& cols,
                                               std::span<const std::uint64_t> row_numbers,
                                               std::size_t n, std::size_t start) const {
  // Every row learned in the chunk is a pending row or one of its n rows, and
  // each adds at most one snapshot. The rings are read in place for that
  // test: a copy of each is made only when some ring fails it.
  const std::uint64_t rows = static_cast<std::uint64_t>(pending.size()) + n;
  bool all_pass = true;
  for (const Instance& inst : instances)
    if (const auto b = inst.model.window_bound()) all_pass = all_pass && passes_quick_bound(*b, rows);
  const std::uint64_t slots = max_output_width();
  for (const Instance& inst : instances)
    if (inst.resid_win) all_pass = all_pass && passes_quick_bound(resid_window_bound(*inst.resid_win, slots), rows);
  if (all_pass) return std::nullopt;
  std::vector<core::WindowForecast> holdings = window_holdings();
  // A drift reset cannot be foreseen without learning.
  if (trackers.drift && !instances.empty() && spec.drift_action && *spec.drift_action == "reset") return std::nullopt;

  auto stepped = row_steps(spec.coef_every, rules, cols, row_numbers, n, start, false);
  if (std::holds_alternative<ClockStepFault>(stepped)) return std::nullopt;
  std::vector<RowEvent>& events = std::get<SteppedRows>(stepped).events;
  SlotRing<PendingRow> pending_copy = pending;
  std::vector<PendingRow> released;
  apply_label_delay(label_delay_units, pending_copy, events, cols, spec.targets.size(), released);

  std::optional<std::vector<core::WindowForecast>> restarted;
  for (const RowEvent& ev : events) {
    if (ev.reset) {
      if (!restarted) {
        auto made = fresh(spec);
        restarted = made.ok() ? made->window_holdings() : std::vector<core::WindowForecast>{};
      }
      holdings = *restarted;
    }
    if (!(ev.has_row && ev.learn)) continue;
    for (core::WindowForecast& h : holdings) {
      core::push_budgeted(h, ev.dt);
      if (h.ring.snaps.budget.over)
        return BudgetRefusal{h.ring.snaps.budget.held_at_refusal, h.ring.snaps.every};
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::bank::stream
