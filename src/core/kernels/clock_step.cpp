#include "core/kernels/clock_step.h"

#include <cmath>

namespace kestrune::core {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// floor(d / 1e9) + (d mod 1e9) / 1e9 for a 128-bit nanosecond count.
double ns128_to_seconds(__int128 d) {
  __int128 q = d / kNsPerSecond;
  __int128 r = d % kNsPerSecond;
  if (r < 0) {
    r += kNsPerSecond;
    q -= 1;
  }
  return static_cast<double>(q) + static_cast<double>(r) / 1e9;
}

// The raw difference now - prev in clock units.
double clock_difference(const ClockInstant& now, const ClockInstant& prev) {
  using K = ClockInstant::Kind;
  if (now.kind == K::F64 && prev.kind == K::F64) return now.f64 - prev.f64;
  if (now.kind == K::Ns && prev.kind == K::Ns)
    // Two extreme readings are up to 2^64 ns apart: take the difference wide.
    return ns128_to_seconds(static_cast<__int128>(now.ns) - static_cast<__int128>(prev.ns));
  // One of each: the numeric reading is taken as seconds.
  double a = now.kind == K::Ns ? ns_to_clock_units(now.ns) : now.f64;
  double b = prev.kind == K::Ns ? ns_to_clock_units(prev.ns) : prev.f64;
  return a - b;
}

}  // namespace

double ns_to_clock_units(std::int64_t ns) { return ns128_to_seconds(ns); }

StepOutcome ClockState::step(const ClockParams& params, const std::optional<ClockInstant>& now,
                             std::optional<std::int64_t> session, bool apply,
                             bool allow_back) {
  StepOutcome out;
  const double max_d = params.max_dclock;

  // 1. The raw step.
  bool has_step = false;
  double dt = 0.0;
  if (!now) {
    has_step = started;
    if (has_step) dt = 1.0;
  } else if (prev_clock) {
    has_step = true;
    dt = clock_difference(*now, *prev_clock);
  }
  out.dt = dt;

  // 2. A session change needs a key on both rows.
  out.session_changed = session && prev_session && *session != *prev_session;

  // 3./4. This row's own part of the step.
  double e = 0.0;
  if (out.session_changed) {
    if (has_step) {
      switch (params.session_rule) {
        case SessionRule::Gap: {
          double g = params.gap;
          e = g > 0.0 ? (g < max_d ? g : max_d) : 0.0;
          if (g > max_d) out.capped = true;
          break;
        }
        case SessionRule::Elapsed:
          // A step back (or an undefined step) across a session counts as 0.
          e = dt > 0.0 ? (dt < max_d ? dt : max_d) : 0.0;
          if (dt > max_d) out.capped = true;
          break;
        case SessionRule::Reset:
          pending = 0.0;
          out.reset = true;
          e = 0.0;
          break;
      }
    }
  } else if (has_step) {
    if (dt >= 0.0) {
      e = dt < max_d ? dt : max_d;
      if (dt > max_d) out.capped = true;
    } else if (allow_back) {
      e = 0.0;
    } else if (params.on_clock_reset == OnClockReset::error || std::isnan(dt)) {
      // An undefined step (NaN) is refused as a step back under "error".
      out.refused = true;
    } else if (-dt <= params.min_backwards_jump) {
      out.refused = true;
      out.late_row = true;
      out.min_jump = params.min_backwards_jump;
    } else {
      pending = 0.0;
      out.reset = true;
    }
  }

  // 5. The state takes the row, refused or not.
  prev_clock = now;
  prev_session = session;
  started = true;

  // 6. Apply or keep pending; the total is cut only when applied.
  double t = e + pending;
  if (apply) {
    out.step = t < max_d ? t : max_d;
    if (t > max_d) out.capped = true;
    pending = 0.0;
  } else {
    out.step = 0.0;
    pending = t;
  }
  return out;
}

double decay_factor(const Decay& decay, double step) {
  if (step == 0.0) return 1.0;
  if (decay.kind == Decay::Kind::Halflife) {
    if (std::isinf(decay.value) && decay.value > 0) return 1.0;
    return std::exp2(-step / decay.value);
  }
  return std::pow(decay.value, step);
}

}  // namespace kestrune::core
