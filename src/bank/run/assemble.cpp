#include "bank/run/assemble.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "bank/tuning.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/kinds/detectors_options.h"

namespace kestrune::bank::run {

namespace {

struct SlotReader {
  const stream::OutputRows& o;
  std::size_t m;  // rows of the record
  std::size_t W;  // slots per instance of the record

  std::size_t at(std::size_t i, std::size_t s, std::size_t r, std::size_t size) const {
    const std::size_t k = (i * W + s) * m + r;
    if (s >= W || k >= size) core::invariant_breach("an output slot past its block");
    return k;
  }
  double pred(std::size_t i, std::size_t s, std::size_t r) const { return o.pred[at(i, s, r, o.pred.size())]; }
  double sigma(std::size_t i, std::size_t s, std::size_t r) const {
    return o.sigma[at(i, s, r, o.sigma.size())];
  }
};

std::size_t chunk_row(const stream::OutputRows& o, std::size_t r, std::size_t rows) {
  if (r >= o.rows.size() || o.rows[r] >= rows) core::invariant_breach("an output row past the chunk");
  return static_cast<std::size_t>(o.rows[r]);
}

}  // namespace

Choices choose_predictions(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                           std::span<const stream::OutputRows> outputs) {
  const std::size_t K = plan.n_targets, I = plan.n_decays, J = plan.n_instances;
  Choices c;
  if (spec.emit_selected) {
    c.pred_selected.assign(K, std::vector<std::optional<double>>(rows));
    c.selected.assign(K, std::vector<std::optional<std::string>>(rows));
  }
  if (spec.emit_averaged) c.pred_averaged.assign(K, std::vector<std::optional<double>>(rows));
  if (outputs.empty() || I == 0 || J == 0 || (!spec.emit_selected && !spec.emit_averaged)) return c;
  const double eta = spec.average_eta.value_or(1.0);
  const double inf = std::numeric_limits<double>::infinity();
  for (const stream::OutputRows& o : outputs) {
    const SlotReader rd{o, o.row_count(), static_cast<std::size_t>(o.width)};
    for (std::size_t r = 0; r < o.row_count(); ++r) {
      if (o.emitted[r] == 0) continue;
      const std::size_t row = chunk_row(o, r, rows);
      for (std::size_t k = 0; k < K; ++k) {
        if (spec.emit_averaged) {
          double m = inf;
          for (std::size_t i = 0; i < I; ++i)
            for (std::size_t j = 0; j < J; ++j) {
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
                  const double x = v / m - 1.0;
                  w = x > 0.0 ? std::exp(-eta * x) : 1.0;
                } else {
                  w = v == 0.0 ? 1.0 : std::exp(-eta * inf);
                }
                wsum += w;
                psum += w * p;
              }
            if (wsum > 0.0) c.pred_averaged[k][row] = psum / wsum;
          }
        }
        if (spec.emit_selected) {
          std::optional<std::pair<std::size_t, std::size_t>> best;
          double best_sigma = inf;
          for (std::size_t i = 0; i < I; ++i)
            for (std::size_t j = 0; j < J; ++j) {
              const double sg = rd.sigma(i, k * J + j, r);
              if (!std::isfinite(sg)) continue;
              if (!best || sg < best_sigma) {
                best = {i, j};
                best_sigma = sg;
              }
            }
          if (best) {
            const double p = rd.pred(best->first, k * J + best->second, r);
            const std::size_t label = best->first * J + best->second;
            if (label >= plan.labels.size()) core::invariant_breach("a label past the plan's labels");
            if (std::isfinite(p)) {
              c.pred_selected[k][row] = p;
              c.selected[k][row] = plan.labels[label];
            }
          }
        }
      }
    }
  }
  return c;
}

