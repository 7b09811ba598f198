/*
 * Turns the column names in deco's blocks into feature positions, and lists the blocks' names,
 * both in block order.
 */
#include "spec/check/deco_blocks.h"

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::spec {

namespace {
using unicode::quoted;
}  // namespace

Result<std::vector<std::vector<std::uint64_t>>> deco_check_blocks(
    const std::vector<FeatureSet>& blocks, const std::vector<std::string>& features) {
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(blocks.size());
  for (const FeatureSet& block : blocks) {
    std::vector<std::uint64_t> positions;
    positions.reserve(block.columns.size());
    for (const std::string& name : block.columns) {
      // The search stops at the first match: with features {a, b, c}, a block listing c then a
      // gives positions {2, 0}.
      std::size_t at = 0;
      while (at < features.size() && features[at] != name) ++at;
      // Running off the end means no match; the whole call then fails and the positions found so
      // far are dropped.
      if (at == features.size()) {
        return Error::compute(fmt::format("deco block {} names {}, which is not a feature", quoted(block.name),
                           quoted(name)));
      }
      positions.push_back(at);
    }
    out.push_back(std::move(positions));
  }
  return out;
}

std::vector<std::string> deco_block_names(const Spec& spec) {
  std::vector<std::string> out;
  const auto* o = spec.model.get_if<DecoOptions>();
  if (!o || !o->blocks) return out;
  for (const FeatureSet& block : *o->blocks) out.push_back(block.name);
  return out;
}

}  // namespace kestrune::spec
