// Reading back what the state file holds of the classifier, sequential-test
// and micro-cluster states, alone and as the saved model's arms: one table
// per record, each row an input and the exact outcome (the value read,
// written back, or the message).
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
#include "core/clusters/cluster_records.h"
#include "core/detectors/detector_records.h"
#include "core/learners/learner_records.h"
#include "state_bytes.h"

namespace kestrune::bank {
namespace {

using testing::hex;
using namespace testing::state_bytes;

// ---- the classifier, sequential-test and micro-cluster states --------------

core::EwClass ew_class() {
  core::EwClass m;
  m.cfg.n_features = 2;
  m.cfg.n_classes = 1;
  m.classes.resize(1);
  m.n_eff = 1.5;
  m.solve_failures = 2;
  return m;
}

TEST(ReadClassStates, EwClass) {
  const core::EwClass base = ew_class();
  const std::string cfg = record_bytes(base.cfg);
  const std::string classes = arr({record_bytes(base.classes[0])});
  auto with = [&](auto edit) {
    core::EwClass m = base;
    edit(m);
    return m;
  };
  core::EwClass windowed = base;
  windowed.win.emplace();
  windowed.win->clock = 4.0;
  windowed.win->snaps.window = 3.0;
  const std::string win = record_bytes(*windowed.win);
  const std::string nan_bits = f64(std::bit_cast<double>(std::uint64_t{0xfff8000000000123}));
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

TEST(ReadClassStates, SeqTest) {
  core::SeqTest base;
  base.cfg.n_targets = 1;
  base.n_pos = {2.0};
  base.n_neg = {1.0};
  base.log_e_pos = {0.5};
  base.log_e_neg = {-0.5};
  base.w_sum = 3.0;
  const std::string cfg = record_bytes(base.cfg);
  const std::string all = record_bytes(base);
  core::SeqTest empty_lists = base;
  empty_lists.n_pos.clear();
  empty_lists.n_neg.clear();
  empty_lists.log_e_pos.clear();
  empty_lists.log_e_neg.clear();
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
  core::Micro base;
  base.cfg.n_features = 1;
  base.mw = {1.0};
  base.eps2 = 0.25;
  base.mc.resize(1);
  base.mc[0].id = 4;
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
    const std::size_t at = b.find(str(key)) + key.size() + 1;
    const std::size_t len = static_cast<unsigned char>(b[at]) == 0xcb ? 9 : 1;
    b.replace(at, len, value);
    return b;
  };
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
      {"link2 a map", replaced("link2", map({})),
       "invalid type: map, expected a number, or \"inf\" / \"-inf\" / \"nan\""},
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
    w.begin_array(12);
    codec::for_each_field<core::Micro>([&](const auto& f) {
      codec::write_value<typename std::remove_cvref_t<decltype(f)>::form>(w, base.*f.member);
    });
    w.null_value();
  });
  EXPECT_EQ(outcome<core::Micro>(*twelve), "array had incorrect length, expected 11");
  std::string eleven = *twelve;
  eleven[0] = static_cast<char>(0x9b);
  eleven.pop_back();
  EXPECT_EQ(outcome<core::Micro>(eleven), hex(all));
}

// The saved model's envelope picks these three by name or by index.
TEST(ReadClassStates, ModelStateArms) {
  const core::EwClass ec = ew_class();
  core::SeqTest st;
  core::Micro mi;
  struct Case {
    std::string in;
    std::size_t index;
  };
  for (const Case& c : {Case{map({str("EwClass"), record_bytes(ec)}), 13}, Case{map({uint(13), record_bytes(ec)}), 13},
                        Case{map({str("SeqTest"), record_bytes(st)}), 14}, Case{map({uint(14), record_bytes(st)}), 14},
                        Case{map({str("Micro"), record_bytes(mi)}), 12}, Case{map({uint(12), record_bytes(mi)}), 12}}) {
    SCOPED_TRACE(hex(c.in.substr(0, 8)));
    Result<kinds::ModelState> r = codec::form_from_msgpack<kinds::ModelStateForm>(span_of(c.in));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->index(), c.index);
  }
  const std::string bad_in = map({str("SeqTest"), map({})});
  Result<kinds::ModelState> bad = codec::form_from_msgpack<kinds::ModelStateForm>(span_of(bad_in));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "missing field `cfg`");
}

}  // namespace
}  // namespace kestrune::bank
