#pragma once
// The refresh-time sampler: long-format ticks of several series in, grid
// points out. A grid point is taken at the row where the last series of a
// grid ticks for the first time since the grid's previous point; it carries
// that row's clock, every series' latest value and the ticks each made in
// between. Grids live per group key, so any cutting of the stream into
// chunks gives the same points.
//
// The state is kept in plain records named after the saved form (SeriesState,
// GridState, Instant, ClockKind; `states` and `last_time` per group key), so
// a state file can declare them field by field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bank/input/readings.h"
#include "codec/result.h"
#include "core/kernels/keyed_hash.h"

namespace kestrune::bank::sampler {

// One series within one grid.
struct SeriesState {
  double last = 0.0;         // the latest tick's value; kept across points
  bool seen = false;         // ticked since the grid's last point
  std::uint64_t ticks = 0;   // ticks since the grid's last point

  bool operator==(const SeriesState&) const = default;
};

// One grid: a pair of series, or all of them.
struct GridState {
  std::vector<SeriesState> series;
  std::uint64_t pending = 0;  // series not seen since the last point
  // The feed that last changed the grid (not saved, no part of its value):
  // a feed keeps a grid as it was before its first change, to take it back.
  std::uint64_t changed_in = 0;

  // A grid of `count` series that have never ticked.
  static GridState fresh(std::size_t count);
  // Records a tick of the series at `position`; true when every series has
  // now been seen. A position outside the grid (a misshapen restored grid)
  // ticks nothing.
  bool observe(std::size_t position, double x);
  // The `last` of the first out.size() series (NaN past the grid's end).
  void last_values(std::span<double> out) const;
  // Writes the ticks of the first out.size() series (0 past the end), then
  // starts the next point: every series unseen, no ticks, `pending` = count.
  void take_point(std::size_t count, std::span<std::uint64_t> out);

