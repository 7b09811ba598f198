#pragma once
// Three searches that the spec check and the check of a restored data
// summary share. Each reports what it found; the callers word the failure.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bank/stream/summary.h"
#include "spec/target.h"

namespace kestrune::bank::run {

// Whether some entry of `stats` equals one of `names`, byte for byte.
bool stats_contain_any(std::span<const std::string> stats, std::initializer_list<std::string_view> names);

// The first target taken relative to its own column; null when none is.
const spec::Target* find_self_relative_target(std::span<const spec::Target> targets);

// The index of the first column whose statistics cannot come from
// `rows_fed` rows; none when all add up.
std::optional<std::size_t> check_column_stats(std::span<const stream::ColumnStats> columns, std::uint64_t rows_fed);

}  // namespace kestrune::bank::run
