#pragma once
// Lagged co-moments of a marginal model: per lag, x with its own past, y with
// its own past and, for the cross lags, x now with y then and y now with x
// then. The partners come from a ring of the last rows that entered it,
// which recycles the storage of the row it drops.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrune::core::marginal {

// The lag co-moments a window snapshot keeps (no ring).
struct LagMoments {
  std::uint64_t p = 0;
  std::vector<std::vector<double>> cyy, cxx, cxy, cyx;
  bool operator==(const LagMoments&) const = default;
};

struct MarginalLags {
  // Saved fields, in record order.
  std::uint64_t p = 0;
  std::uint64_t t = 0;
  std::vector<std::uint64_t> lags;
  std::vector<std::vector<double>> cyy;  // per lag, t
  std::vector<std::vector<double>> cxx;  // per lag, p (shared) or t*p target-major
  std::vector<std::vector<double>> cxy;  // per cross lag, t*p
  std::vector<std::vector<double>> cyx;  // per cross lag, t*p
  std::vector<std::vector<double>> ring_x;                 // oldest first (see ring_head)
  std::vector<std::vector<std::optional<double>>> ring_y;  // the same rows' targets
  std::optional<std::vector<std::uint64_t>> cross_lags;
  bool shared = false;

  // Not saved: where the oldest ring row sits once the ring is full and
  // recycles its storage. `normalise` puts it first, as the saved form has it.
  std::size_t ring_head = 0;

  static MarginalLags make(std::uint64_t p, std::uint64_t t, std::vector<std::uint64_t> lags,
                           std::optional<std::vector<std::uint64_t>> cross_lags, bool shared);

  std::uint64_t max_lag() const { return lags.empty() ? 0 : lags.back(); }
  std::size_t ring_size() const { return ring_x.size(); }
  // Ring row i counted from the oldest.
  std::size_t ring_slot(std::size_t i) const {
    const std::size_t n = ring_x.size();
    std::size_t s = ring_head + i;
    return s >= n ? s - n : s;
  }
  // The cross index of each lag, or -1 for a lag without cross terms.
  std::vector<std::int64_t> cross_index() const;
  std::size_t cross_count() const { return cross_lags ? cross_lags->size() : lags.size(); }

  // Appends a row that entered the ring; a full ring reuses its oldest row.
  void push_ring(std::span<const double> x, std::span<const double> y, std::span<const std::uint8_t> y_has);
  void clear_ring();
  // The oldest row first (the saved order).
  void normalise();
  LagMoments moments() const { return LagMoments{p, cyy, cxx, cxy, cyx}; }

  bool operator==(const MarginalLags& o) const;
};

}  // namespace kestrune::core::marginal
