/*
 * Scatters a spec's output blocks into one struct array in chunk row order, and derives from two
 * finished arrays the columns a comparison spec learns from. Storage is reserved first and then
 * consumed by a move into assemble_spec. There the chosen predictions are made first, because they
 * read the blocks whose pages may be given back later; then the blocks are scanned, the readers of
 * each block column counted, and the remaining fields built, in parallel for long chunks.
 * assemble_phase runs this for the specs of one phase, and comparison_sources_into needs the first
 * phase's slots filled.
 */
#include "bank/run/assemble.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "bank/tuning.h"
#include "codec/alloc_failure.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::run {

namespace {

// Reads one record's pred and sigma blocks, which share a layout: instance by instance, within it
// slot by slot, with the m rows of a slot side by side. It holds the record by reference, so it
// must not outlive it.
struct SlotReader {
  const stream::OutputRows& o;
  std::size_t m;  // rows of the record
  std::size_t W;  // slots per instance of the record

  std::size_t at(std::size_t i, std::size_t s, std::size_t r, std::size_t size) const {
    // With W = 4 and m = 3, instance 1, slot 2, row 1 is at (1 * 4 + 2) * 3 + 1 = 19.
    const std::size_t k = (i * W + s) * m + r;
    // The slot needs its own check: one past W would land in the next instance's cells, still
    // inside the block, and read the wrong value unnoticed.
    if (s >= W || k >= size) core::invariant_breach("an output slot past its block");
    return k;
  }
  double pred(std::size_t i, std::size_t s, std::size_t r) const { return o.pred[at(i, s, r, o.pred.size())]; }
  double sigma(std::size_t i, std::size_t s, std::size_t r) const {
    return o.sigma[at(i, s, r, o.sigma.size())];
  }
};

// Maps a record's row to its row in the chunk. The result indexes the output columns unchecked, so
// both the record row and the chunk row it names are checked here.
std::size_t chunk_row(const stream::OutputRows& o, std::size_t r, std::size_t rows) {
  if (r >= o.rows.size() || o.rows[r] >= rows) core::invariant_breach("an output row past the chunk");
  return static_cast<std::size_t>(o.rows[r]);
}

}  // namespace

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One bit per row, lowest bit first: row 10 is bit 2 of byte 1. The bit is only ever set, so the
// bitmap must start out zeroed.
void set_valid(arrow::OwnedArray& a, std::size_t row) {
  a.validity[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
}

// A chosen column with every row null, before any is chosen.
void start_chosen(arrow::OwnedArray* c, std::size_t rows) {
  // A target whose column is not shown by a field has a null pointer here, and there is nothing to
  // prepare.
  if (c == nullptr) return;
  c->length = rows;
  c->null_count = 0;
  // Rounds up to whole bytes, so 10 rows take 2.
  c->validity.assign((rows + 7) / 8, 0);
  if (c->type == arrow::OwnedArray::Type::Str) {
    c->chars.clear();
    // Until finish_chosen runs, offsets[row + 1] holds the number of the chosen label plus one,
    // not a text offset; zero means that no label was chosen.
    c->offsets.assign(rows + 1, 0);
  } else {
    c->f64.assign(rows, kNaN);
  }
}

// Has to run after the last row is written: the label numbers kept in the offsets are laid out as
// texts here, and the validity is settled from the bits set so far.
void finish_chosen(arrow::OwnedArray* c, std::span<const std::string> labels) {
  if (c == nullptr) return;
  if (c->type == arrow::OwnedArray::Type::Str) lay_out_texts(*c, labels);
  finish_validity(*c);
}

// The lists can be shorter than the number of targets, or hold null entries, since they grow only
// as far as the highest slot a field shows.
arrow::OwnedArray* chosen_at(const std::vector<arrow::OwnedArray*>& columns, std::size_t k) {
  return k < columns.size() ? columns[k] : nullptr;
}

}  // namespace

