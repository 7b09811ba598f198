#pragma once
// Per (feature, target) marginal statistics: exponentially weighted weights,
// means, variances and covariances of every pair, with optional lagged
// co-moments, bins of each feature and a trailing window. The model has no
// per-row output; what it learns is read through its pairs.
//
// Each row's O(t) work (weights, target moments, target lag terms) is done
// at once; its O(p t) work (feature moments, pair sums, feature lag terms,
// bins) goes through one per-row kernel over a range of features. Learning
// row by row runs the kernel over all features; the sharded path holds rows
// and later runs the kernel over each feature shard in its own job, so the
// two give the same bits whatever the shard count.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/kernels/clock_step.h"
#include "core/kernels/window.h"
#include "core/marginal/margbins.h"
#include "core/marginal/marginal_config.h"
#include "core/marginal/marglag.h"
#include "core/marginal/runs.h"

namespace kestrune::core::marginal {

// One window snapshot: the weights decayed to the snapshot's clock and
// copies of the moments.
struct MarginalMoments {
  double w_sum = 0.0;
  std::vector<double> wt, qt, my, syy, mx, sxx, sxy;
  std::optional<std::vector<std::uint64_t>> rows;
  std::optional<LagMoments> lag;
  bool operator==(const MarginalMoments&) const = default;
};
std::uint64_t held_bytes(const MarginalMoments& s);

// One target's share of a row, fixed when the row is learned or held.
struct TargetStep {
  bool present = false;
  bool runs_noted = false;
  std::uint64_t rows = 0;  // the target's row count after the row
  double r = 0.0;          // keep factor
  double a = 0.0;          // gain
  double delta = 0.0;      // y - mean before the update
  double my = 0.0;         // mean and compensation before the update
  double my_lo = 0.0;
};
// The shared feature moments' share of a row (shared layout only).
struct FeatureStep {
  bool present = false;
  double r = 0.0;
  double a = 0.0;
};

// A lag partner: none, a row of the lag ring (counted from its oldest) or an
// earlier held row.
struct LagRef {
  enum class Kind : std::uint8_t { none, ring, held };
  Kind kind = Kind::none;
  std::size_t index = 0;
};

// Where the moments of the features [f0, f0 + w) live for one flush job:
// in the model itself (row stride p) or in the job's private copy (row
// stride w), which keeps jobs from sharing cache lines at their edges.
struct Cells {
  std::size_t f0 = 0;
  std::size_t w = 0;       // row stride of every per-feature list below
  double* mx = nullptr;    // feature rows (1 shared, else t) x stride
  double* mx_lo = nullptr;
  double* sxx = nullptr;
  double* sxy = nullptr;   // t rows
  double* runs_x = nullptr;              // t rows; null without x runs
  std::uint64_t* runs_start = nullptr;
  double* const* cxx = nullptr;          // per lag
  double* const* cxy = nullptr;          // per cross lag
  double* const* cyx = nullptr;
  double* bw = nullptr;    // bins: per target `bstride` slots from slot `bfirst`
  double* bmean = nullptr;
  double* bm2 = nullptr;
  double* blo = nullptr;
  std::size_t bstride = 0;
  std::size_t bfirst = 0;
};

// One job's private copy of its moments.
struct Slab {
  std::vector<double> v;
  std::vector<std::uint64_t> u;
  std::vector<double*> lists;  // cxx, then cxy, then cyx
  Cells cells;
};

// Rows whose O(p t) part waits for a flush. Flat lists, `count` rows long;
// their storage is kept across the flushes of a block.
struct HeldRows {
  std::size_t count = 0;
  std::vector<double> x;            // count * p
  std::vector<double> y;            // count * t
  std::vector<std::uint8_t> y_has;  // count * t
  std::vector<TargetStep> steps;    // count * t
  std::vector<FeatureStep> fsteps;  // count
  std::vector<std::uint8_t> bin_flag;  // count: the row feeds the bins
  std::vector<double> bin_e;           // count: its weight in bin units
  std::vector<LagRef> refs;            // count * L
  std::vector<std::uint8_t> dev_has;   // count * t * L: the partner has target j
  std::vector<double> dev;             // count * t * L: the partner's y deviation
  // The lag ring as it will stand after the flush (circular, at most the
  // largest lag entries); `pending_on` once it has been taken from the ring.
  std::vector<LagRef> pending;
  std::size_t pending_head = 0;
  std::size_t pending_size = 0;
  std::size_t pending_cap = 0;  // the entries it can take before the flush
  bool pending_on = false;
  bool ring_cleared = false;  // a clock break emptied the ring while rows were held
  std::vector<double> scratch;  // p feature deviations, one slice per job
  std::vector<std::int64_t> cross;  // each lag's cross index, -1 without cross terms
  std::vector<double*> lists;       // the model's lag lists, for a job over all features
  std::vector<Slab> slabs;          // one per job

