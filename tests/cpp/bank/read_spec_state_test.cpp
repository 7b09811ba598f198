// Reading back what the state file holds of the classifier, sequential-test
// and micro-cluster states, and of the specs (record, value forms, the model
// tagged by "type", targets): one table per family, each row an input and
// the exact outcome (the value read, written back, or the message).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bank/kinds/model_state_record.h"
#include "codec/json_stream_reader.h"
#include "codec/record_reader.h"
#include "codec/record_writer.h"
#include "core/clusters/cluster_records.h"
#include "core/detectors/detector_records.h"
#include "core/learners/learner_records.h"
#include "record_text.h"
#include "spec/duration.h"
#include "spec/spec.h"
#include "spec/spec_record.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

using testing::hex;

// ---- MessagePack pieces ----------------------------------------------------

std::string bytes(std::initializer_list<int> bs) {
  // Items are ints so that bytes such as 0xff can be listed as plain hex; with a signed char
  // element type the braces would reject them as narrowing. The cast keeps the low eight bits.
  std::string out;
  for (int b : bs) out.push_back(static_cast<char>(b));
  return out;
}
// Below 32 bytes the length sits in the marker itself, so "type" becomes a4 74 79 70 65. From 32
// on it takes marker d9 and one length byte, which limits a text to 255 bytes. The bytes are not
// checked as UTF-8.
std::string str(std::string_view t) {
  std::string out = t.size() < 32 ? bytes({0xa0 + static_cast<int>(t.size())}) : bytes({0xd9, static_cast<int>(t.size())});
  return out.append(t);
}
// Uses the one form with a single length byte, so at most 255 bytes. A literal argument stops at
// its first NUL, which is why the bins in the rows hold no zero byte.
std::string bin(std::string_view t) { return bytes({0xc4, static_cast<int>(t.size())}).append(t); }
// Takes the bits through bit_cast and puts them out high byte first, so NaN payloads and the sign
// of zero reach the reader unchanged. 1.0 becomes cb 3f f0 followed by six zero bytes.
std::string f64(double v) {
  std::string out = bytes({0xcb});
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  return out;
}
// The same as f64 for the four-byte marker ca. It lets a row check that a field held as a double
// also takes the narrower form; 0.25f is exact, so it widens to exactly 0.25.
std::string f32(float v) {
  std::string out = bytes({0xca});
  const auto u = std::bit_cast<std::uint32_t>(v);
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  return out;
}
// Uses two of the unsigned forms: one byte below 128, and the full nine-byte form from there on,
// even where a shorter one would fit. 2^32 becomes cf 00 00 00 01 00 00 00 00. Rows that need a
// signed or one-byte unsigned marker spell it out with bytes().
std::string uint(std::uint64_t v) {
  if (v < 128) return bytes({static_cast<int>(v)});
  std::string out = bytes({0xcf});
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return out;
}
const std::string kNil = bytes({0xc0});

// A map of alternating keys and values (fix or 16-bit header).
std::string map(std::initializer_list<std::string> kv) {
  // The header counts pairs, so an odd number of items would leave the last one outside the map.
  // Up to 15 pairs fit in the marker; from 16 on the count takes two bytes, of which the high one
  // is fixed at 0, so 255 is the most.
  const std::size_t n = kv.size() / 2;
  std::string out = n < 16 ? bytes({0x80 + static_cast<int>(n)}) : bytes({0xde, 0, static_cast<int>(n)});
  for (const std::string& s : kv) out += s;
  return out;
}
// The same switch at 16, counting single items: two items start with 92, sixteen would start with
// dc 00 10. Each item has to be a complete encoded value, except in rows that want the input to
// end early.
std::string arr(std::initializer_list<std::string> items) {
  std::string out = items.size() < 16 ? bytes({0x90 + static_cast<int>(items.size())})
                                      : bytes({0xdc, 0, static_cast<int>(items.size())});
  for (const std::string& s : items) out += s;
  return out;
}

// The span borrows the string's bytes, so the string has to stay alive for as long as the span is
// read.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed write is recorded as a test failure and gives an empty text, so the remaining rows
// still run instead of dereferencing a result that holds an error.
template <class Rec>
std::string record_bytes(const Rec& rec) {
  Result<std::string> r = codec::record_to_msgpack(rec);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// What reading gives: the record written back (canonical map form, bits
// kept), or the message.
template <class Rec>
std::string outcome(const std::string& in) {
  // Comparing the rewritten bytes rather than the records lets a NaN match by its bits, which ==
  // would refuse, and lets short, reordered or positional input match the same full record.
  Result<Rec> r = codec::record_from_msgpack<Rec>(in);
  if (!r.ok()) return r.error().message;
  return hex(record_bytes(*r));
}

// One line of a table for the record type Rec. A row that expects a message leaves `value` out; a
// row that expects a read gives an empty `error` and has to fill `value`.
template <class Rec>
struct Row {
  const char* what;
  std::string in;
  std::string error;           // empty: reads
  std::optional<Rec> value{};  // what it reads as (with no error)
};

template <class Rec>
void check_rows(const std::vector<Row<Rec>>& rows) {
  for (const Row<Rec>& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.error.empty()) {
      // A row with neither message nor value is a mistake in the table. The assertion returns from
      // check_rows, so the dereference below is not reached, and the rows after it do not run
      // either.
      ASSERT_TRUE(row.value.has_value());
      // Both sides go through the same writer. The row therefore proves that the input was read as
      // `value`, not that the writer's layout is right.
      EXPECT_EQ(outcome<Rec>(row.in), hex(record_bytes(*row.value)));
    } else {
      EXPECT_EQ(outcome<Rec>(row.in), row.error);
    }
  }
}

// ---- the classifier, sequential-test and micro-cluster states --------------

core::EwClass ew_class() {
  // n_classes and the size of `classes` agree at one. The values 1.5 and 2 are repeated by hand as
  // f64(1.5) and uint(2) in the rows of the EwClass test, so a change here has to be made there
  // too.
  core::EwClass m;
  m.cfg.n_features = 2;
  m.cfg.n_classes = 1;
  m.classes.resize(1);
  m.n_eff = 1.5;
  m.solve_failures = 2;
  return m;
}