// For every emitted row and target, compares the candidates of all decays and instances by their
// sigma. Averaging blends them by weight, selection keeps the one with the smallest sigma. Rows
// without a usable candidate keep the null they started with.
void choose_predictions(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                        std::span<const stream::OutputRows> outputs, const Choices& into) {
  const std::size_t K = plan.n_targets, I = plan.n_decays, J = plan.n_instances;
  for (std::size_t k = 0; k < K; ++k)
    for (auto* c : {chosen_at(into.pred_selected, k), chosen_at(into.selected, k), chosen_at(into.pred_averaged, k)})
      start_chosen(c, rows);
  // Without outputs or candidates the columns stay entirely null, but they are still finished
  // below.
  if (!outputs.empty() && I > 0 && J > 0 && (spec.emit_selected || spec.emit_averaged)) {
    const double eta = spec.average_eta.value_or(1.0);
    const double inf = std::numeric_limits<double>::infinity();
    for (const stream::OutputRows& o : outputs) {
      const SlotReader rd{o, o.row_count(), static_cast<std::size_t>(o.width)};
      for (std::size_t r = 0; r < o.row_count(); ++r) {
        if (o.emitted[r] == 0) continue;
        const std::size_t row = chunk_row(o, r, rows);
        for (std::size_t k = 0; k < K; ++k) {
          if (spec.emit_averaged) {
            // The smallest finite variance of the row's candidates, which the weights are measured
            // against. It stays infinite if no candidate qualifies, and the row is then left null.
            double m = inf;
            for (std::size_t i = 0; i < I; ++i)
              for (std::size_t j = 0; j < J; ++j) {
                // Within a decay the slots run target by target, J to each: with J = 3, target 1
                // and instance 2 give slot 5.
                const std::size_t s = k * J + j;
                const double p = rd.pred(i, s, r), sg = rd.sigma(i, s, r);
                if (std::isfinite(p) && std::isfinite(sg) && sg * sg < m) m = sg * sg;
              }
            if (std::isfinite(m)) {
              double wsum = 0.0, psum = 0.0;
              for (std::size_t i = 0; i < I; ++i)
                for (std::size_t j = 0; j < J; ++j) {
                  const std::size_t s = k * J + j;
                  const double p = rd.pred(i, s, r), sg = rd.sigma(i, s, r);
                  if (!std::isfinite(p) || !std::isfinite(sg)) continue;
                  const double v = sg * sg;
                  double w;
                  if (m > 0.0) {
                    // The weight falls with the variance in excess of the best one. For sigmas 1
                    // and 2 and eta 1, x is 0 and 3 and the weights are 1 and about 0.05, so
                    // predictions 10 and 20 average to about 10.47.
                    const double x = v / m - 1.0;
                    w = x > 0.0 ? std::exp(-eta * x) : 1.0;
                  } else {
                    // With a best variance of zero the ratio above would divide by zero.
                    // Candidates of zero variance share the weight equally, and for a positive eta
                    // the others get exp(-inf) = 0.
                    w = v == 0.0 ? 1.0 : std::exp(-eta * inf);
                  }
                  wsum += w;
                  psum += w * p;
                }
              if (wsum > 0.0) {
                if (arrow::OwnedArray* c = chosen_at(into.pred_averaged, k)) {
                  c->f64[row] = psum / wsum;
                  set_valid(*c, row);
                }
              }
            }
          }
          if (spec.emit_selected) {
            std::optional<std::pair<std::size_t, std::size_t>> best;
            double best_sigma = inf;
            for (std::size_t i = 0; i < I; ++i)
              for (std::size_t j = 0; j < J; ++j) {
                const double sg = rd.sigma(i, k * J + j, r);
                if (!std::isfinite(sg)) continue;
                // The strict comparison lets the first candidate win a tie, in order of decay and
                // then instance. `best` is tested as well, so the first finite sigma is taken
                // whatever its value.
                if (!best || sg < best_sigma) {
                  best = {i, j};
                  best_sigma = sg;
                }
              }
            if (best) {
              const double p = rd.pred(best->first, k * J + best->second, r);
              // Labels are numbered over decays and instances without the target: decay 1,
              // instance 2 with J = 3 is label 5, stored below as 6.
              const std::size_t label = best->first * J + best->second;
              if (label >= plan.labels.size()) core::invariant_breach("a label past the plan's labels");
              // Sigma alone made the choice, so a winner whose prediction is not finite leaves
              // both the prediction and its label null; the runner-up is not tried.
              if (std::isfinite(p)) {
                if (arrow::OwnedArray* c = chosen_at(into.pred_selected, k)) {
                  c->f64[row] = p;
                  set_valid(*c, row);
                }
                if (arrow::OwnedArray* c = chosen_at(into.selected, k)) {
                  c->offsets[row + 1] = static_cast<std::int64_t>(label) + 1;
                  set_valid(*c, row);
                }
              }
            }
          }
        }
      }
    }
  }
  for (std::size_t k = 0; k < K; ++k)
    for (auto* c : {chosen_at(into.pred_selected, k), chosen_at(into.selected, k), chosen_at(into.pred_averaged, k)})
      finish_chosen(c, plan.labels);
}

