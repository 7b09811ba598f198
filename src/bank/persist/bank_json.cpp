#include "bank/persist/bank_json.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bank/persist/bank_file_record.h"
#include "bank/stream/stream_view.h"
#include "bank/tuning.h"
#include "codec/json_stream_reader.h"
#include "codec/read_error.h"
#include "codec/unicode.h"
#include "pool/iface.h"
#include "pool/pool.h"

namespace kestrune::bank::persist {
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

// What the streamed check leaves of the read-back states: each stream was
// compared as it was read, and nothing of it is kept.
struct StatesChecked {};
// The file as the check reads it back.
using CheckedFile = BankFileOf<StatesChecked>;

// The streams the text must read back as, by list and position, and what
// comparing them has found so far.
class StreamCheck {
 public:
  virtual ~StreamCheck() = default;
  virtual std::size_t lists() const = 0;
  virtual std::size_t streams(std::size_t list) const = 0;
  // Writes stream j of list `list` as the file holds it: [key, state].
  virtual void write_expected(codec::MsgpackWriter& w, std::size_t list, std::size_t j) const = 0;

  // Compares one read-back stream with the one it stands for.
  void compare(std::size_t list, std::size_t j, const std::pair<group::GroupKey, stream::StreamState>& back) {
    if (list >= lists() || j >= streams(list)) {
      mismatch = true;
      return;
    }
    if (!write(x_, [&](codec::MsgpackWriter& w) { write_expected(w, list, j); })) expected_failed = true;
    if (!write(y_, [&](codec::MsgpackWriter& w) { codec::write_value<stream::GroupStreamForm>(w, back); }))
      back_failed = true;
    if (!same_state(x_, y_)) mismatch = true;
  }
  // A list read back whole: it must hold as many streams as the file's.
  void list_done(std::size_t list, std::size_t count) {
    if (list >= lists() || count != streams(list)) mismatch = true;
  }
  void all_done(std::size_t count) {
    if (count != lists()) mismatch = true;
  }
  // Whether stream j of list `list` reads back as `back`, every step of
  // compare() passing; `x` and `y` are the caller's room. Reads this check only.
  bool same(std::size_t list, std::size_t j, const std::pair<group::GroupKey, stream::StreamState>& back,
            std::string& x,
            std::string& y) const {
    if (list >= lists() || j >= streams(list)) return false;
    if (!write(x, [&](codec::MsgpackWriter& w) { write_expected(w, list, j); })) return false;
    if (!write(y, [&](codec::MsgpackWriter& w) { codec::write_value<stream::GroupStreamForm>(w, back); })) return false;
    return same_state(x, y);
  }
  // Whether writing the file's own streams fails anywhere.
  bool expected_write_fails() {
    for (std::size_t l = 0; l < lists(); ++l)
      for (std::size_t j = 0; j < streams(l); ++j)
        if (!write(x_, [&](codec::MsgpackWriter& w) { write_expected(w, l, j); })) return true;
    return false;
  }

  // The bytes of `write` in `out` (its room kept from stream to stream and
  // written into directly); false when a value cannot be written. Running
  // out of room is no such failure: std::bad_alloc goes to the caller.
  template <class Write>
  static bool write(std::string& out, Write&& write) {
    out.clear();
    codec::MsgpackWriter w(out, codec::IntoRoom{});
    write(w);
    return !w.failed();
  }
  // Equal bytes are the common answer; only where they differ can NaNs of
  // other bits be what differs. A NaN reads back as the one NaN the reader
  // makes, while one computed here may carry a sign or payload: only the
  // comparison treats all NaNs alike, the state file keeps the bits it holds.
  static bool same_state(std::string& x, std::string& y) {
    if (x == y) return true;
    canonicalize_msgpack_nans(x);
    canonicalize_msgpack_nans(y);
    return x == y;
  }

  bool mismatch = false;
  bool expected_failed = false;
  bool back_failed = false;

 private:
  std::string x_;
  std::string y_;
};

class HeldStreams final : public StreamCheck {
 public:
  explicit HeldStreams(const decltype(BankFile::states)& s) : s_(s) {}
  std::size_t lists() const override { return s_.size(); }
  std::size_t streams(std::size_t list) const override { return s_[list].size(); }
  void write_expected(codec::MsgpackWriter& w, std::size_t list, std::size_t j) const override {
    codec::write_value<stream::GroupStreamForm>(w, s_[list][j]);
  }

