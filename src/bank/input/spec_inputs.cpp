/*
 * Gathers everything one spec reads from a chunk (features, targets, clock, session keys and
 * weights) into a SpecInput. Each read finds its column's shared reading by name and kind, copies
 * the values out in the spec's row order, and refuses values the spec cannot take. Failures are
 * chosen by position and not by which thread finished first, so a serial and a pooled run report
 * the same error. Nulls travel as NaN in the numeric outputs, and the value checks let them
 * through except in the clock. The column lookups can also run alone, without reading any values,
 * through look_up_spec_columns.
 */
#include "bank/input/spec_inputs.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "bank/tuning.h"
#include "codec/number_text.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/detectors_options.h"
#include "spec/kinds/kind_tag.h"
#include "spec/kinds/learners_options.h"

namespace kestrune::bank::input {

namespace {

using unicode::quoted;

// The same bits the number readings store for a null, so a value made absent here looks the same
// as one that was null in the input.
constexpr double kNullNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
constexpr ColumnReading::Kind kNumber[] = {ColumnReading::Kind::Number};
constexpr ColumnReading::Kind kText[] = {ColumnReading::Kind::Text};

// Runs body(i) for every i in [0, n): in order on this thread, or on the
// pool. A failure stops the indices after it; the failure of the smallest
// failing index is the result, so the outcome does not depend on the pool.
Status run_indexed(pool::Pool& pool, bool parallel, std::size_t n, const std::function<Status(std::size_t)>& body) {
  if (!parallel || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) KS_TRY(body(i));
    return {};
  }
  std::atomic<std::size_t> stop_at{std::numeric_limits<std::size_t>::max()};
  std::mutex slot_mutex;
  Status slot;
  std::size_t slot_index = std::numeric_limits<std::size_t>::max();
  pool.for_each_index(n, [&](std::size_t i) {
    // Only indices above the smallest known failure are skipped. If index 5 fails first, 7 may be
    // skipped, but 2 must still run, since its failure would replace that of 5.
    if (i > stop_at.load(std::memory_order_acquire)) return;
    Status e = body(i);
    if (e.ok()) return;
    // Guards `slot` and `slot_index` together. `stop_at` is written under the same lock, so it
    // only ever goes down; it is atomic because the test above reads it without the lock.
    std::lock_guard<std::mutex> lock(slot_mutex);
    if (i < slot_index) {
      slot_index = i;
      slot = std::move(e);
      stop_at.store(i, std::memory_order_release);
    }
  });
  return slot;
}

// Runs both closures, a before b when not parallel and in no fixed order otherwise. They return
// nothing, so each must store its own result, in a place the other does not touch.
void join(pool::Pool& pool, bool parallel, const std::function<void()>& a, const std::function<void()>& b) {
  if (!parallel) {
    a();
    b();
    return;
  }
  pool.for_each_index(2, [&](std::size_t i) { i == 0 ? a() : b(); });
}

// Converts a position in the chunk to the row number shown in messages: position 3 with a row_base
// of 100 is row 103.
std::uint64_t row_number(const ChunkColumns& cols, std::size_t chunk_pos) {
  return cols.row_base + static_cast<std::uint64_t>(chunk_pos);
}

// The reading must hold numbers, as one found through kNumber does; std::get throws otherwise. The
// span points into the shared reading and copies nothing.
std::span<const double> number_values(const ColumnReading* r) {
  return std::get<NumberReading>(r->value).values;
}

std::string class_list(const std::vector<std::string>& classes) { return spec::quoted_list(classes); }

// 1 or either zero.
bool is_zero_or_one(double v) { return v == 0.0 || v == 1.0; }

// Turns each label into the index of its class, as a double, and a null label into NaN. With
// classes "down", "up", the labels "up", null, "down" become 1, NaN, 0.
Result<arrow::EngineVec<double>> read_labels(const ChunkColumns& cols, const spec::Spec& spec,
                                         const RowOrder& order, const spec::Target& target) {
  KS_ASSIGN(const ColumnReading* const found,
            find_spec_column(cols, spec, "label", target.column, kText, "text"));
  const TextReading& labels = std::get<TextReading>(found->value);
  // The pointer is used without a test, so this may be called only for a spec whose model is
  // ew_class; read_target_column checks the tag first.
  const std::vector<std::string>& classes = spec.model.get_if<spec::EwClassOptions>()->classes;

  // Filled in chunk order and reordered at the end, so the row named in an error is the first
  // offending one in the chunk, whatever the row order.
  arrow::EngineVec<double> by_chunk(cols.height);
  std::optional<std::string_view> last_label;
  double last_class = 0.0;
  for (std::size_t j = 0; j < cols.height; ++j) {
    std::optional<std::string_view> label = labels.at(j);
    if (!label) {
      by_chunk[j] = kNullNaN;
      continue;
    }
    // A run of equal labels costs one comparison per row instead of a search through the classes.
    // A null does not reset the remembered label, which views text owned by the reading.
    if (last_label && *label == *last_label) {
      by_chunk[j] = last_class;
      continue;
    }
    std::size_t c = 0;
    while (c < classes.size() && classes[c] != *label) ++c;
    if (c == classes.size()) {
      return Error::compute(fmt::format(
          "spec {}: label column {} has the value {} at row {}, which is not one of the classes {}; list "
          "every class the column can hold, or null the rows that should only be scored",
          quoted(spec.name), quoted(target.column), quoted(*label), row_number(cols, j), class_list(classes)));
    }
    last_label = label;
    last_class = static_cast<double>(c);
    by_chunk[j] = last_class;
  }
  return take_rows(by_chunk, order);
}

double relative_value(double u, double s, spec::Relative how) {
  // Infinities count as absent too, since their magnitude exceeds 1e100.
  auto absent = [](double v) { return std::isnan(v) || std::fabs(v) > 1e100; };
  if (absent(u) || absent(s)) return kNullNaN;
  switch (how) {
    case spec::Relative::difference: return u - s;
    // Requiring both sides to be positive also keeps a zero base from dividing; zero or negative
    // input gives NaN, not an error. For u = 110 and s = 100 the ratio is 1.1, and its logarithm
    // about 0.0953.
    case spec::Relative::ratio: return u > 0.0 && s > 0.0 ? u / s : kNullNaN;
    case spec::Relative::log_ratio: return u > 0.0 && s > 0.0 ? std::log(u / s) : kNullNaN;
  }
  return kNullNaN;
}

}  // namespace

