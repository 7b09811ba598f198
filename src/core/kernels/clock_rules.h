#pragma once
// The clock settings of one spec as a stream's clock step reads them, and the
// decay setting of a model configuration. Plain records: the spec layer fills
// them, the clock step and the models read them.
#include <cstdint>

namespace kestrune::core {

// How a model forgets per clock unit.
struct Decay {
  enum class Kind : std::uint8_t { Halflife, Lam };
  Kind kind = Kind::Lam;
  double value = 1.0;  // the half-life h, or the factor lambda

  static Decay halflife(double h) { return {Kind::Halflife, h}; }
  static Decay lam(double l) { return {Kind::Lam, l}; }
  // The placeholder option readers put in before the model build sets the real one.
  static Decay none() { return lam(1.0); }
  bool operator==(const Decay&) const = default;
};

// What a change of session does to the clock step.
enum class SessionRule : std::uint8_t { Gap, Reset, Elapsed };
// What a step back in the clock does.
enum class OnClockReset : std::uint8_t { error, reset_state };

struct ClockParams {
  SessionRule session_rule = SessionRule::Elapsed;
  double gap = 0.0;                 // clock units of a Gap; 0 otherwise
  double max_dclock = 0.0;          // +inf when the spec gives none
  double min_backwards_jump = 0.0;  // 0 when the spec gives none
  OnClockReset on_clock_reset = OnClockReset::error;
  bool operator==(const ClockParams&) const = default;
};

}  // namespace kestrune::core
