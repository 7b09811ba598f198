#include "bank/run/output_columns.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "bank/tuning.h"
#include "core/kernels/basics.h"
#include "spec/kinds/kind_tag.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::run {

namespace {

constexpr double kNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

using Kind = spec::OutputSource::Kind;

void set_bit(arrow::EngineVec<std::uint8_t>& bits, std::size_t i) {
  bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
}

std::uint64_t nonzero(std::uint64_t v, std::string_view what) {
  if (v == 0) core::invariant_breach(fmt::format("{} is zero where a field address divides by it", what));
  return v;
}

// Column j of a column-major buffer of r rows per column.
template <class T, class A>
std::span<const T> buffer_column(const std::vector<T, A>& buffer, std::uint64_t j, std::size_t r) {
  if (j >= std::numeric_limits<std::uint64_t>::max() / (r == 0 ? 1 : r) || (j + 1) * r > buffer.size()) {
    core::invariant_breach("an output field's column lies past the end of its buffer");
  }
  return std::span<const T>(buffer.data() + j * r, r);
}

// Checks a block's rows against the chunk and tells whether they are one
// contiguous run, in order. (A block shared by several streams holds each
// one's rows in turn, so its first and last rows alone do not tell.)
bool block_is_run(const stream::OutputRows& b, std::size_t n) {
  const std::size_t r = b.row_count();
  if (b.rows.size() != r) core::invariant_breach("an output block has a row position per row");
  bool run = r > 0;
  for (std::size_t i = 0; i < r; ++i) {
    const std::uint64_t p = b.rows[i];
    if (p >= n) core::invariant_breach("an output block's row lies past the chunk");
    run &= p == b.rows[0] + i;
  }
  return run;
}

// Whether block k's rows are one run: as assembly checked them once for
// every field, or checked here when it did not.
bool run_of(const AssemblyContext& ctx, std::size_t k) {
  if (k < ctx.runs.size()) return ctx.runs[k] != 0;
  return block_is_run(*ctx.blocks[k], ctx.n_rows);
}

// The buffer column of a float field in one block.
struct FloatSource {
  const core::MappedVec<double>* buffer = nullptr;
  std::uint64_t column = 0;
};

// The validity byte of eight rows (bit k: row k's flag is set and its value
// finite); the values of the rows that are not valid become NaN.
std::uint8_t eight_valid(double* v, const std::uint8_t* flags) {
  unsigned byte = 0;
#if defined(__SSE2__)
  // |x| <= DBL_MAX is false for infinities and NaN alike.
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d top = _mm_set1_pd(std::numeric_limits<double>::max());
  for (unsigned k = 0; k < 8; k += 2) {
    const __m128d finite = _mm_cmple_pd(_mm_and_pd(_mm_loadu_pd(v + k), magnitude), top);
    byte |= static_cast<unsigned>(_mm_movemask_pd(finite)) << k;
  }
  std::int64_t f = 0;
  std::memcpy(&f, flags, 8);
  const __m128i unset = _mm_cmpeq_epi8(_mm_cvtsi64_si128(f), _mm_setzero_si128());
  byte &= ~static_cast<unsigned>(_mm_movemask_epi8(unset)) & 0xFFu;
#else
  for (unsigned k = 0; k < 8; ++k)
    byte |= static_cast<unsigned>(flags[k] != 0 && std::isfinite(v[k])) << k;
#endif
  if (byte != 0xFFu)
    for (unsigned k = 0; k < 8; ++k)
      if (((byte >> k) & 1u) == 0) v[k] = kNaN;
  return static_cast<std::uint8_t>(byte);
}

// Set bits of a bitmap, eight bytes at a time.
std::size_t count_set(std::span<const std::uint8_t> bytes) {
  std::size_t n = 0, i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, 8);
    n += static_cast<std::size_t>(std::popcount(w));
  }
  for (; i < bytes.size(); ++i) n += static_cast<std::size_t>(std::popcount(bytes[i]));
  return n;
}

void clear_bit(arrow::EngineVec<std::uint8_t>& bits, std::size_t i) {
  bits[i >> 3] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
}

void put_bit(arrow::EngineVec<std::uint8_t>& bits, std::size_t i, bool on) {
  if (on) set_bit(bits, i);
  else clear_bit(bits, i);
}

// Storage as reserve_column left it, or fresh storage: the type and length
// set, every buffer empty.
arrow::OwnedArray begin_column(arrow::OwnedArray storage, arrow::OwnedArray::Type type, std::size_t n) {
  storage.type = type;
  storage.length = n;
  storage.null_count = 0;
  return storage;
}

FloatSource float_source(const AssemblyContext& ctx, FieldAddress a, const stream::OutputRows& b) {
  const std::uint64_t s = a.slot;
  const std::uint64_t w = b.width;
  auto slot = [&] {
    const std::uint64_t t = nonzero(ctx.slot_width, "slot_width");
    return (s % t) + (s / t) * w;
  };
  auto triple = [&] {
    const std::uint64_t t = nonzero(ctx.slot_width, "slot_width");
    return (s % t) + (3 * (s / t) + a.sub_index) * w;
  };
  switch (a.source) {
    case FieldSource::Pred:
    case FieldSource::Value:
    case FieldSource::Int32Value:
    case FieldSource::Int64Value:
    case FieldSource::BoolValue:
    case FieldSource::Label: return {&b.pred, slot()};
    case FieldSource::Resid: return {&b.resid, slot()};
    case FieldSource::Sigma: return {&b.sigma, slot()};
    case FieldSource::ResidZ: return {&b.resid_z, slot()};
    case FieldSource::Autocorr: return {&b.autocorr, slot()};
    case FieldSource::ErrorInflation: return {&b.inflation, slot()};
    case FieldSource::Metric: return {&b.metrics, triple()};
    case FieldSource::ConformalBound: return {&b.conformal, triple()};
    case FieldSource::ResidQuantile: {
      // Slots count (quantile x D + decay instance) x V + position; the block
      // keeps decay instance, then quantile, then position.
      const std::uint64_t v = nonzero(ctx.grid_count * ctx.target_count, "grid_count x target_count");
      const std::uint64_t d = nonzero(ctx.decay_count, "decay_count");
      const std::uint64_t t = s / v;
      return {&b.resid_q, (s % v) + ((t / d) + (t % d) * ctx.n_quantiles) * w};
    }
    case FieldSource::SettledFrac: return {&b.settled, s};
    case FieldSource::LamSelected: return {&b.lam_selected, s};
    case FieldSource::NEff: return {&b.n_eff, s};
    default: break;
  }
  core::invariant_breach("a field without a float source reached the float stage");
}

