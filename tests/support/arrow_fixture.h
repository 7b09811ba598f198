/*
 * Builders turn plain C++ values into RawArray trees, which batch() joins into a struct array and
 * make_stream() moves behind an ArrowArrayStream. When a consumer asks for the schema or the next
 * batch, the detail functions copy the tree into a heap-allocated hold, point the C struct at it
 * and leave a release callback that deletes it. What was handed out therefore depends neither on
 * the RawArray nor on the stream it came from. frame_of() runs the whole path in one call and
 * gives back the imported frame.
 */
#pragma once
// Hand-made Arrow arrays and streams for the import and extraction tests:
// any format, buffers as given, offsets and null counts as the test wants
// them, batches handed out through a real ArrowArrayStream.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/abi.h"
#include "arrow/import.h"
#include "arrow/types.h"

namespace kestrune::testing {

// Nothing checks these fields against each other: lengths, null counts and offsets are exported as
// they stand, so a test may change them after a builder has run.
struct RawArray {
  std::string format;
  std::string metadata;  // encoded; empty: none
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  bool has_validity = false;  // buffers[0] is NULL when false
  std::vector<std::vector<std::uint8_t>> buffers;  // buffers[0] is the validity (maybe unused)
  std::vector<RawArray> children;
  std::vector<std::string> child_names;
  // Copies of a RawArray share this dictionary, while buffers and children are copied.
  std::shared_ptr<RawArray> dictionary;
};

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

inline std::vector<std::uint8_t> bitmap(const std::vector<bool>& bits) {
  // Bits go lowest first, so {true, false, true} gives 0x05. The spare byte keeps the buffer
  // non-empty: no bits take 1 byte, 8 bits take 2.
  std::vector<std::uint8_t> out((bits.size() + 7) / 8 + 1, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

// A fixed-width array from optional values (null: T{} stored).
template <class T>
RawArray prim(std::string format, const std::vector<std::optional<T>>& values) {
  RawArray a;
  a.format = std::move(format);
  a.length = static_cast<std::int64_t>(values.size());
  std::vector<T> data;
  std::vector<bool> valid;
  for (const auto& v : values) {
    data.push_back(v.value_or(T{}));
    valid.push_back(v.has_value());
    if (!v) ++a.null_count;
  }
  // The bitmap is stored below even without nulls, but fill_array exports NULL for it unless this
  // flag is set. A test can set the flag itself to export an all-valid bitmap.
  a.has_validity = a.null_count > 0;
  a.buffers = {bitmap(valid), bytes_of(data)};
  return a;
}

// Values are packed as bits, unlike in prim(), whose std::vector<T> would have no data() to copy
// for bool.
inline RawArray boolean(const std::vector<std::optional<bool>>& values) {
  RawArray a;
  a.format = "b";
  a.length = static_cast<std::int64_t>(values.size());
  std::vector<bool> valid, bits;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    bits.push_back(v.value_or(false));
    if (!v) ++a.null_count;
  }
  a.has_validity = a.null_count > 0;
  a.buffers = {bitmap(valid), bitmap(bits)};
  return a;
}

inline RawArray null_array(std::int64_t n) {
  RawArray a;
  a.format = "n";
  a.length = n;
  // All slots are null, and there are no buffers at all, so fill_array exports a buffer count of
  // 0.
  a.null_count = n;
  return a;
}

// "u" (32-bit offsets) or "U" (64-bit).
inline RawArray utf8(const std::vector<std::optional<std::string>>& values, bool large = false) {
  RawArray a;
  a.format = large ? "U" : "u";
  a.length = static_cast<std::int64_t>(values.size());
  std::vector<bool> valid;
  std::string chars;
  // The leading 0 makes one offset more than there are values. A null repeats the offset before
  // it: "ab", null, "c" give 0, 2, 2, 3.
  std::vector<std::int64_t> off{0};
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    if (v) chars += *v; else ++a.null_count;
    off.push_back(static_cast<std::int64_t>(chars.size()));
  }
  a.has_validity = a.null_count > 0;
  std::vector<std::uint8_t> data(chars.begin(), chars.end());
  if (large) {
    a.buffers = {bitmap(valid), bytes_of(off), data};
  } else {
    // The narrowing is unchecked, so the texts together must stay within the 32-bit range.
    std::vector<std::int32_t> off32(off.begin(), off.end());
    a.buffers = {bitmap(valid), bytes_of(off32), data};
  }
  return a;
}

// "vu": texts of up to 12 bytes inline, longer ones in two data buffers
// (alternating), then the buffer of data sizes.
inline RawArray utf8_view(const std::vector<std::optional<std::string>>& values) {
  RawArray a;
  a.format = "vu";
  a.length = static_cast<std::int64_t>(values.size());
  std::vector<bool> valid;
  std::vector<std::uint8_t> views;
  std::vector<std::uint8_t> data[2];
  int next = 0;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    // Starting from zeros leaves the bytes after a short text zero and makes a null a view of
    // length 0.
    std::uint8_t view[16] = {};
    if (v) {
      const auto len = static_cast<std::int32_t>(v->size());
      std::memcpy(view, &len, 4);
      if (len <= 12) {
        std::memcpy(view + 4, v->data(), v->size());
      } else {
        std::memcpy(view + 4, v->data(), 4);
        // The index counts data buffers only, so 0 means a.buffers[2]. The offset has to be read
        // before the text is appended. Texts of 20, 15 and 13 bytes land at buffer 0 offset 0,
        // buffer 1 offset 0 and buffer 0 offset 20.
        const std::int32_t buf = next, off = static_cast<std::int32_t>(data[next].size());
        std::memcpy(view + 8, &buf, 4);
        std::memcpy(view + 12, &off, 4);
        data[next].insert(data[next].end(), v->begin(), v->end());
        next = 1 - next;
      }
    } else {
      ++a.null_count;
    }
    views.insert(views.end(), view, view + 16);
  }
  a.has_validity = a.null_count > 0;
  std::vector<std::int64_t> sizes{static_cast<std::int64_t>(data[0].size()), static_cast<std::int64_t>(data[1].size())};
  // Both data buffers are listed even when empty, so there are always five buffers and two sizes.
  a.buffers = {bitmap(valid), views, data[0], data[1], bytes_of(sizes)};
  return a;
}

