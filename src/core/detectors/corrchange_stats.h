#pragma once
// The numbers behind the correlation-change detector: correlations over the
// first rows of an observation list, Bartlett long-run deviations, the
// window statistic and its block-permutation critical value. Pure functions
// of their inputs; the permutation draw advances the caller's generator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/clusters/seeding.h"
#include "core/detectors/corrchange_config.h"

namespace kestrune::core {

// An ordered list of observations of d values each, oldest first, read in
// place: `count` rows of a flat buffer, then optionally one more row held
// elsewhere (the row being scored), the first `skip` of them left out.
// Scoring reads the model's ring and the current row this way, so it
// neither copies nor allocates.
struct CorrRows {
  const double* base = nullptr;
  std::size_t count = 0;
  const double* extra = nullptr;  // one more row after the buffer, or none
  std::size_t d = 0;
  std::size_t skip = 0;

  static CorrRows flat(std::span<const double> values, std::size_t d) {
    return {values.data(), d == 0 ? 0 : values.size() / d, nullptr, d, 0};
  }
  std::size_t size() const { return count + (extra ? 1 : 0) - skip; }
  const double* row(std::size_t r) const {
    r += skip;
    return r < count ? base + r * d : extra;
  }
  double at(std::size_t r, std::size_t col) const { return row(r)[col]; }
  // The same list without its first `k` rows.
  CorrRows drop(std::size_t k) const {
    CorrRows out = *this;
    out.skip += k;
    return out;
  }
};

// Pearson correlation of columns i and j over the first k rows; NaN for
// k < 2 or a constant column.
double rows_corr(const CorrRows& rows, std::size_t k, std::size_t i, std::size_t j);

// Every pair's correlation over the first k rows, for k = 2 .. L, into
// out[(k - 2) * P + p] (P pairs in pair order): rows_corr's values to the
// bit, at the cost of one pass over the first k rows per k for all pairs.
void prefix_pair_corrs(const CorrRows& rows, std::vector<double>& out);

// Bartlett long-run standard deviation (bandwidth b >= 1) of the sample
// correlation of columns i and j over all rows, from each row's influence
// on it; NaN for 3 rows or fewer, a constant column, a correlation of one
// in all but rounding, or a non-positive variance.
double pair_long_run_sd(const CorrRows& rows, std::size_t i, std::size_t j, std::uint64_t b);

// pair_long_run_sd of every pair in pair order into `out`, to the bit, with
// each column's deviations formed once for all its pairs.
void all_pair_long_run_sds(const CorrRows& rows, std::uint64_t b, std::vector<double>& out);

// Bartlett long-run standard deviation of column `col` taken as a series;
// NaN for no rows or a non-positive variance.
double long_run_sd(const CorrRows& rows, std::size_t col, std::uint64_t b);

// floor(ln L), at least 1.
std::uint64_t auto_bandwidth(std::size_t rows);

// The configured bandwidth, or the automatic one for that many rows.
std::uint64_t corr_bandwidth(const CorrChangeCfg& cfg, std::size_t rows);

// The distance between the pair correlations of the first and the second
// span_rows rows (sum or largest absolute difference by `norm`); NaN with
// fewer than 2 x span_rows rows or when any half correlation is undefined.
double window_stat(const CorrChangeCfg& cfg, const CorrRows& rows);

// Reusable buffers of the permutation draw (learning only).
struct PermScratch {
  std::vector<double> rows;
  std::vector<std::size_t> order;
  std::vector<double> kept;
};

// The (1 - alpha) quantile of the window statistic over n_perm block
// permutations of `window` (exactly 2 x span_rows rows), the block order
// carried from one permutation to the next; none when no draw gives a
// finite statistic. Advances `rng` by the draws made.
std::optional<double> perm_crit(const CorrChangeCfg& cfg, const CorrRows& window, SplitMix64& rng,
                                PermScratch& scratch);

}  // namespace kestrune::core
