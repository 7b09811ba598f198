#include "bank/persist/bank_json.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bank/persist/bank_file_record.h"
#include "codec/json_stream_reader.h"
#include "codec/read_error.h"
#include "codec/unicode.h"

namespace kestrune::bank {
namespace {

constexpr std::string_view kLossHint =
    ". A float field that may hold NaN or +/-inf needs the tagged-float encoding (\"nan\", \"inf\", "
    "\"-inf\" as text) on its field in kestrune-core: without it the JSON writer writes them as null";

constexpr std::string_view kMismatch =
    "the JSON export did not read back as the state it came from; a field's human-readable encoding "
    "does not round-trip";

// Byte position after `n` more characters of `text` from `pos`.
std::size_t skip_chars(std::string_view text, std::size_t pos, std::size_t n) {
  for (; n > 0 && pos < text.size(); --n) {
    std::size_t len = 0;
    unicode::decode_utf8(text, pos, len);
    pos += len;
  }
  return pos;
}

// A failing line as the context shows it. A compact export is one line of
// megabytes: a long line keeps the 2 * kShownEnd characters around the
// failing column (moved inside the line near its ends), "…" where cut.
std::string around_column(std::string_view line, std::size_t column) {
  std::size_t count = 0;
  std::size_t column_chars = 0;  // characters before the column
  for (std::size_t pos = 0; pos < line.size(); ++count) {
    if (pos < column) column_chars = count + 1;
    pos = skip_chars(line, pos, 1);
  }
  if (count <= unicode::kShownWhole) return std::string(line);
  const std::size_t shown = 2 * unicode::kShownEnd;
  const std::size_t first = std::min(column_chars > unicode::kShownEnd ? column_chars - unicode::kShownEnd : 0,
                                     count - shown);
  const std::size_t from = skip_chars(line, 0, first);
  const std::size_t to = skip_chars(line, from, shown);
  std::string out;
  if (first > 0) out += "\u2026";
  out += line.substr(from, to - from);
  if (first + shown < count) out += "\u2026";
  return out;
}

// The failing line and up to three before it, the failing one marked; each
// shortened as quoted input is, the failing one around its column.
std::string context_lines(std::string_view text, std::size_t line, std::size_t column) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    start = next;
  }
  std::string out = ", at:";
  const std::size_t first = line > 3 ? line - 3 : 1;
  const std::size_t last = std::min(line, lines.size());
  for (std::size_t n = first; n <= last; ++n) {
    std::string_view l = lines[n - 1];
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r' || l.back() == '\n'))
      l.remove_suffix(1);
    out += "\n  ";
    out += n == line ? '>' : ' ';
    out += ' ';
    out += n == line ? around_column(l, column) : unicode::shortened(l);
  }
  return out;
}

Error loss_failure(const codec::ReadError& e, std::string_view text) {
  std::string m = "the JSON export dropped a value the state holds (";
  m += e.positioned_message();
  m += ')';
  if (e.has_position && e.line != 0) m += context_lines(text, e.line, e.column);
  m += kLossHint;
  return Error::compute(std::move(m));
}

template <class T>
void canonical_at(std::string& bytes, std::size_t at) {
  T bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bits = static_cast<T>((bits << 8) | static_cast<std::uint8_t>(bytes[at + i]));
  using F = std::conditional_t<sizeof(T) == 8, double, float>;
  if (!std::isnan(std::bit_cast<F>(bits))) return;
  const T quiet = std::bit_cast<T>(std::numeric_limits<F>::quiet_NaN());
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[at + i] = static_cast<char>((quiet >> (8 * (sizeof(T) - 1 - i))) & 0xff);
}

}  // namespace

