/*
 * Converts between duration text and a signed count of nanoseconds, and recognises the words for
 * infinity and not-a-number. Parsing trims the text, takes one leading sign, then adds up
 * number-and-unit pairs in a 128-bit total until the text ends, stopping at the first refusal.
 * Refusals made while parsing go through one helper, so each message quotes the text as the caller
 * passed it, untrimmed. Formatting goes the other way, from the largest unit down, and does not
 * restore the original spelling: "90m" comes back as "1h30m".
 */
#include "spec/clock/duration.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "codec/unicode.h"

namespace kestrune::spec {
namespace {

constexpr std::string_view kEmpty = "it is empty; write a number and a unit, as in \"10m\"";
constexpr std::string_view kSpace = "it has a space in it; write it as one word, as in \"1h30m\"";
constexpr std::string_view kDecimal =
    "use whole numbers of a smaller unit, as in \"1h30m\" for an hour and a half";
constexpr std::string_view kTooLong = "it is longer than 292 years, the most a clock can hold";

struct Unit {
  std::string_view text;
  std::int64_t ns;
};

// Matched exactly and case-sensitively; both micro signs (U+00B5, U+03BC) are accepted.
constexpr std::array<Unit, 10> kUnits{{
    {"w", 604800000000000},
    {"d", 86400000000000},
    {"h", 3600000000000},
    {"m", 60000000000},
    {"s", 1000000000},
    {"ms", 1000000},
    {"us", 1000},
    {"\u00B5s", 1000},
    {"\u03BCs", 1000},
    {"ns", 1},
}};

// Decodes whole characters instead of testing bytes, so white space outside ASCII is found too;
// `len` carries the step to the next character.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    if (unicode::is_white_space(unicode::decode_utf8(text, pos, len))) return true;
    pos += len;
  }
  return false;
}

// Length in bytes of the run of Unicode-alphabetic characters at text[pos].
std::size_t alphabetic_run(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size()) {
    std::size_t len = 0;
    if (!unicode::is_alphabetic(unicode::decode_utf8(text, end, len))) break;
    end += len;
  }
  return end - pos;
}

// The reason a unit is refused, or empty when the unit is known (its length in `ns`).
std::string unit_refusal(std::string_view unit, std::string_view digits, std::int64_t& ns) {
  if (unit.empty()) {
    return fmt::format("{0} has no unit; write one, as in \"{0}s\" or \"{0}m\"", unicode::shortened(digits));
  }
  for (const Unit& u : kUnits) {
    if (u.text == unit) {
      ns = u.ns;
      return {};
    }
  }
  // These units get a reason of their own instead of the general unknown-unit message, because a
  // user may well expect them to work.
  if (unit == "y") return "a year has no fixed length; write days, as in \"365d\"";
  if (unit == "q") return "a quarter has no fixed length; write days, as in \"91d\"";
  if (unit == "mo") return "a month has no fixed length; write days, as in \"30d\"";
  if (unit == "i") return "\"i\" counts rows, not time; use a number of rows";
  return fmt::format("unknown unit {}; use ns, us, ms, s, m, h, d or w", unicode::quoted(unit));
}

}  // namespace

std::string duration_error(std::string_view text, std::string_view reason) {
  return fmt::format("{} is not a duration: {}", unicode::quoted(text), reason);
}

std::string duration_too_long_error(std::string_view text) { return duration_error(text, kTooLong); }

namespace {
Error refused(std::string_view text, std::string_view reason) {
  return Error::compute(duration_error(text, reason));
}
}  // namespace

