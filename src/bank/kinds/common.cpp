/*
 * Turns a list of clock spans into plain numbers, order kept, and hands out the first readiness
 * threshold, with an empty list a broken invariant.
 */
#include "bank/kinds/common.h"

namespace kestrune::bank::kinds {

std::vector<double> units(const spec::ClockSpanList& list) {
  std::vector<double> out;
  out.reserve(list.items.size());
  for (const auto& s : list.items) out.push_back(units(s));
  return out;
}

double first_target_min_periods(const std::vector<double>& per_target) {
  if (per_target.empty()) core::invariant_breach("spec was already validated: no target");
  return per_target.front();
}

}  // namespace kestrune::bank::kinds