// A dictionary array: keys (a fixed-width array) over string values, with
// the field metadata given (the categorical or enum marker).
inline RawArray dictionary(RawArray keys, const std::vector<std::string>& values, std::string metadata) {
  // The values are wrapped as optionals that are all set, so nulls can come only from the keys.
  std::vector<std::optional<std::string>> v(values.begin(), values.end());
  keys.dictionary = std::make_shared<RawArray>(utf8_view(v));
  keys.metadata = std::move(metadata);
  return keys;
}

inline std::string marker(std::string_view key) {
  // The value is the same for any key, so only the key tells two markers apart.
  return arrow::encode_arrow_metadata({{std::string(key), "x"}});
}

// ---- exporting raw arrays -----------------------------------------------------

namespace detail {

// Owns whatever the exported ArrowSchema points to; it is reached again through private_data.
struct SchemaHold {
  std::string format, name, metadata;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> ptrs;
  std::unique_ptr<ArrowSchema> dict;
};

inline void release_schema(ArrowSchema* s) {
  auto* h = static_cast<SchemaHold*>(s->private_data);
  // A consumer may have moved a child out, which leaves its release null; such a child is no
  // longer ours to release.
  for (auto& c : h->children) if (c.release) c.release(&c);
  if (h->dict && h->dict->release) h->dict->release(h->dict.get());
  delete h;
  s->release = nullptr;
}

inline void fill_schema(ArrowSchema& out, const std::string& name, const RawArray& a) {
  auto* h = new SchemaHold;
  h->format = a.format;
  h->name = name;
  h->metadata = a.metadata;
  // Sized once before any address is taken: growing the vector later would leave the pointers in
  // ptrs dangling.
  h->children.resize(a.children.size());
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    // A child without a name of its own is called "item", as for a list whose child_names was left
    // empty.
    fill_schema(h->children[i], i < a.child_names.size() ? a.child_names[i] : "item", a.children[i]);
    h->ptrs.push_back(&h->children[i]);
  }
  if (a.dictionary) {
    h->dict = std::make_unique<ArrowSchema>();
    fill_schema(*h->dict, "", *a.dictionary);
  }
  // The pointers go to the hold's copies, not to `a`, which may be gone before the consumer reads
  // them.
  out.format = h->format.c_str();
  out.name = h->name.c_str();
  // Encoded metadata is binary and carries its own lengths, so it may contain zero bytes.
  out.metadata = h->metadata.empty() ? nullptr : h->metadata.data();
  out.flags = ARROW_FLAG_NULLABLE;
  out.n_children = static_cast<std::int64_t>(h->ptrs.size());
  out.children = h->ptrs.empty() ? nullptr : h->ptrs.data();
  out.dictionary = h->dict.get();
  out.release = &release_schema;
  out.private_data = h;
}

// A schema filled from a raw array and released when it goes out of scope,
// also when the code reading it throws.
struct HeldSchema {
  ArrowSchema schema{};
  HeldSchema(const std::string& name, const RawArray& a) { fill_schema(schema, name, a); }
  ~HeldSchema() {
    // Release is null if the reading code took the schema over or already released it.
    if (schema.release) schema.release(&schema);
  }
  // Two copies would share one private_data and delete it twice.
  HeldSchema(const HeldSchema&) = delete;
  HeldSchema& operator=(const HeldSchema&) = delete;
};

struct ArrayHold {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<const void*> ptrs;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  std::unique_ptr<ArrowArray> dict;
};