// Positions follow the order cfg, classes, n_eff, solve_failures, win, so key 0 stands for cfg and
// key 1 for classes. `win` is the one field that may be left out: four entries or an array of four
// read, while an array of three does not.
TEST(ReadClassStates, EwClass) {
  const core::EwClass base = ew_class();
  // The nested records are encoded by the writer, so the rows below vary the outer record alone
  // and do not depend on how the configuration or a class is laid out.
  const std::string cfg = record_bytes(base.cfg);
  const std::string classes = arr({record_bytes(base.classes[0])});
  // Gives an edited copy and leaves `base` as it is, so the expectation of one row cannot leak
  // into the next.
  auto with = [&](auto edit) {
    core::EwClass m = base;
    edit(m);
    return m;
  };
  // The same state with a window present. The clock and window lengths are set so that a window
  // which was read can be told from one merely created.
  core::EwClass windowed = base;
  windowed.win.emplace();
  windowed.win->clock = 4.0;
  windowed.win->snaps.window = 3.0;
  const std::string win = record_bytes(*windowed.win);
  // A quiet NaN with its sign bit set and 0x123 in the low bits. A reader that replaced NaN by a
  // standard one would lose both, and the row would show it in the rewritten bytes.
  const std::string nan_bits = f64(std::bit_cast<double>(std::uint64_t{0xfff8000000000123}));
  // Unknown names and the index 6, past the last field, are skipped, but the skipped value still
  // has to be well formed. A field counts as given once its key was seen, so a second `win` is a
  // duplicate although both are nil. In the row that ends after a key, the cut keeps 1 byte of map
  // header, 4 for the key cfg, the configuration, and 6 for the key n_eff, so the input stops
  // exactly where the marker of n_eff should stand.
  check_rows<core::EwClass>({
      {"four entries: no window",
       map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), f64(1.5), str("solve_failures"), uint(2)}),
       "", base},
      {"win nil reads as none",
       map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), f64(1.5), str("solve_failures"), uint(2),
            str("win"), kNil}),
       "", base},
      {"a window", map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), f64(1.5), str("solve_failures"),
                        uint(2), str("win"), win}),
       "", windowed},
      {"a skipped value that is malformed",
       map({str("solve_failures"), uint(2), str("extra"), map({str("cfg"), arr({kNil})}), uint(6), bytes({0xc1}),
            str("n_eff"), f64(1.5), uint(1), classes, bin("cfg"), cfg}),
       "wrong msgpack marker Reserved"},
      {"reverse order, unknown key with a nested map, index key 6 skipped",
       map({str("solve_failures"), uint(2), str("extra"), map({str("cfg"), arr({kNil})}), uint(6), str("x"),
            str("n_eff"), f64(1.5), uint(1), classes, bin("cfg"), cfg}),
       "", base},
      {"two win entries, both nil",
       map({str("cfg"), cfg, str("win"), kNil, str("classes"), classes, str("win"), kNil}),
       "duplicate field `win`"},
      {"cfg by name and by index", map({str("cfg"), cfg, uint(0), cfg}), "duplicate field `cfg`"},
      {"empty map", map({}), "missing field `cfg`"},
      {"without solve_failures",
       map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), f64(1.5)}), "missing field `solve_failures`"},
      {"a signed key", map({bytes({0xd0, 0x03}), uint(2)}), "invalid type: integer `3`, expected field identifier"},
      {"a negative key", map({bytes({0xff}), uint(2)}), "invalid type: integer `-1`, expected field identifier"},
      {"a nil key", map({kNil, uint(2)}), "invalid type: unit value, expected field identifier"},
      {"n_eff an integer", map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), uint(3),
                                str("solve_failures"), uint(2)}),
       "", with([](core::EwClass& m) { m.n_eff = 3.0; })},
      {"n_eff a float 32", map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), f32(0.25f),
                                str("solve_failures"), uint(2)}),
       "", with([](core::EwClass& m) { m.n_eff = 0.25; })},
      {"n_eff a NaN keeps its bits", map({str("cfg"), cfg, str("classes"), classes, str("n_eff"), nan_bits,
                                          str("solve_failures"), uint(2)}),
       "", with([](core::EwClass& m) { m.n_eff = std::bit_cast<double>(std::uint64_t{0xfff8000000000123}); })},
      {"n_eff nil", map({str("n_eff"), kNil}), "invalid type: unit value, expected f64"},
      {"n_eff a text", map({str("n_eff"), str("inf")}), "wrong msgpack marker FixStr(3)"},
      {"solve_failures -1", map({str("solve_failures"), bytes({0xff})}),
       "invalid value: integer `-1`, expected u64"},
      {"solve_failures a float", map({str("solve_failures"), f64(1.0)}),
       "invalid type: floating point `1.0`, expected u64"},
      {"classes not a list", map({str("classes"), uint(1)}), "invalid type: integer `1`, expected a sequence"},
      {"no classes", map({str("cfg"), cfg, str("classes"), arr({}), str("n_eff"), f64(1.5), str("solve_failures"),
                          uint(2)}),
       "", with([](core::EwClass& m) { m.classes.clear(); })},
      {"array of four", arr({cfg, classes, f64(1.5), uint(2)}), "", base},
      {"array of five, win nil", arr({cfg, classes, f64(1.5), uint(2), kNil}), "", base},
      {"array of three", arr({cfg, classes, f64(1.5)}), "invalid length 3, expected struct EwClass with 5 elements"},
      {"array of six", arr({cfg, classes, f64(1.5), uint(2), kNil, kNil}),
       "array had incorrect length, expected 5"},
      {"empty bin", bin(""), "invalid length 0, expected struct EwClass with 5 elements"},
      {"a bin", bin("\x07"), "invalid type: integer `7`, expected struct EwClassCfg"},
      {"nil", kNil, "invalid type: unit value, expected struct EwClass"},
      {"a text", str("ew"), "invalid type: string \"ew\", expected struct EwClass"},
      {"a text not UTF-8", bytes({0xa1, 0xff}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ends after a key", map({str("cfg"), cfg, str("n_eff"), f64(1.5)}).substr(0, 1 + 4 + cfg.size() + 6), "IO error while reading marker: failed to fill whole buffer"},
      {"ends inside a float", map({str("n_eff"), bytes({0xcb, 0x3f})}),
       "IO error while reading data: failed to fill whole buffer"},
  });
}

// Here each of the six fields is required, in the order cfg, n_pos, n_neg, log_e_pos, log_e_neg,
// w_sum. The row by positions gives them as keys 5 down to 0, and its integer 1 in n_neg reads as
// 1.0.
TEST(ReadClassStates, SeqTest) {
  core::SeqTest base;
  // One target, so the four lists hold one number each. The values differ from list to list, so
  // two lists swapped on reading would change the rewritten bytes.
  base.cfg.n_targets = 1;
  base.n_pos = {2.0};
  base.n_neg = {1.0};
  base.log_e_pos = {0.5};
  base.log_e_neg = {-0.5};
  base.w_sum = 3.0;
  const std::string cfg = record_bytes(base.cfg);
  const std::string all = record_bytes(base);
  // n_targets stays 1 while the lists are emptied, and the rows expect this to read: list lengths
  // are not compared with the configuration at this stage.
  core::SeqTest empty_lists = base;
  empty_lists.n_pos.clear();
  empty_lists.n_neg.clear();
  empty_lists.log_e_pos.clear();
  empty_lists.log_e_neg.clear();
  // An empty bin is taken as a list of no elements. Where the whole record is a bin, its bytes are
  // taken as the elements: in "ab" the first byte, 97, lands on cfg and is refused there. A wrong
  // value in n_pos is reported at once, before the absent cfg; fields that are absent are found
  // when the map ends, the first in field order being named.
  check_rows<core::SeqTest>({
      {"as written", all, "", base},
      {"by positions", map({uint(5), f64(3.0), uint(4), arr({f64(-0.5)}), uint(3), arr({f64(0.5)}), uint(2),
                            arr({uint(1)}), uint(1), arr({f64(2.0)}), uint(0), cfg}),
       "", base},
      {"empty lists", arr({cfg, arr({}), arr({}), arr({}), arr({}), f64(3.0)}), "", empty_lists},
      {"lists as empty bins", arr({cfg, bin(""), bin(""), bin(""), bin(""), f64(3.0)}), "", empty_lists},
      {"without cfg and w_sum", map({str("n_pos"), arr({})}), "missing field `cfg`"},
      {"without w_sum", map({str("cfg"), cfg, str("n_pos"), arr({}), str("n_neg"), arr({}), str("log_e_pos"), arr({}),
                             str("log_e_neg"), arr({})}),
       "missing field `w_sum`"},
      {"array of five", arr({cfg, arr({}), arr({}), arr({}), arr({})}),
       "invalid length 5, expected struct SeqTest with 6 elements"},
      {"array of seven", arr({cfg, arr({}), arr({}), arr({}), arr({}), f64(3.0), kNil}),
       "array had incorrect length, expected 6"},
      {"a list given as a number", map({str("n_pos"), f64(1.0)}),
       "invalid type: floating point `1.0`, expected a sequence"},
      {"a text in a list", map({str("n_pos"), arr({str("nan")})}), "wrong msgpack marker FixStr(3)"},
      {"empty bin", bin(""), "invalid length 0, expected struct SeqTest with 6 elements"},
      {"a bin", bin("ab"), "invalid type: integer `97`, expected struct SeqTestCfg"},
      {"true", bytes({0xc3}), "invalid type: boolean `true`, expected struct SeqTest"},
  });
}