Result<std::int64_t> parse_duration_ns(std::string_view text) {
  std::string_view rest = unicode::trim_white_space(text);
  bool negative = false;
  // The sign is taken once, ahead of all pairs, and applies to the whole sum: "-1h30m" is minus 90
  // minutes. A later sign, as in "1h-30m", fails the digit test in the loop.
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return refused(text, kEmpty);
  // The ends are already trimmed, so what is found here lies inside the text or right after the
  // sign, as in "- 1h".
  if (has_white_space(rest)) return refused(text, kSpace);

  constexpr __int128 kMax128 = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  constexpr __int128 kMaxTotal = std::numeric_limits<std::int64_t>::max();
  __int128 total = 0;
  std::size_t pos = 0;
  // Each pass uses up at least one digit and a non-empty unit, so the loop ends. Units may come in
  // any order and may repeat; their lengths are simply added, so "30m1h" equals "1h30m".
  while (pos < rest.size()) {
    std::size_t end = pos;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == pos) {
      return refused(
          text, fmt::format("expected a whole number at {}; write a number and a unit, as in \"10m\"",
                            unicode::quoted(rest.substr(pos))));
    }
    const std::string_view digits = rest.substr(pos, end - pos);
    // Tested before the unit is read; otherwise "1.5h" would be reported as a 1 without a unit.
    if (end < rest.size() && rest[end] == '.') return refused(text, kDecimal);
    const std::string_view unit = rest.substr(end, alphabetic_run(rest, end));

    // A long digit run must not wrap: it is refused as soon as it passes 2^127 - 1.
    __int128 value = 0;
    bool too_large = false;
    for (char c : digits) {
      // Tests before multiplying, since signed overflow is undefined. With `value` at kMax128 /
      // 10, a next digit of 7 still fits, as 2^127 - 1 ends in 7, while an 8 is refused.
      if (value > (kMax128 - (c - '0')) / 10) {
        too_large = true;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (too_large) return refused(text, fmt::format("{} is too large", unicode::shortened(digits)));

    std::int64_t unit_ns = 0;
    const std::string refusal = unit_refusal(unit, digits, unit_ns);
    if (!refusal.empty()) return refused(text, refusal);

    __int128 product = 0;
    // The bound is checked after every pair, so `total` enters each pass within 64 bits; the
    // builtins catch a product or sum that would not fit even 128 bits.
    if (__builtin_mul_overflow(value, static_cast<__int128>(unit_ns), &product) ||
        __builtin_add_overflow(total, product, &total) || total > kMaxTotal) {
      return refused(text, kTooLong);
    }
    pos = end + unit.size();
  }
  const auto magnitude = static_cast<std::int64_t>(total);
  // The magnitude is at most 2^63 - 1, so negating it cannot overflow. It also means INT64_MIN is
  // never a result.
  return negative ? -magnitude : magnitude;
}

std::string format_duration_ns(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so INT64_MIN has one too (2^63).
  std::uint64_t magnitude = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    // Two's complement negation in unsigned arithmetic, which is defined for every input.
    magnitude = ~magnitude + 1;
  }
  static constexpr std::array<std::pair<std::uint64_t, std::string_view>, 7> kParts{{
      {86400000000000ULL, "d"},
      {3600000000000ULL, "h"},
      {60000000000ULL, "m"},
      {1000000000ULL, "s"},
      {1000000ULL, "ms"},
      {1000ULL, "us"},
      {1ULL, "ns"},
  }};
  // Zero counts are left out: 3600000000001 ns gives "1h1ns". The closing 1 ns entry leaves no
  // remainder.
  for (const auto& [length, unit] : kParts) {
    const std::uint64_t count = magnitude / length;
    magnitude %= length;
    if (count != 0) fmt::format_to(std::back_inserter(out), "{}{}", count, unit);
  }
  return out;
}

Result<Duration> read_duration_text(std::string_view text) {
  // The message quotes the text as given; the kept text is the trimmed one.
  KS_ASSIGN(const std::int64_t ns, parse_duration_ns(text));
  return Duration{std::string(unicode::trim_white_space(text)), ns};
}

std::optional<double> is_number_word(std::string_view text) {
  // Longest word is "-infinity": anything longer is no number word.
  if (text.size() > 9) return std::nullopt;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Compared before a sign is stripped, so "+nan" and "-nan" are not number words.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::string_view word = lower;
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

}  // namespace kestrune::spec
