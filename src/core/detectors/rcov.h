#pragma once
// Realised covariance of a group's returns: plain (sum of outer products),
// a Parzen realised kernel over jittered segments, or pre-averaging. The
// model only keeps sums; `readout` turns them into the matrix when the bank
// closes the group. Rows are returns used as given (no differencing, no
// demeaning, no decay); each learned row counts 1.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.h"
#include "core/detectors/rcov_config.h"

namespace kestrune::core {

// "plain", "kernel" or "preavg".
std::string_view rcov_kind_word(RcovKind kind);

// The first failing configuration rule, or ok; the last rules refuse sizes
// whose fixed state would not fit in memory.
Status rcov_check(const RcovCfg& cfg);
// The size rules alone: the option whose fixed state would not fit.
Status rcov_size_refusal(const RcovCfg& cfg);
// Lags whose products the model keeps.
std::uint64_t rcov_lag_capacity(const RcovCfg& cfg);
// The pre-averaging window, when the configuration fixes one.
std::optional<std::uint64_t> rcov_preavg_window(const RcovCfg& cfg);

// Projects the symmetric k x k matrix `r` (row-major) on the positive-
// semidefinite cone when it has a negative eigenvalue (NaN eigenvalues
// count as 0); true when it did. A failed decomposition leaves it as is.
bool rcov_repair_psd(std::vector<double>& r, std::uint64_t k);

// Per-column sums of squared (and fourth powers of) block sums, for every
// phase of blocks of `stride` consecutive rows. Fields in their saved order;
// the lists are phase-major (phase i, column j at i*k + j).
struct StridedRv {
  std::uint64_t stride = 1;
  std::uint64_t k = 0;
  std::vector<double> partial;
  std::vector<double> rv;
  std::vector<double> rq;
  std::vector<std::uint64_t> counts;
  std::uint64_t t = 0;

  static StridedRv make(std::uint64_t k, std::uint64_t stride);
  void push(std::span<const double> x);
  // Per column, the mean over phases with completed blocks of rv/(2 counts);
  // NaN when no phase has one.
  std::vector<double> noise_variance() const;
  // Per column, the mean over those phases of rv.
  std::vector<double> mean_rv() const;
  // Per column, the mean over those phases of (counts/3) rq.
  std::vector<double> quarticity() const;
  bool shaped(std::uint64_t k, std::uint64_t stride) const;
  bool operator==(const StridedRv&) const = default;
};

// Returns of k values in a ring of fixed room, oldest first.
struct ReturnRing {
  std::uint64_t k = 0;
  std::uint64_t room = 0;
  std::uint64_t start = 0;  // slot of the oldest
  std::uint64_t len = 0;
  std::vector<double> data;  // room * k

  static ReturnRing make(std::uint64_t k, std::uint64_t room);
  // i-th oldest (0 = oldest).
  const double* at(std::uint64_t i) const { return data.data() + ((start + i) % room) * k; }
  // h-th newest (1 = newest).
  const double* newest(std::uint64_t h) const { return at(len - h); }
  // Appends a copy of x; a full ring drops its oldest first.
  void push(const double* x);
  void pop_oldest();
  void clear() { start = len = 0; }
  std::vector<std::vector<double>> returns() const;
  bool operator==(const ReturnRing&) const = default;
};

// The readout of a closed group. Matrices are k x k, row-major.
struct RcovRow {
  std::optional<std::vector<double>> rcov;  // absent while the estimate is not ready
  std::optional<std::vector<double>> rcorr;
  std::uint64_t n = 0;  // returns behind the estimate
  std::string kind;
  std::optional<std::uint64_t> bandwidth_used;  // kernel only
  std::vector<double> omega2;                   // noise variance per column
  std::vector<double> iv_sparse;                // subsampled realised variance
  std::vector<double> iq;                       // integrated quarticity
  bool psd_repaired = false;
  bool operator==(const RcovRow&) const = default;
};

// The saved record, fields in their saved order; rings as lists of returns,
// oldest first.
struct RcovState {
  RcovCfg cfg;
  std::uint64_t n = 0;
  double w_sum = 0.0;
  std::vector<double> raw;
  std::vector<std::vector<double>> head;
  std::vector<std::vector<double>> tail;
  std::vector<std::vector<double>> fin;
  std::vector<double> gamma;
  std::uint64_t emitted = 0;
  std::vector<std::vector<double>> pre_ring;
  std::vector<double> pre_sum;
  std::uint64_t pre_count = 0;
  StridedRv dense;
  StridedRv sparse;
  bool operator==(const RcovState&) const = default;
};

struct Rcov {
  RcovCfg cfg;
  std::uint64_t n = 0;    // learned rows
  double w_sum = 0.0;     // the same count as a float
  std::vector<double> raw;  // sum of x x^T
  ReturnRing head;        // kernel: the segment's first `jitter` returns
  ReturnRing tail;        // kernel: newest returns not yet emitted
  ReturnRing fin;         // kernel: newest emitted returns, lag partners
  std::vector<double> gamma;  // (L+1) blocks of k*k: lag-h autocovariance sums
  std::uint64_t emitted = 0;
  ReturnRing pre_ring;    // preavg: newest returns of the segment
  std::vector<double> pre_sum;
  std::uint64_t pre_count = 0;
  StridedRv dense;   // noise variance sums (stride noise_stride)
  StridedRv sparse;  // integrated variance sums (stride iv_stride)

  static constexpr std::string_view kind = "rcov";

  static Result<Rcov> build(RcovCfg cfg);

  // Learns a return row of weight 0 or 1 (w <= 0 or NaN: nothing changes);
  // no output values; returns w_sum before the row. y and dt are not used.
  double learn(std::span<const double> x, std::span<const std::optional<double>> y, double dt,
               double w, std::vector<double>& values);
  double score(std::span<const double> x, double dt, std::vector<double>& values) const;
  double effective_weight() const { return w_sum; }
  std::uint64_t output_width() const { return 0; }

  // Before the first row of a new segment: the kernel emits its pending
  // jittered last return, and no window or lag spans the break.
  void clock_break();

  // The closed group's estimate; reads the model only.
  RcovRow readout() const;

  RcovState to_state() const;
  // A saved model: the layout version, a tail cut to its newest `jitter`
  // returns, then the shapes.
  static Result<Rcov> from_state(std::uint32_t schema_version, RcovState saved);

  // Equal saved records (the emit scratch is not state).
  bool operator==(const Rcov& o) const { return to_state() == o.to_state(); }

 private:
  std::vector<double> scratch_;  // k values: the return being emitted

  // Adds e's lag products (against the newest of `fin`) into `g`.
  void add_lags(std::vector<double>& g, const double* e) const;
  void ring_push(const double* e);
  // The jittered last return of the segment into `out` (k values).
  void jittered_last(double* out) const;
};

}  // namespace kestrune::core
