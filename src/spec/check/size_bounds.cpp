/*
 * Estimates how many bytes a spec's sizes ask for and refuses the spec when that passes a limit.
 * estimate_spec_size reduces the spec to four counts in Dims, then the kind_needs overload for the
 * model's options record adds named needs to a Needs collector, which keeps the largest one and a
 * running total. check_spec_size compares both with the limit and builds the refusal from the
 * largest need's name. The sizes come from the caller and may be huge, so products and sums over
 * them use the saturating helpers, where a wrapped product could look small and pass.
 */
#include "spec/check/size_bounds.h"

#include <unistd.h>

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/clock/decay_grid.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/kind_traits.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using u64 = std::uint64_t;

// Bytes per output field (its record, its name, the copies the index and the
// caller's name list hold) and per coefficient field; per model value.
constexpr u64 kFieldBytes = 256;
constexpr u64 kCoefBytes = 256;
constexpr u64 kValueBytes = 8;

// Multiplies from left to right. A product that has saturated stays at UINT64_MAX through further
// nonzero factors, but a zero factor anywhere gives 0, so counts that may be empty are raised to 1
// before they get here if they must not cancel the rest.
u64 mul(std::initializer_list<u64> factors) {
  u64 out = 1;
  for (u64 f : factors) out = saturating_mul(out, f);
  return out;
}

// The largest entry, or 0 for an absent or empty list; callers test the result and skip the need
// when it is 0.
u64 max_of(const std::optional<std::vector<u64>>& list) {
  if (!list || list->empty()) return 0;
  return *std::max_element(list->begin(), list->end());
}

// The counts that scale the needs. Targets, instances and decays start at 1 because they are
// factors: a 0 would wipe out the whole product.
struct Dims {
  u64 features = 0, targets = 1, instances = 1, decays = 1;
};

// "2000 features × 3 targets × 4 model instances", the sizes above one
// (features always).
std::string dims_text(const Dims& d) {
  std::string out = fmt::format("{} features", d.features);
  if (d.targets > 1) out += fmt::format(" \u00d7 {} targets", d.targets);
  if (d.instances > 1) out += fmt::format(" \u00d7 {} model instances", d.instances);
  if (d.decays > 1) out += fmt::format(" \u00d7 {} decay instances", d.decays);
  return out;
}

// Model instances held per decay: for ew_ridge, ridge values times feature sets, so 3 ridges and 2
// feature sets give 6; for lasso, the length of its path. An absent or empty list counts as 1, and
// so does any other kind.
u64 grid_count(const Spec& spec) {
  if (const auto* o = spec.model.get_if<EwRidgeOptions>()) {
    const u64 ridges = o->ridge ? o->ridge->items.size() : 1;
    const u64 sets = o->feature_sets ? o->feature_sets->size() : 1;
    return saturating_mul(std::max<u64>(ridges, 1), std::max<u64>(sets, 1));
  }
  if (const auto* o = spec.model.get_if<LassoOptions>()) return std::max<u64>(o->lasso_path.size(), 1);
  return 1;
}

// Collects the needs of one spec. The total covers each need added, while only the largest keeps
// its wording for the message.
class Needs {
 public:
  void add(std::string what, u64 bytes, bool plural = false) {
    total_ = saturating_add(total_, bytes);
    // The comparison is strict, so on a tie the need added first keeps its place. The test for an
    // empty name lets the first need in even at 0 bytes, so the largest has a name once anything
    // was added.
    if (bytes > largest_.bytes || largest_.what.empty()) largest_ = {std::move(what), bytes, plural};
  }
  // An option's need, named "{kind} {option} = {value}".
  void option(std::string_view kind, std::string_view name, u64 value, u64 bytes) {
    add(fmt::format("{} {} = {}", kind, name, value), bytes);
  }
  // Moves the largest need out, so call it once, after the last add.
  SizeEstimate done() { return {std::move(largest_), total_}; }

 private:
  SizeNeed largest_;
  u64 total_ = 0;
};

