#pragma once
// The chunk's typed readings (built once per call, before the run goes to
// the bank pool) and the lookups every part of the run finds a spec's
// columns with. Extraction checks the specs' clock settings and ordered
// group keys against the frame's dtypes, works out which columns the specs
// read and how, and builds one reading per (column, reading word), shared by
// every spec that reads the column that way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arrow/import.h"
#include "codec/result.h"
#include "bank/input/readings.h"
#include "core/kernels/keyed_hash.h"
#include "spec/spec.h"
#include "spec/spec_list.h"

namespace kestrune::bank::input {

struct ReadColumn {
  std::string name;
  std::shared_ptr<const ColumnReading> reading;
};

// Read-only once built; shared by every worker of the run.
struct ChunkColumns {
  std::vector<ReadColumn> columns;  // build order
  std::vector<std::string> names;   // every input column, frame order
  // name -> positions in columns, by the keyed hash (the names come from outside)
  std::unordered_map<std::string, std::vector<std::size_t>, core::KeyedTextHash, std::equal_to<>> index;
  std::size_t height = 0;
  std::uint64_t row_base = 0;

  // ChunkColumns::new: the table with `index` built.
  static ChunkColumns make(std::vector<std::string> names, std::vector<ReadColumn> columns,
                           std::size_t height, std::uint64_t row_base);
  // The positions in `columns` of the readings of `name` (empty: none).
  std::span<const std::size_t> positions(std::string_view name) const;
  // True when the input frame has a column of that name.
  bool input_has(std::string_view name) const;
};

// Bank::extract_columns: the frame, the bank's specs in bank order and the
// input row number of the chunk's first row. Long key columns are read over
// `pool`.
Result<ChunkColumns> extract_columns(const arrow::ArrowFrame& frame, spec::SpecList specs,
                                     std::uint64_t row_base, pool::Pool& pool = pool::serial_pool());

// The columns of `frame` that some spec reads as text and whose text only
// the host library defines (floats, temporal, decimal, binary, nested, ...):
// the caller casts them with the host library and attaches the results as
// the frame's host_text before extraction. Frame order.
std::vector<std::string> host_text_columns(const arrow::ArrowFrame& frame, spec::SpecList specs);

// ---- lookups -------------------------------------------------------------------

// The first reading of `column` whose kind is in `accepts`; otherwise a
// schema mismatch naming the first reading's word when the column has a
// reading, or a column-not-found listing the input's columns.
Result<const ColumnReading*> find_spec_column(const ChunkColumns& cols, const spec::Spec& spec,
                                              std::string_view role, std::string_view column,
                                              std::span<const ColumnReading::Kind> accepts,
                                              std::string_view expected);

enum class ClockKind : std::uint8_t { Numeric, Temporal };
struct FoundClock {
  ClockKind kind = ClockKind::Numeric;
  const ColumnReading* reading = nullptr;
};
Result<FoundClock> find_clock_column(const ChunkColumns& cols, const spec::Spec& spec,
                                     std::string_view column);

// An integer key of either sign first; else a text reading.
Result<const ColumnReading*> find_key_column(const ChunkColumns& cols, const spec::Spec& spec,
                                             std::string_view role, std::string_view column);

// The text reading of an input column for its first reader (spec name and
// role word), or the refusal of a column that cannot become text.
Result<ColumnReading> check_key_dtype(const arrow::ArrowFrame& frame, const arrow::ArrowColumn& column,
                                      std::string_view first_spec, std::string_view first_role);

// True for a seqtest spec that names both `a` and `b`: its targets come from
// the two sides' outputs, and none is read from the input.
bool is_comparison_spec(const spec::Spec& spec);

}  // namespace kestrune::bank::input
