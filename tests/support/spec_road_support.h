#pragma once
// The spec road for the spec layer's own tests, with no model builder behind
// it: the detector kinds' option readers and the builds live in the bank, so
// these checks pass every kind's options and every instance. The bank's
// tests take the road with the bank's model checks.
#include "codec/result.h"
#include "spec/check/spec_check.h"

namespace kestrune::testing {

inline Status no_options_read(const spec::Spec&) { return {}; }

inline spec::ModelChecks no_model_checks() {
  return {no_options_read, [](const spec::Spec&, const spec::DecayInstance&) -> Status { return {}; }};
}

}  // namespace kestrune::testing
