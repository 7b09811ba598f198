/*
 * Builds a bank from its specs, tears its streams down on a pool and files the report rows of
 * closed groups. Building pairs each spec with the models that the check pass constructed, walking
 * both in the same order. Filing sorts a run's rows first, because the principal components of a
 * row are computed against the last ones remembered for its key, which they then replace.
 */
#include "bank/run/bank.h"

#include <algorithm>
#include <utility>

#include "bank/stream/build_models.h"
#include "bank/tuning.h"
#include "core/kernels/basics.h"
#include "spec/check/bank_specs.h"
#include "spec/kinds/ew_cov_options.h"

namespace kestrune::bank::run {

bool PcaKeyLess::operator()(const PcaKey& a, const PcaKey& b) const {
  if (a.spec != b.spec) return a.spec < b.spec;
  if (a.by_group != b.by_group) return !a.by_group;
  // The group takes part only between two per-group keys; whole-spec keys sort before them and
  // hold the null key.
  if (a.by_group) {
    const auto c = key_order(a.group, b.group);
    if (c != 0) return c < 0;
  }
  return a.instance < b.instance;
}

Result<Bank> Bank::create(std::vector<spec::Spec> specs) {
  // Each instance's model is built once here; streams copy it.
  std::vector<stream::LiveModel> built;
  KS_ASSIGN(spec::BankSpecs ok, spec::check_bank_specs(specs, keep_instance_builds(built)));
  Bank bank;
  bank.specs.resize(specs.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    PerSpec& s = bank.specs[i];
    s.spec = std::move(specs[i]);
    spec::PreparedSpec& p = ok.prepared[i];
    // Copied out before `p` is moved from on the next line.
    s.clock_rules = p.clock;
    // `next` is a cursor into `built` that runs on across specs, so the specs must be visited in
    // the order they were checked.
    s.prepared = with_prototypes(s.spec, std::move(p), built, next);
    s.plan = std::move(ok.plans[i]);
  }
  if (next != built.size()) core::invariant_breach("the road built one model per decay instance");
  return bank;
}

std::size_t Bank::stream_count() const {
  std::size_t n = 0;
  for (const PerSpec& s : specs) n += s.streams.size();
  return n;
}

void Bank::free_streams(pool::Pool& pool) {
  std::vector<std::unique_ptr<StreamMap::value_type>> nodes;
  nodes.reserve(stream_count());
  for (PerSpec& s : specs)
    for (auto& e : s.streams.take_all()) nodes.push_back(std::move(e));
  // Rounds up so a short last job is kept: 10 nodes at 4 per job would give 3 jobs, over [0,4),
  // [4,8) and [8,10). The ranges are disjoint, so jobs share no node.
  pool.for_each_index((nodes.size() + kStreamsPerFreeingJob - 1) / kStreamsPerFreeingJob, [&](std::size_t c) {
    const std::size_t end = std::min(nodes.size(), (c + 1) * kStreamsPerFreeingJob);
    for (std::size_t i = c * kStreamsPerFreeingJob; i < end; ++i) nodes[i].reset();
  });
}

void Bank::file_closed_rows(std::vector<ClosedRow> rows) {
  if (rows.empty()) return;
  // Must precede the sort, whose comparator indexes `specs` through key_kind.
  for (const ClosedRow& r : rows)
    if (r.spec >= specs.size()) core::invariant_breach("closed row of a spec the bank does not have");
  const auto key_of = [](const ClosedRow& r) { return group::GroupKey::from(r.group); };
  // Stable, because rows from several accumulators of one instance tie on all four keys and keep
  // their incoming order.
  std::stable_sort(rows.begin(), rows.end(), [&](const ClosedRow& a, const ClosedRow& b) {
    if (a.close_row != b.close_row) return a.close_row < b.close_row;
    if (a.spec != b.spec) return a.spec < b.spec;
    const auto c = cmp_group_keys(key_of(a), key_of(b), key_kind(a.spec));
    if (c != 0) return c < 0;
    return a.instance < b.instance;
  });
  for (ClosedRow& r : rows) {
    const spec::Spec& s = specs[r.spec].spec;
    const auto* opts = s.model.get_if<spec::EwCovOptions>();
    if (!opts || !opts->pca || !r.gram) continue;
    // Under session close each group continues its own components; otherwise the groups of a
    // spec's instance share one memory entry.
    const bool by_group = s.group_close && *s.group_close == "session";
    PcaKey key{by_group, by_group ? key_of(r) : group::GroupKey::null(), r.spec, r.instance};
    const auto prev = pca_memory.find(key);
    auto p = core::EwCovModel::pca_of(r.gram->comoments, r.gram->k, *opts->pca,
                                      prev == pca_memory.end() ? nullptr : &prev->second);
    if (!p) continue;
    // Copied, since `p` itself moves into the memory below.
    r.eig_vals = p->eig;
    r.eig_vecs = p->loadings;
    pca_memory.insert_or_assign(std::move(key), std::move(*p));
  }
  closed.insert(closed.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace kestrune::bank::run
