#pragma once
// Window snapshot rings: a model with a window keeps snapshots of its
// accumulator taken at earlier clocks; a readout subtracts the oldest one,
// decayed to the ring's clock, from the live accumulator. One generic ring for
// every snapshot type T; the bytes a snapshot holds come from an overload
// `std::uint64_t held_bytes(const T&)` found beside T. The memory budget and
// the stream's byte-count forecast of a ring are here too.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "core/kernels/clock_rules.h"
#include "core/kernels/clock_step.h"

namespace kestrune::core {

enum class BudgetMode : std::uint8_t { none, thin, refuse };

// The budget of a ring: not saved, set again from the spec after every build
// and restore.
struct RingBudget {
  bool over = false;  // went over a refuse budget; takes no more snapshots
  BudgetMode mode = BudgetMode::none;
  double mib = 0.0;                 // +inf never binds
  std::uint64_t held = 0;           // bytes of the snapshots in the ring
  std::uint64_t held_at_refusal = 0;

  double limit() const { return mib * 1024.0 * 1024.0; }
  bool exceeded_by(std::uint64_t bytes) const { return static_cast<double>(bytes) > limit(); }
  bool operator==(const RingBudget&) const = default;
};

namespace ring_detail {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace ring_detail

template <class T>
struct Snapshots {
  // Saved fields, in record order.
  double window = 0.0;             // clock units
  std::uint64_t every = 1;         // rows between regular snapshots; doubled by thinning
  std::uint64_t since = ring_detail::kMax;  // rows since the last snapshot
  std::deque<std::pair<double, T>> ring;    // (clock, snapshot), oldest first

  RingBudget budget;  // not saved

  static Snapshots make(double window, std::uint64_t every) {
    Snapshots s;
    s.window = window;
    s.every = every;
    return s;
  }
  bool operator==(const Snapshots&) const = default;
};

// A model's ring with its own clock: the sum of every (capped) clock step the
// model has learned.
template <class T>
struct Windowed {
  double clock = 0.0;
  Snapshots<T> snaps;