ChosenColumns choose_predictions(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                 std::span<const stream::OutputRows> outputs) {
  ChosenColumns out;
  Choices into;
  const std::size_t K = plan.n_targets;
  auto make = [&](std::vector<arrow::OwnedArray>& columns, std::vector<arrow::OwnedArray*>& pointers,
                  FieldSource source) {
    for (std::size_t k = 0; k < K; ++k) columns.push_back(reserve_column(spec, plan.labels, {source, k, 0}, rows));
    // Pointers are taken only once the vector is full, because a push_back that reallocates would
    // leave earlier ones dangling.
    for (arrow::OwnedArray& c : columns) pointers.push_back(&c);
  };
  if (spec.emit_selected) {
    make(out.pred_selected, into.pred_selected, FieldSource::PredSelected);
    make(out.selected, into.selected, FieldSource::Selected);
  }
  if (spec.emit_averaged) make(out.pred_averaged, into.pred_averaged, FieldSource::PredAveraged);
  choose_predictions(spec, plan, rows, outputs, into);
  return out;
}

namespace {

bool chosen_source(FieldSource s) {
  return s == FieldSource::PredSelected || s == FieldSource::Selected || s == FieldSource::PredAveraged;
}

std::vector<arrow::OwnedArray*>* chosen_list(Choices& c, FieldSource s) {
  switch (s) {
    case FieldSource::PredSelected: return &c.pred_selected;
    case FieldSource::Selected: return &c.selected;
    case FieldSource::PredAveraged: return &c.pred_averaged;
    default: return nullptr;
  }
}

// The number of kRowsPerRange pieces, rounded up and capped at the thread count. Two and a half
// pieces' worth of rows gives 3 ranges on 8 threads and 2 on 2 threads; no rows gives 0.
std::size_t range_count(std::size_t rows, std::size_t threads) {
  return std::min(threads, (rows + kRowsPerRange - 1) / kRowsPerRange);
}

}  // namespace

