#pragma once
// A spec's targets: the column a target's values come from, optionally a
// second column of the same row it is taken against, and its name.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_reader.h"
#include "codec/read_error.h"
#include "spec/forms/value_forms.h"

namespace kestrune::spec {

class SpecTextReader;  // spec_text_reader.h

namespace expecting {
inline constexpr std::string_view kTarget =
    "a column name, or a table with `column` and optionally `relative_to`, `relative` and `name`";
}  // namespace expecting

struct TargetList;

struct Target {
  std::string column;
  std::optional<std::string> relative_to;
  Relative relative = Relative::difference;
  std::string name;  // a copy of `column` unless given
  bool operator==(const Target&) const = default;

  // Reads the whole `targets` value (an array of column names and tables)
  // at the reader. Element failures carry the element's index (and key); the
  // rules checked after the whole array (relative without relative_to, empty
  // texts) carry the path of the value itself.
  static TargetList read(SpecTextReader& r);
};

// The targets in order, and beside them their names in the same order.
struct TargetList {
  std::vector<Target> targets;
  std::vector<std::string> names;
};

// A plain target (no relative_to, name equal to column) as the bare column
// string; otherwise a table: column, relative_to and relative when
// relative_to is set, name when it differs from the column. Reads back to
// the same target.
void write_target_json(std::string& out, const Target& t);
void write_targets_json(std::string& out, const std::vector<Target>& targets);

}  // namespace kestrune::spec
