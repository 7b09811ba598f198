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

#include "core/regression/regression_records.h"
#include "record_lengths.h"

namespace kestrune {
namespace {

using namespace testing::record_lengths;

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<core::Rls>({{4, "invalid length 4, expected struct Rls with 7 elements"},
                            {5, "invalid length 6, expected struct Rls with 7 elements"},
                            {6, "invalid length 6, expected struct Rls with 7 elements"},
                            {7, ""},
                            {8, "array had incorrect length, expected 7"}});
  check_lengths<core::EwRidge>({{3, "invalid length 3, expected struct EwRidge with 13 elements"},
                                {5, "invalid length 6, expected struct EwRidge with 13 elements"},
                                {9, "invalid length 9, expected struct EwRidge with 13 elements"},
                                {10, ""}});
  check_lengths<core::EwRidgeCfg>({{7, "invalid length 7, expected struct EwRidgeCfg with 19 elements"},
                                   {8, "invalid length 11, expected struct EwRidgeCfg with 19 elements"},
                                   {14, ""}});
  check_lengths<core::LassoCfg>({{6, "invalid length 6, expected struct LassoCfg with 16 elements"}, {13, ""}});
}

TEST(StateReader, BytePayloads) {
  const std::string empty("\xc4\x00", 2);
  const std::string seven("\xc4\x01\x07", 3);
  EXPECT_EQ(read_error<core::Rls>(empty), "invalid length 0, expected struct Rls with 7 elements");
  EXPECT_EQ(read_error<core::Rls>(seven), "invalid type: integer `7`, expected struct RlsCfg");
  EXPECT_EQ(read_error<core::EwRidgeCfg>(std::string("\xc4\x02\x01\x02", 4)),
            "invalid length 2, expected struct EwRidgeCfg with 19 elements");
  EXPECT_EQ(read_error<core::EwRidgeCfg>(std::string("\xc4\x03\x01\x02\x05", 5)),
            "invalid type: integer `5`, expected a boolean");
}

}  // namespace
}  // namespace kestrune
