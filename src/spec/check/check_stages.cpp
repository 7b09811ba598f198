// The spec check's order, and its stages on names, grouping, columns,
// readiness, residual outputs and clock options.
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "codec/alloc_failure.h"
#include "codec/number_text.h"
#include "codec/unicode.h"
#include "core/kernels/keyed_hash.h"
#include "spec/check/spec_check.h"
#include "spec/check/size_bounds.h"
#include "spec/clock/clock_lengths.h"
#include "spec/check/fill.h"
#include "spec/clock/grid.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using codec::message_number;
using unicode::quoted;


bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// The first entry already seen before it.
std::optional<std::string_view> first_repeat(std::span<const std::string> names) {
  // The result is a view into names, so the caller must keep those strings alive while using it.
  // For {a, b, a} the second a fails to insert and is returned; an empty list gives nothing.
  core::TextSet seen;
  for (const std::string& n : names) {
    if (!seen.insert(n).second) return n;
  }
  return {};
}

// Why a kind refuses a target taken relative to another column; nothing when
// it accepts one.
std::optional<std::string_view> relative_refusal(const ModelKind& model) {
  constexpr std::string_view kProbability = "fits a probability to a 0/1 target (loss = \"logistic\")";
  if (is_target_less(model.tag())) return "learns from no target";
  if (const auto* o = model.get_if<FtrlOptions>()) {
    // An absent loss counts as logistic here, so leaving it out refuses a relative target. In the
    // SgdOptions branch below an absent loss is accepted.
    if (!o->loss || *o->loss == "logistic") return kProbability;
    return {};
  }
  if (const auto* o = model.get_if<SgdOptions>()) {
    if (o->loss && *o->loss == "poisson") return "fits a log rate to a count (loss = \"poisson\")";
    if (o->loss && *o->loss == "logistic") return kProbability;
    return {};
  }
  // A kind not named in this function accepts a relative target, so a new kind whose target has a
  // fixed meaning needs its own line here.
  if (model.tag() == ModelKindTag::ew_class) return "classifies its target as a label";
  if (model.tag() == ModelKindTag::seqtest) return "tests the signs of its targets";
  return {};
}

// Settles first whether a and b are both given or both absent, so the tests after that can treat
// them as a pair. The last two refuse a weight and a decay whatever a and b hold.
Status check_seqtest(const Spec& spec, const SeqTestOptions& o) {
  if (!o.a && !o.b && (o.a_suffix || o.b_suffix)) {
    return spec_fail(spec, "seqtest a_suffix/b_suffix pick a side's grid instance; they need a and b");
  }
  if (o.a.has_value() != o.b.has_value()) {
    return spec_failf(spec,
                 "seqtest a and b go together (got {}); name both specs to compare them, or "
                 "neither to test the sign of the targets",
                 o.a ? "a only" : "b only");
  }
  // Two instances of one spec's grid may be compared; an absent suffix is "".
  if (o.a && o.b && *o.a == *o.b && o.a_suffix.value_or("") == o.b_suffix.value_or("")) {
    // With a and b both m, an absent a_suffix and b_suffix = "" count as equal and land here,
    // while b_suffix = "x" makes two instances that may be compared.
    return spec_failf(spec,
                 "seqtest a and b are both {} with the same suffix; a spec against itself is a "
                 "tie on every row (a_suffix/b_suffix compare two instances of its grid)",
                 quoted(*o.a));
  }
  if ((o.a && *o.a == spec.name) || (o.b && *o.b == spec.name)) {
    return spec_fail(spec, "seqtest a/b name the spec itself; it has no residuals");
  }
  if (spec.weight) {
    return spec_fail(spec,
                "weight does not apply to seqtest (every learned row is one trial; null the "
                "target to skip a row)");
  }
  if (spec.halflife || spec.lam) {
    return spec_fail(spec,
                "halflife/lam do not apply to seqtest (an e-process does not forget; use session "
                "or on_clock_reset = \"reset_state\" to restart it)");
  }
  return {};
}

