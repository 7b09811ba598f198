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

#include "core/cov/ewcov_model_record.h"
#include "record_lengths.h"

namespace kestrune {
namespace {

using namespace testing::record_lengths;

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<core::EwCovModel>({{1, "invalid length 1, expected struct EwCovModel with 7 elements"}, {2, ""}});
}

}  // namespace
}  // namespace kestrune