inline void release_array(ArrowArray* a) {
  auto* h = static_cast<ArrayHold*>(a->private_data);
  for (auto& c : h->children) if (c.release) c.release(&c);
  if (h->dict && h->dict->release) h->dict->release(h->dict.get());
  delete h;
  a->release = nullptr;
}

inline void fill_array(ArrowArray& out, const RawArray& a) {
  auto* h = new ArrayHold;
  // A deep copy per export lets the same RawArray be exported repeatedly, with each release
  // freeing just its own copy.
  h->buffers = a.buffers;
  for (std::size_t i = 0; i < h->buffers.size(); ++i) {
    // The validity slot still counts in n_buffers; only its pointer becomes null.
    const bool null_validity = i == 0 && !a.has_validity;
    h->ptrs.push_back(null_validity ? nullptr : h->buffers[i].data());
  }
  h->children.resize(a.children.size());
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    fill_array(h->children[i], a.children[i]);
    h->child_ptrs.push_back(&h->children[i]);
  }
  if (a.dictionary) {
    h->dict = std::make_unique<ArrowArray>();
    fill_array(*h->dict, *a.dictionary);
  }
  out.length = a.length;
  out.null_count = a.null_count;
  out.offset = a.offset;
  out.n_buffers = static_cast<std::int64_t>(h->ptrs.size());
  out.n_children = static_cast<std::int64_t>(h->child_ptrs.size());
  out.buffers = h->ptrs.empty() ? nullptr : h->ptrs.data();
  out.children = h->child_ptrs.empty() ? nullptr : h->child_ptrs.data();
  out.dictionary = h->dict.get();
  out.release = &release_array;
  out.private_data = h;
}

struct StreamHold {
  RawArray schema_struct;
  std::vector<RawArray> batches;
  std::size_t next = 0;
  int fail_at = -1;  // get_next fails on this call
  std::string error;
};

inline int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* h = static_cast<StreamHold*>(s->private_data);
  fill_schema(*out, "", h->schema_struct);
  return 0;
}
inline int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* h = static_cast<StreamHold*>(s->private_data);
  // The count is from 0 and `next` does not advance, so later calls fail too. With fail_at 1 the
  // first batch arrives and the second call fails; with fail_at equal to the number of batches,
  // the failure replaces the end of the stream.
  if (h->fail_at >= 0 && h->next == static_cast<std::size_t>(h->fail_at)) {
    h->error = "the producer gave up";
    return 5;
  }
  if (h->next == h->batches.size()) {
    // A zeroed array has a null release, which is how the stream interface marks its end; further
    // calls give the same.
    std::memset(out, 0, sizeof *out);
    return 0;
  }
  fill_array(*out, h->batches[h->next++]);
  return 0;
}
inline const char* stream_error(ArrowArrayStream* s) {
  // The text belongs to the stream, so the pointer must not be used after its release. It is empty
  // until a call has failed.
  return static_cast<StreamHold*>(s->private_data)->error.c_str();
}
inline void stream_release(ArrowArrayStream* s) {
  delete static_cast<StreamHold*>(s->private_data);
  s->release = nullptr;
}

}  // namespace detail

// A struct batch of the given columns (all `length` long unless offsets say
// otherwise).
inline RawArray batch(std::vector<RawArray> columns, std::vector<std::string> names, std::int64_t length) {
  RawArray b;
  b.format = "+s";
  b.length = length;
  // A struct has one buffer, its validity; as has_validity is false here, it is exported as NULL.
  b.buffers = {{}};
  b.children = std::move(columns);
  b.child_names = std::move(names);
  return b;
}

// A stream of batches; the schema is taken from the first batch (or from
// `schema` when given).
inline ArrowArrayStream make_stream(std::vector<RawArray> batches, const RawArray* schema = nullptr,
                                    int fail_at = -1) {
  auto* h = new detail::StreamHold;
  // Copied before the batches are moved away below. An empty list needs `schema`, since at(0)
  // throws; the pointer is not kept after this call.
  h->schema_struct = schema != nullptr ? *schema : batches.at(0);
  h->batches = std::move(batches);
  h->fail_at = fail_at;
  ArrowArrayStream s{};
  s.get_schema = &detail::stream_schema;
  s.get_next = &detail::stream_next;
  s.get_last_error = &detail::stream_error;
  s.release = &detail::stream_release;
  s.private_data = h;
  return s;
}

// A frame of one batch holding the named columns.
inline arrow::ArrowFrame frame_of(std::vector<std::pair<std::string, RawArray>> columns) {
  std::vector<RawArray> cols;
  std::vector<std::string> names;
  // Read before the loop moves the columns out. The first column sets the batch length, so the
  // others should be as long.
  std::int64_t n = columns.empty() ? 0 : columns[0].second.length;
  for (auto& [name, a] : columns) {
    names.push_back(name);
    cols.push_back(std::move(a));
  }
  ArrowArrayStream s = make_stream({batch(std::move(cols), std::move(names), n)});
  return arrow::import_arrow_frame(s);
}

}  // namespace kestrune::testing