SpecStorage reserve_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows, std::size_t blocks,
                         std::size_t threads) {
  SpecStorage st;
  const std::size_t n_fields = plan.index.size();
  st.fields.reserve(n_fields);
  st.names.reserve(n_fields);
  for (std::size_t f = 0; f < n_fields; ++f) {
    st.fields.push_back(reserve_column(spec, plan.labels, field_address(plan.index.source(f)), rows));
    st.names.emplace_back(plan.index.name(f));
  }
  // A chosen column is built in the storage of the first field that shows it.
  for (std::size_t f = 0; f < n_fields; ++f) {
    // `choices` points into `fields`, which must not grow from here on. Moving the whole storage
    // keeps the pointers good, since a moved vector hands over its buffer with the elements in
    // place.
    const FieldAddress a = field_address(plan.index.source(f));
    std::vector<arrow::OwnedArray*>* list = chosen_list(st.choices, a.source);
    if (list == nullptr) continue;
    if (list->size() <= a.slot) list->resize(static_cast<std::size_t>(a.slot) + 1, nullptr);
    if ((*list)[a.slot] == nullptr) (*list)[a.slot] = &st.fields[f];
  }
  st.blocks.reserve(blocks);
  reserve_scan(st.scan, blocks, rows, range_count(rows, threads));
  st.slices.resize(n_fields);
  st.slice_owners.resize(n_fields);
  // Atomics can be neither copied nor moved, so the vector is built at its full size and moved in
  // as a whole instead of being resized.
  st.slice_readers = std::vector<std::atomic<std::size_t>>(n_fields);
  return st;
}

arrow::OwnedArray assemble_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                std::span<const stream::OutputRows> outputs, pool::Pool& pool, SpecStorage st) {
  const std::size_t n_fields = plan.index.size();
  if (st.fields.size() != n_fields || st.names.size() != n_fields)
    core::invariant_breach("a spec's storage holds a column per field");
  // Fills the chosen fields in place through the pointers in `choices`, which is why the storage
  // must come from reserve_spec for the same plan.
  if (spec.emit_selected || spec.emit_averaged) choose_predictions(spec, plan, rows, outputs, st.choices);
  // Another field that shows a chosen column gets a copy of it.
  for (std::size_t f = 0; f < n_fields; ++f) {
    const FieldAddress a = field_address(plan.index.source(f));
    if (!chosen_source(a.source)) continue;
    const std::vector<arrow::OwnedArray*>& list = *chosen_list(st.choices, a.source);
    if (a.slot >= list.size() || list[a.slot] == nullptr) core::invariant_breach("a chosen field has its column");
    if (list[a.slot] != &st.fields[f]) st.fields[f] = *list[a.slot];
  }
  st.blocks.clear();
  for (const stream::OutputRows& o : outputs) st.blocks.push_back(&o);
  AssemblyContext ctx;
  ctx.decay_count = plan.n_decays;
  ctx.grid_count = plan.n_instances;
  ctx.target_count = plan.n_targets;
  ctx.slot_width = plan.slots;
  ctx.n_quantiles = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
  ctx.n_rows = rows;
  ctx.blocks = st.blocks;
  // On several threads a long chunk's float fields go range by range, so
  // the longest field no longer bounds the phase.
  const std::size_t n_ranges = range_count(rows, pool.thread_count());
  if (n_ranges > 1) scan_blocks_into(st.scan, st.blocks, rows, n_ranges, pool, st.list_blocks);
  else block_runs_into(st.scan.runs, st.blocks, rows);
  ctx.runs = st.scan.runs;
  // The cuts are passed on only when the scan left more than one range; otherwise the context has
  // no ranges to split a field by.
  if (st.scan.cuts.n_ranges() > 1) ctx.cuts = &st.scan.cuts;
  ctx.spec = &spec;
  ctx.choices = &st.choices;
  ctx.pool = &pool;

  // How many fields read each block column: once the last of them is
  // assembled, the column's pages go back (the chosen predictions, which
  // read every column, are made above).
  std::vector<std::optional<SliceKey>>& slice = st.slices;
  // Fields that read the same block column share one counter, kept at the first of them. If fields
  // 0, 2 and 3 read one column, each has owner 0 and readers[0] becomes 3.
  std::vector<std::size_t>& owner = st.slice_owners;
  std::vector<std::atomic<std::size_t>>& readers = st.slice_readers;
  if (slice.size() != n_fields || owner.size() != n_fields || readers.size() != n_fields)
    core::invariant_breach("a spec's storage counts the readers of every field's block column");
  for (std::size_t f = 0; f < n_fields; ++f) {
    // Clearing and counting fit in one loop because an owner never comes after its field, so its
    // counter is already cleared when it is raised. Relaxed order is enough: the jobs that count
    // down start later.
    readers[f].store(0, std::memory_order_relaxed);
    slice[f] = field_slice(ctx, field_address(plan.index.source(f)));
    if (!slice[f]) continue;
    owner[f] = f;
    for (std::size_t g = 0; g < f; ++g)
      if (slice[g] == slice[f]) {
        owner[f] = g;
        break;
      }
    readers[owner[f]].fetch_add(1, std::memory_order_relaxed);
  }
  auto column = [&](std::size_t f) {
    const FieldAddress a = field_address(plan.index.source(f));
    // A chosen field's storage holds its column already.
    if (!chosen_source(a.source)) st.fields[f] = assemble_column(ctx, a, std::move(st.fields[f]));
    // Counting down comes after the field is built. Only one job can see the count go from 1 to 0,
    // and acquire-release order puts the other fields' reads of the column before the release of
    // its pages.
    if (st.spend_blocks && slice[f] && readers[owner[f]].fetch_sub(1, std::memory_order_acq_rel) == 1)
      release_field_slices(ctx, a);
  };
  // Small chunks are not worth splitting.
  if (rows < kParallelColumnsFrom) {
    for (std::size_t f = 0; f < n_fields; ++f) column(f);
  } else {
    // Jobs can run side by side because each writes its own field and the shared counters are
    // atomic.
    pool.for_each_index(n_fields, column);
  }
  return arrow::OwnedArray::struct_of(std::move(st.names), std::move(st.fields), rows);
}

