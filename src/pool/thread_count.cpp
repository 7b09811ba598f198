/*
 * Turns the text of an environment variable into the number of threads a pool is asked for. The
 * raw bytes are first made valid UTF-8, so that both the parse and the error message work on
 * well-formed text; the parse then accepts plain decimal digits only. Zero and an unset variable
 * both lead to the core count, and the result is capped last.
 */
#include "pool/thread_count.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "codec/unicode.h"
#include "pool/cores.h"

namespace kestrune::pool {

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The narrowed ranges below shut out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // The longest well-formed prefix of a sequence is replaced as one unit;
    // the byte that breaks it starts over.
    std::size_t len = 1;
    // A stray continuation byte, C0, C1 or anything from F5 up leaves `need` at 0 and is replaced
    // alone.
    bool whole = need > 0;
    for (std::size_t k = 1; whole && k <= need; ++k) {
      if (i + k >= s.size()) {
        whole = false;
        break;
      }
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) {
        whole = false;
        break;
      }
      ++len;
    }
    if (whole) {
      out.append(s.substr(i, len));
    } else {
      unicode::append_utf8(out, 0xFFFD);
    }
    // E2 82 41 gives len 2: one U+FFFD, then 'A' is read afresh.
    i += len;
  }
  return out;
}

Result<std::uint64_t> parse_thread_count(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  const auto refuse = [&] {
    return Error::compute(fmt::format(
        "{}={} is not a number of threads; set a non-negative integer (0 is one thread per core) "
        "or unset it",
        kMaxThreadsVar, unicode::quoted(text)));
  };
  std::string_view t = unicode::trim_white_space(text);
  // A variable set to nothing or to blanks is refused, not taken as unset.
  if (t.empty() || t == "+" || t == "-") return refuse();
  if (t.front() == '+') t.remove_prefix(1);
  if (!std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return refuse();
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Digits past 64 bits, such as 18446744073709551616, end here as out of range.
  if (ec != std::errc() || end != t.data() + t.size()) return refuse();
  return v;
}

Result<std::size_t> asked_thread_count() {
  std::uint64_t count = 0;
  if (const char* raw = std::getenv(kMaxThreadsVar)) {
    KS_ASSIGN(count, parse_thread_count(raw));
  }
  if (count == 0) count = available_cores().value_or(4);
  return static_cast<std::size_t>(std::min(count, kMaxPoolThreads));
}

}  // namespace kestrune::pool
