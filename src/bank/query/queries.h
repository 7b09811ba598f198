#pragma once
// What a bank has learned, read back: per-spec queries over a selection of
// groups (coefficients, accumulators, data summaries, column statistics,
// last output rows, marginal pairs), bank-wide lists of groups, clocks and
// solve failures, the dropping of groups and the closed-group report.
//
// Every query that lists groups lists them in key order: the null group
// first, then key texts by their bytes (integer keys as their decimal text,
// so 10 comes before 9). A spec index past the last spec is refused before
// anything else is read; a group that no stream has gives an empty result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arrow/export.h"
#include "bank/group/group_key.h"
#include "bank/query/report.h"
#include "bank/run/bank.h"
#include "codec/result.h"
#include "pool/iface.h"
#include "spec/spec_list.h"

namespace kestrune::bank::query {

// One selected (group, stream) of a spec; both point into the bank.
struct Selected {
  const group::GroupKey* key = nullptr;
  const stream::Stream* stream = nullptr;
};

// The spec's streams, all of them or the one whose key text is `group`
// byte for byte (the null group is never named), in key order.
Result<std::vector<Selected>> spec_at(const run::Bank& bank, std::uint64_t spec,
                                      const std::optional<std::string>& group);

// "spec index {} out of range" when the index is not below the spec count.
Status check_spec_index(const run::Bank& bank, std::uint64_t spec);

// ---- coefficients and accumulators ------------------------------------------------

struct CoefRow {
  std::optional<std::string> group;
  std::string instance;
  double weight = 0.0;
  std::optional<std::vector<double>> coef;  // the lists one after the other
  bool operator==(const CoefRow&) const = default;
};

Result<std::vector<CoefRow>> coef(const run::Bank& bank, std::uint64_t spec,
                                  const std::optional<std::string>& group);
Result<std::vector<run::Gram>> gram(const run::Bank& bank, std::uint64_t spec,
                               const std::optional<std::string>& group);

// ---- groups, clocks, solve failures ------------------------------------------------

struct GroupRow {
  std::optional<std::string> group;
  std::uint64_t rows_seen = 0;
  std::optional<double> last_clock;  // in seconds for a temporal clock
  bool operator==(const GroupRow&) const = default;
};
struct ClockRow {
  std::optional<std::string> group;
  std::optional<double> numeric;
  std::optional<std::int64_t> temporal;  // nanoseconds
  bool operator==(const ClockRow&) const = default;
};
struct FailureRow {
  std::optional<std::string> group;
  std::uint64_t failures = 0;
  bool operator==(const FailureRow&) const = default;
};

// Per spec in spec order, each list in key order.
std::vector<std::vector<GroupRow>> groups(const run::Bank& bank);
std::vector<std::vector<ClockRow>> last_clocks(const run::Bank& bank);
std::vector<std::vector<FailureRow>> solve_failures(const run::Bank& bank);

// The summed solve-failure counters of a stream's instances (kinds that
// keep none add 0).
std::uint64_t stream_solve_failures(const stream::Stream& stream);

// The streams drop_groups removes: the keys (none: the null group), made
// once and each once, in key order, and how many streams they name in one
// spec or in every spec.
struct GroupDrop {
  std::vector<group::GroupKey> keys;
  std::optional<std::uint64_t> spec;
  std::uint64_t count = 0;
};

// What dropping `keys` from one spec (or every spec) would remove; reads
// only, so a failure here changes nothing.
Result<GroupDrop> plan_drop_groups(const run::Bank& bank, std::span<const std::optional<std::string>> keys,
                                   std::optional<std::uint64_t> spec);
// Removes the planned streams (drop.count of them); nothing else of the bank
// changes. Allocates nothing, so it cannot fail halfway.
void drop_groups(run::Bank& bank, const GroupDrop& drop) noexcept;

// ---- frames --------------------------------------------------------------------------

// (name, role) of every summarised input column: features, targets, weight.
struct SummaryColumn {
  std::string name;
  std::string role;
};
std::vector<SummaryColumn> summary_columns(const spec::Spec& spec);

Result<ReportFrame> summary(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group);
Result<ReportFrame> describe(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group);
Result<ReportFrame> marginal(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group);

// The selected keys and, one row per key, the output struct each stream
// gave on the last row it learned from (all not ready for a stream without
// one).
struct LastRows {
  std::vector<std::optional<std::string>> keys;
  arrow::OwnedArray column;
};
Result<LastRows> last_row(const run::Bank& bank, std::uint64_t spec, const std::optional<std::string>& group,
                          pool::Pool& pool);

// ---- closed groups --------------------------------------------------------------------

// A closed-groups report reads the queue first and takes its rows out only
// once what it returns is whole, so a failure on the way loses none.

// The positions in the queue of one spec's rows (or all), in queue order.
Result<std::vector<std::size_t>> closed_positions(const run::Bank& bank, std::optional<std::uint64_t> spec);
// Removes the rows at `positions` (increasing, as closed_positions gives
// them) from the queue, keeping the others in order. Allocates nothing, so
// it cannot fail halfway.
void drop_closed(run::Bank& bank, std::span<const std::size_t> positions) noexcept;

// The closed-groups frame of rows[p] for each p of `positions`; its columns
// depend on the specs only.
ReportFrame closed_frame(spec::SpecList specs, std::span<const run::ClosedRow> rows,
                         std::span<const std::size_t> positions);
// The same of every row of `rows`.
ReportFrame closed_frame(spec::SpecList specs, std::span<const run::ClosedRow> rows);

}  // namespace kestrune::bank::query
