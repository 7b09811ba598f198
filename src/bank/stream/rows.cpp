/*
 * Sizes, fills and reads blocks of output rows. OutputShape works out from a spec which columns
 * exist, each_column turns that shape into lengths, and refilling, reserving and the check of a
 * saved row all take their lengths from it. Columns are laid out slot by slot with the rows of a
 * slot together, so one row is read with a stride of the row count. take_last_row gathers such a
 * row and restore_last_row turns it back into a one-row block. Coefficient lists vary in length
 * and are kept apart in CoefRows.
 */
#include "bank/stream/rows.h"

#include <array>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/kind_tag.h"

namespace kestrune::bank::stream {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Used for lengths that are allocated, where a wrapped product would give a column too small for
// its rows; overflow is therefore a breach.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) core::invariant_breach("an output column overflows");
  return out;
}

// The saturating forms serve the block size estimate alone: a huge value there just leads to the
// smallest block.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Values of one row of a column: entries r, r + step, ... below the length.
template <class Out, class Col>
void gather_row(Out& out, const Col& col, std::uint64_t r, std::uint64_t step) {
  out.clear();
  for (std::uint64_t i = r; i < col.size(); i += step) out.push_back(col[i]);
}

}  // namespace

// Removes what row r holds, if anything, so that a row has at most one live entry. `at_` holds the
// row of each entry, `ends_` where its values stop in `values_`.
void CoefRows::drop(std::uint64_t r) {
  if (r >= rows_) core::invariant_breach("a coefficient list past its block");
  if (at_.empty()) return;
  if (at_.back() == r) {  // the row just written: give its values back
    at_.pop_back();
    ends_.pop_back();
    // The entry before ends where this one started, so its end is the new size, or 0 when no entry
    // is left.
    values_.resize(ends_.empty() ? 0 : ends_.back());
    return;
  }
  // With ascending rows the last entry is the largest, so writing rows in order costs no search.
  if (at_.back() < r && ascending_) return;  // no entry can hold r
  // An older entry is only marked. Its values stay in place, since removing them would shift the
  // ends of the entries after it.
  for (std::uint64_t& e : at_)
    if (e == r) e = kDropped;
}

void CoefRows::begin(std::uint64_t r) {
  drop(r);
  // Once a row is written out of order, the shortcut in `drop` no longer holds and the flag goes
  // down. Writing rows 0, 1, 2 and then 1 again does this.
  if (!at_.empty() && !(at_.back() < r)) ascending_ = false;
  at_.push_back(r);
}

void CoefRows::set_absent(std::uint64_t r) { drop(r); }

void CoefRows::set(std::uint64_t r, const std::optional<std::vector<double>>& list) {
  if (!list) {
    set_absent(r);
    return;
  }
  begin(r);
  append(*list);
  end();
}

// Searches from the newest entry back, so the latest rows are found soonest. The span points into
// `values_`, so writing another list may invalidate it.
std::optional<std::span<const double>> CoefRows::at(std::uint64_t r) const {
  for (std::size_t e = at_.size(); e-- > 0;)
    if (at_[e] == r) return std::span<const double>(values_.data() + start(e), ends_[e] - start(e));
  return std::nullopt;
}

OutputShape OutputShape::of(const spec::Spec& spec, std::uint64_t instances, std::uint64_t width) {
  OutputShape s;
  s.instances = instances;
  s.width = width;
  s.n_quantiles = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
  s.n_targets = spec.targets.size();
  s.resid = spec::has_residuals(spec.model.tag());
  // One flag covers both the sigma and the resid_z column: asking for either, or for the selected
  // or averaged output, allots the two.
  s.sigma = spec.emit_sigma || spec.emit_resid_z || spec.emit_selected || spec.emit_averaged;
  s.autocorr = spec.emit_autocorr;
  s.metrics = spec.emit_metrics;
  s.conformal = spec.conformal.has_value();
  s.drift = spec.emit_drift;
  s.lam_selected = spec.model.tag() == spec::ModelKindTag::lasso;
  s.inflation = spec.emit_error_inflation;
  return s;
}

