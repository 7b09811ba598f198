#pragma once
// Imported Arrow data: a stream of record batches drained into one frame of
// columns, each column the list of its chunks (one per batch), and the typed
// access the column readings use. The frame owns the producer's arrays and
// releases them when the last holder lets go.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/abi.h"
#include "arrow/types.h"

namespace kestrune::arrow {

// Malformed or unreadable Arrow input, or a failing stream call.
class ArrowImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One chunk of an imported column: an array of one batch, the position of the
// chunk's first element in that array (the array's own offset plus the
// offset of the batch above it) and the chunk's length. `i` below counts from
// the chunk's first element.
struct ArrowChunk {
  const ArrowArray* array = nullptr;
  std::int64_t offset = 0;
  std::int64_t length = 0;

  // False when the array has a validity bitmap and it marks the element null
  // (a null count of -1, "not computed", still reads the bitmap).
  bool is_valid(std::int64_t i) const {
    if (array->n_buffers == 0) return false;  // the null type has no buffers
    if (array->null_count == 0) return true;
    const auto* bits = static_cast<const std::uint8_t*>(array->buffers[0]);
    if (bits == nullptr) return true;
    const std::int64_t j = offset + i;
    return (bits[j >> 3] >> (j & 7)) & 1;
  }
  // True when some element may be null.
  bool may_have_nulls() const {
    if (array->n_buffers == 0) return length > 0;  // the null type
    if (array->null_count == 0) return false;
    return array->buffers[0] != nullptr;
  }
  // The fixed-width value of element i (buffers[1] is the value buffer).
  template <class T>
  T value(std::int64_t i) const {
    T v;
    std::memcpy(&v, static_cast<const char*>(array->buffers[1]) + (offset + i) * sizeof(T), sizeof(T));
    return v;
  }
  // Element i of a Boolean array.
  bool bit(std::int64_t i) const {
    const auto* bits = static_cast<const std::uint8_t*>(array->buffers[1]);
    const std::int64_t j = offset + i;
    return (bits[j >> 3] >> (j & 7)) & 1;
  }
};

// The bytes of element `j` (absolute index, offset applied) of a string or
// binary array of the given layout.
std::string_view text_at(const ArrowArray& array, TextLayout layout, std::int64_t j);

// The text of element i of a chunk of String type, or of a Categorical or
// Enum chunk (its dictionary's value). Validity is the caller's business.
std::string_view chunk_text(const ArrowChunk& chunk, const ArrowType& type, std::int64_t i);

struct ArrowColumn {
  std::string name;
  ArrowType type;
  std::vector<ArrowChunk> chunks;  // in row order; empty chunks left out
  std::int64_t length = 0;
  std::shared_ptr<const void> owner;  // keeps the chunks' arrays alive
};

// What the host library made of one column when cast to text: the cast
// column (String), or the failure text of the cast.
struct HostText {
  std::optional<ArrowColumn> column;
  std::string failure;
};

struct ArrowFrame {
  std::vector<ArrowColumn> columns;  // frame order
  std::int64_t height = 0;
  // Text forms made by the host library before the run, by column name, for
  // the columns whose text only it defines (see engine_writes_text).
  std::vector<std::pair<std::string, HostText>> host_text;

  const ArrowColumn* find(std::string_view name) const;
  const HostText* find_host_text(std::string_view name) const;
  std::vector<std::string> names() const;
};

// Drains a stream whose schema is a struct of columns (one record batch per
// array) and releases the stream. Every batch must have the schema's column
// count; a batch's columns must be as long as the batch. Throws
// ArrowImportError.
ArrowFrame import_arrow_frame(ArrowArrayStream& stream);

// Drains a stream of one column (the schema is the column's own field, or a
// struct of exactly one field) into a column named `name`; releases the stream.
ArrowColumn import_arrow_column(ArrowArrayStream& stream, std::string name);

}  // namespace kestrune::arrow