// A null session gets the key kNullSessionKey. An empty text is not null and is hashed like any
// other.
std::uint64_t session_key(std::optional<std::string_view> value) {
  return value ? group::moved_off_null(core::fnv1a(*value)) : kNullSessionKey;
}

bool reads_in_parallel(std::size_t height, std::size_t n_features) {
  // Parallel from 4096 rows, or sooner when there are many features: 1000 rows with 66 features
  // make 66000 cells and qualify, while 65 features make 65000 and do not.
  return height > 4095 || height * n_features >= 65536;
}

// The result borrows this object's storage, so the SpecInput must outlive it and its vectors must
// not be resized meanwhile.
bank::stream::ChunkColumns SpecInput::view() const {
  bank::stream::ChunkColumns v;
  v.features = std::span<const double>(features.values.data(), features.values.size());
  v.n_features = features.n_features;
  for (const arrow::EngineVec<double>& t : targets) v.targets.emplace_back(t.data(), t.size());
  if (clock) {
    stream::ClockColumn c;
    // Both spans are set below, but read_clock_column fills just one of the two vectors; is_ns
    // says which one holds the clock.
    c.is_ns = clock->temporal;
    c.f64 = std::span<const double>(clock->numeric.data(), clock->numeric.size());
    c.ns = std::span<const std::int64_t>(clock->ns.data(), clock->ns.size());
    v.clock = c;
  }
  if (session) {
    // Keys are compared only for equality, so their bits serve as signed values.
    stream::SessionColumn s;
    s.values = std::span<const std::int64_t>(reinterpret_cast<const std::int64_t*>(session->keys.data()),
                                             session->keys.size());
    v.session = s;
  }
  if (weights) v.weights = std::span<const double>(weights->data(), weights->size());
  return v;
}

