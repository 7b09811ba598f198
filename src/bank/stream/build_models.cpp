/*
 * Turns a checked spec into live models and into the shared record its streams start from. A build
 * visits the spec's options, calls that kind's builder and then sets the window budget. The spec
 * road reaches this through the callbacks in a ModelChecks, which either drop each built model or
 * append it to a caller's list. Preparing for streams keeps that list and moves its models into
 * the prototypes, so the road has to finish before the list is read.
 */
#include "bank/stream/build_models.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "bank/kinds/builders.h"
#include "bank/kinds/detector_options.h"
#include "bank/kinds/kind_list.h"
#include "bank/stream/resid_window.h"
#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::bank::stream {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
std::atomic<std::uint64_t> g_models_built{0};
}  // namespace

// Each listed kind's builder and, when its row says reads_config, its
// configuration reader. Checked here, one worded line per missing place;
// the dispatches below are guarded by the same tests so that nothing else
// fails after it.
template <class O>
inline constexpr bool kHasBuilder = requires(const kinds::BuildContext& ctx, const O& options) {
  { kinds::build(ctx, options) } -> std::same_as<Result<LiveModel>>;
};
// Satisfied by any read_config call that compiles; unlike the builder test, the return type is not
// checked.
template <class O>
inline constexpr bool kHasReadConfig = requires(const spec::Spec& spec, const O& options) {
  kinds::read_config(spec, options);
};
// The second assertion is an implication: a row with reads_config false passes without a reader,
// and one with it true needs a reader that accepts its options.
#define KESTRUNE_KIND_BUILDER_(word, Name)                                                            \
  static_assert(kHasBuilder<spec::Name##Options>,                                                     \
                #word ": a spec kind needs its model builder: declare build(ctx, options) in "        \
                "bank/kinds/builders.h and define it in bank/kinds/<kind>.cpp");                      \
  static_assert(!spec::KindTraits<spec::Name##Options>::reads_config ||                               \
                    kHasReadConfig<spec::Name##Options>,                                              \
                #word ": a kind whose KindTraits row says reads_config needs its read_config in "     \
                "bank/kinds/detector_options.h, defined beside its builder");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_BUILDER_)
#undef KESTRUNE_KIND_BUILDER_

std::uint64_t models_built() { return g_models_built.load(std::memory_order_relaxed); }

// Three cases for n = 3: no option gives three copies of default_bound, a scalar 0.5 gives {0.5,
// 0.5, 0.5}, and a list comes back as written, with its own length rather than n. The scalar case
// reads the first item, so items must not be empty.
std::vector<double> bound_list(std::size_t n, const std::optional<spec::NumberList>& option,
                               double default_bound) {
  if (!option) return std::vector<double>(n, default_bound);
  if (!option->is_list) return std::vector<double>(n, option->items.front());
  return option->items;
}

// An infinite bound counts as no bound. With n = 2 and only coef_max = 1, lo is {-inf, -inf}, hi
// is {1, 1}, and the constraint is kept; with coef_max infinite instead, nothing binds and the
// result is absent. A coef_sum keeps the constraint even when both bound lists are infinite.
std::optional<core::Constraint> constraint_from_options(std::size_t n,
                                                        const std::optional<spec::NumberList>& coef_min,
                                                        const std::optional<spec::NumberList>& coef_max,
                                                        const std::optional<double>& coef_sum) {
  if (!coef_min && !coef_max && !coef_sum) return std::nullopt;
  core::Constraint c;
  c.lo = bound_list(n, coef_min, -kInf);
  c.hi = bound_list(n, coef_max, kInf);
  c.sum = coef_sum;
  if (!coef_sum) {
    bool binds = false;
    for (double v : c.lo) binds = binds || v != -kInf;
    for (double v : c.hi) binds = binds || v != kInf;
    if (!binds) return std::nullopt;
  }
  return c;
}

Result<LiveModel> build_models(const spec::Spec& spec, const core::Decay& decay) {
  // Computed before any builder runs, whatever the kind reads of it.
  const std::vector<double> per_target = spec::expand_per_target(spec);
  const kinds::BuildContext ctx{spec, decay, per_target};
  // Counted before the dispatch, so a build its kind refuses is included. Relaxed order is enough
  // because no other data is published through the counter.
  g_models_built.fetch_add(1, std::memory_order_relaxed);
  return std::visit(
      [&](const auto& options) -> Result<LiveModel> {
        if constexpr (kHasBuilder<std::decay_t<decltype(options)>>) {
          return kinds::build(ctx, options);
        } else {
          return Error::compute("no builder");  // never compiled: the kind's check above stops the build
        }
      },
      spec.model.options());
}

