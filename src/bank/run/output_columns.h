#pragma once
// The column of one output field for one chunk, gathered from the spec's
// stream output blocks by slot arithmetic: a float is valid only where a
// stream flagged the row and the value is finite (n_eff keeps every value),
// and rows no block covers stay null. Also the small column builders the
// closed-group and marginal frames share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow/export.h"
#include "bank/stream/rows.h"
#include "core/kernels/mapped_memory.h"
#include "pool/iface.h"
#include "spec/layout/layout.h"
#include "spec/spec.h"

namespace kestrune::bank::run {

// The source kinds of output fields, numbered as the output index stores them.
enum class FieldSource : std::uint8_t {
  NoSource = 0, Pred, Resid, Sigma, ResidZ, Drift, Metric, ConformalBound, ResidQuantile,
  Autocorr, NEff, Coef, SettledFrac, WithheldReason, ErrorInflation, SupportCoef, LamSelected,
  PredSelected, Selected, PredAveraged, Value, Int32Value, Int64Value, BoolValue, Label
};

// An output-index entry's source, slot and sub-index (Metric and
// ConformalBound only).
struct FieldAddress {
  FieldSource source = FieldSource::NoSource;
  std::uint64_t slot = 0;
  std::uint64_t sub_index = 0;
};
FieldAddress field_address(const spec::OutputSource& source);

// The row ranges a long float field is assembled in over the pool: the
// chunk's rows cut at multiples of 64 rows (so no validity byte is shared),
// and per block where its rows in each range lie. A block whose rows ascend
// has them at [lo, hi) of its rows; one whose rows do not (a pack of many
// groups' rows) has its emitted rows listed range by range, each range's in
// the block's order, and [lo, hi) are places in that list (indices()), each
// with its row's place in the range (offsets()): a field reads a listed
// row's value and nothing else of the block.
struct BlockCuts {
  static constexpr std::size_t kAscending = ~std::size_t{0};
  std::vector<std::size_t> bounds;  // n_ranges() + 1 row bounds, 0 to the chunk's rows
  std::vector<std::size_t> at;      // per block, n_ranges() + 1 indices into its rows or its list
  std::vector<std::size_t> listed;  // per block, where its list starts in `order`, or kAscending
  // The lists of the blocks whose rows do not ascend, and beside each entry
  // its row less its range's first: mapped, so that a chunk's worth of them
  // goes back to the system as the run ends, and left unwritten as they are
  // sized, since the listing jobs write every place the cuts reach.
  core::UnfilledVec<std::uint32_t> order;
  core::UnfilledVec<std::uint32_t> offset;
  std::size_t n_ranges() const { return bounds.empty() ? 0 : bounds.size() - 1; }
  std::size_t lo(std::size_t block, std::size_t range) const { return at[block * (n_ranges() + 1) + range]; }
  std::size_t hi(std::size_t block, std::size_t range) const { return at[block * (n_ranges() + 1) + range + 1]; }
  // Block k's list of row indices, or null when its rows ascend.
  const std::uint32_t* indices(std::size_t block) const {
    return listed.empty() || listed[block] == kAscending ? nullptr : order.data() + listed[block];
  }
  // Beside indices(block): each listed row's place in its range.
  const std::uint32_t* offsets(std::size_t block) const { return offset.data() + listed[block]; }
};

// A spec's selected and averaged predictions, one column per target (none
// where the spec emits no such field), filled by output assembly before the
// fields are.
struct Choices {
  std::vector<arrow::OwnedArray*> pred_selected;
  std::vector<arrow::OwnedArray*> selected;
  std::vector<arrow::OwnedArray*> pred_averaged;
};

// What assemble_column reads for one spec and chunk.
struct AssemblyContext {
  std::uint64_t decay_count = 0;   // D
  std::uint64_t grid_count = 0;    // G
  std::uint64_t target_count = 0;  // K
  std::uint64_t slot_width = 0;    // T
  std::uint64_t n_quantiles = 0;   // Q
  std::size_t n_rows = 0;          // the chunk's rows
  std::span<const stream::OutputRows* const> blocks;  // every stream block of the spec
  // Per block, from block_runs: its rows are one contiguous run. Empty: each
  // field checks the blocks itself.
  std::span<const std::uint8_t> runs;
  const spec::Spec* spec = nullptr;
  // Filled by output assembly; a chosen field's column is its own there.
  const Choices* choices = nullptr;
  // Where a long list column copies its values; none: on this thread.
  pool::Pool* pool = nullptr;
  // From scan_blocks: float fields are assembled range by range over `pool`.
  // None (or one range): each field on one thread.
  const BlockCuts* cuts = nullptr;
};

// Checks every block's rows against the chunk, once for all of a spec's
// fields, and tells which are one contiguous run (an empty block: no).
std::vector<std::uint8_t> block_runs(std::span<const stream::OutputRows* const> blocks, std::size_t n_rows);

// block_runs over the pool for a long chunk, and the cuts of its rows into
// `n_ranges` ranges. Blocks whose rows do not ascend are listed range by
// range when `list` says so; else the cuts are left empty then (each field
// is one pass, which costs less when fields enough to keep every thread
// busy run at once: a range reads a listed block's columns at a fraction
// of their lines).
struct BlockScan {
  std::vector<std::uint8_t> runs;
  BlockCuts cuts;
  std::vector<std::uint8_t> ascending;  // per block, while scanning
};
BlockScan scan_blocks(std::span<const stream::OutputRows* const> blocks, std::size_t n_rows, std::size_t n_ranges,
                      pool::Pool& pool, bool list = true);
// The same into `scan`, within the storage reserve_scan gave it.
void scan_blocks_into(BlockScan& scan, std::span<const stream::OutputRows* const> blocks, std::size_t n_rows,
                      std::size_t n_ranges, pool::Pool& pool, bool list = true);
void block_runs_into(std::vector<std::uint8_t>& runs, std::span<const stream::OutputRows* const> blocks,
                     std::size_t n_rows);
// Storage for a scan of `blocks` blocks of `rows` rows into `n_ranges` ranges.
void reserve_scan(BlockScan& scan, std::size_t blocks, std::size_t rows, std::size_t n_ranges);

// The storage of a field's column of n_rows rows, in the dtype its source
// fixes: every buffer whose size follows from the chunk's rows and the spec
// is reserved whole, so that assembling the column into it allocates
// nothing but what the rows' own values decide (a coefficient list's items).
// `labels` are the texts a Selected field takes (the plan's labels).
arrow::OwnedArray reserve_column(const spec::Spec& spec, std::span<const std::string> labels, FieldAddress address,
                                 std::size_t n_rows);

// Bank::assemble_column: the field's column, n_rows long, in the dtype its
// source fixes, built in `storage` (from reserve_column; a field the choices
// hold comes as the choices built it). A misfit between the entry and the
// blocks is an internal invariant breach.
arrow::OwnedArray assemble_column(const AssemblyContext& ctx, FieldAddress address, arrow::OwnedArray storage);
// The same in storage of its own (ctx.spec must be set where the source needs it).
arrow::OwnedArray assemble_column(const AssemblyContext& ctx, FieldAddress address);

// Which column of which block buffer a field reads (the buffer by its place
// in a block), for a field that reads one column of a float buffer; the same
// key for two fields means they read the same values.
struct SliceKey {
  std::size_t buffer = 0;
  std::uint64_t column = 0;
  bool operator==(const SliceKey&) const = default;
};
std::optional<SliceKey> field_slice(const AssemblyContext& ctx, FieldAddress address);
// Gives back the pages of the field's column in every block whose buffer is
// mapped, once no field reads them any more: a long chunk's blocks then
// shrink as its columns fill, so the run never holds both whole.
void release_field_slices(const AssemblyContext& ctx, FieldAddress address);

// A column's null count from its validity bitmap (no bit past its rows may
// be set), the bitmap dropped when nothing is null: what one byte per row
// given to set_validity_from_bytes makes.
void finish_validity(arrow::OwnedArray& a);

// A text column whose rows name their text by number: offsets[row + 1]
// holds 1 + the text's index in `texts`, 0 for none. The numbers become the
// offsets as the texts are laid out in row order (within the chars'
// storage when reserve_column gave it).
void lay_out_texts(arrow::OwnedArray& a, std::span<const std::string> texts);

// A nullable f64 column under construction: every row NaN and null until
// written. Runs written in row order are appended (with NaN only in the
// gaps between them), so the values are written once, not filled first.
class FloatColumnBuilder {
 public:
  // In `storage`'s buffers (reserve_column's for a float field), or fresh ones.
  explicit FloatColumnBuilder(std::size_t n, arrow::OwnedArray storage = {});
  // Rows start .. start + m - 1 from m values and their flag bytes: a row is
  // valid when its flag is set and its value finite; otherwise NaN and null.
  void write_run(std::size_t start, std::span<const double> values, std::span<const std::uint8_t> flags);
  // One row's value; validity is then worked out from finiteness at finish.
  void write_one(std::size_t row, double value);
  arrow::OwnedArray finish() &&;

