// coef, gram, groups, last_clocks, solve_failures and the dropping of groups.
#include <algorithm>
#include <type_traits>

#include "bank/kinds/live_kinds.h"
#include "bank/query/queries.h"
#include "core/kernels/clock_step.h"

namespace kestrune::bank::query {

// Gives one row per instance of each selected stream, in the order spec_at selected them. A
// failure of spec_at is returned before any row is built.
Result<std::vector<CoefRow>> coef(const run::Bank& bank, std::uint64_t spec,
                                  const std::optional<std::string>& group) {
  KS_ASSIGN(const std::vector<Selected> selected, spec_at(bank, spec, group));
  std::vector<CoefRow> out;
  for (const Selected& s : selected)
    for (const stream::Instance& inst : s.stream->instances) {
      CoefRow row;
      row.group = s.key->as_optional();
      row.instance = inst.name;
      row.weight = inst.model.effective_weight();
      // An instance whose model gives no coefficient lists still gets its row, with coef left at
      // its default, so the rows match the instances one for one.
      if (auto lists = inst.model.coef()) row.coef = run::collect_target_slices(std::move(*lists));
      out.push_back(std::move(row));
    }
  return out;
}

Result<std::vector<run::Gram>> gram(const run::Bank& bank, std::uint64_t spec,
                               const std::optional<std::string>& group) {
  KS_ASSIGN(const std::vector<Selected> selected, spec_at(bank, spec, group));
  std::vector<run::Gram> out;
  for (const Selected& s : selected)
    for (const stream::Instance& inst : s.stream->instances) {
      // One model can add several rows here, so unlike in coef the result's length need not equal
      // the number of instances.
      std::vector<run::Gram> rows = run::gram_rows(s.key->as_optional(), inst.name, inst.model);
      out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
  return out;
}

std::uint64_t stream_solve_failures(const stream::Stream& stream) {
  std::uint64_t total = 0;
  for (const stream::Instance& inst : stream.instances)
    total += inst.model.visit([](const auto& m) -> std::uint64_t {
      // Decided at compile time for each model kind: one without a solve_failures member
      // convertible to std::uint64_t counts as 0. Renaming that member in a kind would still
      // compile and silently drop its failures from the total.
      if constexpr (requires { { m.solve_failures } -> std::convertible_to<std::uint64_t>; })
        return m.solve_failures;
      else
        return 0;
    });
  return total;
}

namespace {

// One list per spec, built row by row from (key, stream) and put in key order.
template <class Row, class Make>
std::vector<std::vector<Row>> per_spec(const run::Bank& bank, Make&& make) {
  // Sized up front so that out[i] belongs to bank.specs[i]; a spec with no streams keeps an empty
  // list rather than shifting the later ones.
  std::vector<std::vector<Row>> out(bank.specs.size());
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    // The keys are held by pointer into the stream map, so make must not add or remove streams
    // while the rows are being gathered.
    std::vector<std::pair<const group::GroupKey*, Row>> rows;
    rows.reserve(bank.specs[i].streams.size());
    for (const auto& [key, stream] : bank.specs[i].streams) rows.emplace_back(&key, make(key, stream));
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return key_order(*a.first, *b.first) < 0; });
    out[i].reserve(rows.size());
    for (auto& r : rows) out[i].push_back(std::move(r.second));
  }
  return out;
}

}  // namespace

std::vector<std::vector<GroupRow>> groups(const run::Bank& bank) {
  return per_spec<GroupRow>(bank, [](const group::GroupKey& key, const stream::Stream& s) {
    GroupRow r;
    r.group = key.as_optional();
    r.rows_seen = s.rows_seen;
    // A nanosecond instant is converted to clock units here, while last_clocks reports it
    // unconverted. A stream with no previous clock leaves last_clock at its default.
    if (const auto& c = s.clock.prev_clock)
      r.last_clock = c->kind == core::ClockInstant::Kind::Ns ? core::ns_to_clock_units(c->ns) : c->f64;
    return r;
  });
}

std::vector<std::vector<ClockRow>> last_clocks(const run::Bank& bank) {
  return per_spec<ClockRow>(bank, [](const group::GroupKey& key, const stream::Stream& s) {
    ClockRow r;
    r.group = key.as_optional();
    // At most one of temporal and numeric is filled, by the kind of the instant; neither is when
    // the stream has no previous clock.
    if (const auto& c = s.clock.prev_clock) {
      if (c->kind == core::ClockInstant::Kind::Ns)
        r.temporal = c->ns;
      else
        r.numeric = c->f64;
    }
    return r;
  });
}

std::vector<std::vector<FailureRow>> solve_failures(const run::Bank& bank) {
  return per_spec<FailureRow>(bank, [](const group::GroupKey& key, const stream::Stream& s) {
    return FailureRow{key.as_optional(), stream_solve_failures(s)};
  });
}

Result<GroupDrop> plan_drop_groups(const run::Bank& bank, std::span<const std::optional<std::string>> keys,
                                   std::optional<std::uint64_t> spec) {
  // Checked before anything else because both this function and drop_groups index bank.specs with
  // the value unchecked.
  if (spec) KS_TRY(check_spec_index(bank, *spec));
  GroupDrop out;
  out.spec = spec;
  out.keys.reserve(keys.size());
  for (const auto& k : keys) out.keys.push_back(group::GroupKey::from(k));
  // A key given twice removes its stream once.
  std::sort(out.keys.begin(), out.keys.end(),
            [](const group::GroupKey& a, const group::GroupKey& b) { return key_order(a, b) < 0; });
  // std::unique removes only neighbouring equals, so the sort must come first. Keys b, a, b become
  // a, b; with no spec given and two specs each holding both groups, count is 4, where the
  // repeated b would have made it 6.
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end()), out.keys.end());
  const auto count_in = [&](const run::StreamMap& map) {
    for (const group::GroupKey& k : out.keys) out.count += map.contains(k) ? 1 : 0;
  };
  if (spec) {
    count_in(bank.specs[*spec].streams);
  } else {
    for (const run::PerSpec& s : bank.specs) count_in(s.streams);
  }
  return out;
}

// Carries out a plan from plan_drop_groups, which must have been made for this bank: the spec
// index is used as it stands. Without a spec, the keys are erased from every spec's streams.
void drop_groups(run::Bank& bank, const GroupDrop& drop) noexcept {
  const auto drop_from = [&](run::StreamMap& map) {
    for (const group::GroupKey& k : drop.keys) map.erase(k);
  };
  if (drop.spec) {
    drop_from(bank.specs[*drop.spec].streams);
  } else {
    for (run::PerSpec& s : bank.specs) drop_from(s.streams);
  }
}

}  // namespace kestrune::bank::query
