/*
 * Pulls every batch out of an Arrow C stream and turns them into columns whose chunks point into
 * the producer's buffers instead of copying values. Both import functions drain the stream into a
 * shared hold first, then work out the column types from the schema, then append chunks batch by
 * batch, checking each before it is recorded. Every column shares ownership of that hold, so its
 * raw array pointers stay good after the stream is released. The text functions rely on those
 * checks and return views into the same buffers.
 */
#include "arrow/import.h"

#include <fmt/format.h>

namespace kestrune::arrow {

namespace {

// Owns what a drained stream handed over: the schema and every batch.
struct StreamHold {
  // Zeroed, so release is null until the stream fills it in and the destructor can tell an
  // untouched schema from one it must release.
  ArrowSchema schema{};
  std::vector<std::unique_ptr<ArrowArray>> batches;

  StreamHold() = default;
  // A copy would run the same release callbacks a second time, so the hold is shared through a
  // shared_ptr instead.
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;
  // The callbacks free what the structs point to, not the structs themselves; those go with the
  // unique_ptrs and the member.
  ~StreamHold() {
    for (auto& b : batches) {
      if (b->release != nullptr) b->release(b.get());
    }
    if (schema.release != nullptr) schema.release(&schema);
  }
};

// Releases the stream however the drain ends.
struct StreamGuard {
  // Held by reference because the struct belongs to the caller: its contents are released here,
  // its memory is not freed.
  ArrowArrayStream& s;
  ~StreamGuard() {
    if (s.release != nullptr) s.release(&s);
  }
};

// The error text belongs to the stream, so it is formatted into the exception before unwinding
// reaches the guard in drain, which releases the stream. A stream without get_last_error, or one
// that returns null, gives a message with the code alone.
[[noreturn]] void stream_failure(ArrowArrayStream& stream, int code, std::string_view step) {
  const char* text = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
  throw ArrowImportError(fmt::format("the Arrow stream failed while {} (error {}){}{}", step, code,
                                     text != nullptr ? ": " : "", text != nullptr ? text : ""));
}

std::shared_ptr<StreamHold> drain(ArrowArrayStream& stream) {
  // Stands before the first throw so that each exit below releases the stream; for a stream
  // already released its destructor does nothing.
  StreamGuard guard{stream};
  if (stream.release == nullptr) throw ArrowImportError("the Arrow stream was released already");
  auto hold = std::make_shared<StreamHold>();
  if (const int rc = stream.get_schema(&stream, &hold->schema); rc != 0) {
    // After a failed call the struct's contents are not to be relied on, so its callback is
    // cleared to keep the hold from calling it.
    hold->schema.release = nullptr;
    stream_failure(stream, rc, "giving its schema");
  }
  for (;;) {
    auto batch = std::make_unique<ArrowArray>();
    std::memset(batch.get(), 0, sizeof(ArrowArray));
    if (const int rc = stream.get_next(&stream, batch.get()); rc != 0) {
      batch->release = nullptr;
      stream_failure(stream, rc, "giving a batch");
    }
    if (batch->release == nullptr) break;  // end of stream
    // The hold keeps pointers, not ArrowArray values, so an array's address stays the same while
    // the vector grows. Chunks store that address.
    hold->batches.push_back(std::move(batch));
  }
  // The guard releases the stream on return; under the Arrow stream interface the schema and
  // arrays already handed out live on independently.
  return hold;
}

// Bytes per element, or 0 for types that are not plain numbers; check_chunk takes 0 to mean that
// no value buffer is demanded.
std::int64_t fixed_width(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::UInt8: return 1;
    case TypeId::Int16: case TypeId::UInt16: case TypeId::Float16: return 2;
    case TypeId::Int32: case TypeId::UInt32: case TypeId::Float32: return 4;
    case TypeId::Int64: case TypeId::UInt64: case TypeId::Float64: return 8;
    case TypeId::Int128: case TypeId::UInt128: return 16;
    default: return 0;
  }
}

void need(bool ok, std::string_view column, std::string_view what) {
  if (!ok) throw ArrowImportError(fmt::format("column \"{}\": malformed Arrow array ({})", column, what));
}

// Buffer 0 is validity, 1 holds offsets or views, and 2 is the text bytes. In a view array the
// data buffers start at 2 and a buffer of sizes comes last, so three buffers mean that all strings
// are inline. An empty array may lack its buffers.
void check_text_array(const ArrowArray& a, TextLayout layout, std::string_view column) {
  if (layout == TextLayout::View) {
    need(a.n_buffers >= 3, column, "a string view array needs at least three buffers");
  } else {
    need(a.n_buffers >= 3, column, "a string array needs three buffers");
  }
  need(a.length == 0 || (a.buffers != nullptr && a.buffers[1] != nullptr), column, "missing offsets or views");
}

// Checks the parts of a chunk that the engine reads, so that reading cannot
// run off a buffer that is not there.
void check_chunk(const ArrowType& t, const ArrowChunk& c, std::string_view column) {
  const ArrowArray& a = *c.array;
  // The chunk must lie inside its array's own window. With array offset 2 and length 10, a chunk
  // at 5 of length 7 ends at 12 and passes, while length 8 would end at 13 and throw.
  need(a.offset >= 0 && a.length >= 0 && c.offset >= a.offset && c.length >= 0 &&
           c.offset + c.length <= a.offset + a.length,
       column, "its length does not cover its batch");
  // Has to come before the cases below, which index the buffer list once the count is large
  // enough.
  need(a.n_buffers == 0 || a.buffers != nullptr, column, "no buffer list");
  if (c.length == 0) return;
  switch (t.id) {
    case TypeId::Null:
      return;
    case TypeId::Boolean:
      // Buffer 0 may be null, which is_valid takes as no nulls, so the values in buffer 1 are what
      // is required.
      need(a.n_buffers >= 2 && a.buffers[1] != nullptr, column, "missing values");
      return;
    case TypeId::Decimal:
    case TypeId::Date:
    case TypeId::Datetime:
    case TypeId::Duration:
    case TypeId::Time:
      need(a.n_buffers >= 2 && a.buffers[1] != nullptr, column, "missing values");
      return;
    case TypeId::String:
      check_text_array(a, t.text, column);
      return;
    case TypeId::Categorical:
    case TypeId::Enum:
      // The array itself holds integer keys and the strings sit in its dictionary, so t.text
      // describes the dictionary's layout. Key values are compared with the dictionary's length
      // later, in chunk_text.
      need(a.n_buffers >= 2 && a.buffers[1] != nullptr, column, "missing keys");
      need(a.dictionary != nullptr, column, "missing dictionary");
      check_text_array(*a.dictionary, t.text, column);
      return;
    default:
      if (fixed_width(t.id) > 0) need(a.n_buffers >= 2 && a.buffers[1] != nullptr, column, "missing values");
      return;
  }
}

// The check throws before the column changes, so chunks and length stay in step. An empty batch is
// skipped before any check, since a producer may leave its buffers out.
void add_chunk(ArrowColumn& col, const ArrowArray* array, std::int64_t offset, std::int64_t length) {
  if (length == 0) return;
  ArrowChunk c{array, offset, length};
  check_chunk(col.type, c, col.name);
  col.chunks.push_back(c);
  col.length += length;
}

}  // namespace