// The bound shared by the kinds that leave residuals. With 10 features, one of everything else and
// no quantiles there are 11 terms and 1 slot: 24 * 256 = 6144 bytes of fields, 11 * 288 = 3168 of
// coefficients and 11 * 11 * 32 = 3872 of matrices, 13184 in all.
void residual_needs(const Spec& spec, const Dims& d, Needs& n) {
  // One term more than the features.
  const u64 terms = saturating_add(d.features, 1);
  const u64 slots = mul({d.decays, d.instances, d.targets});
  const u64 quantiles = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
  // Output fields per slot, the coefficient table, and per model instance a
  // Gram matrix and its factor plus per target coefficients and moments.
  u64 bytes = mul({slots, saturating_add(24, saturating_mul(2, quantiles)), kFieldBytes});
  bytes = saturating_add(bytes, mul({slots, terms, kCoefBytes + 4 * kValueBytes}));
  bytes = saturating_add(bytes, mul({d.decays, d.instances, terms, terms, 4 * kValueBytes}));
  n.add(dims_text(d), bytes, true);
  // Added apart from the table above, so that a huge lag is named in the message rather than the
  // feature count.
  if (spec.resid_autocorr_lag) {
    n.add(fmt::format("resid_autocorr_lag = {}", *spec.resid_autocorr_lag),
          mul({slots, *spec.resid_autocorr_lag, 2 * kValueBytes}));
  }
  // Only ew_ridge has this option; each buffered row is counted as its terms plus its targets.
  if (const auto* o = spec.model.get_if<EwRidgeOptions>(); o && o->gram_block_rows) {
    n.option("ew_ridge", "gram_block_rows", *o->gram_block_rows,
             mul({d.decays, d.instances, *o->gram_block_rows, saturating_add(terms, d.targets), kValueBytes}));
  }
}

void ew_cov_needs(const EwCovOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features;
  // Unordered pairs of distinct features: 4 features give 4 * 3 / 2 = 6. Fewer than two features
  // have none, and the early 0 also keeps f - 1 from wrapping at f = 0.
  const u64 pairs = f < 2 ? 0 : saturating_mul(f, f - 1) / 2;  // saturated: still over any bound
  const u64 lags = o.lags ? o.lags->size() : 0;
  u64 fields = 0;
  // The words assumed when stats is absent. For 4 features they come to 4 + 4 + 6 = 14 fields.
  const std::vector<std::string> words = o.stats.value_or(std::vector<std::string>{"mean", "std", "corr"});
  for (const std::string& w : words) {
    if (w == "cov" || w == "corr" || w == "partial_corr") {
      fields = saturating_add(fields, pairs);
    } else if (w == "lagcorr" || w == "lag_corr") {
      // Counted per lag over f * f ordered pairs, since a lagged pair differs when its two sides
      // are swapped.
      fields = saturating_add(fields, mul({lags, f, f}));
    } else {
      // Any other word counts as one field per feature.
      fields = saturating_add(fields, f);
    }
  }
  // Co-moments, their inverse and factor, windows and lag co-moments.
  const u64 state = mul({saturating_add(8, lags), f, f, kValueBytes});
  // Fields and state go in as one need because both grow with the feature count; the options below
  // are needs of their own so that each can be named.
  n.add(fmt::format("ew_cov over {} features", f),
        mul({d.decays, saturating_add(saturating_mul(fields, kFieldBytes), state)}));
  // The history is sized by the longest lag, not by how many lags are listed: lags 1 and 500 count
  // as 500 rows.
  if (u64 top = max_of(o.lags)) n.add(fmt::format("ew_cov lags up to {}", top), mul({d.decays, top, f, 2 * kValueBytes}));
  // Each component is counted as one field per feature plus three more.
  if (o.pca) n.option("ew_cov", "pca", *o.pca, mul({d.decays, *o.pca, saturating_add(f, 3), kFieldBytes}));
  if (o.mahal_quantiles) {
    n.add("ew_cov mahal_quantiles", mul({d.decays, o.mahal_quantiles->size(), kFieldBytes}));
  }
}

// Needs of each kind, one overload per options record: the kinds with
// residuals by their coefficient tables, the others by their own sizing
// options.
template <class O>
  requires(KindTraits<O>::residuals)
void kind_needs(const Spec& spec, const O& /*o*/, const Dims& d, Needs& n) {
  residual_needs(spec, d, n);
}

void kind_needs(const Spec& /*spec*/, const EwCovOptions& o, const Dims& d, Needs& n) { ew_cov_needs(o, d, n); }

void kind_needs(const Spec& /*spec*/, const KMeansOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features, dec = d.decays;
  n.option("kmeans", "k", o.k, mul({dec, o.k, f, kCoefBytes + 4 * kValueBytes}));
  if (o.warm_rows) n.option("kmeans", "warm_rows", *o.warm_rows, mul({dec, *o.warm_rows, f, kValueBytes}));
}

// Without max_clusters nothing is added, and the estimate stays at 0 bytes.
void kind_needs(const Spec& /*spec*/, const MicroOptions& o, const Dims& d, Needs& n) {
  if (o.max_clusters) {
    n.option("micro", "max_clusters", *o.max_clusters, mul({d.decays, *o.max_clusters, d.features, 4 * kValueBytes}));
  }
}

