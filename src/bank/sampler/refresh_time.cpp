/*
 * Turns a chunk of ticks into grid points in two passes: a const pass tests rows and notes the
 * group keys they name, then a second pass moves clocks and ticks grids. Both passes read clocks
 * and keys through FeedInput, so they agree on what a row says. Before the second pass changes a
 * clock or a grid, its old value goes into a FeedUndo, from which take_back restores the sampler.
 * The other functions write clock readings for messages and read Float64 columns.
 */
#include "bank/sampler/refresh_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "codec/number_text.h"
#include "codec/unicode.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::sampler {

// ---- grids -----------------------------------------------------------------------

GridState GridState::fresh(std::size_t count) {
  GridState g;
  g.series.assign(count, SeriesState{});
  g.pending = count;
  return g;
}

// A repeated tick raises `ticks` but lowers `pending` just once per point: with three series,
// ticks A, A, B, C take `pending` 3, 2, 2, 1, 0 and C returns true. The caller must then call
// take_point, or the next tick returns true again.
bool GridState::observe(std::size_t position, double x) {
  if (position >= series.size()) return false;
  SeriesState& s = series[position];
  s.last = x;
  ++s.ticks;
  if (!s.seen) {
    s.seen = true;
    // The guard keeps the unsigned count from wrapping when a grid arrives with `pending` at 0
    // while a series is still unseen.
    if (pending > 0) --pending;
  }
  return pending == 0;
}

void GridState::last_values(std::span<double> out) const {
  for (std::size_t j = 0; j < out.size(); ++j)
    out[j] = j < series.size() ? series[j].last : std::numeric_limits<double>::quiet_NaN();
}

// The counts are copied out before the loop clears them. `last` is left alone.
void GridState::take_point(std::size_t count, std::span<std::uint64_t> out) {
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = j < series.size() ? series[j].ticks : 0;
  for (SeriesState& s : series) {
    s.ticks = 0;
    s.seen = false;
  }
  // This takes the expected width, not series.size(). A grid with one series where two are
  // expected stays at 1 after its tick, so it completes no further point.
  pending = count;
}

std::string_view clock_kind_word(ClockKind kind) {
  return kind == ClockKind::Numeric ? "numeric" : "temporal";
}

// ---- instants as text ---------------------------------------------------------------

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