 private:
  // NaN up to row `end` (rows below the frontier are written already).
  void pad_to(std::size_t end);

  arrow::OwnedArray out_;
  bool bitmap_is_authoritative_ = true;
};

// One entry per chunk row: absent gives null, a present value stays a value
// (a present NaN too).
arrow::OwnedArray float_column_from_options(std::span<const std::optional<double>> values);
// One entry per chunk row: absent gives a null list; a vector gives a list
// of its values with every non-finite value a null element.
arrow::OwnedArray list_column_from_rows(std::span<const std::vector<double>* const> rows);
arrow::OwnedArray string_column_from_options(std::span<const std::optional<std::string>> texts);

// A growing nullable f64 column.
class NullableF64Builder {
 public:
  void reserve(std::size_t n);
  void append(double value, bool valid);
  void append_null() { append(0.0, false); }
  std::size_t size() const { return out_.f64.size(); }
  arrow::OwnedArray finish() &&;

 private:
  arrow::OwnedArray out_;
};

// Appends the values; NaN becomes a null (0.0 stored), everything else a value.
void extend_nan_as_null(std::span<const double> values, NullableF64Builder& builder);
// Appends the values; only finite values are valid (0.0 stored under a null).
void extend_finite_or_null(std::span<const double> values, NullableF64Builder& builder);

// A column of the host library with its name.
struct NamedArray {
  std::string name;
  arrow::OwnedArray array;
};

// A list column of n_rows rows from the rows that carry a list, in any
// order (a row given twice keeps its last list); every other row is null.
// A long column copies its values in ranges over `pool`. The entries are
// working storage: a row's earlier entries are marked spent. The column is
// built in `storage` (reserve_column's for a list field) or fresh buffers.
arrow::OwnedArray list_column_from_entries(std::vector<std::pair<std::size_t, std::span<const double>>>& entries,
                                    std::size_t n_rows, pool::Pool& pool = pool::serial_pool(),
                                    arrow::OwnedArray storage = {});
// A list-of-f64 column from one optional vector per row (finite-or-null
// elements; an absent vector gives a null list, an empty one an empty list).
arrow::OwnedArray list_column_from_vectors(std::span<const std::optional<std::vector<double>>> rows);

// The closed-group frame's rcov list columns: `pick(row)` gives the row's
// vector, none for a row without an rcov part or without that vector.
template <class Rows, class Pick>
NamedArray rcov_list_column(std::string name, const Rows& rows, Pick&& pick) {
  std::vector<std::optional<std::vector<double>>> picked;
  picked.reserve(std::size(rows));
  for (const auto& row : rows) picked.push_back(pick(row));
  return NamedArray{std::move(name), list_column_from_vectors(picked)};
}

// The coefficient labels of a spec ("intercept" first when it fits one; an
// ew_cov spec never) and its target names (none for ew_cov).
std::pair<std::vector<std::string>, std::vector<std::string>> coef_labels(const spec::Spec& spec);

}  // namespace kestrune::bank::run