// Per class, a square matrix and one coefficient field plus one value per feature. With 3 classes
// and 10 features that is 3 * (800 + 2640) = 10320 bytes per decay instance.
void kind_needs(const Spec& /*spec*/, const EwClassOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features;
  const u64 square = mul({f, f, kValueBytes});
  const u64 classes = o.classes.size();
  n.add(fmt::format("ew_class with {} classes over {} features", classes, f),
        mul({d.decays, classes, saturating_add(square, mul({f, kCoefBytes + kValueBytes}))}));
}

// The sum for k = 2 and 3 features is 1024 + 1536 + 64 + 192 = 2816 bytes per decay instance. It
// goes in under k, which grows as k * k in the transitions.
void kind_needs(const Spec& /*spec*/, const HmmOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features, dec = d.decays;
  const u64 square = mul({f, f, kValueBytes});
  const u64 k = o.k;
  // Two probabilities per state in the layout, a coefficient row per state,
  // transitions, and a mean and covariance per state.
  u64 per = mul({2, k, kFieldBytes});
  per = saturating_add(per, mul({k, f, kCoefBytes}));
  per = saturating_add(per, mul({k, k, 2 * kValueBytes}));
  per = saturating_add(per, mul({k, saturating_add(square, f * kValueBytes)}));
  n.option("hmm", "k", k, saturating_mul(dec, per));
  if (o.warm_rows) n.option("hmm", "warm_rows", *o.warm_rows, mul({dec, *o.warm_rows, f, kValueBytes}));
}

void kind_needs(const Spec& /*spec*/, const MarginalOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features, dec = d.decays;
  // A column here is a feature paired with a target, so bins and lags are counted once per pair,
  // while the warm-up rows below are counted per feature alone.
  const u64 cols = saturating_mul(f, d.targets);
  if (o.bins) n.option("marginal", "bins", *o.bins, mul({dec, *o.bins, cols, 2 * kValueBytes}));
  if (o.bin_warm_rows) {
    n.option("marginal", "bin_warm_rows", *o.bin_warm_rows, mul({dec, *o.bin_warm_rows, f, kValueBytes}));
  }
  if (u64 top = max_of(o.lags)) n.add(fmt::format("marginal lags up to {}", top), mul({dec, top, cols, 2 * kValueBytes}));
  if (u64 top = max_of(o.cross_lags)) {
    n.add(fmt::format("marginal cross_lags up to {}", top), mul({dec, top, cols, 2 * kValueBytes}));
  }
  // Added whatever the options are, so that a spec with no sizing option still has a named need.
  n.add(fmt::format("marginal over {} features", f), mul({dec, cols, 16 * kValueBytes}));
}

void kind_needs(const Spec& /*spec*/, const RcovOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features, dec = d.decays;
  const u64 square = mul({f, f, kValueBytes});
  // These two options are charged a whole feature-by-feature matrix per unit, those in the next
  // table one row of features per unit. The tables hold pointers into the options, so an absent
  // option is skipped in the loop and a present one is named by its own word.
  const std::pair<const std::optional<u64>*, std::string_view> squares[] = {
      {&o.bandwidth, "bandwidth"}, {&o.max_bandwidth, "max_bandwidth"}};
  for (const auto& [v, name] : squares)
    if (*v) n.option("rcov", name, **v, mul({dec, **v, square}));
  const std::pair<const std::optional<u64>*, std::string_view> rows[] = {
      {&o.block_rows, "block_rows"}, {&o.preavg_rows, "preavg_rows"}, {&o.jitter, "jitter"},
      {&o.noise_stride, "noise_stride"}, {&o.iv_stride, "iv_stride"}};
  for (const auto& [v, name] : rows)
    if (*v) n.option("rcov", name, **v, mul({dec, **v, f, 2 * kValueBytes}));
  n.add(fmt::format("rcov over {} features", f), mul({dec, 4, square}));
}

void kind_needs(const Spec& /*spec*/, const CorrChangeOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features, dec = d.decays;
  const u64 square = mul({f, f, kValueBytes});
  // As for rcov: these options cost a row of features per unit, and bandwidth, below, a square
  // matrix per unit.
  const std::pair<const std::optional<u64>*, std::string_view> rows[] = {
      {&o.span_rows, "span_rows"}, {&o.monitor_rows, "monitor_rows"}, {&o.n_perm, "n_perm"},
      {&o.perm_block, "perm_block"}};
  for (const auto& [v, name] : rows)
    if (*v) n.option("corrchange", name, **v, mul({dec, **v, f, 2 * kValueBytes}));
  if (o.bandwidth) n.option("corrchange", "bandwidth", *o.bandwidth, mul({dec, *o.bandwidth, square}));
  n.add(fmt::format("corrchange over {} features", f), mul({dec, 4, square}));
}