void canonicalize_msgpack_nans(std::string& bytes) {
  // Container headers only carry counts, so walking token by token visits
  // every value without tracking nesting.
  auto be = [&](std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && at + i < bytes.size(); ++i)
      v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return static_cast<std::size_t>(v);
  };
  std::size_t p = 0;
  while (p < bytes.size()) {
    const auto m = static_cast<std::uint8_t>(bytes[p]);
    std::size_t skip = 1;  // bytes of this token before the next one
    if (m <= 0x7f || m >= 0xe0 || (m >= 0x80 && m <= 0x9f) || m == 0xc0 || m == 0xc2 || m == 0xc3) {
      skip = 1;
    } else if (m >= 0xa0 && m <= 0xbf) {
      skip = 1 + (m & 0x1f);
    } else {
      switch (m) {
        case 0xc4: case 0xd9: skip = 2 + be(p + 1, 1); break;
        case 0xc5: case 0xda: skip = 3 + be(p + 1, 2); break;
        case 0xc6: case 0xdb: skip = 5 + be(p + 1, 4); break;
        case 0xc7: skip = 3 + be(p + 1, 1); break;
        case 0xc8: skip = 4 + be(p + 1, 2); break;
        case 0xc9: skip = 6 + be(p + 1, 4); break;
        case 0xca:
          if (p + 5 <= bytes.size()) canonical_at<std::uint32_t>(bytes, p + 1);
          skip = 5;
          break;
        case 0xcb:
          if (p + 9 <= bytes.size()) canonical_at<std::uint64_t>(bytes, p + 1);
          skip = 9;
          break;
        case 0xcc: case 0xd0: skip = 2; break;
        case 0xcd: case 0xd1: skip = 3; break;
        case 0xce: case 0xd2: skip = 5; break;
        case 0xcf: case 0xd3: skip = 9; break;
        case 0xd4: skip = 3; break;
        case 0xd5: skip = 4; break;
        case 0xd6: skip = 6; break;
        case 0xd7: skip = 10; break;
        case 0xd8: skip = 18; break;
        case 0xdc: case 0xde: skip = 3; break;
        case 0xdd: case 0xdf: skip = 5; break;
        default: skip = 1; break;  // 0xc1, never written
      }
    }
    p += skip;
  }
}

namespace {

// Nothing when `text` reads back as the state whose file bytes are the
// pieces `a`.
Status check_read_back(std::span<const std::string_view> a, std::string_view text) {
  BankFile back;
  codec::JsonStreamReader r(text);
  try {
    back = codec::read_record<BankFile>(r);
    r.reader().expect_end();
  } catch (const codec::ReadError& e) {
    return loss_failure(r.positioned(e), text);
  } catch (const std::bad_alloc&) {
    return loss_failure(codec::ReadError("memory allocation failed while reading"), text);
  }
  Result<codec::ByteChunks> b =
      codec::msgpack_chunks([&](codec::MsgpackWriter& w) { codec::write_record(w, back); });
  if (!b.ok()) return Error::compute(std::move(b).error().message);
  const std::vector<std::string_view> ys = b.value().views();
  // Equal bytes are the common answer (pieces of one capacity, so equal
  // bytes are equal pieces); only where they differ can NaNs of other bits
  // be what differs.
  if (std::equal(a.begin(), a.end(), ys.begin(), ys.end())) return {};
  // A NaN reads back as the one NaN the reader makes, while one computed
  // here may carry a sign or payload: only the comparison treats all NaNs
  // alike, the state file keeps the bits it holds.
  std::string x;
  for (const std::string_view p : a) x += p;
  std::string y = b.value().take_string();
  canonicalize_msgpack_nans(x);
  canonicalize_msgpack_nans(y);
  if (x != y) return Error::compute(std::string(kMismatch));
  return {};
}

}  // namespace

Status check_json_export(const BankFile& file, std::string_view text) {
  Result<codec::ByteChunks> a =
      codec::msgpack_chunks([&](codec::MsgpackWriter& w) { codec::write_record(w, file); });
  if (!a.ok()) return Error::compute(std::move(a).error().message);
  return check_read_back(a.value().views(), text);
}

Result<std::string> save_json_string(const Bank& bank, bool pretty) {
  const LiveBankFile file = live_file(bank);
  Result<codec::ByteChunks> a = bank_file_msgpack(file);
  const codec::JsonLayout layout = pretty ? codec::JsonLayout::pretty : codec::JsonLayout::compact;
  std::string text;
  try {
    // Room for the text from the state's size, so it never grows by
    // copying; pages not written are never touched.
    const std::size_t state = a.ok() ? a.value().size() : 0;
    text.reserve(state * (pretty ? 6 : 2) + 4096);
  } catch (const std::bad_alloc&) {
  }
  codec::JsonTreeWriter w(text, layout);
  codec::write_record(w, file);
  if (!a.ok()) return Error::compute(std::move(a).error().message);
  KS_TRY(check_read_back(a.value().views(), text));
  return text;
}

}  // namespace kestrune::bank
