#include "bank/stream/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "bank/run/bank_checks.h"
#include "bank/stream/row_bound.h"
#include "bank/tuning.h"
#include "codec/unicode.h"
#include "core/kernels/lanes2.h"
#include "core/kernels/thread_scratch.h"

namespace kestrune::bank::stream {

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

// Where a summarised column's value of chunk row p lies: base[p * stride].
struct ColumnAt {
  const double* base = nullptr;
  std::size_t stride = 1;
  double at(std::size_t p) const { return base[p * stride]; }
};

// Where each column of a pass lies, kept per thread so that a block's pass
// allocates nothing once warm.
struct ColumnsAt {
  std::vector<ColumnAt> v;
};

// add_value for G columns over k consecutive chunk rows from row p0, all
// valid, with the running values in registers: per column the same
// operations in the same row order.
// pass_columns with the first 2 * (G / 2) columns adjacent (column j at
// base[j], rows `stride` apart), two columns to a lane pair; an odd last
// column runs beside them on its own. Each lane takes its column's
// operations in row order, as the scalar pass does.
template <std::size_t G>
void pass_column_pairs(ColumnStats* c, const ColumnAt* at, std::size_t p0, const double* inv,
                       std::size_t k) {
  using core::lanes2::V2;
  constexpr std::size_t P = G / 2;
  constexpr bool odd = G % 2 == 1;
  const std::size_t stride = at[0].stride;
  const double* row = at[0].base + p0 * stride;
  V2 mean[P], m2[P], lo[P], hi[P];
  for (std::size_t q = 0; q < P; ++q) {
    const ColumnStats& a = c[2 * q];
    const ColumnStats& b = c[2 * q + 1];
    mean[q] = V2{a.mean, b.mean};
    m2[q] = V2{a.m2, b.m2};
    lo[q] = V2{a.min, b.min};
    hi[q] = V2{a.max, b.max};
  }
  // The odd column's running values (unused when G is even).
  ColumnStats& last = c[G - 1];
  double lmean = last.mean, lm2 = last.m2, llo = last.min, lhi = last.max;
  const std::size_t lstride = at[G - 1].stride;
  const double* lptr = at[G - 1].base + p0 * lstride;
  for (std::size_t i = 0; i < k; ++i) {
    const V2 f = {inv[i], inv[i]};
#pragma GCC unroll 5
    for (std::size_t q = 0; q < P; ++q) {
      const V2 x = core::lanes2::load2(row + 2 * q);
      const V2 delta = x - mean[q];
      mean[q] = mean[q] + f * delta;
      m2[q] = m2[q] + (x - mean[q]) * delta;
      lo[q] = x < lo[q] ? x : lo[q];
      hi[q] = x > hi[q] ? x : hi[q];
    }
    row += stride;
    if constexpr (odd) {
      const double x = *lptr;
      lptr += lstride;
      const double delta = x - lmean;
      lmean = lmean + inv[i] * delta;
      lm2 = lm2 + (x - lmean) * delta;
      llo = x < llo ? x : llo;
      lhi = x > lhi ? x : lhi;
    }
  }
  for (std::size_t q = 0; q < P; ++q) {
    for (std::size_t l = 0; l < 2; ++l) {
      ColumnStats& o = c[2 * q + l];
      o.mean = mean[q][l];
      o.m2 = m2[q][l];
      o.min = lo[q][l];
      o.max = hi[q][l];
    }
  }
  if constexpr (odd) {
    last.mean = lmean;
    last.m2 = lm2;
    last.min = llo;
    last.max = lhi;
  }
}

template <std::size_t G>
void pass_columns(ColumnStats* c, const ColumnAt* at, std::size_t p0, const double* inv, std::size_t k) {
  if constexpr (G >= 2) {
    bool adjacent = true;
    for (std::size_t j = 1; j < G - G % 2; ++j)
      adjacent = adjacent && at[j].stride == at[0].stride && at[j].base == at[0].base + j;
    if (adjacent) return pass_column_pairs<G>(c, at, p0, inv, k);
  }
  double mean[G], m2[G], lo[G], hi[G];
  const double* ptr[G];
  std::size_t stride[G];
  for (std::size_t j = 0; j < G; ++j) {
    mean[j] = c[j].mean;
    m2[j] = c[j].m2;
    lo[j] = c[j].min;
    hi[j] = c[j].max;
    ptr[j] = at[j].base + p0 * at[j].stride;
    stride[j] = at[j].stride;
  }
  for (std::size_t i = 0; i < k; ++i) {
    const double f = inv[i];
#pragma GCC unroll 10
    for (std::size_t j = 0; j < G; ++j) {
      const double x = *ptr[j];
      ptr[j] += stride[j];
      const double delta = x - mean[j];
      mean[j] = mean[j] + f * delta;
      m2[j] = m2[j] + (x - mean[j]) * delta;
      lo[j] = x < lo[j] ? x : lo[j];
      hi[j] = x > hi[j] ? x : hi[j];
    }
  }
  for (std::size_t j = 0; j < G; ++j) {
    c[j].mean = mean[j];
    c[j].m2 = m2[j];
    c[j].min = lo[j];
    c[j].max = hi[j];
  }
}

void pass_width(std::size_t n, ColumnStats* c, const ColumnAt* at, std::size_t p0, const double* inv,
                std::size_t k) {
  switch (n) {
    case 0: return;
    case 1: return pass_columns<1>(c, at, p0, inv, k);
    case 2: return pass_columns<2>(c, at, p0, inv, k);
    case 3: return pass_columns<3>(c, at, p0, inv, k);
    case 4: return pass_columns<4>(c, at, p0, inv, k);
    case 5: return pass_columns<5>(c, at, p0, inv, k);
    case 6: return pass_columns<6>(c, at, p0, inv, k);
    case 7: return pass_columns<7>(c, at, p0, inv, k);
    case 8: return pass_columns<8>(c, at, p0, inv, k);
    case 9: return pass_columns<9>(c, at, p0, inv, k);
    default: return pass_columns<10>(c, at, p0, inv, k);
  }
}

// While every column has had a value on every row (its count is the row
// count), the leading rows of `events` whose values are all valid update
// every column alike: each column takes them in one pass, its running values
// in registers, in row order, so the bits are those of adding row by row.
// Returns the number of events covered.
std::size_t add_leading_valid_rows(ColumnStats* cols_out, std::size_t nc, std::size_t nf,
                                   std::span<const ColumnAt> at, std::span<const RowEvent> events,
                                   std::uint64_t rows_fed) {
  // Stretches of rows small enough to stay in cache from the check to the
  // passes; 1 / row count at each row of a stretch.
  double inv[kColumnPassStretch];
  // The leading events on consecutive chunk rows, all values valid (a
  // released pending row ends the run as any other gap does).
  const std::size_t p0 = events.empty() ? 0 : events[0].x_row;
  std::size_t done = 0;
  bool stop = false;
  while (!stop && done < events.size()) {
    std::size_t k = 0;
    for (; k < kColumnPassStretch && done + k < events.size(); ++k) {
      const std::size_t e = done + k;
      const RowEvent& ev = events[e];
      if (ev.pending != kNoIndex || ev.x_row != p0 + e) break;
      // is_valid_value without a branch per column (the bound rules out inf and NaN).
      bool all_valid = true;
      if (nf > 0) {
        const double* const x = at[0].base + ev.x_row * at[0].stride;
        all_valid = row_within_bound(x, nf);
      }
      for (std::size_t j = nf; j < nc; ++j) all_valid &= std::fabs(at[j].at(ev.x_row)) <= 1e100;
      if (!all_valid) break;
      inv[k] = 1.0 / static_cast<double>(rows_fed + e + 1);
    }
    stop = k < kColumnPassStretch;
    if (k == 0) break;
    // Passes of up to 10 columns: one pass for the common widths (each pass
    // waits on its columns' chains once per row).
    std::size_t j = 0;
    for (; nc - j > 10; j += 8) pass_columns<8>(cols_out + j, at.data() + j, p0 + done, inv, k);
    pass_width(nc - j, cols_out + j, at.data() + j, p0 + done, inv, k);
    done += k;
    for (std::size_t q = 0; q < nc; ++q) cols_out[q].count = rows_fed + done;
  }
  return done;
}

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
  // The column pass takes the leading rows while every column has a value on
  // every row; a column the chunk does not give has none.
  const std::size_t nc = nf + nt + (wcol ? 1 : 0);
  bool full = events.size() >= kColumnPassFrom && nf <= x_width && nt <= nt_given;
  for (std::size_t j = 0; j < nc && full; ++j) full = fcols[j].count == rows_fed;
  std::size_t covered = 0;
  if (full) {
    std::vector<ColumnAt>& at = core::thread_scratch<ColumnsAt>().v;
    at.clear();
    for (std::size_t j = 0; j < nf; ++j) at.push_back({cols.features.data() + j, x_width});
    for (std::size_t t = 0; t < nt; ++t) at.push_back({cols.targets[t].data(), 1});
    if (wcol) at.push_back({cols.weights->data(), 1});
    covered = add_leading_valid_rows(fcols, nc, nf, at, events, rows_fed);
  }
  for (std::size_t e = 0; e < events.size(); ++e) {
    const RowEvent& ev = events[e];
    if (skip_pending && ev.pending != kNoIndex) continue;
    const std::size_t p = ev.x_row;
    ++rows_fed;
    bool some_target = false;
    if (e < covered) {
      some_target = nt > 0;
    } else {
      const double inv_rows = 1.0 / static_cast<double>(rows_fed);
      const double* const x = cols.feature_row(p).data();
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
  if (const auto i = run::check_column_stats(s.columns, s.rows_fed))
    return fail(fmt::format("column {}'s statistics do not add up", *i));
  return {};
}

}  // namespace kestrune::bank::stream
