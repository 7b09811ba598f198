#include "codec/msgpack_writer.h"

#include <bit>
#include <cmath>

namespace kestrune::codec {

namespace {
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
}

void MsgpackWriter::put_be(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

void MsgpackWriter::null_value() {
  if (!failed_) put(0xc0);
}

void MsgpackWriter::bool_value(bool v) {
  if (!failed_) put(v ? 0xc3 : 0xc2);
}

void MsgpackWriter::u64_value(std::uint64_t v) {
  if (failed_) return;
  if (v < 0x80) {
    put(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    put(0xcc);
    put_be(v, 1);
  } else if (v <= 0xFFFF) {
    put(0xcd);
    put_be(v, 2);
  } else if (v <= kMax32) {
    put(0xce);
    put_be(v, 4);
  } else {
    put(0xcf);
    put_be(v, 8);
  }
}

void MsgpackWriter::i64_value(std::int64_t v) {
  if (failed_) return;
  if (v >= 0) {
    u64_value(static_cast<std::uint64_t>(v));
    return;
  }
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    put(static_cast<std::uint8_t>(bits));
  } else if (v >= -128) {
    put(0xd0);
    put_be(bits, 1);
  } else if (v >= -32768) {
    put(0xd1);
    put_be(bits, 2);
  } else if (v >= -2147483648LL) {
    put(0xd2);
    put_be(bits, 4);
  } else {
    put(0xd3);
    put_be(bits, 8);
  }
}

void MsgpackWriter::f64_value(double v) {
  if (failed_) return;
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(v), 8);
}

void MsgpackWriter::tagged_f64_value(double v) {
  if (failed_) return;
  if (!settings_.human_readable || std::isfinite(v)) {
    f64_value(v);
  } else if (std::isnan(v)) {
    str_value("nan");
  } else {
    str_value(v > 0 ? "inf" : "-inf");
  }
}

void MsgpackWriter::str_value(std::string_view v) {
  if (failed_) return;
  const std::uint64_t n = v.size();
  if (n < 32) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xFF) {
    put(0xd9);
    put_be(n, 1);
  } else if (n <= 0xFFFF) {
    put(0xda);
    put_be(n, 2);
  } else if (n <= kMax32) {
    put(0xdb);
    put_be(n, 4);
  } else {
    failed_ = true;
    return;
  }
  out_.append(v);
}

void MsgpackWriter::begin_array(std::size_t n) {
  if (failed_) return;
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xFFFF) {
    put(0xdc);
    put_be(n, 2);
  } else if (n <= kMax32) {
    put(0xdd);
    put_be(n, 4);
  } else {
    failed_ = true;
  }
}

void MsgpackWriter::begin_map(std::size_t n) {
  if (failed_) return;
  if (n < 16) {
    put(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    put(0xde);
    put_be(n, 2);
  } else if (n <= kMax32) {
    put(0xdf);
    put_be(n, 4);
  } else {
    failed_ = true;
  }
}

}  // namespace kestrune::codec
