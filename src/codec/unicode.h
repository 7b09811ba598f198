#pragma once
// Unicode character properties and the quoted form of text used in messages.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::unicode {

bool is_white_space(char32_t c);     // White_Space property
bool is_alphabetic(char32_t c);      // Alphabetic property
bool is_grapheme_extend(char32_t c); // Grapheme_Extend property
// Printable: not in the general categories Zs (except U+0020), Zl, Zp, Cc, Cf, Cs, Co, Cn.
bool is_printable(char32_t c);

// Decodes one UTF-8 scalar at text[pos]; sets `len` to its byte length.
// Invalid sequences decode as U+FFFD with length 1, so callers always make progress.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len);
void append_utf8(std::string& out, char32_t c);

// Input text as messages show it: whole up to kShownWhole characters;
// longer, its first and last kShownEnd characters with "…" between, so a
// message stays small whatever the input's size.
inline constexpr std::size_t kShownWhole = 300;
inline constexpr std::size_t kShownEnd = 100;
std::string shortened(std::string_view text);

// Text between double quotes for messages (shortened as above): backslash
// before '"' and '\\'; \t \r \n \0 for those controls; other controls,
// unprintable and grapheme-extending characters as \u{hex} (lower-case, no
// leading zeros).
std::string quoted(std::string_view text);

// Removes White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrune::unicode