 private:
  const decltype(BankFile::states)& s_;
};

class LiveStreams final : public StreamCheck {
 public:
  explicit LiveStreams(const LiveStates& s) : s_(s) {}
  std::size_t lists() const override { return s_.lists.size(); }
  std::size_t streams(std::size_t list) const override { return s_.lists[list].size(); }
  void write_expected(codec::MsgpackWriter& w, std::size_t list, std::size_t j) const override {
    const auto* entry = s_.lists[list][j];
    w.begin_array(2);
    codec::write_value<group::GroupKeyForm>(w, entry->first);
    codec::write_record(w, stream::StreamView{&entry->second});
    w.end_array();
  }

 private:
  const LiveStates& s_;
};

// The check the states form of a reading compares with; set for the
// reading's length by the one check running on this thread.
thread_local StreamCheck* active_check = nullptr;

struct ActiveCheck {
  explicit ActiveCheck(StreamCheck& c) : before(active_check) { active_check = &c; }
  ~ActiveCheck() { active_check = before; }
  StreamCheck* before;
};

// ---- the one pass -------------------------------------------------------------

// Thrown where the one pass gives the text up: the full check reads it again.
struct NotInOnePass {};

[[noreturn]] void give_up() { throw NotInOnePass{}; }

// The streams' lists read as the full check reads them, but each [key,
// state] passed over by its brackets and read, and compared, on the pool
// from a reader of its own that stands where the file's reader stood (the
// same place, the same containers open). A stream that reads back as its
// own, ending where its brackets end, is what the full check finds there
// too; anything else (a refusal, a stream that differs or ends elsewhere, a
// count) gives the text up, and the full check gives the answer.
class OnePass {
 public:
  OnePass(const StreamCheck& check, std::string_view text, pool::Pool& workers)
      : check_(check), text_(text), workers_(workers) {}

  void read_states(codec::JsonStreamReader& r) {
    auto lists = r.open_seq(codec::expecting::kSequence);
    std::size_t l = 0;
    for (; r.next_item(lists); ++l) {
      if (l >= check_.lists()) give_up();
      auto list = r.open_seq(codec::expecting::kSequence);
      if (read_list(r, list, l) != check_.streams(l)) give_up();
      r.close(list);
    }
    r.close(lists);
    if (l != check_.lists()) give_up();
  }

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // The list's streams in batches: one task of each pool call finds the next
  // batch's text while the others read the batch found before. Returns the
  // count read; the list is left open.
  std::size_t read_list(codec::JsonStreamReader& r, codec::JsonStreamReader::Cursor& c, std::size_t l) {
    const int depth = r.reader().depth();
    auto take = [&](std::vector<Span>& out) {
      out.clear();
      while (out.size() < kExportStreamsPerBatch && r.next_item(c)) {
        Span s;
        s.begin = r.reader().offset();
        if (!r.reader().pass_container()) give_up();
        s.end = r.reader().offset();
        out.push_back(s);
      }
    };
    std::vector<Span> now;
    std::vector<Span> next;
    take(now);
    std::size_t first = 0;  // the list position of now[0]
    while (!now.empty()) {
      std::atomic<bool> failed{false};
      const std::size_t tasks = (now.size() + kExportStreamsPerTask - 1) / kExportStreamsPerTask;
      workers_.for_each_index(tasks + 1, [&](std::size_t t) {
        try {
          if (t == 0) {
            take(next);
            return;
          }
          std::string x;
          std::string y;
          const std::size_t end = std::min(now.size(), t * kExportStreamsPerTask);
          for (std::size_t k = (t - 1) * kExportStreamsPerTask; k < end; ++k) {
            if (failed.load(std::memory_order_relaxed)) return;
            if (!reads_back(l, first + k, now[k], depth, x, y)) failed.store(true, std::memory_order_relaxed);
          }
        } catch (...) {
          // Whatever it was, the full check meets it again and answers it.
          failed.store(true, std::memory_order_relaxed);
        }
      });
      if (failed.load()) give_up();
      first += now.size();
      std::swap(now, next);
    }
    return first;
  }

