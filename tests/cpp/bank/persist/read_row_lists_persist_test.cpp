// Reading saved rows, snapshots and lists of state elements back, from the
// state file and from the JSON export: one table per family, each row an
// input and what it reads as (or the exact refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bank/group/group_key_form.h"
#include "core/cov/ewcov_model_record.h"
#include "reader_rows.h"

namespace kestrune::bank {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
namespace f = codec::form;

// Reads three lists of tuples that lead with an unsigned integer: high_water keys, pca_prev
// records and key_integer flags. Each goes through check_rows with its form, and a row holds the
// source, the input and the value or refusal expected. Src::B rows hold for both sources and give
// the JSON position apart, as "1:5", while Src::J rows have it inside the message. high_water
// brings its own printer, because its keys may be null.
TEST(ReadRowLists, BankFileSideLists) {
  using HighWater = f::Vec<f::Pair<f::Usize, group::GroupKeyForm>>;
  // Prints a null key as <null>, so it cannot be mistaken for an empty string key. Order and
  // repeats stay visible: spec 0 appears twice in the second row and both entries must come back.
  const testing::Show<HighWater> show_keys = [](const std::vector<std::pair<std::uint64_t, group::GroupKey>>& v) {
    std::string out;
    for (const auto& [spec, key] : v) {
      out += fmt::format("{}{}:{}", out.empty() ? "" : ",", spec, key.is_null() ? "<null>" : std::string(key.str()));
    }
    return "<" + out + ">";
  };
  // The JSON column is where the offending value ends: in [[1.0,'a']] the 1.0 fills columns 3 to
  // 5. The row of raw bytes ends before its list does, so it is refused at the marker it cannot
  // read.
  check_rows<HighWater>("high_water",
                        {
                            {Src::B, "[]", "<>"},
                            {Src::B, "[[0,null],[7,'a'],[0,'b']]", "<0:<null>,7:a,0:b>"},
                            {Src::J, "[[1.0,'a']]", "invalid type: floating point `1.0`, expected usize at line 1 column 5"},
                            {Src::B, "[[0,5]]", "invalid type: integer `5`, expected a string", "1:5"},
                            {Src::M, "'%dd ff ff ff ff 92 00 c0'", "IO error while reading marker: failed to fill whole buffer"},
                        },
                        show_keys);
  using Pca = f::Vec<f::Tuple<f::Usize, f::Str, f::Record<core::Pca>>>;
  // The inner record reads by key or by position, and its whole numbers come back as floats. An
  // element too many is refused differently by source: JSON stops at the extra 0 in column 19,
  // MessagePack refuses the array's length.
  check_rows<Pca>("pca_prev", {
                                  {Src::B, "[[3,'x',{'eig':[1],'trace':1,'loadings':[1]}]]",
                                   "[[3,'x',{'eig':[1.0],'trace':1.0,'loadings':[1.0]}]]"},
                                  {Src::B, "[[3,'x']]", "invalid length 2, expected a tuple of size 3", "1:8"},
                                  {Src::J, "[[3,'x',[[],1,[]],0]]", "trailing characters at line 1 column 19"},
                                  {Src::M, "[[3,'x',[[],1,[]],0]]", "array had incorrect length, expected 3"},
                                  {Src::B, "[[3,5,[[],1,[]]]]", "invalid type: integer `5`, expected a string", "1:5"},
                              });
  using KeyKinds = f::Vec<f::Pair<f::Usize, f::Bool>>;
  // The number 1 is not taken for true, and two entries for spec 0 are both kept in order.
  check_rows<KeyKinds>("key_integer", {
                                          {Src::B, "[[0,true],[0,false],[9,true]]", "[[0,true],[0,false],[9,true]]"},
                                          {Src::B, "[[0,1]]", "invalid type: integer `1`, expected a boolean", "1:5"},
                                      });
}

}  // namespace
}  // namespace kestrune::bank