// float_stage's column range by range over the pool: each range takes the
// blocks in the same order as one pass does, so every row is written by the
// same blocks in the same order, and holds what one pass leaves in it.
arrow::OwnedArray float_stage_in_ranges(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  const BlockCuts& cuts = *ctx.cuts;
  const std::size_t n = ctx.n_rows;
  const std::size_t n_ranges = cuts.n_ranges();
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::F64, n);
  out.f64.resize(n);
  out.validity.assign((n + 7) / 8, 0);
  // Whether a range set a value outside a run: then, as in one pass,
  // validity is worked out from finiteness once all are written.
  std::atomic<bool> scattered{false};
  double* f = out.f64.data();
  std::uint8_t* bits = out.validity.data();
  ctx.pool->for_each_index(n_ranges, [&](std::size_t j) {
    // Kept per range and told once: a store a row to the shared flag made
    // every thread's writes fight over its cache line.
    bool range_scattered = false;
    std::fill(f + cuts.bounds[j], f + cuts.bounds[j + 1], kNaN);
    for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
      const std::size_t lo = cuts.lo(k, j), hi = cuts.hi(k, j);
      if (lo == hi) continue;
      const stream::OutputRows* b = ctx.blocks[k];
      const std::size_t r = b->row_count();
      const FloatSource src = float_source(ctx, a, *b);
      const std::span<const double> values = buffer_column(*src.buffer, src.column, r);
      if (const std::uint32_t* ix = cuts.indices(k)) {
        // Listed rows are emitted ones.
        const std::uint32_t* const off = cuts.offsets(k);
        double* const first = f + cuts.bounds[j];
        for (std::size_t p = lo; p < hi; ++p) {
          const double v = values[ix[p]];
          if (!std::isfinite(v)) continue;
          first[off[p]] = v;
          range_scattered = true;
        }
      } else if (run_of(ctx, k)) {
        const std::size_t start = b->rows.front();
        for (std::size_t i = lo; i < hi; ++i) {
          const std::size_t row = start + i;
          double v = values[i];
          if (b->emitted[i] != 0 && std::isfinite(v)) bits[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
          else v = kNaN;
          f[row] = v;
        }
      } else {
        for (std::size_t i = lo; i < hi; ++i) {
          if (b->emitted[i] == 0 || !std::isfinite(values[i])) continue;
          f[b->rows[i]] = values[i];
          range_scattered = true;
        }
      }
    }
    if (range_scattered) scattered.store(true, std::memory_order_relaxed);
  });
  if (scattered.load(std::memory_order_relaxed)) {
    ctx.pool->for_each_index(n_ranges, [&](std::size_t j) {
      const std::size_t r0 = cuts.bounds[j], r1 = cuts.bounds[j + 1];
      if (r0 == r1) return;
      std::fill(bits + r0 / 8, bits + (r1 + 7) / 8, 0);
      for (std::size_t row = r0; row < r1; ++row)
        if (std::isfinite(f[row])) bits[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
    });
  }
  std::size_t valid = 0;
  for (const std::uint8_t byte : out.validity) valid += static_cast<std::size_t>(std::popcount(byte));
  out.null_count = n - valid;
  if (out.null_count == 0) out.validity.clear();
  return out;
}

arrow::OwnedArray float_stage(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  if (ctx.cuts != nullptr && ctx.cuts->n_ranges() > 1 && ctx.pool != nullptr)
    return float_stage_in_ranges(ctx, a, std::move(storage));
  FloatColumnBuilder builder(ctx.n_rows, std::move(storage));
  for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
    const stream::OutputRows* b = ctx.blocks[k];
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    const bool run = run_of(ctx, k);
    const FloatSource src = float_source(ctx, a, *b);
    const std::span<const double> values = buffer_column(*src.buffer, src.column, r);
    if (run) {
      builder.write_run(b->rows.front(), values, std::span<const std::uint8_t>(b->emitted.data(), r));
    } else {
      for (std::size_t i = 0; i < r; ++i) {
        if (b->emitted[i] != 0 && std::isfinite(values[i])) builder.write_one(b->rows[i], values[i]);
      }
    }
  }
  return std::move(builder).finish();
}

arrow::OwnedArray n_eff_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  const std::size_t n = ctx.n_rows;
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::F64, n);
  if (ctx.cuts != nullptr && ctx.cuts->n_ranges() > 1 && ctx.pool != nullptr) {
    // Range by range over the pool, every range taking the blocks in order.
    // Ranges start at multiples of 64 rows: no validity byte is shared.
    const BlockCuts& cuts = *ctx.cuts;
    out.f64.resize(n);
    out.validity.resize((n + 7) / 8);
    ctx.pool->for_each_index(cuts.n_ranges(), [&](std::size_t j) {
      std::fill(out.f64.begin() + static_cast<std::ptrdiff_t>(cuts.bounds[j]),
                out.f64.begin() + static_cast<std::ptrdiff_t>(cuts.bounds[j + 1]), kNaN);
      std::fill(out.validity.begin() + static_cast<std::ptrdiff_t>(cuts.bounds[j] / 8),
                out.validity.begin() + static_cast<std::ptrdiff_t>((cuts.bounds[j + 1] + 7) / 8), std::uint8_t{0});
      for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
        const std::size_t lo = cuts.lo(k, j), hi = cuts.hi(k, j);
        if (lo == hi) continue;
        const stream::OutputRows* b = ctx.blocks[k];
        const std::span<const double> values = buffer_column(b->n_eff, a.slot, b->row_count());
        if (const std::uint32_t* const ix = cuts.indices(k)) {
          // Listed rows are emitted ones.
          const std::uint32_t* const off = cuts.offsets(k);
          for (std::size_t p = lo; p < hi; ++p) {
            const std::size_t row = cuts.bounds[j] + off[p];
            out.f64[row] = values[ix[p]];
            set_bit(out.validity, row);
          }
          continue;
        }
        for (std::size_t i = lo; i < hi; ++i) {
          if (b->emitted[i] == 0) continue;
          out.f64[b->rows[i]] = values[i];
          set_bit(out.validity, b->rows[i]);
        }
      }
    });
    finish_validity(out);
    return out;
  }
  out.f64.assign(n, kNaN);
  out.validity.assign((n + 7) / 8, 0);
  for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
    const stream::OutputRows* b = ctx.blocks[k];
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    run_of(ctx, k);
    const std::span<const double> values = buffer_column(b->n_eff, a.slot, r);
    for (std::size_t i = 0; i < r; ++i) {
      if (b->emitted[i] == 0) continue;
      out.f64[b->rows[i]] = values[i];
      set_bit(out.validity, b->rows[i]);
    }
  }
  finish_validity(out);
  return out;
}

