/*
 * Gathers a spec's clock lengths and settles how they are to be read. clock_param_list flattens
 * the shared settings and the kind's own options into one ordered list of names and values, and
 * check_clock_units walks it to decide whether the spec speaks in durations or plain numbers,
 * refusing a mix. check_clock then turns the shared settings into core::ClockParams through
 * as_f64. Both checks stop at the first failure and return its complete message.
 */
#include "spec/clock/clock_lengths.h"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "codec/number_text.h"
#include "codec/unicode.h"
#include "core/kernels/clock_step.h"
#include "spec/check/spec_check.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string qname(const Spec& spec) { return unicode::quoted(spec.name); }

// Adds no prefix of its own: each format string carries "spec {}" and is given the quoted name.
template <class... Args>
Error failf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::compute(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

// A plain number passes through unchanged, infinity and NaN included; a duration is converted from
// its nanoseconds.
double as_f64(const ClockSpan& span) {
  if (span.is_number()) return span.number();
  return core::ns_to_clock_units(span.duration().ns);
}

std::vector<double> clock_span_list_as_f64(const ClockSpanList& list) {
  std::vector<double> out;
  out.reserve(list.items.size());
  for (const ClockSpan& s : list.items) out.push_back(as_f64(s));
  return out;
}

std::vector<double> scalar_or_list_to_vec(const NumberList& list) { return list.items; }

std::string fmt_clock_amount(const ClockSpan& span) {
  if (span.is_number()) return codec::format_label_number(span.number());
  return span.duration().text;
}

void push_clock_param(std::vector<ClockParam>& list, std::string_view name,
                      const std::optional<ClockSpan>& value) {
  if (value) list.push_back({name, *value});
}

// Each value becomes its own entry under the one name, which is how check_clock_units can see a
// single list that mixes durations and numbers.
void push_clock_param_list(std::vector<ClockParam>& list, std::string_view name,
                           const std::optional<ClockSpanList>& values) {
  if (!values) return;
  for (const ClockSpan& s : values->items) list.push_back({name, s});
}

// The order matters: check_clock_units names the first setting it finds of each form, so moving an
// entry can change which one a message blames.
std::vector<ClockParam> clock_param_list(const Spec& spec) {
  std::vector<ClockParam> list;
  push_clock_param_list(list, "halflife", spec.halflife);
  push_clock_param(list, "max_dclock", spec.max_dclock);
  push_clock_param(list, "min_backwards_jump", spec.min_backwards_jump);
  // A gap of "reset" is not a length and adds no entry.
  if (spec.session_gap) {
    const SessionGap& g = *spec.session_gap;
    if (g.kind == SessionGap::Kind::Number) list.push_back({"session_gap", ClockSpan{g.number}});
    if (g.kind == SessionGap::Kind::Duration) list.push_back({"session_gap", ClockSpan{g.duration}});
  }
  push_clock_param(list, "label_delay", spec.label_delay);
  // Then the kind's own clock lengths, in the order its options declare them.
  std::visit(
      [&](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        // Picks fields by their declared form at compile time, so a new option of either form
        // joins the list without a change here.
        codec::for_each_field<O>([&](const auto& f) {
          using Form = typename std::remove_cvref_t<decltype(f)>::form;
          if constexpr (std::is_same_v<Form, form::ClockSpan>) {
            push_clock_param(list, f.key, o.*(f.member));
          } else if constexpr (std::is_same_v<Form, form::ClockSpanList>) {
            push_clock_param_list(list, f.key, o.*(f.member));
          }
        });
      },
      spec.model.options());
  return list;
}

// Looks for the first duration and the first telling number. A halflife given as a duration next
// to window = 500 is refused with both names; a halflife list holding both forms has the same name
// twice and gets the message about one setting that mixes them.
Result<ClockUnits> check_clock_units(const Spec& spec) {
  const std::vector<ClockParam> list = clock_param_list(spec);
  std::optional<std::string_view> duration_setting;
  for (const ClockParam& p : list) {
    if (!p.value.is_number()) {
      duration_setting = p.name;
      break;
    }
  }
  // Rates per clock unit have no duration form; zero and infinite lengths
  // mean the same in every unit, so they decide nothing.
  std::optional<std::string_view> number_setting;
  // A lam of 1 decides nothing. Any other lam is taken before q, and q before the lengths, so the
  // messages that explain a rate win over the general one.
  if (spec.lam && !(*spec.lam == 1.0)) {
    number_setting = "lam";
  } else if (const auto* k = spec.model.get_if<KalmanOptions>(); k && k->q) {
    for (double v : *k->q) {
      // Written as a negated equality, so a NaN counts as a number given, while a q of all zeros
      // does not.
      if (!(v == 0.0)) {
        number_setting = "q";
        break;
      }
    }
  }
  if (!number_setting) {
    for (const ClockParam& p : list) {
      if (p.value.is_number() && std::isfinite(p.value.number()) && p.value.number() != 0.0) {
        number_setting = p.name;
        break;
      }
    }
  }

  if (duration_setting && number_setting) {
    if (*number_setting == "lam") {
      return failf(
          "spec {}: {} is a duration, and lam is a decay per clock unit, which has no duration "
          "form; give halflife as a duration instead",
          qname(spec), *duration_setting);
    }
    if (*number_setting == "q") {
      return failf(
          "spec {}: {} is a duration, and q is a variance per clock unit, which has no duration "
          "form; leave q out and give coef_halflife as a duration, which derives it",
          qname(spec), *duration_setting);
    }
    if (*number_setting != *duration_setting) {
      return failf(
          "spec {}: {} is a duration but {} is a plain number, and a number says nothing about "
          "its unit; give every clock parameter the same way -- durations for a Datetime, Date "
          "or Duration clock, numbers for a numeric one",
          qname(spec), *duration_setting, *number_setting);
    }
    return failf(
        "spec {}: {} mixes durations and plain numbers, and a number says nothing about its "
        "unit; give every value the same way -- durations for a Datetime, Date or Duration "
        "clock, numbers for a numeric one",
        qname(spec), *duration_setting);
  }
  // Only durations are left here, and they can't be measured when a row is the unit.
  if (duration_setting) {
    if (!spec.clock) {
      return failf(
          "spec {}: {} is a duration, which needs a clock column to measure it; with no clock a "
          "row is one unit, so give it as a number of rows",
          qname(spec), *duration_setting);
    }
    return ClockUnits{ClockUnits::Kind::Durations, *duration_setting};
  }
  if (number_setting) return ClockUnits{ClockUnits::Kind::Numbers, *number_setting};
  // Neither form was found, as when the only length is an infinite halflife; the result then names
  // no setting.
  return ClockUnits{};
}

// Settles the step cap, the session rule and the handling of backward steps, in that order.
Result<core::ClockParams> check_clock(const Spec& spec) {
  if (spec.clock && !spec.max_dclock) {
    return failf("spec {}: max_dclock is required when clock is given", qname(spec));
  }
  core::ClockParams out;
  // The cap stays infinite only when max_dclock is absent, which the test above allows only
  // without a clock.
  out.max_dclock = kInf;
  if (spec.max_dclock) {
    const double m = as_f64(*spec.max_dclock);
    // Zero and infinity are tested first to get their own advice. Infinity would pass the general
    // test below, which is left with negative values and NaN.
    if (m == 0.0) {
      return failf(
          "spec {}: max_dclock must be > 0; a cap of 0 froze the clock. For no decay set "
          "halflife = \"inf\", or leave out the clock to count rows",
          qname(spec));
    }
    if (m == kInf) {
      return failf(
          "spec {}: max_dclock must be finite; it is the longest step a model decays across, "
          "and a longer gap is a break. Give a cap longer than any gap the stream should decay "
          "across in full",
          qname(spec));
    }
    if (!(m > 0.0)) {
      return failf("spec {}: max_dclock must be a finite number > 0", qname(spec));
    }
    out.max_dclock = m;
  }

  // With neither a gap nor a session the rule is Elapsed. A session without a gap gets there too,
  // but only when the group closes on the session.
  if (!spec.session_gap) {
    if (spec.session && !closes_on_session(spec)) {
      return failf(
          "spec {}: session_gap is required when session is given (or group_close = "
          "\"session\", which closes the group at the change instead)",
          qname(spec));
    }
    out.session_rule = core::SessionRule::Elapsed;
  } else if (spec.session_gap->kind == SessionGap::Kind::Reset) {
    out.session_rule = core::SessionRule::Reset;
  } else {
    const SessionGap& g = *spec.session_gap;
    const double gap = g.kind == SessionGap::Kind::Number ? g.number : as_f64(ClockSpan{g.duration});
    if (gap == kInf) {
      return failf(
          "spec {}: session_gap must be finite; to start over at a session change set "
          "session_gap = \"reset\"",
          qname(spec));
    }
    // The negated comparison refuses NaN as well as negative gaps; 0 is a valid gap.
    if (!(gap >= 0.0)) {
      return failf("spec {}: session_gap must be >= 0 or \"reset\"", qname(spec));
    }
    out.session_rule = core::SessionRule::Gap;
    out.gap = gap;
  }

  // min_backwards_jump and "reset_state" need each other, so either one alone is refused. Without
  // a clock the pairing is not checked, but a jump that was given still has its value checked
  // below.
  if (spec.clock) {
    if (spec.on_clock_reset == OnClockReset::reset_state && !spec.min_backwards_jump) {
      return failf(
          "spec {}: min_backwards_jump is required with on_clock_reset = \"reset_state\": a step "
          "back no larger than it is a late row and is refused, a larger one starts the model "
          "over (0 starts over at every step back)",
          qname(spec));
    }
    if (spec.on_clock_reset == OnClockReset::error && spec.min_backwards_jump) {
      return failf(
          "spec {}: min_backwards_jump applies only under on_clock_reset = \"reset_state\"; "
          "under \"error\", the default, every step back is refused",
          qname(spec));
    }
  }
  if (spec.min_backwards_jump) {
    const double j = as_f64(*spec.min_backwards_jump);
    if (!(std::isfinite(j) && j >= 0.0)) {
      return failf(
          "spec {}: min_backwards_jump must be finite and >= 0 (0 starts over at every step "
          "back)",
          qname(spec));
    }
    out.min_backwards_jump = j;
  }
  // Maps the spec's enum to the core's own; any value other than reset_state becomes error.
  out.on_clock_reset = spec.on_clock_reset == OnClockReset::reset_state
                           ? core::OnClockReset::reset_state
                           : core::OnClockReset::error;
  return out;
}

}  // namespace kestrune::spec
