#pragma once
// The spec check: whether a filled spec can run, with the first failure's
// message; and the small operations on a spec that the check, the filler,
// the option readers and the streams share.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "spec/clock/decay_grid.h"
#include "spec/spec.h"

namespace kestrune::spec {

// --- kinds -------------------------------------------------------------------

// Kinds whose targets the filler takes from the features (or, for hmm and
// bocpd, from exog_tvtp / hazard_col): they learn from no target.
bool is_target_less(ModelKindTag tag);
// Kinds whose predictions leave a residual per row.
bool has_residuals(ModelKindTag tag);

// The `window` option of a kind. `has_option` is false for the kinds without
// one; otherwise `window` is in clock units (a duration as its seconds) when
// given, and `budget` is the kind's window_budget.
struct KindWindow {
  bool has_option = false;
  std::optional<double> window;
  std::optional<WindowBudget> budget;
};
KindWindow kind_window(const ModelKind& model);

// --- readiness thresholds ------------------------------------------------------

// One threshold per target: the kind's default, the one number repeated, or a
// copy of the list whatever its length (the check compares the length).
std::vector<double> expand_per_target(const Spec& spec);
// The smallest threshold, NaN ignored; +inf when there is none.
double min_per_target(const Spec& spec);

bool closes_monotone(const Spec& spec);
bool closes_on_session(const Spec& spec);

// --- values ------------------------------------------------------------------------

// A duration counts as its seconds (nanoseconds / 1e9).
double seconds_of(const ClockSpan& span);
// Not greater than 0 (NaN included).
bool not_positive(const ClockSpan& span);
inline bool not_positive_or_nan(const ClockSpan& span) { return not_positive(span); }
// The first value equal to one before it: bit for bit, except that 0 and -0
// are one value (a grid of both would hold the same model twice).
std::optional<double> has_repeated_value(std::span<const double> values);
// Fails with "spec {}: solve_every must be finite and >= 0 (0 solves every
// row)" unless absent or finite and >= 0.
Status check_solve_every(std::string_view spec_name, const std::optional<ClockSpan>& solve_every);

// --- messages ------------------------------------------------------------------

// "spec {quoted name}: {message}".
std::string spec_error(std::string_view spec_name, std::string_view message);
// The same as a refusal of `spec`, plain or formatted.
inline Error spec_fail(const Spec& spec, std::string_view text) {
  return Error::compute(spec_error(spec.name, text));
}
template <class... Args>
Error spec_failf(const Spec& spec, fmt::format_string<Args...> f, Args&&... args) {
  return Error::compute(spec_error(spec.name, fmt::format(f, std::forward<Args>(args)...)));
}
// "spec {quoted name}: ew_cov {message}".
std::string ew_cov_error(std::string_view spec_name, std::string_view message);
// "corrchange: {option} applies to kind = {applies_to}, not {quoted given}"
// when `refused`; ok otherwise.
Status corrchange_kind_error(bool refused, std::string_view option, std::string_view applies_to,
                             std::string_view given);
// "[" then the quoted names joined by ", " then "]".
std::string quoted_list(std::span<const std::string> names);
// "{says} {quoted name}, which holds a NUL character: ..." when `name` holds
// one. Output field names and input column names cross the Arrow C interface
// as C strings, which end at the first NUL: such a name would arrive cut, and
// two names could become one. `says` is the option with its verb, as in
// "features lists".
std::optional<std::string> nul_name_refusal(std::string_view says, std::string_view name);
// Fails with "spec {}: " and that text when `name`, the name of an input
// column, holds a NUL.
Status check_no_nul(const Spec& spec, std::string_view says, std::string_view name);
// The same for a name that only ever becomes an output field's (a target's
// name, an ew_class class, a feature-set or deco block name); while an
// OutputNulPass lives on this thread it passes, and the pass keeps the text.
Status check_no_nul_output(const Spec& spec, std::string_view says, std::string_view name);

// While one lives on a thread, the checks there let a NUL in an output name
// pass and keep the first such refusal's text. A state saved before those
// names were refused learned under them: loading it under a pass gives a bank
// that can still be read out, stopped with that text.
class OutputNulPass {
 public:
  OutputNulPass();
  ~OutputNulPass();
  OutputNulPass(const OutputNulPass&) = delete;
  OutputNulPass& operator=(const OutputNulPass&) = delete;

  // The first refusal let pass, if any.
  std::optional<std::string>& first() { return first_; }

 private:
  friend Status check_no_nul_output(const Spec&, std::string_view, std::string_view);
  OutputNulPass* outer_;
  std::optional<std::string> first_;
};

// --- lookups and defaults ---------------------------------------------------------

// The first feature equal to some target's column.
std::optional<std::string> find_named(std::span<const std::string> features,
                                      std::span<const Target> targets);
bool stats_has_lagcorr(std::span<const std::string> stats);
bool stats_has_mahal(std::span<const std::string> stats);
// Plain targets (column and name the column, no relative_to, difference).
TargetList targets_from_columns(std::vector<std::string> columns);
std::string default_alpha_adjust();
std::vector<std::string> default_all_list();

// --- the check ---------------------------------------------------------------------

// Reads a checked kind's options as its model's configuration: the option
// readers live with the model builders, above this layer. The reader's
// refusal comes without the "spec {}: " prefix; the check adds it.
using OptionsRead = std::function<Status(const Spec&)>;

// Fails unless the filled spec can run, with the first failure's complete
// message. Stages in order: clock units; names, grouping, features and
// targets; decay and clock; readiness, residual outputs and clock options;
// the kind's own options, then `read`; plain numbers.
Status check_spec(const Spec& spec, const OptionsRead& read);

// The stages one by one, as check_spec runs them (each assumes the ones
// before it passed).
Status check_names_and_columns(const Spec& spec);
Status check_shared_options(const Spec& spec);
// The same with the spec's decay grid, already checked.
Status check_shared_options(const Spec& spec, std::span<const DecayInstance> decays);
Status check_kind_options(const Spec& spec, const OptionsRead& read);

// --- the road of a spec --------------------------------------------------------------

// What a spec that passed its road gives its bank, settled once: the clock
// settings of its streams, its decay grid and its readiness threshold per
// target.
struct PreparedSpec {
  core::ClockParams clock;
  std::vector<DecayInstance> decays;
  std::vector<double> per_target;
};

// Checks that one decay instance of a checked spec can be built: the kind's
// model builder with its configuration check.
using InstanceCheck = std::function<Status(const Spec&, const DecayInstance&)>;

// What the road asks of the model builders: the kind's options read once per
// spec, in the check's order, and every decay instance's build.
struct ModelChecks {
  OptionsRead options;
  InstanceCheck instance;
};

// The one road every caller takes a spec along (bank construction and the
// module's spec functions alike): fill it in place, check it, read its clock
// settings, and check every decay instance's model build. The first failure's
// message, or what the bank keeps of the spec.
Result<PreparedSpec> prepare_spec(Spec& spec, const ModelChecks& models);

}  // namespace kestrune::spec
