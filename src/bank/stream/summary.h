#pragma once
// What a stream was fed: row counts, the clock range, clock events and per
// input column the valid and null values with their running statistics.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bank/stream/stream_events.h"
#include "codec/result.h"
#include "spec/spec.h"

namespace kestrune::bank::stream {

// Saved fields in order: count, nulls, mean, m2, min, max.
struct ColumnStats {
  std::uint64_t count = 0;
  std::uint64_t nulls = 0;
  double mean = 0.0;
  double m2 = 0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool operator==(const ColumnStats&) const = default;
};

// Saved fields in order, rows_fed to columns.
struct DataSummary {
  std::uint64_t rows_fed = 0;
  std::uint64_t rows_learned = 0;
  std::uint64_t rows_zero_weight = 0;
  double weight_sum = 0.0;
  std::optional<double> clock_min;
  std::optional<double> clock_max;
  std::uint64_t session_changes = 0;
  std::uint64_t clock_backwards = 0;
  std::uint64_t resets = 0;
  // Features in spec order, then targets, then the weight column if any.
  std::vector<ColumnStats> columns;
  bool operator==(const DataSummary&) const = default;
};

// Every count 0 and one empty column per summarised column of the spec.
DataSummary fresh_summary(const spec::Spec& spec);

// Adds one row of the chunk (its event, read at the event's x_row).
void summary_add_row(DataSummary& s, const ChunkColumns& cols, const RowEvent& ev,
                     std::size_t n_features, std::size_t n_targets);
// Adds a block's rows in order, all but the released pending rows (which the
// summary counted when they came in); the same as adding them row by row.
void summary_add_block(DataSummary& s, const ChunkColumns& cols, std::span<const RowEvent> events,
                       std::size_t n_features, std::size_t n_targets);

// Whether a restored summary can belong to a stream of `spec` that processed
// `rows_seen` rows; "saved data summary of spec {} is not its spec's ({})"
// with the first reason when it cannot.
Status check_data_summary(const DataSummary& s, const spec::Spec& spec, std::uint64_t rows_seen);

}  // namespace kestrune::bank::stream