arrow::OwnedArray assemble_spec(const spec::Spec& spec, const spec::SpecPlan& plan, std::size_t rows,
                        std::span<const stream::OutputRows> outputs, pool::Pool& pool) {
  const Choices choices = choose_predictions(spec, plan, rows, outputs);
  std::vector<const stream::OutputRows*> blocks;
  blocks.reserve(outputs.size());
  for (const stream::OutputRows& o : outputs) blocks.push_back(&o);
  AssemblyContext ctx;
  ctx.decay_count = plan.n_decays;
  ctx.grid_count = plan.n_instances;
  ctx.target_count = plan.n_targets;
  ctx.slot_width = plan.slots;
  ctx.n_quantiles = spec.resid_quantiles ? spec.resid_quantiles->size() : 0;
  ctx.n_rows = rows;
  ctx.blocks = blocks;
  // On several threads a long chunk's float fields go range by range, so
  // the longest field no longer bounds the phase.
  const std::size_t n_ranges =
      std::min(pool.thread_count(), (rows + kRowsPerRange - 1) / kRowsPerRange);
  BlockScan scan;
  if (n_ranges > 1) scan = scan_blocks(blocks, rows, n_ranges, pool);
  else scan.runs = block_runs(blocks, rows);
  ctx.runs = scan.runs;
  if (scan.cuts.n_ranges() > 1) ctx.cuts = &scan.cuts;
  ctx.spec = &spec;
  ctx.pred_selected = choices.pred_selected;
  ctx.selected = choices.selected;
  ctx.pred_averaged = choices.pred_averaged;
  ctx.pool = &pool;

  const std::size_t n_fields = plan.index.size();
  std::vector<arrow::OwnedArray> fields(n_fields);
  auto column = [&](std::size_t f) { return assemble_column(ctx, field_address(plan.index.source(f))); };
  // Small chunks are not worth splitting.
  if (rows < kParallelColumnsFrom) {
    for (std::size_t f = 0; f < n_fields; ++f) fields[f] = column(f);
  } else {
    pool.for_each_index(n_fields, [&](std::size_t f) { fields[f] = column(f); });
  }
  std::vector<std::string> names;
  names.reserve(n_fields);
  for (std::size_t f = 0; f < n_fields; ++f) names.emplace_back(plan.index.name(f));
  return arrow::OwnedArray::struct_of(std::move(names), std::move(fields), rows);
}

void assemble_phase(bool phase_two, std::span<const PerSpec> specs, std::size_t rows,
                    std::span<const std::vector<stream::OutputRows>> outputs,
                    std::vector<std::optional<arrow::OwnedArray>>& slots, pool::Pool& pool) {
  const std::size_t n = specs.size();
  if (outputs.size() != n || slots.size() != n) core::invariant_breach("one output list and slot per spec");
  std::vector<std::optional<arrow::OwnedArray>> built(n);
  pool.for_each_index(n, [&](std::size_t i) {
    const PerSpec& s = specs[i];
    if (s.plan.pair.has_value() != phase_two) return;
    built[i].emplace(assemble_spec(s.spec, s.plan, rows, outputs[i], pool));
  });
  for (std::size_t i = 0; i < n; ++i)
    if (built[i]) slots[i] = std::move(built[i]);
}

Result<std::vector<double>> resolve_comparison_field(
    const std::vector<std::optional<arrow::OwnedArray>>& slots, std::size_t side, const spec::Spec& spec,
    const std::string& field) {
  if (side >= slots.size() || !slots[side])
    core::invariant_breach("the two sides of a comparison are assembled in the first phase");
  const arrow::OwnedArray& s = *slots[side];
  for (std::size_t f = 0; f < s.names.size() && f < s.children.size(); ++f) {
    if (s.names[f] != field) continue;
    const arrow::OwnedArray& child = s.children[f];
    if (child.type != arrow::OwnedArray::Type::F64)
      return Error::compute(fmt::format("spec {}: the compared field {} is not a float",
                                           unicode::quoted(spec.name), unicode::quoted(field)));
    std::vector<double> out(child.length);
    for (std::size_t r = 0; r < child.length; ++r)
      out[r] = child.is_valid(r) ? child.f64[r] : std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  return Error::column_not_found(fmt::format("spec {}: the compared field {} is not in the other spec's output",
                                                unicode::quoted(spec.name), unicode::quoted(field)));
}

Result<std::vector<arrow::EngineVec<double>>> comparison_sources(
    const spec::Spec& spec, std::size_t a, std::size_t b,
    const std::vector<std::optional<arrow::OwnedArray>>& slots,
    const std::optional<std::span<const std::uint64_t>>& order) {
  const auto* o = spec.model.get_if<spec::SeqTestOptions>();
  if (!o || !o->a || !o->b) core::invariant_breach("resolved as a comparison");
  std::vector<arrow::EngineVec<double>> out;
  for (const std::string& t : spec.target_names()) {
    const std::string fa = "resid_" + t + o->a_suffix.value_or("");
    const std::string fb = "resid_" + t + o->b_suffix.value_or("");
    KS_ASSIGN(const std::vector<double> xs, resolve_comparison_field(slots, a, spec, fa));
    KS_ASSIGN(const std::vector<double> ys, resolve_comparison_field(slots, b, spec, fb));
    const std::size_t n = std::min(xs.size(), ys.size());
    arrow::EngineVec<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::fabs(ys[i]) - std::fabs(xs[i]);
    if (order) {
      arrow::EngineVec<double> taken;
      taken.reserve(order->size());
      for (const std::uint64_t p : *order) {
        if (p >= n) core::invariant_breach("a row of the order past the compared values");
        taken.push_back(d[p]);
      }
      d = std::move(taken);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kestrune::bank::run
