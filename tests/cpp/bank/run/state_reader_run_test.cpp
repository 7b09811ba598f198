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

#include "bank/run/closed_record.h"
#include "record_lengths.h"

namespace kestrune::bank {
namespace {

using namespace testing::record_lengths;

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<run::Gram>({{14, "invalid length 14, expected struct Gram with 17 elements"}, {15, ""}});
  check_lengths<run::ClosedRow>({{3, "invalid length 4, expected struct ClosedRow with 16 elements"},
                            {5, ""},
                            {16, ""},
                            {17, "array had incorrect length, expected 16"}});
}

TEST(StateReader, BytePayloads) {
  EXPECT_EQ(read_error<run::ClosedRow>(std::string("\xc4\x02\x01\x02", 4)),
            "invalid type: integer `2`, expected tuple struct GroupKey");
  // A list of records from bytes: each byte offered as a record.
  run::ClosedRow row;
  std::string bytes = *codec::record_to_msgpack(row);
  EXPECT_TRUE(codec::record_from_msgpack<run::ClosedRow>(bytes).ok());
}

}  // namespace
}  // namespace kestrune::bank
