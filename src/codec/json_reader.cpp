#include "codec/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/unicode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrune::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the leading non-zero digit of a JSON number text that the
// grammar has already accepted; saturates far outside the double range. Only its
// sign matters: it tells overflow from underflow when the conversion is out of range.
long long leading_exponent(std::string_view num) {
  std::size_t k = 0;
  if (k < num.size() && num[k] == '-') ++k;
  long long int_digits = 0;   // digits of the integer part after the first non-zero one
  long long lead_zeros = 0;   // zeros after the point before the first non-zero digit
  bool seen_nonzero = false;
  for (; k < num.size() && is_digit(num[k]); ++k) {
    if (num[k] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (k < num.size() && num[k] == '.') {
    for (++k; k < num.size() && is_digit(num[k]); ++k) {
      if (seen_nonzero) continue;
      if (num[k] != '0') {
        seen_nonzero = true;
      } else {
        ++lead_zeros;
      }
    }
  }
  long long exp = 0;
  if (k < num.size() && (num[k] == 'e' || num[k] == 'E')) {
    ++k;
    bool neg = false;
    if (k < num.size() && (num[k] == '+' || num[k] == '-')) neg = num[k++] == '-';
    for (; k < num.size() && is_digit(num[k]); ++k) {
      exp = std::min<long long>(exp * 10 + (num[k] - '0'), 1'000'000'000LL);
    }
    if (neg) exp = -exp;
  }
  const long long base = int_digits > 0 ? int_digits - 1 : -(lead_zeros + 1);
  return base + exp;
}

}  // namespace

double Number::as_f64() const {
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

codec::Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::U64: return codec::Unexpected::unsigned_int(u);
    case Kind::I64: return codec::Unexpected::signed_int(i);
    case Kind::F64: return codec::Unexpected::floating(f);
  }
  return codec::Unexpected::floating(f);
}

int Reader::peek_nonblank() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

namespace {

// Line from 1; column = bytes since the last line feed before `pos`.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
  const std::string_view before = text.substr(0, std::min(pos, text.size()));
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? before.size() : before.size() - nl - 1;
  return {line, column};
}

}  // namespace

void Reader::fail(std::string message) const {
  const auto [line, column] = line_column(text_, pos_);
  throw codec::ReadError(std::move(message), line, column);
}

// An error found by looking at the next character counts that character in
// its column; at the end of input there is none to count.
void Reader::fail_ahead(std::string message) const {
  const std::size_t at = pos_ < text_.size() ? pos_ + 1 : pos_;
  const auto [line, column] = line_column(text_, at);
  throw codec::ReadError(std::move(message), line, column);
}

void Reader::fail(const codec::ReadError& base) const {
  codec::ReadError e = base;
  const auto [line, column] = line_column(text_, pos_);
  e.line = line;
  e.column = column;
  e.has_position = true;
  throw e;
}

// --- scalars -------------------------------------------------------------------