namespace {

// Every column of a block of `rows` rows of shape `s`, as
// column(vector, present, length, fill value): the one list of lengths that
// refilling and reserving a block share.
template <class Column>
void each_column(OutputRows& o, const OutputShape& s, std::uint64_t rows, Column&& column) {
  // With 2 instances of width 3 and 4 rows, a slot column has 24 cells and an instance column 8;
  // metrics, with three values per slot, has 72. Row 1 of a slot column is then cells 1, 5, 9 and
  // so on, six values.
  const std::uint64_t slot_cells = mul(mul(s.instances, s.width), rows);
  const std::uint64_t inst_cells = mul(s.instances, rows);
  // check_last_row refers to these columns by position, so adding or moving one means changing its
  // indexes and the size of its array.
  column(o.emitted, true, rows, std::uint8_t{0});
  column(o.pred, true, slot_cells, kNaN);
  column(o.resid, s.resid, slot_cells, kNaN);
  column(o.sigma, s.sigma, slot_cells, kNaN);
  column(o.resid_z, s.sigma, slot_cells, kNaN);
  column(o.autocorr, s.autocorr, slot_cells, kNaN);
  column(o.metrics, s.metrics, mul(3, slot_cells), kNaN);
  column(o.conformal, s.conformal, mul(3, slot_cells), kNaN);
  column(o.resid_q, true, mul(s.n_quantiles, slot_cells), kNaN);
  column(o.drift, s.drift, slot_cells, std::uint8_t{0});
  column(o.n_eff, true, inst_cells, kNaN);
  column(o.lam_selected, s.lam_selected, mul(s.n_targets, inst_cells), kNaN);
  column(o.settled, true, inst_cells, kNaN);
  column(o.reason, true, inst_cells, std::uint8_t{0});
  column(o.inflation, s.inflation, slot_cells, kNaN);
}

}  // namespace

void refill_output_state(OutputRows& o, const OutputShape& s, std::uint64_t rows) {
  // Row numbers are only given room, not filled: they are appended or placed as rows are written.
  o.rows.clear();
  o.rows.reserve(rows);
  // `v` holds n copies of `value` when `present`, nothing otherwise.
  each_column(o, s, rows, [](auto& v, bool present, std::uint64_t n, auto value) {
    if (present)
      v.assign(n, value);
    else
      v.clear();
  });
  // Fresh CoefRows drop the lists of the block's previous use, so each row starts out absent.
  o.coef.assign(s.instances, CoefRows(rows));
  o.support_coef.assign(s.instances, CoefRows(rows));
  o.instances = s.instances;
  o.width = s.width;
  o.n_quantiles = s.n_quantiles;
}

// Gives a block its capacity without its contents; refill_output_state must still run before use.
// A column the shape lacks is left as it is, and the refill clears it.
void reserve_output_state(OutputRows& o, const OutputShape& s, std::uint64_t rows) {
  // Emptied first: the refill writes every column whole, and a spare's old
  // rows copied into a grown column cost a run over many groups tens of
  // milliseconds on the thread that sized it.
  o.rows.clear();
  o.rows.reserve(rows);
  each_column(o, s, rows, [](auto& v, bool present, std::uint64_t n, auto) {
    if (!present) return;
    v.clear();
    v.reserve(n);
  });
  o.coef.reserve(s.instances);
  o.support_coef.reserve(s.instances);
}

OutputRows output_state(const OutputShape& s, std::uint64_t rows) {
  OutputRows o;
  refill_output_state(o, s, rows);
  return o;
}

OutputRows output_state(const spec::Spec& spec, std::uint64_t instances, std::uint64_t width,
                        std::uint64_t rows) {
  return output_state(OutputShape::of(spec, instances, width), rows);
}