  bool reads_back(std::size_t l, std::size_t j, const Span& s, int depth, std::string& x, std::string& y) const {
    codec::JsonStreamReader one(text_, s.begin, depth);
    const auto back = codec::read_value<stream::GroupStreamForm>(one);
    return one.reader().offset() == s.end && check_.same(l, j, back, x, y);
  }

  const StreamCheck& check_;
  std::string_view text_;
  pool::Pool& workers_;
};

// The one pass the states form of a reading feeds, when one runs on this thread.
thread_local OnePass* active_pass = nullptr;

struct ActivePass {
  explicit ActivePass(OnePass& p) : before(active_pass) { active_pass = &p; }
  ~ActivePass() { active_pass = before; }
  OnePass* before;
};

}  // namespace

// The read-back states, read as the file's list of lists of [key, state]
// is (the same refusals, at the same places), each stream compared and
// dropped once read. Written as an empty list, on both sides of the
// comparison of the rest of the file.
struct StatesCheckForm {
  using type = StatesChecked;
  template <class W>
  static void write(W& w, const StatesChecked&) {
    w.begin_array(0);
    w.end_array();
  }
  template <class R>
  static StatesChecked read(R& r) {
    if constexpr (std::is_same_v<R, codec::JsonStreamReader>) {
      if (active_pass != nullptr) {
        active_pass->read_states(r);
        return {};
      }
    }
    StreamCheck& check = *active_check;
    auto lists = r.open_seq(codec::expecting::kSequence);
    std::size_t l = 0;
    for (; r.next_item(lists); ++l) {
      codec::in_element(r, l, [&] {
        auto list = r.open_seq(codec::expecting::kSequence);
        std::size_t j = 0;
        for (; r.next_item(list); ++j)
          codec::in_element(r, j, [&] { check.compare(l, j, codec::read_value<stream::GroupStreamForm>(r)); });
        r.close(list);
        check.list_done(l, j);
      });
    }
    r.close(lists);
    check.all_done(l);
    return {};
  }
};

}  // namespace kestrune::bank::persist

template <>
struct kestrune::codec::RecordTraits<kestrune::bank::persist::CheckedFile> {
  static constexpr std::string_view name = "struct BankFile";
  static constexpr auto fields = bank_file_detail::fields<bank::persist::CheckedFile, bank::persist::StatesCheckForm>();
};