  bool operator==(const GridState& o) const { return series == o.series && pending == o.pending; }
};

// A clock reading: `Number` (index 0, a finite f64) or `Nanos` (index 1,
// signed nanoseconds). The variant's own ordering is the one the clock-order
// check needs: by variant first, then by value.
using Instant = std::variant<double, std::int64_t>;

enum class ClockKind : std::uint8_t { Numeric, Temporal };

// "numeric" or "temporal".
std::string_view clock_kind_word(ClockKind kind);

// A group's key: the group value as text, absent for a null group value;
// the empty text when the sampler is fed without a group column.
using GroupKey = std::optional<std::string>;

// A map keyed by group key whose lookups take a borrowed key, so a row
// costs no key copy; only a new group stores its key. The keys come from
// outside, so they are placed by the keyed hash.
template <class V>
class GroupMap {
 public:
  V* find(std::optional<std::string_view> key) {
    if (!key) return null_ ? &*null_ : nullptr;
    auto it = texts_.find(*key);
    return it == texts_.end() ? nullptr : &it->second;
  }
  const V* find(std::optional<std::string_view> key) const {
    return const_cast<GroupMap*>(this)->find(key);
  }
  // Inserts or replaces the entry of `key`.
  V& put(std::optional<std::string_view> key, V value) {
    if (!key) return null_.emplace(std::move(value));
    auto it = texts_.find(*key);
    if (it != texts_.end()) return it->second = std::move(value);
    return texts_.emplace(std::string(*key), std::move(value)).first->second;
  }
  // Removes the entry of `key`, if any.
  void erase(std::optional<std::string_view> key) noexcept {
    if (!key) {
      null_.reset();
      return;
    }
    auto it = texts_.find(*key);
    if (it != texts_.end()) texts_.erase(it);
  }
  std::size_t size() const { return texts_.size() + (null_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  // The most keys one bucket holds: what the longest lookup may compare.
  std::size_t longest_chain() const {
    std::size_t longest = 0;
    for (std::size_t b = 0; b < texts_.bucket_count(); ++b) longest = std::max(longest, texts_.bucket_size(b));
    return longest;
  }
  // The entries in key order: the null key first, then texts byte by byte
  // (a prefix before the longer text). This is the saved order.
  std::vector<std::pair<GroupKey, const V*>> sorted() const;

  bool operator==(const GroupMap& o) const { return texts_ == o.texts_ && null_ == o.null_; }

 private:
  std::unordered_map<std::string, V, core::KeyedTextHash, std::equal_to<>> texts_;
  std::optional<V> null_;
};

template <class V>
std::vector<std::pair<GroupKey, const V*>> GroupMap<V>::sorted() const {
  std::vector<std::pair<GroupKey, const V*>> out;
  out.reserve(size());
  if (null_) out.emplace_back(std::nullopt, &*null_);
  const std::size_t texts_from = out.size();
  for (const auto& [key, value] : texts_) out.emplace_back(key, &value);
  // std::string compares as unsigned bytes (char_traits<char> is memcmp).
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(texts_from), out.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return out;
}

// Float64 values with their validity (a null and a NaN value differ: a NaN
// ticks its series, a null does not).
struct FloatColumn {
  std::vector<double> values;
  std::vector<std::uint8_t> valid;  // one byte per row (0: null); empty when none is null

  std::size_t size() const { return values.size(); }
  bool is_null(std::size_t i) const { return !valid.empty() && valid[i] == 0; }
};

// How a clock reading is written in messages.
struct ClockText {
  enum class Form : std::uint8_t { Number, Date, Datetime, Duration };
  Form form = Form::Number;
  // A datetime clock with a time zone: renders nanoseconds in that zone (the
  // zone rules live with the DataFrame library). Unset: rendered as UTC.
  std::function<std::string(std::int64_t)> zoned;
};

// A clock reading as messages write it: a number in plain decimal (shortest
// round-trip digits, no exponent); a date as YYYY-MM-DD; a datetime as
// "YYYY-MM-DD HH:MM:SS" with a 3, 6 or 9 digit fraction when it has one; a
// duration as its non-zero parts "1d 2h 3m 4s 5ns" ("0ns" for none).
std::string format_instant(const Instant& instant, const ClockText& text);

// The columns of one chunk as the sampler reads them, each `rows` long.
struct FeedInput {
  std::string_view series_column;  // the column names, for messages
  std::string_view clock_column;
  const input::TextReading* series = nullptr;
  // Exactly one of the two clock readings: Float64 numbers, or the
  // nanoseconds of a temporal clock.
  const FloatColumn* clock_numbers = nullptr;
  const input::ClockInstants* clock_nanos = nullptr;
  ClockText clock_text;
  const FloatColumn* value = nullptr;
  const input::TextReading* group = nullptr;  // null: fed without a group column
  std::size_t rows = 0;

  // The row's clock, absent when null or (for numbers) not finite.
  std::optional<Instant> instant_at(std::size_t row) const;
  // The row's group key, borrowed from the group column (the empty text
  // without one).
  std::optional<std::string_view> key_at(std::size_t row) const;
};

// The points one feed completed, in completion order; each point's values
// and counts are `width` long (2 with pairs, else one per name) and stored
// end to end. A point's group key is that of its row (FeedInput::key_at).
struct GridPoints {
  std::size_t width = 0;
  std::vector<std::size_t> grid;  // position in the pair list, 0 for the grid over all
  std::vector<std::size_t> row;   // the completing row's position in the chunk
  std::vector<double> values;
  std::vector<std::uint64_t> counts;

  std::size_t size() const { return row.size(); }
  std::span<const double> values_of(std::size_t p) const { return {values.data() + p * width, width}; }
  std::span<const std::uint64_t> counts_of(std::size_t p) const {
    return {counts.data() + p * width, width};
  }
};

struct RefreshTime {
  // ---- state ----
  std::vector<std::string> names;
  // Every (first, second) with first < second, lexicographic; empty without pairs.
  std::vector<std::pair<std::size_t, std::size_t>> pair_list;
  GroupMap<std::vector<GridState>> states;
  GroupMap<Instant> last_time;
  std::uint64_t rows_read = 0;
  std::optional<bool> grouped;
  std::optional<ClockKind> kind;

  // RefreshTime::new: at least two names, none twice.
  static Result<RefreshTime> create(std::vector<std::string> names, bool pairs);

  // A feed's group-column check: a sampler fed with (or without) a group
  // column stays so.
  Status check_group_setting(bool with_group) const;

  // What one feed changed, as it was before: enough to take the feed back
  // whole, which allocates nothing. Group keys are borrowed from the chunk.
  struct FeedUndo {
    std::uint64_t rows_read = 0;
    std::optional<bool> grouped;
    std::optional<ClockKind> kind;
    // Every group the chunk names, with its clock before the feed (none: new).
    std::vector<std::pair<std::optional<std::string_view>, std::optional<Instant>>> clocks;
    // The groups whose grids the feed made.
    std::vector<std::optional<std::string_view>> new_grids;
    // Each grid the feed changed, as it was before its first change: its
    // pending count and, from `first` in `series`, its series.
    struct Saved {
      GridState* grid = nullptr;
      std::uint64_t pending = 0;
      std::size_t first = 0;
    };
    std::vector<Saved> grids;
    std::vector<SeriesState> series;
    std::uint64_t feed = 0;  // the feed's number, which its changed grids carry
  };

  // Reads a chunk, stopping once `limit` points have completed. The whole
  // chunk is checked before anything is applied, so a refused chunk leaves
  // the sampler as it was; `before_apply` (the caller's own checks of the
  // output it will build) runs after the row checks and may refuse too.
  // What the feed changed goes to `undo`, and a feed that fails while its
  // rows apply (out of memory) is taken back: the sampler is as it was. The
  // caller may take back a feed that returned, with `take_back(undo)`, until
  // it reads another chunk.
  template <class BeforeApply>
  Result<GridPoints> feed(const FeedInput& in, std::optional<std::uint64_t> limit, BeforeApply&& before_apply,
                          FeedUndo& undo) {
    std::vector<std::optional<std::string_view>> keys;
    KS_TRY(check_rows(in, limit, keys));
    KS_TRY(before_apply());
    begin_undo(keys, undo);
    GridPoints points;
    try {
      const std::size_t read = apply_rows(in, in.rows, limit, points, &undo);
      rows_read += read;
    } catch (...) {
      take_back(undo);
      throw;
    }
    return points;
  }
  template <class BeforeApply>
  Result<GridPoints> feed(const FeedInput& in, std::optional<std::uint64_t> limit, BeforeApply&& before_apply) {
    FeedUndo undo;
    return feed(in, limit, std::forward<BeforeApply>(before_apply), undo);
  }
  Result<GridPoints> feed(const FeedInput& in, std::optional<std::uint64_t> limit) {
    return feed(in, limit, [] { return Status{}; });
  }
  // Takes a feed back: the sampler is as it was before it.
  void take_back(const FeedUndo& undo) noexcept;

  // The grid's series count: 2 with pairs, else one per name.
  std::size_t width() const { return pair_list.empty() ? names.size() : 2; }
  // The label "{first}|{second}" of pair k.
  std::string pair_label(std::size_t k) const;

 private:
  // Name -> position; built with the sampler.
  std::unordered_map<std::string, std::size_t, core::KeyedTextHash, std::equal_to<>> name_index_;
  // Per name position, the (pair index, position in the pair) it ticks, in
  // pair-list order.
  std::vector<std::vector<std::pair<std::size_t, std::uint8_t>>> pairs_of_;

  // Feeds read so far, counting those taken back: each feed's number.
  std::uint64_t feeds_ = 0;

  void build_indexes();
  // The first refused row's failure, unless the limit stops reading first.
  // Every group key the rows name goes to `keys` once, in order.
  Status check_rows(const FeedInput& in, std::optional<std::uint64_t> limit,
                    std::vector<std::optional<std::string_view>>& keys) const;
  // Notes what a feed about to apply may change: the sampler's marks and
  // the clocks of the groups in `keys`.
  void begin_undo(std::span<const std::optional<std::string_view>> keys, FeedUndo& undo);
  // True when reading rows [0, end) with `limit` stops at or before row `end`.
  bool limit_stops_before(const FeedInput& in, std::size_t end, std::uint64_t limit) const;
  // Applies rows [0, end) (checked already), stopping at the limit; returns
  // the rows read.
  // `undo`, when given, keeps what the rows change (see FeedUndo).
  std::size_t apply_rows(const FeedInput& in, std::size_t end, std::optional<std::uint64_t> limit,
                         GridPoints& out, FeedUndo* undo = nullptr);
  void tick(std::vector<GridState>& grids, std::size_t series, double x, std::size_t row,
            GridPoints& out, FeedUndo* undo) const;
};

// Fails with "refresh_time: {option} names {quoted name}, which holds a NUL
// character: ..." for the first of the input columns the sampler reads whose
// name holds one: a column is read through the Arrow C interface, whose names
// are C strings, and the DataFrame library cannot hand such a name over.
// `keep` columns are only gathered by the library, never read: they may.
Status check_column_names(std::string_view series, std::string_view clock, std::string_view value,
                          std::optional<std::string_view> group);

// ---- reading the chunk's columns ----

// A Float64 column (as the DataFrame library's cast made it).
Result<FloatColumn> read_float64(const arrow::ArrowColumn& column);

// The message text of a list of names: ["a", "b"].
std::string quoted_list(std::span<const std::string> names);

}  // namespace kestrune::bank::sampler