TEST(ReadClassStates, Micro) {
  // The integers are kept below 128 and the other numbers are doubles, because `replaced` below
  // recognises just these two sizes of value.
  core::Micro base;
  base.cfg.n_features = 1;
  base.mw = {1.0};
  base.eps2 = 0.25;
  base.mc.resize(1);
  base.mc[0].id = 4;
  // One coordinate, to match n_features of 1. The cluster's id, 4, lies below next_id, 5.
  base.mc[0].s.c = {0.5};
  base.next_id = 5;
  base.since = 7;
  base.n_clusters = 1;
  base.link2 = 1.0;
  const std::string all = record_bytes(base);
  auto with = [&](auto edit) {
    core::Micro m = base;
    edit(m);
    return m;
  };
  auto replaced = [&](std::string_view key, const std::string& value) {
    // The entry after `key` (an unsigned integer or float 64) given anew.
    std::string b = all;
    // For a key under 32 bytes str() adds one byte, so key.size() + 1 steps from the start of the
    // key to the marker of its value. find takes the first match: the key has to be present and
    // must not occur earlier, for instance inside the nested configuration.
    const std::size_t at = b.find(str(key)) + key.size() + 1;
    // A float 64 is its marker plus eight bytes; anything else is taken to be a one-byte integer.
    // Using this on a list, a map or a larger number would cut the value in the middle and spoil
    // what follows.
    const std::size_t len = static_cast<unsigned char>(b[at]) == 0xcb ? 9 : 1;
    b.replace(at, len, value);
    return b;
  };
  // In the row for key 3 the new float is as long as the old one and stands after its key, so the
  // offset found in `all` still fits the edited copy; the five bytes of the key then shrink to the
  // single byte 03. `since` is bounded as a u32, so 4294967295 reads and 4294967296 does not,
  // whereas n_clusters names usize in its message. With the clusters removed n_clusters stays 1
  // and the record still reads, so the two are not compared.
  check_rows<core::Micro>({
      {"as written", all, "", base},
      {"key 3 is eps2", replaced("eps2", f64(0.5)).replace(all.find(str("eps2")), 5, uint(3)), "",
       with([](core::Micro& m) { m.eps2 = 0.5; })},
      {"since 2^32", replaced("since", uint(std::uint64_t{1} << 32)),
       "invalid value: integer `4294967296`, expected u32"},
      {"since the largest u32", replaced("since", uint(0xffffffff)), "",
       with([](core::Micro& m) { m.since = 0xffffffff; })},
      {"n_clusters -1", replaced("n_clusters", bytes({0xff})), "invalid value: integer `-1`, expected usize"},
      {"n_clusters nil", replaced("n_clusters", kNil), "invalid type: unit value, expected usize"},
      {"n_clusters an int 8", replaced("n_clusters", bytes({0xd0, 0x02})), "",
       with([](core::Micro& m) { m.n_clusters = 2; })},
      {"next_id a text", replaced("next_id", str("5")), "wrong msgpack marker FixStr(1)"},
      {"link2 a map", replaced("link2", map({})), "wrong msgpack marker FixMap(0)"},
      {"no clusters", record_bytes(with([](core::Micro& m) { m.mc.clear(); })), "",
       with([](core::Micro& m) { m.mc.clear(); })},
      {"mc a map", map({str("mc"), map({})}), "invalid type: map, expected a sequence"},
      {"empty map", map({}), "missing field `cfg`"},
      {"empty bin", bin(""), "invalid length 0, expected struct Micro with 11 elements"},
      {"a bin", bin("\x01\x02"), "invalid type: integer `1`, expected struct MicroCfg"},
      {"a float", f64(1.0), "invalid type: floating point `1.0`, expected struct Micro"},
      {"an extension", bytes({0xd4, 0x01, 0x00}), "invalid type: newtype struct, expected struct Micro"},
  });
  // Twelve elements: the eleven fields as written, one more.
  Result<std::string> twelve = codec::msgpack_bytes([&](codec::MsgpackWriter& w) {
    // The count is announced before the elements, so it has to equal what follows: eleven fields
    // from the loop and the closing nil. With fewer than 16 elements the header is the single byte
    // 9c, which the edit below relies on.
    w.begin_array(12);
    codec::for_each_field<core::Micro>([&](const auto& f) {
      // Each field is written in its own declared form, as the record writer would do it, so the
      // first eleven elements are valid and the extra one is the sole reason for the refusal.
      codec::write_value<typename std::remove_cvref_t<decltype(f)>::form>(w, base.*f.member);
    });
    w.null_value();
  });
  EXPECT_EQ(outcome<core::Micro>(*twelve), "array had incorrect length, expected 11");
  // The counterpart with the right length: the header goes from 9c to 9b, twelve to eleven, and
  // the nil, one byte long, is dropped. It has to read as the same record as the map form in
  // `all`.
  std::string eleven = *twelve;
  eleven[0] = static_cast<char>(0x9b);
  eleven.pop_back();
  EXPECT_EQ(outcome<core::Micro>(eleven), hex(all));
}

// The saved model's envelope picks these three by name or by index.
TEST(ReadClassStates, ModelStateArms) {
  const core::EwClass ec = ew_class();
  // Left at their defaults: these rows check which arm is chosen, and the contents just have to
  // read.
  core::SeqTest st;
  core::Micro mi;
  struct Case {
    std::string in;
    // The position of the alternative held by the ModelState variant.
    std::size_t index;
  };
  // Name and number have to lead to the same alternative: Micro 12, EwClass 13, SeqTest 14. The
  // number in the input is also the variant's position, so putting a new alternative ahead of
  // these would make input that names them by number select a different state.
  for (const Case& c : {Case{map({str("EwClass"), record_bytes(ec)}), 13}, Case{map({uint(13), record_bytes(ec)}), 13},
                        Case{map({str("SeqTest"), record_bytes(st)}), 14}, Case{map({uint(14), record_bytes(st)}), 14},
                        Case{map({str("Micro"), record_bytes(mi)}), 12}, Case{map({uint(12), record_bytes(mi)}), 12}}) {
    // The first eight bytes hold the map header and the start of the key, which is enough to tell
    // the failing case without printing the whole record.
    SCOPED_TRACE(hex(c.in.substr(0, 8)));
    Result<ModelState> r = codec::form_from_msgpack<ModelStateForm>(span_of(c.in));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->index(), c.index);
  }
  // A named string, since span_of only borrows its bytes. The message expected below is that of
  // the inner record, passed up without the name of the arm.
  const std::string bad_in = map({str("SeqTest"), map({})});
  Result<ModelState> bad = codec::form_from_msgpack<ModelStateForm>(span_of(bad_in));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "missing field `cfg`");
}


// ---- specs in the state file -------------------------------------------------

using spec::Spec;
using SpecList = codec::form::Vec<codec::form::Record<Spec>>;

// Expected specs come from JSON text through read_one_spec, so a row compares the MessagePack
// reader with a second route to the same spec rather than with itself.
Spec spec_of(const std::string& text) { return spec::read_one_spec(json_of(text)); }

// Encoded pieces shared by the rows below. They carry no outer map header, so a row can join them
// in another order, leave one out or follow them with something malformed.
const std::string kName = str("name");
const std::string kModel = str("model");
const std::string kFeatures = str("features");
const std::string kRls = map({str("type"), str("rls")});
const std::string kA = arr({str("a")});

