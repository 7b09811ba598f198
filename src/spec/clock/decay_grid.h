#pragma once
// The decay grid of a spec: its decay settings checked and turned into one
// decay instance per model it runs side by side, and the building of those
// models.
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_rules.h"
#include "spec/spec.h"

namespace kestrune::spec {

// One entry of the decay grid: "" when the spec has one instance, "@h{value}"
// for each value of a halflife list of two or more.
struct DecayInstance {
  std::string label;
  core::Decay decay;
  bool operator==(const DecayInstance&) const = default;
};

// The decay grid of a filled spec, or the first refusal.
Result<std::vector<DecayInstance>> check_decay(const Spec& spec);

// Whether some decay instance forgets (lam below 1, or a finite half-life);
// false when the decay check fails.
bool has_decay(const Spec& spec);
// The same on a grid already checked.
bool has_decay(std::span<const DecayInstance> grid);

// One model per decay instance of a filled, checked spec, each paired with
// its label; `build(spec, instance)` gives a Result of a model. The first
// failure (of the decay check or of a build) is the result, and the models
// built before it are dropped.
template <class Build, class Model = typename std::invoke_result_t<Build&, const Spec&,
                                                                   const DecayInstance&>::value_type>
Result<std::vector<std::pair<std::string, Model>>> model_instances(const Spec& spec, Build&& build) {
  KS_ASSIGN(const std::vector<DecayInstance> grid, check_decay(spec));
  std::vector<std::pair<std::string, Model>> models;
  for (const DecayInstance& inst : grid) {
    KS_ASSIGN(Model m, build(spec, inst));
    models.emplace_back(inst.label, std::move(m));
  }
  return models;
}

// The suffixes of the spec's option-grid instances, in instance order (one
// empty text for a spec whose model has one instance).
std::vector<std::string> instance_labels(const Spec& spec);

}  // namespace kestrune::spec