std::string Reader::parse_string() {
  bump();  // opening quote
  std::string out;
  for (;;) {
    // Copy the run of bytes that need no attention in one go.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    out.append(text_, run, pos_ - run);
    const int c = peek();
    if (c < 0) fail(kEofString);
    if (c == '"') {
      bump();
      return out;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t len = 0;
      const char32_t cp = unicode::decode_utf8(text_, pos_, len);
      if (cp == 0xFFFD && len == 1) fail("invalid unicode code point");
      out.append(text_, pos_, len);
      pos_ += len;
      continue;
    }
    // Backslash escape.
    bump();
    const int e = peek();
    if (e < 0) fail(kEofString);
    bump();
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [this]() -> char32_t {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = peek();
            if (h < 0) fail(kEofString);
            const int d = hex_value(h);
            if (d < 0) fail("invalid escape");
            bump();
            v = (v << 4) | static_cast<char32_t>(d);
          }
          return v;
        };
        char32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed at once by an escaped trailing one.
          if (peek() < 0) fail(kEofString);
          if (peek() != '\\') fail("unexpected end of hex escape");
          bump();
          if (peek() < 0) fail(kEofString);
          if (peek() != 'u') fail("unexpected end of hex escape");
          bump();
          const char32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        unicode::append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

Number Reader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    bump();
  }
  auto need_digit = [this] {
    const int c = peek();
    if (c < 0) fail(kEofValue);
    if (!is_digit(c)) fail("invalid number");
  };
  need_digit();
  if (peek() == '0') {
    bump();
    if (is_digit(peek())) fail("invalid number");
  } else {
    while (is_digit(peek())) bump();
  }
  bool integral = true;
  if (peek() == '.') {
    integral = false;
    bump();
    need_digit();
    while (is_digit(peek())) bump();
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    bump();
    if (peek() == '+' || peek() == '-') bump();
    need_digit();
    while (is_digit(peek())) bump();
  }
  const std::string_view num = text_.substr(start, pos_ - start);
  const char* first = num.data();
  const char* last = num.data() + num.size();

  Number n;
  if (integral) {
    if (!negative) {
      std::uint64_t u = 0;
      const auto r = std::from_chars(first, last, u);
      if (r.ec == std::errc() && r.ptr == last) {
        n.kind = Number::Kind::U64;
        n.u = u;
        return n;
      }
    } else {
      std::int64_t i = 0;
      const auto r = std::from_chars(first, last, i);
      // "-0" is no integer: it keeps its sign as a float.
      if (r.ec == std::errc() && r.ptr == last && i != 0) {
        n.kind = Number::Kind::I64;
        n.i = i;
        return n;
      }
    }
  }
  double d = 0.0;
  const auto r = std::from_chars(first, last, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range covers both ends; only the too-large end is an error.
    if (leading_exponent(num) > 0) fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    fail("invalid number");
  } else if (std::isinf(d)) {
    fail("number out of range");
  }
  n.kind = Number::Kind::F64;
  n.f = d;
  return n;
}

namespace {
void expect_literal(Reader& r, std::string_view word) {
  for (const char w : word) {
    const int c = r.peek();
    if (c < 0) r.fail(kEofValue);
    if (c != static_cast<unsigned char>(w)) r.fail_ahead("expected ident");
    r.bump();
  }
}
}  // namespace

void Reader::parse_null() { expect_literal(*this, "null"); }

bool Reader::parse_bool() {
  if (peek() == 't') {
    expect_literal(*this, "true");
    return true;
  }
  expect_literal(*this, "false");
  return false;
}

bool Reader::take_null() {
  if (peek_nonblank() != 'n') return false;
  parse_null();
  return true;
}

int Reader::expect_value_start() {
  const int c = peek_nonblank();
  if (c < 0) fail(kEofValue);
  switch (c) {
    case '"': case '-': case '[': case '{': case 't': case 'f': case 'n':
      return c;
    default:
      if (is_digit(c)) return c;
      fail_ahead("expected value");
  }
}

codec::Unexpected Reader::peek_unexpected() {
  const int c = expect_value_start();
  switch (c) {
    case 'n': parse_null(); return codec::Unexpected::null();
    case 't': case 'f': return codec::Unexpected::boolean(parse_bool());
    case '"': return codec::Unexpected::str(parse_string());
    case '[': return codec::Unexpected::seq();
    case '{': return codec::Unexpected::map();
    default: return parse_number().unexpected();
  }
}

void Reader::fail_invalid_type(std::string_view expected) {
  const codec::Unexpected found = peek_unexpected();
  fail(codec::msg_invalid_type(found, expected));
}

// --- nesting, arrays, tables ------------------------------------------------------

void Reader::open_container() {
  if (depth_ >= kMaxDepth) fail("recursion limit exceeded");
  ++depth_;
  bump();
}

bool Reader::next_element(bool& first) {
  int c = peek_nonblank();
  if (c == ']') return false;
  if (c < 0) fail(kEofList);
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_ahead("expected `,` or `]`");
  bump();
  c = peek_nonblank();
  if (c == ']') fail_ahead("trailing comma");
  if (c < 0) fail(kEofValue);
  return true;
}

