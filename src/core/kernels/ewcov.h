#pragma once
// Exponentially weighted mean and co-moment accumulator over k columns, with a
// run tracker for constant columns and an optional block of held rows that are
// folded in together. A window over it is the difference between the live
// accumulator and an older snapshot (`Moments`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/result.h"
#include "core/kernels/scratch.h"

namespace kestrune::core {

// Compensated (Fast2Sum) addition of v to the running value hi + lo.
inline void compensated_add(double& hi, double& lo, double v) {
  const double y = lo + v;
  const double s = hi + y;
  lo = y - (s - hi);
  hi = s;
}

// Per column: the value of the current run of equal values and the row number
// at which that run began (-1: none yet). `off` stops all tracking.
struct Runs {
  bool off = false;
  std::vector<double> x;
  std::vector<std::int64_t> start;

  static Runs make(std::size_t k);
  // A row of another width restarts the tracker at that width; NaN on either
  // side counts as a change of value.
  void note_row(std::span<const double> row, std::int64_t row_number);
  bool operator==(const Runs&) const = default;
};

// Rows held back to be folded in together by one matrix product.
struct Pending {
  std::uint64_t block_rows = 0;  // 0: every row is folded at once
  std::vector<double> x;         // held rows, k values each
  std::vector<double> lam;       // each held row's decay factor
  std::vector<double> w;         // each held row's weight
  double w_open = 0.0;           // W when the first held row arrived
  bool operator==(const Pending&) const = default;
};

// Snapshot of an accumulator kept in a window ring.
struct Moments {
  double w = 0.0;
  std::vector<double> m;  // means without their compensation terms
  std::vector<double> c;  // k*k, row-major
  std::optional<std::uint64_t> rows;
  std::optional<double> q;
  bool operator==(const Moments&) const = default;
};

// Bytes a window ring counts for one snapshot.
std::uint64_t held_bytes(const Moments& s);

struct EwCov {
  // Saved fields, in record order.
  std::uint64_t k = 0;
  double w_sum = 0.0;
  std::optional<double> q_sum = 0.0;
  double prior_scale = 1.0;
  std::vector<double> m;
  // k*k, row-major, both triangles equal. Written only by the members below
  // (they keep sym right); code that writes it otherwise resets sym to 0.
  std::vector<double> c;
  double precision_prior = 0.0;
  double precision_scale = 1.0;
  Runs runs;
  std::uint64_t rows_learned = 0;
  std::vector<double> m_lo;
  Pending pending;

  // Not saved: whether c's triangles are equal to the bit: 0 not known (a
  // copy, a restore, moments set), 1 equal (push updates one and mirrors
  // it), 2 not. The rows' working lists are the calling thread's (ewcov.cpp).
  Scratch<std::uint8_t> sym;

  static EwCov make(std::size_t k);
  static Result<EwCov> from_moments(std::size_t k, std::span<const double> means,
                                    std::span<const double> cov, double w, double prior);
  // Fails on a prior that is not finite and > 0.
  Status with_precision_prior(double prior);

  // Folds one row in with decay factor a and weight b. Callers never pass NaN
  // (it would poison the state for good); a negative weight changes nothing.
  void push(std::span<const double> x, double a, double b);
  void flush_pending();
  // Flushes, then overwrites the moments. Lengths must be k and k*k.
  void set_moments(std::span<const double> means, std::span<const double> cov,
                   std::optional<double> q, double w);
  Moments snapshot(double s) const;
  EwCov empty_like() const;
  // The same into `out` (not this accumulator), reusing its buffers: a reader
  // that keeps `out` between rows allocates nothing once it has its size.
  void empty_like_into(EwCov& out) const;
  // The accumulator of the rows learned after `snap`, whose clock lies a decay
  // factor s in the past; none when that window weighs nothing measurable.
  std::optional<EwCov> window_difference(const Moments& snap, double s) const;
  // The same into `out` (not this accumulator), reusing its buffers; false,
  // `out` left as it was, when the window weighs nothing measurable.
  bool window_difference_into(const Moments& snap, double s, EwCov& out) const;
  void disable_runs();

  // Decay by a without learning the row x: for a matrix none of whose targets
  // came with this row. With a held block and weight left, the row is held
  // with weight 0; otherwise the block is folded and W, Q and the prior scale
  // decay while the moments, counts and run tracker stay.
  void decay_without_row(std::span<const double> x, double a);

  bool operator==(const EwCov&) const = default;

 private:
  void hold(std::span<const double> x, double a, double b);
  // `out` becomes this accumulator with its held block folded and dropped,
  // its run lists emptied, and moments, W and Q still to be set.
  void frame_into(EwCov& out) const;
};

// Switches off the run tracker of each accumulator (their lists emptied).
void reset_runs_of_accumulators(std::span<EwCov> accs);

}  // namespace kestrune::core
