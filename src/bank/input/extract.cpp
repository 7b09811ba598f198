/*
 * Turns the columns of an input chunk into typed readings for a list of specs, after refusing
 * specs whose settings do not fit the column dtypes. Two scans walk each spec: one yields role
 * words for error messages, the other yields how each column must be read, and extraction joins
 * them by column name. The group and clock checks run over the whole list before the first reading
 * is built, so a refused bank costs no column decoding. Columns absent from the frame are passed
 * over here and simply get no reading. Readings are shared through pointers, and the finished
 * table indexes them by column name.
 */
#include "bank/input/extract.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "codec/unicode.h"
#include "spec/check/spec_check.h"
#include "spec/clock/clock_lengths.h"
#include "spec/kinds/detectors_options.h"
#include "spec/kinds/kind_tag.h"

namespace kestrune::bank::input {

namespace {

using unicode::quoted;

// How a spec wants a column read, before its dtype is known. Key is settled later: an integer
// column gives an integer key and other dtypes give text.
enum class Mode : std::uint8_t { NumberOrClock, Text, Key };

struct Need {
  std::string name;
  Mode mode;
};

// The spec and role that first mention a column; refusals name them, so the message does not
// depend on which need is being built.
struct FirstReader {
  std::string spec;
  std::string role;
};

// Targets of this model are labels: they are read as text and do not count as numeric uses.
bool is_ew_class(const spec::Spec& s) { return s.model.tag() == spec::ModelKindTag::ew_class; }

// The role words of a spec in scan order, as (column, role) pairs.
template <class F>
void scan_roles(const spec::Spec& s, F&& f) {
  for (const std::string& c : s.features) f(c, "feature");
  for (const spec::Target& t : s.targets) {
    f(t.column, is_ew_class(s) ? "label" : "target");
    if (t.relative_to) f(*t.relative_to, "relative_to");
  }
  if (s.clock) f(*s.clock, "clock");
  if (s.weight) f(*s.weight, "weight");
  if (s.session) f(*s.session, "session");
  if (s.group) f(*s.group, "group");
}

// Yields each column the spec reads with its mode. Every column passed here must also come out of
// scan_roles, because extraction looks up the first reader with at(), which throws on a missing
// name.
template <class F>
void scan_needs(const spec::Spec& s, F&& f) {
  for (const std::string& c : s.features) f(c, Mode::NumberOrClock);
  // The targets of a comparison spec are not input columns, so asking for a reading of them would
  // be wrong.
  if (!is_comparison_spec(s)) {
    for (const spec::Target& t : s.targets) {
      f(t.column, is_ew_class(s) ? Mode::Text : Mode::NumberOrClock);
      if (t.relative_to) f(*t.relative_to, Mode::NumberOrClock);
    }
  }
  if (s.clock) f(*s.clock, Mode::NumberOrClock);
  if (s.weight) f(*s.weight, Mode::NumberOrClock);
  if (s.session) f(*s.session, Mode::Text);
  if (s.group) f(*s.group, Mode::Key);
}

// Collects the distinct (name, mode) pairs in order of first mention, which later fixes the build
// order of the readings. A name can appear more than once: a column that is a session in one spec
// and a group in another gives a Text need and a Key need.
std::vector<Need> reading_needs(spec::SpecList specs) {
  std::vector<Need> needs;
  std::set<std::pair<std::string, Mode>> seen;
  for (const spec::Spec& s : specs) {
    scan_needs(s, [&](const std::string& name, Mode mode) {
      if (seen.emplace(name, mode).second) needs.push_back({name, mode});
    });
  }
  return needs;
}

bool orderable_group_dtype(arrow::TypeId id) {
  return arrow::is_integer(id) || id == arrow::TypeId::String || id == arrow::TypeId::Categorical;
}

// The smallest step of a temporal clock, in seconds, and its word.
std::pair<double, std::string_view> smallest_step(const arrow::ArrowType& t) {
  // A Date counts whole days, so its step is returned before the time unit is looked at.
  if (t.id == arrow::TypeId::Date) return {86400.0, "a day"};
  switch (t.unit) {
    case arrow::TimeUnit::Nano: return {1e-9, "a nanosecond"};
    case arrow::TimeUnit::Micro: return {1e-6, "a microsecond"};
    case arrow::TimeUnit::Milli: return {1e-3, "a millisecond"};
    case arrow::TimeUnit::Second: return {1.0, "a second"};
    case arrow::TimeUnit::Day: return {86400.0, "a day"};
  }
  return {1e-9, "a nanosecond"};
}

// The first numeric use of `column` by any spec, in spec order: (spec, use).
std::optional<std::pair<const spec::Spec*, std::string_view>> numeric_use(
    spec::SpecList specs, const std::string& column) {
  for (const spec::Spec& t : specs) {
    // Within one spec the tests run feature, weight, target, relative_to, so a column that is both
    // weight and feature is reported as a feature.
    if (std::find(t.features.begin(), t.features.end(), column) != t.features.end()) {
      return std::make_pair(&t, std::string_view("a feature"));
    }
    if (t.weight && *t.weight == column) return std::make_pair(&t, std::string_view("a weight"));
    // Class labels are read as text and comparison targets are not read from the input, so neither
    // is a numeric use.
    if (!is_ew_class(t) && !is_comparison_spec(t)) {
      for (const spec::Target& g : t.targets) {
        if (g.column == column) return std::make_pair(&t, std::string_view("a target"));
      }
    }
    for (const spec::Target& g : t.targets) {
      if (g.relative_to && *g.relative_to == column) {
        return std::make_pair(&t, std::string_view("a relative_to reference"));
      }
    }
  }
  return std::nullopt;
}

// Checks the clock settings of one spec against its clock's dtype: a temporal clock needs
// durations, and any other clock refuses them. The list of all specs is needed as well, because
// another spec may use the same column as a number.
Status check_clock_against_dtype(spec::SpecList specs, const spec::Spec& s,
                                 const arrow::ArrowColumn& clock) {
  const std::string qs = quoted(s.name);
  const std::string qc = quoted(clock.name);
  const std::string dtype = arrow::dtype_name(clock.type);
  KS_ASSIGN(const spec::ClockUnits units, spec::check_clock_units(s));

  if (arrow::is_temporal_clock(clock.type.id)) {
    if (units.kind == spec::ClockUnits::Kind::Numbers) {
      // These two are rates, so rewriting the same setting as a duration is impossible; the
      // message points to the half-life setting instead.
      if (units.setting == "lam" || units.setting == "q") {
        return Error::compute(fmt::format(
            "spec {}: clock column {} has dtype {}, a temporal clock, but {} is a rate per clock unit, "
            "which has no duration form; leave it out and give {} as a duration, e.g. "
            "pl.duration(minutes=10), timedelta(minutes=10) or \"10m\"; or cast the clock to the unit "
            "you mean, e.g. pl.col({}).dt.epoch(\"s\").cast(pl.Float64), and use that column.",
            qs, qc, dtype, units.setting, units.setting == "lam" ? "halflife" : "coef_halflife", qc));
      }
      return Error::compute(fmt::format(
          "spec {}: clock column {} has dtype {}, a temporal clock, but {} is a plain number, which it "
          "cannot read: a number has no unit, and the column's own (e.g. epoch microseconds) would "
          "silently become it. Give {} and the other clock parameters as durations, e.g. "
          "pl.duration(minutes=10), timedelta(minutes=10) or \"10m\"; or cast the clock to the unit you "
          "mean, e.g. pl.col({}).dt.epoch(\"s\").cast(pl.Float64), and use that column.",
          qs, qc, dtype, units.setting, units.setting, qc));
    }
    const auto [step, step_word] = smallest_step(clock.type);
    // Refuses a positive duration finer than the clock can resolve. On a millisecond clock a
    // max_dclock of 500 microseconds is 0.0005 s, below the 0.001 s step, so each forward step
    // would hit the cap. Exactly one step passes, and so does zero.
    for (const spec::ClockParam& p : spec::clock_param_list(s)) {
      // A plain number has no unit to compare with a step in seconds.
      if (p.value.is_number()) continue;
      const double secs = spec::as_f64(p.value);
      if (!(secs > 0.0 && secs < step)) continue;
      std::string_view reason;
      if (p.name == "max_dclock") {
        reason = "every step would be capped to it, so the clock would count rows rather than measure time";
      } else if (p.name == "min_backwards_jump") {
        reason = "no step back could be as small, so every one would start the model over, which 0 says directly";
      } else {
        continue;
      }
      return Error::compute(fmt::format(
          "spec {}: {} is {}, less than {}, the smallest step clock column {} ({}) can take: {}", qs,
          p.name, spec::fmt_clock_amount(p.value), step_word, qc, dtype, reason));
    }
    // Looks through the whole bank, not just this spec: a name gets a single NumberOrClock need,
    // and for a temporal clock that need becomes clock instants, leaving no number reading for the
    // other user.
    if (auto use = numeric_use(specs, clock.name)) {
      return Error::compute(fmt::format(
          "spec {}: column {} has dtype {}, and {} reads it as {}, which must be numeric; a temporal "
          "column can only be a clock (cast it for the other role, e.g. "
          "pl.col({}).dt.epoch(\"s\").cast(pl.Float64))",
          quoted(use->first->name), qc, dtype, use->first->name, use->second, qc));
    }
    return {};
  }
  if (clock.type.id == arrow::TypeId::Time) {
    return Error::compute(fmt::format(
        "spec {}: clock column {} is a time of day, which starts again at midnight, so it cannot be a "
        "clock; combine it with its date into a Datetime, e.g. pl.col(\"date\").dt.combine(pl.col({}))",
        qs, qc, qc));
  }
  // Reached only for clocks that are neither temporal nor a time of day.
  if (units.kind == spec::ClockUnits::Kind::Durations) {
    return Error::compute(fmt::format(
        "spec {}: {} is a duration, but clock column {} has dtype {}, which has no unit to measure it "
        "in. Use a temporal clock -- a Datetime, Date or Duration column, e.g. pl.from_epoch({}, "
        "time_unit=\"s\") -- or give {} as a number of the clock's own units.",
        qs, units.setting, qc, dtype, qc, units.setting));
  }
  return {};
}

}  // namespace

// With only one of the two sides set the spec is an ordinary one, and its targets are read from
// the input.
bool is_comparison_spec(const spec::Spec& s) {
  const auto* o = s.model.get_if<spec::SeqTestOptions>();
  return o != nullptr && o->a.has_value() && o->b.has_value();
}

ChunkColumns ChunkColumns::make(std::vector<std::string> names, std::vector<ReadColumn> columns,
                                std::size_t height, std::uint64_t row_base) {
  ChunkColumns c;
  c.names = std::move(names);
  c.columns = std::move(columns);
  c.height = height;
  c.row_base = row_base;
  // Reads c.columns because the parameter has been moved from. A name with two readings keeps both
  // positions in build order: an integer column used as session and as group may map to 0 and 1.
  for (std::size_t i = 0; i < c.columns.size(); ++i) c.index[c.columns[i].name].push_back(i);
  return c;
}

// The span points into the table's own index, so it must not outlive the table.
std::span<const std::size_t> ChunkColumns::positions(std::string_view name) const {
  auto it = index.find(name);
  if (it == index.end()) return {};
  return it->second;
}

// Tells a column the input lacks from one that is present but that no spec reads, for which
// positions is also empty.
bool ChunkColumns::input_has(std::string_view name) const {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Must choose text by the same rule as extraction, where a Key need on an integer column stays an
// integer and needs no text.
std::vector<std::string> host_text_columns(const arrow::ArrowFrame& frame, spec::SpecList specs) {
  std::set<std::string> wanted;
  for (const Need& n : reading_needs(specs)) {
    const arrow::ArrowColumn* col = frame.find(n.name);
    if (col == nullptr) continue;
    const bool text = n.mode == Mode::Text || (n.mode == Mode::Key && !arrow::is_integer(col->type.id));
    if (text && !arrow::engine_writes_text(col->type.id)) wanted.insert(n.name);
  }
  std::vector<std::string> out;
  // A second pass over the frame restores frame order, which the sorted set has lost.
  for (const arrow::ArrowColumn& c : frame.columns) {
    if (wanted.count(c.name) != 0) out.push_back(c.name);
  }
  return out;
}

Result<ChunkColumns> extract_columns(const arrow::ArrowFrame& frame, spec::SpecList specs,
                                     std::uint64_t row_base, pool::Pool& pool) {
  // 1. Names.
  std::vector<std::string> names = frame.names();

  // 2. Ordered group keys.
  for (const spec::Spec& s : specs) {
    // Only specs that close groups monotonically need an order on the key; other specs may group
    // by any dtype that can become text.
    if (!spec::closes_monotone(s) || !s.group) continue;
    const arrow::ArrowColumn* col = frame.find(*s.group);
    if (col == nullptr) continue;
    if (!orderable_group_dtype(col->type.id)) {
      return Error::compute(fmt::format(
          "spec {}: group_close = \"monotone\" needs a group column it can order, and {} is {}; use an "
          "integer, String or Categorical key (a float or a temporal column can be cast to one)",
          quoted(s.name), quoted(col->name), arrow::dtype_name(col->type)));
    }
  }

  // 3. Clock settings against the clock's dtype.
  for (const spec::Spec& s : specs) {
    if (!s.clock) continue;
    const arrow::ArrowColumn* col = frame.find(*s.clock);
    if (col == nullptr) continue;
    KS_TRY(check_clock_against_dtype(specs, s, *col));
  }

  // 4. First readers.
  std::unordered_map<std::string, FirstReader, core::KeyedTextHash, std::equal_to<>> first;
  for (const spec::Spec& s : specs) {
    scan_roles(s, [&](const std::string& column, std::string_view role) {
      // try_emplace keeps the earliest entry, so later mentions of the column leave the first
      // reader in place.
      first.try_emplace(column, FirstReader{s.name, std::string(role)});
    });
  }
  std::set<std::string> clock_columns;
  for (const spec::Spec& s : specs) {
    if (s.clock) clock_columns.insert(*s.clock);
  }

  // 5 and 6. Reading needs, and one reading per (name, word).
  std::vector<ReadColumn> columns;
  // Keyed by reading word rather than mode, since different modes can lead to the same reading.
  std::set<std::pair<std::string, std::string_view>> built;
  for (const Need& need : reading_needs(specs)) {
    const arrow::ArrowColumn* col = frame.find(need.name);
    if (col == nullptr) continue;
    const arrow::TypeId id = col->type.id;
    const FirstReader& reader = first.at(need.name);

    // A temporal column that no spec uses as a clock skips this branch and meets the numeric dtype
    // check below.
    if (need.mode == Mode::NumberOrClock && (arrow::is_temporal_clock(id) || id == arrow::TypeId::Time) &&
        clock_columns.count(need.name) != 0) {
      KS_ASSIGN(ClockInstants instants, read_clock_instants(*col, row_base));
      auto reading = std::make_shared<ColumnReading>();
      reading->value.emplace<ClockInstants>(std::move(instants));
      columns.push_back({need.name, std::move(reading)});
      built.emplace(need.name, reading_word(ColumnReading::Kind::TemporalClock));
      continue;
    }

    std::string_view word;
    switch (need.mode) {
      case Mode::NumberOrClock: word = reading_word(ColumnReading::Kind::Number); break;
      case Mode::Text: word = reading_word(ColumnReading::Kind::Text); break;
      case Mode::Key:
        word = arrow::is_integer(id) ? reading_word(ColumnReading::Kind::IntKey) : reading_word(ColumnReading::Kind::Text);
        break;
    }
    // On a String column the Text and Key needs both have the text word, so the second is dropped
    // and both users share one reading. On an integer column the words differ and two readings are
    // built.
    if (!built.emplace(need.name, word).second) continue;

    auto reading = std::make_shared<ColumnReading>();
    if (need.mode == Mode::NumberOrClock) {
      if (!arrow::reads_as_number(id)) {
        return Error::compute(fmt::format(
            "spec {}: {} column {} has dtype {}; it must be numeric (cast it, e.g. pl.col({}).cast(pl.Float64))",
            quoted(reader.spec), reader.role, quoted(col->name), arrow::dtype_name(col->type), quoted(col->name)));
      }
      reading->value.emplace<NumberReading>(read_number(*col));
    } else if (need.mode == Mode::Key && arrow::is_integer(id)) {
      // Only the 64-bit and 128-bit unsigned keys take the unsigned reader; narrower unsigned
      // types such as UInt32 go through the signed one. Both are filed under the same integer key
      // word.
      if (id == arrow::TypeId::UInt64 || id == arrow::TypeId::UInt128) {
        reading->value.emplace<UIntKeyReading>(read_uint_key(*col, pool));
      } else {
        reading->value.emplace<IntKeyReading>(read_int_key(*col, pool));
      }
    } else {
      // Serves Text needs of any dtype, integers included, and Key needs on non-integer columns. A
      // column that cannot become text ends the extraction with an error naming its first reader.
      KS_ASSIGN(*reading, check_key_dtype(frame, *col, reader.spec, reader.role));
    }
    columns.push_back({need.name, std::move(reading)});
  }

  // 7.
  return ChunkColumns::make(std::move(names), std::move(columns), static_cast<std::size_t>(frame.height), row_base);
}

}  // namespace kestrune::bank::input
