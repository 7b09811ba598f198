#pragma once
// Option readers of the detector kinds: a spec's options checked for what
// the spec alone can tell, defaults put in, as the model's configuration
// record. The model builder checks the record further. Messages carry no
// "spec {}: " prefix; the spec check adds it.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "codec/result.h"
#include "core/detectors/bocpd_config.h"
#include "core/detectors/corrchange_config.h"
#include "core/detectors/deco_config.h"
#include "core/detectors/hmm_config.h"
#include "core/detectors/rcov_config.h"
#include "spec/spec.h"

namespace kestrune::spec {

// Each record's decay is the no-decay placeholder; the model build puts the
// decay instance in.
Result<core::CorrChangeCfg> parse_corrchange_options(const Spec& spec);
Result<core::HmmCfg> parse_hmm_options(const Spec& spec);
Result<core::DecoCfg> parse_deco_options(const Spec& spec);
Result<core::RcovCfg> parse_rcov_options(const Spec& spec);
Result<core::BocpdCfg> parse_bocpd_options(const Spec& spec);

// The reader of a kind whose KindTraits row says reads_config, by its
// options record.
inline Result<core::CorrChangeCfg> read_config(const Spec& spec, const CorrChangeOptions&) {
  return parse_corrchange_options(spec);
}
inline Result<core::HmmCfg> read_config(const Spec& spec, const HmmOptions&) { return parse_hmm_options(spec); }
inline Result<core::DecoCfg> read_config(const Spec& spec, const DecoOptions&) { return parse_deco_options(spec); }
inline Result<core::RcovCfg> read_config(const Spec& spec, const RcovOptions&) { return parse_rcov_options(spec); }
inline Result<core::BocpdCfg> read_config(const Spec& spec, const BocpdOptions&) { return parse_bocpd_options(spec); }

// Each block's feature positions (the first feature of each listed name), or
// the message for the first name that is no feature.
Result<std::vector<std::vector<std::uint64_t>>> deco_check_blocks(
    const std::vector<FeatureSet>& blocks, const std::vector<std::string>& features);
// The names of a deco spec's blocks, in order; empty for other kinds and
// for a spec without blocks.
std::vector<std::string> deco_block_names(const Spec& spec);

}  // namespace kestrune::spec
