// The summary, describe and marginal frames.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "bank/query/queries.h"
#include "codec/unicode.h"
#include "core/kernels/clock_step.h"
#include "spec/check/spec_check.h"
#include "spec/kinds/kind_tag.h"
#include "spec/kinds/marginal_options.h"

namespace kestrune::bank::query {

using spec::ModelKindTag;

// The order is a contract: describe matches entry i with the stream's column statistics at index
// i. With features a, b, target y and weight w, the slots are 0, 1, 2, 3, so a reordering here
// would put figures under the wrong names.
std::vector<SummaryColumn> summary_columns(const spec::Spec& spec) {
  std::vector<SummaryColumn> out;
  for (const std::string& f : spec.features) out.push_back({f, "feature"});
  for (std::string& t : spec.target_names()) out.push_back({std::move(t), "target"});
  if (spec.weight) out.push_back({*spec.weight, "weight"});
  return out;
}

namespace {

// Null until the stream has a previous clock. A nanosecond clock is converted to clock units, so
// either kind fits one column of doubles.
std::optional<double> last_clock_of(const stream::Stream& s) {
  const auto& c = s.clock.prev_clock;
  if (!c) return std::nullopt;
  return c->kind == core::ClockInstant::Kind::Ns ? core::ns_to_clock_units(c->ns) : c->f64;
}

// A summary field, null for a stream that keeps no summary.
template <class T, class Get>
std::optional<T> of_summary(const stream::Stream& s, Get&& get) {
  // Tested here so that the getters can read the summary without checking.
  if (!s.summary) return std::nullopt;
  return get(*s.summary);
}

}  // namespace

// One row per selected stream, gathered column by column. Each pass of the loop must push exactly
// one cell to each column, null if need be, or the columns would differ in length from the height.
Result<ReportFrame> summary(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group) {
  // Comes before bank.specs is indexed, because spec_at refuses an index past the last spec.
  KS_ASSIGN(const std::vector<Selected> selected, spec_at(bank, spec, group));
  const spec::Spec& sp = bank.specs[spec].spec;
  const std::size_t n = selected.size();
  Cells<std::string> keys, min_feature;
  Cells<std::uint64_t> rows_fed, processed, skipped, learned, zero_weight, sessions, backwards, resets,
      n_coef;
  Cells<double> weight_sum, clock_min, clock_max, last_clock, settled, inflation, min_coef;
  for (const Selected& s : selected) {
    const stream::Stream& st = *s.stream;
    const stream::SummaryReadout r = st.summary_readout(sp);
    // Turns NaN and the infinities into null, so a readout without a usable figure shows as
    // missing.
    const auto finite = [](double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; };
    keys.push_back(s.key->as_optional());
    rows_fed.push_back(of_summary<std::uint64_t>(st, [](const stream::DataSummary& d) { return d.rows_fed; }));
    // Read from the stream itself, not from its summary, so it is filled even where the summary
    // columns are null.
    processed.push_back(st.rows_seen);
    // The counts are unsigned, so a plain subtraction could wrap round. With 10 fed and 7 seen it
    // gives 3; with 5 fed and 7 seen it gives 0.
    skipped.push_back(of_summary<std::uint64_t>(st, [&](const stream::DataSummary& d) {
      return d.rows_fed >= st.rows_seen ? d.rows_fed - st.rows_seen : 0;
    }));
    learned.push_back(of_summary<std::uint64_t>(st, [](const stream::DataSummary& d) { return d.rows_learned; }));
    zero_weight.push_back(
        of_summary<std::uint64_t>(st, [](const stream::DataSummary& d) { return d.rows_zero_weight; }));
    weight_sum.push_back(of_summary<double>(st, [](const stream::DataSummary& d) { return d.weight_sum; }));
    // The summary's own value is already optional, so null means either no summary or a summary
    // without a clock value.
    clock_min.push_back(st.summary ? st.summary->clock_min : std::nullopt);
    clock_max.push_back(st.summary ? st.summary->clock_max : std::nullopt);
    last_clock.push_back(last_clock_of(st));
    sessions.push_back(of_summary<std::uint64_t>(st, [](const stream::DataSummary& d) { return d.session_changes; }));
    backwards.push_back(of_summary<std::uint64_t>(st, [](const stream::DataSummary& d) { return d.clock_backwards; }));
    resets.push_back(of_summary<std::uint64_t>(st, [](const stream::DataSummary& d) { return d.resets; }));
    settled.push_back(finite(r.settled_frac));
    inflation.push_back(finite(r.error_inflation));
    min_coef.push_back(finite(r.min_support_coef));
    min_feature.push_back(r.min_support_coef_feature);
    n_coef.push_back(r.n_coef);
  }
  ReportFrame f;
  f.height = n;
  f.add("group", std::move(keys));
  f.add("rows_fed", std::move(rows_fed));
  f.add("rows_processed", std::move(processed));
  f.add("rows_skipped", std::move(skipped));
  f.add("rows_learned", std::move(learned));
  f.add("rows_zero_weight", std::move(zero_weight));
  f.add("weight_sum", std::move(weight_sum));
  f.add("clock_min", std::move(clock_min));
  f.add("clock_max", std::move(clock_max));
  f.add("last_clock", std::move(last_clock));
  f.add("session_changes", std::move(sessions));
  f.add("clock_backwards", std::move(backwards));
  f.add("resets", std::move(resets));
  f.add("settled_frac", std::move(settled));
  f.add("error_inflation", std::move(inflation));
  f.add("min_support_coef", std::move(min_coef));
  f.add("min_support_coef_feature", std::move(min_feature));
  f.add("n_coef", std::move(n_coef));
  return f;
}

// One row per group and input column, grouped by stream. Two groups with two features, a target
// and a weight give 8 rows, or 6 when the kind has no targets.
Result<ReportFrame> describe(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group) {
  KS_ASSIGN(const std::vector<Selected> selected, spec_at(bank, spec, group));
  const spec::Spec& sp = bank.specs[spec].spec;
  const std::vector<SummaryColumn> columns = summary_columns(sp);
  // A target-less kind's targets are not data to describe.
  const bool skip_targets = spec::is_target_less(sp.model.tag());
  // Class labels are counted, not averaged.
  const bool label_targets = sp.model.tag() == ModelKindTag::ew_class;
  Cells<std::string> keys, names, roles;
  Cells<std::uint64_t> count, nulls;
  Cells<double> mean, std_dev, min, max;
  for (const Selected& s : selected) {
    const std::optional<stream::DataSummary>& d = s.stream->summary;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const bool target = columns[i].role == "target";
      // Only the row is left out; i still advances, so the weight after the targets keeps its own
      // slot in the statistics.
      if (target && skip_targets) continue;
      keys.push_back(s.key->as_optional());
      names.push_back(columns[i].name);
      roles.push_back(columns[i].role);
      // Null when the stream keeps no summary or its summary has fewer columns than the spec
      // lists.
      const stream::ColumnStats* c = d && i < d->columns.size() ? &d->columns[i] : nullptr;
      // The row stays in the frame with its group, name and role, and nulls for its figures.
      if (!c) {
        count.push_back(std::nullopt);
        nulls.push_back(std::nullopt);
        mean.push_back(std::nullopt);
        std_dev.push_back(std::nullopt);
        min.push_back(std::nullopt);
        max.push_back(std::nullopt);
        continue;
      }
      count.push_back(c->count);
      nulls.push_back(c->nulls);
      // With a count of 0 there is no value behind the mean, min and max, so they show as null, as
      // they do for class labels. The two counts above are given in either case.
      const bool valued = c->count > 0 && !(target && label_targets);
      mean.push_back(valued ? std::optional<double>(c->mean) : std::nullopt);
      // The sample deviation, which divides by count - 1 and so needs two values. For 1, 2, 3, 4
      // the squared deviations sum to 5, and sqrt(5 / 3) is about 1.29. The max keeps a slightly
      // negative m2 from rounding from turning into NaN.
      std_dev.push_back(valued && c->count >= 2
                            ? std::optional<double>(std::sqrt(std::max(c->m2, 0.0) /
                                                              static_cast<double>(c->count - 1)))
                            : std::nullopt);
      min.push_back(valued ? std::optional<double>(c->min) : std::nullopt);
      max.push_back(valued ? std::optional<double>(c->max) : std::nullopt);
    }
  }
  ReportFrame f;
  // Taken from the filled column, since skipped targets make the number of rows differ from groups
  // times columns. It must be read before keys is moved away.
  f.height = keys.size();
  f.add("group", std::move(keys));
  f.add("column", std::move(names));
  f.add("role", std::move(roles));
  f.add("count", std::move(count));
  f.add("null_count", std::move(nulls));
  f.add("mean", std::move(mean));
  f.add("std", std::move(std_dev));
  f.add("min", std::move(min));
  f.add("max", std::move(max));
  return f;
}