// No name of an input column or of an output field holds a NUL: features,
// then the columns hmm and bocpd take their one target from (named as the
// spec gives them, before the targets filled from them), then the targets,
// then the single columns. A target's base is named by its own option: the
// targets list may hold only its column.
Status check_column_names(const Spec& spec) {
  for (const std::string& f : spec.features) KS_TRY(check_no_nul(spec, "features lists", f));
  if (const auto* o = spec.model.get_if<HmmOptions>(); o && o->exog_tvtp)
    KS_TRY(check_no_nul(spec, "hmm exog_tvtp names", *o->exog_tvtp));
  if (const auto* o = spec.model.get_if<BocpdOptions>(); o && o->hazard_col)
    KS_TRY(check_no_nul(spec, "bocpd hazard_col names", *o->hazard_col));
  for (const Target& t : spec.targets) {
    // A target carries two strings: t.name goes through the output check, since output fields are
    // named from it, and t.column through the input one.
    KS_TRY(check_no_nul_output(spec, "targets lists", t.name));
    KS_TRY(check_no_nul(spec, "targets lists", t.column));
    if (t.relative_to)
      KS_TRY(check_no_nul(spec, fmt::format("target {}: relative_to names", quoted(t.column)), *t.relative_to));
  }
  const std::pair<std::string_view, const std::optional<std::string>*> columns[] = {
      {"clock names", &spec.clock},
      {"weight names", &spec.weight},
      {"session names", &spec.session},
      {"group names", &spec.group}};
  for (const auto& [says, column] : columns)
    if (*column) KS_TRY(check_no_nul(spec, says, **column));
  return {};
}

}  // namespace

// Stops at the first rule a spec breaks, in this order: its name, targets, group_close and
// label_delay, features, duplicates, NUL characters, then clashes between a target and other
// columns.
Status check_names_and_columns(const Spec& spec) {
  const ModelKindTag tag = spec.model.tag();
  if (spec.name.empty() || spec.name == "spec" || spec.name == "group") {
    return spec_fail(spec,
                "the name must be non-empty and neither \"spec\" nor \"group\", which the bank's "
                "tables use for their own columns");
  }
  // prepare_spec runs fill_spec before this, so there an empty list for a target-less kind means
  // that neither its own option nor features gave a column.
  if (spec.targets.empty()) {
    if (is_target_less(tag)) {
      return spec_failf(spec,
                   "features must be non-empty ({} learns from no target, so its targets are "
                   "filled from features[0])",
                   type_word_of(tag));
    }
    return spec_fail(spec, "targets must be non-empty");
  }
  // label_delay is range-checked only in the else branch, because a spec with group_close may not
  // have one at all.
  if (spec.group_close) {
    const std::string& gc = *spec.group_close;
    if (gc != "monotone" && gc != "session") {
      return spec_failf(spec, "group_close must be \"monotone\" or \"session\" (got {})", quoted(gc));
    }
    if (!spec.group) {
      return spec_fail(spec,
                  "group_close needs a group column; without one the bank keeps a single stream, "
                  "which is never finished");
    }
    if (spec.label_delay) {
      return spec_fail(spec,
                  "group_close does not work with label_delay; a closed group cannot release the "
                  "rows it is still holding, so its row would not equal the gram() read at the "
                  "same point");
    }
    if (gc == "session" && !spec.session) {
      return spec_fail(spec, "group_close = \"session\" needs a session column to close on");
    }
    if (gc == "session" && spec.session_gap) {
      return spec_fail(spec,
                  "group_close = \"session\" and session_gap are two prescriptions for one event; "
                  "the close is the reset, with an emission");
    }
  } else if (spec.label_delay) {
    const double d = seconds_of(*spec.label_delay);
    // NaN and infinity are refused along with zero and negatives; a spec without a delay leaves
    // label_delay out instead of giving 0.
    if (!finite_positive(d)) {
      return spec_failf(spec, "label_delay must be finite and > 0 (got {}); 0 is no delay, which is the default",
                   message_number(d));
    }
  }
  if (tag == ModelKindTag::holt && !spec.features.empty()) {
    return spec_failf(spec,
                 "holt takes no features (got {}); it extrapolates the target's own level and "
                 "trend. Use a regression model to use features.",
                 spec.features.size());
  }
  // holt and seqtest are the two kinds that must have no features. The last branch refuses an
  // empty list for the other kinds, target-less ones included.
  if (const auto* o = spec.model.get_if<SeqTestOptions>()) {
    if (!spec.features.empty()) {
      return spec_failf(spec,
                   "seqtest takes no features (got {}); it tests the sign of each target. Put the "
                   "columns whose sign is tested in targets.",
                   spec.features.size());
    }
    KS_TRY(check_seqtest(spec, *o));
  } else if (tag != ModelKindTag::holt && spec.features.empty()) {
    return spec_fail(spec, "features must be non-empty");
  }
  if (auto f = first_repeat(spec.features)) {
    return spec_failf(spec, "{} lists {} more than once", "features", quoted(*f));
  }
  // Held in a local because first_repeat returns a view into it; passing the call's result
  // straight in would leave t pointing at freed strings.
  const std::vector<std::string> names = spec.target_names();
  if (auto t = first_repeat(names)) {
    return spec_failf(spec, "{} lists {} more than once", "targets", quoted(*t));
  }
  KS_TRY(check_column_names(spec));
  // A target-less kind may have its target filled from features[0], so the overlap is expected
  // there.
  if (!is_target_less(tag)) {
    if (auto f = find_named(spec.features, spec.targets)) {
      return spec_failf(spec,
                   "{} is both a target and a feature; a feature is read from the current row, so "
                   "this would predict the target with itself (use a lagged copy of the column if "
                   "you mean its past values)",
                   quoted(*f));
    }
  }
  for (const Target& t : spec.targets) {
    if (!t.relative_to) continue;
    if (auto why = relative_refusal(spec.model)) {
      return spec_failf(spec, "a relative target (relative_to) does not apply: this model {}", *why);
    }
    break;
  }
  // This needs the full loop, since each target names its own base. For a difference, y - y is 0
  // on every row, which leaves nothing to learn.
  for (const Target& t : spec.targets) {
    if (t.relative_to && *t.relative_to == t.column) {
      return spec_failf(spec, "target {} is taken against its own column, which is {} on every row",
                   quoted(t.name), t.relative == Relative::difference ? "0" : "the same");
    }
  }
  return {};
}

