// The small operations on a spec that the check, the filler, the option
// readers and the streams share.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "core/kernels/keyed_hash.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

// A kind's KindTraits row names its readiness default: a switch over the
// defaults that leaves one out does not build.
#pragma GCC diagnostic error "-Wswitch"

namespace kestrune::spec {

bool is_target_less(ModelKindTag tag) { return kind_facts(tag).target_less; }

bool has_residuals(ModelKindTag tag) { return kind_facts(tag).residuals; }

namespace {

// Serves options types that have both `window` and `window_budget`. has_option stays true when no
// window was given, which tells a kind with an unset window from a kind that takes none.
template <class Options>
KindWindow window_of(const Options& o) {
  KindWindow w;
  w.has_option = true;
  if (o.window) w.window = seconds_of(*o.window);
  w.budget = o.window_budget;
  return w;
}

}  // namespace

KindWindow kind_window(const ModelKind& model) {
  return std::visit(
      [](const auto& o) -> KindWindow {
        // The choice is made while compiling: window_of is not instantiated for options without
        // the window members, where a plain `if` would not build.
        if constexpr (KindTraits<std::decay_t<decltype(o)>>::window_option) {
          return window_of(o);
        } else {
          return {};
        }
      },
      model.options());
}

std::vector<double> expand_per_target(const Spec& spec) {
  const std::size_t n_targets = spec.targets.size();
  if (spec.min_periods) {
    const NumberList& mp = *spec.min_periods;
    // A bare number is spread over the targets, so 5 with three targets gives {5, 5, 5}. A list is
    // returned as written, even the one-element [5], and its length is not compared with the
    // targets here.
    if (!mp.is_list && mp.items.size() == 1) return std::vector<double>(n_targets, mp.items.front());
    return mp.items;
  }
  const double n = static_cast<double>(spec.features.size());
  double d = 0.0;
  switch (kind_facts(spec.model.tag()).min_periods) {
    case MinPeriods::none: d = 0.0; break;
    // With 3 features, `terms` gives 4 with an intercept and 3 without, while `features_and_one`
    // gives 4 either way.
    case MinPeriods::terms: d = spec.add_intercept ? n + 1.0 : n; break;
    case MinPeriods::features_and_one: d = n + 1.0; break;
    case MinPeriods::three: d = 3.0; break;
    case MinPeriods::one: d = 1.0; break;
  }
  return std::vector<double>(n_targets, d);
}

// NaN entries are skipped. With no targets, or nothing but NaN, the result stays +infinity, so a
// caller must be ready for that value.
double min_per_target(const Spec& spec) {
  double m = std::numeric_limits<double>::infinity();
  for (double v : expand_per_target(spec)) {
    if (!std::isnan(v) && v < m) m = v;
  }
  return m;
}

bool closes_monotone(const Spec& spec) { return spec.group_close && *spec.group_close == "monotone"; }
bool closes_on_session(const Spec& spec) { return spec.group_close && *spec.group_close == "session"; }

double seconds_of(const ClockSpan& span) {
  if (span.is_number()) return span.number();
  // Durations are held in nanoseconds: 1500000000 ns gives 1.5.
  return static_cast<double>(span.duration().ns) / 1e9;
}

// Written as a negated `>` so that NaN counts as not positive; infinity counts as positive.
bool not_positive(const ClockSpan& span) { return !(seconds_of(span) > 0.0); }

// Returns the later value of the first equal pair met, with its own sign: {0.0, -0.0} gives -0.0.
// The ridge check compares that sign with the earlier value's to choose its wording.
std::optional<double> has_repeated_value(std::span<const double> values) {
  // Values a spec chooses: by the keyed hash, so that none can be picked to
  // share a bucket.
  core::NumberSet seen;
  for (double v : values) {
    // The set compares bit patterns, and 0.0 and -0.0 differ in their sign bit, so both are keyed
    // as 0.0 to count as equal.
    const double key = v == 0.0 ? 0.0 : v;
    if (!seen.insert(std::bit_cast<std::uint64_t>(key)).second) return v;
  }
  return std::nullopt;
}

Status check_solve_every(std::string_view spec_name, const std::optional<ClockSpan>& solve_every) {
  if (!solve_every) return {};
  const double v = seconds_of(*solve_every);
  // isfinite refuses NaN and both infinities; an absent value has already passed above.
  if (std::isfinite(v) && v >= 0.0) return {};
  return Error::compute(spec_error(spec_name, "solve_every must be finite and >= 0 (0 solves every row)"));
}

std::string spec_error(std::string_view spec_name, std::string_view message) {
  return fmt::format("spec {}: {}", unicode::quoted(spec_name), message);
}

std::string ew_cov_error(std::string_view spec_name, std::string_view message) {
  return fmt::format("spec {}: ew_cov {}", unicode::quoted(spec_name), message);
}

Status corrchange_kind_error(bool refused, std::string_view option, std::string_view applies_to,
                             std::string_view given) {
  // The caller decides whether the option is refused; this adds the wording, and unlike spec_error
  // it leaves the spec's name out.
  if (!refused) return {};
  return Error::compute(fmt::format("corrchange: {} applies to kind = {}, not {}", option, applies_to,
                                    unicode::quoted(given)));
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += unicode::quoted(names[i]);
  }
  out += "]";
  return out;
}

