/*
 * Turns a checked spec into the counts, labels and field index its output is sized by, then links
 * comparison specs to the specs they read. Planning looks at one spec at a time, while linking
 * needs the plans of the whole bank, because a reference is judged by the residual fields the
 * other spec's index lists. Plans and specs are matched by position throughout, so both must keep
 * the same order and length. Refusals come back as compute errors worded for the spec's author,
 * the first one ending the work.
 */
#include "spec/layout/plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/detectors_options.h"
#include "spec/kinds/kind_tag.h"
#include "spec/layout/output_index.h"

namespace kestrune::spec {

namespace {

// The "__" goes only from the front, as often as it stands there: suffix "__a" with decay label
// "__b" gives "a__b". A lone grid and decay instance with empty labels becomes "default".
std::string plan_label(const std::string& suffix, const std::string& decay_label) {
  const std::string joined = suffix + decay_label;
  if (joined.empty()) return "default";
  std::string_view s = joined;
  while (s.substr(0, 2) == "__") s.remove_prefix(2);
  return std::string(s);
}

template <class... Args>
Error failf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::compute(fmt::format(f, std::forward<Args>(args)...));
}

// Checks one side of a seqtest against the bank; its spec index, or the message.
Result<std::size_t> resolve_side(std::span<const Spec> specs,
                                 std::span<const std::vector<std::string>> fields, const Spec& s,
                                 std::string_view word, const std::string& value,
                                 const std::string& suffix) {
  // The first spec of that name is taken, so the reference is clear only while names are unique in
  // the bank.
  const auto it = std::find_if(specs.begin(), specs.end(),
                               [&](const Spec& other) { return other.name == value; });
  if (it == specs.end()) {
    std::vector<std::string> names;
    for (const Spec& other : specs) names.push_back(other.name);
    return failf("spec {}: seqtest {} = {} is not a spec of this bank (the bank has {})",
                       unicode::quoted(s.name), word, unicode::quoted(value), quoted_list(names));
  }
  const std::size_t at = static_cast<std::size_t>(it - specs.begin());
  // Asked before the fields are searched, so that the message names the real reason rather than a
  // missing field.
  if (it->model.tag() == ModelKindTag::seqtest) {
    return failf(
        "spec {}: seqtest {} = {} is itself a seqtest and has no residuals; compare two specs "
        "that predict",
        unicode::quoted(s.name), word, unicode::quoted(value));
  }
  // Kept as a list, not only searched, since the refusal below shows the caller which residual
  // fields there are.
  std::vector<std::string> resid;
  for (const std::string& f : fields[at]) {
    if (f.rfind("resid_", 0) == 0) resid.push_back(f);
  }
  // The seqtest's own targets name the other spec's residuals: target "y" with suffix "__g" needs
  // the field "resid_y__g" there, matched whole. The first target without one ends the check.
  for (const std::string& t : s.target_names()) {
    const std::string wanted = "resid_" + t + suffix;
    if (std::find(resid.begin(), resid.end(), wanted) != resid.end()) continue;
    return failf(
        "spec {}: seqtest target {} names no residual of {} = {}: it has no field {} (its residual "
        "fields are {}); a target is the part after \"resid_\", and {}_suffix the grid part after "
        "that",
        unicode::quoted(s.name), unicode::quoted(t), word, unicode::quoted(value),
        unicode::quoted(wanted), quoted_list(resid), word);
  }
  return at;
}

}  // namespace

SpecPlan plan_of(const Spec& spec) { return plan_of(spec, checked_decays(spec)); }

SpecPlan plan_of(const Spec& spec, std::span<const DecayInstance> decays) {
  SpecPlan p;
  p.index = compact_output_index(spec, decays);
  const std::vector<std::string> suffixes = instance_labels(spec);
  p.n_decays = decays.size();
  p.n_instances = suffixes.size();
  p.n_targets = spec.targets.size();
  if (has_residuals(spec.model.tag())) {
    // Residual kinds have one slot per target and grid instance: 2 targets and 3 grid instances
    // give 6, for each decay instance.
    p.slots = p.n_targets * p.n_instances;
  } else {
    std::size_t n_model = 0;
    // The other kinds are counted from the index itself, over all decay instances, and divided
    // afterwards. A kmeans spec has three values of its own per decay, so two decays count 6 and
    // give 3 slots. This relies on each decay instance having the same number of values.
    for (std::size_t i = 0; i < p.index.size(); ++i) n_model += p.index.source(i).is_model_value();
    // The decay check refuses a spec without decay instances.
    p.slots = p.n_decays > 0 ? n_model / p.n_decays : 0;
  }
  // Decay instances must stay the outer loop: the label of decay d and grid instance g stands at d
  // * n_instances + g.
  for (const DecayInstance& d : decays) {
    for (const std::string& g : suffixes) p.labels.push_back(plan_label(g, d.label));
  }
  return p;
}

Result<std::vector<SpecPlan>> check_references(std::span<const Spec> specs) {
  std::vector<SpecPlan> plans;
  plans.reserve(specs.size());
  for (const Spec& s : specs) plans.push_back(plan_of(s));
  KS_TRY(resolve_references(specs, plans));
  return plans;
}

// `plans` must hold one plan per spec, in spec order, as positions found in `specs` index the
// plans' field names too. On a refusal the pairs set for earlier specs stay set.
Status resolve_references(std::span<const Spec> specs, std::span<SpecPlan> plans) {
  const bool any = std::any_of(specs.begin(), specs.end(), [](const Spec& s) {
    const auto* o = s.model.get_if<SeqTestOptions>();
    return o && o->a && o->b;
  });
  if (!any) return {};  // the field names are listed only when a spec reads them
  std::vector<std::vector<std::string>> fields;
  fields.reserve(specs.size());
  for (const SpecPlan& p : plans) fields.push_back(p.index.names());

  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = specs[i];
    const auto* o = s.model.get_if<SeqTestOptions>();
    // A seqtest with only one side named, or none, keeps an empty pair and is not an error.
    if (!o || !o->a || !o->b) continue;
    KS_ASSIGN(const std::size_t a, resolve_side(specs, fields, s, "a", *o->a, o->a_suffix.value_or("")));
    KS_ASSIGN(const std::size_t b, resolve_side(specs, fields, s, "b", *o->b, o->b_suffix.value_or("")));
    plans[i].pair = std::pair{a, b};
  }
  return {};
}

}  // namespace kestrune::spec