// The result points into the array's buffers, so it must not outlive the column's owner. Validity
// is not consulted.
std::string_view text_at(const ArrowArray& a, TextLayout layout, std::int64_t j) {
  switch (layout) {
    case TextLayout::Offsets32: {
      const auto* off = static_cast<const std::int32_t*>(a.buffers[1]);
      const char* data = static_cast<const char*>(a.buffers[2]);
      // Element j runs from off[j] to off[j + 1]. Offsets 0, 3, 3, 8 give five bytes from position
      // 3 for j = 2, and an empty view for j = 1 that does not touch the data pointer, which may
      // be null when there are no bytes.
      const std::int32_t b = off[j], e = off[j + 1];
      return e > b ? std::string_view(data + b, static_cast<std::size_t>(e - b)) : std::string_view();
    }
    case TextLayout::Offsets64: {
      const auto* off = static_cast<const std::int64_t*>(a.buffers[1]);
      const char* data = static_cast<const char*>(a.buffers[2]);
      const std::int64_t b = off[j], e = off[j + 1];
      return e > b ? std::string_view(data + b, static_cast<std::size_t>(e - b)) : std::string_view();
    }
    case TextLayout::View: {
      // 16 bytes per view: length, then the bytes inline (up to 12), or a
      // 4-byte prefix, the data buffer's index and the offset in it.
      const char* view = static_cast<const char*>(a.buffers[1]) + 16 * j;
      std::int32_t len = 0;
      std::memcpy(&len, view, 4);
      if (len <= 0) return {};
      // Short strings live in the view itself, so the result points into the views buffer.
      if (len <= 12) return std::string_view(view + 4, static_cast<std::size_t>(len));
      std::int32_t buffer = 0, offset = 0;
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // Data buffers sit between the views and the trailing buffer of sizes.
      if (buffer < 0 || 2 + static_cast<std::int64_t>(buffer) >= a.n_buffers - 1) {
        // Five buffers are validity, views, two data buffers and sizes: index 1 picks buffer 3,
        // while index 2 would pick the sizes at 4 and throws. The sum is made in 64 bits so that a
        // huge index cannot overflow.
        throw ArrowImportError("malformed Arrow string view (data buffer out of range)");
      }
      const char* data = static_cast<const char*>(a.buffers[2 + buffer]);
      return std::string_view(data + offset, static_cast<std::size_t>(len));
    }
    case TextLayout::None:
      break;
  }
  return {};
}