  static Windowed make(double window, std::uint64_t every) { return {0.0, Snapshots<T>::make(window, every)}; }
  bool operator==(const Windowed&) const = default;
};

template <class T>
std::uint64_t window_ring_bytes(const Snapshots<T>& s) {
  std::uint64_t b = 0;
  for (const auto& e : s.ring) b = ring_detail::sat_add(b, held_bytes(e.second));
  return b;
}

// Keeps the newest snapshot and every second one going back from it, halves
// the snapshot rate, recounts; repeated while over budget with more than one
// snapshot left.
template <class T>
void thin_ring(Snapshots<T>& s) {
  RingBudget& b = s.budget;
  while (s.ring.size() >= 2 && b.exceeded_by(b.held)) {
    const std::size_t n = s.ring.size();
    std::deque<std::pair<double, T>> kept;
    for (std::size_t i = 0; i < n; ++i)
      if ((n - 1 - i) % 2 == 0) kept.push_back(std::move(s.ring[i]));
    s.ring = std::move(kept);
    s.every = s.every >= (std::uint64_t{1} << 63) ? ring_detail::kMax : 2 * s.every;
    b.held = window_ring_bytes(s);
  }
}

template <class T>
void enforce_window_budget(Snapshots<T>& s) {
  RingBudget& b = s.budget;
  switch (b.mode) {
    case BudgetMode::none:
      return;
    case BudgetMode::refuse:
      if (b.exceeded_by(b.held)) {
        b.over = true;
        b.held_at_refusal = b.held;
      }
      return;
    case BudgetMode::thin:
      thin_ring(s);
      return;
  }
}

// Offers a new snapshot taken at `clock`: under refuse, one that would bring
// the ring past its budget is discarded and the ring goes over budget.
template <class T>
void offer_snapshot(Snapshots<T>& s, double clock, T snap) {
  RingBudget& b = s.budget;
  const std::uint64_t bytes = held_bytes(snap);
  const std::uint64_t after = ring_detail::sat_add(b.held, bytes);
  if (b.mode == BudgetMode::refuse && b.exceeded_by(after)) {
    b.over = true;
    b.held_at_refusal = after;
    return;
  }
  b.held = after;
  s.ring.emplace_back(clock, std::move(snap));
  enforce_window_budget(s);
}

// A new budget: recount, make the ring active again and enforce at once.
template <class T>
void set_window_budget(Snapshots<T>& s, BudgetMode mode, double mib) {
  RingBudget& b = s.budget;
  b.held = window_ring_bytes(s);
  b.over = false;
  b.mode = mode;
  b.mib = mib;
  enforce_window_budget(s);
}

// One row's ring step, before the model learns the row: advances the count
// and the clock by dt, takes a snapshot when one is due (`take()` builds it:
// the accumulator as of this clock without the row, with the row's decay
// factor), and drops snapshots older than the window while two or more are
// left. Returns whether a snapshot was taken (kept or refused).
template <class T, class Take>
bool ring_step(Windowed<T>& w, double dt, Take&& take) {
  Snapshots<T>& s = w.snaps;
  if (s.since != ring_detail::kMax) ++s.since;
  w.clock = w.clock + dt;
  const double edge = w.clock - s.window;
  bool taken = false;
  if (!s.budget.over &&
      (s.ring.empty() || s.since >= s.every || s.ring.back().first < edge)) {
    s.since = 0;
    offer_snapshot(s, w.clock, take());
    taken = true;
  }
  while (s.ring.size() >= 2 && s.ring.front().first < edge) {
    s.budget.held = ring_detail::sat_sub(s.budget.held, held_bytes(s.ring.front().second));
    s.ring.pop_front();
  }
  return taken;
}

// The snapshot a window reads: the oldest one kept, with the decay factor
// from its clock to the ring's clock.
template <class T>
struct WindowOrigin {
  const T* snap = nullptr;
  double x = 1.0;
};

template <class T>
std::optional<WindowOrigin<T>> window_origin(const Windowed<T>& w, const Decay& decay) {
  if (w.snaps.ring.empty()) return std::nullopt;
  const auto& front = w.snaps.ring.front();
  return WindowOrigin<T>{&front.second, decay_factor(decay, w.clock - front.first)};
}

// ---- forecast ----

// A snapshot known only by its byte count.
struct HeldBytes {
  std::uint64_t bytes = 0;
  bool operator==(const HeldBytes&) const = default;
};
inline std::uint64_t held_bytes(const HeldBytes& h) { return h.bytes; }

// The stream's copy of a model's ring with byte counts in place of
// snapshots, and the bytes each new snapshot is assumed to hold.
struct WindowForecast {
  Windowed<HeldBytes> ring;
  std::uint64_t snapshot_bytes = 0;
};

// `snapshot_bytes`: what a new snapshot of the model is assumed to hold (its
// newest snapshot's bytes, or those of one taken now when the ring is empty;
// at the largest size later rows can grow it to).
template <class T>
WindowForecast window_forecast(const Windowed<T>& w, std::uint64_t snapshot_bytes) {
  WindowForecast f;
  f.ring.clock = w.clock;
  f.ring.snaps.window = w.snaps.window;
  f.ring.snaps.every = w.snaps.every;
  f.ring.snaps.since = w.snaps.since;
  f.ring.snaps.budget = w.snaps.budget;
  for (const auto& e : w.snaps.ring) f.ring.snaps.ring.emplace_back(e.first, HeldBytes{held_bytes(e.second)});
  f.snapshot_bytes = snapshot_bytes;
  return f;
}

// What a ring's budget test reads, without a copy of the ring: its budget
// and the bytes each new snapshot is assumed to hold.
struct WindowBound {
  RingBudget budget;
  std::uint64_t snapshot_bytes = 0;
};

// One learned row of the forecast: the ring step with byte counts.
inline void push_budgeted(WindowForecast& f, double dt) {
  ring_step(f.ring, dt, [&f] { return HeldBytes{f.snapshot_bytes}; });
}

// Whether a chunk of `rows` learned rows must be simulated row by row: only a
// refuse ring that is over budget already, or that one snapshot per row could
// carry past its budget.
inline bool forecast_may_refuse(const WindowForecast& f, std::uint64_t rows) {
  const RingBudget& b = f.ring.snaps.budget;
  if (b.mode != BudgetMode::refuse) return false;
  if (b.over) return true;
  const double worst = static_cast<double>(b.held) +
                       static_cast<double>(rows) * static_cast<double>(f.snapshot_bytes);
  return worst > b.limit();
}

inline bool forecast_over_budget(const WindowForecast& f) { return f.ring.snaps.budget.over; }

}  // namespace kestrune::core