namespace kestrune::bank::persist {
namespace {

// Every part of the file but its streams.
template <class States>
CheckedFile rest_of(const BankFileOf<States>& f) {
  CheckedFile c;
  c.magic = f.magic;
  c.format_version = f.format_version;
  c.schema_version = f.schema_version;
  c.package_version = f.package_version;
  c.specs = f.specs;
  c.rows_fed = f.rows_fed;
  c.closed = f.closed;
  c.high_water = f.high_water;
  c.pca_prev = f.pca_prev;
  c.pca_prev_by_group = f.pca_prev_by_group;
  c.key_integer = f.key_integer;
  return c;
}

// True when `text` reads back as `file`, found in one pass whose streams are
// read and compared on the bank pool (see OnePass); false when that pass
// gives up, whatever the reason: only the full check refuses.
template <class States>
bool reads_back_in_one_pass(const BankFileOf<States>& file, const StreamCheck& streams, std::string_view text) {
  pool::Pool* workers = &pool::serial_pool();
  if (Result<pool::BankPool*> bank_pool = pool::bank_pool(); bank_pool.ok()) workers = bank_pool.value();
  OnePass pass(streams, text, *workers);
  const ActivePass active(pass);
  try {
    codec::JsonStreamReader r(text);
    const CheckedFile back = codec::read_record<CheckedFile>(r);
    r.reader().expect_end();
    std::string x;
    std::string y;
    return StreamCheck::write(x, [&](codec::MsgpackWriter& w) { codec::write_record(w, rest_of(file)); }) &&
           StreamCheck::write(y, [&](codec::MsgpackWriter& w) { codec::write_record(w, back); }) &&
           StreamCheck::same_state(x, y);
  } catch (const NotInOnePass&) {
  } catch (const codec::ReadError&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Nothing when `text` reads back as `file`. An export that reads back is
// accepted by the one pass; any other text is read again by the full check,
// which alone refuses. It reads the text once, each stream compared as it
// is read, so neither the whole read-back state nor a second encoding of it
// is ever held. The refusals come in the order of a whole comparison: the
// file's own bytes failing to be written, the text losing a value, the
// read-back state failing to be written, a mismatch. Running out of memory,
// in the read or in a comparison's writes, says nothing of the text:
// std::bad_alloc goes to the caller.
template <class States>
Status check_read_back(const BankFileOf<States>& file, StreamCheck& streams, std::string_view text) {
  if (reads_back_in_one_pass(file, streams, text)) return {};
  const ActiveCheck active(streams);
  std::optional<Error> loss;
  bool rest_differs = false;
  bool rest_failed = false;
  bool back_rest_failed = false;
  {
    CheckedFile back;
    codec::JsonStreamReader r(text);
    try {
      back = codec::read_record<CheckedFile>(r);
      r.reader().expect_end();
    } catch (const codec::ReadError& e) {
      loss = loss_failure(r.positioned(e), text);
    }
    if (!loss) {
      std::string x;
      std::string y;
      rest_failed = !StreamCheck::write(x, [&](codec::MsgpackWriter& w) { codec::write_record(w, rest_of(file)); });
      back_rest_failed = !StreamCheck::write(y, [&](codec::MsgpackWriter& w) { codec::write_record(w, back); });
      rest_differs = !StreamCheck::same_state(x, y);
    }
  }
  if (!loss && !rest_differs && !rest_failed && !back_rest_failed && !streams.mismatch &&
      !streams.expected_failed && !streams.back_failed)
    return {};
  const Error write_failure = Error::compute(std::string(codec::kMsgpackWriteFailure));
  if (rest_failed || streams.expected_failed) return write_failure;
  // A refusal may come before every stream was compared: the file's own
  // bytes still answer first.
  if (loss || rest_differs || streams.mismatch || back_rest_failed || streams.back_failed) {
    std::string x;
    if (!StreamCheck::write(x, [&](codec::MsgpackWriter& w) { codec::write_record(w, rest_of(file)); }) ||
        streams.expected_write_fails())
      return write_failure;
  }
  if (loss) return std::move(*loss);
  if (back_rest_failed || streams.back_failed) return write_failure;
  return Error::compute(std::string(kMismatch));
}

// Room for the export from a few streams of each list written ahead, so the
// text never grows by copying; pages reserved and not written are never
// touched. Streams of one spec hold the same shapes.
std::size_t text_room(const LiveBankFile& file, codec::JsonLayout layout) {
  std::size_t room = codec::record_to_json(rest_of(file), layout).size() + 4096;
  for (const auto& list : file.states.lists) {
    constexpr std::size_t kSamples = 8;
    std::size_t widest = 0;
    const std::size_t step = std::max<std::size_t>(list.size() / kSamples, 1);
    for (std::size_t j = 0; j < list.size(); j += step) {
      std::string one;
      codec::JsonTreeWriter w(one, layout, 3);
      write_value<group::GroupKeyForm>(w, list[j]->first);
      codec::write_record(w, stream::StreamView{&list[j]->second});
      widest = std::max(widest, one.size());
    }
    room += (widest + 16) * list.size() / 4 * 5;
  }
  return room;
}

}  // namespace

Status check_json_export(const BankFile& file, std::string_view text) {
  HeldStreams streams(file.states);
  return check_read_back(file, streams, text);
}

// The check reads back on the bank pool, so the export refuses what a run
// refuses of the pool's start.
Result<std::string> save_json_string(const run::Bank& bank, bool pretty) {
  KS_TRY(pool::bank_pool());
  const LiveBankFile file = live_file(bank);
  const codec::JsonLayout layout = pretty ? codec::JsonLayout::pretty : codec::JsonLayout::compact;
  std::string text;
  try {
    text.reserve(text_room(file, layout));
  } catch (const std::bad_alloc&) {
  }
  codec::JsonTreeWriter w(text, layout);
  codec::write_record(w, file);
  LiveStreams streams(file.states);
  KS_TRY(check_read_back(file, streams, text));
  return text;
}

}  // namespace kestrune::bank::persist
