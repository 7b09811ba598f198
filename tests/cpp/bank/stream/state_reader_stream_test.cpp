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

#include "bank/stream/stream_record.h"
#include "record_lengths.h"

namespace kestrune::bank {
namespace {

using namespace testing::record_lengths;

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<stream::LastRow>({{11, "invalid length 11, expected struct LastRow with 16 elements"}, {12, ""}});
  check_lengths<stream::StreamState>({{2, "invalid length 2, expected struct StreamState with 19 elements"}, {3, ""}});
}

}  // namespace
}  // namespace kestrune::bank