void Reader::end_array() {
  const int c = peek_nonblank();
  if (c == ']') {
    bump();
    close_container();
    return;
  }
  if (c < 0) fail(kEofList);
  if (c == ',') {
    bump();
    if (peek_nonblank() == ']') fail_ahead("trailing comma");
  }
  fail_ahead("trailing characters");
}

bool Reader::next_key(bool& first) {
  int c = peek_nonblank();
  if (c == '}') return false;
  if (c < 0) fail(kEofObject);
  if (first) {
    first = false;
    if (c != '"') fail_ahead("key must be a string");
    return true;
  }
  if (c != ',') fail_ahead("expected `,` or `}`");
  bump();
  c = peek_nonblank();
  if (c == '"') return true;
  if (c == '}') fail_ahead("trailing comma");
  if (c < 0) fail(kEofValue);
  fail_ahead("key must be a string");
}

void Reader::expect_colon() {
  const int c = peek_nonblank();
  if (c == ':') {
    bump();
    return;
  }
  if (c < 0) fail(kEofObject);
  fail_ahead("expected `:`");
}

void Reader::end_object() {
  const int c = peek_nonblank();
  if (c == '}') {
    bump();
    close_container();
    return;
  }
  if (c < 0) fail(kEofObject);
  if (c == ',') fail_ahead("trailing comma");
  fail_ahead("trailing characters");
}

// --- whole values ------------------------------------------------------------------

namespace {

struct BuildFrame {
  Value value;  // Array or Object being filled
  bool first = true;
  std::string key;  // key of the entry whose value is being read
};

}  // namespace

Value Reader::parse_value() {
  // Explicit stack: nesting is bounded by kMaxDepth, not by the machine stack.
  std::vector<BuildFrame> stack;
  for (;;) {
    Value v;
    const int c = expect_value_start();
    bool complete = true;
    switch (c) {
      case 'n': parse_null(); break;
      case 't': case 'f': v.kind = Value::Kind::Bool; v.b = parse_bool(); break;
      case '"': v.kind = Value::Kind::String; v.s = parse_string(); break;
      case '[':
      case '{': {
        open_container();
        BuildFrame f;
        f.value.kind = c == '[' ? Value::Kind::Array : Value::Kind::Object;
        stack.push_back(std::move(f));
        complete = false;
        break;
      }
      default: {
        const Number n = parse_number();
        switch (n.kind) {
          case Number::Kind::U64: v.kind = Value::Kind::U64; v.u = n.u; break;
          case Number::Kind::I64: v.kind = Value::Kind::I64; v.i = n.i; break;
          case Number::Kind::F64: v.kind = Value::Kind::F64; v.f = n.f; break;
        }
      }
    }
    // Attach finished values to their parents, closing containers that end here,
    // until a container wants another value (or the outermost value is done).
    for (;;) {
      if (complete) {
        if (stack.empty()) return v;
        BuildFrame& top = stack.back();
        if (top.value.kind == Value::Kind::Array) {
          top.value.items.push_back(std::move(v));
        } else {
          top.value.entries.emplace_back(Value::string(std::move(top.key)), std::move(v));
        }
      }
      BuildFrame& top = stack.back();
      if (top.value.kind == Value::Kind::Array) {
        if (next_element(top.first)) break;
        end_array();
      } else {
        if (next_key(top.first)) {
          top.key = parse_string();
          expect_colon();
          break;
        }
        end_object();
      }
      v = std::move(top.value);
      stack.pop_back();
      complete = true;
    }
  }
}

void Reader::skip_value() {
  struct SkipFrame {
    bool array;
    bool first;
  };
  std::vector<SkipFrame> stack;
  for (;;) {
    const int c = expect_value_start();
    switch (c) {
      case 'n': parse_null(); break;
      case 't': case 'f': parse_bool(); break;
      case '"': parse_string(); break;
      case '[':
      case '{':
        open_container();
        stack.push_back({c == '[', true});
        break;
      default: parse_number();
    }
    // Close what ends here until a container wants another value.
    for (;;) {
      if (stack.empty()) return;
      SkipFrame& top = stack.back();
      if (top.array) {
        if (next_element(top.first)) break;
        end_array();
      } else {
        if (next_key(top.first)) {
          parse_string();
          expect_colon();
          break;
        }
        end_object();
      }
      stack.pop_back();
    }
  }
}