namespace {

// Why such a name is not taken, without what to do about it.
std::string nul_name_reason(std::string_view says, std::string_view name) {
  return fmt::format(
      "{} {}, which holds a NUL character: output field and input column names cross the Arrow C interface as "
      "C strings, which end at the first NUL",
      says, unicode::quoted(name));
}

}  // namespace

std::optional<std::string> nul_name_refusal(std::string_view says, std::string_view name) {
  // A string_view carries its own length, so the search sees past a NUL to the end of the name.
  if (name.find('\0') == std::string_view::npos) return std::nullopt;
  return nul_name_reason(says, name) + "; rename it";
}

Status check_no_nul(const Spec& spec, std::string_view says, std::string_view name) {
  if (std::optional<std::string> text = nul_name_refusal(says, name)) return spec_fail(spec, *text);
  return {};
}

namespace {
// The innermost pass on this thread, or null when none is running. Passes form a chain through
// outer_, so they can nest.
thread_local OutputNulPass* active_nul_pass = nullptr;
}  // namespace

OutputNulPass::OutputNulPass() : outer_(active_nul_pass) { active_nul_pass = this; }

// Passes must end in the reverse order of their start and on the thread that started them;
// otherwise this would leave active_nul_pass pointing at a pass that is gone.
OutputNulPass::~OutputNulPass() { active_nul_pass = outer_; }

Status check_no_nul_output(const Spec& spec, std::string_view says, std::string_view name) {
  // A name without a NUL takes this road too and passes in check_no_nul. Below it there is both an
  // active pass and a NUL, and the status returned is success, so the spec check goes on to its
  // later rules.
  if (active_nul_pass == nullptr || name.find('\0') == std::string_view::npos) return check_no_nul(spec, says, name);
  // A saved state cannot be renamed: the pass keeps the reason alone, and the
  // stopped bank says what can be done.
  if (!active_nul_pass->first_) active_nul_pass->first_ = spec_error(spec.name, nul_name_reason(says, name));
  return {};
}

std::optional<std::string> find_named(std::span<const std::string> features,
                                      std::span<const Target> targets) {
  for (const std::string& f : features) {
    for (const Target& t : targets) {
      // Compares the target's column, not its name, so a target renamed to a feature's name is no
      // match. The first match in feature order is returned.
      if (t.column == f) return f;
    }
  }
  return std::nullopt;
}

namespace {
bool has_word(std::span<const std::string> words, std::string_view w) {
  for (const std::string& s : words) {
    if (s == w) return true;
  }
  return false;
}
}  // namespace

bool stats_has_lagcorr(std::span<const std::string> stats) { return has_word(stats, "lagcorr"); }
bool stats_has_mahal(std::span<const std::string> stats) { return has_word(stats, "mahal"); }

TargetList targets_from_columns(std::vector<std::string> columns) {
  TargetList out;
  out.targets.reserve(columns.size());
  for (std::string& c : columns) {
    Target t;
    // The name is copied before the column is moved out of `c`; in the other order the name would
    // be taken from a moved-from string.
    t.name = c;
    t.column = std::move(c);
    out.targets.push_back(std::move(t));
  }
  for (const Target& t : out.targets) out.names.push_back(t.name);
  return out;
}

std::string default_alpha_adjust() { return "bonferroni"; }
std::vector<std::string> default_all_list() { return {"all"}; }

}  // namespace kestrune::spec