// Works out the decay grid and passes it to the overload below. A failed check_decay is not
// reported from here, and the fallback has two effects: a min_settled_frac above 0 is refused, and
// emit_selected must find its several slots in the other grids.
Status check_shared_options(const Spec& spec) {
  const auto grid = check_decay(spec);
  // A spec whose decay check fails counts as one instance that does not forget.
  const DecayInstance no_grid[1] = {DecayInstance{"", core::Decay::none()}};
  return check_shared_options(spec, grid.ok() ? std::span<const DecayInstance>(grid.value()) : no_grid);
}

// Takes the grid as an argument so that check_spec_into can pass the one it already has. The tests
// run broadly from value ranges, to options that need another option, to options the kind cannot
// serve.
Status check_shared_options(const Spec& spec, std::span<const DecayInstance> decays) {
  const ModelKindTag tag = spec.model.tag();
  const std::vector<double> thresholds = expand_per_target(spec);
  // prepare_spec stores the same expansion as per_target, so this test is what makes its length
  // equal the number of targets.
  if (thresholds.size() != spec.targets.size()) {
    return spec_failf(spec, "min_periods list has {} entries but there are {} targets", thresholds.size(),
                 spec.targets.size());
  }
  for (double v : thresholds) {
    // Written as a negated >= so that NaN, which fails the comparison, is refused too. Several
    // range tests below use the same form.
    if (!(v >= 0.0)) return spec_fail(spec, "min_periods must be >= 0");
  }
  if (spec.min_settled_frac) {
    const double f = *spec.min_settled_frac;
    // After n halflives the settled fraction is 1 - 0.5^n, so three give 0.875. No finite n gives
    // 1, which is why the upper end is left out.
    if (!(f >= 0.0 && f < 1.0)) {
      return spec_failf(spec,
                   "min_settled_frac must be a finite fraction of steady state in [0, 1) (0 is "
                   "off; 0.5 is one halflife, 0.75 two), got {}",
                   message_number(f));
    }
    // A value of 0 switches the gate off, so it passes even when nothing decays.
    if (f > 0.0 && !has_decay(decays)) {
      return spec_fail(spec,
                  "min_settled_frac needs a decay to settle toward (a finite halflife, or lam < "
                  "1); without one every row is settled and the gate would do nothing");
    }
  }
  if (spec.max_error_inflation) {
    const double r = *spec.max_error_inflation;
    // Infinity passes, since it is the off switch; NaN, 1 and anything lower are refused.
    if (!(r > 1.0)) {
      return spec_failf(spec,
                   "max_error_inflation must be a ratio above 1 -- how much estimation error may "
                   "inflate a prediction's error over the noise floor (sqrt(2) is the default; inf "
                   "switches the gate off), got {}",
                   message_number(r));
    }
    // This holds for inf as well: another kind may not set the option even to switch the gate off.
    if (tag != ModelKindTag::ew_ridge) {
      return spec_fail(spec,
                  "max_error_inflation needs a model with a ridge system to gate on (ewridge); "
                  "this model is held by min_periods alone");
    }
  } else if (tag != ModelKindTag::ew_ridge && spec.emit_error_inflation) {
    // Reached only when max_error_inflation is absent; when it is given, the branch above has
    // already refused kinds other than ew_ridge.
    return spec_failf(spec,
                 "emit_error_inflation needs a model with a ridge system to read the leverage "
                 "from (ew_ridge); {} has none",
                 type_word_of(tag));
  }
  if (spec.drift_action && *spec.drift_action != "flag" && *spec.drift_action != "reset") {
    return spec_fail(spec, "drift_action must be \"flag\" or \"reset\"");
  }
  if (spec.drift_delta && !(std::isfinite(*spec.drift_delta) && *spec.drift_delta >= 0.0)) {
    return spec_fail(spec, "drift_delta must be finite and >= 0");
  }
  if (spec.drift_threshold && !finite_positive(*spec.drift_threshold)) {
    return spec_fail(spec, "drift_threshold must be finite and > 0");
  }
  if (spec.resid_quantiles) {
    if (spec.resid_quantiles->empty()) return spec_fail(spec, "resid_quantiles must be non-empty");
    for (double q : *spec.resid_quantiles) {
      if (!(q > 0.0 && q < 1.0)) return spec_fail(spec, "resid_quantiles must be strictly between 0 and 1");
    }
  }
  if (spec.conformal && !(*spec.conformal > 0.0 && *spec.conformal < 1.0)) {
    return spec_fail(spec, "conformal must be a coverage level strictly between 0 and 1");
  }
  if (spec.conformal_rate && !finite_positive(*spec.conformal_rate)) {
    return spec_fail(spec, "conformal_rate must be finite and > 0");
  }
  if (spec.conformal_rate && !spec.conformal) {
    return spec_fail(spec, "conformal_rate needs conformal (the coverage level) to be set");
  }
  if (spec.resid_autocorr_lag && *spec.resid_autocorr_lag == 0) {
    return spec_fail(spec, "resid_autocorr_lag must be >= 1");
  }
  if (spec.average_eta && !(*spec.average_eta > 0.0)) {
    return spec_fail(spec, "average_eta must be > 0 (\"inf\" is emit_selected's argmin)");
  }
  if (!spec.emit_drift) {
    // Only reset is refused without emit_drift. fill_spec writes flag into a spec that left
    // drift_action out, so refusing flag too would refuse specs that never asked for drift.
    if (spec.drift_action && *spec.drift_action == "reset") {
      return spec_fail(spec, "drift_action = \"reset\" needs emit_drift; the detector is built only under that flag");
    }
    if (spec.drift_delta) return spec_failf(spec, "{} needs emit_drift", "drift_delta");
    if (spec.drift_threshold) return spec_failf(spec, "{} needs emit_drift", "drift_threshold");
  }
  if (spec.average_eta && !spec.emit_averaged) return spec_fail(spec, "average_eta needs emit_averaged");
  if (spec.resid_autocorr_lag && !spec.emit_autocorr) {
    return spec_fail(spec, "resid_autocorr_lag needs emit_autocorr");
  }
  if (spec.session_gap && !spec.session) return spec_fail(spec, "session_gap needs session");
  if (spec.on_clock_reset == OnClockReset::reset_state && !spec.clock) {
    return spec_fail(spec, "on_clock_reset needs clock");
  }
  if (spec.min_backwards_jump && !spec.clock) return spec_fail(spec, "min_backwards_jump needs clock");
  const KindWindow w = kind_window(spec.model);
  if (w.has_option && w.budget) {
    if (!w.window) return spec_fail(spec, "window_budget needs `window`");
    if (!(w.budget->mib > 0.0)) {
      return spec_failf(spec, "window_budget must be > 0 MiB (\"inf\" is no bound), got {}",
                   message_number(w.budget->mib));
    }
  }
  if (spec.coef_every > 0 && !kind_facts(tag).reports_coefs) {
    return spec_failf(spec, "coef_every does not apply to {} (it reports no coefficients)", type_word_of(tag));
  }
  // Without residuals, the options in the table below are refused, emit_selected among them, so
  // its slot count matters only for kinds that have residuals.
  if (!has_residuals(tag)) {
    // The first entry that is on gives the message, so with both emit_sigma and conformal set the
    // text names emit_sigma. A new option that reads residuals needs a row here.
    const std::pair<bool, std::string_view> residual_options[] = {
        {spec.emit_sigma, "emit_sigma"},
        {spec.emit_resid_z, "emit_resid_z"},
        {spec.emit_metrics, "emit_metrics"},
        {spec.resid_quantiles.has_value(), "resid_quantiles"},
        {spec.conformal.has_value(), "conformal"},
        {spec.emit_autocorr, "emit_autocorr"},
        {spec.emit_drift, "emit_drift"},
        {spec.emit_averaged, "emit_averaged"},
        {spec.emit_selected, "emit_selected"},
    };
    for (const auto& [on, option] : residual_options) {
      if (on) {
        return spec_failf(spec, "{} does not apply to {} (it has no predictions, so no residuals)", option,
                     type_word_of(tag));
      }
    }
  } else if (spec.emit_selected) {
    // Decay instances are crossed with grid instances: 3 halflives and 2 ridge values give 6
    // slots, while 1 by 1 leaves nothing to select from.
    if (decays.size() * grid_instances(spec).size() <= 1) {
      return spec_fail(spec,
                  "emit_selected needs more than one slot per target; add a "
                  "ridge/feature_set/halflife grid or a lasso path");
    }
  }
  return {};
}