// f(row, value) for every row whose value a one-pass float column keeps,
// blocks in order: a run's rows all (a row not flagged, or not finite, as
// NaN), a scattered block's flagged finite rows only.
template <class F>
void each_float_row(const AssemblyContext& ctx, FieldAddress a, F&& f) {
  for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
    const stream::OutputRows* b = ctx.blocks[k];
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    const bool run = run_of(ctx, k);
    const FloatSource src = float_source(ctx, a, *b);
    const std::span<const double> values = buffer_column(*src.buffer, src.column, r);
    for (std::size_t i = 0; i < r; ++i) {
      const bool valid = b->emitted[i] != 0 && std::isfinite(values[i]);
      if (!valid && !run) continue;
      const std::uint64_t row = b->rows[i];
      if (row >= ctx.n_rows) core::invariant_breach("an output row lies past the chunk");
      f(static_cast<std::size_t>(row), valid ? values[i] : kNaN);
    }
  }
}

// A model's integer values: the float's whole part, saturated to the type's
// range; a row without a finite value is null.
template <class Int>
arrow::OwnedArray integer_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage,
                                 arrow::OwnedArray::Type type) {
  const std::size_t n = ctx.n_rows;
  arrow::OwnedArray out = begin_column(std::move(storage), type, n);
  arrow::EngineVec<Int>& dst = [&]() -> arrow::EngineVec<Int>& {
    if constexpr (std::is_same_v<Int, std::int32_t>) {
      return out.i32;
    } else {
      return out.i64;
    }
  }();
  dst.assign(n, 0);
  out.validity.assign((n + 7) / 8, 0);
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // 2^31 or 2^63: the first value past the type's top.
  constexpr double past_hi = -lo;
  each_float_row(ctx, a, [&](std::size_t i, double value) {
    const bool valid = std::isfinite(value);
    put_bit(out.validity, i, valid);
    if (!valid) {
      dst[i] = 0;
      return;
    }
    const double v = std::trunc(value);
    if (v >= past_hi) {
      dst[i] = std::numeric_limits<Int>::max();
    } else if (v <= lo) {
      dst[i] = std::numeric_limits<Int>::min();
    } else {
      dst[i] = static_cast<Int>(v);
    }
  });
  finish_validity(out);
  return out;
}

// A model's flags: set where the value is 1.
arrow::OwnedArray bool_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  const std::size_t n = ctx.n_rows;
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::Bool, n);
  out.bits.assign((n + 7) / 8, 0);
  out.validity.assign((n + 7) / 8, 0);
  each_float_row(ctx, a, [&](std::size_t i, double value) {
    put_bit(out.validity, i, std::isfinite(value));
    put_bit(out.bits, i, value == 1.0);
  });
  finish_validity(out);
  return out;
}

// A classifier's class: the class the value's whole part numbers (below 0:
// the first); a value past the classes is null.
arrow::OwnedArray label_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  if (ctx.spec == nullptr || ctx.spec->model.tag() != spec::ModelKindTag::ew_class) {
    core::invariant_breach("only ew_class emits a label");
  }
  const std::vector<std::string>& classes = ctx.spec->model.get_if<spec::EwClassOptions>()->classes;
  const std::size_t n = ctx.n_rows;
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::Str, n);
  out.offsets.assign(n + 1, 0);
  out.validity.assign((n + 7) / 8, 0);
  each_float_row(ctx, a, [&](std::size_t i, double value) {
    std::int64_t pick = 0;
    if (std::isfinite(value)) {
      const double v = std::trunc(value);
      const double index = v < 0.0 ? 0.0 : v;
      if (index < static_cast<double>(classes.size())) pick = static_cast<std::int64_t>(index) + 1;
    }
    out.offsets[i + 1] = pick;
    put_bit(out.validity, i, pick > 0);
  });
  lay_out_texts(out, classes);
  finish_validity(out);
  return out;
}

arrow::OwnedArray drift_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  // A row's code: 0 or 1 its flag, 2 none; a later block's code replaces an
  // earlier one's.
  const std::size_t n = ctx.n_rows;
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::Bool, n);
  out.bits.assign((n + 7) / 8, 0);
  out.validity.assign((n + 7) / 8, 0);
  for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
    const stream::OutputRows* b = ctx.blocks[k];
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    run_of(ctx, k);
    const std::uint64_t t = nonzero(ctx.slot_width, "slot_width");
    const std::uint64_t j = (a.slot % t) + (a.slot / t) * b->width;
    const std::span<const std::uint8_t> col = buffer_column(b->drift, j, r);
    for (std::size_t i = 0; i < r; ++i) {
      if (b->emitted[i] == 0) continue;
      put_bit(out.validity, b->rows[i], col[i] != 2);
      put_bit(out.bits, b->rows[i], (col[i] & 1) != 0);
    }
  }
  finish_validity(out);
  return out;
}

