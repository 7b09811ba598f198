#pragma once
// What the module's spec functions (validate_spec, spec_output_fields,
// spec_output_index, spec_coef_fields) need of spec checking for one spec
// handed over on its own. The field lists and their JSON texts they return
// come from spec/layout/output_index.h.
#include "codec/result.h"

namespace kestrune::spec {

struct Spec;         // spec/spec.h
struct ModelChecks;  // spec/check/spec_check.h
struct PreparedSpec; // spec/check/spec_check.h

// Runs on a freshly read spec the checks a bank made of this one spec would
// run, in the bank's order, and reports the first failure's message: fill
// (in place), check (with the kind's options read by `models`), the clock
// parameters, the model instances (`models` builds and drops them, so every
// model builder's own configuration check runs) and the clash of two outputs
// that render to one field name. On success the filled spec, with the decay
// grid of what the road prepared, is what output_index.h reads.
Result<PreparedSpec> check_lone_spec(Spec& spec, const ModelChecks& models);

}  // namespace kestrune::spec
