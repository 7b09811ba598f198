#include "spec/forms/spec_readers.h"

#include <vector>

#include "spec/forms/spec_record.h"

namespace kestrune::spec {

namespace {

using codec::Path;
using json::Reader;
namespace cx = codec::expecting;
namespace sx = spec::expecting;

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Runs a string decision shared with the buffered path (which throws a bare
// message) and gives its refusal the reader's position.
template <class F>
decltype(auto) positioned(Reader& r, F&& f) {
  try {
    return f();
  } catch (const codec::ReadError& e) {
    if (e.has_position) throw;
    r.fail(e);
  }
}

// A JSON array (the reader at '['), one element per call of `elem` at the
// element's index; separators and the closing bracket are judged at the
// list's own path.
template <class F>
void read_array(SpecTextReader& r, F&& elem) {
  Reader& jr = r.reader();
  jr.open_container();
  bool first = true;
  for (std::size_t i = 0; jr.next_element(first); ++i) r.in_element(i, elem);
  jr.end_array();
}

// A number or a string; false (nothing read) when the value is neither.
template <class FromText>
bool read_number_or_text(SpecTextReader& r, double& number, FromText&& from_text) {
  Reader& jr = r.reader();
  const int c = jr.peek_nonblank();
  if (starts_number(c)) {
    number = jr.parse_number().as_f64();
    return true;
  }
  if (c == '"') {
    const std::string text = jr.parse_string();
    r.positioned_here([&] { from_text(text); });
    return true;
  }
  return false;
}

}  // namespace

codec::Path SpecTextReader::path() const {
  codec::Path p;
  for (const Step& s : steps_) p = s.is_index ? p.index(s.index) : p.key(s.key);
  return p;
}

// --- the enum words of the spec text -------------------------------------------

std::string read_variant_word_json(Reader& r, const Path& path, VariantCheck check) {
  return codec::with_path(path, [&]() -> std::string {
    const int c = r.peek_nonblank();
    if (c == '"') {
      std::string word = r.parse_string();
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
    positioned(r, [&] { check(word); });
    r.expect_colon();
    codec::with_path(path.variant(word), [&] {
      if (!r.take_null()) r.fail_invalid_type(cx::kUnit);
    });
    const int e = r.peek_nonblank();
    if (e < 0) r.fail("EOF while parsing an object");
    if (e != '}') r.fail_ahead("expected value");
    r.bump();
    r.close_container();
    return word;
  });
}

// --- the spec's value forms over the spec text ---------------------------------
// Null never comes here: an optional field takes it before its form reads.

namespace form {

double SpecNumber::read(SpecTextReader& r) {
  double v = 0.0;
  const auto from_text = [&](const std::string& t) { v = spec_number_from_text(t, sx::kSpecNumber); };
  if (!read_number_or_text(r, v, from_text)) r.reader().fail_invalid_type(sx::kSpecNumber);
  return v;
}

ClockSpan::type ClockSpan::read(SpecTextReader& r) {
  type span;
  double number = 0.0;
  bool text = false;
  const auto from_text = [&](const std::string& t) {
    span = clock_span_from_text(t);
    text = true;
  };
  if (!read_number_or_text(r, number, from_text)) r.reader().fail_invalid_type(sx::kClockSpan);
  if (!text) span.value = number;
  return span;
}

ClockSpanList::type ClockSpanList::read(SpecTextReader& r) {
  type out;
  const int c = r.reader().peek_nonblank();
  if (c == '[') {
    out.is_list = true;
    read_array(r, [&] { out.items.push_back(ClockSpan::read(r)); });
    return out;
  }
  if (!starts_number(c) && c != '"') r.reader().fail_invalid_type(sx::kClockSpanList);
  out.items.push_back(ClockSpan::read(r));
  return out;
}

NumberList::type NumberList::read(SpecTextReader& r) {
  type out;
  if (r.reader().peek_nonblank() == '[') {
    out.is_list = true;
    read_array(r, [&] { out.items.push_back(SpecNumber::read(r)); });
    return out;
  }
  double v = 0.0;
  const auto from_text = [&](const std::string& t) { v = spec_number_from_text(t, sx::kNumberList); };
  if (!read_number_or_text(r, v, from_text)) r.reader().fail_invalid_type(sx::kNumberList);
  out.items.push_back(v);
  return out;
}

SessionGap SessionGapForm::read(SpecTextReader& r) {
  SessionGap gap;  // a number unless the text says otherwise
  const auto from_text = [&](const std::string& t) { gap = session_gap_from_text(t); };
  if (!read_number_or_text(r, gap.number, from_text)) r.reader().fail_invalid_type(sx::kSessionGap);
  return gap;
}

OnClockReset OnClockResetForm::read(SpecTextReader& r) {
  const std::string word = read_variant_word_json(r.reader(), r.path(), [](std::string_view w) {
    (void)on_clock_reset_from_word(w);
  });
  return on_clock_reset_from_word(word);
}

ModelKind ModelKindForm::read(SpecTextReader& r) { return ModelKind::read_json(r.reader(), r.path()); }

std::vector<Target> TargetListForm::read(SpecTextReader& r) {
  return std::move(Target::read(r).targets);
}

std::uint64_t LagCount::read(SpecTextReader& r) { return r.read_unsigned(UINT64_MAX, cx::kUsize); }

}  // namespace form

}  // namespace kestrune::spec