namespace {

// One row of the marginal frame. The key and the instance name point into the bank, which must
// stay unchanged while the entries are in use; the pair is held by value.
struct PairEntry {
  const group::GroupKey* key;
  const std::string* instance;
  run::PairRow pair;
};

using PairScalar = double run::PairRow::*;
using PairList = std::vector<double> run::PairRow::*;

// A column name with the PairRow member behind it, as in the closed-groups frame, but here without
// the pair_ prefix because a row is a single pair.
struct NamedScalar {
  const char* name;
  PairScalar field;
};
struct NamedList {
  const char* name;
  PairList field;
};

constexpr NamedScalar kMoments[] = {
    {"n_eff", &run::PairRow::n_eff}, {"n_kish", &run::PairRow::n_kish}, {"mean_x", &run::PairRow::mean_x},
    {"var_x", &run::PairRow::var_x}, {"mean_y", &run::PairRow::mean_y}, {"var_y", &run::PairRow::var_y},
    {"cov", &run::PairRow::cov},     {"corr", &run::PairRow::corr},     {"beta", &run::PairRow::beta},
    {"t", &run::PairRow::t},
};
constexpr NamedList kOwnLags[] = {{"lagcorr_xx", &run::PairRow::lagcorr_xx}, {"lagcorr_yy", &run::PairRow::lagcorr_yy}};
constexpr NamedList kCrossLags[] = {{"lagcorr_xy", &run::PairRow::lagcorr_xy}, {"lagcorr_yx",
                                                                                &run::PairRow::lagcorr_yx}};
constexpr NamedScalar kSerial[] = {{"n_serial", &run::PairRow::n_serial},
                                   {"t_serial", &run::PairRow::t_serial},
                                   {"phi_x", &run::PairRow::phi_x},
                                   {"phi_y", &run::PairRow::phi_y}};
constexpr NamedList kBins[] = {{"bin_edges", &run::PairRow::bin_edges},
                               {"bin_n", &run::PairRow::bin_n},
                               {"bin_mean_y", &run::PairRow::bin_mean_y},
                               {"bin_var_y", &run::PairRow::bin_var_y}};
constexpr NamedScalar kSplits[] = {{"split_gain", &run::PairRow::split_gain},
                                   {"split_at", &run::PairRow::split_at},
                                   {"split_gain_t", &run::PairRow::split_gain_t}};

// One number per row, where the closed-groups frame holds a list per row.
void add_scalars(ReportFrame& f, std::span<const PairEntry> rows, std::span<const NamedScalar> cols) {
  for (const NamedScalar& c : cols) {
    Cells<double> cells;
    cells.reserve(rows.size());
    for (const PairEntry& r : rows) cells.push_back(rule_n(r.pair.*c.field));
    f.add(c.name, std::move(cells));
  }
}

// The list form: each cell is the pair's own list, such as one entry per lag.
void add_lists(ReportFrame& f, std::span<const PairEntry> rows, std::span<const NamedList> cols) {
  for (const NamedList& c : cols) {
    ListCells<double> cells;
    cells.reserve(rows.size());
    for (const PairEntry& r : rows) cells.emplace_back(list_by(r.pair.*c.field, rule_n));
    f.add(c.name, std::move(cells));
  }
}

}  // namespace

