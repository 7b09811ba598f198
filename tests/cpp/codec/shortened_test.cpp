// Long input in messages: the first and last characters with "…" between,
// counted in characters (never cutting a UTF-8 sequence), escaped as quoted.
#include <gtest/gtest.h>

#include <string>

#include "codec/unicode.h"

namespace kestrune::unicode {
namespace {

const std::string kEllipsis = "\u2026";

TEST(Shortened, ShortTextIsWhole) {
  const std::string at_limit(kShownWhole, 'a');
  EXPECT_EQ(shortened(at_limit), at_limit);
  EXPECT_EQ(unicode::quoted(at_limit), "\"" + at_limit + "\"");
  // 300 two-byte characters are 600 bytes but still whole.
  std::string wide;
  for (std::size_t i = 0; i < kShownWhole; ++i) wide += "\u00e9";
  EXPECT_EQ(shortened(wide), wide);
}

TEST(Shortened, LongTextKeepsBothEnds) {
  const std::string text = std::string(150, 'a') + std::string(4000000, 'm') + std::string(150, 'z');
  const std::string want = std::string(100, 'a') + kEllipsis + std::string(100, 'z');
  EXPECT_EQ(shortened(text), want);
  EXPECT_EQ(unicode::quoted(text), "\"" + want + "\"");
}

TEST(Shortened, CutsBetweenCharactersAndEscapesBothEnds) {
  std::string text = "\"";
  for (int i = 0; i < 400; ++i) text += "\u00e9";
  text += "\n";
  const std::string s = shortened(text);
  std::string head = "\"", tail;
  for (int i = 0; i < 99; ++i) head += "\u00e9";
  for (int i = 0; i < 99; ++i) tail += "\u00e9";
  EXPECT_EQ(s, head + kEllipsis + tail + "\n");
  EXPECT_EQ(unicode::quoted(text), "\"\\\"" + head.substr(1) + kEllipsis + tail + "\\n\"");
}

}  // namespace
}  // namespace kestrune::unicode