// name, model and features of the spec `s` (rls over a).
std::string base_entries(std::initializer_list<std::string> more) {
  // Gives entries without a header; the caller states the count through spec_map. One extra key
  // and value make four entries, and two extra pairs make five.
  std::string out = kName + str("s") + kModel + kRls + kFeatures + kA;
  for (const std::string& x : more) out += x;
  return out;
}
// n is written as given and not checked against the entries. The row that ends inside uses this:
// it announces four entries and stops after the key of the fourth.
std::string spec_map(std::size_t n, const std::string& entries) {
  return (n < 16 ? bytes({0x80 + static_cast<int>(n)}) : bytes({0xde, 0, static_cast<int>(n)})) + entries;
}
// The closing brace is left off so that further members can be appended. `more` is therefore
// either empty or starts with a comma, as in ",'lam':0.5".
const std::string kBaseJson = "{'name':'s','model':{'type':'rls'},'features':['a']";
Spec base_with(const std::string& more) { return spec_of(kBaseJson + more + "}"); }

// Built from the record's own key table, so the long messages follow when a field is added or
// renamed. The count 37 in the rows is written out and has to be changed by hand.
std::string spec_field_list() {
  return codec::expected_names(std::span<const std::string_view>(codec::field_keys<Spec>));
}

TEST(ReadSpecs, Record) {
  // The spec with just name, model and features given; most rows that read are compared with this
  // or with it plus one member.
  const Spec base = base_with("");
  // Every field in place, the model too as an array.
  const std::string exactly = *codec::msgpack_bytes(
      [&](codec::MsgpackWriter& w) { codec::write_value<codec::form::Record<Spec>>(w, base); },
      {.records_as_maps = false});
  // 37 elements need the three-byte header dc 00 25, so the low byte of the count is at index 2.
  // Setting it to 38 matches the nil appended here; without that edit the nil would be left over
  // behind a complete array.
  std::string many = exactly + kNil;
  many[2] = 38;
  // Unlike the states above, a spec refuses unknown keys, and does so before looking at the value,
  // so the malformed c1 after `nome` is not reached. In an array the length reported is the
  // position of the first required field not given: name is 0, model 1, features 3. Position 2 has
  // a default, so an array of two is reported as length 3, just like an array of three. A str key
  // has to be UTF-8 to be decoded at all, while a bin key is shown with a replacement character in
  // the message.
  check_rows<Spec>({
      {"name, model and features: the rest defaulted", spec_map(3, base_entries({})), "", base},
      {"without name, model and features", map({str("clock"), kNil}), "missing field `name`"},
      {"without model and features", map({kName, str("s")}), "missing field `model`"},
      {"without features", map({kName, str("s"), kModel, kRls}), "missing field `features`"},
      {"a key twice, nil first", spec_map(5, base_entries({str("clock"), kNil, str("clock"), str("t")})),
       "duplicate field `clock`"},
      {"unknown key before a malformed value", map({str("nome"), bytes({0xc1})}),
       "unknown field `nome`, expected " + spec_field_list()},
      {"a str key not UTF-8", map({bytes({0xa3, 'n', 0xff, 'm'}), kNil}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"a str key ending inside a character", map({bytes({0xa2, 'n', 0xe2}), kNil}),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"a bin key not UTF-8", map({bin("n\xffm"), kNil}),
       "unknown field `n\xef\xbf\xbdm`, expected " + spec_field_list()},
      {"key 3 is features", map({kName, str("s"), kModel, kRls, uint(3), kA}), "", base},
      {"key 37", map({uint(37), kNil}), "invalid value: integer `37`, expected field index 0 <= i < 37"},
      {"key 3 as an int 8", map({bytes({0xd0, 0x03}), kA}), "invalid type: integer `3`, expected field identifier"},
      {"a bin key", spec_map(4, base_entries({bin("lam"), f64(0.5)})), "", base_with(",'lam':0.5")},
      {"a float key", map({f64(1.0), kNil}), "invalid type: floating point `1.0`, expected field identifier"},
      {"array of 0", arr({}), "invalid length 0, expected struct Spec with 37 elements"},
      {"array of 1", arr({str("s")}), "invalid length 1, expected struct Spec with 37 elements"},
      {"array of 2", arr({str("s"), kRls}), "invalid length 3, expected struct Spec with 37 elements"},
      {"array of 3", arr({str("s"), kRls, arr({})}), "invalid length 3, expected struct Spec with 37 elements"},
      {"array of 4", arr({str("s"), kRls, arr({}), kA}), "", base},
      {"array of 6, clock given", arr({str("s"), kRls, arr({}), kA, bytes({0xc2}), str("t")}), "",
       base_with(",'add_intercept':false,'clock':'t'")},
      {"array of 37", exactly, "", base},
      {"array of 38", many, "array had incorrect length, expected 37"},
      {"coef_every nil", spec_map(4, base_entries({str("coef_every"), kNil})),
       "invalid type: unit value, expected u32"},
      {"coef_every 2^32", spec_map(4, base_entries({str("coef_every"), uint(std::uint64_t{1} << 32)})),
       "invalid value: integer `4294967296`, expected u32"},
      {"coef_every an int 8", spec_map(4, base_entries({str("coef_every"), bytes({0xd0, 5})})), "",
       base_with(",'coef_every':5")},
      {"lam a text", spec_map(4, base_entries({str("lam"), str("inf")})), "wrong msgpack marker FixStr(3)"},
      {"lam an integer", spec_map(4, base_entries({str("lam"), uint(1)})), "", base_with(",'lam':1")},
      {"lam a negative integer", spec_map(4, base_entries({str("lam"), bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe})})), "",
       base_with(",'lam':-2")},
      {"a bool as nil", spec_map(4, base_entries({str("emit_sigma"), kNil})),
       "invalid type: unit value, expected a boolean"},
      {"resid_quantiles with a text", spec_map(4, base_entries({str("resid_quantiles"), arr({str("nan")})})),
       "wrong msgpack marker FixStr(3)"},
      {"resid_autocorr_lag -1", spec_map(4, base_entries({str("resid_autocorr_lag"), bytes({0xff})})),
       "invalid value: integer `-1`, expected u64"},
      {"name as a bin", map({kName, bin("s"), kModel, kRls, kFeatures, kA}), "", base},
      {"name as a bin not UTF-8", map({kName, bin("\xff")}), "invalid value: byte array, expected a string"},
      {"name as a str not UTF-8", map({kName, bytes({0xa1, 0xff})}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"name as an integer", map({kName, uint(1)}), "invalid type: integer `1`, expected a string"},
      {"features as a map", map({kFeatures, map({})}), "invalid type: map, expected a sequence"},
      {"a spec given as a text", str("s"), "invalid type: string \"s\", expected struct Spec"},
      {"an empty bin", bin(""), "invalid length 0, expected struct Spec with 37 elements"},
      {"a bin", bin("\x07"), "invalid type: integer `7`, expected a string"},
      {"ends inside", spec_map(4, base_entries({str("lam")})), "IO error while reading marker: failed to fill whole buffer"},
  });
}

// The counterpart of outcome for a value that is described by a form and is not a record in
// itself: a list of specs, a model or a list of targets. The result is again the rewritten bytes
// or the message.
template <class Form>
std::string form_outcome(const std::string& in) {
  Result<typename Form::type> r = codec::form_from_msgpack<Form>(span_of(in));
  if (!r.ok()) return r.error().message;
  return hex(*codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<Form>(w, *r); }));
}