// A null element's key may hold anything and could throw here, so callers test is_valid first.
std::string_view chunk_text(const ArrowChunk& c, const ArrowType& t, std::int64_t i) {
  if (t.id == TypeId::Categorical || t.id == TypeId::Enum) {
    std::int64_t key = 0;
    switch (t.key) {
      case TypeId::Int8: key = c.value<std::int8_t>(i); break;
      case TypeId::UInt8: key = c.value<std::uint8_t>(i); break;
      case TypeId::Int16: key = c.value<std::int16_t>(i); break;
      case TypeId::UInt16: key = c.value<std::uint16_t>(i); break;
      case TypeId::Int32: key = c.value<std::int32_t>(i); break;
      case TypeId::UInt32: key = c.value<std::uint32_t>(i); break;
      case TypeId::Int64: key = c.value<std::int64_t>(i); break;
      // A key above the signed 64-bit maximum turns negative and is caught by the range test
      // below.
      case TypeId::UInt64: key = static_cast<std::int64_t>(c.value<std::uint64_t>(i)); break;
      default: break;
    }
    const ArrowArray& dict = *c.array->dictionary;
    if (key < 0 || key >= dict.length) {
      throw ArrowImportError("malformed Arrow dictionary array (key out of range)");
    }
    // text_at takes an absolute index, so the dictionary's own offset is added: key 3 with offset
    // 1 reads element 4.
    return text_at(dict, t.text, dict.offset + key);
  }
  return text_at(*c.array, t.text, c.offset + i);
}

// The first match wins when names repeat. The pointer refers into columns and is invalid once that
// vector changes.
const ArrowColumn* ArrowFrame::find(std::string_view name) const {
  for (const ArrowColumn& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const HostText* ArrowFrame::find_host_text(std::string_view name) const {
  for (const auto& [n, t] : host_text) {
    if (n == name) return &t;
  }
  return nullptr;
}

std::vector<std::string> ArrowFrame::names() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const ArrowColumn& c : columns) out.push_back(c.name);
  return out;
}

ArrowFrame import_arrow_frame(ArrowArrayStream& stream) {
  std::shared_ptr<StreamHold> hold = drain(stream);
  const ArrowSchema& schema = hold->schema;
  // The null test comes first because a string_view must not be built from a null pointer.
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    throw ArrowImportError("the Arrow stream does not carry a frame (its schema is not a struct)");
  }
  ArrowFrame frame;
  for (std::int64_t j = 0; j < schema.n_children; ++j) {
    ArrowColumn col;
    col.name = schema.children[j]->name != nullptr ? schema.children[j]->name : "";
    try {
      col.type = arrow_type_of(*schema.children[j]);
    } catch (const std::runtime_error& e) {
      // The type reader does not know the column, so its error is rethrown with the name added.
      throw ArrowImportError(fmt::format("column \"{}\": {}", col.name, e.what()));
    }
    // Each column holds its own share, so one copied out of the frame keeps its arrays alive by
    // itself.
    col.owner = hold;
    frame.columns.push_back(std::move(col));
  }
  for (const auto& batch : hold->batches) {
    // The loop below indexes frame.columns by the batch's child number, which is in range only
    // when the counts agree.
    if (batch->n_children != schema.n_children) {
      throw ArrowImportError(fmt::format("an Arrow batch has {} columns where the schema has {}",
                                         batch->n_children, schema.n_children));
    }
    for (std::int64_t j = 0; j < batch->n_children; ++j) {
      const ArrowArray* child = batch->children[j];
      // A struct's offset applies on top of its child's: child offset 4 and batch offset 10 start
      // the chunk at 14. The batch's length is used because a child may be longer than the rows
      // the batch shows.
      add_chunk(frame.columns[j], child, child->offset + batch->offset, batch->length);
    }
    // Counted from the batch and not from a column, so a frame without columns still gets a
    // height.
    frame.height += batch->length;
  }
  for (const ArrowColumn& c : frame.columns) {
    if (c.length != frame.height) {
      throw ArrowImportError(fmt::format("column \"{}\" has {} rows where the frame has {}", c.name,
                                         c.length, frame.height));
    }
  }
  return frame;
}

ArrowColumn import_arrow_column(ArrowArrayStream& stream, std::string name) {
  std::shared_ptr<StreamHold> hold = drain(stream);
  const ArrowSchema* field = &hold->schema;
  // A struct of one field is taken as a wrapper and its field becomes the column; a struct of
  // several fields is itself a column of type Struct.
  const bool wrapped = field->format != nullptr && std::string_view(field->format) == "+s" &&
                       field->n_children == 1;
  if (wrapped) field = field->children[0];
  ArrowColumn col;
  col.name = std::move(name);
  try {
    col.type = arrow_type_of(*field);
  } catch (const std::runtime_error& e) {
    throw ArrowImportError(fmt::format("column \"{}\": {}", col.name, e.what()));
  }
  col.owner = hold;
  for (const auto& batch : hold->batches) {
    if (wrapped) {
      if (batch->n_children != 1) throw ArrowImportError("an Arrow batch does not match its schema");
      const ArrowArray* child = batch->children[0];
      add_chunk(col, child, child->offset + batch->offset, batch->length);
    } else {
      // Here the batch is the column's array, so there is no parent offset to add.
      add_chunk(col, batch.get(), batch->offset, batch->length);
    }
  }
  return col;
}

}  // namespace kestrune::arrow
