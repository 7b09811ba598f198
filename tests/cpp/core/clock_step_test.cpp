/*
 * Feeds rows to ClockState::step and checks each StepOutcome and what the state keeps. A call
 * takes the parameters, the row's clock reading and session key (either may be absent), whether
 * the row applies its movement, and whether a step back is allowed. Movement of a row that does
 * not apply collects in pending; the next applying row takes it along with its own, and the cap
 * cuts that total. The first row of a fresh state has step 0, so a measured step needs a row
 * before it. Decay factors are checked at the end.
 */
#include "core/kernels/clock_step.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace kestrune::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An infinite cap cuts nothing, so with these defaults a forward step is the plain clock
// difference. A step back is still refused, as on_reset defaults to error.
ClockParams params(double max_dclock = kInf, OnClockReset on_reset = OnClockReset::error,
                   double min_jump = 0.0, SessionRule rule = SessionRule::Elapsed,
                   double gap = 0.0) {
  ClockParams p;
  p.session_rule = rule;
  p.gap = gap;
  p.max_dclock = max_dclock;
  p.min_backwards_jump = min_jump;
  p.on_clock_reset = on_reset;
  return p;
}

std::optional<ClockInstant> f64(double x) { return ClockInstant::from_f64(x); }
std::optional<ClockInstant> ns(std::int64_t n) { return ClockInstant::from_ns(n); }

TEST(ClockStep, WithoutClockColumnEveryRowAfterTheFirstIsOneUnit) {
  ClockState st;
  auto p = params();
  EXPECT_EQ(st.step(p, std::nullopt, std::nullopt, true, false).step, 0.0);
  for (int i = 0; i < 3; ++i) {
    auto o = st.step(p, std::nullopt, std::nullopt, true, false);
    EXPECT_EQ(o.step, 1.0);
    EXPECT_EQ(o.dt, 1.0);
  }
  // Needs a fresh state: its first row gives 0, and the second row's one unit is then cut to 0.25.
  ClockState capped;
  auto small = params(0.25);
  capped.step(small, std::nullopt, std::nullopt, true, false);
  auto o = capped.step(small, std::nullopt, std::nullopt, true, false);
  EXPECT_EQ(o.step, 0.25);
  EXPECT_TRUE(o.capped);
}

// The row loop's inline step for specs without clock and session columns
// gives the general step's outcome and state, held rows and caps included,
// from a fresh state and from one a clocked row left behind.
TEST(ClockStep, UnclockedStepEqualsTheGeneralStep) {
  // Rows 1 and 2 are held below, so row 3 applies 1 + 1 + 1 = 3 units and just reaches the 3.0
  // cap, while 0.5 already cuts a single unit.
  for (double max_d : {kInf, 3.0, 1.0, 0.5, 0.0, kNaN}) {
    for (bool from_clocked : {false, true}) {
      ClockState a, b;
      if (from_clocked) {
        a.step(params(max_d), f64(2.0), 7, false, false);
        b = a;
      }
      for (int r = 0; r < 12; ++r) {
        const bool apply = r % 4 != 1 && r % 5 != 2;
        // The allow-back flag varies although step_unclocked takes none: without a clock reading
        // it must make no difference.
        const StepOutcome want = a.step(params(max_d), std::nullopt, std::nullopt, apply, r % 3 == 0);
        const StepOutcome got = b.step_unclocked(params(max_d), apply);
        // Bits: under a NaN cap the step is NaN on both sides.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.step), std::bit_cast<std::uint64_t>(want.step))
            << "max " << max_d << " row " << r;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.dt), std::bit_cast<std::uint64_t>(want.dt));
        EXPECT_EQ(got.capped, want.capped);
        EXPECT_EQ(got.refused, want.refused);
        EXPECT_EQ(got.reset, want.reset);
        EXPECT_EQ(got.session_changed, want.session_changed);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(b.pending), std::bit_cast<std::uint64_t>(a.pending));
        EXPECT_EQ(b.prev_clock, a.prev_clock);
        EXPECT_EQ(b.prev_session, a.prev_session);
        EXPECT_EQ(b.started, a.started);
      }
    }
  }
}

