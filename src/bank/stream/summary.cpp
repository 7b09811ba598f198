#include "bank/stream/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "bank/run/bank_checks.h"
#include "codec/unicode.h"

namespace kestrune::bank {

namespace {

// The running statistics of the columns a block touches, one array per
// field, loaded from the summary when the block starts and stored back when
// it ends. A row whose values are all valid, while no column has a null,
// updates every column in one branch-free loop with the row's 1 / rows_fed;
// any other row takes the per-value path. Both apply the same operations in
// the same order as adding the values one by one.
class BlockColumns {
 public:
  // Works in this thread's scratch, which keeps its capacity from block to
  // block: a block allocates nothing once the thread has seen one as wide.
  BlockColumns(const std::vector<ColumnStats>& cols, std::size_t m, std::uint64_t rows_fed) : m_(m) {
    thread_local std::vector<double> reals;
    thread_local std::vector<std::uint64_t> counts;
    reals.resize(5 * m);
    counts.resize(2 * m);
    mean_ = reals.data();
    m2_ = mean_ + m;
    min_ = m2_ + m;
    max_ = min_ + m;
    row_ = max_ + m;
    count_ = counts.data();
    nulls_ = count_ + m;
    dense_ = true;
    for (std::size_t j = 0; j < m; ++j) {
      const ColumnStats& c = cols[j];
      count_[j] = c.count;
      nulls_[j] = c.nulls;
      mean_[j] = c.mean;
      m2_[j] = c.m2;
      min_[j] = c.min;
      max_[j] = c.max;
      dense_ = dense_ && c.count == rows_fed;
    }
  }

  void store(std::vector<ColumnStats>& cols) const {
    for (std::size_t j = 0; j < m_; ++j)
      cols[j] = ColumnStats{count_[j], nulls_[j], mean_[j], m2_[j], min_[j], max_[j]};
  }

  // Room for one row's values of the touched columns, in column order.
  double* row() { return row_; }

  // One row's values of the touched columns, in column order.
  void add(const double* v, std::uint64_t rows_fed, double inv_rows) {
    const std::size_t m = m_;
    bool all_valid = true;
    for (std::size_t j = 0; j < m; ++j) all_valid &= std::fabs(v[j]) <= 1e100;
    if (dense_ && all_valid) {
      std::uint64_t* __restrict count = count_;
      double* __restrict mean = mean_;
      double* __restrict m2 = m2_;
      double* __restrict mn = min_;
      double* __restrict mx = max_;
      for (std::size_t j = 0; j < m; ++j) {
        const double x = v[j];
        ++count[j];
        const double delta = x - mean[j];
        mean[j] += inv_rows * delta;
        m2[j] += (x - mean[j]) * delta;
        mn[j] = x < mn[j] ? x : mn[j];
        mx[j] = x > mx[j] ? x : mx[j];
      }
      return;
    }
    dense_ = false;
    for (std::size_t j = 0; j < m; ++j) add_one(j, v[j], rows_fed, inv_rows);
  }

 private:
  // `inv_rows` is 1 / rows_fed, the inverse count of a column without nulls.
  void add_one(std::size_t j, double v, std::uint64_t rows_fed, double inv_rows) {
    if (!is_valid_value(v)) {
      ++nulls_[j];
      return;
    }
    const std::uint64_t count = ++count_[j];
    const double inv = count == rows_fed ? inv_rows : 1.0 / static_cast<double>(count);
    const double delta = v - mean_[j];
    mean_[j] += inv * delta;
    m2_[j] += (v - mean_[j]) * delta;
    if (v < min_[j]) min_[j] = v;
    if (v > max_[j]) max_[j] = v;
  }

  std::size_t m_ = 0;
  bool dense_ = true;  // every column's count equals rows_fed
  std::uint64_t *count_ = nullptr, *nulls_ = nullptr;
  double *mean_ = nullptr, *m2_ = nullptr, *min_ = nullptr, *max_ = nullptr, *row_ = nullptr;
};

}  // namespace

DataSummary fresh_summary(const spec::Spec& spec) {
  DataSummary s;
  s.columns.assign(spec.features.size() + spec.targets.size() + (spec.weight ? 1 : 0), ColumnStats{});
  return s;
}

namespace {

// The rows of `events` in order (skipping the released pending rows when
// `skip_pending`), with what every row reads hoisted out of the loop and the
// column statistics folded over the block. The per-column updates run in
// row order, so the result is the one row-by-row adding gives, bit for bit.
void add_rows(DataSummary& s, const ChunkColumns& cols, std::span<const RowEvent> events,
              std::size_t n_features, std::size_t n_targets, bool skip_pending) {
  const double nan = std::nan("");
  const std::size_t n_cols = s.columns.size();
  const std::size_t nf = std::min(n_features, n_cols);
  const std::size_t nt = std::min(n_targets, n_cols - nf);
  const std::size_t x_width = cols.n_features;
  // Features, targets, then the weight column when there is one.
  const bool wcol = cols.weights && nf + nt < n_cols;
  const std::size_t nt_given = std::min(nt, cols.targets.size());
  const std::size_t m = nf + nt + (wcol ? 1 : 0);
  std::uint64_t rows_fed = s.rows_fed;
  std::uint64_t learned = 0, zero_weight = 0, session_changes = 0, backwards = 0, resets = 0;
  double weight_sum = s.weight_sum;
  bool has_min = s.clock_min.has_value(), has_max = s.clock_max.has_value();
  double cmin = has_min ? *s.clock_min : 0.0, cmax = has_max ? *s.clock_max : 0.0;
  BlockColumns stats(s.columns, m, rows_fed);
  double* const row = stats.row();
  for (const RowEvent& ev : events) {
    if (skip_pending && ev.pending != kNoIndex) continue;
    const std::size_t p = ev.x_row;
    ++rows_fed;
    const double inv_rows = 1.0 / static_cast<double>(rows_fed);
    const double* const x = cols.feature_row(p).data();
    for (std::size_t j = 0; j < nf; ++j) row[j] = j < x_width ? x[j] : nan;
    bool some_target = false;
    for (std::size_t t = 0; t < nt; ++t) {
      const double v = t < nt_given ? cols.targets[t][p] : nan;
      some_target = some_target || is_valid_value(v);
      row[nf + t] = v;
    }
    if (wcol) row[nf + nt] = (*cols.weights)[p];
    stats.add(row, rows_fed, inv_rows);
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
  stats.store(s.columns);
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