arrow::OwnedArray withheld_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  // A row's code: 1 to 3 a reason, anything else none; a later block's code
  // replaces an earlier one's.
  const std::size_t n = ctx.n_rows;
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::Enum, n);
  if (out.categories.empty()) out.categories.assign(std::begin(spec::kWithheldReasons), std::end(spec::kWithheldReasons));
  out.keys.assign(n, 0);
  out.validity.assign((n + 7) / 8, 0);
  for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
    const stream::OutputRows* b = ctx.blocks[k];
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    run_of(ctx, k);
    const std::span<const std::uint8_t> col = buffer_column(b->reason, a.slot, r);
    for (std::size_t i = 0; i < r; ++i) {
      if (b->emitted[i] != 1) continue;
      const std::uint8_t code = col[i];
      const bool reason = code >= 1 && code <= 3;
      out.keys[b->rows[i]] = reason ? code - 1u : 0u;
      put_bit(out.validity, b->rows[i], reason);
    }
  }
  finish_validity(out);
  return out;
}

arrow::OwnedArray coef_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  const bool support = a.source == FieldSource::SupportCoef;
  // Only the rows that carry a list: (chunk row, list), later blocks winning.
  std::vector<std::pair<std::size_t, std::span<const double>>> lists;
  for (std::size_t k = 0; k < ctx.blocks.size(); ++k) {
    const stream::OutputRows* b = ctx.blocks[k];
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    run_of(ctx, k);
    const std::vector<stream::CoefRows>& cols = support ? b->support_coef : b->coef;
    if (a.slot >= cols.size() || cols[a.slot].size() < r) {
      core::invariant_breach("a coefficient field's slot lies past the block's lists");
    }
    cols[a.slot].for_each([&](std::uint64_t i, std::span<const double> list) {
      if (i < r && b->emitted[i] == 1) lists.emplace_back(b->rows[i], list);
    });
  }
  return list_column_from_entries(lists, ctx.n_rows, ctx.pool ? *ctx.pool : pool::serial_pool(), std::move(storage));
}

// A copy of a column the choices hold (output assembly gives a chosen
// field the column built in its own storage without coming here).
arrow::OwnedArray chosen_copy(const AssemblyContext& ctx, std::vector<arrow::OwnedArray*> Choices::*which,
                              std::uint64_t slot) {
  if (ctx.choices == nullptr) core::invariant_breach("a chosen field is assembled with its choices");
  const std::vector<arrow::OwnedArray*>& chosen = ctx.choices->*which;
  if (slot >= chosen.size() || chosen[slot] == nullptr || chosen[slot]->length != ctx.n_rows) {
    core::invariant_breach("a chosen field's slot lies past the chosen columns");
  }
  return *chosen[slot];
}

}  // namespace

void block_runs_into(std::vector<std::uint8_t>& runs, std::span<const stream::OutputRows* const> blocks,
                     std::size_t n_rows) {
  runs.assign(blocks.size(), 0);
  for (std::size_t k = 0; k < blocks.size(); ++k)
    if (blocks[k]->row_count() > 0) runs[k] = block_is_run(*blocks[k], n_rows) ? 1 : 0;
}

std::vector<std::uint8_t> block_runs(std::span<const stream::OutputRows* const> blocks, std::size_t n_rows) {
  std::vector<std::uint8_t> runs;
  block_runs_into(runs, blocks, n_rows);
  return runs;
}

void reserve_scan(BlockScan& scan, std::size_t blocks, std::size_t rows, std::size_t n_ranges) {
  if (n_ranges == 0) n_ranges = 1;
  scan.runs.reserve(blocks);
  scan.ascending.reserve(blocks);
  scan.cuts.bounds.reserve(n_ranges + 1);
  scan.cuts.at.reserve(blocks * (n_ranges + 1));
  if (n_ranges > 1) {
    scan.cuts.listed.reserve(blocks);
    scan.cuts.order.reserve(rows);
    scan.cuts.offset.reserve(rows);
  }
}