TEST(ReadSpecs, List) {
  const std::string one = spec_map(3, base_entries({}));
  // The input has three entries, but the writer puts down the whole record, so the expected text
  // of an element is longer than what was read.
  const std::string one_hex = hex(*codec::record_to_msgpack(base_with("")));
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // the list written back, or the message
  };
  // 92 is the header of a two-element array and 90 that of an empty one. The last row announces
  // 2147483647 elements and holds one: it has to end with the input running out at the second
  // element, not with an attempt to make room for the announced count.
  for (const Case& c : std::initializer_list<Case>{
           {"two specs", arr({one, one}), "92 " + one_hex + " " + one_hex},
           {"an empty bin", bin(""), "90"},
           {"a bin", bin("\x01"), "invalid type: integer `1`, expected struct Spec"},
           {"a map", map({}), "invalid type: map, expected a sequence"},
           {"nil", kNil, "invalid type: unit value, expected a sequence"},
           {"an element nil", arr({kNil}), "invalid type: unit value, expected struct Spec"},
           {"an element a number", arr({uint(4)}), "invalid type: integer `4`, expected struct Spec"},
           {"a great many announced", bytes({0xdd, 0x7f, 0xff, 0xff, 0xff}) + one,
            "IO error while reading marker: failed to fill whole buffer"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(form_outcome<SpecList>(c.in), c.out);
  }
}


// The model: one map tagged by "type" (anywhere in it), or an array whose
// first element names the kind.
spec::ModelKind model_of(const std::string& json_model) {
  // A model is read as part of a small spec, because read_one_spec takes whole specs; name and
  // features are there to satisfy its required fields.
  return spec_of("{'name':'s','features':['a'],'model':" + json_model + "}").model;
}
// The expected bytes of a model in the writer's full form, with options left at their defaults
// included where the writer puts them down.
std::string model_hex(const std::string& json_model) {
  const spec::ModelKind m = model_of(json_model);
  return hex(*codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, m); }));
}

std::string kinds_list() {
  // Written out by hand so that the order is checked too: the position of a word is its index in
  // the file. rls is the eleventh word, hence index 10 in the rows below, and with 21 words the
  // first index refused is 21.
  static constexpr std::string_view kWords[] = {
      "ew_ridge", "lasso", "kalman", "huber", "quantile", "ftrl", "ew_cov", "sgd", "pa", "holt", "rls",
      "kmeans", "micro", "ew_class", "seqtest", "marginal", "deco", "rcov", "hmm", "corrchange", "bocpd"};
  return codec::expected_names(std::span<const std::string_view>(kWords));
}

TEST(ReadSpecs, ModelKind) {
  const std::string type = str("type");
  const std::string rls = str("rls");
  const std::string half = f64(0.5);
  // What the accepted rows with a ridge of 0.5 have to produce, whatever the order of entries or
  // the way the kind was named.
  const std::string rls_half = model_hex("{'type':'rls','ridge':0.5}");
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // the model written back, or the message
  };
  // The tag may come last, so entries before it are read through first; a malformed one there is
  // reported ahead of an unknown kind, while after the tag the unknown kind is reported first.
  // Option positions do not count the tag: 0 is ridge and 1 is coef_prior, so 2 is refused. A
  // second `type` fails on its key, before the malformed value behind it. A `type` key inside an
  // option's own map belongs to that option, which is why window_budget complains about its
  // variants.
  for (const Case& c : std::initializer_list<Case>{
           {"type first", map({type, rls, str("ridge"), half}), rls_half},
           {"type last", map({str("ridge"), half, type, rls}), rls_half},
           {"array", arr({rls, half}), rls_half},
           {"array of the name alone", arr({rls}), model_hex("{'type':'rls'}")},
           {"kind by index", map({type, uint(10), str("ridge"), half}), rls_half},
           {"tag key and name as bins", map({bin("type"), bin("rls"), bin("ridge"), half}), rls_half},
           {"option by position", map({type, rls, uint(0), half}), rls_half},
           {"options in any order", map({str("coef_prior"), kNil, type, rls, uint(0), half}), rls_half},
           {"a nested type key stays the option's",
            map({type, str("ew_ridge"), str("window_budget"), map({type, uint(1)})}),
            "unknown variant `type`, expected `thin` or `refuse`"},
           {"Type only", map({str("Type"), rls}), "missing field `type`"},
           {"Type beside type", map({type, rls, str("Type"), half}),
            "unknown field `Type`, expected `ridge` or `coef_prior`"},
           {"empty map", map({}), "missing field `type`"},
           {"empty array", arr({}), "missing field `type`"},
           {"type twice, the same kind", map({type, rls, type, bytes({0xc1})}), "duplicate field `type`"},
           {"index 21", map({type, bytes({0xcc, 21})}), "invalid value: integer `21`, expected variant index 0 <= i < 21"},
           {"index as an int 8", map({type, bytes({0xd0, 3})}), "invalid type: integer `3`, expected variant identifier"},
           {"tag nil", map({type, kNil}), "invalid type: unit value, expected variant identifier"},
           {"tag a float", map({type, half}), "invalid type: floating point `0.5`, expected variant identifier"},
           {"tag a list", map({type, arr({rls})}), "invalid type: sequence, expected variant identifier"},
           {"tag a map", map({type, map({rls, kNil})}), "invalid type: map, expected variant identifier"},
           {"array's tag a list", arr({arr({}), half}), "invalid type: sequence, expected variant identifier"},
           {"kind in capitals", map({type, str("RLS")}), "unknown variant `RLS`, expected " + kinds_list()},
           {"kind as bytes not UTF-8", map({type, bin("rl\xff")}), "unknown variant `rl\xef\xbf\xbd`, expected " + kinds_list()},
           {"kind as a str not UTF-8", map({type, bytes({0xa3, 'r', 'l', 0xff})}),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
           {"unknown kind before a malformed entry", map({type, str("nope"), str("x"), bytes({0xc1})}),
            "unknown variant `nope`, expected " + kinds_list()},
           {"a malformed entry before the tag", map({str("x"), bytes({0xc1}), type, str("nope")}),
            "wrong msgpack marker Reserved"},
           {"option position 2", map({type, rls, uint(2), half}),
            "invalid value: integer `2`, expected field index 0 <= i < 2"},
           {"option key signed", map({type, rls, bytes({0xd0, 0}), half}),
            "invalid type: integer `0`, expected field identifier"},
           {"option key a map", map({type, rls, map({}), half}), "invalid type: map, expected field identifier"},
           {"an option twice", map({type, rls, uint(0), half, str("ridge"), half}), "duplicate field `ridge`"},
           {"an unknown option", map({type, rls, str("alpha"), half}),
            "unknown field `alpha`, expected `ridge` or `coef_prior`"},
           {"a required option missing", map({type, str("kmeans")}), "missing field `k`"},
           {"nil", kNil, "invalid type: unit value, expected internally tagged enum ModelKind"},
           {"a text", rls, "invalid type: string \"rls\", expected internally tagged enum ModelKind"},
           {"a bin", bin("rls"), "invalid type: byte array, expected internally tagged enum ModelKind"},
           {"ends inside", bytes({0x82}) + type + rls + str("ridge"), "IO error while reading marker: failed to fill whole buffer"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(c.in), c.out);
  }
  // Nesting inside an option counts against the state file's budget.
  std::string deep = bytes({0x82}) + type + rls + str("coef_prior");
  // Copied before the loops, so both inputs start from the same prefix and differ by exactly one
  // level of nesting.
  std::string deeper = deep;
  // Each 91 opens an array of one element. The model's map is one level and the 1022 arrays make
  // 1023, which still gets as far as the type error. One array more, 1024 levels, gives the depth
  // error instead, even though the option's type is already wrong further out.
  for (int k = 0; k < 1022; ++k) deep += bytes({0x91});
  deep += kNil;
  for (int k = 0; k < 1023; ++k) deeper += bytes({0x91});
  deeper += kNil;
  EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(deep), "invalid type: sequence, expected f64");
  EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(deeper), "depth limit exceeded");
  // A list or map as the tag spends a level before it is refused.
  for (const auto& [tag, found] : {std::pair{arr({}), "sequence"}, std::pair{map({}), "map"}}) {
    const std::string in = map({type, tag});
    // Builds a reader with a chosen budget. read_model_kind_msgpack reports a failure by throwing,
    // so the message is caught here to compare it like the others.
    auto read_with = [&](std::uint16_t budget) {
      codec::MsgpackReader r(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()),
                             budget);
      try {
        spec::read_model_kind_msgpack(r);
        return std::string("read");
      } catch (const codec::ReadError& e) {
        return e.message;
      }
    };
    // The map takes one level and the tag's list or map another, and the budget has to be larger
    // than the depth reached: 2 is used up on entering the tag, while 3 leaves enough to get to
    // the message about its type.
    EXPECT_EQ(read_with(2), "depth limit exceeded");
    EXPECT_EQ(read_with(3), fmt::format("invalid type: {}, expected variant identifier", found));
  }
}


