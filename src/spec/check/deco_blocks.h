#pragma once
// deco's blocks, which its layout labels and its option reader resolves.
#include <cstdint>
#include <string>
#include <vector>

#include "codec/result.h"
#include "spec/spec.h"

namespace kestrune::spec {

// Each block's feature positions (the first feature of each listed name), or
// the message for the first name that is no feature.
Result<std::vector<std::vector<std::uint64_t>>> deco_check_blocks(
    const std::vector<FeatureSet>& blocks, const std::vector<std::string>& features);
// The names of a deco spec's blocks, in order; empty for other kinds and
// for a spec without blocks.
std::vector<std::string> deco_block_names(const Spec& spec);

}  // namespace kestrune::spec
