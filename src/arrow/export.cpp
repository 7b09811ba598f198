#include "arrow/export.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "arrow/types.h"
#include "core/kernels/basics.h"

namespace kestrune::arrow {

namespace {

// Stands in for a buffer of no bytes: consumers may not be handed NULL for a
// buffer that the layout requires.
alignas(64) const std::uint8_t kEmptyBuffer[64] = {};

template <class V>
const void* data_or_empty(const V& v) {
  return v.empty() ? static_cast<const void*>(kEmptyBuffer) : static_cast<const void*>(v.data());
}

// Releases the children and the dictionary a node owns, those made so far.
template <class Node>
void release_owned(std::vector<Node>& children, std::unique_ptr<Node>& dictionary) {
  for (Node& c : children) {
    if (c.release != nullptr) c.release(&c);
  }
  if (dictionary && dictionary->release != nullptr) dictionary->release(dictionary.get());
}

// ---- schema ------------------------------------------------------------------

struct SchemaNode {
  std::string format;
  std::string name;
  std::string metadata;  // encoded; empty: none
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
  std::unique_ptr<ArrowSchema> dictionary;

  SchemaNode() = default;
  SchemaNode(const SchemaNode&) = delete;
  SchemaNode& operator=(const SchemaNode&) = delete;
  // Releases the children made so far, so a node given up half made leaks none.
  ~SchemaNode() { release_owned(children, dictionary); }
};

void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete static_cast<SchemaNode*>(s->private_data);
  s->release = nullptr;
  s->private_data = nullptr;
}

std::string_view format_of(OwnedArray::Type t) {
  switch (t) {
    case OwnedArray::Type::F64: return "g";
    case OwnedArray::Type::Bool: return "b";
    case OwnedArray::Type::I32: return "i";
    case OwnedArray::Type::I64: return "l";
    case OwnedArray::Type::Str: return "U";
    case OwnedArray::Type::ListF64: return "+L";
    case OwnedArray::Type::Enum: return "I";  // u32 keys
    case OwnedArray::Type::Struct: return "+s";
    case OwnedArray::Type::Null: return "n";
  }
  return "n";
}

void fill_schema(ArrowSchema& out, std::string_view name, const OwnedArray& a) {
  auto node = std::make_unique<SchemaNode>();
  node->format = format_of(a.type);
  node->name = name;
  std::int64_t flags = ARROW_FLAG_NULLABLE;
  if (a.type == OwnedArray::Type::ListF64) {
    node->children.resize(1);
    OwnedArray item;
    item.type = OwnedArray::Type::F64;
    fill_schema(node->children[0], "item", item);
  } else if (a.type == OwnedArray::Type::Struct) {
    node->children.resize(a.children.size());
    for (std::size_t i = 0; i < a.children.size(); ++i) fill_schema(node->children[i], a.names[i], a.children[i]);
  } else if (a.type == OwnedArray::Type::Enum) {
    node->metadata = encode_arrow_metadata({{std::string(kEnumKey), enum_metadata_value(a.categories)}});
    flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    node->dictionary = std::make_unique<ArrowSchema>();
    OwnedArray values;
    values.type = OwnedArray::Type::Str;
    fill_schema(*node->dictionary, "", values);
    node->dictionary->flags = 0;
  }
  for (ArrowSchema& c : node->children) node->child_ptrs.push_back(&c);

  out.format = node->format.c_str();
  out.name = node->name.c_str();
  out.metadata = node->metadata.empty() ? nullptr : node->metadata.data();
  out.flags = flags;
  out.n_children = static_cast<std::int64_t>(node->child_ptrs.size());
  out.children = node->child_ptrs.empty() ? nullptr : node->child_ptrs.data();
  out.dictionary = node->dictionary.get();
  out.release = &release_schema;
  out.private_data = node.release();
}

// ---- array -------------------------------------------------------------------

// An array's export is made in two steps: every node first, from a read of
// the array (all the export allocates), then the buffers moved into them,
// which cannot fail. So an export that runs out of memory leaves the array
// whole, to be exported again.
struct ArrayNode {
  OwnedArray data;  // this node's own buffers (children moved to their nodes)
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  std::unique_ptr<ArrowArray> dictionary;
  // The children's nodes, made ahead until the buffers move in.
  std::vector<std::unique_ptr<ArrayNode>> made;

