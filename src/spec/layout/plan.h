#pragma once
// Per spec of a bank: its output index with the counts and labels the run
// engine sizes and fills the spec's output by, and the specs a comparison
// spec reads (resolved against the whole bank).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/result.h"
#include "spec/layout/output_index.h"
#include "spec/spec.h"

namespace kestrune::spec {

struct SpecPlan {
  // seqtest with both `a` and `b`: the bank positions of the specs they name.
  std::optional<std::pair<std::size_t, std::size_t>> pair;
  OutputIndex index;
  // One per (decay instance, grid instance), decay instances outer: the grid
  // suffix then the decay label, leading "__" removed, "default" when empty.
  std::vector<std::string> labels;
  std::size_t n_decays = 0;
  std::size_t n_instances = 0;
  std::size_t n_targets = 0;
  // Model value slots per decay instance.
  std::size_t slots = 0;
  bool operator==(const SpecPlan&) const = default;
};

// The plan of one filled, checked spec, without its pair; `decays` is its
// decay grid, as the check gave it.
SpecPlan plan_of(const Spec& spec, std::span<const DecayInstance> decays);
SpecPlan plan_of(const Spec& spec);

// For filled, checked specs (read only): one plan per spec in spec order,
// with the seqtest references resolved; or the first refusal's message.
Result<std::vector<SpecPlan>> check_references(std::span<const Spec> specs);
// The second half of check_references, on plans already made: sets the
// pairs, or fails with the first refusal.
Status resolve_references(std::span<const Spec> specs, std::span<SpecPlan> plans);

}  // namespace kestrune::spec