Result<ReportFrame> marginal(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group) {
  KS_ASSIGN(const std::vector<Selected> selected, spec_at(bank, spec, group));
  const spec::Spec& sp = bank.specs[spec].spec;
  // Null for a spec of another kind, which is an error here and not an empty frame, so the caller
  // learns that the spec keeps no pairs.
  const auto* opts = sp.model.get_if<spec::MarginalOptions>();
  if (!opts)
    return Error::compute(fmt::format(
        "spec {} has model type {}, not \"marginal\"; its pairs are not kept (an ew_cov's Gram is read "
        "with gram())",
        unicode::quoted(sp.name), sp.model.type_word()));
  std::vector<PairEntry> rows;
  // Sets the row order: groups in key order, then a stream's instances, then each instance's
  // pairs. A group without pairs adds no rows.
  for (const Selected& s : selected)
    for (const stream::Instance& inst : s.stream->instances)
      for (run::PairRow& p : run::pair_rows_of(sp, inst.model)) rows.push_back(PairEntry{s.key, &inst.name,
                                                                                         std::move(p)});

  ReportFrame f;
  // Stays right with no pairs at all: the columns still appear, each empty.
  f.height = rows.size();
  Cells<std::string> keys, instances, features, targets;
  for (const PairEntry& r : rows) {
    keys.push_back(r.key->as_optional());
    instances.push_back(*r.instance);
    features.push_back(r.pair.feature);
    targets.push_back(r.pair.target);
  }
  f.add("group", std::move(keys));
  f.add("instance", std::move(instances));
  f.add("feature", std::move(features));
  f.add("target", std::move(targets));
  add_scalars(f, rows, kMoments);
  // The same rules as in the closed-groups frame: an empty lag list counts as none, and unset
  // cross_lags means they are wanted. With one spec no per-row test is needed.
  if (opts->lags && !opts->lags->empty()) {
    add_lists(f, rows, kOwnLags);
    if (!opts->cross_lags || !opts->cross_lags->empty()) add_lists(f, rows, kCrossLags);
    add_scalars(f, rows, kSerial);
  }
  // Bins may come from a count or from explicit edges; either brings in the bin lists and the
  // split figures.
  if (opts->bins || opts->bin_edges) {
    add_lists(f, rows, kBins);
    add_scalars(f, rows, kSplits);
  }
  return f;
}

}  // namespace kestrune::bank::query