// order[k] is the chunk position that supplies output row k: values 10, 20, 30 with order 2, 0, 1
// give 30, 10, 20. Without an order the values are copied as they stand.
arrow::EngineVec<double> take_rows(std::span<const double> values, const RowOrder& order) {
  if (!order) return arrow::EngineVec<double>(values.begin(), values.end());
  arrow::EngineVec<double> out(order->size());
  for (std::size_t k = 0; k < order->size(); ++k) out[k] = values[(*order)[k]];
  return out;
}

Result<arrow::EngineVec<double>> read_number_column(const ChunkColumns& cols, const spec::Spec& spec,
                                                std::string_view role, std::string_view column,
                                                const RowOrder& order) {
  KS_ASSIGN(const ColumnReading* const found, find_spec_column(cols, spec, role, column, kNumber, "a number"));
  // The copy belongs to the caller, so it can be changed in place, as the relative targets are,
  // without touching the reading other specs may share.
  return take_rows(number_values(found), order);
}

namespace {

// A row order's rows filled from the columns read front to back, each chunk
// row's values written to its place in the order: read in the order, each
// value was a cache line and a page of its own, the rows of one group lying
// far apart in the chunk when there are many groups. The order holds every
// position once, so every place is written before it is read.
template <class Index>
void scatter_feature_rows(std::span<const std::span<const double>> columns, std::span<const std::uint64_t> order,
                          double* out, bool parallel, pool::Pool& pool) {
  const std::size_t height = order.size();
  const std::size_t nf = columns.size();
  arrow::UnfilledEngineVec<Index> place(height);
  // Inverts the order so that a chunk row can look up its destination: order 2, 0, 1 gives
  // place[2] = 0, place[0] = 1, place[1] = 2. As positions do not repeat, jobs write different
  // elements.
  auto invert = [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) place[order[r]] = static_cast<Index>(r);
  };
  auto scatter = [&](std::size_t first, std::size_t end) {
    // Features are taken in tiles so that an inner pass reads from a limited number of columns at
    // a time; each tile goes through all the rows of its job.
    for (std::size_t f0 = 0; f0 < nf; f0 += kFeatureCopyFeatureTile) {
      const std::size_t f1 = std::min(nf, f0 + kFeatureCopyFeatureTile);
      for (std::size_t k = first; k < end; ++k) {
        double* row = out + static_cast<std::size_t>(place[k]) * nf;
        for (std::size_t j = f0; j < f1; ++j) row[j] = columns[j][k];
      }
    }
  };
  if (parallel) {
    // Two separate pool calls, because scatter reads entries of `place` that any of the invert
    // jobs may have written; the first call has to finish before the second starts.
    pool::for_each_in_jobs(pool, height, kFeatureScatterJobsPerThread, kFeatureScatterRows, invert);
    pool::for_each_in_jobs(pool, height, kFeatureScatterJobsPerThread, kFeatureScatterRows, scatter);
  } else {
    invert(0, height);
    scatter(0, height);
  }
}

}  // namespace