void scan_blocks_into(BlockScan& scan, std::span<const stream::OutputRows* const> blocks, std::size_t n_rows,
                      std::size_t n_ranges, pool::Pool& pool, bool list) {
  scan.runs.assign(blocks.size(), 0);
  if (n_ranges == 0) n_ranges = 1;
  BlockCuts& cuts = scan.cuts;
  cuts.bounds.resize(n_ranges + 1);
  for (std::size_t j = 0; j < n_ranges; ++j) cuts.bounds[j] = (n_rows * j / n_ranges) / 64 * 64;
  cuts.bounds[n_ranges] = n_rows;
  cuts.at.resize(blocks.size() * (n_ranges + 1));
  std::vector<std::uint8_t>& ascending = scan.ascending;
  ascending.assign(blocks.size(), 1);
  const std::size_t n_blocks = blocks.size();
  // The range a chunk row lies in: a guess from its share of the rows, then
  // set right by the cuts (which also undo their rounding down to 64 rows).
  // The guess multiplies, as a division a row would cost more than the
  // scan's other work on it.
  const std::size_t* const bound = cuts.bounds.data();
  const double ranges_a_row = n_rows == 0 ? 0.0 : static_cast<double>(n_ranges) / static_cast<double>(n_rows);
  const auto range_of = [&, bound, ranges_a_row](std::uint64_t row) {
    std::size_t j = std::min(n_ranges - 1, static_cast<std::size_t>(static_cast<double>(row) * ranges_a_row));
    while (j > 0 && row < bound[j]) --j;
    while (j + 1 < n_ranges && row >= bound[j + 1]) ++j;
    return j;
  };
  // Each block's rows per range: where they start among its rows when they
  // ascend, else how many lie in each (laid out as places in its list). In
  // jobs of up to kBlocksPerCutJob blocks, fewer where the threads would get
  // too few jobs: a pack's rows are listed one by one.
  pool::for_each_in_jobs(pool, n_blocks, kCutJobsPerThread, kBlocksPerCutJob, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      const stream::OutputRows& b = *blocks[k];
      if (b.row_count() > 0) scan.runs[k] = block_is_run(b, n_rows) ? 1 : 0;
      const std::span<const std::uint64_t> rows(b.rows.data(), b.row_count());
      for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i] < rows[i - 1]) {
          ascending[k] = 0;
          break;
        }
      std::size_t* const at = cuts.at.data() + k * (n_ranges + 1);
      if (ascending[k] != 0) {
        std::size_t i = 0;
        for (std::size_t j = 0; j <= n_ranges; ++j) {
          while (i < rows.size() && rows[i] < cuts.bounds[j]) ++i;
          at[j] = i;
        }
        continue;
      }
      std::fill(at, at + n_ranges + 1, 0);
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (b.emitted[i] != 0) ++at[range_of(rows[i]) + 1];
      for (std::size_t j = 0; j < n_ranges; ++j) at[j + 1] += at[j];
    }
  });
  cuts.listed.clear();
  cuts.order.clear();
  cuts.offset.clear();
  if (std::all_of(ascending.begin(), ascending.end(), [](std::uint8_t a) { return a != 0; })) return;
  // A place in a range fits the offsets' entries below 2^32 rows a chunk.
  if (!list || n_rows > std::numeric_limits<std::uint32_t>::max()) {
    cuts.bounds.clear();
    cuts.at.clear();
    return;
  }
  // A block's row indices fit the list's entries: a block holds at most a
  // block's rows (stream/rows.h), far fewer than 2^32.
  cuts.listed.resize(blocks.size());
  std::size_t listed = 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    if (ascending[k] != 0) {
      cuts.listed[k] = BlockCuts::kAscending;
      continue;
    }
    if (blocks[k]->row_count() > std::numeric_limits<std::uint32_t>::max())
      core::invariant_breach("an output block holds fewer than 2^32 rows");
    cuts.listed[k] = listed;
    listed += blocks[k]->row_count();
  }
  cuts.order.resize(listed);
  cuts.offset.resize(listed);
  pool::for_each_in_jobs(pool, n_blocks, kCutJobsPerThread, kBlocksPerCutJob, [&](std::size_t first, std::size_t end) {
    for (std::size_t k = first; k < end; ++k) {
      if (ascending[k] != 0) continue;
      const stream::OutputRows& b = *blocks[k];
      std::size_t* const at = cuts.at.data() + k * (n_ranges + 1);
      std::uint32_t* const list = cuts.order.data() + cuts.listed[k];
      std::uint32_t* const off = cuts.offset.data() + cuts.listed[k];
      // Each range's start serves as its next place; once the block is
      // listed, each holds the next range's start, and they move back.
      for (std::size_t i = 0; i < b.row_count(); ++i) {
        if (b.emitted[i] == 0) continue;
        const std::size_t j = range_of(b.rows[i]);
        const std::size_t place = at[j]++;
        list[place] = static_cast<std::uint32_t>(i);
        off[place] = static_cast<std::uint32_t>(b.rows[i] - cuts.bounds[j]);
      }
      for (std::size_t j = n_ranges - 1; j > 0; --j) at[j] = at[j - 1];
      at[0] = 0;
    }
  });
}

BlockScan scan_blocks(std::span<const stream::OutputRows* const> blocks, std::size_t n_rows, std::size_t n_ranges,
                      pool::Pool& pool, bool list) {
  BlockScan scan;
  scan_blocks_into(scan, blocks, n_rows, n_ranges, pool, list);
  return scan;
}

FieldAddress field_address(const spec::OutputSource& s) {
  FieldAddress a;
  a.slot = s.index;
  switch (s.kind) {
    case Kind::Pred: a.source = FieldSource::Pred; break;
    case Kind::Resid: a.source = FieldSource::Resid; break;
    case Kind::Sigma: a.source = FieldSource::Sigma; break;
    case Kind::ResidZ: a.source = FieldSource::ResidZ; break;
    case Kind::Drift: a.source = FieldSource::Drift; break;
    case Kind::Metric:
      a.source = FieldSource::Metric;
      a.sub_index = static_cast<std::uint64_t>(s.metric);
      break;
    case Kind::Conformal:
      a.source = FieldSource::ConformalBound;
      a.sub_index = static_cast<std::uint64_t>(s.part);
      break;
    case Kind::ResidQuantile: a.source = FieldSource::ResidQuantile; break;
    case Kind::Autocorr: a.source = FieldSource::Autocorr; break;
    case Kind::NEff: a.source = FieldSource::NEff; break;
    case Kind::Coef: a.source = FieldSource::Coef; break;
    case Kind::SettledFrac: a.source = FieldSource::SettledFrac; break;
    case Kind::WithheldReason: a.source = FieldSource::WithheldReason; break;
    case Kind::ErrorInflation: a.source = FieldSource::ErrorInflation; break;
    case Kind::SupportCoef: a.source = FieldSource::SupportCoef; break;
    case Kind::LamSelected: a.source = FieldSource::LamSelected; break;
    case Kind::PredSelected: a.source = FieldSource::PredSelected; break;
    case Kind::Selected: a.source = FieldSource::Selected; break;
    case Kind::PredAveraged: a.source = FieldSource::PredAveraged; break;
    case Kind::ModelF64: a.source = FieldSource::Value; break;
    case Kind::ModelI32: a.source = FieldSource::Int32Value; break;
    case Kind::ModelI64: a.source = FieldSource::Int64Value; break;
    case Kind::ModelBool: a.source = FieldSource::BoolValue; break;
    case Kind::ModelStr: a.source = FieldSource::Label; break;
  }
  return a;
}

arrow::OwnedArray reserve_column(const spec::Spec& spec, std::span<const std::string> labels, FieldAddress a,
                                 std::size_t n) {
  using Type = arrow::OwnedArray::Type;
  const std::size_t bytes = (n + 7) / 8;
  arrow::OwnedArray out;
  out.length = n;
  out.validity.reserve(bytes);
  // Texts of known choices: their longest, on every row.
  auto texts = [&](std::span<const std::string> choices) {
    std::size_t longest = 0;
    for (const std::string& t : choices) longest = std::max(longest, t.size());
    out.type = Type::Str;
    out.offsets.reserve(n + 1);
    out.chars.reserve(n * longest);
  };
  switch (a.source) {
    case FieldSource::NoSource: core::invariant_breach("every field is given a source in output_index");
    case FieldSource::Drift:
    case FieldSource::BoolValue:
      out.type = Type::Bool;
      out.bits.reserve(bytes);
      break;
    case FieldSource::WithheldReason:
      out.type = Type::Enum;
      out.keys.reserve(n);
      out.categories.assign(std::begin(spec::kWithheldReasons), std::end(spec::kWithheldReasons));
      break;
    case FieldSource::Coef:
    case FieldSource::SupportCoef:
      // The items follow from the lists the rows carry.
      out.type = Type::ListF64;
      out.offsets.reserve(n + 1);
      out.children.reserve(1);
      break;
    case FieldSource::Selected: texts(labels); break;
    case FieldSource::Label:
      if (const auto* o = spec.model.get_if<spec::EwClassOptions>()) texts(o->classes);
      else out.type = Type::Str;
      break;
    case FieldSource::Int32Value:
      out.type = Type::I32;
      out.i32.reserve(n);
      break;
    case FieldSource::Int64Value:
      out.type = Type::I64;
      out.i64.reserve(n);
      break;
    default:
      out.type = Type::F64;
      out.f64.reserve(n);
      break;
  }
  return out;
}

