#include "codec/msgpack_writer.h"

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

// ---- MsgpackWriter ---------------------------------------------------------------

void MsgpackWriter::finish() {
  if (out_ == Out::room) {
    // The room goes: the string is what was written. A resize that shrinks
    // never allocates.
    if (cur_ != nullptr) written_ = static_cast<std::size_t>(cur_ - str_->data());
    str_->resize(written_);
    cur_ = end_ = nullptr;
  } else if (out_ == Out::sink) {
    sink_room(false);
  }
}

void MsgpackWriter::sink_room(bool more) {
  const std::span<char> room = sink_->take(std::string_view(begin_, static_cast<std::size_t>(cur_ - begin_)), more);
  begin_ = cur_ = room.data();
  end_ = room.data() + room.size();
  if (more && room.empty()) failed_ = true;
}

void MsgpackWriter::put_slow(const std::uint8_t* b, std::size_t n) {
  switch (out_) {
    case Out::string:
      str_->append(reinterpret_cast<const char*>(b), n);
      return;
    case Out::sink:
      // What fits, then the rest into the next rooms; a sink that gives no
      // more room has failed the write, and the rest goes nowhere.
      while (n > 0) {
        if (cur_ == end_) {
          sink_room(true);
          if (cur_ == end_) return;
        }
        const std::size_t k = std::min(n, static_cast<std::size_t>(end_ - cur_));
        std::memcpy(cur_, b, k);
        cur_ += k;
        b += k;
        n -= k;
      }
      return;
    case Out::room:
      break;
  }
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
}

void MsgpackWriter::put_be(std::uint8_t marker, std::uint64_t v, int bytes) {
  if (end_ - cur_ >= 9) [[likely]] {
    // Marker and all eight bytes at once, the cursor moved past the ones
    // that count: the rest is room, written over next.
    const std::uint64_t be = __builtin_bswap64(v << (8 * (8 - bytes)));
    *cur_ = static_cast<char>(marker);
    std::memcpy(cur_ + 1, &be, 8);
    cur_ += bytes + 1;
  } else {
    const Wide w(marker, v, bytes);
    put_slow(w.b, w.n);
  }
}

void MsgpackWriter::u64_wide(std::uint64_t v) {
  if (v <= 0xFF) {
    put_be(0xcc, v, 1);
  } else if (v <= 0xFFFF) {
    put_be(0xcd, v, 2);
  } else if (v <= kMax32) {
    put_be(0xce, v, 4);
  } else {
    put_be(0xcf, v, 8);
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
    put_be(0xd0, bits, 1);
  } else if (v >= -32768) {
    put_be(0xd1, bits, 2);
  } else if (v >= -2147483648LL) {
    put_be(0xd2, bits, 4);
  } else {
    put_be(0xd3, bits, 8);
  }
}

void MsgpackWriter::non_finite_text(double v) {
  if (std::isnan(v)) {
    str_value("nan");
  } else {
    str_value(v > 0 ? "inf" : "-inf");
  }
}

void MsgpackWriter::str_long(std::string_view v) {
  const std::uint64_t n = v.size();
  if (n <= 0xFF) {
    put_be(0xd9, n, 1);
  } else if (n <= 0xFFFF) {
    put_be(0xda, n, 2);
  } else if (n <= kMax32) {
    put_be(0xdb, n, 4);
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
    put_be(marker16, n, 2);
  } else if (n <= kMax32) {
    put_be(static_cast<std::uint8_t>(marker16 + 1), n, 4);
  } else {
    failed_ = true;
  }
}

}  // namespace kestrune::codec
