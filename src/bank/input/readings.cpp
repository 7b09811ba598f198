/*
 * Decodes Arrow columns into contiguous typed readings: f64 numbers, texts, 128-bit integer keys
 * and nanosecond instants. Each builder walks the chunks in order and numbers rows across them, so
 * a row's index in the result is its position in the whole column. Numbers carry a null as NaN,
 * while the other readings share one convention: a byte mask that stays empty until mark_null
 * meets the first null. The per-dtype switches decode a single valid element, so callers test
 * validity before using them. Only the key builders take a pool, and they use it just for chunks
 * without nulls.
 */
#include "bank/input/readings.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "bank/tuning.h"
#include "codec/unicode.h"
#include "core/kernels/basics.h"

namespace kestrune::bank::input {

namespace {

// Fixing the bits, instead of taking whichever NaN an operation yields, gives nulls written by
// this constant one identical pattern.
constexpr double kNullNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// IEEE half precision to double; every half value is exact in a double.
double half_to_double(std::uint16_t h) {
  const std::uint32_t sign = h >> 15;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  const std::uint32_t frac = h & 0x3FF;
  double v;
  // Exponent 0 holds zero and the subnormals, which have no implicit leading bit: frac 1 gives
  // 2^-24, the smallest positive half.
  if (exp == 0) {
    v = std::ldexp(static_cast<double>(frac), -24);
  } else if (exp == 31) {
    v = frac == 0 ? std::numeric_limits<double>::infinity() : kNullNaN;
  } else {
    // Adds the implicit leading bit, then removes the bias of 15 and the 10 fraction bits, hence
    // 25. For 0x3C00, exp is 15 and frac 0, so the result is 1024 * 2^-10 = 1.
    v = std::ldexp(static_cast<double>(frac | 0x400), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

// Ten to the power `n` by repeated squaring, the way the host library scales
// its decimals, so a decimal reads as the same f64 there and here.
double pow10_by_squaring(int n) {
  const bool recip = n < 0;
  // Widened before the sign change, because the smallest int has no positive counterpart in int.
  long long b = n;
  if (recip) b = -b;
  double a = 10.0, r = 1.0;
  for (;;) {
    // Each set bit of b multiplies in the matching power. For n = 5, r takes 10, skips 10^2, then
    // takes 10^4, giving 10^5. The order of multiplications decides the rounding for large n, so a
    // different loop could change the last bit of a decimal's f64.
    if (b & 1) r *= a;
    b /= 2;
    if (b == 0) break;
    a *= a;
  }
  return recip ? 1.0 / r : r;
}

// Copies the bytes because an Arrow buffer need not have the alignment an __int128 requires. The
// chunk offset counts elements, so it is added to `i` before scaling by 16 bytes.
__int128 read_i128(const arrow::ArrowChunk& c, std::int64_t i) {
  __int128 v;
  std::memcpy(&v, static_cast<const char*>(c.array->buffers[1]) + (c.offset + i) * 16, 16);
  return v;
}
unsigned __int128 read_u128(const arrow::ArrowChunk& c, std::int64_t i) {
  unsigned __int128 v;
  std::memcpy(&v, static_cast<const char*>(c.array->buffers[1]) + (c.offset + i) * 16, 16);
  return v;
}

// The decimal's unscaled integer, as a signed 128-bit value.
__int128 decimal_raw(const arrow::ArrowChunk& c, int bits, std::int64_t i) {
  // The narrower widths are sign-extended on return; any width other than 32 or 64 is read as 16
  // bytes.
  switch (bits) {
    case 32: return c.value<std::int32_t>(i);
    case 64: return c.value<std::int64_t>(i);
    default: return read_i128(c, i);
  }
}

// Calls f(chunk, i, row) for every element of the column, row counting from
// the column's first element.
template <class F>
void for_each_element(const arrow::ArrowColumn& col, F&& f) {
  // `row` runs on across chunks while `i` restarts: with chunks of 3 and 2 elements, the second
  // chunk's first element has i = 0 and row = 3.
  std::size_t row = 0;
  for (const arrow::ArrowChunk& c : col.chunks) {
    for (std::int64_t i = 0; i < c.length; ++i, ++row) f(c, i, row);
  }
}

// The number an element of a numeric dtype stands for (valid elements only).
double number_at(const arrow::ArrowType& t, const arrow::ArrowChunk& c, std::int64_t i) {
  switch (t.id) {
    case arrow::TypeId::Boolean: return c.bit(i) ? 1.0 : 0.0;
    case arrow::TypeId::Int8: return c.value<std::int8_t>(i);
    case arrow::TypeId::Int16: return c.value<std::int16_t>(i);
    case arrow::TypeId::Int32: return c.value<std::int32_t>(i);
    // From 64 bits up, integers beyond 2^53 are rounded to the nearest double: 9007199254740993
    // becomes 9007199254740992. Columns whose exact values matter are read as keys or text
    // instead.
    case arrow::TypeId::Int64: return static_cast<double>(c.value<std::int64_t>(i));
    case arrow::TypeId::Int128: return static_cast<double>(read_i128(c, i));
    case arrow::TypeId::UInt8: return c.value<std::uint8_t>(i);
    case arrow::TypeId::UInt16: return c.value<std::uint16_t>(i);
    case arrow::TypeId::UInt32: return c.value<std::uint32_t>(i);
    case arrow::TypeId::UInt64: return static_cast<double>(c.value<std::uint64_t>(i));
    case arrow::TypeId::UInt128: return static_cast<double>(read_u128(c, i));
    case arrow::TypeId::Float16: return half_to_double(c.value<std::uint16_t>(i));
    case arrow::TypeId::Float32: return c.value<float>(i);
    case arrow::TypeId::Float64: return c.value<double>(i);
    case arrow::TypeId::Decimal:
      // The scale counts the digits after the point: an unscaled 12345 with scale 2 is 12345 / 100
      // = 123.45.
      return static_cast<double>(decimal_raw(c, t.decimal_bits, i)) / pow10_by_squaring(t.decimal_scale);
    default: return kNullNaN;
  }
}

template <class U>
void append_unsigned_text(std::string& out, U v) {
  // Digits are produced last one first, so they fill the buffer from its end. The largest unsigned
  // 128-bit value has 39 digits, which fits in 48.
  char buf[48];
  char* p = buf + sizeof buf;
  // The body runs once before the test, so that 0 is written as "0" and not as an empty text.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

template <class S, class U>
void append_signed_text(std::string& out, S v) {
  if (v < 0) {
    out += '-';
    // Negates in the unsigned type, since the minimum signed value has no positive counterpart.
    // For v = -128 as 64 bits, the cast gives 2^64 - 128, and subtracting that from 0 wraps around
    // to 128.
    append_unsigned_text(out, static_cast<U>(0) - static_cast<U>(v));
  } else {
    append_unsigned_text(out, static_cast<U>(v));
  }
}

// The text of a valid element of a dtype whose text the engine writes.
void append_text(std::string& out, const arrow::ArrowType& t, const arrow::ArrowChunk& c, std::int64_t i) {
  switch (t.id) {
    case arrow::TypeId::String:
    case arrow::TypeId::Categorical:
    case arrow::TypeId::Enum: {
      const std::string_view s = arrow::chunk_text(c, t, i);
      out.append(s.data(), s.size());
      return;
    }
    case arrow::TypeId::Boolean: out += c.bit(i) ? "true" : "false"; return;
    case arrow::TypeId::Int8: append_signed_text<std::int64_t, std::uint64_t>(out, c.value<std::int8_t>(i)); return;
    case arrow::TypeId::Int16: append_signed_text<std::int64_t, std::uint64_t>(out, c.value<std::int16_t>(i)); return;
    case arrow::TypeId::Int32: append_signed_text<std::int64_t, std::uint64_t>(out, c.value<std::int32_t>(i)); return;
    case arrow::TypeId::Int64: append_signed_text<std::int64_t, std::uint64_t>(out, c.value<std::int64_t>(i)); return;
    case arrow::TypeId::Int128: append_signed_text<__int128, unsigned __int128>(out, read_i128(c, i)); return;
    case arrow::TypeId::UInt8: append_unsigned_text(out, c.value<std::uint8_t>(i)); return;
    case arrow::TypeId::UInt16: append_unsigned_text(out, c.value<std::uint16_t>(i)); return;
    case arrow::TypeId::UInt32: append_unsigned_text(out, c.value<std::uint32_t>(i)); return;
    case arrow::TypeId::UInt64: append_unsigned_text(out, c.value<std::uint64_t>(i)); return;
    case arrow::TypeId::UInt128: append_unsigned_text(out, read_u128(c, i)); return;
    default:
      core::invariant_breach(fmt::format("the engine cannot write the text of a {} column", arrow::dtype_name(t)));
  }
}

// The integer key of a valid element of a signed or narrow unsigned column.
__int128 int_key_at(const arrow::ArrowType& t, const arrow::ArrowChunk& c, std::int64_t i) {
  // Every dtype listed fits a signed 128-bit integer exactly, the unsigned ones included. UInt128
  // does not, so it falls to the default, and read_uint_key handles it.
  switch (t.id) {
    case arrow::TypeId::Int8: return c.value<std::int8_t>(i);
    case arrow::TypeId::Int16: return c.value<std::int16_t>(i);
    case arrow::TypeId::Int32: return c.value<std::int32_t>(i);
    case arrow::TypeId::Int64: return c.value<std::int64_t>(i);
    case arrow::TypeId::Int128: return read_i128(c, i);
    case arrow::TypeId::UInt8: return c.value<std::uint8_t>(i);
    case arrow::TypeId::UInt16: return c.value<std::uint16_t>(i);
    case arrow::TypeId::UInt32: return c.value<std::uint32_t>(i);
    case arrow::TypeId::UInt64: return c.value<std::uint64_t>(i);
    default: core::invariant_breach(fmt::format("a {} column is not read as signed integer keys", arrow::dtype_name(t)));
  }
}

// Marks row `row` of `n` null, creating the byte mask on the first null.
void mark_null(arrow::EngineVec<std::uint8_t>& valid, std::size_t& null_count, std::size_t row, std::size_t n) {
  // `n` must be the length of the whole column, not of the chunk. Filling with 1 marks the rows
  // already passed as valid, and later valid rows then need no write.
  if (valid.empty()) valid.assign(n, 1);
  valid[row] = 0;
  ++null_count;
}

}  // namespace

// Both integer kinds share one wording, so messages do not tell signed keys from unsigned ones.
std::string_view reading_word(ColumnReading::Kind kind) {
  switch (kind) {
    case ColumnReading::Kind::Number: return "a number";
    case ColumnReading::Kind::Text: return "text";
    case ColumnReading::Kind::IntKey:
    case ColumnReading::Kind::UIntKey: return "an integer key";
    case ColumnReading::Kind::TemporalClock: return "a temporal clock";
  }
  return "a number";
}

std::string_view ColumnReading::word() const { return reading_word(kind()); }

std::size_t ColumnReading::size() const {
  return std::visit(
      [](const auto& r) -> std::size_t {
        // NumberReading has no size() of its own; its span gives the length whether the values are
        // owned or viewed.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, NumberReading>) {
          return r.values.size();
        } else {
          return r.size();
        }
      },
      value);
}

NumberReading read_number(const arrow::ArrowColumn& col) {
  NumberReading out;
  const std::size_t n = static_cast<std::size_t>(col.length);
  // The input's buffer can stand in for the reading only when it is one contiguous run of doubles
  // and no null needs a NaN written over it.
  if (col.type.id == arrow::TypeId::Float64 && col.chunks.size() == 1 && !col.chunks[0].may_have_nulls()) {
    const arrow::ArrowChunk& c = col.chunks[0];
    const auto* p = static_cast<const double*>(c.array->buffers[1]) + c.offset;
    // Reading doubles through a misaligned pointer is undefined, so such a buffer falls through to
    // the copying path below.
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
      out.values = std::span<const double>(p, n);
      // Keeps the column's owner alive for as long as the view exists, even after `col` itself is
      // gone.
      out.input = col.owner;
      return out;
    }
  }
  out.owned.resize(n);
  double* dst = out.owned.data();
  // The null dtype has no values to decode, so every row is filled without looking at the chunks.
  if (col.type.id == arrow::TypeId::Null) {
    std::fill(dst, dst + n, kNullNaN);
    out.null_count = n;
  } else {
    const arrow::ArrowType& t = col.type;
    for (const arrow::ArrowChunk& c : col.chunks) {
      const bool nulls = c.may_have_nulls();
      // A chunk of f64 without nulls is copied as a block; the others go element by element. `dst`
      // moves on by the chunk's length in both cases, which keeps the rows of later chunks in
      // place.
      if (t.id == arrow::TypeId::Float64 && !nulls) {
        std::memcpy(dst, static_cast<const double*>(c.array->buffers[1]) + c.offset,
                    static_cast<std::size_t>(c.length) * sizeof(double));
        dst += c.length;
        continue;
      }
      for (std::int64_t i = 0; i < c.length; ++i) {
        if (nulls && !c.is_valid(i)) {
          *dst++ = kNullNaN;
          ++out.null_count;
        } else {
          *dst++ = number_at(t, c, i);
        }
      }
    }
  }
  // Set last, once `owned` has its final size: a resize after this could move the storage and
  // leave the span dangling.
  out.values = std::span<const double>(out.owned.data(), out.owned.size());
  return out;
}

TextReading read_text(const arrow::ArrowColumn& col) {
  TextReading out;
  const std::size_t n = static_cast<std::size_t>(col.length);
  out.offsets.reserve(n + 1);
  out.offsets.push_back(0);
  std::string scratch;
  for_each_element(col, [&](const arrow::ArrowChunk& c, std::int64_t i, std::size_t row) {
    // The null dtype is tested first, so validity is not asked of its chunks and append_text does
    // not see it.
    if (col.type.id == arrow::TypeId::Null || !c.is_valid(i)) {
      mark_null(out.valid, out.null_count, row, n);
    } else {
      scratch.clear();
      append_text(scratch, col.type, c, i);
      out.chars.insert(out.chars.end(), scratch.begin(), scratch.end());
    }
    // Runs for null rows too, giving them an empty range, so there is one offset per row plus the
    // leading 0. The rows "ab", null, "c" give offsets 0, 2, 2, 3 and the mask 1, 0, 1.
    out.offsets.push_back(static_cast<std::int64_t>(out.chars.size()));
  });
  return out;
}

namespace {

// A key column's values: a chunk without nulls in row ranges over the pool
// (the bulk of a long column), a chunk with nulls row by row. `at(c, i)` is
// a valid element's value.
template <class T, class At>
KeyReading<T> read_keys(const arrow::ArrowColumn& col, pool::Pool& pool, At&& at) {
  KeyReading<T> out;
  const std::size_t n = static_cast<std::size_t>(col.length);
  // Every value is written below, a null's as 0.
  out.values.resize(n);
  std::size_t row = 0;
  for (const arrow::ArrowChunk& c : col.chunks) {
    // Chunks with nulls stay on this thread because mark_null creates the mask and raises the
    // count, both shared and unsynchronised.
    if (c.may_have_nulls()) {
      for (std::int64_t i = 0; i < c.length; ++i, ++row) {
        if (c.is_valid(i)) {
          out.values[row] = at(c, i);
        } else {
          // The resize above left this slot unwritten, so the 0 has to be stored explicitly.
          out.values[row] = 0;
          mark_null(out.valid, out.null_count, row, n);
        }
      }
      continue;
    }
    T* dst = out.values.data() + row;
    const std::int64_t len = c.length;
    // Part k writes only its own row range of this chunk, so parts can run on several threads
    // without a lock.
    const auto fill = [&](std::size_t k) {
      const std::int64_t from = static_cast<std::int64_t>(k) * kKeyRangeRows;
      const std::int64_t to = std::min(len, from + kKeyRangeRows);
      for (std::int64_t i = from; i < to; ++i) dst[i] = at(c, i);
    };
    // Rounds up so that a partial last range counts: one row more than two full ranges gives 3
    // parts. An empty chunk gives 0 parts, and neither branch below runs.
    const std::size_t parts = static_cast<std::size_t>((len + kKeyRangeRows - 1) / kKeyRangeRows);
    if (parts > 1) pool.for_each_index(parts, fill);
    else if (parts == 1) fill(0);
    row += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

IntKeyReading read_int_key(const arrow::ArrowColumn& col, pool::Pool& pool) {
  // The common dtype without the per-element dtype switch.
  if (col.type.id == arrow::TypeId::Int64)
    return read_keys<__int128>(col, pool, [](const arrow::ArrowChunk& c, std::int64_t i) -> __int128 {
      return c.value<std::int64_t>(i);
    });
  return read_keys<__int128>(col, pool, [&col](const arrow::ArrowChunk& c, std::int64_t i) {
    return int_key_at(col.type, c, i);
  });
}

UIntKeyReading read_uint_key(const arrow::ArrowColumn& col, pool::Pool& pool) {
  // Decided once for the column. Anything but UInt128 is read as 64-bit elements, so the caller
  // must pass one of the two dtypes.
  const bool wide = col.type.id == arrow::TypeId::UInt128;
  return read_keys<unsigned __int128>(col, pool, [wide](const arrow::ArrowChunk& c, std::int64_t i) {
    return wide ? read_u128(c, i) : static_cast<unsigned __int128>(c.value<std::uint64_t>(i));
  });
}

Result<ClockInstants> read_clock_instants(const arrow::ArrowColumn& col, std::uint64_t row_base) {
  const arrow::ArrowType& t = col.type;
  std::int64_t factor = 1;
  bool days = false;
  if (t.id == arrow::TypeId::Date) {
    // Dates in days are stored as 32-bit integers and other dates as 64-bit milliseconds. `days`
    // therefore selects both the factor and the element width read below.
    days = t.unit == arrow::TimeUnit::Day;
    factor = days ? 86'400'000'000'000 : 1'000'000;
  } else if (t.id == arrow::TypeId::Datetime || t.id == arrow::TypeId::Duration) {
    switch (t.unit) {
      case arrow::TimeUnit::Second: factor = 1'000'000'000; break;
      case arrow::TimeUnit::Milli: factor = 1'000'000; break;
      case arrow::TimeUnit::Micro: factor = 1'000; break;
      default: factor = 1; break;
    }
  } else {
    return Error::compute(fmt::format("a {} column cannot be read as a clock", arrow::dtype_name(t)));
  }
  ClockInstants out;
  const std::size_t n = static_cast<std::size_t>(col.length);
  out.values.assign(n, 0);
  std::optional<std::size_t> overflow_row;
  for_each_element(col, [&](const arrow::ArrowChunk& c, std::int64_t i, std::size_t row) {
    // for_each_element has no early exit, so the remaining elements are passed over here and the
    // first overflowing row is the one reported.
    if (overflow_row) return;
    if (!c.is_valid(i)) {
      mark_null(out.valid, out.null_count, row, n);
      return;
    }
    const std::int64_t v = days ? c.value<std::int32_t>(i) : c.value<std::int64_t>(i);
    std::int64_t ns = 0;
    // The signed 64-bit limit is about 9.22e18 ns. Day 20000 becomes 1.728e18 and fits; day 200000
    // would be 1.728e19 and is refused instead of wrapping to a wrong instant.
    if (__builtin_mul_overflow(v, factor, &ns)) {
      overflow_row = row;
      return;
    }
    out.values[row] = ns;
  });
  if (overflow_row) {
    return Error::compute(fmt::format(
        "clock column {} has an instant at row {} that nanoseconds cannot hold (before 1677 or after 2262)",
        unicode::quoted(col.name), row_base + *overflow_row));
  }
  return out;
}

}  // namespace kestrune::bank::input
