#pragma once
// The detector kinds' option readers, each beside its builder
// (bank/kinds/<kind>.cpp): the options checked for what the spec alone can
// tell, defaults put in, as the model's configuration record. The record's
// decay is the no-decay placeholder; the build puts the instance's in and
// checks the record further. Messages carry no "spec {}: " prefix; the spec
// check adds it. A kind whose KindTraits row says reads_config has one.
#include "codec/result.h"
#include "core/detectors/bocpd_config.h"
#include "core/detectors/corrchange_config.h"
#include "core/detectors/deco_config.h"
#include "core/detectors/hmm_config.h"
#include "core/detectors/rcov_config.h"
#include "spec/spec.h"

namespace kestrune::spec {
// spec/kinds/detectors_options.h.
struct CorrChangeOptions;
struct HmmOptions;
struct DecoOptions;
struct RcovOptions;
struct BocpdOptions;
}  // namespace kestrune::spec

namespace kestrune::bank::kinds {

Result<core::CorrChangeCfg> read_config(const spec::Spec& spec, const spec::CorrChangeOptions& o);
Result<core::HmmCfg> read_config(const spec::Spec& spec, const spec::HmmOptions& o);
Result<core::DecoCfg> read_config(const spec::Spec& spec, const spec::DecoOptions& o);
Result<core::RcovCfg> read_config(const spec::Spec& spec, const spec::RcovOptions& o);
Result<core::BocpdCfg> read_config(const spec::Spec& spec, const spec::BocpdOptions& o);

}  // namespace kestrune::bank::kinds
