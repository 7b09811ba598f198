#pragma once
// The typed readings a run builds from the input frame's columns, one per
// (column, reading word) that some spec needs, and how each is built from an
// imported Arrow column: as numbers (a non-strict cast to f64), as text, as
// integer keys, or as the nanosecond instants of a temporal clock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "arrow/alloc.h"
#include "arrow/import.h"
#include "codec/result.h"
#include "pool/iface.h"

namespace kestrune::bank::input {

// f64 values with NaN (bit pattern 0x7FF8000000000000) at every null: every
// reader takes a null number as NaN, so the nulls need no mask of their own.
struct NumberReading {
  std::span<const double> values;     // `owned`, or the input's own buffer
  arrow::EngineVec<double> owned;
  std::shared_ptr<const void> input;  // keeps a viewed input buffer alive
  std::size_t null_count = 0;

  NumberReading() = default;
  NumberReading(NumberReading&&) = default;
  NumberReading& operator=(NumberReading&&) = default;
  NumberReading(const NumberReading&) = delete;
  NumberReading& operator=(const NumberReading&) = delete;
};

// UTF-8 texts, one per row; `valid` holds one byte per row (0: null) and is
// empty when no row is null.
struct TextReading {
  arrow::EngineVec<std::int64_t> offsets;  // rows + 1
  arrow::EngineVec<char> chars;
  arrow::EngineVec<std::uint8_t> valid;
  std::size_t null_count = 0;

  std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  bool is_null(std::size_t i) const { return !valid.empty() && valid[i] == 0; }
  std::string_view text(std::size_t i) const {
    return std::string_view(chars.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
  }
  std::optional<std::string_view> at(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return text(i);
  }
};

// Integer keys with the same validity convention (0 stored under a null).
template <class T>
struct KeyReading {
  // Filled over the pool by the reader: a resize leaves values unwritten.
  arrow::UnfilledEngineVec<T> values;
  arrow::EngineVec<std::uint8_t> valid;
  std::size_t null_count = 0;

  std::size_t size() const { return values.size(); }
  bool is_null(std::size_t i) const { return !valid.empty() && valid[i] == 0; }
  std::optional<T> at(std::size_t i) const {
    if (is_null(i)) return std::nullopt;
    return values[i];
  }
};
// 128 bits wide, so that every value of a 128-bit key column keeps its own
// group: narrowing it would turn the values past 64 bits into one null key.
using IntKeyReading = KeyReading<__int128>;
using UIntKeyReading = KeyReading<unsigned __int128>;
// Signed nanoseconds since the epoch (Date, Datetime) or of length (Duration).
struct ClockInstants : KeyReading<std::int64_t> {};

struct ColumnReading {
  enum class Kind : std::uint8_t { Number, Text, IntKey, UIntKey, TemporalClock };
  // Alternatives in Kind order.
  std::variant<NumberReading, TextReading, IntKeyReading, UIntKeyReading, ClockInstants> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string_view word() const;
  std::size_t size() const;
};

// "a number", "text", "an integer key" (both signs), "a temporal clock".
std::string_view reading_word(ColumnReading::Kind kind);

// Builders; each reads every chunk once into one contiguous reading of the
// column's length. Preconditions on the dtype as stated.

// reads_as_number(dtype): booleans as 0 and 1, decimals scaled, nulls NaN.
// A single-chunk f64 column without nulls is viewed, not copied.
NumberReading read_number(const arrow::ArrowColumn& column);
// engine_writes_text(dtype): strings and categories as they are, integers in
// decimal, booleans as "true" and "false", the null type all null.
TextReading read_text(const arrow::ArrowColumn& column);
// An integer dtype other than u64 and u128, every value kept.
IntKeyReading read_int_key(const arrow::ArrowColumn& column, pool::Pool& pool = pool::serial_pool());
// u64 or u128.
UIntKeyReading read_uint_key(const arrow::ArrowColumn& column, pool::Pool& pool = pool::serial_pool());

// A Date, Datetime or Duration column as nanoseconds; `row_base` numbers the
// rows in the overflow message. Any other dtype is refused.
Result<ClockInstants> read_clock_instants(const arrow::ArrowColumn& column, std::uint64_t row_base);

}  // namespace kestrune::bank::input