// Lays the columns out row by row: feature j of row r lands at values[r * n_features + j]. Each
// column must hold at least `height` values, and an order, if given, must list each of the
// `height` positions exactly once.
FeatureMatrix fill_feature_matrix(std::span<const std::span<const double>> columns, std::size_t height,
                                  const RowOrder& order, bool parallel, pool::Pool& pool) {
  FeatureMatrix m;
  m.n_features = columns.size();
  m.n_rows = height;
  // The row count is already set, so a spec without features still reports its height.
  if (m.n_features == 0) return m;
  m.values.resize(height * m.n_features);
  const std::size_t nf = m.n_features;
  double* out = m.values.data();
  if (order) {
    // The largest stored index is height - 1, so 32 bits are enough here and halve the size of the
    // inverse table.
    if (height <= std::numeric_limits<std::uint32_t>::max())
      scatter_feature_rows<std::uint32_t>(columns, *order, out, parallel, pool);
    else
      scatter_feature_rows<std::uint64_t>(columns, *order, out, parallel, pool);
    return m;
  }
  // Tile c covers its own block of rows, so tiles write separate parts of the matrix and can run
  // in any order. The last one is cut short at `height`.
  auto fill_tile = [&](std::size_t c) {
    const std::size_t r0 = c * kFeatureCopyRowTile;
    const std::size_t r1 = std::min(height, r0 + kFeatureCopyRowTile);
    for (std::size_t f0 = 0; f0 < nf; f0 += kFeatureCopyFeatureTile) {
      const std::size_t f1 = std::min(nf, f0 + kFeatureCopyFeatureTile);
      for (std::size_t r = r0; r < r1; ++r) {
        double* row = out + r * nf;
        for (std::size_t j = f0; j < f1; ++j) row[j] = columns[j][r];
      }
    }
  };
  const std::size_t tiles = (height + kFeatureCopyRowTile - 1) / kFeatureCopyRowTile;
  if (parallel && tiles > 1) {
    pool.for_each_index(tiles, fill_tile);
  } else {
    for (std::size_t c = 0; c < tiles; ++c) fill_tile(c);
  }
  return m;
}

Result<FeatureMatrix> read_feature_columns(const ChunkColumns& cols, const spec::Spec& spec,
                                              const RowOrder& order, bool parallel, pool::Pool& pool) {
  const std::size_t nf = spec.features.size();
  std::vector<std::span<const double>> values(nf);
  // Each job writes only values[j], in a vector sized beforehand. If several features are missing,
  // the one listed first in the spec is reported.
  const Status read = run_indexed(pool, parallel, nf, [&](std::size_t j) -> Status {
    KS_ASSIGN(const ColumnReading* const found,
              find_spec_column(cols, spec, "feature", spec.features[j], kNumber, "a number"));
    values[j] = number_values(found);
    return {};
  });
  KS_TRY(read);
  return fill_feature_matrix(values, cols.height, order, parallel, pool);
}

// Which of a spec's optional columns a run reads: scoring leaves out the
// weight, a session column the frame lacks, and a target (or its base) the
// frame lacks. The reads and the stopped bank's lookups share these.
namespace {

bool reads_session(const ChunkColumns& cols, const spec::Spec& spec, bool scoring) {
  // The frame is consulted only when scoring. Otherwise a session column the frame lacks is still
  // read, so that the lookup turns it into an error.
  return spec.session && !(scoring && !cols.input_has(*spec.session));
}
bool reads_target(const ChunkColumns& cols, const spec::Target& target, bool scoring) {
  // A target needs its base as well: if either is missing while scoring, the whole target is left
  // unread.
  return !(scoring && (!cols.input_has(target.column) || (target.relative_to && !cols.input_has(*target.relative_to))));
}
bool reads_weight(const spec::Spec& spec, bool scoring) { return spec.weight && !scoring; }

}  // namespace

