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

#include "core/detectors/detector_records.h"
#include "record_lengths.h"

namespace kestrune {
namespace {

using namespace testing::record_lengths;

TEST(StateReader, ArrayFormsEndOnlyBeforeDefaults) {
  check_lengths<core::Hmm>({{7, "invalid length 7, expected struct Hmm with 8 elements"}, {8, ""}});
  check_lengths<core::CorrChangeState>({{7, "invalid length 7, expected struct CorrChange with 9 elements"},
                                        {8, ""}});
  check_lengths<core::Deco>({{5, "invalid length 5, expected struct Deco with 7 elements"}, {6, ""}});
  check_lengths<core::Bocpd>({{3, "invalid length 3, expected struct Bocpd with 5 elements"}, {4, ""}});
  check_lengths<core::RcovState>({{13, "invalid length 13, expected struct Rcov with 14 elements"}, {14, ""}});
  check_lengths<core::CorrChangeCfg>({{15, ""}, {14, "invalid length 14, expected struct CorrChangeCfg with 17 elements"}});
}

TEST(StateReader, BytePayloads) {
  EXPECT_EQ(read_error<core::CorrChangeCfg>(std::string("\xc4\x02\x01\x02", 4)),
            "invalid type: integer `2`, expected enum CorrChangeKind");
}

TEST(StateReader, MapsWithoutTheDefaultedFields) {
  // A Pa map of cfg, beta and w_sum: w_target empty.
  core::Pa pa;
  pa.w_target = {1.0, 2.0};
  std::string bytes = *codec::record_to_msgpack(pa);
  // Drop the last entry ("w_target" and its list of two floats) and mend the count.
  const std::string tail = std::string("\xa8w_target\x92\xcb", 11);
  bytes.resize(bytes.find(tail));
  bytes[0] = static_cast<char>(0x83);
  Result<core::Pa> read = codec::record_from_msgpack<core::Pa>(bytes);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read->w_target.empty());
  // Without w_sum: missing.
  core::Hmm hmm;
  bytes = *codec::record_to_msgpack(hmm);
  bytes[0] = static_cast<char>(0x87);  // the last entry, solve_failures, is not counted
  EXPECT_EQ(read_error<core::Hmm>(bytes), "missing field `solve_failures`");
}

TEST(StateReader, ConversionsWhileReading) {
  // Deco's weights as a single number.
  core::Deco deco;
  deco.rho_w = {0.5};
  std::string bytes = *codec::record_to_msgpack(deco);
  const std::string list = std::string("\xa5rho_w\x91\xcb", 8);
  const std::size_t at = bytes.find(list);
  ASSERT_NE(at, std::string::npos);
  bytes.erase(at + 6, 1);  // the list header: the number stands alone
  Result<core::Deco> read = codec::record_from_msgpack<core::Deco>(bytes);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->rho_w, std::vector<double>{0.5});
  // The scaler's shape is checked as it is read.
  deco.diag.m = {1.0};
  bytes = *codec::record_to_msgpack(deco);
  const std::string message = read_error<core::Deco>(bytes);
  EXPECT_TRUE(message.starts_with("EwDiag: state has the wrong shape")) << message;
}

}  // namespace
}  // namespace kestrune
