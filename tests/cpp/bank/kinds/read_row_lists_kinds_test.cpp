// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank/kinds/model_state_record.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// The bare accumulator as a saved model: its record in array form.
constexpr std::string_view kModel = "{'EwCov':[1,0,null,1,[0],[0],0,1,[[],[],false],0,[0]]}";

std::string with_model(std::string_view text) {
  std::string out(text);
  const std::size_t at = out.find('M');
  if (at != std::string::npos) out.replace(at, 1, kModel);
  return out;
}

TEST(ReadRowLists, ModelStates) {
  using States = f::Vec<f::Record<kinds::State>>;
  const testing::Show<States> show = [](const std::vector<kinds::State>& v) {
    std::string out;
    for (const kinds::State& s : v) out += fmt::format("{}{}:{}", out.empty() ? "" : ",", s.schema_version,
                                                       s.model.index());
    return "<" + out + ">";
  };
  check_rows<States>(
      "models",
      {
          {Src::B, "[]", "<>"},
          {Src::B, with_model("[{'model':M,'note':[[{'a':[]}]],'schema_version':20}]"), "<20:0>"},
          {Src::M, with_model("[{'#0':13,'#1':M}]"), "<13:0>"},
          {Src::B, "[{'schema_version':20}]", "missing field `model`", "1:22"},
          {Src::B, "[{}]", "missing field `schema_version`", "1:3"},
          {Src::B, "[{'schema_version':20,'schema_version':19}]", "duplicate field `schema_version`", "1:38"},
          {Src::B, "[{'schema_version':20.0}]", "invalid type: floating point `20.0`, expected u32", "1:23"},
          {Src::B, "[{'schema_version':-1}]", "invalid value: integer `-1`, expected u32", "1:21"},
          {Src::B, "[[20]]", "invalid length 1, expected struct State with 2 elements", "1:5"},
          {Src::B, "[[]]", "invalid length 0, expected struct State with 2 elements", "1:3"},
      },
      show);
}

}  // namespace
}  // namespace kestrune::bank
