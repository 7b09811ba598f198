#pragma once
// A stream's last output row held in one block instead of sixteen lists: a
// header of the columns' lengths, then every value of the row end to end
// (reasons and drift flags as the whole numbers they are). It reads and
// writes as its LastRow, bit for bit; taking a row of the same size again
// allocates nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bank/stream/rows.h"
#include "codec/result.h"
#include "spec/spec.h"

namespace kestrune::bank::stream {

class PackedRow {
 public:
  // Row r of `rows`, as take_last_row would give it.
  void take(const OutputRows& rows, std::uint64_t r);
  void pack(const LastRow& row);
  // `out` becomes the row (its lists keep their storage where they can).
  void unpack_into(LastRow& out) const;
  LastRow unpack() const;
  // The block itself, for a run to fetch ahead of a visit.
  std::span<const double> cells() const { return cells_; }

 private:
  friend class LastRowSlot;
  // Header: a byte giving the width of its lengths (1 or 4 bytes), then one
  // length per plain column, the coefficient and support list counts and
  // one length per list (all ones: none), padded to a whole cell.
  std::vector<double> cells_;  // empty: no row
};

// The stream's last output row: none yet, or one packed row. `*slot` is the
// packed row, which take_last_row fills (a slot without a row then has one).
class LastRowSlot {
 public:
  explicit operator bool() const { return has_value(); }
  bool has_value() const { return !row_.cells_.empty(); }
  void reset() { row_.cells_ = {}; }
  // A row with every column empty.
  void emplace() { row_.pack(LastRow{}); }
  PackedRow& operator*() { return row_; }
  const PackedRow& operator*() const { return row_; }
  LastRowSlot& operator=(const LastRow& row) {
    row_.pack(row);
    return *this;
  }
  LastRowSlot& operator=(const std::optional<LastRow>& row) {
    if (row)
      row_.pack(*row);
    else
      reset();
    return *this;
  }
  std::optional<LastRow> unpack() const {
    if (!has_value()) return std::nullopt;
    return row_.unpack();
  }

 private:
  PackedRow row_;
};

// Overwrites `last` with row r of `rows`.
void take_last_row(PackedRow& last, const OutputRows& rows, std::uint64_t r);

// restore_last_row of the unpacked row.
Result<OutputRows> restore_last_row(const PackedRow& last, const spec::Spec& spec,
                                    std::uint64_t instances, std::uint64_t width,
                                    std::uint64_t row_number);

}  // namespace kestrune::bank::stream
