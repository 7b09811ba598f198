/*
 * Plain linear searches over spec and summary data that stop at the first hit. The column check
 * tests each column's counts and moments against the number of rows fed.
 */
#include "bank/run/bank_checks.h"

#include <algorithm>
#include <cmath>

namespace kestrune::bank::run {

bool stats_contain_any(std::span<const std::string> stats, std::initializer_list<std::string_view> names) {
  return std::any_of(stats.begin(), stats.end(), [&](const std::string& s) {
    return std::find(names.begin(), names.end(), std::string_view(s)) != names.end();
  });
}

const spec::Target* find_self_relative_target(std::span<const spec::Target> targets) {
  for (const spec::Target& t : targets)
    if (t.relative_to && *t.relative_to == t.column) return &t;
  return nullptr;
}

namespace {

bool consistent(const stream::ColumnStats& c, std::uint64_t rows_fed) {
  // Summed wide, so that counts near the top of the range cannot wrap into a match.
  if (static_cast<unsigned __int128>(c.count) + c.nulls != rows_fed) return false;
  if (!std::isfinite(c.mean) || !std::isfinite(c.m2)) return false;
  // An empty column must still hold its zero start values; its min and max are not looked at.
  if (c.count == 0) return c.mean == 0.0 && c.m2 == 0.0;
  if (!std::isfinite(c.min) || !std::isfinite(c.max)) return false;
  if (!(c.min <= c.mean && c.mean <= c.max)) return false;
  // A single value has no spread: one row of 5 gives min = mean = max = 5 and m2 = 0.
  if (c.count == 1) return c.m2 == 0.0 && c.min == c.max;
  return true;
}

}  // namespace

// Returns the position rather than a flag, so the caller can name the column.
std::optional<std::size_t> check_column_stats(std::span<const stream::ColumnStats> columns, std::uint64_t rows_fed) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (!consistent(columns[i], rows_fed)) return i;
  return std::nullopt;
}

}  // namespace kestrune::bank::run
