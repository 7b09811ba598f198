/*
 * Packs one output row into a single block of doubles and unpacks it again. The two writers, take
 * from a block of output columns and pack from a LastRow, first count the lengths, let Layout size
 * the cells and write the header, then store the values in one fixed order: plain columns,
 * coefficient lists, support lists. unpack_into walks the same order, and nothing in the block
 * marks where a column starts, so the writers, the reader and the positions in `plain` must change
 * together.
 */
#include "bank/stream/packed_row.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "core/kernels/basics.h"

namespace kestrune::bank::stream {

namespace {

// The plain columns in block order (the lists follow them).
constexpr std::size_t kPlain = 14;
// Marks an absent list in a header entry. A present but empty list is stored as length 0, so the
// two stay distinct.
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
// A header's lengths take one byte each when every one fits (most rows: a
// few values per column), four otherwise; its first byte says which.
constexpr std::uint32_t kNarrowAbsent = 0xFF;

// Turns a size into a header entry. kAbsent itself is refused along with larger sizes, since it
// would read back as an absent list.
std::uint32_t length_of(std::uint64_t n) {
  // A row that long could not have been held in a buffer to take it from.
  if (n >= kAbsent) core::invariant_breach("an output row too long to keep");
  return static_cast<std::uint32_t>(n);
}

// The header is reached as unsigned char, which may alias the doubles' storage; the cells after it
// are used as doubles.
unsigned char* bytes(std::vector<double>& cells) { return reinterpret_cast<unsigned char*>(cells.data()); }
const unsigned char* bytes(const std::vector<double>& cells) {
  return reinterpret_cast<const unsigned char*>(cells.data());
}

std::size_t entry_width(const std::vector<double>& cells) { return bytes(cells)[0]; }

// Cells taken by the width byte and the entries, rounded up so the values start on a whole cell.
// Without lists there are 16 entries: 17 bytes, so 3 cells, when narrow, and 65 bytes, so 9 cells,
// when wide.
std::size_t header_cells(std::size_t entries, std::size_t width) { return (1 + entries * width + 7) / 8; }

// Finds its place from the width stored in the block, so byte 0 must be set first. Entries start
// at byte 1, which leaves four-byte ones unaligned; hence the memcpy here and in `entry`.
void put_entry(std::vector<double>& cells, std::size_t i, std::uint32_t v) {
  const std::size_t width = entry_width(cells);
  unsigned char* at = bytes(cells) + 1 + width * i;
  // The cast is lossless because Layout picks one byte only when every length is below 255;
  // kAbsent gets the mark of its own.
  if (width == 1)
    *at = static_cast<unsigned char>(v == kAbsent ? kNarrowAbsent : v);
  else
    std::memcpy(at, &v, 4);
}

std::uint32_t entry(const std::vector<double>& cells, std::size_t i) {
  const std::size_t width = entry_width(cells);
  const unsigned char* at = bytes(cells) + 1 + width * i;
  // The one-byte mark widens back to kAbsent, so callers test for a single value whatever the
  // width.
  if (width == 1) return *at == kNarrowAbsent ? kAbsent : *at;
  std::uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

// The values of one row of a column: entries r, r + step, ... below its length.
template <class Col>
std::uint64_t row_length(const Col& col, std::uint64_t r, std::uint64_t step) {
  // Division rounded up; the size test keeps the unsigned subtraction from wrapping. A column of 7
  // values with r = 1 and step 3 gives (7 - 1 + 3 - 1) / 3 = 2, for entries 1 and 4.
  return col.size() > r ? (col.size() - r + step - 1) / step : 0;
}

// Lays out `cells` for the given lengths: the header written, the values
// left to the caller, who writes every one of them. `longest_list`: the
// length of the longest present list (0 without any).
class Layout {
 public:
  Layout(std::vector<double>& cells, const std::uint32_t (&plain)[kPlain], std::size_t n_coef,
         std::size_t n_support, std::uint64_t list_values, std::uint64_t longest_list)
      : cells_(cells) {
    const std::size_t entries = kPlain + 2 + n_coef + n_support;
    std::uint64_t values = list_values;
    // The two list counts are header entries as well, so they take part in the choice of width.
    std::uint64_t longest = std::max<std::uint64_t>({longest_list, n_coef, n_support});
    for (std::uint32_t len : plain) {
      values += len;
      longest = std::max<std::uint64_t>(longest, len);
    }
    // 255 means absent in a narrow header, so 254 is the longest length that fits one byte. A
    // single column of 255 values makes all entries four bytes wide.
    const std::size_t width = longest < kNarrowAbsent ? 1 : 4;
    head_ = header_cells(entries, width);
    // Shrinking or keeping the size reuses the storage, so cells after the header may still hold
    // the previous row until the caller overwrites them.
    cells_.resize(head_ + values);
    // Clears what the previous row left in the header's cells, including the padding bytes that no
    // entry covers.
    std::fill(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(head_), 0.0);
    // Must precede the first put_entry, which computes its position from this byte.
    bytes(cells_)[0] = static_cast<unsigned char>(width);
    for (std::size_t i = 0; i < kPlain; ++i) put_entry(cells_, i, plain[i]);
    put_entry(cells_, kPlain, length_of(n_coef));
    put_entry(cells_, kPlain + 1, length_of(n_support));
    at_ = head_;
  }
  // `k` counts through the coefficient lists and on into the support lists, without starting
  // again.
  void list_length(std::size_t k, std::uint32_t len) { put_entry(cells_, kPlain + 2 + k, len); }
  // Hands out the next n cells. Calls must follow the block's order, and the pointers stay valid
  // because the block is not resized after the constructor.
  double* next(std::size_t n) {
    double* p = cells_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  std::vector<double>& cells_;
  std::size_t head_ = 0;
  std::size_t at_ = 0;
};

}  // namespace

void PackedRow::take(const OutputRows& o, std::uint64_t r) {
  // A column stores each slot's rows together, so the values of one row lie row_count apart. A
  // block without rows gets step 1, which keeps row_length from dividing by zero.
  const std::uint64_t step = o.row_count() == 0 ? 1 : o.row_count();
  const std::uint32_t plain[kPlain] = {
      length_of(row_length(o.pred, r, step)),     length_of(row_length(o.resid, r, step)),
      length_of(row_length(o.sigma, r, step)),    length_of(row_length(o.resid_z, r, step)),
      length_of(row_length(o.autocorr, r, step)), length_of(row_length(o.metrics, r, step)),
      length_of(row_length(o.conformal, r, step)), length_of(row_length(o.resid_q, r, step)),
      length_of(row_length(o.drift, r, step)),    length_of(row_length(o.n_eff, r, step)),
      length_of(row_length(o.lam_selected, r, step)), length_of(row_length(o.settled, r, step)),
      length_of(row_length(o.reason, r, step)),   length_of(row_length(o.inflation, r, step))};
  std::uint64_t list_values = 0, longest_list = 0;
  // First pass over the lists: the block is sized once, so the total must be known before any
  // value is written. put_lists makes the second pass and must see the same lists.
  auto count_lists = [&](const std::vector<CoefRows>& col) {
    for (const CoefRows& inst : col) {
      if (r >= inst.size()) core::invariant_breach("a coefficient list without the requested row");
      if (const auto list = inst.at(r)) {
        list_values += list->size();
        longest_list = std::max<std::uint64_t>(longest_list, list->size());
      }
    }
  };
  count_lists(o.coef);
  count_lists(o.support_coef);
  Layout lay(cells_, plain, o.coef.size(), o.support_coef.size(), list_values, longest_list);
  auto gather = [&](const auto& col, std::uint32_t len) {
    double* out = lay.next(len);
    for (std::uint64_t i = r, k = 0; k < len; i += step, ++k) out[k] = static_cast<double>(col[i]);
  };
  gather(o.pred, plain[0]);
  gather(o.resid, plain[1]);
  gather(o.sigma, plain[2]);
  gather(o.resid_z, plain[3]);
  gather(o.autocorr, plain[4]);
  gather(o.metrics, plain[5]);
  gather(o.conformal, plain[6]);
  gather(o.resid_q, plain[7]);
  {
    // Written apart from `gather` so that a nonzero flag of whatever value is stored as 1.0.
    double* out = lay.next(plain[8]);
    for (std::uint64_t i = r, k = 0; k < plain[8]; i += step, ++k) out[k] = o.drift[i] != 0 ? 1.0 : 0.0;
  }
  gather(o.n_eff, plain[9]);
  gather(o.lam_selected, plain[10]);
  gather(o.settled, plain[11]);
  gather(o.reason, plain[12]);
  gather(o.inflation, plain[13]);
  std::size_t k = 0;
  auto put_lists = [&](const std::vector<CoefRows>& col) {
    for (const CoefRows& inst : col) {
      const auto list = inst.at(r);
      if (!list) {
        // An absent list uses up its header entry but no cells, so the next list's values follow
        // directly.
        lay.list_length(k++, kAbsent);
        continue;
      }
      lay.list_length(k++, length_of(list->size()));
      std::copy(list->begin(), list->end(), lay.next(list->size()));
    }
  };
  put_lists(o.coef);
  put_lists(o.support_coef);
}

// Gives the same layout as `take`, from a row whose values are already gathered, so no step is
// involved.
void PackedRow::pack(const LastRow& row) {
  const std::uint32_t plain[kPlain] = {
      length_of(row.pred.size()),     length_of(row.resid.size()),    length_of(row.sigma.size()),
      length_of(row.resid_z.size()),  length_of(row.autocorr.size()), length_of(row.metrics.size()),
      length_of(row.conformal.size()), length_of(row.resid_q.size()), length_of(row.drift.size()),
      length_of(row.n_eff.size()),    length_of(row.lam_selected.size()), length_of(row.settled.size()),
      length_of(row.reason.size()),   length_of(row.inflation.size())};
  std::uint64_t list_values = 0, longest_list = 0;
  for (const CoefList* lists : {&row.coef, &row.support_coef})
    for (const auto& l : *lists)
      if (l) {
        list_values += l->size();
        longest_list = std::max<std::uint64_t>(longest_list, l->size());
      }
  Layout lay(cells_, plain, row.coef.size(), row.support_coef.size(), list_values, longest_list);
  auto copy = [&](const auto& v) {
    double* out = lay.next(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
  };
  copy(row.pred);
  copy(row.resid);
  copy(row.sigma);
  copy(row.resid_z);
  copy(row.autocorr);
  copy(row.metrics);
  copy(row.conformal);
  copy(row.resid_q);
  {
    // Flags become 1.0 or 0.0, as in `take`, so that unpacking need not know which writer made the
    // block.
    double* out = lay.next(row.drift.size());
    for (std::size_t i = 0; i < row.drift.size(); ++i) out[i] = row.drift[i] ? 1.0 : 0.0;
  }
  copy(row.n_eff);
  copy(row.lam_selected);
  copy(row.settled);
  copy(row.reason);
  copy(row.inflation);
  std::size_t k = 0;
  auto put_lists = [&](const CoefList& lists) {
    for (const auto& l : lists) {
      if (!l) {
        lay.list_length(k++, kAbsent);
        continue;
      }
      lay.list_length(k++, length_of(l->size()));
      copy(*l);
    }
  };
  put_lists(row.coef);
  put_lists(row.support_coef);
}

void PackedRow::unpack_into(LastRow& out) const {
  // A packed row has at least its header cells, even with every column empty, so an empty block
  // can only mean that there is no row.
  if (cells_.empty()) {
    out = LastRow{};
    return;
  }
  std::uint32_t plain[kPlain];
  for (std::size_t i = 0; i < kPlain; ++i) plain[i] = entry(cells_, i);
  const std::size_t n_coef = entry(cells_, kPlain);
  const std::size_t n_support = entry(cells_, kPlain + 1);
  // The values begin after a header whose size depends on the list counts, so those are read
  // first.
  std::size_t at = header_cells(kPlain + 2 + n_coef + n_support, entry_width(cells_));
  // Views the next n cells and moves on; the calls below must keep the writers' order, or each
  // later column would read its neighbour's values.
  auto values = [&](std::size_t n) {
    const std::span<const double> s(cells_.data() + at, n);
    at += n;
    return s;
  };
  auto f64 = [&](std::vector<double>& v, std::uint32_t len) {
    const auto s = values(len);
    v.assign(s.begin(), s.end());
  };
  f64(out.pred, plain[0]);
  f64(out.resid, plain[1]);
  f64(out.sigma, plain[2]);
  f64(out.resid_z, plain[3]);
  f64(out.autocorr, plain[4]);
  f64(out.metrics, plain[5]);
  f64(out.conformal, plain[6]);
  f64(out.resid_q, plain[7]);
  out.drift.clear();
  for (double v : values(plain[8])) out.drift.push_back(v != 0.0);
  f64(out.n_eff, plain[9]);
  f64(out.lam_selected, plain[10]);
  f64(out.settled, plain[11]);
  out.reason.clear();
  // A reason byte is a whole number from 0 to 255, which a double holds exactly, so the cast
  // restores it.
  for (double v : values(plain[12])) out.reason.push_back(static_cast<std::uint8_t>(v));
  f64(out.inflation, plain[13]);
  std::size_t k = 0;
  auto lists = [&](CoefList& col, std::size_t n) {
    col.resize(n);
    for (auto& l : col) {
      // `k` runs on from the coefficient lists into the support lists, matching list_length.
      const std::uint32_t len = entry(cells_, kPlain + 2 + k++);
      if (len == kAbsent) {
        l.reset();
        continue;
      }
      if (!l) l.emplace();
      const auto s = values(len);
      l->assign(s.begin(), s.end());
    }
  };
  lists(out.coef, n_coef);
  lists(out.support_coef, n_support);
}

LastRow PackedRow::unpack() const {
  LastRow out;
  unpack_into(out);
  return out;
}

void take_last_row(PackedRow& last, const OutputRows& rows, std::uint64_t r) { last.take(rows, r); }

Result<OutputRows> restore_last_row(const PackedRow& last, const spec::Spec& spec,
                                    std::uint64_t instances, std::uint64_t width,
                                    std::uint64_t row_number) {
  // Goes through the LastRow overload, so the row's shape is checked against the spec there.
  return restore_last_row(last.unpack(), spec, instances, width, row_number);
}

}  // namespace kestrune::bank::stream
