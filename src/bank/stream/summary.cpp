#include "bank/stream/summary.h"

#include <fmt/format.h>

#include <cmath>

#include "bank/run/bank_checks.h"
#include "codec/unicode.h"

namespace kestrune::bank {

namespace {

// `inv` is 1 / (count after this value), computed once per row for the
// columns without nulls.
void add_value(ColumnStats& c, double v, std::uint64_t rows_fed, double inv_rows) {
  if (!is_valid_value(v)) {
    ++c.nulls;
    return;
  }
  ++c.count;
  const double inv = c.count == rows_fed ? inv_rows : 1.0 / static_cast<double>(c.count);
  const double delta = v - c.mean;
  c.mean += inv * delta;
  c.m2 += (v - c.mean) * delta;
  if (v < c.min) c.min = v;
  if (v > c.max) c.max = v;
}

}  // namespace

DataSummary fresh_summary(const spec::Spec& spec) {
  DataSummary s;
  s.columns.assign(spec.features.size() + spec.targets.size() + (spec.weight ? 1 : 0), ColumnStats{});
  return s;
}

void summary_add_row(DataSummary& s, const ChunkColumns& cols, const RowEvent& ev,
                     std::size_t n_features, std::size_t n_targets) {
  const std::size_t p = ev.x_row;
  ++s.rows_fed;
  const double inv_rows = 1.0 / static_cast<double>(s.rows_fed);
  std::size_t at = 0;
  const std::span<const double> x = cols.feature_row(p);
  for (std::size_t j = 0; j < n_features && at < s.columns.size(); ++j, ++at)
    add_value(s.columns[at], j < x.size() ? x[j] : std::nan(""), s.rows_fed, inv_rows);
  bool some_target = false;
  for (std::size_t t = 0; t < n_targets && at < s.columns.size(); ++t, ++at) {
    const double v = t < cols.targets.size() ? cols.targets[t][p] : std::nan("");
    some_target = some_target || is_valid_value(v);
    add_value(s.columns[at], v, s.rows_fed, inv_rows);
  }
  if (cols.weights && at < s.columns.size()) add_value(s.columns[at], (*cols.weights)[p], s.rows_fed, inv_rows);
  if (cols.clock) {
    const core::ClockInstant c = cols.clock->at(p);
    const double v = c.kind == core::ClockInstant::Kind::Ns ? core::ns_to_clock_units(c.ns) : c.f64;
    if (!s.clock_min || v < *s.clock_min) s.clock_min = v;
    if (!s.clock_max || v > *s.clock_max) s.clock_max = v;
  }
  s.session_changes += ev.clock_break;
  s.clock_backwards += ev.clock_back;
  s.resets += ev.reset;
  if (ev.has_row) {
    s.weight_sum += ev.w;
    if (ev.w == 0.0)
      ++s.rows_zero_weight;
    else if (n_targets == 0 || some_target)
      ++s.rows_learned;
  }
}

Status check_data_summary(const DataSummary& s, const spec::Spec& spec, std::uint64_t rows_seen) {
  auto fail = [&spec](const std::string& why) {
    return Error::compute(fmt::format("saved data summary of spec {} is not its spec's ({})",
                                      unicode::quoted(spec.name), why));
  };
  const std::size_t expected = spec.features.size() + spec.targets.size() + (spec.weight ? 1 : 0);
  if (s.columns.size() != expected)
    return fail(fmt::format("{} columns where the spec has {}", s.columns.size(), expected));
  if (s.rows_fed < rows_seen) return fail("fewer rows fed than processed");
  if (static_cast<unsigned __int128>(s.rows_learned) + s.rows_zero_weight > rows_seen)
    return fail("more rows learned than processed");
  if (!(s.weight_sum == 0.0 || (std::isfinite(s.weight_sum) && s.weight_sum > 0.0)))
    return fail("weight sum is not a finite non-negative number");
  const bool no_range = !s.clock_min && !s.clock_max;
  const bool range = s.clock_min && s.clock_max && std::isfinite(*s.clock_min) &&
                     std::isfinite(*s.clock_max) && *s.clock_min <= *s.clock_max;
  if (!no_range && !range) return fail("clock range is not a range");
  if (s.session_changes > s.rows_fed || s.clock_backwards > s.rows_fed || s.resets > s.rows_fed)
    return fail("more events than rows");
  if (const auto i = check_column_stats(s.columns, s.rows_fed))
    return fail(fmt::format("column {}'s statistics do not add up", *i));
  return {};
}

}  // namespace kestrune::bank
