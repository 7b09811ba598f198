#pragma once
// Value forms of the model options. Each form names the value it gives
// (`type`), reads it from a buffered JSON value (`read_buffered`) and writes
// it back as one compact JSON value (`write_json`).
//
// The readers judge form only and throw codec::ReadError with the message
// alone: the `model` reader gives every option error its path.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_value.h"
#include "spec/value_forms.h"

namespace kestrune::spec::form {

namespace expecting {
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kNewtypeVariant = "newtype variant";
inline constexpr std::string_view kPairLength = "2 elements in sequence";
}  // namespace expecting

struct Boolean {
  using type = bool;
  static bool read_buffered(const json::Value& v);
  static void write_json(std::string& out, bool v);
};

// Any number as a double; text ("inf" included) is refused.
struct PlainNumber {
  using type = double;
  static double read_buffered(const json::Value& v);
  static void write_json(std::string& out, double v);  // null when not finite
};

// A number, or a number word such as "inf".
struct SpecNumber {
  using type = double;
  static double read_buffered(const json::Value& v);
  static void write_json(std::string& out, double v);  // "inf"/"-inf"/"nan" as text
};

// Unsigned counts: machine word ("usize"), 32-bit ("u32"), 64-bit ("u64").
struct Count {
  using type = std::uint64_t;
  static std::uint64_t read_buffered(const json::Value& v);
  static void write_json(std::string& out, std::uint64_t v);
};
struct Count32 {
  using type = std::uint32_t;
  static std::uint32_t read_buffered(const json::Value& v);
  static void write_json(std::string& out, std::uint32_t v);
};
struct Count64 {
  using type = std::uint64_t;
  static std::uint64_t read_buffered(const json::Value& v);
  static void write_json(std::string& out, std::uint64_t v);
};

struct Text {
  using type = std::string;
  static std::string read_buffered(const json::Value& v);
  static void write_json(std::string& out, const std::string& v);
};

struct SpecNumberList {
  using type = std::vector<double>;
  static std::vector<double> read_buffered(const json::Value& v);
  static void write_json(std::string& out, const std::vector<double>& v);
};

struct PlainNumberList {
  using type = std::vector<double>;
  static std::vector<double> read_buffered(const json::Value& v);
  static void write_json(std::string& out, const std::vector<double>& v);
};

// Rows of plain numbers; rows may differ in length.
struct PlainNumberRows {
  using type = std::vector<std::vector<double>>;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

struct CountList {
  using type = std::vector<std::uint64_t>;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

struct TextList {
  using type = std::vector<std::string>;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// List of [name, [column, ...]] pairs.
struct FeatureSets {
  using type = std::vector<spec::FeatureSet>;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// One SpecNumber, or a list of them; the shape given is kept.
struct NumberList {
  using type = spec::NumberList;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// A number of clock units, or a duration text.
struct ClockSpan {
  using type = spec::ClockSpan;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// One ClockSpan, or a list of them; the shape given is kept.
struct ClockSpanList {
  using type = spec::ClockSpanList;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// "auto", or a count of at least 1.
struct Shards {
  using type = spec::Shards;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

// "own_rows" / "pairwise", as a text or as a one-key table with a unit value.
struct TargetGaps {
  using type = spec::TargetGaps;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, type v);
};

// {"thin": MiB} or {"refuse": MiB}.
struct WindowBudget {
  using type = spec::WindowBudget;
  static type read_buffered(const json::Value& v);
  static void write_json(std::string& out, const type& v);
};

}  // namespace kestrune::spec::form