arrow::OwnedArray assemble_column(const AssemblyContext& ctx, FieldAddress a, arrow::OwnedArray storage) {
  switch (a.source) {
    case FieldSource::NoSource:
      core::invariant_breach("every field is given a source in output_index");
    case FieldSource::NEff: return n_eff_column(ctx, a, std::move(storage));
    case FieldSource::Drift: return drift_column(ctx, a, std::move(storage));
    case FieldSource::WithheldReason: return withheld_column(ctx, a, std::move(storage));
    case FieldSource::Coef:
    case FieldSource::SupportCoef: return coef_column(ctx, a, std::move(storage));
    case FieldSource::PredSelected: return chosen_copy(ctx, &Choices::pred_selected, a.slot);
    case FieldSource::PredAveraged: return chosen_copy(ctx, &Choices::pred_averaged, a.slot);
    case FieldSource::Selected: return chosen_copy(ctx, &Choices::selected, a.slot);
    case FieldSource::Int32Value:
      return integer_column<std::int32_t>(ctx, a, std::move(storage), arrow::OwnedArray::Type::I32);
    case FieldSource::Int64Value:
      return integer_column<std::int64_t>(ctx, a, std::move(storage), arrow::OwnedArray::Type::I64);
    case FieldSource::BoolValue: return bool_column(ctx, a, std::move(storage));
    case FieldSource::Label: return label_column(ctx, a, std::move(storage));
    default: return float_stage(ctx, a, std::move(storage));
  }
}

arrow::OwnedArray assemble_column(const AssemblyContext& ctx, FieldAddress a) {
  return assemble_column(ctx, a, arrow::OwnedArray{});
}

namespace {

// Whether a field reads one column of a float buffer of every block.
bool reads_float_slice(FieldSource s) {
  switch (s) {
    case FieldSource::NoSource:
    case FieldSource::Drift:
    case FieldSource::WithheldReason:
    case FieldSource::Coef:
    case FieldSource::SupportCoef:
    case FieldSource::PredSelected:
    case FieldSource::PredAveraged:
    case FieldSource::Selected: return false;
    default: return true;
  }
}

}  // namespace

std::optional<SliceKey> field_slice(const AssemblyContext& ctx, FieldAddress a) {
  if (!reads_float_slice(a.source) || ctx.blocks.empty()) return std::nullopt;
  const stream::OutputRows& b = *ctx.blocks.front();
  const FloatSource src = float_source(ctx, a, b);
  const auto* base = reinterpret_cast<const char*>(&b);
  return SliceKey{static_cast<std::size_t>(reinterpret_cast<const char*>(src.buffer) - base), src.column};
}

void release_field_slices(const AssemblyContext& ctx, FieldAddress a) {
  if (!reads_float_slice(a.source)) return;
  // A batch at a time: a release interrupts every thread that runs, once
  // a call.
  constexpr std::size_t kBatch = 256;
  core::PageRange batch[kBatch];
  std::size_t n = 0;
  for (const stream::OutputRows* b : ctx.blocks) {
    const std::size_t r = b->row_count();
    if (r == 0) continue;
    const FloatSource src = float_source(ctx, a, *b);
    // Only a mapped buffer's pages are given back.
    if (src.buffer->capacity() * sizeof(double) < core::kMappedFromBytes) continue;
    const std::span<const double> col = buffer_column(*src.buffer, src.column, r);
    batch[n++] = {const_cast<double*>(col.data()), col.size_bytes()};
    if (n == kBatch) {
      core::release_pages(std::span<const core::PageRange>(batch, n));
      n = 0;
    }
  }
  core::release_pages(std::span<const core::PageRange>(batch, n));
}

// ---- builders -----------------------------------------------------------------------

// A column's null count from its validity bitmap (no bit past its rows is
// set), the bitmap dropped when nothing is null: what one byte per row
// given to set_validity_from_bytes makes.
void finish_validity(arrow::OwnedArray& a) {
  a.null_count = a.length - count_set(a.validity);
  if (a.null_count == 0) a.validity.clear();
}

// A text column whose rows name their text by number: offsets[row + 1] holds
// 1 + the text's index in `texts`, 0 for none (a null row). The numbers
// become the offsets as the texts are laid out in row order.
void lay_out_texts(arrow::OwnedArray& a, std::span<const std::string> texts) {
  std::int64_t* const off = a.offsets.data();
  off[0] = 0;
  for (std::size_t row = 0; row < a.length; ++row) {
    const std::int64_t pick = off[row + 1];
    if (pick > 0) {
      const std::string& t = texts[static_cast<std::size_t>(pick - 1)];
      a.chars.insert(a.chars.end(), t.begin(), t.end());
    }
    off[row + 1] = static_cast<std::int64_t>(a.chars.size());
  }
}


FloatColumnBuilder::FloatColumnBuilder(std::size_t n, arrow::OwnedArray storage)
    : out_(begin_column(std::move(storage), arrow::OwnedArray::Type::F64, n)) {
  out_.f64.reserve(n);
  out_.validity.assign((n + 7) / 8, 0);
}

void FloatColumnBuilder::pad_to(std::size_t end) {
  if (end > out_.f64.size()) out_.f64.insert(out_.f64.end(), end - out_.f64.size(), kNaN);
}