Result<LiveModel> build_instance(const spec::Spec& spec, const core::Decay& decay) {
  KS_ASSIGN(LiveModel m, build_models(spec, decay));
  const SpecBudget b = window_budget_of(spec);
  // A refused build has already returned by here, so the budget is only set on a model that
  // exists.
  m.set_window_budget(b.mode, b.mib);
  return m;
}

Status read_kind_options(const spec::Spec& spec) {
  return std::visit(
      [&](const auto& o) -> Status {
        using O = std::decay_t<decltype(o)>;
        if constexpr (spec::KindTraits<O>::reads_config && kHasReadConfig<O>) {
          // Only a refusal is kept: each build reads the options again.
          if (auto cfg = kinds::read_config(spec, o); !cfg.ok()) return std::move(cfg).error();
        }
        return {};
      },
      spec.model.options());
}

Status check_instance_build(const spec::Spec& spec, const spec::DecayInstance& instance) {
  KS_TRY(build_instance(spec, instance.decay));
  return {};
}

// The callback holds `built` by reference, so the list must outlive the returned checks. An
// instance that fails appends nothing, but models from earlier instances stay in the list.
spec::ModelChecks keep_instance_builds(std::vector<LiveModel>& built) {
  return {read_kind_options, [&built](const spec::Spec& spec, const spec::DecayInstance& instance) -> Status {
            KS_ASSIGN(LiveModel m, build_instance(spec, instance.decay));
            built.push_back(std::move(m));
            return {};
          }};
}

// `next` is a cursor into `built` and moves forward by one per decay instance, so successive calls
// can share one list if they follow the order of the builds. It must not exceed the list's size,
// since the subtraction in the check is unsigned.
SharedSpec with_prototypes(const spec::Spec& spec, spec::PreparedSpec prepared, std::vector<LiveModel>& built,
                           std::size_t& next) {
  const std::size_t n = prepared.decays.size();
  if (built.size() - next < n) core::invariant_breach("the road built one model per decay instance");
  auto out = std::make_shared<PreparedSpec>();
  // Fills only the base part of the new record. `prepared` is emptied by the move, which is why n
  // was read from it first.
  static_cast<spec::PreparedSpec&>(*out) = std::move(prepared);
  out->prototypes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out->prototypes.push_back(std::move(built[next++]));
  bool windowed = false;
  for (const LiveModel& m : out->prototypes) {
    out->max_width = std::max(out->max_width, m.output_width());
    windowed = windowed || m.window_bound().has_value();
  }
  out->shape = OutputShape::of(spec, n, out->max_width);
  // Held to at least one row, so a computed size of zero cannot yield an empty learning block.
  out->block_rows = std::max<std::uint64_t>(1, block_rows(spec, n, out->max_width));
  // Every ring's budget is the spec's (set at each build and restore), so a
  // budget that is not "refuse", or one of infinite MiB, never refuses.
  if (n > 0) {
    const Result<std::optional<ResidWindow>> resid = resid_window_for_spec(spec);
    windowed = windowed || (resid.ok() && resid.value().has_value());
  }
  const SpecBudget budget = window_budget_of(spec);
  // A window under a refuse budget of 64 MiB sets this; the same window under an infinite budget,
  // or under another mode, does not.
  out->windows_may_refuse = windowed && budget.mode == kBudgetRefuse && budget.mib < kInf;
  return out;
}

Result<SharedSpec> prepare_for_streams(spec::Spec& spec) {
  std::vector<LiveModel> built;
  KS_ASSIGN(spec::PreparedSpec prepared, spec::prepare_spec(spec, keep_instance_builds(built)));
  std::size_t next = 0;
  return with_prototypes(spec, std::move(prepared), built, next);
}

Status check_instance_described(const spec::Spec& spec, const spec::DecayInstance& instance) {
  // A placeholder kind would fail in build_instance, so it passes before any build is tried.
  if (kinds::is_placeholder_word(spec.model.type_word())) return {};
  return check_instance_build(spec, instance);
}

spec::ModelChecks bank_model_checks() { return {read_kind_options, check_instance_build}; }

spec::ModelChecks described_model_checks() { return {read_kind_options, check_instance_described}; }

}  // namespace kestrune::bank::stream