// C++ division truncates toward zero, which would put times before 1970 on the wrong day. Here -1
// ns over a day gives quotient 0 and remainder -1, the signs differ, and the result is day -1. The
// divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Year, month and day of a count of days since 1970-01-01 (proleptic
// Gregorian calendar).
std::string date_text(std::int64_t days) {
  // The shift counts days from 0000-03-01, so the leap day ends its year and month lengths follow
  // one formula. Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence d = 1,
  // m = 1 and y = 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The terms remove leap days so that 365 divides evenly into years 0 to 399. The last one
  // matters on the final day of an era: for doe 146096 it gives 145999 / 365 = 399, where 146000
  // would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// The fraction of a second as the DataFrame library shows it: none when
// zero, else 3, 6 or 9 digits, the fewest that hold it.
std::string fraction_text(std::int64_t nanos) {
  // Expects 0 to 999,999,999. For example 500,000,000 gives ".500", 2,000 gives ".000002" and
  // 1,500 needs all nine digits, ".000001500".
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string datetime_text(std::int64_t ns) {
  // Flooring makes the time of day count forward from midnight before 1970 too: -1 ns is day -1
  // with 86,399,999,999,999 ns in it, written 1969-12-31 23:59:59.999999999.
  const std::int64_t days = floor_div(ns, kNanosPerDay);
  const std::int64_t in_day = ns - days * kNanosPerDay;
  const std::int64_t secs = in_day / kNanosPerSecond;
  return fmt::format("{} {:02}:{:02}:{:02}{}", date_text(days), secs / 3600, secs / 60 % 60,
                     secs % 60, fraction_text(in_day % kNanosPerSecond));
}

// Each non-zero part, days down to nanoseconds, signed as the whole.
std::string duration_text(std::int64_t ns) {
  // Zero needs its own answer because the loop skips zero parts and would return empty text.
  if (ns == 0) return "0ns";
  static constexpr std::pair<std::int64_t, const char*> parts[] = {
      {kNanosPerDay, "d"}, {3600 * kNanosPerSecond, "h"}, {60 * kNanosPerSecond, "m"},
      {kNanosPerSecond, "s"}, {1, "ns"}};
  std::string out;
  std::int64_t rest = ns;
  for (const auto& [size, unit] : parts) {
    // Truncation is wanted here, unlike in datetime_text, so each part keeps the sign of the
    // whole: -90 seconds gives "-1m -30s". The last unit takes whatever is left, so 1.5 seconds
    // gives "1s 500000000ns".
    const std::int64_t whole = rest / size;
    rest -= whole * size;
    if (whole == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", whole, unit);
  }
  return out;
}

}  // namespace

// A Float64 reading ignores `text.form`. Nanoseconds under Form::Number fall out of the switch and
// are written as a plain integer.
std::string format_instant(const Instant& instant, const ClockText& text) {
  if (const double* number = std::get_if<double>(&instant)) return codec::message_number(*number);
  const std::int64_t ns = std::get<std::int64_t>(instant);
  switch (text.form) {
    case ClockText::Form::Date: return date_text(floor_div(ns, kNanosPerDay));
    case ClockText::Form::Datetime: return text.zoned ? text.zoned(ns) : datetime_text(ns);
    case ClockText::Form::Duration: return duration_text(ns);
    case ClockText::Form::Number: break;
  }
  return std::to_string(ns);
}

// ---- the chunk's columns -------------------------------------------------------------

std::optional<Instant> FeedInput::instant_at(std::size_t row) const {
  // The nanosecond column wins when set; otherwise `clock_numbers` is dereferenced unchecked, so
  // one of the two must be set.
  if (clock_nanos != nullptr) {
    if (clock_nanos->is_null(row)) return std::nullopt;
    return Instant{clock_nanos->values[row]};
  }
  if (clock_numbers->is_null(row)) return std::nullopt;
  const double t = clock_numbers->values[row];
  // A NaN clock must not get through: it compares false with everything, so the order check in
  // check_rows would accept it and any row after it.
  if (!std::isfinite(t)) return std::nullopt;
  return Instant{t};
}

std::optional<std::string_view> FeedInput::key_at(std::size_t row) const {
  // Without a group column all rows share the empty text key, which is distinct from the absent
  // key of a null group.
  if (group == nullptr) return std::string_view();
  return group->at(row);
}

Result<FloatColumn> read_float64(const arrow::ArrowColumn& column) {
  const arrow::TypeId id = column.type.id;
  if (id != arrow::TypeId::Float64 && id != arrow::TypeId::Float32)
    return Error::compute(fmt::format("column {} was cast to Float64 but reads as {}",
                                      unicode::quoted(column.name), arrow::dtype_name(column.type)));
  FloatColumn out;
  const auto n = static_cast<std::size_t>(column.length);
  // `column.length` also sizes `valid`, so the chunks together must not hold more rows than it
  // says.
  out.values.reserve(n);
  for (const arrow::ArrowChunk& c : column.chunks) {
    const bool nulls = c.may_have_nulls();
    // The validity bytes are made at the first chunk that may hold nulls, for the whole column at
    // once, so rows already read count as valid. With chunks of 3 and 2 rows and nulls possible in
    // the second, five ones are written when the second starts.
    if (nulls && out.valid.empty()) out.valid.assign(n, 1);
    for (std::int64_t i = 0; i < c.length; ++i) {
      const std::size_t row = out.values.size();
      if (nulls && !c.is_valid(i)) {
        out.valid[row] = 0;
        // The placeholder keeps values lined up with rows; `valid` is what tells it from a real
        // NaN.
        out.values.push_back(std::numeric_limits<double>::quiet_NaN());
      } else {
        out.values.push_back(id == arrow::TypeId::Float64 ? c.value<double>(i)
                                                    : static_cast<double>(c.value<float>(i)));
      }
    }
  }
  return out;
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += unicode::quoted(names[i]);
  }
  out += ']';
  return out;
}

// ---- the sampler ------------------------------------------------------------------------

Result<RefreshTime> RefreshTime::create(std::vector<std::string> names, bool pairs) {
  if (names.size() < 2)
    return Error::compute(fmt::format(
        "refresh_time: at least two series are needed (got {}); a grid over one series is that "
        "series' own ticks",
        names.size()));
  RefreshTime rt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // emplace does not replace an existing entry, so a repeated name shows up as a failed insert.
    if (!rt.name_index_.emplace(names[i], i).second)
      return Error::compute(
          fmt::format("refresh_time: names lists {} more than once", unicode::quoted(names[i])));
  }
  rt.names = std::move(names);
  if (pairs) {
    const std::size_t n = rt.names.size();
    // Three names give 3 pairs, in the order (0,1), (0,2), (1,2).
    rt.pair_list.reserve(n * (n - 1) / 2);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = a + 1; b < n; ++b) rt.pair_list.emplace_back(a, b);
  }
  // Must come after `names` and `pair_list` are filled, since it reads both.
  rt.build_indexes();
  return rt;
}