void FloatColumnBuilder::write_run(std::size_t start, std::span<const double> values,
                                   std::span<const std::uint8_t> flags) {
  const std::size_t m = values.size();
  if (start + m > out_.length || flags.size() < m) core::invariant_breach("an output run lies past the chunk");
  if (start >= out_.f64.size()) {
    // In row order: append the run as it is, then NaN where it is not valid.
    pad_to(start);
    out_.f64.insert(out_.f64.end(), values.begin(), values.end());
  } else {
    pad_to(out_.length);
    std::copy(values.begin(), values.end(), out_.f64.begin() + static_cast<std::ptrdiff_t>(start));
  }
  double* dst = out_.f64.data() + start;
  std::uint8_t* bits = out_.validity.data();
  auto valid = [&](std::size_t i) -> unsigned {
    if (flags[i] != 0 && std::isfinite(dst[i])) return 1u;
    dst[i] = kNaN;
    return 0u;
  };
  // Up to a byte boundary row by row, then eight rows to a byte.
  auto one = [&](std::size_t i) {
    bits[(start + i) >> 3] |= static_cast<std::uint8_t>(valid(i) << ((start + i) & 7));
  };
  std::size_t i = 0;
  for (; i < m && ((start + i) & 7) != 0; ++i) one(i);
  for (; i + 8 <= m; i += 8) bits[(start + i) >> 3] |= eight_valid(dst + i, flags.data() + i);
  for (; i < m; ++i) one(i);
}

void FloatColumnBuilder::write_one(std::size_t row, double value) {
  if (row >= out_.length) core::invariant_breach("an output row lies past the chunk");
  pad_to(out_.length);
  out_.f64[row] = value;
  bitmap_is_authoritative_ = false;
}

arrow::OwnedArray FloatColumnBuilder::finish() && {
  const std::size_t n = out_.length;
  pad_to(n);
  if (!bitmap_is_authoritative_) {
    std::fill(out_.validity.begin(), out_.validity.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isfinite(out_.f64[i])) set_bit(out_.validity, i);
    }
  }
  // No bit past row n is ever set.
  out_.null_count = n - count_set(out_.validity);
  if (out_.null_count == 0) out_.validity.clear();
  return std::move(out_);
}

arrow::OwnedArray float_column_from_options(std::span<const std::optional<double>> values) {
  arrow::OwnedArray out;
  out.type = arrow::OwnedArray::Type::F64;
  out.length = values.size();
  out.f64.resize(values.size());
  arrow::EngineVec<std::uint8_t> valid(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.f64[i] = values[i] ? *values[i] : kNaN;
    valid[i] = values[i].has_value();
  }
  arrow::set_validity_from_bytes(out, valid.data(), values.size());
  return out;
}

arrow::OwnedArray string_column_from_options(std::span<const std::optional<std::string>> texts) {
  arrow::OwnedArray out;
  out.type = arrow::OwnedArray::Type::Str;
  out.length = texts.size();
  out.offsets.reserve(texts.size() + 1);
  out.offsets.push_back(0);
  arrow::EngineVec<std::uint8_t> valid(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]) out.chars.insert(out.chars.end(), texts[i]->begin(), texts[i]->end());
    valid[i] = texts[i].has_value();
    out.offsets.push_back(static_cast<std::int64_t>(out.chars.size()));
  }
  arrow::set_validity_from_bytes(out, valid.data(), texts.size());
  return out;
}

arrow::OwnedArray list_column_from_rows(std::span<const std::vector<double>* const> rows) {
  std::size_t total = 0;
  for (const std::vector<double>* v : rows) total += v != nullptr ? v->size() : 0;
  arrow::OwnedArray item;
  item.type = arrow::OwnedArray::Type::F64;
  item.length = total;
  item.f64.resize(total);
  arrow::EngineVec<std::uint8_t> item_valid(total);
  arrow::OwnedArray out;
  out.type = arrow::OwnedArray::Type::ListF64;
  out.length = rows.size();
  out.offsets.resize(rows.size() + 1);
  arrow::EngineVec<std::uint8_t> valid(rows.size());
  std::size_t at = 0;
  out.offsets[0] = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const std::vector<double>* v = rows[i]) {
      for (double x : *v) {
        const bool finite = std::isfinite(x);
        item.f64[at] = finite ? x : kNaN;
        item_valid[at] = finite;
        ++at;
      }
      valid[i] = 1;
    }
    out.offsets[i + 1] = static_cast<std::int64_t>(at);
  }
  arrow::set_validity_from_bytes(item, item_valid.data(), total);
  arrow::set_validity_from_bytes(out, valid.data(), rows.size());
  out.children.push_back(std::move(item));
  return out;
}

arrow::OwnedArray list_column_from_vectors(std::span<const std::optional<std::vector<double>>> rows) {
  std::vector<const std::vector<double>*> refs(rows.size(), nullptr);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]) refs[i] = &*rows[i];
  }
  return list_column_from_rows(refs);
}