  ArrayNode() = default;
  ArrayNode(const ArrayNode&) = delete;
  ArrayNode& operator=(const ArrayNode&) = delete;
  // Frees the buffers through the engine allocator, and releases the
  // children and the dictionary (a node given up half made leaks none).
  ~ArrayNode() { release_owned(children, dictionary); }
};

// Moves take no memory: filling the nodes cannot fail.
static_assert(std::is_nothrow_move_assignable_v<OwnedArray>);

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  delete static_cast<ArrayNode*>(a->private_data);
  a->release = nullptr;
  a->private_data = nullptr;
}

OwnedArray categories_array(const std::vector<std::string>& categories) {
  OwnedArray v;
  v.type = OwnedArray::Type::Str;
  v.length = categories.size();
  v.offsets.reserve(categories.size() + 1);
  v.offsets.push_back(0);
  for (const std::string& c : categories) {
    v.chars.insert(v.chars.end(), c.begin(), c.end());
    v.offsets.push_back(static_cast<std::int64_t>(v.chars.size()));
  }
  return v;
}

void check_shape(const OwnedArray& a) {
  auto fail = [](std::string_view what) {
    core::invariant_breach(fmt::format("an output array is malformed: {}", what));
  };
  if (!a.validity.empty() && a.validity.size() < (a.length + 7) / 8) fail("short validity");
  switch (a.type) {
    case OwnedArray::Type::F64: if (a.f64.size() < a.length) fail("short values"); break;
    case OwnedArray::Type::Bool: if (a.bits.size() < (a.length + 7) / 8) fail("short values"); break;
    case OwnedArray::Type::I32: if (a.i32.size() < a.length) fail("short values"); break;
    case OwnedArray::Type::I64: if (a.i64.size() < a.length) fail("short values"); break;
    case OwnedArray::Type::Enum: {
      if (a.keys.size() < a.length) fail("short keys");
      // Every key a name, nulls included, is the common case and one plain
      // pass; only past that do the nulls matter.
      std::uint32_t top = 0;
      for (std::size_t i = 0; i < a.length; ++i) top = std::max(top, a.keys[i]);
      if (a.length > 0 && top >= a.categories.size()) {
        for (std::size_t i = 0; i < a.length; ++i) {
          if (a.is_valid(i) && a.keys[i] >= a.categories.size()) fail("every key is a name");
        }
      }
      break;
    }
    case OwnedArray::Type::Str:
      if (a.offsets.size() != a.length + 1) fail("offsets");
      if (static_cast<std::size_t>(a.offsets.back()) > a.chars.size()) fail("offsets past the text");
      break;
    case OwnedArray::Type::ListF64:
      if (a.offsets.size() != a.length + 1 || a.children.size() != 1 ||
          a.children[0].type != OwnedArray::Type::F64 ||
          static_cast<std::size_t>(a.offsets.back()) > a.children[0].length) {
        fail("list offsets or item");
      }
      break;
    case OwnedArray::Type::Null:
      if (a.null_count != a.length || !a.validity.empty()) fail("a null array's rows are all null");
      break;
    case OwnedArray::Type::Struct:
      if (a.children.size() != a.names.size()) fail("field names");
      for (const OwnedArray& c : a.children) {
        if (c.length != a.length) fail("a field's length differs from its struct's");
      }
      break;
  }
  for (const OwnedArray& c : a.children) check_shape(c);
}

void fill_array(ArrowArray& out, std::unique_ptr<ArrayNode> node, OwnedArray&& a) noexcept;

// The nodes of `a`'s export, its dictionary exported whole; `a` is only read.
std::unique_ptr<ArrayNode> make_nodes(const OwnedArray& a) {
  auto node = std::make_unique<ArrayNode>();
  if (a.type == OwnedArray::Type::Enum) {
    OwnedArray names = categories_array(a.categories);
    std::unique_ptr<ArrayNode> names_node = make_nodes(names);
    node->dictionary = std::make_unique<ArrowArray>();
    fill_array(*node->dictionary, std::move(names_node), std::move(names));
  }
  node->children.resize(a.children.size());
  node->child_ptrs.reserve(a.children.size());
  node->made.reserve(a.children.size());
  for (const OwnedArray& c : a.children) node->made.push_back(make_nodes(c));
  return node;
}

