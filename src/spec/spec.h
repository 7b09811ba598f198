#pragma once
// One model spec as the caller wrote it: 37 keys, absent values filled in,
// nothing derived or checked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_reader.h"
#include "codec/read_error.h"
#include "spec/model_kind.h"
#include "spec/target.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec {

namespace expecting {
inline constexpr std::string_view kSpec = "struct Spec";
inline constexpr std::string_view kSpecElements = "struct Spec with 37 elements";
}  // namespace expecting

struct Spec {
  // Fields in declaration order: the array form's element order, the order
  // of the "unknown field" key list and the order the writer writes.
  std::string name;
  ModelKind model;
  std::vector<Target> targets;
  std::vector<std::string> features;
  bool add_intercept = true;
  std::optional<std::string> clock;
  std::optional<ClockSpanList> halflife;
  std::optional<double> lam;
  std::optional<ClockSpan> max_dclock;
  OnClockReset on_clock_reset = OnClockReset::error;
  std::optional<ClockSpan> min_backwards_jump;
  std::optional<std::string> session;
  std::optional<SessionGap> session_gap;
  std::optional<std::string> weight;
  std::optional<NumberList> min_periods;
  std::optional<double> min_settled_frac;     // SpecNumber
  std::optional<double> max_error_inflation;  // SpecNumber
  bool emit_error_inflation = false;
  std::uint32_t coef_every = 0;
  bool emit_sigma = false;
  bool emit_resid_z = false;
  bool emit_metrics = false;
  std::optional<double> conformal;
  std::optional<double> conformal_rate;
  std::optional<std::vector<double>> resid_quantiles;
  bool emit_autocorr = false;
  std::optional<std::uint64_t> resid_autocorr_lag;
  bool emit_drift = false;
  std::optional<double> drift_delta;
  std::optional<double> drift_threshold;
  std::optional<std::string> drift_action;
  bool emit_averaged = false;
  std::optional<double> average_eta;  // SpecNumber
  bool emit_selected = false;
  std::optional<ClockSpan> label_delay;
  std::optional<std::string> group;
  std::optional<std::string> group_close;

  static constexpr std::size_t kKeyCount = 37;
  static const std::array<std::string_view, kKeyCount> kKeys;

  // The targets' names, in target order.
  std::vector<std::string> target_names() const;

  // Appends the compact table of all 37 keys in declaration order; absent
  // values are written as null. Reading the text gives this spec back.
  void write_json(std::string& out) const;

  bool operator==(const Spec&) const = default;
};

// The spec text: a spec is a table, or an array of the fields in order (its
// record, spec_record.h). Failures carry the path of the value they stand in.
// A JSON array of specs, element i read with the path [i]; only blanks may
// follow the closing bracket.
std::vector<Spec> read_spec_list(std::string_view text);
// One spec value; only blanks may follow it.
Spec read_one_spec(std::string_view text);
// A reading failure as callers show it: "invalid spec: " then the path text
// and ": " (both left out for the path "."), then the message.
std::string format_spec_error(const codec::ReadError& e);
// write_spec_list, which writes the specs as one JSON array, is declared
// beside SpecList (spec/spec_list.h).

}  // namespace kestrune::spec
