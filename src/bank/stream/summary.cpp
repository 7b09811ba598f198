#include "bank/stream/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "bank/run/bank_checks.h"
#include "codec/unicode.h"

namespace kestrune::bank {

namespace {

// `inv` is 1 / (count after this value), computed once per row for the
// columns without nulls.
[[gnu::always_inline]] inline void add_value(ColumnStats& c, double v, std::uint64_t rows_fed,
                                             double inv_rows) {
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

namespace {

// Blocks from this many rows take the column pass.
constexpr std::size_t kColumnPassFrom = 16;

// The running values of every column, one array each, for blocks whose
// columns have had a value on every row.
struct ColumnPass {
  std::vector<double> v, mean, m2, min, max;

  void load(const ColumnStats* c, std::size_t n) {
    v.resize(n);
    mean.resize(n);
    m2.resize(n);
    min.resize(n);
    max.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      mean[j] = c[j].mean;
      m2[j] = c[j].m2;
      min[j] = c[j].min;
      max[j] = c[j].max;
    }
  }
  // Every column's count becomes `count` (no column has a null so far).
  void store(ColumnStats* c, std::size_t n, std::uint64_t count) const {
    for (std::size_t j = 0; j < n; ++j) {
      c[j].count = count;
      c[j].mean = mean[j];
      c[j].m2 = m2[j];
      c[j].min = min[j];
      c[j].max = max[j];
    }
  }
  // add_value for each column of the row in v, all valid; inv = 1 / (row count).
  void add_row(std::size_t n, double inv) {
    double* __restrict pm = mean.data();
    double* __restrict p2 = m2.data();
    double* __restrict lo = min.data();
    double* __restrict hi = max.data();
    const double* __restrict x = v.data();
    for (std::size_t j = 0; j < n; ++j) {
      const double delta = x[j] - pm[j];
      pm[j] = pm[j] + inv * delta;
      p2[j] = p2[j] + (x[j] - pm[j]) * delta;
      lo[j] = x[j] < lo[j] ? x[j] : lo[j];
      hi[j] = x[j] > hi[j] ? x[j] : hi[j];
    }
  }
};

// Kept per thread: a block's pass allocates nothing once warm.
thread_local ColumnPass column_pass;

// The rows of `events` in order (skipping the released pending rows when
// `skip_pending`), with what every row reads hoisted out of the loop. The
// per-column updates run in row order, so the result is the one row-by-row
// adding gives, bit for bit.
void add_rows(DataSummary& s, const ChunkColumns& cols, std::span<const RowEvent> events,
              std::size_t n_features, std::size_t n_targets, bool skip_pending) {
  const double nan = std::nan("");
  const std::size_t n_cols = s.columns.size();
  const std::size_t nf = std::min(n_features, n_cols);
  const std::size_t nt = std::min(n_targets, n_cols - nf);
  const std::size_t x_width = cols.n_features;
  ColumnStats* const fcols = s.columns.data();
  ColumnStats* const tcols = fcols + nf;
  ColumnStats* const wcol = cols.weights && nf + nt < n_cols ? fcols + nf + nt : nullptr;
  const std::size_t nt_given = std::min(nt, cols.targets.size());
  std::uint64_t rows_fed = s.rows_fed;
  std::uint64_t learned = 0, zero_weight = 0, session_changes = 0, backwards = 0, resets = 0;
  double weight_sum = s.weight_sum;
  bool has_min = s.clock_min.has_value(), has_max = s.clock_max.has_value();
  double cmin = has_min ? *s.clock_min : 0.0, cmax = has_max ? *s.clock_max : 0.0;
  // While every column has a value on every row (its count is the row
  // count), a row whose values are all valid updates all columns alike: one
  // pass over column arrays, the same operations per column as add_value.
  const std::size_t nc = nf + nt + (wcol ? 1 : 0);
  bool full = events.size() >= kColumnPassFrom;
  for (std::size_t j = 0; j < nc && full; ++j) full = fcols[j].count == rows_fed;
  ColumnPass& cp = column_pass;
  if (full) cp.load(fcols, nc);
  for (const RowEvent& ev : events) {
    if (skip_pending && ev.pending != kNoIndex) continue;
    const std::size_t p = ev.x_row;
    ++rows_fed;
    const double inv_rows = 1.0 / static_cast<double>(rows_fed);
    const double* const x = cols.feature_row(p).data();
    if (full) {
      double* const v = cp.v.data();
      for (std::size_t j = 0; j < nf; ++j) v[j] = j < x_width ? x[j] : nan;
      for (std::size_t t = 0; t < nt; ++t) v[nf + t] = t < nt_given ? cols.targets[t][p] : nan;
      if (wcol) v[nf + nt] = (*cols.weights)[p];
      // is_valid_value without a branch per column (the bound rules out inf and NaN).
      bool all_valid = true;
      for (std::size_t j = 0; j < nc; ++j) all_valid &= std::fabs(v[j]) <= 1e100;
      if (all_valid) {
        cp.add_row(nc, inv_rows);
      } else {
        // From here on row by row: the columns' counts part.
        cp.store(fcols, nc, rows_fed - 1);
        full = false;
      }
    }
    bool some_target = false;
    if (full) {
      some_target = nt > 0;
    } else {
      for (std::size_t j = 0; j < nf; ++j)
        add_value(fcols[j], j < x_width ? x[j] : nan, rows_fed, inv_rows);
      for (std::size_t t = 0; t < nt; ++t) {
        const double v = t < nt_given ? cols.targets[t][p] : nan;
        some_target = some_target || is_valid_value(v);
        add_value(tcols[t], v, rows_fed, inv_rows);
      }
      if (wcol) add_value(*wcol, (*cols.weights)[p], rows_fed, inv_rows);
    }
    if (cols.clock) {
      const core::ClockInstant c = cols.clock->at(p);
      const double v = c.kind == core::ClockInstant::Kind::Ns ? core::ns_to_clock_units(c.ns) : c.f64;
      if (!has_min || v < cmin) {
        cmin = v;
        has_min = true;
      }
      if (!has_max || v > cmax) {
        cmax = v;
        has_max = true;
      }
    }
    session_changes += ev.clock_break;
    backwards += ev.clock_back;
    resets += ev.reset;
    if (ev.has_row) {
      weight_sum += ev.w;
      if (ev.w == 0.0)
        ++zero_weight;
      else if (n_targets == 0 || some_target)
        ++learned;
    }
  }
  if (full) cp.store(fcols, nc, rows_fed);
  s.rows_fed = rows_fed;
  s.rows_learned += learned;
  s.rows_zero_weight += zero_weight;
  s.weight_sum = weight_sum;
  if (has_min) s.clock_min = cmin;
  if (has_max) s.clock_max = cmax;
  s.session_changes += session_changes;
  s.clock_backwards += backwards;
  s.resets += resets;
}

}  // namespace

void summary_add_row(DataSummary& s, const ChunkColumns& cols, const RowEvent& ev,
                     std::size_t n_features, std::size_t n_targets) {
  add_rows(s, cols, std::span(&ev, 1), n_features, n_targets, false);
}

void summary_add_block(DataSummary& s, const ChunkColumns& cols, std::span<const RowEvent> events,
                       std::size_t n_features, std::size_t n_targets) {
  add_rows(s, cols, events, n_features, n_targets, true);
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