  void reset(bool keep);
};

// The held rows travel with a copy of the model but take no part in its
// equality: they are not state.
struct HeldBox {
  HeldRows v;
  bool operator==(const HeldBox&) const { return true; }
};

// Runs n jobs (indices 0..n-1), possibly at once, and returns when all are
// done. The bank passes its pool; none runs them in order here.
using JobRunner = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;

// The statistics of one (feature, target) pair, in their report order.
struct PairStats {
  double n_eff = 0.0;
  double n_kish = 0.0;
  double mean_x = 0.0;
  double var_x = 0.0;
  double mean_y = 0.0;
  double var_y = 0.0;
  double cov = 0.0;
  double corr = 0.0;
  double beta = 0.0;
  double t = 0.0;
  std::vector<double> lagcorr_xx;
  std::vector<double> lagcorr_yy;
  std::vector<double> lagcorr_xy;
  std::vector<double> lagcorr_yx;
  double n_serial = 0.0;
  double t_serial = 0.0;
  double phi_x = 0.0;
  double phi_y = 0.0;
  std::vector<double> bin_edges;
  std::vector<double> bin_n;
  std::vector<double> bin_mean_y;
  std::vector<double> bin_var_y;
  double split_gain = 0.0;
  double split_at = 0.0;
  double split_gain_t = 0.0;
};

inline constexpr std::string_view kHeldBeforePair =
    "marginal: rows held for a sharded flush are flushed before a pair is read";
inline constexpr std::string_view kHeldBeforeState =
    "marginal: rows held for a sharded flush are flushed before the state is read";

struct Marginal {
  // Saved fields, in record order.
  MarginalCfg cfg;
  double w_sum = 0.0;
  std::vector<double> wt, qt, my, syy;  // t each
  std::vector<double> mx, sxx;          // b*p, target-major
  std::vector<double> sxy;              // t*p, target-major
  std::optional<MarginalLags> lag;
  std::optional<Binned> bins;
  std::vector<double> mx_lo;  // as mx
  std::vector<double> my_lo;  // t
  Runs x_runs;                // t*p columns, kept only when windowed
  Runs y_runs;                // t columns, kept only when windowed
  std::vector<std::uint64_t> rows_t;
  std::optional<Windowed<MarginalMoments>> win;

  // Not saved.
  HeldBox held;

  static constexpr std::string_view kind = "marginal";

  static Result<Marginal> build(MarginalCfg cfg);
  // Every check the build makes of a configuration (a restore makes them too).
  static Status check_build(const MarginalCfg& cfg);

  // Learns one row (x: p values; y: t optional values) and returns the
  // window weight before it; no output values.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  double learn(std::span<const double> x, std::span<const std::optional<double>> y,
               const DecayStep& step, double w, std::vector<double>& values);
  // The same for a stream that shards this model: the row's O(p t) part is
  // held and flushed in `shards` jobs through `run`.
  double learn_sharded(std::span<const double> x, std::span<const std::optional<double>> y,
                       const DecayStep& step, double w, std::uint64_t shards, const JobRunner& run);
  // Folds every held row in; `keep` keeps the buffer's storage.
  void flush_held(std::uint64_t shards, const JobRunner* run, bool keep);
  bool has_held() const { return held.v.count > 0; }

  double score(std::span<const double> x, double dt, std::vector<double>& values) const;
  double effective_weight() const { return window_weight(); }
  std::uint64_t output_width() const { return 0; }

  std::optional<WindowForecast> window_held() const;
  // The bytes a new snapshot is assumed to hold (a window's only).
  std::uint64_t window_snapshot_bytes() const;
  void set_window_budget(BudgetMode mode, double mib);
  // A clock break: the lag ring starts empty.
  void clock_break();

  // The shard count of shards = "auto" on a pool of `threads`.
  std::uint64_t auto_shards(std::uint64_t threads) const;
  // Rows held before a flush is forced.
  std::size_t chunk_cap() const;

  // The statistics of (target j, feature i). No rows may be held.
  PairStats pair_rows(std::size_t j, std::size_t i) const;

  Marginal to_state() const;
  static Result<Marginal> from_state(std::uint32_t schema_version, Marginal saved);
  // The same on the decoded record where it lies (a load then moves it once,
  // into its place); a refused record is left half restored.
  static Status restore_in_place(std::uint32_t schema_version, Marginal& saved);

  bool operator==(const Marginal&) const = default;

  // The window weight: w_sum less the oldest snapshot's, decayed to now.
  double window_weight() const;

 private:
  std::size_t feature_rows() const { return cfg.shared() ? 1 : static_cast<std::size_t>(cfg.n_targets); }
  void fit_lo_vectors();
  // The bins' part of a row taken on the learning thread: the warm-up, or
  // the lazy decay; the row's bin weight for the kernel when it feeds them.
  void bins_step(std::span<const double> x, std::span<const std::optional<double>> y, double lam,
                 double w, std::uint64_t shards, const JobRunner* run, bool& feeds, double& e);
  void window_step(double dt, double lam, std::uint64_t shards, const JobRunner* run);
  MarginalMoments snapshot(double lam) const;
  // The O(t) part of a row, appended to the held rows.
  void hold(std::span<const double> x, std::span<const std::optional<double>> y, double lam,
            double w, bool feeds_bins, double bin_e);
  TargetStep target_step(std::size_t j, const std::optional<double>& y, double lam, double w);
  // One held row's O(p t) part over the features [f0, f1).
  void apply_row(std::size_t b, const Cells& c, std::size_t f0, std::size_t f1);
  void flush_shard(const Cells& c, std::size_t f0, std::size_t f1);
  Cells model_cells();
  // Copies the moments of [f0, f1) into `slab` (or back from it).
  void slab_in(Slab& slab, std::size_t f0, std::size_t f1);
  void slab_out(const Slab& slab, std::size_t f0, std::size_t f1);
};

bool check_snapshot_shapes(const Marginal& m, const MarginalMoments& s);

}  // namespace kestrune::core::marginal