Result<arrow::EngineVec<double>> read_target_column(const ChunkColumns& cols, const spec::Spec& spec,
                                                bool scoring, const RowOrder& order,
                                                const spec::Target& target) {
  // A target that is not read still yields a full column of nulls, so later targets keep their
  // index. The row order is irrelevant, as all values are the same.
  if (!reads_target(cols, target, scoring)) return arrow::EngineVec<double>(cols.height, kNullNaN);
  if (spec.model.tag() == spec::ModelKindTag::ew_class) return read_labels(cols, spec, order, target);

  KS_ASSIGN(arrow::EngineVec<double> values, read_number_column(cols, spec, "target", target.column, order));
  if (target.relative_to) {
    KS_ASSIGN(const arrow::EngineVec<double> base,
              read_number_column(cols, spec, "relative_to", *target.relative_to, order));
    const std::size_t n = std::min(values.size(), base.size());
    // Applied before the checks below, which therefore see the relative value and not the raw one.
    // If either side is absent, the row becomes null.
    for (std::size_t k = 0; k < n; ++k) values[k] = relative_value(values[k], base[k], target.relative);
  }

  if (const auto* f = spec.model.get_if<spec::FtrlOptions>(); f != nullptr && f->strict_binary) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double v = values[k];
      // Nulls and infinities are not finite and pass. `k` counts rows in the spec's order, so
      // source_row maps it back to the chunk position before the row is named.
      if (std::isfinite(v) && !is_zero_or_one(v)) {
        return Error::compute(fmt::format(
            "spec {}: strict_binary target column {} has the value {} at row {}, which is neither 0 nor 1; "
            "null the rows that should only be scored, or drop strict_binary to clamp them into [0, 1]",
            quoted(spec.name), quoted(target.column), codec::message_number(v),
            row_number(cols, source_row(order, k))));
      }
    }
  }
  if (const auto* b = spec.model.get_if<spec::BocpdOptions>(); b != nullptr && b->hazard_col) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double v = values[k];
      // Refuses exactly 1 as well as zero and negative values; a null passes.
      if (std::isfinite(v) && v <= 1.0) {
        return Error::compute(fmt::format(
            "spec {}: hazard column {} has {} at row {}; a hazard is the expected rows between changepoints "
            "and must be > 1 (use null to fall back to the spec's own hazard)",
            quoted(spec.name), quoted(target.column), codec::message_number(v),
            row_number(cols, source_row(order, k))));
      }
    }
  }
  return values;
}

Result<std::vector<arrow::EngineVec<double>>> read_target_columns(const ChunkColumns& cols,
                                                              const spec::Spec& spec, bool scoring,
                                                              const RowOrder& order, bool parallel,
                                                              pool::Pool& pool) {
  std::vector<arrow::EngineVec<double>> out;
  // A comparison spec gets no target columns at all, which differs from targets that were left
  // unread, returned as NaN columns.
  if (is_comparison_spec(spec)) return out;
  // Sized before the jobs start, so each one assigns its own element and the vector is not moved
  // under them.
  out.resize(spec.targets.size());
  const Status read = run_indexed(pool, parallel, spec.targets.size(), [&](std::size_t t) -> Status {
    KS_ASSIGN(out[t], read_target_column(cols, spec, scoring, order, spec.targets[t]));
    return {};
  });
  KS_TRY(read);
  return out;
}

Result<std::optional<ClockValues>> read_clock_column(const ChunkColumns& cols, const spec::Spec& spec,
                                                        const RowOrder& order) {
  if (!spec.clock) return std::optional<ClockValues>();
  KS_ASSIGN(const FoundClock clock, find_clock_column(cols, spec, *spec.clock));
  auto refuse = [&](std::size_t chunk_pos) {
    return Error::compute(fmt::format("spec {}: clock column {} has a null/non-finite value at row {}",
                                         quoted(spec.name), quoted(*spec.clock), row_number(cols, chunk_pos)));
  };
  ClockValues out;
  if (clock.kind == ClockKind::Temporal) {
    const ClockInstants& instants = std::get<ClockInstants>(clock.reading->value);
    const std::size_t n = order ? order->size() : cols.height;
    // A null instant is stored as 0, which would pass for a real time, so nulls must be refused
    // before the values are copied. The count spares the scan when there are none.
    if (instants.null_count > 0) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = source_row(order, k);
        if (instants.is_null(p)) return refuse(p);
      }
    }
    out.temporal = true;
    out.ns.resize(n);
    for (std::size_t k = 0; k < n; ++k) out.ns[k] = instants.values[source_row(order, k)];
    return std::optional<ClockValues>(std::move(out));
  }
  out.numeric = take_rows(number_values(clock.reading), order);
  for (std::size_t k = 0; k < out.numeric.size(); ++k) {
    // Unlike targets and weights, a clock may not be null: the NaN standing for a null fails this
    // test together with the infinities.
    if (!std::isfinite(out.numeric[k])) return refuse(source_row(order, k));
  }
  return std::optional<ClockValues>(std::move(out));
}

