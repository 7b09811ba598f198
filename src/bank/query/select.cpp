/*
 * Turns a spec index and an optional group name into pointers to the matching streams. A bad spec
 * index comes back as an error, while a column of the wrong height is an invariant breach.
 */
#include <algorithm>

#include <fmt/format.h>

#include "bank/query/queries.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::query {

void check_column_height(const std::string& name, std::size_t got, std::size_t height) {
  if (got != height)
    core::invariant_breach(fmt::format("report column {} has {} cells for {} rows", name, got, height));
}

Status check_spec_index(const run::Bank& bank, std::uint64_t spec) {
  if (spec >= bank.specs.size()) return Error::compute(fmt::format("spec index {} out of range", spec));
  return {};
}

Result<std::vector<Selected>> spec_at(const run::Bank& bank, std::uint64_t spec,
                                      const std::optional<std::string>& group) {
  KS_TRY(check_spec_index(bank, spec));
  const run::StreamMap& map = bank.specs[spec].streams;
  std::vector<Selected> out;
  if (group) {
    // The null group has no text, so it is never found this way.
    const auto it = map.find(group::GroupKey::text(*group));
    // A name that is not found gives an empty list, not an error. The pointers lead into the
    // bank's own map, so they hold only while its entries stay.
    if (it != map.end()) out.push_back(Selected{&it->first, &it->second});
    return out;
  }
  out.reserve(map.size());
  for (const auto& [key, stream] : map) out.push_back(Selected{&key, &stream});
  // Sorting makes the result independent of the order in which the map is walked.
  std::sort(out.begin(), out.end(),
            [](const Selected& a, const Selected& b) { return key_order(*a.key, *b.key) < 0; });
  return out;
}

}  // namespace kestrune::bank::query