void kind_needs(const Spec& /*spec*/, const BocpdOptions& o, const Dims& d, Needs& n) {
  // An absent max_run is sized as 10000 runs; with one feature that is 10000 * 2 * 32 = 640000
  // bytes per decay instance.
  const u64 runs = o.max_run.value_or(10000);
  n.option("bocpd", "max_run", runs, mul({d.decays, runs, saturating_add(d.features, 1), 4 * kValueBytes}));
}

void kind_needs(const Spec& /*spec*/, const DecoOptions& o, const Dims& d, Needs& n) {
  const u64 f = d.features;
  const u64 square = mul({f, f, kValueBytes});
  const u64 blocks = o.blocks ? o.blocks->size() : 0;
  // Blocks are counted as block-by-block pairs, features as four square matrices.
  n.add(fmt::format("deco with {} blocks over {} features", blocks, f),
        mul({d.decays, saturating_add(mul({blocks, blocks, 2 * kFieldBytes + kCoefBytes}), mul({4, square}))}));
}

// seqtest: four values per target.
void kind_needs(const Spec& /*spec*/, const SeqTestOptions& /*o*/, const Dims& d, Needs& n) {
  n.add(dims_text(d), mul({d.decays, d.targets, 4 * kFieldBytes}), true);
}

// Every listed kind's bound is one of the overloads above: a kind without one
// stops the build here, in one worded line, rather than with the overload set.
template <class O>
inline constexpr bool kHasSizeBound = requires(const Spec& spec, const O& o, const Dims& d, Needs& n) {
  kind_needs(spec, o, d, n);
};
#define KESTRUNE_KIND_BOUND_(word, Name)                                                                \
  static_assert(kHasSizeBound<Name##Options>,                                                           \
                #word ": a spec kind needs its size bound: a kind_needs(spec, options, dims, needs) "   \
                "overload in spec/check/size_bounds.cpp (a kind with residuals has it from its "       \
                "KindTraits row)");
KESTRUNE_MODEL_KINDS(KESTRUNE_KIND_BOUND_)
#undef KESTRUNE_KIND_BOUND_

}  // namespace

std::uint64_t machine_memory_bytes() {
  static const std::uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for a value it can't tell. The test comes before the casts, which would
    // turn a negative count into a huge unsigned one.
    if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: the checked products still guard
    return saturating_mul(static_cast<u64>(pages), static_cast<u64>(page));
  }();
  return bytes;
}

// Counts 1024 * 1024 * 1024 bytes to the unit, with one decimal: 1610612736 bytes read "1.5 GiB".
std::string format_gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
}

SizeEstimate estimate_spec_size(const Spec& spec, std::span<const DecayInstance> decays) {
  Dims d;
  d.features = spec.features.size();
  // A spec without targets is sized as if it had one, and below an empty decay grid counts as one
  // instance, so neither turns the products into 0.
  d.targets = std::max<u64>(spec.targets.size(), 1);
  d.instances = grid_count(spec);
  d.decays = std::max<u64>(decays.size(), 1);
  Needs n;
  // The options record held by the model picks the overload at compile time.
  std::visit(
      [&](const auto& o) {
        // Guarded by the check above, so that nothing fails after it.
        if constexpr (kHasSizeBound<std::decay_t<decltype(o)>>) kind_needs(spec, o, d, n);
      },
      spec.model.options());
  return n.done();
}

Status check_spec_size(const Spec& spec, std::span<const DecayInstance> decays, std::uint64_t limit) {
  const SizeEstimate e = estimate_spec_size(spec, decays);
  // The total can pass the limit when no single need does: needs of 6 and 5 GiB under a limit of
  // 10 are refused, and the message names the one of 6.
  if (e.largest.bytes <= limit && e.total <= limit) return {};
  return Error::compute(spec_error(spec.name,
                    fmt::format("{} {} more memory than this machine has ({}); use smaller sizes",
                                e.largest.what, e.largest.plural ? "need" : "needs", format_gib(limit))));
}

Status check_spec_size(const Spec& spec, std::uint64_t limit) {
  // A grid that fails its check is sized as one instance, and its error is not reported from here.
  // The result is held in a local because the span passed on points into it.
  const auto grid = check_decay(spec);
  return check_spec_size(spec, grid.ok() ? std::span<const DecayInstance>(grid.value()) : std::span<const DecayInstance>(),
                         limit);
}

Status check_spec_size(const Spec& spec, std::span<const DecayInstance> decays) {
  return check_spec_size(spec, decays, machine_memory_bytes());
}

}  // namespace kestrune::spec
