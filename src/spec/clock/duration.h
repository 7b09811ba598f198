#pragma once
// Duration text ("10m", "1h30m") and number words ("inf", "nan").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/result.h"

namespace kestrune::spec {

// Trimmed duration text as the spec wrote it, and what it stands for.
struct Duration {
  std::string text;
  std::int64_t ns = 0;
  bool operator==(const Duration&) const = default;
};

// Nanoseconds, or the message "{quoted text} is not a duration: {reason}".
Result<std::int64_t> parse_duration_ns(std::string_view text);
// 0s, 1h30m, -1m, 1d1h1m1s1ms1us1ns; weeks are written as days.
std::string format_duration_ns(std::int64_t ns);
std::string duration_error(std::string_view text, std::string_view reason);
std::string duration_too_long_error(std::string_view text);
// Trimmed text with its nanoseconds, or parse_duration_ns's message.
Result<Duration> read_duration_text(std::string_view text);
// inf / infinity (optionally signed) and unsigned nan, ASCII case-insensitive,
// nothing trimmed.
std::optional<double> is_number_word(std::string_view text);

}  // namespace kestrune::spec