// The check is on dt, which keeps the sign of a step back, where step would show 0.
TEST(ClockStep, RawDifferences) {
  struct Case {
    std::optional<ClockInstant> prev, now;
    double dt;
  };
  // The distance between these is 2^64 - 1 ns, about twice what a signed 64-bit difference can
  // hold. The expected values are whole seconds plus a non-negative rest: -18446744073.709551615
  // is -18446744074 + 0.290448385.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  std::vector<Case> cases = {
      {f64(10.0), f64(12.5), 2.5},
      {ns(1'000'000'000), ns(2'500'000'000), 1.5},
      {ns(-1), ns(0), 1e-9},
      {ns(-1'500'000'000), ns(0), 1.5},
      // The full span of the type does not overflow.
      {ns(small), ns(big), 18446744073.0 + 709551615.0 / 1e9},
      {ns(big), ns(small), -18446744074.0 + 290448385.0 / 1e9},
      // Mixed readings: the numeric one is taken as seconds.
      {f64(1.0), ns(3'000'000'000), 2.0},
      {ns(-1'500'000'000), f64(0.5), 2.0},
  };
  for (const auto& c : cases) {
    ClockState st;
    auto p = params(kInf, OnClockReset::error, 0.0);
    // Stepping back is allowed, or the case from the largest to the smallest reading would be
    // refused under OnClockReset::error.
    EXPECT_EQ(st.step(p, c.prev, std::nullopt, true, true).step, 0.0);
    auto o = st.step(p, c.now, std::nullopt, true, true);
    EXPECT_EQ(o.dt, c.dt);
  }
  EXPECT_EQ(ns_to_clock_units(-1'500'000'000), -1.5);
}

TEST(ClockStep, CapAndPendingTotals) {
  {
    ClockState st;
    auto p = params(5.0);
    st.step(p, f64(0.0), std::nullopt, true, false);
    auto o = st.step(p, f64(7.0), std::nullopt, true, false);
    EXPECT_EQ(o.step, 5.0);
    EXPECT_TRUE(o.capped);
  }
  {
    // The cap acts when the total is applied, not while it builds up: pending grows to 3 and then
    // 6, past the cap of 5, without a flag. The third row makes it 9, applies 5 and drops the
    // other 4.
    ClockState st;
    auto p = params(5.0);
    st.step(p, f64(0.0), std::nullopt, true, false);
    auto a = st.step(p, f64(3.0), std::nullopt, false, false);
    EXPECT_EQ(a.step, 0.0);
    EXPECT_EQ(st.pending, 3.0);
    EXPECT_FALSE(a.capped);
    auto b = st.step(p, f64(6.0), std::nullopt, false, false);
    EXPECT_EQ(b.step, 0.0);
    EXPECT_EQ(st.pending, 6.0);
    EXPECT_FALSE(b.capped);
    auto c = st.step(p, f64(9.0), std::nullopt, true, false);
    EXPECT_EQ(c.step, 5.0);
    EXPECT_TRUE(c.capped);
    EXPECT_EQ(st.pending, 0.0);
  }
}

// Every case steps from 10 back to 8 with 4 units pending. A refused row leaves the 4 in place, an
// allowed one applies them and counts its own movement as 0, and a restart drops them. Under
// reset_state the jump must be larger than min_jump: 2 against 2 is a late row, 2 against 1 a
// restart.
TEST(ClockStep, StepsBack) {
  struct Case {
    OnClockReset on_reset;
    double min_jump;
    bool allow_back;
    double back;  // prev = 10, now = 10 - back
    StepOutcome want;
    double pending_after;
  };
  StepOutcome refused{.refused = true, .dt = -2.0};
  StepOutcome late{.refused = true, .dt = -2.0, .late_row = true, .min_jump = 2.0};
  StepOutcome allowed{.dt = -2.0, .step = 4.0};  // the pending 4 applied
  StepOutcome restart{.dt = -2.0, .reset = true};
  std::vector<Case> cases = {
      {OnClockReset::error, 0.0, false, 2.0, refused, 4.0},
      {OnClockReset::error, 0.0, true, 2.0, allowed, 0.0},
      {OnClockReset::reset_state, 2.0, false, 2.0, late, 4.0},
      {OnClockReset::reset_state, 1.0, false, 2.0, restart, 0.0},
  };
  for (const auto& c : cases) {
    ClockState st;
    auto p = params(kInf, c.on_reset, c.min_jump);
    st.step(p, f64(6.0), std::nullopt, true, false);
    // Leave 4 units pending so the restart visibly clears them.
    st.step(p, f64(10.0), std::nullopt, false, false);
    auto o = st.step(p, f64(10.0 - c.back), std::nullopt, !c.want.refused, c.allow_back);
    EXPECT_EQ(o, c.want);
    EXPECT_EQ(st.pending, c.pending_after);
    // The state takes the row on every path.
    EXPECT_EQ(st.prev_clock, f64(10.0 - c.back));
  }
}

TEST(ClockStep, UndefinedStepIsRefusedNeverLeftUndefined) {
  for (auto on_reset : {OnClockReset::error, OnClockReset::reset_state}) {
    ClockState st;
    // inf - inf is NaN, neither forward nor back. Even with a minimum jump set, reset_state must
    // not call such a row late or restart on it.
    auto p = params(kInf, on_reset, 5.0);
    st.step(p, f64(kInf), std::nullopt, true, false);
    auto o = st.step(p, f64(kInf), std::nullopt, true, false);
    EXPECT_TRUE(o.refused);
    EXPECT_FALSE(o.late_row);
    EXPECT_FALSE(o.reset);
    EXPECT_EQ(o.step, 0.0);
  }
  // Scoring takes it as 0, like a step back.
  ClockState st;
  auto p = params();
  st.step(p, f64(0.0), std::nullopt, true, true);
  auto o = st.step(p, f64(kNaN), std::nullopt, true, true);
  EXPECT_FALSE(o.refused);
  EXPECT_EQ(o.step, 0.0);
  // Across a session change under Elapsed it counts as 0 too.
  ClockState se;
  se.step(p, f64(0.0), 1, true, false);
  auto s = se.step(p, f64(kNaN), 2, true, false);
  EXPECT_TRUE(s.session_changed);
  EXPECT_FALSE(s.refused);
  EXPECT_EQ(s.step, 0.0);
}

// Session 2 begins with 10 units pending from session 1. Gap adds its fixed 0.5 although the clock
// moved 100, giving 10.5. Reset gives 0 and clears the 10. Elapsed adds the clock difference, 4
// giving 14, and takes -3 as 0 without refusing the row.
TEST(ClockStep, SessionChanges) {
  struct Case {
    SessionRule rule;
    double dt;
    double step;
    bool reset;
  };
  std::vector<Case> cases = {
      {SessionRule::Gap, 100.0, 0.5, false},
      {SessionRule::Reset, 100.0, 0.0, true},
      {SessionRule::Elapsed, -3.0, 0.0, false},
      {SessionRule::Elapsed, 4.0, 4.0, false},
  };
  for (const auto& c : cases) {
    ClockState st;
    auto p = params(kInf, OnClockReset::error, 0.0, c.rule, 0.5);
    st.step(p, f64(0.0), 1, true, false);
    st.step(p, f64(10.0), 1, false, false);  // 10 pending
    auto o = st.step(p, f64(10.0 + c.dt), 2, true, false);
    EXPECT_TRUE(o.session_changed);
    EXPECT_FALSE(o.refused);
    EXPECT_EQ(o.reset, c.reset);
    // Pending movement is added unless the session resets it.
    EXPECT_EQ(o.step, c.step + (c.reset ? 0.0 : 10.0));
  }
  // A gap larger than the cap is cut and flagged.
  ClockState st;
  auto p = params(0.25, OnClockReset::error, 0.0, SessionRule::Gap, 0.5);
  st.step(p, f64(0.0), 1, true, false);
  auto o = st.step(p, f64(1.0), 2, true, false);
  EXPECT_EQ(o.step, 0.25);
  EXPECT_TRUE(o.capped);
}

// Keys 1, missing, 2 hold no change, because the row just before the 2 has no key to differ from.
// The Reset rule makes a wrong answer visible: a change would give b a step of 0, not 1.
TEST(ClockStep, MissingSessionKeysNeverChangeTheSession) {
  ClockState st;
  auto p = params(kInf, OnClockReset::error, 0.0, SessionRule::Reset);
  st.step(p, f64(0.0), 1, true, false);
  auto a = st.step(p, f64(1.0), std::nullopt, true, false);
  auto b = st.step(p, f64(2.0), 2, true, false);
  EXPECT_FALSE(a.session_changed);
  EXPECT_FALSE(b.session_changed);
  EXPECT_EQ(b.step, 1.0);
}

TEST(DecayFactor, Forms) {
  EXPECT_EQ(decay_factor(Decay::halflife(kInf), 7.0), 1.0);
  EXPECT_EQ(decay_factor(Decay::halflife(kInf), kInf), 1.0);
  EXPECT_EQ(decay_factor(Decay::halflife(2.0), 2.0), 0.5);
  EXPECT_DOUBLE_EQ(decay_factor(Decay::lam(0.9), 2.0), 0.81);
  EXPECT_EQ(decay_factor(Decay::lam(0.9), 0.0), 1.0);
  EXPECT_EQ(decay_factor(Decay::halflife(3.0), 0.0), 1.0);
}

}  // namespace
}  // namespace kestrune::core