namespace {

// The values of one list into the item column from position `at`, non-finite
// values as nulls.
void copy_list(std::span<const double> list, std::size_t at, arrow::OwnedArray& item,
               arrow::EngineVec<std::uint8_t>& item_valid) {
  for (double x : list) {
    const bool finite = std::isfinite(x);
    item.f64[at] = finite ? x : kNaN;
    item_valid[at] = finite;
    ++at;
  }
}

// list_column_from_entries for entries in row order: each row's list is its
// last entry, and only the rows with a list are visited (most rows of a
// coefficient column have none).
arrow::OwnedArray list_column_in_row_order(std::span<const std::pair<std::size_t, std::span<const double>>> entries,
                                           std::size_t n_rows, pool::Pool& pool, arrow::OwnedArray storage) {
  std::vector<std::size_t> last;  // per row with a list, its last entry
  last.reserve(entries.size());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (!last.empty() && entries[last.back()].first == entries[e].first)
      last.back() = e;
    else
      last.push_back(e);
  }
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::ListF64, n_rows);
  out.offsets.resize(n_rows + 1);
  std::int64_t* const off = out.offsets.data();
  off[0] = 0;
  std::int64_t total = 0;
  std::size_t row = 0;  // offsets are written up to off[row]
  for (const std::size_t e : last) {
    const std::size_t r = entries[e].first;
    std::fill(off + row + 1, off + r + 1, total);
    total += static_cast<std::int64_t>(entries[e].second.size());
    off[r + 1] = total;
    row = r + 1;
  }
  std::fill(off + row + 1, off + n_rows + 1, total);
  arrow::OwnedArray item;
  item.type = arrow::OwnedArray::Type::F64;
  item.length = static_cast<std::size_t>(total);
  item.f64.resize(item.length);
  arrow::EngineVec<std::uint8_t> item_valid(item.length);
  // Each range of lists writes its own values.
  const auto copy = [&](std::size_t k) {
    const std::size_t end = std::min(last.size(), (k + 1) * kListRangeRows);
    for (std::size_t i = k * kListRangeRows; i < end; ++i) {
      const auto& [r, list] = entries[last[i]];
      copy_list(list, static_cast<std::size_t>(off[r]), item, item_valid);
    }
  };
  const std::size_t ranges = (last.size() + kListRangeRows - 1) / kListRangeRows;
  if (ranges > 1) pool.for_each_index(ranges, copy);
  else if (ranges == 1) copy(0);
  // Null but for the rows with a list.
  out.null_count = n_rows - last.size();
  if (out.null_count > 0) {
    out.validity.assign((n_rows + 7) / 8, 0);
    for (const std::size_t e : last) set_bit(out.validity, entries[e].first);
  }
  arrow::set_validity_from_bytes(item, item_valid.data(), item.length);
  out.children.push_back(std::move(item));
  return out;
}

}  // namespace

arrow::OwnedArray list_column_from_entries(std::vector<std::pair<std::size_t, std::span<const double>>>& entries,
                                    std::size_t n_rows, pool::Pool& pool, arrow::OwnedArray storage) {
  for (const auto& entry : entries)
    if (entry.first >= n_rows) core::invariant_breach("an output row lies past the chunk");
  const auto by_row = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(entries.begin(), entries.end(), by_row))
    return list_column_in_row_order(entries, n_rows, pool, std::move(storage));
  arrow::OwnedArray out = begin_column(std::move(storage), arrow::OwnedArray::Type::ListF64, n_rows);
  // Each row's list: its last entry wins (as writing them in turn would).
  // Until the offsets are laid out, off[row + 1] holds 1 + the row's entry
  // (0: none), and an entry a later one replaced is marked spent.
  constexpr std::size_t kSpent = SIZE_MAX;
  out.offsets.assign(n_rows + 1, 0);
  std::int64_t* const off = out.offsets.data();
  for (std::size_t e = 0; e < entries.size(); ++e) {
    std::int64_t& pick = off[entries[e].first + 1];
    if (pick > 0) entries[static_cast<std::size_t>(pick - 1)].first = kSpent;
    pick = static_cast<std::int64_t>(e) + 1;
  }
  std::size_t total = 0, kept = 0;
  for (std::size_t row = 0; row < n_rows; ++row) {
    const std::int64_t pick = off[row + 1];
    if (pick > 0) {
      total += entries[static_cast<std::size_t>(pick - 1)].second.size();
      ++kept;
    }
    off[row + 1] = static_cast<std::int64_t>(total);
  }
  arrow::OwnedArray item;
  item.type = arrow::OwnedArray::Type::F64;
  item.length = total;
  item.f64.resize(total);
  arrow::EngineVec<std::uint8_t> item_valid(total);
  // Each range of entries writes its own lists' values.
  const auto copy = [&](std::size_t k) {
    const std::size_t end = std::min(entries.size(), (k + 1) * kListRangeRows);
    for (std::size_t e = k * kListRangeRows; e < end; ++e)
      if (entries[e].first != kSpent)
        copy_list(entries[e].second, static_cast<std::size_t>(off[entries[e].first]), item, item_valid);
  };
  const std::size_t ranges = (entries.size() + kListRangeRows - 1) / kListRangeRows;
  if (ranges > 1) pool.for_each_index(ranges, copy);
  else if (ranges == 1) copy(0);
  // Null but for the rows with a list.
  out.null_count = n_rows - kept;
  if (out.null_count > 0) {
    out.validity.assign((n_rows + 7) / 8, 0);
    for (const auto& [row, list] : entries)
      if (row != kSpent) set_bit(out.validity, row);
  }
  arrow::set_validity_from_bytes(item, item_valid.data(), total);
  out.children.push_back(std::move(item));
  return out;
}

void NullableF64Builder::reserve(std::size_t n) {
  out_.f64.reserve(out_.f64.size() + n);
  out_.validity.reserve((out_.f64.size() + n + 7) / 8);
}

void NullableF64Builder::append(double value, bool valid) {
  const std::size_t i = out_.f64.size();
  if ((i & 7) == 0) out_.validity.push_back(0);
  out_.f64.push_back(valid ? value : 0.0);
  if (valid) {
    set_bit(out_.validity, i);
  } else {
    ++out_.null_count;
  }
}

arrow::OwnedArray NullableF64Builder::finish() && {
  out_.type = arrow::OwnedArray::Type::F64;
  out_.length = out_.f64.size();
  if (out_.null_count == 0) out_.validity.clear();
  return std::move(out_);
}

void extend_nan_as_null(std::span<const double> values, NullableF64Builder& builder) {
  builder.reserve(values.size());
  for (double v : values) builder.append(v, !std::isnan(v));
}

void extend_finite_or_null(std::span<const double> values, NullableF64Builder& builder) {
  builder.reserve(values.size());
  for (double v : values) builder.append(v, std::isfinite(v));
}

std::pair<std::vector<std::string>, std::vector<std::string>> coef_labels(const spec::Spec& spec) {
  const bool ew_cov = spec.model.tag() == spec::ModelKindTag::ew_cov;
  std::vector<std::string> labels;
  if (spec.add_intercept && !ew_cov) labels.emplace_back("intercept");
  labels.insert(labels.end(), spec.features.begin(), spec.features.end());
  std::vector<std::string> targets;
  if (!ew_cov) targets = spec.target_names();
  return {std::move(labels), std::move(targets)};
}

}  // namespace kestrune::bank::run