// The number-or-text values of a spec, read from the state file.
TEST(ReadSpecs, ValueForms) {
  // The three basic entries and one more, so the announced count is four. One call sets one field,
  // and what a row shows depends on that field alone.
  auto one = [](std::string key, std::string value) { return spec_map(4, base_entries({str(key), value})); };
  // The message is taken from the duration parser itself, with the blank kept in the text. The
  // rows thus check that the text arrives there untrimmed and that its message is passed on,
  // without fixing its wording here.
  const std::string bad_duration = spec::read_duration_text(" inf").error().message;
  const std::string reset_duration = spec::read_duration_text("Reset").error().message;
  // Negating the NaN sets its sign bit. A spec number is compared with the text 'nan' and the sign
  // is expected to be dropped, in contrast to n_eff in the classifier state, which keeps its bits.
  std::string neg_nan = f64(-std::numeric_limits<double>::quiet_NaN());
  // inf and nan are accepted in any of the letter cases tried, but "+nan" is refused. Blanks are
  // allowed around 10m and not around inf. The largest unsigned integer, 18446744073709551615, has
  // no exact double and becomes 18446744073709551616. Bytes are refused for numbers, spans and
  // gaps, yet accepted for on_clock_reset, where they are a variant's name. Its index 0 equals the
  // spec without the member, since `error` is the default; in map form the value has to be nil and
  // there has to be exactly one entry.
  check_rows<Spec>({
      {"INF", one("halflife", str("INF")), "", base_with(",'halflife':'inf'")},
      {"+INFINITY", one("max_dclock", str("+INFINITY")), "", base_with(",'max_dclock':'inf'")},
      {"-Inf", one("min_settled_frac", str("-Inf")), "", base_with(",'min_settled_frac':'-inf'")},
      {"NaN", one("average_eta", str("NaN")), "", base_with(",'average_eta':'nan'")},
      {"a NaN with its sign bit", one("average_eta", neg_nan), "", base_with(",'average_eta':'nan'")},
      {"negative zero", one("average_eta", f64(-0.0)), "", base_with(",'average_eta':-0.0")},
      {"a float +inf", one("session_gap", f64(std::numeric_limits<double>::infinity())), "",
       base_with(",'session_gap':'inf'")},
      {"+nan", one("min_settled_frac", str("+nan")),
       "invalid value: string \"+nan\", expected a number or \"inf\"/\"-inf\""},
      {"a span with blanks around inf", one("max_dclock", str(" inf")), bad_duration},
      {"a gap with blanks around inf", one("session_gap", str(" inf")), bad_duration + ", or the word \"reset\""},
      {"a duration with blanks", one("label_delay", str(" 10m ")), "", base_with(",'label_delay':'10m'")},
      {"an int 64 of 3", one("max_dclock", bytes({0xd3, 0, 0, 0, 0, 0, 0, 0, 3})), "", base_with(",'max_dclock':3")},
      {"the largest uint 64", one("max_dclock", bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})), "",
       base_with(",'max_dclock':18446744073709551616.0")},
      {"an empty span list", one("halflife", arr({})), "", base_with(",'halflife':[]")},
      {"a span list of one", one("halflife", arr({str("10m")})), "", base_with(",'halflife':['10m']")},
      {"a list in a span list", one("halflife", arr({arr({})})),
       "invalid type: sequence, expected a number of clock units (\"inf\" allowed) or a duration such as \"10m\""},
      {"a span list as a bin", one("halflife", bin("\x01")),
       "invalid type: byte array, expected a number of clock units, a duration such as \"10m\", or a list of them "
       "(\"inf\" allowed)"},
      {"a span list as true", one("halflife", bytes({0xc3})),
       "invalid type: boolean `true`, expected a number of clock units, a duration such as \"10m\", or a list of "
       "them (\"inf\" allowed)"},
      {"a span as a bin", one("max_dclock", bin("")),
       "invalid type: byte array, expected a number of clock units (\"inf\" allowed) or a duration such as \"10m\""},
      {"a number as a bin", one("average_eta", bin("\x01")),
       "invalid type: byte array, expected a number or \"inf\"/\"-inf\""},
      {"an empty number list", one("min_periods", arr({})), "", base_with(",'min_periods':[]")},
      {"a number list text", one("min_periods", str("x")),
       "invalid value: string \"x\", expected a number or a list of numbers (\"inf\" allowed)"},
      {"a text in a number list", one("min_periods", arr({str("x")})),
       "invalid value: string \"x\", expected a number or \"inf\"/\"-inf\""},
      {"a number list as a bin", one("min_periods", bin("\x01")),
       "invalid type: byte array, expected a number or a list of numbers (\"inf\" allowed)"},
      {"a gap as a bin", one("session_gap", bin("reset")),
       "invalid type: byte array, expected a gap in clock units (\"inf\" for never), a duration such as "
       "\"10m\", or the word \"reset\""},
      {"reset", one("session_gap", str("reset")), "", base_with(",'session_gap':'reset'")},
      {"Reset", one("session_gap", str("Reset")), reset_duration + ", or the word \"reset\""},
      {"a gap as true", one("session_gap", bytes({0xc3})),
       "invalid type: boolean `true`, expected a gap in clock units (\"inf\" for never), a duration such as "
       "\"10m\", or the word \"reset\""},
      {"on_clock_reset 1", one("on_clock_reset", uint(1)), "", base_with(",'on_clock_reset':'reset_state'")},
      {"on_clock_reset as bytes", one("on_clock_reset", bin("reset_state")), "",
       base_with(",'on_clock_reset':'reset_state'")},
      {"on_clock_reset as a map", one("on_clock_reset", map({str("reset_state"), kNil})), "",
       base_with(",'on_clock_reset':'reset_state'")},
      {"on_clock_reset as a map by index", one("on_clock_reset", map({uint(0), kNil})), "", base_with("")},
      {"on_clock_reset 2", one("on_clock_reset", bytes({0xcc, 2})),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"on_clock_reset an int 8", one("on_clock_reset", bytes({0xd0, 1})),
       "invalid type: integer `1`, expected variant identifier"},
      {"on_clock_reset nil", one("on_clock_reset", kNil), "invalid type: unit value, expected variant identifier"},
      {"on_clock_reset Error", one("on_clock_reset", str("Error")),
       "unknown variant `Error`, expected `error` or `reset_state`"},
      {"on_clock_reset a map to a value", one("on_clock_reset", map({str("error"), uint(1)})),
       "invalid type: integer `1`, expected unit"},
      {"on_clock_reset a map of two", one("on_clock_reset", map({str("error"), kNil, str("error"), kNil})),
       "array had incorrect length, expected 2"},
      {"on_clock_reset an empty map", one("on_clock_reset", map({})), "array had incorrect length, expected 0"},
  });
}