// Chooses a block's row count for `t` cells of 8 bytes per row, aiming at 2 MiB. `v` is the size
// of 16 rows, and the result is an odd multiple of 16, at least 80. For t = 64, v is 8192 and q is
// 256, lowered to 255, which gives 4080 rows.
std::uint64_t block_rows_for_size(std::uint64_t t) {
  constexpr std::uint64_t kTwoMiB = 2097152;
  const std::uint64_t v = sat_mul(128, std::max<std::uint64_t>(t, 1));
  // Also keeps q from being 0, where the subtraction below would wrap around. A saturated estimate
  // ends here.
  if (v > kTwoMiB) return 80;
  std::uint64_t q = kTwoMiB / v;
  if (q % 2 == 0) q -= 1;
  return 16 * std::max<std::uint64_t>(5, q);
}

// Counts the cells of 8 bytes one row takes, mirroring each_column; the one-byte columns and the
// coefficient lists are left out. Two instances of width 3 with residuals and sigma give 10 + 12 +
// 6 = 28 cells, hence 9360 rows.
std::uint64_t block_rows(const spec::Spec& spec, std::uint64_t instances, std::uint64_t width) {
  const OutputShape s = OutputShape::of(spec, instances, width);
  const std::uint64_t u = sat_mul(instances, width);
  // Per instance: the predictions, plus one cell each for n_eff and settled.
  std::uint64_t t = sat_mul(instances, sat_add(width, 2));
  if (s.sigma) t = sat_add(t, sat_mul(2, u));
  t = sat_add(t, sat_mul(u, s.n_quantiles));
  if (s.autocorr) t = sat_add(t, u);
  if (s.metrics) t = sat_add(t, sat_mul(3, u));
  if (s.resid) t = sat_add(t, u);
  if (s.inflation) t = sat_add(t, u);
  if (s.conformal) t = sat_add(t, sat_mul(3, u));
  if (s.lam_selected) t = sat_add(t, sat_mul(instances, s.n_targets));
  return block_rows_for_size(t);
}

void place_row_numbers(OutputRows& block, std::span<const std::uint64_t> rows, std::uint64_t at) {
  const std::size_t end = static_cast<std::size_t>(at) + rows.size();
  // Only grows, so numbers already placed beyond this range survive; a gap before `at` reads as 0
  // until it is filled.
  if (block.rows.size() < end) block.rows.resize(end);
  std::copy(rows.begin(), rows.end(), block.rows.begin() + static_cast<std::ptrdiff_t>(at));
}

void take_last_row(LastRow& last, const OutputRows& o, std::uint64_t r) {
  // The stride from one slot to the next; 1 for a block without rows, since a step of 0 would
  // never advance the loops.
  const std::uint64_t step = o.row_count() == 0 ? 1 : o.row_count();
  gather_row(last.pred, o.pred, r, step);
  gather_row(last.resid, o.resid, r, step);
  gather_row(last.sigma, o.sigma, r, step);
  gather_row(last.resid_z, o.resid_z, r, step);
  gather_row(last.autocorr, o.autocorr, r, step);
  gather_row(last.metrics, o.metrics, r, step);
  gather_row(last.conformal, o.conformal, r, step);
  gather_row(last.resid_q, o.resid_q, r, step);
  last.drift.clear();
  for (std::uint64_t i = r; i < o.drift.size(); i += step) last.drift.push_back(o.drift[i] != 0);
  gather_row(last.n_eff, o.n_eff, r, step);
  gather_row(last.lam_selected, o.lam_selected, r, step);
  // Into the lists `out` holds already, keeping their storage: a stream
  // takes its last row once per chunk.
  auto take_lists = [r](CoefList& out, const std::vector<CoefRows>& col) {
    out.resize(col.size());
    for (std::size_t i = 0; i < col.size(); ++i) {
      if (r >= col[i].size()) core::invariant_breach("a coefficient list without the requested row");
      const auto list = col[i].at(r);
      if (!list) out[i].reset();
      else if (out[i]) out[i]->assign(list->begin(), list->end());
      else out[i].emplace(list->begin(), list->end());
    }
  };
  take_lists(last.coef, o.coef);
  gather_row(last.settled, o.settled, r, step);
  gather_row(last.reason, o.reason, r, step);
  gather_row(last.inflation, o.inflation, r, step);
  take_lists(last.support_coef, o.support_coef);
}

