#pragma once
// Everything a bank settles about its specs before it sees data: each spec
// filled, checked and its model instances built once; unique spec names;
// unique output field names within each spec; the clock settings; and the
// references between specs resolved into spec plans.
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "spec/check/spec_check.h"
#include "spec/layout/plan.h"
#include "spec/spec.h"

namespace kestrune::spec {

// What the bank keeps beside its specs, one entry per spec in spec order.
struct BankSpecs {
  std::vector<PreparedSpec> prepared;
  std::vector<SpecPlan> plans;
};

// The steps of bank construction, in order, on the specs as read (filled in
// place); the first failure's complete message. `models` reads each kind's
// options and checks each decay instance's model build.
Result<BankSpecs> check_bank_specs(std::vector<Spec>& specs, const ModelChecks& models);

// Fails with "duplicate spec name {}" when an earlier spec has the name of
// the one at `at`.
Status check_duplicate_name(std::span<const Spec> specs, std::size_t at);
// Fails with "spec {}: two outputs render to the same field name {}; ..." for
// the first field name, in output order, already seen in the spec's fields.
Status check_output_names(const Spec& spec);
// The same on the spec's output index, already made.
Status check_output_names(const Spec& spec, const OutputIndex& index);

}  // namespace kestrune::spec
