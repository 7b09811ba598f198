#pragma once
// A stream's output buffer (one per learning block, scored group or query
// row), the size of a learning block, and the stream's last output row with
// its carry into and out of a buffer.
//
// Layout: instance i owns one contiguous range of every column. Within it,
// slot k of row r sits at k x rows + r; a column with parts (metrics and
// conformal: 3, resid_q: one per level) puts part p of slot k at
// (p x width + k) x rows + r; per-instance columns put row r at r, and
// lam_selected puts target t at t x rows + r.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernels/mapped_memory.h"
#include "codec/result.h"
#include "spec/spec.h"

namespace kestrune::bank::stream {

// A first-in first-out queue of fixed slots. A slot taken from the front
// keeps its storage for the entry that later lands in it, so once the queue
// has reached its longest, entries whose lists keep their length come and go
// without allocating.
template <class T>
class SlotRing {
 public:
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& operator[](std::size_t i) { return slots_[at(i)]; }
  const T& operator[](std::size_t i) const { return slots_[at(i)]; }
  // A slot at the back that holds what an earlier entry left in it: the
  // caller overwrites every field (lists by assign, keeping their storage).
  T& push_slot() {
    if (n_ == slots_.size()) grow();
    T& s = slots_[at(n_)];
    ++n_;
    return s;
  }
  void push_back(const T& v) { push_slot() = v; }
  T& emplace_back() { return push_slot() = T{}; }
  void pop_front() {
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    --n_;
  }
  void clear() {
    head_ = 0;
    n_ = 0;
  }

  template <class R, class Ring>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = R*;
    using reference = R&;
    Iter() = default;
    Iter(Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
    R& operator*() const { return (*ring_)[i_]; }
    R* operator->() const { return &(*ring_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    Ring* ring_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<T, SlotRing>;
  using const_iterator = Iter<const T, const SlotRing>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, n_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, n_}; }

  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_slot() = *first;
  }

 private:
  std::size_t at(std::size_t i) const {
    const std::size_t j = head_ + i;
    return j >= slots_.size() ? j - slots_.size() : j;
  }
  // Twice the slots, the entries first in queue order, the free slots (and
  // their storage) after them.
  void grow() {
    std::vector<T> next;
    next.reserve(std::max<std::size_t>(4, 2 * slots_.size()));
    for (std::size_t i = 0; i < slots_.size(); ++i) next.push_back(std::move(slots_[at(i)]));
    next.resize(next.capacity());
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

using CoefList = std::vector<std::optional<std::vector<double>>>;

// One instance's coefficient lists over a block of rows. Only the rows that
// carry one (the block's last row, or every coef_every-th) hold an entry, so
// a block costs nothing per row; every other row reads absent. The lists sit
// end to end in one buffer; writing a row again replaces its entry.
class CoefRows {
 public:
  CoefRows() = default;
  explicit CoefRows(std::uint64_t rows) : rows_(rows) {}

  // The block's rows.
  std::uint64_t size() const { return rows_; }
  // Row r's list: open it (dropping what the row held), append its parts,
  // close it. r < size().
  void begin(std::uint64_t r);
  void append(std::span<const double> part) { values_.insert(values_.end(), part.begin(), part.end()); }
  void end() { ends_.push_back(values_.size()); }
  // Row r reads absent (again).
  void set_absent(std::uint64_t r);
  // Row r as one list, or absent.
  void set(std::uint64_t r, const std::optional<std::vector<double>>& list);
  // Row r's list, or null when absent.
  std::optional<std::span<const double>> at(std::uint64_t r) const;
  // f(row, list) for every row that holds a list, in the order written.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t e = 0; e < at_.size(); ++e)
      if (at_[e] != kDropped) f(at_[e], std::span<const double>(values_.data() + start(e), ends_[e] - start(e)));
  }
  bool operator==(const CoefRows&) const = default;

 private:
  static constexpr std::uint64_t kDropped = ~std::uint64_t{0};
  std::size_t start(std::size_t e) const { return e == 0 ? 0 : ends_[e - 1]; }
  void drop(std::uint64_t r);

  std::uint64_t rows_ = 0;
  bool ascending_ = true;            // every entry's row above the one before
  std::vector<std::uint64_t> at_;    // per entry: its row (kDropped once replaced)
  std::vector<std::size_t> ends_;    // per entry: one past its last value
  std::vector<double> values_;
};

// Which columns a spec's buffers carry and how wide they are; fixed per spec
// and instance layout.
struct OutputShape {
  std::uint64_t instances = 0;
  std::uint64_t width = 0;
  std::uint64_t n_quantiles = 0;
  std::uint64_t n_targets = 0;
  bool resid = false;
  bool sigma = false;  // also resid_z
  bool autocorr = false;
  bool metrics = false;
  bool conformal = false;
  bool drift = false;
  bool lam_selected = false;
  bool inflation = false;

