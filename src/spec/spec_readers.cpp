/*
 * Turns spec values in JSON text into typed values straight from a Reader, without building a tree
 * first. A function peeks at the first nonblank character to choose the form, then lets the Reader
 * parse it, or refuses it with the type it expected. The Reader's position is the shared state, so
 * values must be read in text order, and a failure ends the read by throwing. Each public function
 * but the on_clock_reset one, which leaves this to the word reader, runs under codec::with_path to
 * tie failures to the caller's path. Optional forms take null first and then hand over to, or
 * repeat, the plain form.
 */
#include "spec/spec_readers.h"

#include <limits>
#include <utility>

namespace kestrune::spec {

namespace {

using codec::Path;
using json::Number;
using json::Reader;
namespace cx = codec::expecting;

// Takes an int because a peek gives a negative value at the end of the text, which is no number
// start here. A leading '+' or '.' is none either.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Runs a string decision shared with the buffered path (which throws a bare
// message) and gives its refusal the reader's position.
template <class F>
decltype(auto) positioned(Reader& r, F&& f) {
  try {
    return f();
  } catch (const codec::ReadError& e) {
    // An error that already has a position goes on unchanged; only a bare message gets the place
    // where the reader stands now.
    if (e.has_position) throw;
    r.fail(e);
  }
}

// The number form shared by every reader that takes a JSON number.
double number_value(Reader& r) { return r.parse_number().as_f64(); }

// Reads a JSON array (the reader at '['), one element per call of `elem`
// with the element's index; separators and the closing bracket are judged
// here, so their failures keep the list's own path.
template <class F>
void read_array(Reader& r, const Path& path, F&& elem) {
  r.open_container();
  bool first = true;
  std::size_t i = 0;
  // The index moves on only after `elem` returns, so in [1, true] a refusal of the second element
  // carries the list's path plus [1].
  while (r.next_element(first)) {
    elem(path.index(i));
    ++i;
  }
  r.end_array();
}

}  // namespace

// --- text, switches, counts ------------------------------------------------

std::string read_string_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::string {
    if (r.peek_nonblank() == '"') return r.parse_string();
    r.fail_invalid_type(cx::kString);
  });
}

std::optional<std::string> read_option_string_json(Reader& r, const Path& path) {
  // The return type is spelled out because the two returns differ in type and a failure branch
  // returns nothing.
  return codec::with_path(path, [&]() -> std::optional<std::string> {
    // Null has to be taken before the plain reader runs, since that one refuses it as a wrong
    // type.
    if (r.take_null()) return std::nullopt;
    return read_string_json(r, path);
  });
}

std::vector<std::string> read_vec_string_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::vector<std::string> {
    // The peek leaves the bracket in place, as read_array must start on it.
    if (r.peek_nonblank() != '[') r.fail_invalid_type(cx::kSequence);
    std::vector<std::string> out;
    read_array(r, path, [&](const Path& p) { out.push_back(read_string_json(r, p)); });
    return out;
  });
}

bool read_bool_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> bool {
    const int c = r.peek_nonblank();
    // One letter picks the form; parse_bool judges the rest of the word. A quoted "true" is
    // refused as a wrong type.
    if (c == 't' || c == 'f') return r.parse_bool();
    r.fail_invalid_type(cx::kBoolean);
  });
}

std::uint32_t read_u32_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::uint32_t {
    // The message depends on how the number parsed: 4294967295 is accepted, 4294967296 and -1 are
    // invalid values, and 1.5 is an invalid type. Each r.fail throws, so no case runs into the
    // next.
    if (!starts_number(r.peek_nonblank())) r.fail_invalid_type(cx::kU32);
    const Number n = r.parse_number();
    switch (n.kind) {
      case Number::Kind::U64:
        if (n.u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n.u);
        r.fail(codec::msg_invalid_value(n.unexpected(), cx::kU32));
      case Number::Kind::I64:
        r.fail(codec::msg_invalid_value(n.unexpected(), cx::kU32));
      case Number::Kind::F64:
        break;
    }
    r.fail(codec::msg_invalid_type(n.unexpected(), cx::kU32));
  });
}

std::optional<std::uint64_t> read_option_usize_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<std::uint64_t> {
    if (r.take_null()) return std::nullopt;
    if (!starts_number(r.peek_nonblank())) r.fail_invalid_type(cx::kUsize);
    const Number n = r.parse_number();
    switch (n.kind) {
      // Any unsigned 64-bit number is accepted, with no narrower limit as in read_u32_json.
      case Number::Kind::U64: return n.u;
      case Number::Kind::I64: r.fail(codec::msg_invalid_value(n.unexpected(), cx::kUsize));
      case Number::Kind::F64: break;
    }
    r.fail(codec::msg_invalid_type(n.unexpected(), cx::kUsize));
  });
}

// --- word-valued enums -------------------------------------------------------

std::string read_variant_word_json(Reader& r, const Path& path, VariantCheck check) {
  return codec::with_path(path, [&]() -> std::string {
    const int c = r.peek_nonblank();
    if (c == '"') {
      std::string word = r.parse_string();
      // Checked right after parsing, so a refusal is positioned just behind the word.
      positioned(r, [&] { check(word); });
      return word;
    }
    if (c < 0) r.fail("EOF while parsing a value");
    if (c != '{') r.fail_ahead("expected value");
    // One-entry table {"word": null}: the word is judged before its value.
    r.open_container();
    const int k = r.peek_nonblank();
    if (k < 0) r.fail("EOF while parsing a value");
    if (k == '}') r.fail_ahead("expected value");
    if (k != '"') r.fail_ahead("key must be a string");
    std::string word = r.parse_string();
    // In {"bad": 5} the unknown word is therefore reported, not the 5.
    positioned(r, [&] { check(word); });
    r.expect_colon();
    // A value other than null fails under the path extended by the word, not under the field's own
    // path.
    codec::with_path(path.variant(word), [&] {
      if (!r.take_null()) r.fail_invalid_type(cx::kUnit);
    });
    const int e = r.peek_nonblank();
    if (e < 0) r.fail("EOF while parsing an object");
    // A comma is refused here too, so a second entry can't follow the first.
    if (e != '}') r.fail_ahead("expected value");
    // The brace is consumed by hand, and close_container then pairs with the open_container above.
    r.bump();
    r.close_container();
    return word;
  });
}

