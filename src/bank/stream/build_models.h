#pragma once
// Building a stream's model instances from its spec: the kind's builder
// (bank/kinds/<kind>.cpp) reads its options into the model, then the spec's
// window budget is applied.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bank/stream/live_model.h"
#include "bank/stream/rows.h"
#include "codec/result.h"
#include "core/cov/ew_cov_names.h"
#include "core/kernels/constraint.h"
#include "spec/clock/decay_grid.h"
#include "spec/spec.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::stream {

// One instance for `decay`, with the spec's window budget applied; or the
// kind's own refusal. A kind whose model is not part of this build refuses
// with "{kind}: not available in this build".
Result<LiveModel> build_instance(const spec::Spec& spec, const core::Decay& decay);

// The model alone, without its window budget.
Result<LiveModel> build_models(const spec::Spec& spec, const core::Decay& decay);

// The reading the spec road runs once per spec, after the kind's own checks:
// a detector kind's options read as its configuration by its builder's
// reader (bank/kinds/detector_options.h); nothing for the other kinds.
Status read_kind_options(const spec::Spec& spec);

// The instance check the spec road runs for every decay instance: the
// verdict of build_instance, nothing kept.
Status check_instance_build(const spec::Spec& spec, const spec::DecayInstance& instance);

// A spec as its streams start from it: what the spec road settled, and one
// prototype model per decay instance (window budget applied), built once.
// A new stream copies the prototypes; a restore holds saved models against
// them. Shared, unchanged, by the bank and every stream of the spec.
struct PreparedSpec : spec::PreparedSpec {
  std::vector<LiveModel> prototypes;
  // What every stream of the spec shares, since each model has its
  // prototype's width: the widest instance's output slots, the shape of an
  // output block and the rows of a learning block.
  std::uint64_t max_width = 0;
  OutputShape shape;
  std::uint64_t block_rows = 1;
  // Whether a window of its streams can refuse a chunk: a model or residual
  // window under a refuse budget that binds. Without one, no stream needs
  // the window pre-pass or the refusal check after a block.
  bool windows_may_refuse = false;
};
using SharedSpec = std::shared_ptr<const PreparedSpec>;

// The bank's model checks, keeping what they build: read_kind_options, then
// each instance's model (build_instance) appended to `built` in the order the
// road builds them, spec by spec and instance by instance.
spec::ModelChecks keep_instance_builds(std::vector<LiveModel>& built);

// The prepared spec of a road that passed for `spec`, with the models it
// built for that spec, taken from the front of `built` (one per decay
// instance).
SharedSpec with_prototypes(const spec::Spec& spec, spec::PreparedSpec prepared, std::vector<LiveModel>& built,
                           std::size_t& next);

// One spec along the spec road (filled in place), its instances built once
// and kept; or the road's first failure.
Result<SharedSpec> prepare_for_streams(spec::Spec& spec);

// How many models the kinds' builders have made in this process; tests
// count builds with it.
std::uint64_t models_built();

// The instance check of the module's spec functions: check_instance_build,
// except that a kind not in this build is not built (its options were read
// already), so the functions still describe a spec the bank would refuse to
// build.
Status check_instance_described(const spec::Spec& spec, const spec::DecayInstance& instance);

// The spec road's model checks: a bank's (read_kind_options, then
// check_instance_build) and the module's spec functions' (read_kind_options,
// then check_instance_described).
spec::ModelChecks bank_model_checks();
spec::ModelChecks described_model_checks();

// Coefficient bounds of sgd and pa; absent when they bound nothing.
std::optional<core::Constraint> constraint_from_options(std::size_t n,
                                                        const std::optional<spec::NumberList>& coef_min,
                                                        const std::optional<spec::NumberList>& coef_max,
                                                        const std::optional<double>& coef_sum);
std::vector<double> bound_list(std::size_t n, const std::optional<spec::NumberList>& option,
                               double default_bound);

}  // namespace kestrune::bank::stream
