#pragma once
// The settings of a spec that are lengths on its clock: listed, checked for
// one consistent unit, checked against each other, and turned into the
// clock parameters a stream steps its clock with.
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "spec/spec.h"

namespace kestrune::spec {

// Clock units of a span: a number as it is; a duration of n ns as
// floor(n / 1e9) + (n mod 1e9) / 1e9, the two parts converted apart.
double as_f64(const ClockSpan& span);
std::vector<double> clock_span_list_as_f64(const ClockSpanList& list);
// The values of one number or a list of them.
std::vector<double> scalar_or_list_to_vec(const NumberList& list);

// A number as in field labels, a duration as the text the spec gave.
std::string fmt_clock_amount(const ClockSpan& span);

struct ClockParam {
  std::string_view name;  // the setting's key
  ClockSpan value;
};

// Every clock-length setting the spec gives, in a fixed order: halflife
// values, max_dclock, min_backwards_jump, session_gap (not "reset"),
// label_delay, then the kind's own.
std::vector<ClockParam> clock_param_list(const Spec& spec);
void push_clock_param(std::vector<ClockParam>& list, std::string_view name,
                      const std::optional<ClockSpan>& value);
void push_clock_param_list(std::vector<ClockParam>& list, std::string_view name,
                           const std::optional<ClockSpanList>& values);

// How a spec gives its clock lengths: not at all, as plain numbers or as
// durations, with the name of the first setting that decided it.
struct ClockUnits {
  enum class Kind : std::uint8_t { None, Numbers, Durations };
  Kind kind = Kind::None;
  std::string_view setting;
  bool operator==(const ClockUnits&) const = default;
};

Result<ClockUnits> check_clock_units(const Spec& spec);
Result<core::ClockParams> check_clock(const Spec& spec);

}  // namespace kestrune::spec