namespace {

// The first value of a number, an optional one or a list (of lists) that is
// not finite.
template <class T>
std::optional<double> first_non_finite(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? std::nullopt : std::optional<double>(v);
  } else if constexpr (requires { v.has_value(); }) {
    // An absent optional gives nothing to refuse. The has_value test tells an optional from a list
    // at compile time.
    return v ? first_non_finite(*v) : std::nullopt;
  } else {
    // A list of lists recurses once per level, in order: {{1, 2}, {inf, nan}} returns inf. An
    // empty list gives nothing.
    for (const auto& x : v)
      if (auto bad = first_non_finite(x)) return bad;
    return std::nullopt;
  }
}

// Marks the forms whose values must be finite. Fields of other forms are dropped at compile time,
// so first_non_finite is not built for types it cannot walk. A new plain number form must be added
// here to be checked.
template <class Form>
inline constexpr bool is_plain_number_form_v = std::is_same_v<Form, form::PlainNumber> ||
                                               std::is_same_v<Form, form::PlainNumberList> ||
                                               std::is_same_v<Form, form::PlainNumberRows>;

// Plain numbers are read from JSON numbers only, so spec text never gives
// one that is not finite; a spec read from a state file may hold any float.
// Both roads give a bank the same specs, and a bank's specs JSON reads back.
Status check_plain_numbers(const Spec& spec) {
  auto refuse = [&](std::string_view key, double v) {
    return spec_failf(spec, "{} must be finite (got {})", key, message_number(v));
  };
  // max_error_inflation is not in this table because infinity is a legal value for it.
  const std::pair<std::string_view, const std::optional<double>*> shared[] = {
      {"lam", &spec.lam},
      {"conformal", &spec.conformal},
      {"conformal_rate", &spec.conformal_rate},
      {"drift_delta", &spec.drift_delta},
      {"drift_threshold", &spec.drift_threshold}};
  for (const auto& [key, value] : shared)
    if (auto bad = first_non_finite(*value)) return refuse(key, *bad);
  if (auto bad = first_non_finite(spec.resid_quantiles)) return refuse("resid_quantiles", *bad);
  // The visitor gets the options type the model holds and walks that type's fields, so a kind's
  // numbers are covered without being listed here.
  return std::visit(
      [&](const auto& options) -> Status {
        using O = std::remove_cvref_t<decltype(options)>;
        // Starts out ok and takes the first failure. The walk is not stopped early, so the
        // out.ok() test below keeps a later field from replacing it.
        Status out;
        codec::for_each_field<O>([&](const auto& f) {
          using Form = typename std::remove_cvref_t<decltype(f)>::form;
          if constexpr (is_plain_number_form_v<Form>) {
            if (out.ok())
              if (auto bad = first_non_finite(options.*(f.member))) out = refuse(f.key, *bad);
          }
        });
        return out;
      },
      spec.model.options());
}

}  // namespace

