#include "codec/msgpack_writer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>

namespace kestrune::codec {

namespace {
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

// The marker and big-endian bytes of a value of `bytes` bytes, in one write.
struct Wide {
  std::uint8_t b[9];
  std::size_t n;
  Wide(std::uint8_t marker, std::uint64_t v, int bytes) : n(static_cast<std::size_t>(bytes) + 1) {
    b[0] = marker;
    for (int i = 0; i < bytes; ++i) b[1 + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
  }
};
}  // namespace

// ---- ByteChunks ----------------------------------------------------------------

ByteChunks& ByteChunks::operator=(ByteChunks&& o) noexcept {
  if (this != &o) {
    clear();
    pieces_ = std::move(o.pieces_);
    o.pieces_.clear();
  }
  return *this;
}

std::size_t ByteChunks::size() const {
  std::size_t n = 0;
  for (const Piece& p : pieces_) n += p.used;
  return n;
}

std::vector<std::string_view> ByteChunks::views() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) out.emplace_back(p.data, p.used);
  return out;
}

namespace {
// Maps the pages of a fresh target in one call rather than one fault per
// page as the copy first touches them; a kernel without the call leaves it
// to the faults.
void populate(char* dst, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(dst) + page - 1) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(dst) + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}
}  // namespace

void ByteChunks::drain_into(char* dst) {
  // A piece's stretch of the target at a time: each piece is freed once
  // copied, so the two are never both whole.
  for (Piece& p : pieces_) {
    populate(dst, p.used);
    std::memcpy(dst, p.data, p.used);
    dst += p.used;
    ::munmap(p.data, kPiece);
    p.data = nullptr;
  }
  pieces_.clear();
}

std::string ByteChunks::take_string() {
  std::string out(size(), '\0');
  drain_into(out.data());
  return out;
}

void ByteChunks::clear() {
  for (Piece& p : pieces_)
    if (p.data != nullptr) ::munmap(p.data, kPiece);
  pieces_.clear();
}

ByteChunks::Piece& ByteChunks::add_piece() {
  pieces_.reserve(pieces_.size() + 1);
  // Populated at once: every page of a piece is written, and one call maps
  // them faster than a fault per page.
  void* m = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  pieces_.push_back(Piece{static_cast<char*>(m), 0});
  return pieces_.back();
}

// ---- MsgpackWriter ---------------------------------------------------------------

void MsgpackWriter::finish() {
  if (room_) {
    // The room goes: the string is what was written. A resize that shrinks
    // never allocates.
    if (cur_ != nullptr) written_ = static_cast<std::size_t>(cur_ - str_->data());
    str_->resize(written_);
    cur_ = end_ = nullptr;
    return;
  }
  if (chunks_ != nullptr && !chunks_->pieces_.empty()) {
    ByteChunks::Piece& last = chunks_->pieces_.back();
    last.used = static_cast<std::size_t>(cur_ - last.data);
  }
}

void MsgpackWriter::put_slow(const std::uint8_t* b, std::size_t n) {
  if (room_) {
    // More room: at least the string's own capacity, doubled once it is
    // filled. A refused allocation leaves what was written as it was.
    const std::size_t used = cur_ != nullptr ? static_cast<std::size_t>(cur_ - str_->data()) : written_;
    const std::size_t want = std::max({used + n, str_->capacity(), std::size_t{256}});
    str_->resize(want > str_->capacity() ? std::max(want, 2 * str_->capacity()) : want);
    written_ = used;
    cur_ = str_->data() + used;
    end_ = str_->data() + str_->size();
    std::memcpy(cur_, b, n);
    cur_ += n;
    return;
  }
  if (str_ != nullptr) {
    str_->append(reinterpret_cast<const char*>(b), n);
    return;
  }
  while (n > 0) {
    if (cur_ == end_) {
      finish();
      ByteChunks::Piece& p = chunks_->add_piece();
      cur_ = p.data;
      end_ = p.data + ByteChunks::kPiece;
    }
    const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(cur_, b, k);
    cur_ += k;
    b += k;
    n -= k;
  }
}

void MsgpackWriter::u64_wide(std::uint64_t v) {
  if (v <= 0xFF) {
    const Wide w(0xcc, v, 1);
    put(w.b, w.n);
  } else if (v <= 0xFFFF) {
    const Wide w(0xcd, v, 2);
    put(w.b, w.n);
  } else if (v <= kMax32) {
    const Wide w(0xce, v, 4);
    put(w.b, w.n);
  } else {
    const Wide w(0xcf, v, 8);
    put(w.b, w.n);
  }
}

void MsgpackWriter::i64_value(std::int64_t v) {
  if (v >= 0) {
    u64_value(static_cast<std::uint64_t>(v));
    return;
  }
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    put1(static_cast<std::uint8_t>(bits));
  } else if (v >= -128) {
    const Wide w(0xd0, bits, 1);
    put(w.b, w.n);
  } else if (v >= -32768) {
    const Wide w(0xd1, bits, 2);
    put(w.b, w.n);
  } else if (v >= -2147483648LL) {
    const Wide w(0xd2, bits, 4);
    put(w.b, w.n);
  } else {
    const Wide w(0xd3, bits, 8);
    put(w.b, w.n);
  }
}

void MsgpackWriter::tagged_f64_value(double v) {
  if (!settings_.human_readable || std::isfinite(v)) {
    f64_value(v);
  } else if (std::isnan(v)) {
    str_value("nan");
  } else {
    str_value(v > 0 ? "inf" : "-inf");
  }
}

void MsgpackWriter::str_long(std::string_view v) {
  const std::uint64_t n = v.size();
  if (n <= 0xFF) {
    const Wide w(0xd9, n, 1);
    put(w.b, w.n);
  } else if (n <= 0xFFFF) {
    const Wide w(0xda, n, 2);
    put(w.b, w.n);
  } else if (n <= kMax32) {
    const Wide w(0xdb, n, 4);
    put(w.b, w.n);
  } else {
    failed_ = true;
    return;
  }
  put(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}

// Arrays (marker16 0xdc) and maps (0xde) past the one-byte header; the
// 32-bit form's marker is the next one.
void MsgpackWriter::container_wide(std::size_t n, std::uint8_t marker16) {
  if (n <= 0xFFFF) {
    const Wide w(marker16, n, 2);
    put(w.b, w.n);
  } else if (n <= kMax32) {
    const Wide w(static_cast<std::uint8_t>(marker16 + 1), n, 4);
    put(w.b, w.n);
  } else {
    failed_ = true;
  }
}

}  // namespace kestrune::codec