// With three names, series 1 gets (0, 1) and (2, 0): second in pair 0, first in pair 2. Each list
// rises in k, and tick relies on that to stop early.
void RefreshTime::build_indexes() {
  pairs_of_.assign(names.size(), {});
  for (std::size_t k = 0; k < pair_list.size(); ++k) {
    pairs_of_[pair_list[k].first].emplace_back(k, 0);
    pairs_of_[pair_list[k].second].emplace_back(k, 1);
  }
}

std::string RefreshTime::pair_label(std::size_t k) const {
  const auto [a, b] = pair_list[k];
  return fmt::format("{}|{}", names[a], names[b]);
}

Status check_column_names(std::string_view series, std::string_view clock, std::string_view value,
                          std::optional<std::string_view> group) {
  const std::pair<std::string_view, std::optional<std::string_view>> columns[] = {
      {"series names", series}, {"clock names", clock}, {"value names", value}, {"group names", group}};
  for (const auto& [says, name] : columns)
    if (name)
      if (std::optional<std::string> text = spec::nul_name_refusal(says, *name))
        return Error::compute("refresh_time: " + *text);
  return {};
}

// `grouped` is empty until a feed applies, so the first feed may go either way. apply_rows sets it
// before its loop, so even a chunk without rows fixes the choice.
Status RefreshTime::check_group_setting(bool with_group) const {
  if (grouped && *grouped != with_group)
    return Error::compute(fmt::format("refresh_time: fed {} a group column after being fed {} one",
                                      with_group ? "with" : "without",
                                      *grouped ? "with" : "without"));
  return {};
}

// Clocks move in local copies, because a row must be compared with earlier rows of the same chunk
// while the sampler stays unchanged. With a saved clock of 10, rows at 10, 12, 11 fail at the
// third, against 12.
Status RefreshTime::check_rows(const FeedInput& in, std::optional<std::uint64_t> limit,
                               std::vector<std::optional<std::string_view>>& keys) const {
  std::optional<ClockKind> kind_now = kind;
  // The groups' latest clocks as the chunk moves them, keyed by borrowed text.
  std::unordered_map<std::string_view, Instant, core::KeyedTextHash> moved;
  std::optional<Instant> moved_null;

  auto row_failure = [&](std::size_t i) -> std::optional<Error> {
    // Rows are numbered from 0 over all chunks: with 1000 rows read before, i = 4 is reported as
    // row 1004.
    const std::uint64_t r = rows_read + i;
    const std::optional<std::string_view> name = in.series->at(i);
    if (!name)
      return Error::compute(fmt::format("refresh_time: row {} has a null {}", r,
                                        unicode::quoted(in.series_column)));
    if (name_index_.find(*name) == name_index_.end())
      return Error::compute(fmt::format(
          "refresh_time: row {} names series {}, which is not in `names` ({}); a row for an "
          "unknown series is a misspelling, not something to drop",
          r, unicode::quoted(*name), quoted_list(names)));
    const std::optional<Instant> t = in.instant_at(i);
    if (!t)
      return Error::compute(fmt::format("refresh_time: row {} has a null or non-finite {}", r,
                                        unicode::quoted(in.clock_column)));
    const ClockKind row_kind = t->index() == 0 ? ClockKind::Numeric : ClockKind::Temporal;
    // This has to precede the order check: an Instant compares by variant index first, so a number
    // after nanoseconds would be reported as out of order, and nanoseconds after a number would
    // pass.
    if (kind_now && *kind_now != row_kind)
      return Error::compute(fmt::format(
          "refresh_time: clock column {} is {}, and the state it resumes is {}; resume a state on "
          "the kind of clock that wrote it",
          unicode::quoted(in.clock_column), clock_kind_word(row_kind), clock_kind_word(*kind_now)));
    kind_now = row_kind;
    const std::optional<std::string_view> key = in.key_at(i);
    Instant* held = nullptr;
    if (!key) {
      // `moved_null` stays empty only until the null group's first row passes, so its key is
      // listed once. The text branch gets the same effect from `moved`.
      if (!moved_null) {
        keys.push_back(key);
        if (const Instant* saved = last_time.find(key)) moved_null = *saved;
      }
      if (moved_null) held = &*moved_null;
    } else {
      auto it = moved.find(*key);
      if (it == moved.end()) {
        keys.push_back(key);
        if (const Instant* saved = last_time.find(key)) it = moved.emplace(*key, *saved).first;
      }
      if (it != moved.end()) held = &it->second;
    }
    // Equal clocks pass, so several series may tick at the same instant.
    if (held != nullptr && *t < *held)
      return Error::compute(fmt::format(
          "refresh_time: row {} has {} = {}, below the previous row's {} in the same group; the "
          "input must be in clock order",
          r, unicode::quoted(in.clock_column), format_instant(*t, in.clock_text),
          format_instant(*held, in.clock_text)));
    if (held != nullptr) {
      *held = *t;
    } else if (!key) {
      moved_null = *t;
    } else {
      moved.emplace(*key, *t);
    }
    return std::nullopt;
  };

  for (std::size_t i = 0; i < in.rows; ++i) {
    // The replay for the limit is run only when a row is refused, so a chunk whose rows all pass
    // does not pay for it. Returning success leaves later rows unchecked, which holds because
    // apply_rows stops at the same limit before reading them.
    if (std::optional<Error> failure = row_failure(i)) {
      // A row past the limit is never read, so it cannot refuse the chunk.
      if (limit && limit_stops_before(in, i, *limit)) return {};
      return std::move(*failure);
    }
  }
  return {};
}