// Last, after the kind's own options: plain numbers no spec text can give
// (a spec read from a state file), so the kinds' own texts keep precedence.
namespace {

// check_spec, keeping the decay grid and the clock settings it reads on the way.
Status check_spec_into(const Spec& spec, const OptionsRead& read, PreparedSpec& out) {
  // A failing stage returns at once, so the order fixes which message a spec with several problems
  // gets. The decays are stored early because the size and shared stages read them. On failure out
  // may be partly filled and must not be used.
  KS_TRY(check_clock_units(spec));
  KS_TRY(check_names_and_columns(spec));
  KS_ASSIGN(out.decays, check_decay(spec));
  KS_ASSIGN(out.clock, check_clock(spec));
  // Sizes are bounded before any stage builds lists from them.
  KS_TRY(check_spec_size(spec, out.decays));
  KS_TRY(check_shared_options(spec, out.decays));
  KS_TRY(check_kind_options(spec, read));
  return check_plain_numbers(spec);
}

}  // namespace

// Runs the same stages as prepare_spec but fills nothing and builds no model. A target-less spec
// with empty targets is refused, so it must go through fill_spec first.
Status check_spec(const Spec& spec, const OptionsRead& read) {
  PreparedSpec unused;
  return check_spec_into(spec, read, unused);
}

// Fills spec in place, checks it, then builds a model for each decay instance as a final test. The
// result holds what the checks worked out: decays, clock and per-target thresholds. spec stays
// filled even when a later step fails.
Result<PreparedSpec> prepare_spec(Spec& spec, const ModelChecks& models) {
  fill_spec(spec);
  PreparedSpec out;
  KS_TRY(check_spec_into(spec, models.options, out));
  out.per_target = expand_per_target(spec);
  // Only the Status of each build is looked at here, and one decay instance that the builder
  // refuses fails the whole spec.
  for (const DecayInstance& inst : out.decays) {
    Status built = naming_allocation([&] { return fmt::format("the model of spec {}", unicode::quoted(spec.name)); },
                                     [&] { return models.instance(spec, inst); });
    if (!built.ok()) {
      // A builder's message names its kind only; a bank of several specs of
      // one kind needs the spec's name to tell which one.
      Error e = std::move(built).error();
      e.message = spec_error(spec.name, e.message);
      return e;
    }
  }
  return out;
}

}  // namespace kestrune::spec
