#pragma once
// The clock step of a stream (how far a row moved the clock and what that move
// means) and the decay factor a model takes from an applied step.
#include <bit>
#include <cstdint>
#include <optional>

#include "core/kernels/clock_rules.h"

namespace kestrune::core {

// One clock reading: a numeric clock in clock units, or a temporal clock in
// nanoseconds (whose clock unit is the second).
struct ClockInstant {
  enum class Kind : std::uint8_t { F64, Ns };
  Kind kind = Kind::F64;
  double f64 = 0.0;     // with Kind::F64
  std::int64_t ns = 0;  // with Kind::Ns

  static ClockInstant from_f64(double x) { return {Kind::F64, x, 0}; }
  static ClockInstant from_ns(std::int64_t n) { return {Kind::Ns, 0.0, n}; }
  bool operator==(const ClockInstant&) const = default;
};

// Nanoseconds as seconds: floor(n / 1e9) + remainder / 1e9, each part
// converted on its own so that large counts keep their sub-second digits.
double ns_to_clock_units(std::int64_t ns);

// The result of one step, fields in their documented order.
struct StepOutcome {
  bool refused = false;
  double dt = 0.0;
  bool late_row = false;
  double min_jump = 0.0;
  double step = 0.0;
  bool reset = false;
  bool session_changed = false;
  bool capped = false;
  bool operator==(const StepOutcome&) const = default;
};

// Saved fields in order: prev_clock, prev_session, pending, started.
struct ClockState {
  std::optional<ClockInstant> prev_clock;
  std::optional<std::int64_t> prev_session;
  double pending = 0.0;
  bool started = false;

  // Steps the clock to a row. `now` is absent for a spec without a clock
  // column; `apply` false keeps the movement pending for a later row;
  // `allow_back` takes a step back as 0 instead of refusing it. Never fails:
  // a refusal is reported in the outcome, and the state takes the row anyway.
  StepOutcome step(const ClockParams& params, const std::optional<ClockInstant>& now,
                   std::optional<std::int64_t> session, bool apply, bool allow_back);
  // step(params, none, none, apply, any), inline for the row loop of a spec
  // with neither a clock nor a session column: the same outcome and state.
  StepOutcome step_unclocked(const ClockParams& params, bool apply) {
    StepOutcome out;
    const double max_d = params.max_dclock;
    double e = 0.0;
    if (started) {
      out.dt = 1.0;
      e = 1.0 < max_d ? 1.0 : max_d;
      if (1.0 > max_d) out.capped = true;
    }
    prev_clock.reset();
    prev_session.reset();
    started = true;
    const double t = e + pending;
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

  bool operator==(const ClockState&) const = default;
};

// The factor an applied step decays a model by: 2^(-step/h) (1 for an
// infinite h) or lam^step; a step of 0 gives 1 in both forms.
double decay_factor(const Decay& decay, double step);

// A row's clock step with its decay factor already taken under `decay`, so a
// row's factor is computed once: a model whose own decay is the same
// (bit for bit) reads `f`, any other takes its own.
struct DecayStep {
  Decay decay;
  double dt = 0.0;
  double f = 1.0;

  static DecayStep of(const Decay& decay, double dt) { return {decay, dt, decay_factor(decay, dt)}; }
  double factor_for(const Decay& d) const {
    return d.kind == decay.kind && std::bit_cast<std::uint64_t>(d.value) == std::bit_cast<std::uint64_t>(decay.value)
               ? f
               : decay_factor(d, dt);
  }
};

}  // namespace kestrune::core