void RefreshTime::begin_undo(std::span<const std::optional<std::string_view>> keys, FeedUndo& undo) {
  undo = FeedUndo{};
  undo.rows_read = rows_read;
  undo.grouped = grouped;
  undo.kind = kind;
  // Numbers start at 1, so a grid whose `changed_in` is 0 never looks already saved. take_back
  // does not lower `feeds_`, so marks left by a feed taken back cannot match a later one.
  undo.feed = ++feeds_;
  undo.clocks.reserve(keys.size());
  for (const std::optional<std::string_view>& key : keys) {
    const Instant* t = last_time.find(key);
    undo.clocks.emplace_back(key, t ? std::optional<Instant>(*t) : std::nullopt);
  }
}

// The chunk must still be alive, as the keys are borrowed from it, and the saved grid pointers
// must still hold. They survive new groups because the map does not move its elements when it
// grows.
void RefreshTime::take_back(const FeedUndo& undo) noexcept {
  for (const FeedUndo::Saved& g : undo.grids) {
    g.grid->pending = g.pending;
    std::copy(undo.series.begin() + static_cast<std::ptrdiff_t>(g.first),
              undo.series.begin() + static_cast<std::ptrdiff_t>(g.first + g.grid->series.size()), g.grid->series.begin());
  }
  // A listed key may have no entry yet if storing its grids failed; erase ignores it.
  for (const std::optional<std::string_view>& key : undo.new_grids) states.erase(key);
  for (const auto& [key, t] : undo.clocks) {
    if (!t) {
      last_time.erase(key);
    } else if (Instant* held = last_time.find(key)) {
      *held = *t;
    }
  }
  rows_read = undo.rows_read;
  grouped = undo.grouped;
  kind = undo.kind;
}

bool RefreshTime::limit_stops_before(const FeedInput& in, std::size_t end,
                                     std::uint64_t limit) const {
  // With a limit of 0 apply_rows breaks before its first row.
  if (limit == 0) return true;
  // Rows [0, end) passed their checks; replay them on copies of the groups
  // they touch to count the points they complete.
  RefreshTime scratch;
  scratch.names = names;
  scratch.pair_list = pair_list;
  scratch.name_index_ = name_index_;
  scratch.pairs_of_ = pairs_of_;
  scratch.grouped = grouped;
  scratch.kind = kind;
  for (std::size_t i = 0; i < end; ++i) {
    const std::optional<std::string_view> key = in.key_at(i);
    // Each group is copied at its first row only; putting it again would just repeat the copy.
    if (scratch.last_time.find(key) == nullptr) {
      if (const Instant* t = last_time.find(key)) scratch.last_time.put(key, *t);
    }
    if (scratch.states.find(key) == nullptr) {
      if (const auto* grids = states.find(key)) scratch.states.put(key, *grids);
    }
  }
  GridPoints points;
  // With a limit of 2, a refused row 7 and points completed at rows 3 and 6, this counts 2 and the
  // refusal is dropped. With the point at row 3 alone, the refusal stands.
  scratch.apply_rows(in, end, limit, points);
  return points.size() >= limit;
}

