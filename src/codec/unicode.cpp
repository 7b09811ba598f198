/*
 * Walks UTF-8 one scalar at a time and builds the text forms used in messages. Loops over text
 * take their steps from decode_utf8, whose length is at least 1, so they end even on broken bytes.
 * Shortening cuts at the positions that decoder yields; quoting and trimming combine it with
 * property tests, which are binary searches over range tables. Nothing here changes shared state.
 */
#include "codec/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace kestrune::unicode {
namespace {

// Both ends are inclusive. in_table needs the ranges in ascending order and without overlap, since
// it searches on hi alone.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "codec/unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  // First range whose upper end is at or past c; c is inside it or in no range.
  const CodeRange* it = std::lower_bound(std::begin(table), std::end(table), c,
                                         [](const CodeRange& r, char32_t v) { return r.hi < v; });
  // With ranges 9-13 and 32-32, c = 20 stops at the second range and fails because 32 > 20.
  return it != std::end(table) && it->lo <= c;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) { return in_table(kWhiteSpace, c); }
bool is_alphabetic(char32_t c) { return in_table(kAlphabetic, c); }
bool is_grapheme_extend(char32_t c) { return in_table(kGraphemeExtend, c); }
bool is_printable(char32_t c) { return in_table(kPrintable, c); }

// len stays 1 on each early return and grows only once the whole sequence has passed, so decoding
// resumes at the byte after a broken lead. A real U+FFFD in the text comes back with len 3, which
// tells it from a failure.
char32_t decode_utf8(std::string_view text, std::size_t pos, std::size_t& len) {
  constexpr char32_t kReplacement = 0xFFFD;
  len = 1;
  if (pos >= text.size()) return kReplacement;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up only values past U+10FFFF; they
  // fall to the last branch with stray continuation bytes. min is the smallest value that needs
  // the length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  // pos is below text.size() here, so the subtraction cannot wrap.
  if (text.size() - pos <= need) return kReplacement;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (!is_continuation(b)) return kReplacement;
    // For E2 82 AC, c goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not scalars.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  len = need + 1;
  return c;
}

// Writes c without checking it, so callers must pass a scalar: a surrogate would come out as three
// bytes that decode_utf8 rejects.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Byte position after the first `n` characters of text (its size when it has fewer).
std::size_t skip_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < text.size(); --n) {
    std::size_t len = 0;
    decode_utf8(text, pos, len);
    pos += len;
  }
  return pos;
}

// The part of a long text messages show; the text itself when short.
std::string_view head_of_long(std::string_view text, std::string_view& tail) {
  // An empty tail tells the caller that nothing was cut.
  tail = {};
  if (text.size() <= kShownWhole) return text;  // bytes bound characters
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t len = 0;
    decode_utf8(text, pos, len);
    pos += len;
  }
  // 400 bytes holding 200 two-byte characters pass the byte test above but still come back whole.
  if (count <= kShownWhole) return text;
  // With 1000 characters the tail starts after 900 and the head ends after 100. count is above
  // kShownWhole here, so the subtraction cannot wrap and the parts do not overlap.
  tail = text.substr(skip_chars(text, count - kShownEnd));
  return text.substr(0, skip_chars(text, kShownEnd));
}

}  // namespace

std::string shortened(std::string_view text) {
  std::string_view tail;
  const std::string_view head = head_of_long(text, tail);
  if (tail.empty()) return std::string(text);
  std::string out(head);
  out += "\u2026";
  out += tail;
  return out;
}

std::string quoted(std::string_view text) {
  std::string_view tail;
  text = head_of_long(text, tail);
  if (!tail.empty()) {
    // Head and tail are short enough to take the plain path, so the recursion goes one level deep.
    // Each comes back in its own quotes; dropping the inner two leaves one pair around the whole.
    std::string out = quoted(text);
    out.pop_back();
    out += "\u2026";
    out += quoted(tail).substr(1);
    return out;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_utf8(text, pos, len);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (!is_printable(c) || is_grapheme_extend(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
    pos += len;
  }
  out.push_back('"');
  return out;
}

// The result is a view into the caller's text, which must outlive it. Text of white space alone
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode_utf8(text, begin, len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  // Scan back to the start of each trailing scalar: step over continuation bytes.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back at most three bytes, the most continuation bytes a scalar has, and not before
    // begin.
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    std::size_t len = 0;
    const char32_t c = decode_utf8(text, start, len);
    // If the scalar found does not end exactly at end, the last bytes are broken; they are kept
    // and trimming stops.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kestrune::unicode