Status check_last_row(const LastRow& last, const spec::Spec& spec, std::uint64_t instances, std::uint64_t width) {
  // The lengths a one-row buffer's columns take, in each_column's order
  // (emitted first); the buffer itself is never filled.
  const OutputShape s = OutputShape::of(spec, instances, width);
  OutputRows none;
  std::array<std::uint64_t, 15> len{};
  std::size_t k = 0;
  // The vectors of `none` are ignored and stay empty; just the lengths for one row are collected,
  // with 0 for a column the spec does not ask for.
  each_column(none, s, 1, [&](auto&, bool present, std::uint64_t n, auto) { len[k++] = present ? n : 0; });
  // The shape fixes how many coefficient lists there are but not their lengths, so only the counts
  // are compared.
  const bool fits =
      last.pred.size() == len[1] && last.resid.size() == len[2] && last.sigma.size() == len[3] &&
      last.resid_z.size() == len[4] && last.autocorr.size() == len[5] && last.metrics.size() == len[6] &&
      last.conformal.size() == len[7] && last.resid_q.size() == len[8] && last.drift.size() == len[9] &&
      last.n_eff.size() == len[10] && last.lam_selected.size() == len[11] && last.coef.size() == s.instances &&
      last.settled.size() == len[12] && last.reason.size() == len[13] && last.inflation.size() == len[14] &&
      last.support_coef.size() == s.instances;
  if (!fits)
    return Error::compute(fmt::format("saved last row of spec {} has the wrong shape for its spec",
                                      unicode::quoted(spec.name)));
  return Status{};
}

Result<OutputRows> restore_last_row(const LastRow& last, const spec::Spec& spec,
                                    std::uint64_t instances, std::uint64_t width,
                                    std::uint64_t row_number) {
  // Must come first: below, drift flags and lists are written by index into columns sized from the
  // spec, which is in range only when the shapes agree.
  KS_TRY(check_last_row(last, spec, instances, width));
  OutputRows o = output_state(spec, instances, width, 1);
  o.rows.push_back(row_number);
  // A refilled block marks its rows as not emitted, so the restored one is marked here.
  o.emitted[0] = 1;
  // With a single row the stride is 1, so the saved row is the whole column and can be assigned as
  // it stands.
  o.pred.assign(last.pred.begin(), last.pred.end());
  o.resid.assign(last.resid.begin(), last.resid.end());
  o.sigma.assign(last.sigma.begin(), last.sigma.end());
  o.resid_z.assign(last.resid_z.begin(), last.resid_z.end());
  o.autocorr.assign(last.autocorr.begin(), last.autocorr.end());
  o.metrics.assign(last.metrics.begin(), last.metrics.end());
  o.conformal.assign(last.conformal.begin(), last.conformal.end());
  o.resid_q.assign(last.resid_q.begin(), last.resid_q.end());
  for (std::size_t i = 0; i < last.drift.size(); ++i) o.drift[i] = last.drift[i] ? 1 : 0;
  o.n_eff.assign(last.n_eff.begin(), last.n_eff.end());
  o.lam_selected.assign(last.lam_selected.begin(), last.lam_selected.end());
  for (std::size_t i = 0; i < last.coef.size(); ++i) o.coef[i].set(0, last.coef[i]);
  o.settled.assign(last.settled.begin(), last.settled.end());
  o.reason.assign(last.reason.begin(), last.reason.end());
  o.inflation.assign(last.inflation.begin(), last.inflation.end());
  for (std::size_t i = 0; i < last.support_coef.size(); ++i) o.support_coef[i].set(0, last.support_coef[i]);
  return o;
}

}  // namespace kestrune::bank::stream
