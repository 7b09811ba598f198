// The refresh-time sampler's state file record: always eight entries, the
// clock kind as a word or nil, grids and last clocks by group key.
#include "bank/persist/refresh_file.h"

#include <gtest/gtest.h>

#include <string>

#include "msgpack_text.h"

namespace kestrune::bank {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string key(std::string_view k) {
  std::string s(1, static_cast<char>(0xa0 + k.size()));
  s += k;
  return hex(s);
}

TEST(RefreshFile, NotFedYet) {
  RefreshFile f;
  f.names = {"a", "b"};
  Result<std::string> bytes = refresh_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(hex(*bytes), "88 " + key("magic") + " " + key("kestrune refresh_time") + " " + key("version") + " 01 " +
                             key("names") + " 92 a1 61 a1 62 " + key("pairs") + " c2 " + key("grouped") + " c2 " +
                             key("kind") + " c0 " + key("states") + " 90 " + key("last_time") + " 90");
}

TEST(RefreshFile, GridsAndClocksByGroup) {
  RefreshFile f;
  f.names = {"a", "b", "c"};
  f.pairs = true;
  f.kind = ClockKind::Temporal;
  const GridState fresh{{{1.5, false, 0}, {2.0, false, 0}}, 2};
  f.states.emplace_back(GroupKey::null(), std::vector<GridState>{fresh, fresh, fresh});
  f.last_time.emplace_back(GroupKey::null(), Instant{Instant::Kind::Nanos, 0.0, -5});
  f.last_time.emplace_back(GroupKey::text("x"), Instant{Instant::Kind::Number, 2.5, 0});
  Result<std::string> bytes = refresh_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  const std::string h = hex(*bytes);
  EXPECT_NE(h.find(key("kind") + " " + key("Temporal")), std::string::npos);
  EXPECT_NE(h.find(key("states") + " 91 92 c0 93 82 " + key("series") + " 92 83 " + key("last")), std::string::npos);
  EXPECT_NE(h.find(key("last_time") + " 92 92 c0 81 " + key("Nanos") + " fb 92 a1 78 81 " + key("Number") +
                   " cb 40 04 00 00 00 00 00 00"),
            std::string::npos);
  EXPECT_TRUE(kestrune::testing::MsgpackText::of(*bytes).has_value());
}

}  // namespace
}  // namespace kestrune::bank