std::size_t RefreshTime::apply_rows(const FeedInput& in, std::size_t end,
                                    std::optional<std::uint64_t> limit, GridPoints& out, FeedUndo* undo) {
  grouped = in.group != nullptr;
  out.width = width();
  std::size_t i = 0;
  for (; i < end; ++i) {
    // The limit is tested between rows, and with pairs one row can complete several points, so
    // `out` may end above it. A point at row 4 under a limit of 1 breaks at i = 5, and the 5
    // returned counts the completing row.
    if (limit && out.size() >= *limit) break;
    const auto found = name_index_.find(in.series->text(i));
    const std::optional<Instant> t = in.instant_at(i);
    if (found == name_index_.end() || !t) continue;  // refused by the checks; never here
    kind = t->index() == 0 ? ClockKind::Numeric : ClockKind::Temporal;
    const std::optional<std::string_view> key = in.key_at(i);
    if (Instant* held = last_time.find(key)) {
      *held = *t;
    } else {
      last_time.put(key, *t);
    }
    // The clock has already moved by now, as it did in check_rows, which ignores values. A null
    // therefore still holds later rows of its group to clock order, but ticks nothing and creates
    // no grids.
    if (in.value->is_null(i)) continue;
    std::vector<GridState>* grids = states.find(key);
    if (grids == nullptr) {
      std::vector<GridState> fresh;
      if (pair_list.empty()) {
        fresh.push_back(GridState::fresh(names.size()));
      } else {
        fresh.assign(pair_list.size(), GridState::fresh(2));
      }
      // A new group's grids go whole when the feed is taken back.
      if (undo != nullptr) {
        for (GridState& g : fresh) g.changed_in = undo->feed;
        // Listed before the grids are stored, so a failure in between leaves a key that erase
        // ignores rather than a group take_back does not know about.
        undo->new_grids.push_back(key);
      }
      grids = &states.put(key, std::move(fresh));
    }
    tick(*grids, found->second, in.value->values[i], i, out, undo);
  }
  return i;
}

void RefreshTime::tick(std::vector<GridState>& grids, std::size_t series, double x,
                       std::size_t row, GridPoints& out, FeedUndo* undo) const {
  // Before a grid's first change in the feed, what it was: its series
  // first, so a failure between the two leaves nothing that names them.
  auto keep = [&](GridState& g) {
    if (undo == nullptr || g.changed_in == undo->feed) return;
    // An index, not a pointer, because `undo->series` may move as it grows.
    const std::size_t first = undo->series.size();
    undo->series.insert(undo->series.end(), g.series.begin(), g.series.end());
    undo->grids.push_back({&g, g.pending, first});
    g.changed_in = undo->feed;
  };
  auto take = [&](GridState& g, std::size_t k) {
    out.grid.push_back(k);
    out.row.push_back(row);
    // `values` and `counts` grow together, so one offset serves both: the third point at width 2
    // starts at 4. The spans are taken after the resizes, which may move the storage.
    const std::size_t at = out.values.size();
    out.values.resize(at + out.width);
    out.counts.resize(at + out.width);
    g.last_values(std::span(out.values).subspan(at, out.width));
    g.take_point(out.width, std::span(out.counts).subspan(at, out.width));
  };
  if (pair_list.empty()) {
    // A restored state may hold fewer grids than it should: nothing to tick.
    if (grids.empty()) return;
    keep(grids[0]);
    if (grids[0].observe(series, x)) take(grids[0], 0);
    return;
  }
  // Ticks A, B, C over three names complete A|B at B's row, then both A|C and B|C at C's row, in
  // pair-list order.
  for (const auto& [k, position] : pairs_of_[series]) {
    // k only rises, so once it passes the grids a short restored state holds, the remaining pairs
    // are past them too.
    if (k >= grids.size()) break;
    keep(grids[k]);
    if (grids[k].observe(position, x)) take(grids[k], k);
  }
}

}  // namespace kestrune::bank::sampler
