#pragma once
// The engine's own output arrays in Arrow layout, and their export through
// the Arrow C Data Interface. Buffers come from the engine allocator; an
// exported array owns them until its consumer releases it, and the release
// callbacks only free memory (they run on any thread, without the
// interpreter lock).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/alloc.h"
#include "arrow/abi.h"

namespace kestrune::arrow {

struct OwnedArray {
  // Null: every row null, no buffers (null_count == length); only the
  // module's own hand-over to the host library makes one.
  enum class Type : std::uint8_t { F64, Bool, I32, I64, Str, ListF64, Enum, Struct, Null };

  Type type = Type::F64;
  std::size_t length = 0;
  std::size_t null_count = 0;
  EngineVec<std::uint8_t> validity;  // bit i set: row i valid (LSB first); empty when no null
  EngineVec<double> f64;             // F64
  EngineVec<std::uint8_t> bits;      // Bool values, LSB first
  EngineVec<std::int32_t> i32;       // I32
  EngineVec<std::int64_t> i64;       // I64
  EngineVec<std::uint32_t> keys;     // Enum: positions in `categories`
  EngineVec<std::int64_t> offsets;   // Str, ListF64: length + 1 entries
  EngineVec<char> chars;             // Str
  std::vector<OwnedArray> children;  // ListF64: the item (F64); Struct: the fields
  std::vector<std::string> names;    // Struct: the field names
  std::vector<std::string> categories;  // Enum, in key order

  bool is_valid(std::size_t i) const {
    return validity.empty() || ((validity[i >> 3] >> (i & 7)) & 1);
  }
  bool bool_at(std::size_t i) const { return (bits[i >> 3] >> (i & 7)) & 1; }
  std::string_view str_at(std::size_t i) const {
    return std::string_view(chars.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
  }
  // A struct of the given fields (each as long as `length`), no nulls.
  static OwnedArray struct_of(std::vector<std::string> names, std::vector<OwnedArray> fields,
                              std::size_t length);
};

// The validity bitmap of `n` rows from one byte per row (0 null, else
// valid), with its null count; the bitmap is left empty when nothing is null.
void set_validity_from_bytes(OwnedArray& a, const std::uint8_t* valid, std::size_t n);

// The metadata value that marks a dictionary field as the host library's
// enum with these categories, in order.
std::string enum_metadata_value(const std::vector<std::string>& categories);

// Exports `array` as one nullable field named `name` (no metadata on it, but
// the enum marker when the array is an enum); its buffers move into the
// export, and a failure leaves it as it was. The caller owns both results
// and releases them (or hands them to a consumer that will).
std::pair<ArrowSchema, ArrowArray> export_arrow(std::string_view name, OwnedArray&& array);

// The same for a struct array: the field is the struct, its children named
// after the struct's fields and each with its own dtype and metadata.
std::pair<ArrowSchema, ArrowArray> export_arrow_struct(std::string_view name, OwnedArray&& array);

}  // namespace kestrune::arrow
