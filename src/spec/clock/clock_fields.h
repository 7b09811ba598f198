#pragma once
// Which spec keys and model options are amounts of clock (a duration under a
// temporal clock, clock units otherwise), and which are rates per clock unit.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::spec {

// type_key "*" stands for the spec's own keys; any other is a model type word.
struct ClockFieldEntry {
  std::string_view type_key;
  std::span<const std::string_view> names;
};

struct ClockFieldRow {
  std::string type_key;
  std::vector<std::string> names;
  bool operator==(const ClockFieldRow&) const = default;
};

extern const std::span<const ClockFieldEntry> kClockUnitFields;
extern const std::span<const ClockFieldEntry> kClockRateFields;

// Owned copies of a table's rows, in table order.
std::vector<ClockFieldRow> clock_field_table(std::span<const ClockFieldEntry> table);

}  // namespace kestrune::spec
