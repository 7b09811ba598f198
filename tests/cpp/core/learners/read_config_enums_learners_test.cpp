// Reading the smallest config record, the config enums, the decay and the
// model-state envelope back from both sources: each row an input and what
// the reader makes of it (the value as its form writes it, or the exact
// refusal).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/learners/learner_records.h"
#include "read_rows.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::ReadRow;

TEST(ReadConfigEnums, UnitEnums) {
  using codec::form::Word;
  check_rows<Word<core::Covariance>>({
      {'j', R"("shared")", R"("shared")"},
      {'j', R"( { "shared" : null } )", R"("shared")"},
      {'j', R"({"shared":1})", "error: invalid type: integer `1`, expected unit at line 1 column 11"},
      {'j', R"({})", "error: expected value at line 1 column 2"},
      {'j', R"({"shared":null,"full":null})", "error: expected value at line 1 column 15"},
      {'j', R"({3:null})", "error: key must be a string at line 1 column 2"},
      {'j', R"({"shared" null})", "error: expected `:` at line 1 column 11"},
      {'j', R"({"shared":null)", "error: EOF while parsing an object at line 1 column 14"},
      {'j', R"({"Shared":null})", "error: unknown variant `Shared`, expected one of `full`, `shared`, `diagonal` at line 1 column 9"},
      {'j', "2", "error: expected value at line 1 column 1"},
      {'j', "null", "error: expected value at line 1 column 1"},
      {'m', R"(cc 03)", "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
  });
}

}  // namespace
}  // namespace kestrune