// The storage made here leaves spend_blocks false, so the blocks' columns are not given back and
// the caller can still read `outputs`.
arrow::OwnedArray assemble_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                                std::span<const stream::OutputRows> outputs, pool::Pool& pool) {
  return assemble_spec(spec, plan, rows, outputs, pool,
                       reserve_spec(spec, plan, rows, outputs.size(), pool.thread_count()));
}

void assemble_phase(bool phase_two, std::span<const PerSpec> specs, std::size_t rows,
                    std::span<const std::vector<stream::OutputRows>> outputs,
                    std::vector<std::optional<arrow::OwnedArray>>& slots, std::span<SpecStorage> storage,
                    pool::Pool& pool) {
  const std::size_t n = specs.size();
  if (outputs.size() != n || slots.size() != n || storage.size() != n)
    core::invariant_breach("one output list, slot and storage per spec");
  // Each job writes its own slot and uses up its own storage. Specs of the other phase are passed
  // over with slot and storage untouched, so the second call adds to the slots the first one
  // filled.
  pool.for_each_index(n, [&](std::size_t i) {
    const PerSpec& s = specs[i];
    if (s.plan.pair.has_value() != phase_two) return;
    slots[i].emplace(naming_allocation(
        [&] { return fmt::format("the output columns of spec {}", unicode::quoted(s.spec.name)); },
        [&] { return assemble_spec(s.spec, s.plan, rows, outputs[i], pool, std::move(storage[i])); }));
  });
}

namespace {

// A field of a side's phase-one array, checked to be a float; or the
// refusal naming the comparison spec.
Result<const arrow::OwnedArray*> compared_field(const std::vector<std::optional<arrow::OwnedArray>>& slots,
                                                std::size_t side, const spec::Spec& spec, const std::string& field) {
  // An unfilled side means the phases ran out of order, which is a breach. A field that is missing
  // or not a float is returned as an error instead. The pointer handed back leads into `slots` and
  // holds only while that array stays in place.
  if (side >= slots.size() || !slots[side])
    core::invariant_breach("the two sides of a comparison are assembled in the first phase");
  const arrow::OwnedArray& s = *slots[side];
  for (std::size_t f = 0; f < s.names.size() && f < s.children.size(); ++f) {
    if (s.names[f] != field) continue;
    const arrow::OwnedArray& child = s.children[f];
    if (child.type != arrow::OwnedArray::Type::F64)
      return Error::compute(fmt::format("spec {}: the compared field {} is not a float",
                                           unicode::quoted(spec.name), unicode::quoted(field)));
    return &child;
  }
  return Error::column_not_found(fmt::format("spec {}: the compared field {} is not in the other spec's output",
                                                unicode::quoted(spec.name), unicode::quoted(field)));
}

// A compared value: null as NaN.
double compared_value(const arrow::OwnedArray& c, std::size_t r) { return c.is_valid(r) ? c.f64[r] : kNaN; }

}  // namespace