OnClockReset read_on_clock_reset_json(Reader& r, const Path& path) {
  // The check converts the word only to have a refusal raised while the reader still stands behind
  // it; the result is dropped and the accepted word is converted again below.
  const std::string word =
      read_variant_word_json(r, path, [](std::string_view w) { (void)on_clock_reset_from_word(w); });
  return on_clock_reset_from_word(word);
}

// --- numbers and clock spans --------------------------------------------------

double read_spec_number_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> double {
    const int c = r.peek_nonblank();
    if (starts_number(c)) return number_value(r);
    // JSON has no literal for infinity, so such values can come only as text.
    if (c == '"') {
      const std::string text = r.parse_string();
      return positioned(r, [&] { return spec_number_from_text(text, expecting::kSpecNumber); });
    }
    r.fail_invalid_type(expecting::kSpecNumber);
  });
}

// Differs from read_option_f64_json in also accepting number words.
std::optional<double> read_option_f64_tagged_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<double> {
    if (r.take_null()) return std::nullopt;
    return read_spec_number_json(r, path);
  });
}

double read_f64_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> double {
    // Numbers only: the text "inf" is refused as a wrong type.
    if (starts_number(r.peek_nonblank())) return number_value(r);
    r.fail_invalid_type(cx::kF64);
  });
}

std::optional<double> read_option_f64_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<double> {
    if (r.take_null()) return std::nullopt;
    return read_f64_json(r, path);
  });
}

std::optional<std::vector<double>> read_option_f64_list_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<std::vector<double>> {
    // Null gives no list, while [] gives a present but empty one. A null inside the list is
    // refused.
    if (r.take_null()) return std::nullopt;
    if (r.peek_nonblank() != '[') r.fail_invalid_type(cx::kSequence);
    std::vector<double> out;
    read_array(r, path, [&](const Path& p) { out.push_back(read_f64_json(r, p)); });
    return out;
  });
}

namespace {

// A number or a string as a ClockSpan; false when the value is neither.
bool read_clock_span_scalar(Reader& r, ClockSpan& out) {
  const int c = r.peek_nonblank();
  if (starts_number(c)) {
    out.value = number_value(r);
    return true;
  }
  if (c == '"') {
    const std::string text = r.parse_string();
    out = positioned(r, [&] { return clock_span_from_text(text); });
    return true;
  }
  return false;
}

}  // namespace

ClockSpan read_clock_span_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> ClockSpan {
    ClockSpan span;
    if (read_clock_span_scalar(r, span)) return span;
    r.fail_invalid_type(expecting::kClockSpan);
  });
}

std::optional<ClockSpan> read_option_clock_span_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<ClockSpan> {
    if (r.take_null()) return std::nullopt;
    return read_clock_span_json(r, path);
  });
}

std::optional<ClockSpanList> read_clock_span_list_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<ClockSpanList> {
    if (r.take_null()) return std::nullopt;
    ClockSpanList out;
    ClockSpan one;
    // A lone 5 gives one item with is_list false, and [5] the same item with is_list true, which
    // keeps the two shapes apart. List elements go through the single-span reader, so nested lists
    // and nulls are refused.
    if (read_clock_span_scalar(r, one)) {
      out.items.push_back(std::move(one));
      return out;
    }
    if (r.peek_nonblank() != '[') r.fail_invalid_type(expecting::kClockSpanList);
    out.is_list = true;
    read_array(r, path, [&](const Path& p) { out.items.push_back(read_clock_span_json(r, p)); });
    return out;
  });
}

// --- number lists and session gaps -------------------------------------------

std::optional<NumberList> read_number_list_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<NumberList> {
    if (r.take_null()) return std::nullopt;
    NumberList out;
    const int c = r.peek_nonblank();
    if (starts_number(c)) {
      out.items.push_back(number_value(r));
      return out;
    }
    if (c == '"') {
      const std::string text = r.parse_string();
      // Parsed here rather than through read_spec_number_json so that a refused lone text names
      // the list form as expected; texts inside a list name the single number form.
      out.items.push_back(positioned(r, [&] { return spec_number_from_text(text, expecting::kNumberList); }));
      return out;
    }
    if (c != '[') r.fail_invalid_type(expecting::kNumberList);
    out.is_list = true;
    read_array(r, path, [&](const Path& p) { out.items.push_back(read_spec_number_json(r, p)); });
    return out;
  });
}

std::optional<SessionGap> read_session_gap_json(Reader& r, const Path& path) {
  return codec::with_path(path, [&]() -> std::optional<SessionGap> {
    if (r.take_null()) return std::nullopt;
    const int c = r.peek_nonblank();
    if (starts_number(c)) {
      SessionGap gap;
      // The kind is set along with the number; for a text, session_gap_from_text decides the whole
      // value.
      gap.kind = SessionGap::Kind::Number;
      gap.number = number_value(r);
      return gap;
    }
    if (c == '"') {
      const std::string text = r.parse_string();
      return positioned(r, [&] { return session_gap_from_text(text); });
    }
    r.fail_invalid_type(expecting::kSessionGap);
  });
}

}  // namespace kestrune::spec