Result<std::optional<SessionKeys>> read_session_column(const ChunkColumns& cols,
                                                          const spec::Spec& spec, bool scoring,
                                                          const RowOrder& order) {
  if (!reads_session(cols, spec, scoring)) return std::optional<SessionKeys>();
  KS_ASSIGN(const ColumnReading* const reading,
            find_spec_column(cols, spec, "session", *spec.session, kText, "text"));
  const TextReading& text = std::get<TextReading>(reading->value);

  arrow::EngineVec<std::uint64_t> by_chunk(cols.height);
  // Each row is hashed in chunk order, reading the text front to back; only the finished keys are
  // then moved to the spec's order.
  for (std::size_t j = 0; j < cols.height; ++j) by_chunk[j] = session_key(text.at(j));
  SessionKeys out;
  if (order) {
    out.keys.resize(order->size());
    for (std::size_t k = 0; k < order->size(); ++k) out.keys[k] = by_chunk[(*order)[k]];
  } else {
    out.keys = std::move(by_chunk);
  }
  if (spec::closes_on_session(spec)) {
    for (const ReadColumn& c : cols.columns) {
      // The lookup returned a bare pointer. Matching it against the columns recovers the shared
      // pointer, so that `labels` keeps the session texts alive beyond `cols`. The labels stay in
      // chunk order, unlike the keys.
      if (c.reading.get() == reading) out.labels = c.reading;
    }
  }
  return std::optional<SessionKeys>(std::move(out));
}

Result<std::optional<arrow::EngineVec<double>>> read_weight_column(const ChunkColumns& cols,
                                                               const spec::Spec& spec, bool scoring,
                                                               const RowOrder& order) {
  if (!reads_weight(spec, scoring)) return std::optional<arrow::EngineVec<double>>();
  KS_ASSIGN(arrow::EngineVec<double> w, read_number_column(cols, spec, "weight", *spec.weight, order));
  for (std::size_t k = 0; k < w.size(); ++k) {
    // A null weight is NaN and passes, as does an infinity; only finite negative values are
    // refused here.
    if (std::isfinite(w[k]) && w[k] < 0.0) {
      return Error::compute(fmt::format(
          "spec {}: weight column {} has a negative value ({}) at row {}; weights must be >= 0 (use null to "
          "skip a row)",
          quoted(spec.name), quoted(*spec.weight), codec::message_number(w[k]),
          row_number(cols, source_row(order, k))));
    }
  }
  // Runs after the check for negatives, so a negative rcov weight gets the general message and a
  // value such as 0.5 gets this one.
  if (spec.model.tag() == spec::ModelKindTag::rcov) {
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (std::isfinite(w[k]) && !is_zero_or_one(w[k])) {
        return Error::compute(fmt::format(
            "spec {}: weight column {} has {} at row {}; rcov takes 0 or 1 (a realised covariance is a sum "
            "over returns, not a weighted mean)",
            quoted(spec.name), quoted(*spec.weight), codec::message_number(w[k]),
            row_number(cols, source_row(order, k))));
      }
    }
  }
  return std::optional<arrow::EngineVec<double>>(std::move(w));
}

Result<SpecInput> read_spec_input(const ChunkColumns& cols, const spec::Spec& spec, bool scoring,
                                     const RowOrder& order, pool::Pool& pool) {
  const bool parallel = reads_in_parallel(cols.height, spec.features.size());
  // Each read fills its own slot, which starts empty and is filled by the closure that ran. Since
  // no two closures share a slot, they need no lock.
  std::optional<Result<FeatureMatrix>> features;
  std::optional<Result<std::vector<arrow::EngineVec<double>>>> targets;
  std::optional<Result<std::optional<ClockValues>>> clock;
  std::optional<Result<std::optional<SessionKeys>>> session;
  std::optional<Result<std::optional<arrow::EngineVec<double>>>> weights;

  auto do_features = [&] { features.emplace(read_feature_columns(cols, spec, order, parallel, pool)); };
  auto do_targets = [&] { targets.emplace(read_target_columns(cols, spec, scoring, order, parallel, pool)); };
  auto do_clock = [&] { clock.emplace(read_clock_column(cols, spec, order)); };
  auto do_session = [&] { session.emplace(read_session_column(cols, spec, scoring, order)); };
  auto do_weights = [&] { weights.emplace(read_weight_column(cols, spec, scoring, order)); };
  // The nested joins start all five reads and return once they are done, so every slot below is
  // filled. Without parallelism the order is features, targets, clock, session, weights. A failed
  // read does not stop the others.
  join(pool, parallel,
       [&] { join(pool, parallel, do_features, do_targets); },
       [&] { join(pool, parallel, do_clock, [&] { join(pool, parallel, do_session, do_weights); }); });

  // The first failure in this fixed order, whichever read ended first.
  SpecInput in;
  // The session comes first although it is read late: if both the session and a feature column are
  // missing, the session is the one reported.
  KS_ASSIGN(in.session, std::move(*session));
  KS_ASSIGN(in.features, std::move(*features));
  KS_ASSIGN(in.targets, std::move(*targets));
  KS_ASSIGN(in.clock, std::move(*clock));
  KS_ASSIGN(in.weights, std::move(*weights));
  return in;
}