// Moves `a`'s buffers into the nodes make_nodes made of it (`a` passed
// check_shape).
void fill_array(ArrowArray& out, std::unique_ptr<ArrayNode> node, OwnedArray&& a) noexcept {
  std::vector<OwnedArray> kids = std::move(a.children);
  a.children.clear();
  node->data = std::move(a);
  OwnedArray& d = node->data;

  std::int64_t n_buffers = 2;
  node->buffers[0] = d.null_count > 0 ? static_cast<const void*>(d.validity.data()) : nullptr;
  switch (d.type) {
    case OwnedArray::Type::F64: node->buffers[1] = data_or_empty(d.f64); break;
    case OwnedArray::Type::Bool: node->buffers[1] = data_or_empty(d.bits); break;
    case OwnedArray::Type::I32: node->buffers[1] = data_or_empty(d.i32); break;
    case OwnedArray::Type::I64: node->buffers[1] = data_or_empty(d.i64); break;
    case OwnedArray::Type::Enum: node->buffers[1] = data_or_empty(d.keys); break;
    case OwnedArray::Type::Str:
      node->buffers[1] = data_or_empty(d.offsets);
      node->buffers[2] = data_or_empty(d.chars);
      n_buffers = 3;
      break;
    case OwnedArray::Type::ListF64:
      node->buffers[1] = data_or_empty(d.offsets);
      break;
    case OwnedArray::Type::Struct:
      n_buffers = 1;
      break;
    case OwnedArray::Type::Null:
      node->buffers[0] = nullptr;
      n_buffers = 0;
      break;
  }
  for (std::size_t i = 0; i < kids.size(); ++i)
    fill_array(node->children[i], std::move(node->made[i]), std::move(kids[i]));
  node->made.clear();
  // Within the room reserved for them: no allocation.
  for (ArrowArray& c : node->children) node->child_ptrs.push_back(&c);

  out.length = static_cast<std::int64_t>(d.length);
  out.null_count = static_cast<std::int64_t>(d.null_count);
  out.offset = 0;
  out.n_buffers = n_buffers;
  out.n_children = static_cast<std::int64_t>(node->child_ptrs.size());
  out.buffers = node->buffers;
  out.children = node->child_ptrs.empty() ? nullptr : node->child_ptrs.data();
  out.dictionary = node->dictionary.get();
  out.release = &release_array;
  out.private_data = node.release();
}

}  // namespace

OwnedArray OwnedArray::struct_of(std::vector<std::string> names, std::vector<OwnedArray> fields,
                                 std::size_t length) {
  OwnedArray s;
  s.type = Type::Struct;
  s.length = length;
  s.names = std::move(names);
  s.children = std::move(fields);
  return s;
}

void set_validity_from_bytes(OwnedArray& a, const std::uint8_t* valid, std::size_t n) {
  std::size_t nulls = 0;
  for (std::size_t i = 0; i < n; ++i) nulls += valid[i] == 0;
  a.null_count = nulls;
  a.validity.clear();
  if (nulls == 0) return;
  a.validity.assign((n + 7) / 8, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i] != 0) a.validity[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
  }
}

std::string enum_metadata_value(const std::vector<std::string>& categories) {
  // Each category as its byte length, ";" and its text.
  std::string out;
  for (const std::string& c : categories) {
    out += fmt::format("{};", c.size());
    out += c;
  }
  return out;
}

std::pair<ArrowSchema, ArrowArray> export_arrow(std::string_view name, OwnedArray&& array) {
  check_shape(array);
  std::pair<ArrowSchema, ArrowArray> out{};
  fill_schema(out.first, name, array);
  std::unique_ptr<ArrayNode> nodes;
  try {
    nodes = make_nodes(array);
  } catch (...) {
    release_schema(&out.first);
    throw;
  }
  fill_array(out.second, std::move(nodes), std::move(array));
  return out;
}

std::pair<ArrowSchema, ArrowArray> export_arrow_struct(std::string_view name, OwnedArray&& array) {
  if (array.type != OwnedArray::Type::Struct) core::invariant_breach("export_arrow_struct needs a struct array");
  return export_arrow(name, std::move(array));
}

}  // namespace kestrune::arrow
