#pragma once
// What a stream is handed for one group's rows of a chunk (the gathered
// columns), the per-row step records the row loop consumes, the rows that
// wait for delayed labels, and a refused clock step.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/kernels/clock_step.h"

namespace kestrune::bank::stream {

// Present values: finite and at most 1e100 in magnitude.
inline bool is_valid_value(double v) { return std::isfinite(v) && std::fabs(v) <= 1e100; }

// The spec's clock column: numbers in clock units, or nanosecond instants.
struct ClockColumn {
  bool is_ns = false;
  std::span<const double> f64;
  std::span<const std::int64_t> ns;

  core::ClockInstant at(std::size_t p) const {
    return is_ns ? core::ClockInstant::from_ns(ns[p]) : core::ClockInstant::from_f64(f64[p]);
  }
  std::size_t size() const { return is_ns ? ns.size() : f64.size(); }
};

// The spec's session column as 64-bit values compared only for equality; a
// row whose `valid` byte is 0 has no session value (empty `valid`: all have one).
struct SessionColumn {
  std::span<const std::int64_t> values;
  std::span<const std::uint8_t> valid;

  std::optional<std::int64_t> at(std::size_t p) const {
    if (!valid.empty() && valid[p] == 0) return std::nullopt;
    return values[p];
  }
};

// One spec's columns of a chunk, gathered so that a group's rows are
// consecutive. Row p of every column belongs to one input row.
struct ChunkColumns {
  std::span<const double> features;  // row-major, n_features per row
  std::size_t n_features = 0;
  std::vector<std::span<const double>> targets;  // one column per target
  std::optional<ClockColumn> clock;
  std::optional<SessionColumn> session;
  std::optional<std::span<const double>> weights;

  std::span<const double> feature_row(std::size_t p) const {
    return features.subspan(p * n_features, n_features);
  }
  std::optional<core::ClockInstant> clock_at(std::size_t p) const {
    if (!clock) return std::nullopt;
    return clock->at(p);
  }
  std::optional<std::int64_t> session_at(std::size_t p) const {
    if (!session) return std::nullopt;
    return session->at(p);
  }
  // Whether every column holds rows [start, start + n).
  bool holds_rows(std::size_t start, std::size_t n) const {
    const std::size_t end = start + n;
    if (end < start) return false;
    if (n_features > 0 && features.size() / n_features < end) return false;
    for (const auto& t : targets)
      if (t.size() < end) return false;
    if (clock && clock->size() < end) return false;
    if (session && (session->values.size() < end || (!session->valid.empty() && session->valid.size() < end)))
      return false;
    return !weights || weights->size() >= end;
  }
};

inline constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

// One step of a block: a row of the chunk, a released pending row, or only
// the clock flags of a row that cannot be used.
struct RowEvent {
  std::uint64_t out_row = kNoIndex;
  std::uint64_t x_row = kNoIndex;
  std::uint64_t pending = kNoIndex;
  double dt = 0.0;
  double w = 1.0;
  std::uint8_t reset = 0;
  std::uint8_t session_change = 0;
  std::uint8_t clock_break = 0;
  std::uint8_t clock_back = 0;
  std::uint8_t break_kind = 0;
  std::uint8_t has_row = 0;
  std::uint8_t emit_coef = 0;
  std::uint8_t write_output = 0;
  std::uint8_t learn = 0;
  std::uint8_t hold = 0;
  bool operator==(const RowEvent&) const = default;
};

// A usable row scored on arrival that waits for its label. Saved fields in
// order: remaining, d_clock, w, xs, ys.
struct PendingRow {
  double remaining = 0.0;
  double d_clock = 0.0;
  double w = 1.0;
  std::vector<double> xs;
  std::vector<std::optional<double>> ys;
  bool operator==(const PendingRow&) const = default;
};

// A clock step the rules refuse.
struct ClockStepFault {
  std::optional<__int128> back_ns;  // previous minus current, both nanosecond instants
  bool small_jump = false;
  double back_units = 0.0;
  double min_backwards_jump = 0.0;
  double raw_step = 0.0;
  std::uint64_t row_index = 0;
  bool operator==(const ClockStepFault&) const = default;
};

}  // namespace kestrune::bank::stream
