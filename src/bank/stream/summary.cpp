#include "bank/stream/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "bank/run/bank_checks.h"
#include "core/kernels/lanes2.h"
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

// Where a summarised column's value of chunk row p lies: base[p * stride].
struct ColumnAt {
  const double* base = nullptr;
  std::size_t stride = 1;
  double at(std::size_t p) const { return base[p * stride]; }
};

// Where each column of a pass lies, kept per thread so that a block's pass
// allocates nothing once warm.
thread_local std::vector<ColumnAt> column_at;

// add_value for G columns over k consecutive chunk rows from row p0, all
// valid, with the running values in registers: per column the same
// operations in the same row order.
template <std::size_t G>
void pass_columns(ColumnStats* c, const ColumnAt* at, std::size_t p0, const double* inv, std::size_t k) {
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

// The same for P pairs of neighbouring feature columns (columns 2q and
// 2q + 1 of `c`, values at row[2q] and row[2q + 1] of each row `stride`
// apart) and S more columns of their own: a pair takes both columns' values
// in one load and runs the two chains side by side, lane by lane.
template <std::size_t P, std::size_t S>
void pass_pairs(ColumnStats* c, const double* row0, std::size_t stride, ColumnStats* cs, const ColumnAt* at,
                std::size_t p0, const double* inv, std::size_t k) {
  using core::lanes2::V2;
  V2 mean[P + 1], m2[P + 1], lo[P + 1], hi[P + 1];  // one spare: P may be 0
  for (std::size_t q = 0; q < P; ++q) {
    mean[q] = V2{c[2 * q].mean, c[2 * q + 1].mean};
    m2[q] = V2{c[2 * q].m2, c[2 * q + 1].m2};
    lo[q] = V2{c[2 * q].min, c[2 * q + 1].min};
    hi[q] = V2{c[2 * q].max, c[2 * q + 1].max};
  }
  double smean[S + 1], sm2[S + 1], slo[S + 1], shi[S + 1];
  const double* sptr[S + 1];
  std::size_t sstride[S + 1];
  for (std::size_t j = 0; j < S; ++j) {
    smean[j] = cs[j].mean;
    sm2[j] = cs[j].m2;
    slo[j] = cs[j].min;
    shi[j] = cs[j].max;
    sptr[j] = at[j].base + p0 * at[j].stride;
    sstride[j] = at[j].stride;
  }
  const double* row = row0 + p0 * stride;
  for (std::size_t i = 0; i < k; ++i, row += stride) {
    const double f = inv[i];
    const V2 f2 = {f, f};
#pragma GCC unroll 8
    for (std::size_t q = 0; q < P; ++q) {
      const V2 x = core::lanes2::load2(row + 2 * q);
      const V2 delta = x - mean[q];
      mean[q] = mean[q] + f2 * delta;
      m2[q] = m2[q] + (x - mean[q]) * delta;
      lo[q] = x < lo[q] ? x : lo[q];
      hi[q] = x > hi[q] ? x : hi[q];
    }
#pragma GCC unroll 4
    for (std::size_t j = 0; j < S; ++j) {
      const double x = *sptr[j];
      sptr[j] += sstride[j];
      const double delta = x - smean[j];
      smean[j] = smean[j] + f * delta;
      sm2[j] = sm2[j] + (x - smean[j]) * delta;
      slo[j] = x < slo[j] ? x : slo[j];
      shi[j] = x > shi[j] ? x : shi[j];
    }
  }
  for (std::size_t q = 0; q < P; ++q)
    for (std::size_t l = 0; l < 2; ++l) {
      c[2 * q + l].mean = mean[q][l];
      c[2 * q + l].m2 = m2[q][l];
      c[2 * q + l].min = lo[q][l];
      c[2 * q + l].max = hi[q][l];
    }
  for (std::size_t j = 0; j < S; ++j) {
    cs[j].mean = smean[j];
    cs[j].m2 = sm2[j];
    cs[j].min = slo[j];
    cs[j].max = shi[j];
  }
}

// Up to 4 pairs and 2 columns of their own in one pass.
template <std::size_t P>
void pass_pairs_of(std::size_t s, ColumnStats* c, const double* row0, std::size_t stride, ColumnStats* cs,
                   const ColumnAt* at, std::size_t p0, const double* inv, std::size_t k) {
  switch (s) {
    case 0: return pass_pairs<P, 0>(c, row0, stride, cs, at, p0, inv, k);
    case 1: return pass_pairs<P, 1>(c, row0, stride, cs, at, p0, inv, k);
    default: return pass_pairs<P, 2>(c, row0, stride, cs, at, p0, inv, k);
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
  constexpr std::size_t kStretch = 256;
  double inv[kStretch];
  // The leading events on consecutive chunk rows, all values valid (a
  // released pending row ends the run as any other gap does).
  const std::size_t p0 = events.empty() ? 0 : events[0].x_row;
  std::size_t done = 0;
  bool stop = false;
  while (!stop && done < events.size()) {
    std::size_t k = 0;
    for (; k < kStretch && done + k < events.size(); ++k) {
      const std::size_t e = done + k;
      const RowEvent& ev = events[e];
      if (ev.pending != kNoIndex || ev.x_row != p0 + e) break;
      // is_valid_value without a branch per column (the bound rules out inf and NaN).
      bool all_valid = true;
      if (nf > 0) {
        const double* const x = at[0].base + ev.x_row * at[0].stride;
        for (std::size_t j = 0; j < nf; ++j) all_valid &= std::fabs(x[j]) <= 1e100;
      }
      for (std::size_t j = nf; j < nc; ++j) all_valid &= std::fabs(at[j].at(ev.x_row)) <= 1e100;
      if (!all_valid) break;
      inv[k] = 1.0 / static_cast<double>(rows_fed + e + 1);
    }
    stop = k < kStretch;
    if (k == 0) break;
    // The features in pairs, up to 4 pairs a pass, the last pass taking up to
    // 2 other columns along; then the rest in passes of up to 10 columns
    // (each pass waits on its columns' chains once per row).
    const std::size_t pairs = nf / 2;
    std::size_t q = 0;
    for (; pairs - q > 4; q += 4)
      pass_pairs<4, 0>(cols_out + 2 * q, at[0].base + 2 * q, at[0].stride, nullptr, nullptr, p0 + done, inv, k);
    std::size_t j = 2 * pairs;
    const std::size_t s = std::min<std::size_t>(nc - j, 2);
    ColumnStats* const c_last = cols_out + 2 * q;
    const double* const row_last = pairs > 0 ? at[0].base + 2 * q : nullptr;
    const std::size_t stride = pairs > 0 ? at[0].stride : 0;
    switch (pairs - q) {
      case 0: pass_width(s, cols_out + j, at.data() + j, p0 + done, inv, k); break;
      case 1: pass_pairs_of<1>(s, c_last, row_last, stride, cols_out + j, at.data() + j, p0 + done, inv, k); break;
      case 2: pass_pairs_of<2>(s, c_last, row_last, stride, cols_out + j, at.data() + j, p0 + done, inv, k); break;
      case 3: pass_pairs_of<3>(s, c_last, row_last, stride, cols_out + j, at.data() + j, p0 + done, inv, k); break;
      default: pass_pairs_of<4>(s, c_last, row_last, stride, cols_out + j, at.data() + j, p0 + done, inv, k); break;
    }
    j += s;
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
    std::vector<ColumnAt>& at = column_at;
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
  if (const auto i = check_column_stats(s.columns, s.rows_fed))
    return fail(fmt::format("column {}'s statistics do not add up", *i));
  return {};
}

}  // namespace kestrune::bank
