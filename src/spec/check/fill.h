#pragma once
// The defaults of a spec that depend on its other fields, put in once before
// the spec is checked.
#include "spec/spec.h"

namespace kestrune::spec {

// Gives a target-less kind its one target (the first feature, or hmm's
// exog_tvtp / bocpd's hazard_col) when it names none, and drift_action
// "flag" when it gives none. Filling a filled spec changes nothing.
void fill_spec(Spec& spec);

}  // namespace kestrune::spec
