#pragma once
// The refresh-time sampler's state file as one record: its series names and
// settings, per group the grids of series it is filling, and per group the
// clock of the last row. The sampler fills the record (its lists sorted by
// group key) and takes the bytes; this is the record and its writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bank/group/group.h"
#include "bank/group/group_key_form.h"
#include "codec/record_writer.h"
#include "codec/result.h"

namespace kestrune::bank {

inline constexpr std::string_view kRefreshFileMagic = "kestrune refresh_time";

// One series of a grid.
struct SeriesState {
  double last = 0.0;        // latest value, carried from point to point
  bool seen = false;        // a row since the grid's last point
  std::uint64_t ticks = 0;  // rows since the grid's last point
  bool operator==(const SeriesState&) const = default;
};

struct GridState {
  std::vector<SeriesState> series;
  std::uint64_t pending = 0;  // series without a row since the last point
  bool operator==(const GridState&) const = default;
};

enum class ClockKind : std::uint8_t { Numeric, Temporal };

// A clock value: a number (numeric clock) or nanoseconds (temporal clock).
struct Instant {
  enum class Kind : std::uint8_t { Number, Nanos };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::int64_t nanos = 0;
  bool operator==(const Instant&) const = default;
};

struct RefreshFile {
  std::string magic{kRefreshFileMagic};
  std::uint32_t version = 1;
  std::vector<std::string> names;
  bool pairs = false;
  bool grouped = false;
  std::optional<ClockKind> kind;  // absent until the first row settles it
  std::vector<std::pair<GroupKey, std::vector<GridState>>> states;
  std::vector<std::pair<GroupKey, Instant>> last_time;
  bool operator==(const RefreshFile&) const = default;
};

// The file's bytes, or the write failure (and no bytes).
Result<std::string> refresh_file_msgpack(const RefreshFile& file);

}  // namespace kestrune::bank

namespace kestrune::codec {

template <>
struct form::EnumWords<bank::ClockKind> {
  static constexpr std::array<std::string_view, 2> words{"Numeric", "Temporal"};
};

namespace refresh_form {
// {"Number": float} or {"Nanos": signed nanoseconds}.
struct InstantForm {
  using type = bank::Instant;
  template <class W>
  static void write(W& w, const bank::Instant& t) {
    w.begin_map(1);
    if (t.kind == bank::Instant::Kind::Number) {
      w.key("Number");
      w.f64_value(t.number);
    } else {
      w.key("Nanos");
      w.i64_value(t.nanos);
    }
    w.end_map();
  }
};
}  // namespace refresh_form

template <>
struct RecordTraits<bank::SeriesState> {
  using R = bank::SeriesState;
  static constexpr std::string_view name = "struct SeriesState";
  static constexpr auto fields = std::tuple{required_field<form::F64>(&R::last, "last"),
                                            required_field<form::Bool>(&R::seen, "seen"),
                                            required_field<form::U64>(&R::ticks, "ticks")};
};

template <>
struct RecordTraits<bank::GridState> {
  using R = bank::GridState;
  static constexpr std::string_view name = "struct GridState";
  static constexpr auto fields = std::tuple{
      required_field<form::Vec<form::Record<bank::SeriesState>>>(&R::series, "series"),
      required_field<form::U64>(&R::pending, "pending")};
};

template <>
struct RecordTraits<bank::RefreshFile> {
  using R = bank::RefreshFile;
  using Key = bank::GroupKeyForm;
  static constexpr std::string_view name = "struct RefreshFile";
  static constexpr auto fields = std::tuple{
      required_field<form::Str>(&R::magic, "magic"),
      required_field<form::U32>(&R::version, "version"),
      required_field<form::Vec<form::Str>>(&R::names, "names"),
      required_field<form::Bool>(&R::pairs, "pairs"),
      required_field<form::Bool>(&R::grouped, "grouped"),
      optional_field<form::Word<bank::ClockKind>>(&R::kind, "kind"),
      required_field<form::Vec<form::Pair<Key, form::Vec<form::Record<bank::GridState>>>>>(&R::states, "states"),
      required_field<form::Vec<form::Pair<Key, refresh_form::InstantForm>>>(&R::last_time, "last_time")};
};

}  // namespace kestrune::codec