  static OutputShape of(const spec::Spec& spec, std::uint64_t instances, std::uint64_t width);
  std::uint64_t slots() const { return instances * width; }
  bool operator==(const OutputShape&) const = default;
};

// A block of output rows. Its columns are mapped memory (see
// core/kernels/mapped_memory.h): blocks cross the pool's threads.
struct OutputRows {
  core::MappedVec<std::uint64_t> rows;
  core::MappedVec<std::uint8_t> emitted;
  core::MappedVec<double> pred;
  core::MappedVec<double> resid;
  core::MappedVec<double> sigma;
  core::MappedVec<double> resid_z;
  core::MappedVec<double> autocorr;
  core::MappedVec<double> metrics;
  core::MappedVec<double> conformal;
  core::MappedVec<double> resid_q;
  core::MappedVec<std::uint8_t> drift;
  core::MappedVec<double> n_eff;
  core::MappedVec<double> lam_selected;
  std::vector<CoefRows> coef;  // per instance
  core::MappedVec<double> settled;
  core::MappedVec<std::uint8_t> reason;
  core::MappedVec<double> inflation;
  std::vector<CoefRows> support_coef;
  std::uint64_t instances = 0;
  std::uint64_t width = 0;
  std::uint64_t n_quantiles = 0;

  std::size_t row_count() const { return emitted.size(); }
  bool operator==(const OutputRows&) const = default;
};

// One output row of a stream. Saved fields in this order, each one row's
// values in its column's order.
struct LastRow {
  std::vector<double> pred;
  std::vector<double> resid;
  std::vector<double> sigma;
  std::vector<double> resid_z;
  std::vector<double> autocorr;
  std::vector<double> metrics;
  std::vector<double> conformal;
  std::vector<double> resid_q;
  std::vector<bool> drift;
  std::vector<double> n_eff;
  std::vector<double> lam_selected;
  CoefList coef;
  std::vector<double> settled;
  std::vector<std::uint8_t> reason;
  std::vector<double> inflation;
  CoefList support_coef;
  bool operator==(const LastRow&) const = default;
};

// A fresh buffer for `rows` rows: f64 columns NaN, byte columns 0, every
// coefficient entry absent, no row numbers yet.
OutputRows output_state(const OutputShape& shape, std::uint64_t rows);
// Makes `block` what output_state(shape, rows) makes, keeping the storage it
// already holds wherever it is large enough.
void refill_output_state(OutputRows& block, const OutputShape& shape, std::uint64_t rows);
// Gives `block` the storage refill_output_state(shape, rows) needs, so that
// refill allocates nothing; the columns the shape has are left empty (their
// old rows are not kept), its coefficient lists as they are.
void reserve_output_state(OutputRows& block, const OutputShape& shape, std::uint64_t rows);
OutputRows output_state(const spec::Spec& spec, std::uint64_t instances, std::uint64_t width,
                        std::uint64_t rows);

// Rows per learning block: keeps a block's working columns near 2 MiB, in
// whole groups of 16 rows, never fewer than 80.
std::uint64_t block_rows(const spec::Spec& spec, std::uint64_t instances, std::uint64_t width);
std::uint64_t block_rows_for_size(std::uint64_t per_row_values);

// Sets the chunk positions of block rows [at, at + rows.size()): a block may
// hold several streams' rows, each stream's at its own offset.
void place_row_numbers(OutputRows& block, std::span<const std::uint64_t> rows, std::uint64_t at);

// Overwrites every field of `last` with row r of `rows`.
void take_last_row(LastRow& last, const OutputRows& rows, std::uint64_t r);

// "saved last row of spec {} has the wrong shape for its spec" when a field's
// length does not fit the spec's layout, checked without building the rows.
Status check_last_row(const LastRow& last, const spec::Spec& spec, std::uint64_t instances, std::uint64_t width);

// A one-row buffer holding `last` under `row_number`, or check_last_row's
// refusal.
Result<OutputRows> restore_last_row(const LastRow& last, const spec::Spec& spec,
                                    std::uint64_t instances, std::uint64_t width,
                                    std::uint64_t row_number);

}  // namespace kestrune::bank::stream
