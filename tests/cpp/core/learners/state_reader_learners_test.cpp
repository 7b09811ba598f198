// The saved records as their readers take them: which fields an array form
// may end before (defaults) and which it may not (required and optional
// fields, named by their position), surplus elements, byte payloads, map
// forms without the fields that have defaults, and the conversions made
// while reading.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/learners/learner_records.h"
#include "record_lengths.h"

namespace kestrune {
namespace {

using namespace testing::record_lengths;

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<core::Pa>({{2, "invalid length 2, expected struct Pa with 4 elements"},
                           {3, ""},
                           {4, ""},
                           {5, "array had incorrect length, expected 4"}});
  check_lengths<core::Holt>({{4, "invalid length 4, expected struct Holt with 8 elements"}, {5, ""}});
  check_lengths<core::Ftrl>({{3, "invalid length 4, expected struct Ftrl with 9 elements"}, {5, ""}});
  check_lengths<core::SgdV3>({{0, "invalid length 0, expected struct SgdV3 with 6 elements"},
                              {1, "invalid length 2, expected struct SgdV3 with 6 elements"},
                              {3, "invalid length 3, expected struct SgdV3 with 6 elements"},
                              {5, ""}});
}

}  // namespace
}  // namespace kestrune
