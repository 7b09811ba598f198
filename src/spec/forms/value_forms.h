#pragma once
// Value forms shared by the spec's own keys and the model options: the types,
// the decisions on a string value that both reading paths share, their
// expecting texts, and their compact JSON writers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/json_writer.h"
#include "spec/clock/duration.h"

namespace kestrune::spec {

// A count of clock units (any double) or a duration.
struct ClockSpan {
  std::variant<double, Duration> value;
  bool is_number() const { return value.index() == 0; }
  double number() const { return std::get<0>(value); }
  const Duration& duration() const { return std::get<1>(value); }
  bool operator==(const ClockSpan&) const = default;
};

// One span given as a single value, or a list (kept as a list even of one).
struct ClockSpanList {
  bool is_list = false;
  std::vector<ClockSpan> items;  // exactly one when !is_list
  bool operator==(const ClockSpanList&) const = default;
};

// One SpecNumber given as a single value, or a list of them.
struct NumberList {
  bool is_list = false;
  std::vector<double> items;  // exactly one when !is_list
  bool operator==(const NumberList&) const = default;
};

struct SessionGap {
  enum class Kind : std::uint8_t { Number, Duration, Reset };
  Kind kind = Kind::Number;
  double number = 0.0;
  Duration duration;
  bool operator==(const SessionGap&) const = default;
};

enum class OnClockReset : std::uint8_t { error = 0, reset_state = 1 };
enum class Relative : std::uint8_t { difference = 0, ratio = 1, log_ratio = 2 };
enum class TargetGaps : std::uint8_t { own_rows = 0, pairwise = 1 };

struct Shards {
  bool is_auto = false;
  std::uint64_t count = 0;  // >= 1 when !is_auto
  bool operator==(const Shards&) const = default;
};

struct WindowBudget {
  enum class Mode : std::uint8_t { thin = 0, refuse = 1 };
  Mode mode = Mode::thin;
  double mib = 0.0;  // SpecNumber: "inf" allowed
  bool operator==(const WindowBudget&) const = default;
};

struct FeatureSet {
  std::string name;
  std::vector<std::string> columns;
  bool operator==(const FeatureSet&) const = default;
};

namespace expecting {
inline constexpr std::string_view kSpecNumber = "a number or \"inf\"/\"-inf\"";
inline constexpr std::string_view kClockSpan =
    "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"";
inline constexpr std::string_view kClockSpanList =
    "a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)";
inline constexpr std::string_view kNumberList = "a number or a list of numbers (\"inf\" allowed)";
inline constexpr std::string_view kSessionGap =
    "a gap in clock units (\"inf\" for never), a duration such as \"10m\", or the word \"reset\"";
inline constexpr std::string_view kShards = "a number of shards of at least 1, or \"auto\"";
}  // namespace expecting

// --- decisions on a JSON string value, shared by both reading paths ---------
// Each throws codec::ReadError (message only) when it refuses.

// SpecNumber from a string: a number word, else invalid value with `expected`.
double spec_number_from_text(std::string_view text, std::string_view expected);
// ClockSpan from a string: a number word, else the duration (its message on refusal).
ClockSpan clock_span_from_text(std::string_view text);
// SessionGap from a string: exactly "reset", a number word, else a duration;
// a duration refusal gets ", or the word \"reset\"" appended.
SessionGap session_gap_from_text(std::string_view text);
std::string reset_word_error(std::string_view duration_message);
OnClockReset on_clock_reset_from_word(std::string_view word);  // unknown variant
Relative relative_from_word(std::string_view word);            // unknown variant
std::string_view word_of(OnClockReset v);
std::string_view word_of(Relative v);
std::string_view word_of(TargetGaps v);
std::string_view word_of(WindowBudget::Mode v);

// --- writers: each appends exactly one JSON value ---------------------------
void write_spec_number_json(std::string& out, double v);        // number, or "inf"/"-inf"/"nan"
void write_clock_span_json(std::string& out, const ClockSpan& v);
void write_clock_span_or_list_json(std::string& out, const ClockSpanList& v);
void write_number_list_json(std::string& out, const NumberList& v);
void write_str_list_json(std::string& out, const std::vector<std::string>& v);
void write_one_entry_object_json(std::string& out, std::string_view key, double spec_number);
void write_session_gap_json(std::string& out, const SessionGap& v);

// --- object-entry writers: "," unless first, "key":value; absent -> null ----
void write_entry_bool_json(json::ObjectWriter& o, std::string_view key, bool v);
void write_entry_u64_json(json::ObjectWriter& o, std::string_view key, std::uint64_t v);
void write_entry_opt_u64_json(json::ObjectWriter& o, std::string_view key, const std::optional<std::uint64_t>& v);
void write_entry_opt_f64_json(json::ObjectWriter& o, std::string_view key, const std::optional<double>& v);
void write_entry_opt_f64_tagged_json(json::ObjectWriter& o, std::string_view key, const std::optional<double>& v);
void write_entry_opt_str_json(json::ObjectWriter& o, std::string_view key, const std::optional<std::string>& v);
void write_entry_opt_f64_list_json(json::ObjectWriter& o, std::string_view key,
                                   const std::optional<std::vector<double>>& v);
void write_entry_opt_clock_span_json(json::ObjectWriter& o, std::string_view key, const std::optional<ClockSpan>& v);
void write_entry_opt_clock_span_list_json(json::ObjectWriter& o, std::string_view key,
                                          const std::optional<ClockSpanList>& v);
void write_entry_opt_number_list_json(json::ObjectWriter& o, std::string_view key,
                                      const std::optional<NumberList>& v);

}  // namespace kestrune::spec
