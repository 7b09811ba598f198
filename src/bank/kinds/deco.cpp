// deco: its options read into the model's configuration (the spec road runs
// the same reader), then the instance's decay.
#include <string_view>

#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/kinds/detector_options.h"
#include "codec/unicode.h"
#include "core/detectors/deco.h"
#include "core/kernels/keyed_hash.h"
#include "spec/check/deco_blocks.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::kinds {

// Turns deco options into a model configuration, then into a live model. read_config needs only
// the spec and the options, so it can run with no instance at hand; it stops at the first bad
// option and returns an error. build calls it, passes such an error on, and puts in the instance's
// decay before core::Deco::build takes the record.
Result<core::DecoCfg> read_config(const spec::Spec& spec, const spec::DecoOptions& o) {
  using unicode::quoted;
  core::DecoCfg cfg;
  const std::string dyn = o.dynamics.value_or("ew");
  if (dyn == "ew") {
    cfg.dynamics = core::DecoDynamics::ew;
  } else if (dyn == "linear") {
    cfg.dynamics = core::DecoDynamics::linear;
  } else {
    return Error::compute(fmt::format("unknown deco dynamics {}; expected \"ew\" or \"linear\"", quoted(dyn)));
  }
  if (o.blocks) {
    if (o.blocks->empty()) {
      return Error::compute(std::string(
          "deco blocks is empty; leave it out for the unblocked equicorrelation, or name at least "
          "one block"));
    }
    // Gives the blocks as positions among the spec's features; a failure returns here, before
    // names are compared.
    KS_ASSIGN(auto positions, spec::deco_check_blocks(*o.blocks, spec.features));
    // Block names label the output fields; checked once every block resolved.
    core::TextSet seen;
    for (const spec::FeatureSet& block : *o.blocks) {
      // insert gives false in second for a name already seen: blocks a, b, a fail at the third.
      if (!seen.insert(block.name).second) {
        return Error::compute(fmt::format(
            "deco block {} is named twice; block names are the output labels, so they have to be "
            "distinct",
            quoted(block.name)));
      }
    }
    cfg.blocks = std::move(positions);
  }
  cfg.decay = core::Decay::none();
  cfg.n_features = spec.features.size();
  cfg.min_periods = spec::min_per_target(spec);
  cfg.alpha = o.alpha;
  cfg.beta = o.beta;
  return cfg;
}

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::DecoOptions& o) {
  KS_ASSIGN(core::DecoCfg c, read_config(ctx.spec, o));
  c.n_features = ctx.spec.features.size();
  // Has to follow read_config, which leaves Decay::none(); without this line no instance would
  // forget.
  c.decay = ctx.decay;
  return built<core::Deco>(core::Deco::build(std::move(c)));
}

}  // namespace kestrune::bank::kinds
