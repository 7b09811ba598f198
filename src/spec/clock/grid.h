#pragma once
// The option grid of a spec: the model instances one decay instance runs
// (ridge values by feature sets for ew_ridge, the penalty path for lasso), with
// the suffixes that tell their output fields apart.
#include <optional>
#include <string>
#include <vector>

#include "spec/spec.h"

namespace kestrune::spec {

struct GridInstance {
  std::optional<double> ridge;             // ew_ridge
  std::optional<double> lambda;            // lasso
  std::string suffix;                      // "" when the grid has one instance
  std::optional<std::string> feature_set;  // ew_ridge with feature_sets
  bool operator==(const GridInstance&) const = default;
};

// In instance order; an instance's position is its instance index.
std::vector<GridInstance> grid_instances(const Spec& spec);

}  // namespace kestrune::spec