namespace {

// Where a bracket count over text stands: brackets open, inside a string.
struct BracketCount {
  std::size_t open = 0;
  bool in_string = false;
};

// Counts s[p, stop) byte by byte; an escape at `stop - 1` takes p one past
// it. True, with p after it, at the bracket that closes the first one.
bool count_bytes(const char* s, std::size_t& p, std::size_t stop, BracketCount& c) {
  while (p < stop) {
    const char b = s[p++];
    if (c.in_string) {
      if (b == '\\') {
        ++p;
      } else if (b == '"') {
        c.in_string = false;
      }
    } else if (b == '"') {
      c.in_string = true;
    } else if (b == '[' || b == '{') {
      ++c.open;
    } else if ((b == ']' || b == '}') && --c.open == 0) {
      return true;
    }
  }
  return false;
}

#if defined(__SSE2__)
// The 64 bytes at s as bit masks, bit i for byte i.
struct Block {
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
  std::uint64_t quotes = 0;
  std::uint64_t escapes = 0;
};

Block classify(const char* s) {
  // '[' and '{', ']' and '}' differ by 0x20 alone, and no other byte joins
  // them with that bit set.
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  Block b;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    const __m128i folded = _mm_or_si128(v, bit);
    auto mask = [&](__m128i hit) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
    };
    b.opens |= mask(_mm_cmpeq_epi8(folded, open));
    b.closes |= mask(_mm_cmpeq_epi8(folded, close));
    b.quotes |= mask(_mm_cmpeq_epi8(v, quote));
    b.escapes |= mask(_mm_cmpeq_epi8(v, escape));
  }
  return b;
}

// Bit i set where an odd count of bits 0..i of x are: the bytes from an
// opening quote up to the one that closes it.
std::uint64_t prefix_xor(std::uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}
#endif

}  // namespace

bool Reader::pass_container() {
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  std::size_t p = pos_;
  if (p >= n || (s[p] != '[' && s[p] != '{')) return false;
  BracketCount c;
  bool closed = false;
#if defined(__SSE2__)
  // Numbers and keys run between the bytes counted: 64 bytes at a time, a
  // block holding an escape byte by byte.
  while (!closed && p + 64 <= n) {
    const Block b = classify(s + p);
    if (b.escapes != 0) {
      closed = count_bytes(s, p, p + 64, c);
      continue;
    }
    const std::uint64_t inside = prefix_xor(b.quotes) ^ (c.in_string ? ~std::uint64_t{0} : 0);
    c.in_string = (inside >> 63) != 0;
    const std::uint64_t opens = b.opens & ~inside;
    const std::uint64_t closes = b.closes & ~inside;
    const auto n_closes = static_cast<std::size_t>(std::popcount(closes));
    if (c.open > n_closes) {
      c.open = c.open + static_cast<std::size_t>(std::popcount(opens)) - n_closes;
      p += 64;
      continue;
    }
    // The count may come down to none here: bracket by bracket.
    for (std::uint64_t m = opens | closes; m != 0 && !closed; m &= m - 1) {
      const int i = std::countr_zero(m);
      if ((opens >> i) & 1) {
        ++c.open;
      } else if (--c.open == 0) {
        p += static_cast<std::size_t>(i) + 1;
        closed = true;
      }
    }
    if (!closed) p += 64;
  }
#endif
  if (!closed) closed = count_bytes(s, p, n, c);
  if (!closed || p > n) return false;
  pos_ = p;
  return true;
}

void Reader::expect_end() {
  if (peek_nonblank() >= 0) fail_ahead("trailing characters");
}

}  // namespace kestrune::json
