/*
 * Settles a list of specs together and reports the first failure as a complete message string.
 * Each spec is filled and checked in place through prepare_spec, then planned, then tested for
 * names within itself and against earlier specs, and last the references between specs are
 * resolved. The order matters: plans are made from specs already filled, the name checks read the
 * index held in each plan, and resolving takes the plans of the whole list. A lone spec goes
 * through the same preparation and field name check, without the steps that compare specs.
 */
#include "spec/bank_specs.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/output_index.h"
#include "spec/spec_api.h"

namespace kestrune::spec {

std::optional<std::string> check_duplicate_name(std::span<const Spec> specs, std::size_t at) {
  for (std::size_t j = 0; j < at; ++j) {
    // The later of two equal names is the one reported: for a, b, a the calls with `at` 0 and 1
    // pass and the call with 2 fails.
    if (specs[j].name == specs[at].name) {
      return fmt::format("duplicate spec name {}", unicode::quoted(specs[at].name));
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_output_names(const Spec& spec) {
  return check_output_names(spec, output_index(spec));
}

std::optional<std::string> check_output_names(const Spec& spec, std::span<const OutputField> index) {
  if (auto at = first_repeated_name(index)) {
    return fmt::format(
        "spec {}: two outputs render to the same field name {}; rename a target or grid label to "
        "disambiguate",
        unicode::quoted(spec.name), unicode::quoted(index[*at].field));
  }
  return std::nullopt;
}

std::variant<BankSpecs, std::string> check_bank_specs(std::vector<Spec>& specs,
                                                       const InstanceCheck& build) {
  if (specs.empty()) return std::string("at least one spec is required");
  BankSpecs out;
  out.clocks.reserve(specs.size());
  // Every spec is filled, checked and built before any cross-spec test.
  for (Spec& s : specs) {
    auto prepared = prepare_spec(s, build);
    // Specs before the failing one are already filled by now, so on failure the caller's vector
    // may be left partly changed.
    if (auto* msg = std::get_if<std::string>(&prepared)) return std::move(*msg);
    out.clocks.push_back(std::get<PreparedSpec>(prepared).clock);
  }
  // Each spec's output index is made once: its names are checked on the plan.
  out.plans.reserve(specs.size());
  for (const Spec& s : specs) out.plans.push_back(plan_of(s));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (auto msg = check_duplicate_name(specs, i)) return std::move(*msg);
    if (auto msg = check_output_names(specs[i], out.plans[i].index)) return std::move(*msg);
  }
  if (auto msg = resolve_references(specs, out.plans)) return std::move(*msg);
  return out;
}

std::variant<BankSpecs, std::string> check_bank_specs(std::vector<Spec>& specs) {
  return check_bank_specs(specs, check_instance_options);
}

std::optional<std::string> check_lone_spec(Spec& spec, const InstanceCheck& build) {
  // The prepared result is dropped on success; the caller keeps just the filled spec.
  auto prepared = prepare_spec(spec, build);
  if (auto* msg = std::get_if<std::string>(&prepared)) return std::move(*msg);
  return check_output_names(spec);
}

std::optional<std::string> check_lone_spec(Spec& spec) {
  return check_lone_spec(spec, check_instance_options);
}

}  // namespace kestrune::spec
