/*
 * Fills gaps in a spec in place before it is checked: a target for target-less kinds, and the
 * drift action.
 */
#include "spec/check/fill.h"

#include <optional>
#include <string>
#include <utility>

#include "spec/check/spec_check.h"
#include "spec/kinds/detectors_options.h"
#include "spec/kinds/kind_tag.h"

namespace kestrune::spec {

void fill_spec(Spec& spec) {
  if (spec.targets.empty() && is_target_less(spec.model.tag())) {
    std::optional<std::string> column;
    // The kind's own column wins over features[0]; with neither, targets stay empty and
    // check_names_and_columns refuses the spec.
    if (const auto* o = spec.model.get_if<HmmOptions>(); o && o->exog_tvtp) {
      column = *o->exog_tvtp;
    } else if (const auto* b = spec.model.get_if<BocpdOptions>(); b && b->hazard_col) {
      column = *b->hazard_col;
    } else if (!spec.features.empty()) {
      column = spec.features.front();
    }
    if (column) spec.targets = targets_from_columns({std::move(*column)}).targets;
  }
  if (!spec.drift_action) spec.drift_action = "flag";
}

}  // namespace kestrune::spec
