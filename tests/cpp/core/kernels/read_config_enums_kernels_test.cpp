// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/kernels/kernel_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::ReadRow;

TEST(ReadConfigEnums, UnitEnums) {
  using codec::form::Word;
  check_rows<Word<core::SeedRule>>({
      {'m', R"("kmeans")", "error: unknown variant `kmeans`, expected one of `first`, `farthest`, `kmeanspp`, `lloyd`"},
      {'j', R"("lloyd")", R"("lloyd")"},
      {'m', R"(cc 04)", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
  });
}

TEST(ReadConfigEnums, Decay) {
  check_rows<core::form::DecayForm>({
      {'j', R"({"Halflife":"inf"})", R"({"Halflife":"inf"})"},
      {'j', R"({"Lam":0.97})", R"({"Lam":0.97})"},
      {'j', R"({"Lam":1})", R"({"Lam":1.0})"},
      {'j', R"("Lam")", "error: invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {'j', R"({"lam":0.9})", "error: unknown variant `lam`, expected `Halflife` or `Lam` at line 1 column 6"},
      {'j', R"({"Lam":"x"})", "error: expected a number or \"inf\"/\"-inf\"/\"nan\", got \"x\" at line 1 column 10"},
      {'j', R"({"Lam":0.9,"Lam":0.9})", "error: expected value at line 1 column 11"},
      {'j', "null", "error: expected value at line 1 column 1"},
      {'m', R"(81 "Halflife" a3 'nan')", R"({"Halflife":"nan"})"},
      {'m', R"(81 00 d0 05)", R"({"Halflife":5.0})"},
      {'m', R"(81 01 ca3fc00000)", R"({"Lam":1.5})"},
      {'m', R"(81 c4 03 'Lam' cb3fe0000000000000)", R"({"Lam":0.5})"},
      {'m', R"("Halflife")", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(01)", "error: invalid type: unit variant, expected newtype variant"},
      {'m', R"(02)", "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {'m', R"(80)", "error: array had incorrect length, expected 0"},
      {'m', R"(81 01 c0)", "error: invalid type: unit value, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
  });
}

}  // namespace
}  // namespace kestrune
