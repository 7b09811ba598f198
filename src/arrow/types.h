#pragma once
// The data types of imported Arrow columns, told apart as far as the engine
// needs: what a column can be read as, and the dtype name the host
// DataFrame library prints for it (the names messages use).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/abi.h"

namespace kestrune::arrow {

enum class TypeId : std::uint8_t {
  Null, Boolean,
  Int8, Int16, Int32, Int64, Int128,
  UInt8, UInt16, UInt32, UInt64, UInt128,
  Float16, Float32, Float64,
  Decimal,
  String,       // utf8, large utf8 or utf8 view
  Binary,       // binary, large binary or binary view
  FixedBinary,  // how the host library exports its object columns
  Categorical,  // a dictionary of strings without the enum's metadata
  Enum,         // a dictionary of strings with the enum's metadata
  Date, Datetime, Duration, Time,
  List,         // list, large list or list view
  FixedList,    // the host library's array type
  Struct,
  Other,
};

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano, Day };

// How a string or binary column keeps its values.
enum class TextLayout : std::uint8_t { None, Offsets32, Offsets64, View };

struct ArrowType {
  TypeId id = TypeId::Other;
  std::string format;             // the format text as exported
  TimeUnit unit = TimeUnit::Nano; // Date (Day or Milli), Datetime, Duration, Time
  bool has_time_zone = false;     // Datetime
  std::string time_zone;          // Datetime
  int decimal_precision = 0;
  int decimal_scale = 0;
  int decimal_bits = 128;
  std::int64_t fixed_size = 0;    // FixedBinary, FixedList
  TextLayout text = TextLayout::None;  // String and Binary; dictionary values
  TypeId key = TypeId::Other;     // Categorical and Enum: the key type
  std::vector<ArrowType> children;      // List, FixedList: the item; Struct: the fields
  std::vector<std::string> child_names; // Struct field names

  bool operator==(const ArrowType&) const = default;
};

// The field metadata keys that mark a dictionary column as the host
// library's categorical or enum type.
inline constexpr std::string_view kCategoricalKey = "_PL_CATEGORICAL2";
inline constexpr std::string_view kEnumKey = "_PL_ENUM_VALUES2";

// Reads a schema node (format, metadata, dictionary and children). Formats
// the engine does not know give TypeId::Other; only a malformed format text
// (a decimal or fixed size without its numbers) is an error, thrown as
// std::runtime_error.
ArrowType arrow_type_of(const ArrowSchema& schema);

// The key/value pairs of an Arrow metadata block (nullptr: none).
std::vector<std::pair<std::string, std::string>> parse_arrow_metadata(const char* metadata);
// Encodes key/value pairs as an Arrow metadata block.
std::string encode_arrow_metadata(const std::vector<std::pair<std::string, std::string>>& items);

// The dtype as the host library prints it: "i64", "str", "cat", "enum",
// "date", "datetime[ms, UTC]", "duration[μs]", "time", "decimal[10,2]",
// "list[f64]", "array[i64, 2]", "struct[3]", "null", "object", ...
std::string dtype_name(const ArrowType& type);

bool is_signed_integer(TypeId id);
bool is_unsigned_integer(TypeId id);
inline bool is_integer(TypeId id) { return is_signed_integer(id) || is_unsigned_integer(id); }
bool is_float(TypeId id);
inline bool is_temporal_clock(TypeId id) {
  return id == TypeId::Date || id == TypeId::Datetime || id == TypeId::Duration;
}
// Boolean, integers, floats, Decimal or Null: what reads as a number.
bool reads_as_number(TypeId id);
// The dtypes whose text the engine writes itself (String, Categorical,
// Enum, integers, Boolean, Null); every other dtype's text comes from the
// host library's own cast.
bool engine_writes_text(TypeId id);

}  // namespace kestrune::arrow
