/*
 * Holds the groups of "monotone" specs to key order across chunks and finishes those the keys have
 * moved past. check_monotone must run first, since close_passed_groups relies on the ordering it
 * proves. The two share each spec's state in the bank: the key kind, which decides how keys
 * compare, and the high-water key, which the first tests the chunk against and the second then
 * raises.
 */
#include "bank/run/run_monotone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "bank/group/key_text.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"
#include "spec/check/spec_check.h"

namespace kestrune::bank::run {

namespace {

std::string group_column_text(const spec::Spec& spec) {
  return unicode::quoted(spec.group ? *spec.group : std::string());
}

// A key as these messages show it: shortened as any quoted input, so a huge
// key gives no huge message.
std::string shown_key(const group::GroupKey& key) { return unicode::shortened(key.fmt()); }

}  // namespace

Status check_monotone(Bank& bank, const input::ChunkColumns& chunk, const Splits& splits) {
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    PerSpec& slot = bank.specs[i];
    const spec::Spec& spec = slot.spec;
    if (!spec::closes_monotone(spec)) continue;
    const std::string name = unicode::quoted(spec.name);
    // A spec without a group column, or with one not read as integer keys, is ordered as text.
    group::KeyKind kind = group::KeyKind::Text;
    if (spec.group) {
      KS_ASSIGN(const input::ColumnReading* const found,
                input::find_key_column(chunk, spec, "group", *spec.group));
      const auto k = found->kind();
      if (k == input::ColumnReading::Kind::IntKey || k == input::ColumnReading::Kind::UIntKey)
        kind = group::KeyKind::Integer;
    }
    const std::uint8_t byte = static_cast<std::uint8_t>(kind);
    // The kind may change until a high-water key exists; after that it is fixed, because the two
    // orders disagree: as numbers 9 comes before 10, as text "10" comes before "9".
    if (slot.key_integer == group::kKeyKindUnset || !slot.high_water || slot.key_integer == byte) {
      slot.key_integer = byte;
    } else {
      const group::KeyKind saved = slot.key_integer == 1 ? group::KeyKind::Integer : group::KeyKind::Text;
      return Error::compute(fmt::format(
          "spec {}: the high-water key {} was saved under a {} group column {} and this chunk's is "
          "{}; the two order keys differently, so the mark cannot be honoured",
          name, shown_key(*slot.high_water), key_kind_word(saved), group_column_text(spec),
          key_kind_word(kind)));
    }
    const group::GroupSplit& groups = splits[i];
    if (groups.size() == 0) continue;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!groups.keys[g].is_null()) continue;
      return Error::compute(fmt::format(
          "spec {}: row {} has a null group; group_close = \"monotone\" orders the keys, and a null "
          "has no place in that order (a null key is an ordinary group under group_close = "
          "\"session\")",
          name, chunk.row_base + groups.rows_of(g).front()));
    }
    // Where the key changes from one row to the next it must not go down.
    std::vector<std::uint32_t> label(chunk.height);
    // Turns the split around, from rows per group to group per row: rows {0, 1} and {2} give
    // labels 0, 0, 1.
    for (std::size_t g = 0; g < groups.size(); ++g)
      for (const std::uint64_t p : groups.rows_of(g)) label[p] = static_cast<std::uint32_t>(g);
    // Integer keys 3, 3, 5, 4 skip position 1, pass at 2 and are refused at 3, where 4 follows 5.
    for (std::size_t p = 1; p < chunk.height; ++p) {
      if (label[p] == label[p - 1]) continue;
      const group::GroupKey& c = groups.keys[label[p]];
      const group::GroupKey& prev = groups.keys[label[p - 1]];
      if (cmp_group_keys(c, prev, kind) < 0)
        return Error::compute(fmt::format(
            "spec {}: row {}: group {} after group {} -- group_close = \"monotone\" needs the keys in "
            "non-decreasing order, read as numbers for an integer column and as text otherwise (sort "
            "the input by {} under that same order -- a Categorical column sorts by its physical "
            "order unless you cast it to String -- or use group_close = \"session\")",
            name, chunk.row_base + p, shown_key(c), shown_key(prev), group_column_text(spec)));
    }
    if (const auto& mark = slot.high_water) {
      // An integer comparison needs a mark that reads as an integer, so this test comes before it.
      if (kind == group::KeyKind::Integer && (mark->is_null() || !group::key_as_integer(mark->str())))
        return Error::compute(fmt::format(
            "spec {}: the saved high-water key {} is not an integer, and the group column {} is; the "
            "state was saved under a different key column",
            name, shown_key(*mark), group_column_text(spec)));
      // Keys do not fall within the chunk, so testing the first covers the rest. A key equal to
      // the mark passes, which lets one group run on over several chunks: with integer mark 7, 7
      // is taken and 6 refused.
      const group::GroupKey& first = groups.keys.front();
      if (cmp_group_keys(first, *mark, kind) < 0)
        return Error::compute(fmt::format(
            "spec {}: row {}: group {} is below {}, which this bank has already closed past; a closed "
            "group cannot be reopened",
            name, chunk.row_base + groups.rows_of(0).front(), shown_key(first), shown_key(*mark)));
    }
  }
  return {};
}

void close_passed_groups(Bank& bank, const Splits& splits, std::vector<ClosedRow>& closed) {
  for (std::size_t i = 0; i < bank.specs.size(); ++i) {
    PerSpec& slot = bank.specs[i];
    const spec::Spec& spec = slot.spec;
    const group::GroupSplit& groups = splits[i];
    if (!spec::closes_monotone(spec) || groups.size() == 0) continue;
    // The chunk's groups that have rows, in order.
    std::vector<std::size_t> starts;
    // Groups without rows are left out because front() is read below on the rows of those kept.
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (!groups.rows_of(g).empty()) starts.push_back(g);
    if (starts.empty()) core::invariant_breach("the chunk has a group");
    const group::KeyKind kind = bank.key_kind(i);
    const group::GroupKey& largest = groups.keys[starts.back()];
    std::vector<group::GroupKey> below = keys_below(slot.streams, largest, kind);
    std::sort(below.begin(), below.end(),
              [kind](const group::GroupKey& a, const group::GroupKey& b) { return cmp_group_keys(a, b, kind) < 0; });
    // The chunk's groups come in non-decreasing key order (the monotone
    // check saw to it), so the first group above a key only moves on as the
    // keys rise: one walk over both lists, not one over the groups per key.
    std::size_t above = 0;
    // With open keys 2 and 4, and chunk keys 4 and 7 starting at positions 0 and 3, key 2 closes
    // at 0, where 4 begins, and key 4 at 3, where 7 begins.
    for (const group::GroupKey& key : below) {
      while (above < starts.size() && cmp_group_keys(groups.keys[starts[above]], key, kind) <= 0) ++above;
      const std::uint64_t at = above < starts.size() ? groups.rows_of(starts[above]).front() : 0;
      // Taking the stream out of the map is what closes the group; the loop runs over its own list
      // of keys, so the removal does not disturb it.
      const auto node = slot.streams.extract(key);
      if (!node) core::invariant_breach("key came from the map");
      std::vector<ClosedRow> rows = closed_rows(i, spec, key, node->second, at);
      closed.insert(closed.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    // Set even when nothing closed, and it cannot move down, since check_monotone refused any key
    // below the old mark.
    slot.high_water = largest;
  }
}

}  // namespace kestrune::bank::run