// Targets: every element read, then the targets' rules in list order.
TEST(ReadSpecs, Targets) {
  // Reads the targets as part of a complete JSON spec and writes just that list, so the expected
  // bytes have passed the same rules for targets by another route.
  auto targets_hex = [](const std::string& json_targets) {
    const std::vector<spec::Target> t = spec_of(kBaseJson + ",'targets':" + json_targets + "}").targets;
    return hex(*codec::msgpack_bytes([&](codec::MsgpackWriter& w) { spec::form::TargetListForm::write(w, t); }));
  };
  const std::string col = str("column");
  const std::string rel = str("relative");
  const std::string rel_to = str("relative_to");
  // The common end of the messages for an element that is neither a text nor a map; the rows put
  // the type that was found in front of it.
  const std::string expect_target =
      ", expected a column name, or a table with `column` and optionally `relative_to`, `relative` and `name`";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Reading and checking are two passes: the integer 5 in second place is reported although the
  // first target already has an empty column. After that the first failing target is named, and
  // within a target the rule on `relative` comes before the one on an empty column. Key 0 is
  // column and key 3 is name, so 4 is refused. For `relative`, index 1 is ratio; when relative_to
  // is given alone it means difference. A nil name is the same as no name.
  for (const Case& c : std::initializer_list<Case>{
           {"empty", arr({}), "90"},
           {"an empty bin", bin(""), "90"},
           {"a bin", bin("\x01"), "invalid type: integer `1`" + expect_target},
           {"a map", map({}), "invalid type: map, expected a sequence"},
           {"bare and as a table", arr({str("y"), map({col, str("y")})}), targets_hex("['y','y']")},
           {"a bare empty text", arr({str("")}), targets_hex("['']")},
           {"a name of its own", arr({map({col, str("y"), str("name"), str("n")})}),
            targets_hex("[{'column':'y','name':'n'}]")},
           {"a name nil", arr({map({col, str("y"), str("name"), kNil})}), targets_hex("['y']")},
           {"name before column", arr({map({str("name"), str("n"), col, str("y")})}),
            targets_hex("[{'column':'y','name':'n'}]")},
           {"relative_to without relative", arr({map({col, str("y"), rel_to, str("x")})}),
            targets_hex("[{'column':'y','relative_to':'x','relative':'difference'}]")},
           {"relative by index, as bytes and as a map",
            arr({map({col, str("a"), rel_to, str("x"), rel, uint(1)}),
                 map({col, str("b"), rel_to, str("x"), rel, bin("log_ratio")}),
                 map({col, str("c"), rel_to, str("x"), rel, map({str("ratio"), kNil})})}),
            targets_hex("[{'column':'a','relative_to':'x','relative':'ratio'},"
                        "{'column':'b','relative_to':'x','relative':'log_ratio'},"
                        "{'column':'c','relative_to':'x','relative':'ratio'}]")},
           {"keys 0 and 3", arr({map({uint(0), str("y"), uint(3), str("n")})}),
            targets_hex("[{'column':'y','name':'n'}]")},
           {"column as bytes", arr({map({col, bin("y")})}), targets_hex("['y']")},
           {"relative without relative_to, column empty", arr({map({col, str(""), rel, str("ratio")})}),
            "target \"\": relative needs relative_to, the column of the same row the target is taken against"},
           {"an empty column", arr({map({col, str("")})}), "target \"\": column must not be empty"},
           {"an empty name", arr({map({col, str("y"), str("name"), str("")})}), "target \"y\": name must not be empty"},
           {"a late malformed element first", arr({map({col, str("")}), uint(5)}), "invalid type: integer `5`" + expect_target},
           {"the first failing target", arr({map({col, str("y"), rel_to, str("")}), map({col, str("")})}),
            "target \"y\": relative_to must not be empty"},
           {"Column", arr({map({str("Column"), str("y")})}),
            "unknown field `Column`, expected one of `column`, `relative_to`, `relative`, `name`"},
           {"a str key not UTF-8", arr({map({bytes({0xa3, 'z', 0xff, 'z'}), str("y")})}),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
           {"a bin key not UTF-8", arr({map({bin("z\xffz"), str("y")})}),
            "unknown field `z\xef\xbf\xbdz`, expected one of `column`, `relative_to`, `relative`, `name`"},
           {"key 4", arr({map({uint(4), str("y")})}), "invalid value: integer `4`, expected field index 0 <= i < 4"},
           {"a signed key", arr({map({bytes({0xd0, 0}), str("y")})}), "invalid type: integer `0`, expected field identifier"},
           {"a key twice", arr({map({col, str("y"), uint(0), bytes({0xc1})})}), "duplicate field `column`"},
           {"no column", arr({map({str("name"), str("n")})}), "missing field `column`"},
           {"column nil", arr({map({col, kNil})}), "invalid type: unit value, expected a string"},
           {"column bytes not UTF-8", arr({map({col, bin("\xff")})}), "invalid value: byte array, expected a string"},
           {"relative 3", arr({map({col, str("y"), rel, uint(3)})}),
            "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           {"relative Ratio", arr({map({col, str("y"), rel, str("Ratio")})}),
            "unknown variant `Ratio`, expected one of `difference`, `ratio`, `log_ratio`"},
           {"an element nil", arr({kNil}), "invalid type: unit value" + expect_target},
           {"an element a bin", arr({bin("y")}), "invalid type: byte array" + expect_target},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(form_outcome<spec::form::TargetListForm>(c.in), c.out);
  }
}


// What the writer puts down for a model, which the reader above takes back.
TEST(ReadSpecs, ModelKindWritten) {
  // A case may leave `msgpack` or `json` empty, which skips that comparison; the sgd case leaves
  // out both and is there for the round trip alone.
  struct Case {
    const char* model;  // spec JSON
    std::string msgpack;  // the bytes, or their start where `prefix`
    bool prefix;
    const char* json;  // compact JSON, or empty
  };
  // coef_prior was not given and is still written, as nil. An option at its default is thus not
  // dropped in general, and the expected bytes have to include it.
  const std::string rls = map({str("type"), str("rls"), str("ridge"), f64(0.5), str("coef_prior"), kNil});
  // `bins` is the exception here: unset, it is left out, so the map has four entries. With bins
  // set to 4 the header becomes 85, five entries, and bins stands right after the tag.
  const std::string marginal =
      map({str("type"), str("marginal"), str("window"), kNil, str("window_every"), kNil, str("window_budget"), kNil});
  // The header bytes pin the number of entries. holt has three and gains a fourth, `trend`, when
  // that is false. ew_ridge has fifteen, the most a one-byte map header can hold, and corrchange
  // has sixteen, so it takes the three-byte header de 00 10. The prefix cases check the header and
  // the first entries and leave the remaining options open.
  for (const Case& c : std::initializer_list<Case>{
           {"{'type':'rls','ridge':0.5}", rls, false, "{\"type\":\"rls\",\"ridge\":0.5,\"coef_prior\":null}"},
           {"{'type':'marginal'}", marginal, false,
            "{\"type\":\"marginal\",\"window\":null,\"window_every\":null,\"window_budget\":null}"},
           {"{'type':'marginal','bins':4}", bytes({0x85}) + str("type") + str("marginal") + str("bins") + uint(4), true, ""},
           {"{'type':'holt'}", bytes({0x83}) + str("type") + str("holt"), true, ""},
           {"{'type':'holt','trend':false}",
            map({str("type"), str("holt"), str("level_halflife"), kNil, str("trend_halflife"), kNil, str("trend"),
                 bytes({0xc2})}),
            false, "{\"type\":\"holt\",\"level_halflife\":null,\"trend_halflife\":null,\"trend\":false}"},
           {"{'type':'corrchange'}", bytes({0xde, 0x00, 0x10}) + str("type") + str("corrchange") + str("kind") + kNil,
            true, ""},
           {"{'type':'ew_ridge'}", bytes({0x8f}) + str("type") + str("ew_ridge") + str("ridge") + kNil, true, ""},
           {"{'type':'sgd','clip_gradient':'inf'}", "", false, ""},
           {"{'type':'lasso','lasso_path':[]}",
            bytes({0x8c}) + str("type") + str("lasso") + str("lasso_path") + bytes({0x90}), true, ""},
       }) {
    SCOPED_TRACE(c.model);
    const spec::ModelKind m = model_of(c.model);
    const std::string written =
        *codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, m); });
    // With `prefix` set the written bytes are cut to the length of the expectation. A writer that
    // gave fewer bytes would still fail, since substr then returns the shorter text.
    if (!c.msgpack.empty()) {
      EXPECT_EQ(hex(c.prefix ? written.substr(0, c.msgpack.size()) : written), hex(c.msgpack));
    }
    // Tests the first character, because `json` is a plain C string and comparing it with "" would
    // compare pointers.
    if (*c.json != '\0') {
      std::string json;
      m.write_json(json);
      EXPECT_EQ(json, c.json);
    }
    // Whatever is written reads back to the same model.
    EXPECT_EQ(form_outcome<spec::form::ModelKindForm>(written), hex(written));
  }
  // Non-finite numbers: a spec number as its text, a plain number as its bits.
  const spec::ModelKind sgd = model_of("{'type':'sgd','clip_gradient':'inf'}");
  std::string sgd_json;
  sgd.write_json(sgd_json);
  // A search rather than a full comparison, so the other options of sgd can change without
  // touching this check.
  EXPECT_NE(sgd_json.find("\"clip_gradient\":\"inf\""), std::string::npos) << sgd_json;
  const std::string sgd_bytes =
      *codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, sgd); });
  // Key and value are searched for as one run of bytes, which proves that the text belongs to this
  // option and is not just somewhere in the record.
  EXPECT_NE(sgd_bytes.find(str("clip_gradient") + str("inf")), std::string::npos);
  spec::ModelKind ftrl = model_of("{'type':'ftrl'}");
  // Set on the options after reading, so the infinity reaches the writers without having to pass
  // through JSON. std::get throws if the model does not hold the ftrl options, which would fail
  // the test.
  std::get<spec::FtrlOptions>(ftrl.options).alpha = std::numeric_limits<double>::infinity();
  std::string ftrl_json;
  ftrl.write_json(ftrl_json);
  // JSON has no number for infinity, so the export puts down null and the value cannot be
  // recovered from it. The MessagePack check below shows that the state file does keep it.
  EXPECT_NE(ftrl_json.find("\"alpha\":null"), std::string::npos) << ftrl_json;
  const std::string ftrl_bytes =
      *codec::msgpack_bytes([&](codec::MsgpackWriter& w) { codec::write_value<spec::form::ModelKindForm>(w, ftrl); });
  EXPECT_NE(ftrl_bytes.find(str("alpha") + f64(std::numeric_limits<double>::infinity())), std::string::npos);
}


