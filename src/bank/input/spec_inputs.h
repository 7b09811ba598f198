#pragma once
// One spec's inputs for one chunk, read out of the chunk's shared readings
// by five column readers (features, targets, clock, session, weights), laid
// out in the spec's row order, with the value checks of the data: null and
// non-finite clocks, negative weights, rcov's 0-or-1 weights, ew_class labels
// outside the classes, strict_binary targets and hazards of at most 1.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/alloc.h"
#include "bank/group/key_hash.h"
#include "bank/input/extract.h"
#include "pool/iface.h"
#include "codec/result.h"
#include "bank/stream/stream_events.h"
#include "spec/spec.h"

namespace kestrune::bank::input {

// The spec's row order: none (chunk order), or one chunk position per row,
// every position once (its groups' rows, group after group).
using RowOrder = std::optional<std::span<const std::uint64_t>>;
inline std::size_t source_row(const RowOrder& order, std::size_t k) {
  return order ? static_cast<std::size_t>((*order)[k]) : k;
}

// Row-major: row r (the r-th row of the row order), feature j at r x n_features + j.
struct FeatureMatrix {
  // Row-major, n_rows x n_features; every value written by the parallel
  // fill, so a resize leaves them unwritten.
  arrow::UnfilledEngineVec<double> values;
  std::size_t n_features = 0;
  std::size_t n_rows = 0;
};

// A clock's readings in row order: numbers (all finite) or nanosecond instants.
struct ClockValues {
  bool temporal = false;
  arrow::EngineVec<double> numeric;
  arrow::EngineVec<std::int64_t> ns;
};

struct SessionKeys {
  arrow::EngineVec<std::uint64_t> keys;  // row order
  // Under group_close = "session": the session column's text reading itself,
  // in chunk order (nulls kept); otherwise none.
  std::shared_ptr<const ColumnReading> labels;

  const TextReading* label_text() const {
    return labels ? std::get_if<TextReading>(&labels->value) : nullptr;
  }
};

struct SpecInput {
  FeatureMatrix features;
  std::vector<arrow::EngineVec<double>> targets;  // none for a comparison spec
  std::optional<ClockValues> clock;
  std::optional<SessionKeys> session;
  std::optional<arrow::EngineVec<double>> weights;

  // The columns as a stream reads them; they point into this record, which
  // must outlive them (moving the record keeps them valid).
  bank::stream::ChunkColumns view() const;
};

// The reserved key of a null session, and a text's key: 64-bit FNV-1a of its
// bytes, moved one up when it equals the null's. Keys are saved, so they are
// the same in every process (unlike the hash tables place group keys by).
inline constexpr std::uint64_t kNullSessionKey = group::kNullKeyHash;
std::uint64_t session_key(std::optional<std::string_view> value);

// True when one spec's readers split their work over the pool: more than
// 4095 rows, or at least 65 536 row-feature cells.
bool reads_in_parallel(std::size_t height, std::size_t n_features);

// ---- the readers -----------------------------------------------------------------

Result<FeatureMatrix> read_feature_columns(const ChunkColumns& cols, const spec::Spec& spec,
                                              const RowOrder& order, bool parallel, pool::Pool& pool);
Result<std::vector<arrow::EngineVec<double>>> read_target_columns(const ChunkColumns& cols,
                                                              const spec::Spec& spec, bool scoring,
                                                              const RowOrder& order, bool parallel,
                                                              pool::Pool& pool);
Result<arrow::EngineVec<double>> read_target_column(const ChunkColumns& cols, const spec::Spec& spec,
                                                bool scoring, const RowOrder& order,
                                                const spec::Target& target);
Result<std::optional<ClockValues>> read_clock_column(const ChunkColumns& cols, const spec::Spec& spec,
                                                        const RowOrder& order);
Result<std::optional<SessionKeys>> read_session_column(const ChunkColumns& cols,
                                                          const spec::Spec& spec, bool scoring,
                                                          const RowOrder& order);
Result<std::optional<arrow::EngineVec<double>>> read_weight_column(const ChunkColumns& cols,
                                                               const spec::Spec& spec, bool scoring,
                                                               const RowOrder& order);

// The values of a number reading in row order, nulls as NaN, as a list of
// their own; `role` names the column in a lookup failure.
Result<arrow::EngineVec<double>> read_number_column(const ChunkColumns& cols, const spec::Spec& spec,
                                                std::string_view role, std::string_view column,
                                                const RowOrder& order);
// values[order[k]] for every k (a copy of `values` without an order).
arrow::EngineVec<double> take_rows(std::span<const double> values, const RowOrder& order);
FeatureMatrix fill_feature_matrix(std::span<const std::span<const double>> columns, std::size_t height,
                                  const RowOrder& order, bool parallel, pool::Pool& pool);

// One spec's five readers (joined in parallel for a large chunk); with
// several failing readers, the first in the order session, features,
// targets, clock, weights is reported.
Result<SpecInput> read_spec_input(const ChunkColumns& cols, const spec::Spec& spec, bool scoring,
                                     const RowOrder& order, pool::Pool& pool);

// The first failing lookup of the specs' columns that a run makes, with no
// column read: every spec's group key, then spec by spec what its readers
// look up, in the order read_spec_input reports them. A scoring run leaves
// out what it does not read. A refusal that must come after the frame's own
// failures (a stopped bank, in the forms that extract before the run) runs
// this first.
Status look_up_spec_columns(const ChunkColumns& cols, spec::SpecList specs, bool scoring);

// Every spec's inputs, specs in parallel on the pool; `orders` holds one row
// order per spec. With several failing specs, the earliest in spec order is
// reported (the same for any thread count).
Result<std::vector<SpecInput>> extract_spec_inputs(const ChunkColumns& cols,
                                                      spec::SpecList specs,
                                                      std::span<const RowOrder> orders, bool scoring,
                                                      pool::Pool& pool);

}  // namespace kestrune::bank::input
