#include "codec/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace u = kestrune::unicode;

namespace {

struct PropCase {
  char32_t c;
  bool white_space, alphabetic, grapheme_extend, printable;
};

TEST(UnicodeProperties, SampleCharacters) {
  const PropCase cases[] = {
      {U' ', true, false, false, true},          // the one printable space
      {U'\t', true, false, false, false},
      {0x85, true, false, false, false},         // NEL: Cc yet white space
      {0xA0, true, false, false, false},         // no-break space: Zs
      {0x3000, true, false, false, false},       // ideographic space
      {0x2028, true, false, false, false},       // line separator: Zl
      {0x2029, true, false, false, false},       // paragraph separator: Zp
      {0x200B, false, false, false, false},      // zero width space is Cf, not White_Space
      {0xFEFF, false, false, false, false},      // BOM: Cf
      {U'a', false, true, false, true},
      {U'1', false, false, false, true},
      {0xE9, false, true, false, true},          // é
      {0x4E00, false, true, false, true},        // CJK ideograph in a First/Last range
      {0x0345, false, true, true, true},         // combining ypogegrammeni: Alphabetic and extending
      {0x0301, false, false, true, true},        // combining acute: Mn, printable
      {0x200C, false, false, true, false},       // ZWNJ: Cf and Grapheme_Extend
      {0x0378, false, false, false, false},      // unassigned
      {0xD800, false, false, false, false},      // surrogate
      {0xE000, false, false, false, false},      // private use
      {0xFFFF, false, false, false, false},      // noncharacter: unassigned
      {0x1F600, false, false, false, true},      // emoji
      {0x10FFFF, false, false, false, false},
  };
  for (const PropCase& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(u::is_white_space(c.c), c.white_space);
    EXPECT_EQ(u::is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(u::is_grapheme_extend(c.c), c.grapheme_extend);
    EXPECT_EQ(u::is_printable(c.c), c.printable);
  }
}

TEST(UnicodeProperties, WhiteSpaceIsExactlyTheListedSet) {
  // The complete White_Space set; a lookup off by one range edge shows here.
  const std::vector<char32_t> ws = {0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (u::is_white_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, ws);
}

struct DecodeCase {
  std::string bytes;
  char32_t cp;
  std::size_t len;
};

TEST(Utf8, DecodeValidAndInvalid) {
  const DecodeCase cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // a real U+FFFD has length 3
      {"\xC0\x80", 0xFFFD, 1},              // overlong NUL
      {"\xE0\x80\xAF", 0xFFFD, 1},          // overlong '/'
      {"\xED\xA0\x80", 0xFFFD, 1},          // encoded surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},      // past U+10FFFF
      {"\xE2\x82", 0xFFFD, 1},              // cut short
      {"\x80", 0xFFFD, 1},                  // stray continuation
      {"\xC3(", 0xFFFD, 1},                 // lead without continuation
      {"\xFF", 0xFFFD, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::size_t len = 0;
    EXPECT_EQ(u::decode_utf8(c.bytes, 0, len), c.cp);
    EXPECT_EQ(len, c.len);
  }
}

TEST(Utf8, AppendRoundTripsEveryScalar) {
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 7)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    u::append_utf8(s, c);
    std::size_t len = 0;
    ASSERT_EQ(u::decode_utf8(s, 0, len), c);
    ASSERT_EQ(len, s.size());
  }
}

TEST(Quoted, EscapesWhatCannotBeSeen) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                   // printable non-ASCII as is
      {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute
      {"\xC2\xA0", R"("\u{a0}")"},                          // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},                    // zero width space
      {"\xE2\x80\xA8", R"("\u{2028}")"},                    // line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},                    // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},         // emoji as is
      {"'single'", R"("'single'")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(u::quoted(in), want) << in;
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeBlanksAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t10m\n", "10m"},
      {"\xC2\xA0" "10m" "\xE3\x80\x80", "10m"},      // NBSP and ideographic space
      {"1 0", "1 0"},                                  // inner blanks stay
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},        // zero width space is no white space
      {"x\xC3\xA9", "x\xC3\xA9"},                      // multibyte last char kept whole
      {"x\xA0", "x\xA0"},                              // a stray byte is not NBSP
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(u::trim_white_space(in), want) << in;
  }
}

}  // namespace