// The same records from the JSON export: the messages end with the line and
// column of the failure.
TEST(ReadSpecs, FromJson) {
  // A spec that reads is turned into MessagePack, so it can be compared with specs built in other
  // ways; a failure gives its message, position included.
  auto json_outcome = [](const std::string& text) {
    Result<Spec> r = codec::record_from_json<Spec>(json_of(text));
    if (!r.ok()) return r.error().message;
    return hex(*codec::record_to_msgpack(*r));
  };
  const std::string base_hex = hex(*codec::record_to_msgpack(base_with("")));
  // The 37 fields in order, each at its default.
  std::string all37 = "['s',{'type':'rls'},[],['a'],true,null,null,null,null,'error'";
  // The text above covers positions 0 to 9, and the loop adds the other 27, up to 36. The listed
  // positions default to false, 18 defaults to 0, and the rest to null. Inserting a field in the
  // middle shifts these numbers, and the list then has to be redone.
  for (int k = 10; k < 37; ++k) {
    const bool flag = k == 17 || k == 19 || k == 20 || k == 21 || k == 25 || k == 27 || k == 31 || k == 33;
    all37 += flag ? ",false" : k == 18 ? ",0" : ",null";
  }
  struct Case {
    const char* what;
    std::string text;
    std::string out;
  };
  // Columns count from 1 in the text as written. An unknown key is reported at its closing quote,
  // column 7 for 'nome', before the value is read; a list that is too short is reported at its
  // closing bracket, column 23. An unknown model kind carries the column of the model's closing
  // brace: 34, where 'RLS' itself ends at 33. Unlike in the state file, a variant cannot be given
  // by number here, so both on_clock_reset and relative refuse 1. A malformed target again comes
  // before the rule on an empty column.
  for (const Case& c : std::initializer_list<Case>{
           {"the map form", kBaseJson + "}", base_hex},
           {"an array of 4", "['s',{'type':'rls'},[],['a']]", base_hex},
           {"an array of 3", "['s',{'type':'rls'},[]]",
            "invalid length 3, expected struct Spec with 37 elements at line 1 column 23"},
           {"without name", "{'model':{'type':'rls'},'features':['a']}", "missing field `name` at line 1 column 41"},
           {"an unknown key", "{'nome':1}",
            "unknown field `nome`, expected " + spec_field_list() + " at line 1 column 7"},
           {"a key twice", "{'name':'s','name':'t'}", "duplicate field `name` at line 1 column 18"},
           {"lam as inf", kBaseJson + ",'lam':'inf'}",
            "invalid type: string \"inf\", expected f64 at line 1 column 63"},
           {"coef_every null", kBaseJson + ",'coef_every':null}",
            "invalid type: null, expected u32 at line 1 column 69"},
           {"the model tag a number", "{'name':'s','model':{'type':10},'features':['a']}",
            "invalid type: integer `10`, expected variant identifier at line 1 column 31"},
           {"the model without a tag", "{'name':'s','model':{},'features':['a']}",
            "missing field `type` at line 1 column 22"},
           {"the model in capitals", "{'name':'s','model':{'type':'RLS'},'features':['a']}",
            "unknown variant `RLS`, expected " + kinds_list() + " at line 1 column 34"},
           {"on_clock_reset Error", kBaseJson + ",'on_clock_reset':'Error'}",
            "unknown variant `Error`, expected `error` or `reset_state` at line 1 column 76"},
           {"on_clock_reset as a table", kBaseJson + ",'on_clock_reset':{'reset_state':null}}",
            hex(*codec::record_to_msgpack(base_with(",'on_clock_reset':'reset_state'")))},
           {"on_clock_reset a number", kBaseJson + ",'on_clock_reset':1}", "expected value at line 1 column 70"},
           {"relative a number", kBaseJson + ",'targets':[{'column':'y','relative_to':'x','relative':1}]}",
            "expected value at line 1 column 109"},
           {"an array of 37", all37 + "]", base_hex},
           {"a target's rule after the list", kBaseJson + ",'targets':[{'column':''},3]}",
            "invalid type: integer `3`, expected a column name, or a table with `column` and optionally "
            "`relative_to`, `relative` and `name` at line 1 column 79"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_outcome(c.text), c.out);
  }
}

}  // namespace
}  // namespace kestrune::bank