// Builds one column per target from the residual fields of sides a and b. If a field is refused
// midway, `out` may already hold some rewritten columns; it is cut to the exact number of targets
// only on success.
Status comparison_sources_into(const spec::Spec& spec, std::size_t a, std::size_t b,
                               const std::vector<std::optional<arrow::OwnedArray>>& slots,
                               const std::optional<std::span<const std::uint64_t>>& order,
                               std::vector<arrow::EngineVec<double>>& out) {
  const auto* o = spec.model.get_if<spec::SeqTestOptions>();
  if (!o || !o->a || !o->b) core::invariant_breach("resolved as a comparison");
  const std::vector<std::string> targets = spec.target_names();
  if (out.size() < targets.size()) out.resize(targets.size());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    // For target "y" and suffix "_a" the field looked up is "resid_y_a"; without a suffix it is
    // "resid_y".
    const std::string fa = "resid_" + targets[t] + o->a_suffix.value_or("");
    const std::string fb = "resid_" + targets[t] + o->b_suffix.value_or("");
    KS_ASSIGN(const arrow::OwnedArray* const xs, compared_field(slots, a, spec, fa));
    KS_ASSIGN(const arrow::OwnedArray* const ys, compared_field(slots, b, spec, fb));
    // Only rows present in both arrays can be compared, so the shorter one sets the limit.
    const std::size_t n = std::min(xs->length, ys->length);
    arrow::EngineVec<double>& d = out[t];
    if (order) {
      d.resize(order->size());
      for (std::size_t i = 0; i < order->size(); ++i) {
        // The output follows `order`, not the chunk: with order {2, 0}, d[0] comes from row 2 and
        // d[1] from row 0.
        const std::uint64_t p = (*order)[i];
        if (p >= n) core::invariant_breach("a row of the order past the compared values");
        // Positive where side a has the smaller error: residuals 0.5 for a and -2 for b give 1.5.
        // A null on either side is read as NaN, which carries through to the difference.
        d[i] = std::fabs(compared_value(*ys, p)) - std::fabs(compared_value(*xs, p));
      }
    } else {
      d.resize(n);
      for (std::size_t i = 0; i < n; ++i) d[i] = std::fabs(compared_value(*ys, i)) - std::fabs(compared_value(*xs, i));
    }
  }
  out.resize(targets.size());
  return {};
}

Result<std::vector<arrow::EngineVec<double>>> comparison_sources(
    const spec::Spec& spec, std::size_t a, std::size_t b,
    const std::vector<std::optional<arrow::OwnedArray>>& slots,
    const std::optional<std::span<const std::uint64_t>>& order) {
  std::vector<arrow::EngineVec<double>> out;
  KS_TRY(comparison_sources_into(spec, a, b, slots, order, out));
  return out;
}

std::vector<arrow::EngineVec<double>> reserve_comparison(const spec::Spec& spec, std::size_t rows) {
  std::vector<arrow::EngineVec<double>> out(spec.target_names().size());
  // Sets capacity only and leaves the columns empty; comparison_sources_into sizes them later,
  // without a new allocation as long as it needs no more than `rows` cells.
  for (arrow::EngineVec<double>& d : out) d.reserve(rows);
  return out;
}

}  // namespace kestrune::bank::run
