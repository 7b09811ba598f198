// rcov: its options read into the model's configuration (the spec road runs
// the same reader). No decay: a realised covariance is a sum over returns.
#include <fmt/format.h>

#include "bank/kinds/common.h"
#include "bank/kinds/detector_options.h"
#include "codec/unicode.h"
#include "core/detectors/rcov.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::kinds {

Result<core::RcovCfg> read_config(const spec::Spec& spec, const spec::RcovOptions& o) {
  core::RcovCfg cfg;
  const std::string kind = o.kind.value_or("kernel");
  if (kind == "kernel") {
    cfg.kind = core::RcovKind::kernel;
  } else if (kind == "preavg") {
    cfg.kind = core::RcovKind::preavg;
  } else if (kind == "plain") {
    cfg.kind = core::RcovKind::plain;
  } else {
    return Error::compute(fmt::format("unknown rcov kind {}; expected \"kernel\", \"preavg\" or \"plain\"",
                                      unicode::quoted(kind)));
  }
  cfg.n_features = spec.features.size();
  cfg.kernel = o.kernel.value_or("parzen");
  cfg.bandwidth = o.bandwidth;
  cfg.jitter = o.jitter.value_or(2);
  cfg.theta = o.theta.value_or(1.0);
  cfg.psd = o.psd.value_or(true);
  cfg.block_rows = o.block_rows;
  cfg.max_bandwidth = o.max_bandwidth;
  cfg.preavg_rows = o.preavg_rows;
  cfg.noise_stride = o.noise_stride.value_or(1);
  cfg.iv_stride = o.iv_stride.value_or(20);
  return cfg;
}

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::RcovOptions& o) {
  KS_ASSIGN(core::RcovCfg c, read_config(ctx.spec, o));
  // Not through built<>: g++ 12 sees the moved-from Error there as maybe
  // uninitialised for this model's layout.
  Result<core::Rcov> r = core::Rcov::build(std::move(c));
  if (!r.ok()) return std::move(r).error();
  return stream::LiveModel::of(std::move(r).value());
}

}  // namespace kestrune::bank::kinds
