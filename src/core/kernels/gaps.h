#pragma once
// Gap-aware moment store of the multi-target regressions: feature Gram
// matrices (EwCov) shared by the targets present on the same rows, per-target
// weight sums, feature-by-target cross moments and target moments; its window
// snapshot and the window view (the live store minus a decayed snapshot).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/kernels/ewcov.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

// How a target that is missing on a row is handled.
enum class TargetGaps : std::uint8_t {
  own_rows,  // each target's Gram holds exactly its present rows (Grams split)
  pairwise,  // one Gram of every row; cross and target moments per target
};

struct Grams {
  std::vector<EwCov> grams;       // never empty
  std::vector<std::uint64_t> of;  // of[t]: the matrix target t reads
  bool operator==(const Grams&) const = default;
};

// Feature means and feature-by-target cross moments. `_lo` vectors are the
// compensation terms of their partners; an empty or short one reads as zeros.
struct Cross {
  double w = 0.0;                          // decayed weight of every row
  std::vector<double> m;                   // p: feature means, every row
  std::vector<std::vector<double>> mj;     // n x p: feature means over target t's rows
  std::vector<double> my;                  // n: target means
  std::vector<std::vector<double>> c;      // n x p: covariance of features with target
  std::vector<double> m_lo;                // p
  std::vector<double> my_lo;               // n
  std::vector<std::vector<double>> mj_lo;  // n x p, or empty

  // Uncentred cross moments of target j: c[j][k] + my[j] * mj[j][k].
  std::vector<double> rows_combined(std::size_t j) const;
  bool shape_matches(std::size_t n_targets, std::size_t dim) const;
  static Cross zeros(std::size_t n_targets, std::size_t dim);
  // Makes this equal to zeros(n_targets, dim), reusing its buffers.
  void set_zeros(std::size_t n_targets, std::size_t dim);
  bool operator==(const Cross&) const = default;
};

// Per-target entry of a window subtraction: g = E / (D - E), f = D / (D - E).
struct WindowEntry {
  bool valid = false;
  double g = 0.0;
  double f = 0.0;
};

// Per-target mean, variance and decayed sum of squared weights.
struct TargetMoments {
  std::vector<double> mean;
  std::vector<double> var;
  std::vector<double> q;
  std::vector<double> mean_lo;

  // Pools target j of `from` (weight b) into target j of `into` (weight a);
  // returns the new q[j] of `into`.
  static double blend(TargetMoments& into, const TargetMoments& from, std::size_t j, double a,
                      double b);
  // The target moments of the rows after a snapshot: pooling run backwards
  // for valid entries (variance and squared weights clamped at 0); NaN mean
  // and variance and q 0 for the others.
  static TargetMoments window_difference(const TargetMoments& live, const TargetMoments& snap,
                                         std::span<const WindowEntry> table, std::size_t n,
                                         double x);
  // The same into `out` (neither `live` nor `snap`), reusing its buffers.
  static void window_difference_into(const TargetMoments& live, const TargetMoments& snap,
                                     std::span<const WindowEntry> table, std::size_t n, double x,
                                     TargetMoments& out);
  bool operator==(const TargetMoments&) const = default;
};

struct GramsSnap {
  std::vector<Moments> grams;
  std::vector<std::uint64_t> of;
  bool operator==(const GramsSnap&) const = default;
};

// Snapshot of an Acc kept in a window ring.
struct AccSnap {
  GramsSnap grams;
  std::vector<double> wj;
  Cross cross;
  std::optional<TargetMoments> tm;  // absent only in older layouts
  bool operator==(const AccSnap&) const = default;
};

std::uint64_t held_bytes(const AccSnap& s);
// What a snapshot of this store may hold once every target has split off to a
// Gram of its own (under own_rows, splits during a chunk grow later snapshots).
std::uint64_t held_bytes_when_split(const AccSnap& s);

// The moments of the rows learned after a snapshot.
struct AccView {
  std::vector<EwCov> grams;  // one per live matrix, so the live `of` applies
  std::vector<double> wj;    // per-target window weights
  Cross cross;               // compensation vectors zero
  std::optional<TargetMoments> tm;

  // Not part of the view: the per-target entries of its last computation.
  Scratch<std::vector<WindowEntry>> entries;
};

struct Acc {
  Grams grams;
  std::vector<double> wj;
  Cross cross;
  TargetMoments tm;

  static Acc make(std::size_t n_targets, std::size_t dim, std::uint64_t block_rows, bool track_runs);
  // x: p feature values; y: one optional value per target; a: the row's decay
  // factor; w: its weight. Callers never pass NaN.
  void push(std::span<const double> x, std::span<const std::optional<double>> y, bool pairwise,
            double a, double w);
  std::vector<double> rows_combined(std::size_t j) const { return cross.rows_combined(j); }
  bool shape_matches(std::size_t n_targets, std::size_t dim) const;
  // The store as of a row's clock without the row: weights times a, squared
  // weights times a^2, moments copied, compensation terms left out.
  AccSnap snapshot(double a) const;
  // The rows learned after `snap`, whose clock lies a decay factor x in the
  // past; none when the snapshot has no weight at all.
  std::optional<AccView> window_difference(const AccSnap& snap, double x) const;
  // The same into `out`, reusing its buffers (a reader that keeps `out`
  // allocates nothing once the sizes have settled); false, `out` left as it
  // was, when the snapshot has no weight at all.
  bool window_difference_into(const AccSnap& snap, double x, AccView& out) const;
  bool operator==(const Acc&) const = default;
};

// An empty restored weight list becomes n copies of w_sum; true when the list
// then has n entries.
bool fill_target_weights(std::vector<double>& weights, std::size_t n, double w_sum);

// Restores layouts that kept each row of `mj` relative to `m`.
void add_vector_into_rows(Cross& cross);

// Window weights of the rows after `snap`: none when the snapshot has no
// weight; otherwise the all-row window weight and the per-target weights
// (all 0 when the window weighs nothing measurable).
std::optional<std::pair<double, std::vector<double>>> window_target_weights(const Acc& acc,
                                                                            const AccSnap& snap,
                                                                            double x);
// The same with the per-target weights written into `weights` (left as they
// were when the result is none).
std::optional<double> window_target_weights_into(const Acc& acc, const AccSnap& snap, double x,
                                                 std::vector<double>& weights);

// Residual variance per target over the window, from the live and snapshot
// residual weights and variances; all 0 when the view's weight is not > 0.
std::vector<double> window_residual_variances(double view_weight, std::span<const double> wsig,
                                              std::span<const double> sig2,
                                              std::span<const double> snap_wsig,
                                              std::span<const double> snap_sig2, double x,
                                              std::size_t n);

}  // namespace kestrune::core
