/*
 * Refuses a run that cannot start and lays out what its tasks read from the chunk. enter_run
 * yields the splits, gather_orders borrows row lists from them, and read_inputs extracts each
 * spec's columns in those orders and builds one context per spec. Contexts hold pointers into the
 * bank's specs and into the Inputs, so both must stay in place while tasks use them. Specs that
 * compare others get their targets later, from arrays already assembled, after which the contexts
 * are built anew.
 */
#include "bank/run/run_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bank/group/group_split.h"
#include "bank/run/assemble.h"
#include "codec/unicode.h"

namespace kestrune::bank::run {

Error stopped_bank_error(const Bank& bank) {
  // The conditional makes a temporary string either way, and binding it to a const reference keeps
  // it alive to the end of the function.
  const std::string& reason = bank.stopped ? *bank.stopped : std::string();
  if (bank.stopped_at_load)
    return Error::compute(
        "this bank cannot go on: its saved specs hold a name that is no longer taken, so it was loaded "
        "only to be read: its queries and save_json_string() answer, and it runs and saves nothing. The "
        "refusal was: " +
        reason +
        ". A saved state cannot be renamed: save_json_string() exports its specs, every setting filled in, "
        "and what it learned, to be read (no bank loads it); a bank built from those specs under other "
        "names starts from nothing learned and must learn the stream again");
  return Error::compute(
      "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its "
      "state holds rows whose output was never returned; rebuild it from its last save. The refusal "
      "was: " +
      reason);
}

Status check_run_entry(const Bank& bank, std::uint64_t row_base, std::uint64_t height) {
  if (bank.stopped) return stopped_bank_error(bank);
  // The last row is row_base + height - 1, tested by subtraction because the sum itself could
  // wrap. With row_base 2^64 - 1, one row passes (0 > 0 is false) and two are refused (1 > 0). An
  // empty chunk is let through first, since height - 1 would wrap to the maximum.
  if (height > 0 && height - 1 > std::numeric_limits<std::uint64_t>::max() - row_base)
    return Error::compute(fmt::format("row_base {} leaves no room for a chunk of {} rows", row_base, height));
  return {};
}

Status check_output_names(spec::SpecList specs, std::span<const std::string> columns) {
  for (const spec::Spec& s : specs)
    for (const std::string& c : columns)
      if (s.name == c)
        return Error::duplicate(fmt::format(
            "spec {} has the same name as an input column; the output struct would replace it. "
            "Rename the spec.",
            unicode::quoted(s.name)));
  return {};
}

Result<Splits> enter_run(const Bank& bank, const input::ChunkColumns& chunk, pool::Pool& pool) {
  KS_TRY(check_run_entry(bank, chunk.row_base, chunk.height));
  KS_TRY(check_output_names(bank.spec_list(), chunk.names));
  Splits splits;
  KS_TRY(split_all_groups(splits, chunk, bank.spec_list(), pool));
  return splits;
}

Inputs gather_orders(const Bank& bank, const Splits& splits) {
  Inputs in;
  const std::size_t n = bank.specs.size();
  in.order_spans.resize(n);
  // The span borrows the split's rows without copying them, so the splits must outlive the use of
  // these orders.
  for (std::size_t i = 0; i < n; ++i)
    if (!splits[i].in_chunk_order()) in.order_spans[i] = std::span<const std::uint64_t>(splits[i].rows);
  return in;
}

namespace {

void make_contexts(const Bank& bank, const input::ChunkColumns& chunk, Inputs& in) {
  const std::size_t n = bank.specs.size();
  in.views.clear();
  in.contexts.clear();
  in.views.reserve(n);
  for (std::size_t i = 0; i < n; ++i) in.views.push_back(in.specs[i].view());
  // Addresses of views are taken only after the first loop has pushed them all, so no growth can
  // move a view a context points to.
  for (std::size_t i = 0; i < n; ++i) {
    const PerSpec& s = bank.specs[i];
    TaskContext ctx;
    ctx.spec_index = i;
    ctx.spec = &s.spec;
    ctx.prepared = s.prepared.get();
    ctx.rules = &s.clock_rules;
    ctx.cols = &in.views[i];
    ctx.session_labels = in.specs[i].session ? in.specs[i].session->label_text() : nullptr;
    ctx.row_base = chunk.row_base;
    in.contexts.push_back(ctx);
  }
}

}  // namespace

Status read_inputs(const Bank& bank, const input::ChunkColumns& chunk, bool scoring, Inputs& in, pool::Pool& pool) {
  // Needs order_spans already filled by gather_orders, one entry per spec.
  KS_ASSIGN(in.specs, input::extract_spec_inputs(chunk, bank.spec_list(), in.order_spans, scoring, pool));
  make_contexts(bank, chunk, in);
  return {};
}

bool has_comparisons(const Bank& bank) {
  return std::any_of(bank.specs.begin(), bank.specs.end(), [](const PerSpec& s) { return s.plan.pair.has_value(); });
}

Status fill_comparison_targets(const Bank& bank, const input::ChunkColumns& chunk, Inputs& in,
                               const std::vector<std::optional<arrow::OwnedArray>>& slots,
                               std::vector<std::vector<arrow::EngineVec<double>>>& room) {
  bool any = false;
  if (room.size() < bank.specs.size()) room.resize(bank.specs.size());
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    const auto& pair = bank.specs[i].plan.pair;
    if (!pair) continue;
    KS_TRY(comparison_sources_into(bank.specs[i].spec, pair->first, pair->second, slots, in.order_spans[i],
                                   room[i]));
    in.specs[i].targets = std::move(room[i]);
    any = true;
  }
  // The views were taken before the targets were moved in, so they and the contexts over them are
  // made again.
  if (any) make_contexts(bank, chunk, in);
  return {};
}

}  // namespace kestrune::bank::run
