#include "codec/json_tree_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/json_writer.h"

namespace kestrune::codec {

namespace {

// The longest float text (sign, 17 digits, point, exponent); put_f64 itself
// wants json::kF64Room of room for its copies.
constexpr std::size_t kF64Text = 24;
// Room is grown a window at a time, the window following the text's size
// between these bounds: a short text is not padded far, a long one grows in
// few steps.
constexpr std::size_t kMinWindow = 256;
constexpr std::size_t kMaxWindow = std::size_t{256} << 10;
// Windows from this size on have their pages mapped in one call before they
// are written, rather than one fault per page.
constexpr std::size_t kMapAhead = std::size_t{64} << 10;
// Floats of a run per check of the room.
constexpr std::size_t kRunStretch = 256;

// Read as the module loads: nothing process-wide is made on a first use, where
// a fork landing in the middle would leave the child waiting on it for good.
const auto g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

void map_ahead(char* from, std::size_t n) {
  const std::uintptr_t page = g_page;
  const auto lo = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const auto hi = (reinterpret_cast<std::uintptr_t>(from) + n) & ~(page - 1);
  // A kernel without the call leaves the pages to the faults.
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

char* put_tagged(char* o, double v) {
  if (std::isfinite(v)) return json::put_f64(o, v);
  const std::string_view t = std::isnan(v) ? "\"nan\"" : v > 0 ? "\"inf\"" : "\"-inf\"";
  std::memcpy(o, t.data(), t.size());
  return o + t.size();
}

}  // namespace

void JsonTreeWriter::grow(std::size_t n) {
  const std::size_t used = cur_ != nullptr ? static_cast<std::size_t>(cur_ - out_.data()) : out_.size();
  // Back to the text first: a reallocation copies the text alone, and a
  // refused one leaves it whole.
  out_.resize(used);
  cur_ = end_ = nullptr;
  const std::size_t want = used + std::max(n, std::clamp(used, kMinWindow, kMaxWindow));
  if (want > out_.capacity()) out_.reserve(std::max(want, 2 * out_.capacity()));
  if (want - used >= kMapAhead) map_ahead(out_.data() + used, want - used);
  out_.resize(want);
  cur_ = out_.data() + used;
  end_ = out_.data() + want;
}

void JsonTreeWriter::settle() {
  if (cur_ == nullptr) return;
  out_.resize(static_cast<std::size_t>(cur_ - out_.data()));
  cur_ = end_ = nullptr;
}

// A line break and the indent of the depth; the room is the caller's.
void JsonTreeWriter::line_break() {
  *cur_++ = '\n';
  for (std::size_t i = 0; i < depth_; ++i) {
    std::memcpy(cur_, unit_.data(), unit_.size());
    cur_ += unit_.size();
  }
}

// The separator before a value (none after a key or at the top), then room
// for `n` bytes.
void JsonTreeWriter::separate(std::size_t n) {
  if (after_key_ || open_ == 0) {
    after_key_ = false;
    room(n);
    return;
  }
  if (!pretty_) {
    room(n + 1);
    if (filled_) *cur_++ = ',';
  } else {
    room(n + 2 + depth_ * unit_.size());
    if (filled_) *cur_++ = ',';
    line_break();
  }
  filled_ = true;
}

void JsonTreeWriter::open(char c) {
  separate(1);
  *cur_++ = c;
  filled_ = false;
  ++depth_;
  ++open_;
}

void JsonTreeWriter::close(char c) {
  --depth_;
  --open_;
  if (pretty_ && filled_) {
    room(2 + depth_ * unit_.size());
    line_break();
  } else {
    room(1);
  }
  *cur_++ = c;
  // The closed container is a value of the one around it.
  filled_ = open_ != 0;
  value_done();
}

void JsonTreeWriter::null_value() {
  separate(4);
  std::memcpy(cur_, "null", 4);
  cur_ += 4;
  value_done();
}

void JsonTreeWriter::bool_value(bool v) {
  separate(5);
  const std::string_view t = v ? "true" : "false";
  std::memcpy(cur_, t.data(), t.size());
  cur_ += t.size();
  value_done();
}

void JsonTreeWriter::u64_value(std::uint64_t v) {
  separate(json::kIntRoom);
  cur_ = json::put_u64(cur_, v);
  value_done();
}

void JsonTreeWriter::i64_value(std::int64_t v) {
  separate(json::kIntRoom);
  cur_ = json::put_i64(cur_, v);
  value_done();
}

void JsonTreeWriter::f64_value(double v) {
  separate(json::kF64Room);
  cur_ = json::put_f64(cur_, v);
  value_done();
}

void JsonTreeWriter::tagged_f64_value(double v) {
  separate(json::kF64Room);
  cur_ = put_tagged(cur_, v);
  value_done();
}

// The floats of a run, a stretch per check of the room: each after its
// separator (and line break) as separate() would put it.
template <bool Tagged>
void JsonTreeWriter::float_run(std::span<const double> v) {
  open('[');
  const std::size_t per = 1 + (pretty_ ? 1 + depth_ * unit_.size() : 0) + kF64Text;
  std::size_t i = 0;
  while (i < v.size()) {
    const std::size_t k = std::min(v.size() - i, kRunStretch);
    room(k * per + json::kF64Room);
    for (const std::size_t stop = i + k; i < stop; ++i) {
      if (filled_) *cur_++ = ',';
      filled_ = true;
      if (pretty_) line_break();
      cur_ = Tagged ? put_tagged(cur_, v[i]) : json::put_f64(cur_, v[i]);
    }
  }
}

void JsonTreeWriter::f64_array(std::span<const double> v) { float_run<false>(v); }
void JsonTreeWriter::tagged_f64_array(std::span<const double> v) { float_run<true>(v); }

void JsonTreeWriter::str_value(std::string_view v) {
  // Short texts get room for the widest escapes rather than a count first.
  separate(v.size() <= 64 ? 2 + 6 * v.size() : json::quoted_size(v));
  cur_ = json::put_quoted(cur_, v);
  value_done();
}

void JsonTreeWriter::begin_array(std::size_t) { open('['); }
void JsonTreeWriter::begin_map(std::size_t) { open('{'); }

void JsonTreeWriter::key(std::string_view k) {
  separate(json::quoted_size(k) + 2);
  cur_ = json::put_quoted(cur_, k);
  *cur_++ = ':';
  if (pretty_) *cur_++ = ' ';
  after_key_ = true;
}

void JsonTreeWriter::quoted_key(std::string_view text) {
  separate(text.size() + 2);
  std::memcpy(cur_, text.data(), text.size());
  cur_ += text.size();
  *cur_++ = ':';
  if (pretty_) *cur_++ = ' ';
  after_key_ = true;
}

std::string& JsonTreeWriter::raw_value() {
  separate(0);
  settle();
  return out_;
}

}  // namespace kestrune::codec
