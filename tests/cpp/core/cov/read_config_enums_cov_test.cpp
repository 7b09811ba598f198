// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/cov/ewcov_model_record.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::ReadRow;

TEST(ReadConfigEnums, UnitEnums) {
  using codec::form::Word;
  check_rows<Word<core::EwCovStat>>({
      {'m', R"(cd 0007)", R"("lag_corr")"},
      {'m', R"("Mean")",
       "error: unknown variant `Mean`, expected one of `mean`, `var`, `std`, `cov`, `corr`, `partial_corr`, "
       "`mahal`, `lag_corr`"},
      {'m', R"(08)", "error: invalid value: integer `8`, expected variant index 0 <= i < 8"},
  });
}

}  // namespace
}  // namespace kestrune
