#include "spec/model_kind_msgpack.h"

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
#include "codec/record_reader.h"
#include "codec/unicode.h"
#include "spec/options.h"

namespace kestrune::spec {

namespace {

using codec::Marker;
using codec::Mk;
using codec::MsgpackReader;
using codec::ReadError;

constexpr std::string_view kExpectModelKind = "internally tagged enum ModelKind";
constexpr std::string_view kFieldIdentifier = "field identifier";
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

// A map key as the options see it: a position (a fixint, uint 8 or uint 64
// only), or the bytes of a str or bin key.
struct OptionKey {
  bool is_index = false;
  bool is_bin = false;
  std::uint64_t index = 0;
  std::string_view bytes;
  bool is_tag() const { return !is_index && bytes == kTag; }
};

OptionKey read_option_key(MsgpackReader& r) {
  const Marker m = r.take_marker();
  OptionKey k;
  if (m.is_str()) {
    k.bytes = r.take_text(r.length_after(m));
  } else if (m.is_bin()) {
    k.is_bin = true;
    k.bytes = as_chars(r.take_payload(r.length_after(m)));
  } else if (m.kind == Mk::FixPos || m.kind == Mk::U8 || m.kind == Mk::U64) {
    k.is_index = true;
    k.index = r.number_after(m).u;
  } else {
    // uint 16 and uint 32 name no position, whatever their value.
    r.fail_invalid_type(m, kFieldIdentifier);
  }
  return k;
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

// One option's value, buffered first and read as the JSON side reads it:
// numbers by the number rules (a text is no number), nil as absence where
// the option may be absent, bytes as text only where a text is due.
template <class Field>
void read_option(MsgpackReader& r, typename Field::record& rec, const Field& f) {
  const json::Value v = r.read_buffered_value();
  try {
    codec::record_detail::read_buffered_field(rec, f, v);
  } catch (ReadError& e) {
    codec::name_nil_as_unit(e);
    throw;
  }
}

// The options from a map's `n` entries, the tag entry passed over. A key
// that names no option is refused before its value is looked at.
template <class Rec>
Rec read_options_map(MsgpackReader& r, std::uint64_t n) {
  constexpr std::size_t count = codec::field_count<Rec>;
  Rec rec{};
  codec::SeenFields<Rec> seen;
  for (std::uint64_t e = 0; e < n; ++e) {
    const OptionKey key = read_option_key(r);
    if (key.is_tag()) {
      r.skip_value();
      continue;
    }
    std::optional<std::size_t> i;
    if (key.is_index) {
      if (key.index >= count) {
        throw ReadError(codec::msg_invalid_value(codec::Unexpected::unsigned_int(key.index),
                                                 fmt::format("field index 0 <= i < {}", count)));
      }
      i = static_cast<std::size_t>(key.index);
    } else {
      std::size_t k = 0;
      codec::for_each_field<Rec>([&](const auto& f) {
        if (!i && f.answers_to(key.bytes)) i = k;
        ++k;
      });
      if (!i) {
        const std::string shown = key.is_bin ? lossy_text(key.bytes) : std::string(key.bytes);
        throw ReadError(codec::msg_unknown_field(shown, codec::field_keys<Rec>));
      }
    }
    seen.mark(*i);
    codec::visit_field<Rec>(*i, [&](const auto& f) { read_option(r, rec, f); });
  }
  seen.require_all();
  codec::run_after_read(rec);
  return rec;
}

// The options from `n` elements in declaration order: past the last one,
// options are absent, but a required one is named by its position.
template <class Rec>
Rec read_options_seq(MsgpackReader& r, std::uint64_t n) {
  constexpr std::size_t count = codec::field_count<Rec>;
  Rec rec{};
  std::size_t i = 0;
  codec::for_each_field<Rec>([&](const auto& f) {
    if (i < n) {
      read_option(r, rec, f);
    } else if (f.presence == codec::Presence::required) {
      throw ReadError(codec::msg_invalid_length(i, codec::array_form_text<Rec>()));
    }
    ++i;
  });
  if (n > count) {
    throw ReadError(codec::msg_invalid_length(static_cast<std::size_t>(n),
                                              fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s")));
  }
  codec::run_after_read(rec);
  return rec;
}

template <std::size_t I>
ModelKind map_as(MsgpackReader& r, std::uint64_t n) {
  using Rec = std::variant_alternative_t<I, ModelKind::Options>;
  return ModelKind{ModelKind::Options{std::in_place_index<I>, read_options_map<Rec>(r, n)}};
}
template <std::size_t I>
ModelKind seq_as(MsgpackReader& r, std::uint64_t n) {
  using Rec = std::variant_alternative_t<I, ModelKind::Options>;
  return ModelKind{ModelKind::Options{std::in_place_index<I>, read_options_seq<Rec>(r, n)}};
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
