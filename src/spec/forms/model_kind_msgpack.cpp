#include "spec/forms/model_kind_msgpack.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "codec/json_value.h"
#include "codec/record_json.h"
#include "codec/unicode.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using codec::Marker;
using codec::Mk;
using codec::MsgpackReader;
using codec::ReadError;

constexpr std::string_view kExpectModelKind = "internally tagged enum ModelKind";
constexpr std::string_view kTag = "type";

// Key or word bytes as messages show them: each invalid UTF-8 sequence as U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = 0;
    unicode::append_utf8(out, unicode::decode_utf8(bytes, pos, len));
    pos += len;
  }
  return out;
}

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The kind a "type" value names: its word as str or bin, or its index.
ModelKindTag read_tag(MsgpackReader& r) {
  const Marker m = r.take_marker();
  if (m.is_str()) return ModelKind::match_variant(r.take_text(r.length_after(m)));
  // Bytes that are no UTF-8 name no kind; the message shows them as text.
  if (m.is_bin()) return ModelKind::match_variant(lossy_text(as_chars(r.take_payload(r.length_after(m)))));
  if (m.is_int()) {
    const codec::MsgNumber n = r.number_after(m);
    if (n.kind != codec::MsgNumber::Kind::U64) throw ReadError(codec::msg_invalid_type(n.unexpected(), codec::expecting::kVariantIdentifier));
    if (n.u >= kModelKindCount) {
      throw ReadError(codec::msg_invalid_value(codec::Unexpected::unsigned_int(n.u),
                                               fmt::format("variant index 0 <= i < {}", kModelKindCount)));
    }
    return static_cast<ModelKindTag>(n.u);
  }
  r.fail_invalid_type(m, codec::expecting::kVariantIdentifier);
}

// The options from a map's entries, the tag entry passed over; a key that
// names no option is refused before its value is looked at. Byte keys are
// shown as the tag's bytes are.
template <std::size_t I>
ModelKind map_as(MsgpackReader& r, std::uint64_t n) {
  using Rec = std::variant_alternative_t<I, ModelOptionsVariant>;
  codec::MsgpackEntries entries(r, n);
  Rec rec = codec::read_record_entries_by<Rec>(entries, [](const json::Value& key) -> std::optional<std::size_t> {
    if ((key.kind == json::Value::Kind::String || key.kind == json::Value::Kind::Bytes) && key.s == kTag) {
      return std::nullopt;
    }
    return codec::match_buffered_key<Rec>(key, lossy_text);
  });
  return ModelKind{ModelKind::Options{std::in_place_index<I>, std::move(rec)}};
}
// The options from the `n` elements after the kind's word, in declaration
// order.
template <std::size_t I>
ModelKind seq_as(MsgpackReader& r, std::uint64_t n) {
  using Rec = std::variant_alternative_t<I, ModelOptionsVariant>;
  codec::MsgpackItems items(r, n);
  Rec rec = codec::read_record_items_by<Rec>(items, codec::ElementWording::counted);
  return ModelKind{ModelKind::Options{std::in_place_index<I>, std::move(rec)}};
}

using OptionsReader = ModelKind (*)(MsgpackReader&, std::uint64_t);
constexpr auto kMapReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<OptionsReader, kModelKindCount>{&map_as<I>...};
}(std::make_index_sequence<kModelKindCount>{});
constexpr auto kSeqReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<OptionsReader, kModelKindCount>{&seq_as<I>...};
}(std::make_index_sequence<kModelKindCount>{});

// The tag of a map of `n` entries: the one str or bin key "type".
ModelKindTag find_tag(MsgpackReader& r, std::uint64_t n) {
  std::optional<ModelKindTag> tag;
  for (std::uint64_t e = 0; e < n; ++e) {
    const Marker m = r.take_marker();
    std::string_view key;
    if (m.is_str()) {
      key = r.take_text(r.length_after(m));
    } else if (m.is_bin()) {
      key = as_chars(r.take_payload(r.length_after(m)));
    } else {
      r.put_back(m);
      r.skip_value();
    }
    if (key != kTag) {
      r.skip_value();
      continue;
    }
    if (tag) throw ReadError(codec::msg_duplicate_field(kTag));
    tag = read_tag(r);
  }
  if (!tag) throw ReadError(codec::msg_missing_field(kTag));
  return *tag;
}

}  // namespace

ModelKind read_model_kind_msgpack(MsgpackReader& r) {
  const std::uint16_t budget = r.budget();
  const Marker m = r.peek_marker();
  if (m.byte_element || !(m.is_map() || m.is_array())) r.fail_invalid_type(r.take_marker(), kExpectModelKind);
  // The tag may stand anywhere in a map: find it first, then read the
  // options from a second look at the same bytes. The entries are gone
  // through in order, so a repeated tag or an unknown kind is refused before
  // a malformed entry after it.
  const std::span<const std::uint8_t> raw = r.rest_from_next();
  MsgpackReader first(raw, budget);
  const Marker head = first.take_marker();
  const std::uint64_t n = first.length_after(head);
  first.enter();
  if (head.is_array()) {
    if (n == 0) throw ReadError(codec::msg_missing_field(kTag));
    const ModelKindTag tag = read_tag(first);
    ModelKind kind = kSeqReaders[static_cast<std::size_t>(tag)](first, n - 1);
    r.skip_value();
    return kind;
  }
  const ModelKindTag tag = find_tag(first, n);
  MsgpackReader second(raw, budget);
  second.length_after(second.take_marker());
  second.enter();
  ModelKind kind = kMapReaders[static_cast<std::size_t>(tag)](second, n);
  r.skip_value();
  return kind;
}

}  // namespace kestrune::spec
