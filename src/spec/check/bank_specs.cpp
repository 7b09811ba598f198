/*
 * Takes a list of specs through preparation, planning, name checks and reference resolution, and
 * stops at the first error. What prepare_spec returns is kept, because the decays in it are needed
 * again to build each spec's output index, both for the plans of a list and for the check of a
 * lone spec. The specs are changed in place, so their filled form is what the later steps read.
 */
#include "spec/check/bank_specs.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/layout/output_index.h"
#include "spec/spec_api.h"

namespace kestrune::spec {

Status check_duplicate_name(std::span<const Spec> specs, std::size_t at) {
  for (std::size_t j = 0; j < at; ++j) {
    if (specs[j].name == specs[at].name) {
      return Error::compute(fmt::format("duplicate spec name {}", unicode::quoted(specs[at].name)));
    }
  }
  return {};
}

Status check_output_names(const Spec& spec) {
  return check_output_names(spec, compact_output_index(spec));
}

Status check_output_names(const Spec& spec, const OutputIndex& index) {
  // first_repeated_name gives a position in the compact index; the name at that position is looked
  // up just for the message.
  if (auto at = first_repeated_name(index)) {
    return Error::compute(fmt::format(
        "spec {}: two outputs render to the same field name {}; rename a target or grid label to "
        "disambiguate",
        unicode::quoted(spec.name), unicode::quoted(index.name(*at))));
  }
  return {};
}

Result<BankSpecs> check_bank_specs(std::vector<Spec>& specs, const ModelChecks& models) {
  if (specs.empty()) return Error::compute("at least one spec is required");
  BankSpecs out;
  out.prepared.reserve(specs.size());
  // Every spec is filled, checked and built before any cross-spec test.
  for (Spec& s : specs) {
    // KS_ASSIGN leaves the function on an error, so once the loop ends prepared[i] belongs to
    // specs[i].
    KS_ASSIGN(PreparedSpec prepared, prepare_spec(s, models));
    out.prepared.push_back(std::move(prepared));
  }
  // Each spec's output index is made once: its names are checked on the plan.
  out.plans.reserve(specs.size());
  // Pairs specs and prepared entries by position, so the loop above must have run to its end.
  for (std::size_t i = 0; i < specs.size(); ++i) out.plans.push_back(plan_of(specs[i], out.prepared[i].decays));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    KS_TRY(check_duplicate_name(specs, i));
    KS_TRY(check_output_names(specs[i], out.plans[i].index));
  }
  KS_TRY(resolve_references(specs, out.plans));
  return out;
}

Result<PreparedSpec> check_lone_spec(Spec& spec, const ModelChecks& models) {
  KS_ASSIGN(PreparedSpec prepared, prepare_spec(spec, models));
  // The index is made from the decays just prepared, not by the one-argument overload, which has
  // no decays to hand over.
  KS_TRY(check_output_names(spec, compact_output_index(spec, prepared.decays)));
  return prepared;
}

}  // namespace kestrune::spec