// Checks that every column the specs would read exists with a usable kind, without looking at
// values. Its conditions and its order within a spec must follow read_spec_input, or the two would
// report different failures for the same input.
Status look_up_spec_columns(const ChunkColumns& cols, spec::SpecList specs, bool scoring) {
  // Group columns of all specs are checked before anything else, so a missing group column in the
  // last spec is reported ahead of a missing feature in the first.
  for (const spec::Spec& spec : specs)
    if (spec.group) KS_TRY(find_key_column(cols, spec, "group", *spec.group));
  for (const spec::Spec& spec : specs) {
    if (reads_session(cols, spec, scoring))
      KS_TRY(find_spec_column(cols, spec, "session", *spec.session, kText, "text"));
    for (const std::string& feature : spec.features)
      KS_TRY(find_spec_column(cols, spec, "feature", feature, kNumber, "a number"));
    if (!is_comparison_spec(spec)) {
      for (const spec::Target& target : spec.targets) {
        if (!reads_target(cols, target, scoring)) continue;
        // Labels are looked up as text, and a relative_to base is not looked up for them, just as
        // read_target_column hands such targets to read_labels.
        if (spec.model.tag() == spec::ModelKindTag::ew_class) {
          KS_TRY(find_spec_column(cols, spec, "label", target.column, kText, "text"));
          continue;
        }
        KS_TRY(find_spec_column(cols, spec, "target", target.column, kNumber, "a number"));
        if (target.relative_to)
          KS_TRY(find_spec_column(cols, spec, "relative_to", *target.relative_to, kNumber, "a number"));
      }
    }
    if (spec.clock) KS_TRY(find_clock_column(cols, spec, *spec.clock));
    if (reads_weight(spec, scoring)) KS_TRY(find_spec_column(cols, spec, "weight", *spec.weight, kNumber, "a number"));
  }
  return {};
}

Result<std::vector<SpecInput>> extract_spec_inputs(const ChunkColumns& cols,
                                                      spec::SpecList specs,
                                                      std::span<const RowOrder> orders, bool scoring,
                                                      pool::Pool& pool) {
  // orders[i] belongs to specs[i], so a shorter list would be read past its end.
  if (orders.size() != specs.size()) {
    core::invariant_breach("extract_spec_inputs needs one row order per spec");
  }
  std::vector<std::optional<SpecInput>> slots(specs.size());
  // Specs are spread over the pool whatever their size; a single spec runs on this thread.
  // read_spec_input uses the same pool from inside these jobs, so the pool has to support nested
  // calls.
  const Status read = run_indexed(pool, true, specs.size(), [&](std::size_t i) -> Status {
    KS_ASSIGN(SpecInput in, read_spec_input(cols, specs[i], scoring, orders[i], pool));
    slots[i].emplace(std::move(in));
    return {};
  });
  KS_TRY(read);
  std::vector<SpecInput> out;
  out.reserve(specs.size());
  // Every slot is filled by now, since any failed spec has already returned above. The inputs come
  // out in the order of the specs, not in the order they finished.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace kestrune::bank::input
