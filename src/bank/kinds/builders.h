#pragma once
// The model builders, one per spec kind (options -> configuration -> model),
// keyed by the kind's options record: build_models dispatches with one
// std::visit over the spec's options, so every options record needs its
// overload here. Each kind's builder lives in its own file,
// bank/kinds/<kind>.cpp.
#include <vector>

#include "bank/stream/live_model.h"
#include "codec/result.h"
#include "spec/spec.h"

namespace kestrune::spec {
// spec/kinds/*_options.h, one family each.
struct EwRidgeOptions;
struct LassoOptions;
struct KalmanOptions;
struct HuberOptions;
struct QuantileOptions;
struct FtrlOptions;
struct EwCovOptions;
struct SgdOptions;
struct PaOptions;
struct HoltOptions;
struct RlsOptions;
struct KMeansOptions;
struct MicroOptions;
struct EwClassOptions;
struct SeqTestOptions;
struct MarginalOptions;
struct DecoOptions;
struct RcovOptions;
struct HmmOptions;
struct CorrChangeOptions;
struct BocpdOptions;
}  // namespace kestrune::spec

namespace kestrune::bank::kinds {

// What every builder reads: the spec, the instance's decay and the spec's
// per-target readiness thresholds.
struct BuildContext {
  const spec::Spec& spec;
  const core::Decay& decay;
  const std::vector<double>& per_target;
};

Result<stream::LiveModel> build(const BuildContext& ctx, const spec::EwRidgeOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::LassoOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::KalmanOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::HuberOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::QuantileOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::FtrlOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::EwCovOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::SgdOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::PaOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::HoltOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::RlsOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::KMeansOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::MicroOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::EwClassOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::SeqTestOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::MarginalOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::DecoOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::RcovOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::HmmOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::CorrChangeOptions& o);
Result<stream::LiveModel> build(const BuildContext& ctx, const spec::BocpdOptions& o);

}  // namespace kestrune::bank::kinds
