// A spec's model options as the state file holds them: the shared frame
// (map and sequence forms, key shapes, duplicates, required options, the
// value rules and their wording), then each kind's keys and particulars.
// Each row is the model value's bytes and what reading it gives: the model
// that a spec JSON text describes, or the exact failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_reader.h"
#include "codec/record_reader.h"
#include "spec/spec_record.h"

namespace kestrune::spec {
namespace {

// MessagePack bytes by hand.
struct B {
  // The encoded bytes so far. Each method appends here and returns the object, so a chain reads in
  // wire order. No method checks that a map or array gets as many items as its header announced,
  // so the caller must keep the count in step with the calls that follow.
  std::string s;
  // Takes ints so that tags such as 0x80 | n can be listed without a narrowing error; only the low
  // eight bits of each value are kept.
  B& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return *this;
  }
  // Appends the low n bytes of v, highest first, as MessagePack stores its multi-byte numbers.
  // be(16, 2) gives 00 10. n must be at most 8, or the shift would pass the width of v.
  B& be(std::uint64_t v, int n) {
    for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
    return *this;
  }
  // Writes the one-byte string header, which has five bits for the length, so t must be at most 31
  // bytes. At 32 the length bit falls on one already set in 0xa0 and the header would announce an
  // empty string. The bytes of t go in unchecked, which lets a row build a string that is not
  // UTF-8.
  B& str(std::string_view t) {
    s.push_back(static_cast<char>(0xa0 | t.size()));
    s += t;
    return *this;
  }
  // Writes the binary form with a single length byte, so t must be at most 255 bytes.
  B& bin(std::string_view t) {
    raw({0xc4, static_cast<int>(t.size())});
    s += t;
    return *this;
  }
  // Copies the bit pattern instead of converting the value, so infinities and NaN reach the bytes
  // unchanged. f64(1) gives cb 3f f0 and then six zero bytes.
  B& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return raw({0xcb}).be(bits, 8);
  }
  // The value is its own tag here, so v must lie in 0 to 127; a larger one would be read as some
  // other type.
  B& u(int v) { return raw({v}); }           // positive fixint
  // This and the other sized writers keep their width even for small values: u8(0) is cc 00, not
  // 00. The rows depend on that, because the reader treats the same number differently by its
  // stored width.
  B& u8(int v) { return raw({0xcc, v}); }
  B& u16(int v) { return raw({0xcd}).be(static_cast<std::uint64_t>(v), 2); }
  B& u64(std::uint64_t v) { return raw({0xcf}).be(v, 8); }
  // The mask keeps the two's complement byte, so -1 becomes ff and 20 becomes 14 in hex.
  B& i8(int v) { return raw({0xd0, v & 0xff}); }
  B& i64(std::int64_t v) { return raw({0xd3}).be(static_cast<std::uint64_t>(v), 8); }
  B& t() { return raw({0xc3}); }
  B& f() { return raw({0xc2}); }
  B& nil() { return raw({0xc0}); }
  // The entry count has four bits, so n must be at most 15. M adds one for the tag, which leaves
  // room for 14 options. M("ew_ridge", 1) thus starts 82, a4 and "type", a8 and "ew_ridge", and
  // then needs one key and one value.
  B& map(int n) { return raw({0x80 | n}); }
  // Up to 15 elements fit in the tag; from 16 on a two-byte count follows it. A("ew_ridge", 15)
  // crosses that line, since the kind's word makes 16 elements, and starts dc 00 10.
  B& arr(int n) { return n < 16 ? raw({0x90 | n}) : raw({0xdc}).be(static_cast<std::uint64_t>(n), 2); }
  B& nils(int n) {
    for (int k = 0; k < n; ++k) nil();
    return *this;
  }
};

// A model map: "type" and the kind's word first, then `n` option entries.
B M(std::string_view kind, int n) { return B().map(n + 1).str("type").str(kind); }
// A model array: the kind's word, then `n` options.
B A(std::string_view kind, int n) { return B().arr(n + 1).str(kind); }

// Decodes a whole model value through the same form that the round-trip test writes with. The span
// only views the string's bytes, so the string has to live through the call; a temporary built in
// the argument does.
Result<ModelKind> read_model(const std::string& bytes) {
  return codec::form_from_msgpack<form::ModelKindForm>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds the expected side of a comparison from spec JSON, so that a row can state a model without
// spelling out its fields. The path passed in is a fresh, default one.
ModelKind from_json(std::string_view text) {
  json::Reader jr(text);
  return ModelKind::read_json(jr, codec::Path());
}

struct Row {
  // Shown in the failure trace, since the bytes themselves are hard to recognise.
  std::string name;
  std::string bytes;
  // A model in spec JSON ("{" or "[" first), or the exact failure.
  std::string want;
};

// Runs the rows in order. A failed ASSERT leaves this function at once, so the rows after it are
// not tried, whereas a failed EXPECT lets the loop go on.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<ModelKind> got = read_model(row.bytes);
    // The first character decides which outcome is wanted, so an expected failure message must not
    // begin with either bracket.
    if (row.want.starts_with("{") || row.want.starts_with("[")) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      std::string text;
      got->write_json(text);
      // Compares models, not text, so key order and spellings such as 1 and 1.0 in the JSON make
      // no difference. The written text serves only as the failure message.
      EXPECT_TRUE(*got == from_json(row.want)) << text;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, row.want);
    }
  }
}

// The 14 names in the order that integer keys and the sequence form count them: key 0 is `ridge`
// and key 13 is `window_budget`. The text is part of exact messages, so a new option changes this
// list, the limit of 14 in the rows below and the longest sequence row.
const std::string kRidgeKeys =
    "one of `ridge`, `feature_sets`, `standardize`, `ridge_decay`, `coef_prior`, `session_shrink`, `long_halflife`, "
    "`solve_every`, `max_rows_between_solves`, `gram_block_rows`, `target_gaps`, `window`, `window_every`, "
    "`window_budget`";

// Faults are reported in byte order: an unknown key ahead of a bad value wins, and the reverse
// holds too. A repeated key is refused before its value is looked at, as the row with an empty map
// for `ridge` shows, and a first value of nil still counts as given.
TEST(KindOptionsMsgpack, SharedFrame) {
  // Shared by the rows that reach the same model through a different key type or entry order.
  const std::string ridge1 = R"({"type":"ew_ridge","ridge":1.0})";
  // Near-identical rows mark separate reader paths. A bad byte in a bin key is replaced and the
  // key then reported as unknown, while in a str key it fails as invalid UTF-8. 4294967296 is
  // 2^32, one past the largest u32. In the 15-element row the first 14 values fit their options in
  // order, so only the extra nil is wrong, and the reported length leaves out the kind's word.
  check_rows({
      {"empty map", M("ew_ridge", 0).s, R"({"type":"ew_ridge"})"},
      {"empty sequence", A("ew_ridge", 0).s, R"({"type":"ew_ridge"})"},
      {"the tag last", B().map(2).str("ridge").f64(1).str("type").str("ew_ridge").s, ridge1},
      {"fixint key", M("ew_ridge", 1).u(0).f64(1).s, ridge1},
      {"uint 8 key", M("ew_ridge", 1).u8(0).f64(1).s, ridge1},
      {"uint 64 key", M("ew_ridge", 1).u64(0).f64(1).s, ridge1},
      {"uint 16 key", M("ew_ridge", 1).u16(0).f64(1).s, "invalid type: integer `0`, expected field identifier"},
      {"signed key", M("ew_ridge", 1).i8(0).f64(1).s, "invalid type: integer `0`, expected field identifier"},
      {"float key", M("ew_ridge", 1).f64(0).f64(1).s, "invalid type: floating point `0.0`, expected field identifier"},
      {"nil key", M("ew_ridge", 1).nil().f64(1).s, "invalid type: unit value, expected field identifier"},
      {"key past the options", M("ew_ridge", 1).u(14).f64(1).s,
       "invalid value: integer `14`, expected field index 0 <= i < 14"},
      {"bin key", M("ew_ridge", 1).bin("ridge").f64(1).s, ridge1},
      {"key in another case", M("ew_ridge", 1).str("Ridge").f64(1).s, "unknown field `Ridge`, expected " + kRidgeKeys},
      {"bin key not UTF-8", M("ew_ridge", 1).bin("r\xff").f64(1).s,
       "unknown field `r\xef\xbf\xbd`, expected " + kRidgeKeys},
      {"str key not UTF-8", M("ew_ridge", 1).str("r\xff").f64(1).s,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"unknown key before a bad value", M("ew_ridge", 2).str("nope").f64(1).str("standardize").nil().s,
       "unknown field `nope`, expected " + kRidgeKeys},
      {"bad value before an unknown key", M("ew_ridge", 2).str("standardize").nil().str("nope").f64(1).s,
       "invalid type: unit value, expected a boolean"},
      {"duplicate after nil", M("ew_ridge", 2).str("ridge").nil().str("ridge").f64(1).s, "duplicate field `ridge`"},
      {"duplicate by position", M("ew_ridge", 2).u(0).f64(1).str("ridge").f64(2).s, "duplicate field `ridge`"},
      {"duplicate with a bad value", M("ew_ridge", 2).bin("ridge").f64(1).u(0).map(0).s, "duplicate field `ridge`"},
      {"second tag", M("ew_ridge", 1).str("type").str("ew_ridge").s, "duplicate field `type`"},
      {"plain boolean nil", M("ew_ridge", 1).str("standardize").nil().s,
       "invalid type: unit value, expected a boolean"},
      {"plain boolean integer", M("ew_ridge", 1).str("ridge_decay").u(1).s,
       "invalid type: integer `1`, expected a boolean"},
      {"optional number from an integer", M("ew_ridge", 1).str("session_shrink").u(1).s,
       R"({"type":"ew_ridge","session_shrink":1.0})"},
      {"optional number from a signed integer", M("ew_ridge", 1).str("session_shrink").i64(-3).s,
       R"({"type":"ew_ridge","session_shrink":-3.0})"},
      {"optional number refuses a number word", M("ew_ridge", 1).str("session_shrink").str("inf").s,
       "invalid type: string \"inf\", expected f64"},
      {"count refuses a negative", M("ew_ridge", 1).str("window_every").i8(-1).s,
       "invalid value: integer `-1`, expected usize"},
      {"count from a non-negative signed integer", M("ew_ridge", 1).str("window_every").i8(20).s,
       R"({"type":"ew_ridge","window_every":20})"},
      {"count refuses a float", M("ew_ridge", 1).str("window_every").f64(2).s,
       "invalid type: floating point `2.0`, expected usize"},
      {"32-bit count past its range", M("ew_ridge", 1).str("max_rows_between_solves").u64(4294967296).s,
       "invalid value: integer `4294967296`, expected u32"},
      {"target_gaps nil", M("ew_ridge", 1).str("target_gaps").nil().s,
       "invalid type: unit value, expected string or map"},
      {"number rows refuse a number word", M("ew_ridge", 1).str("coef_prior").arr(1).arr(1).str("inf").s,
       "invalid type: string \"inf\", expected f64"},
      {"number rows nil inside", M("ew_ridge", 1).str("coef_prior").arr(1).arr(1).nil().s,
       "invalid type: unit value, expected f64"},
      {"number list words", M("ew_ridge", 1).str("ridge").arr(3).str("inf").str("-inf").f64(0.5).s,
       R"({"type":"ew_ridge","ridge":["inf","-inf",0.5]})"},
      {"three elements", A("ew_ridge", 3).f64(1).nil().t().s, R"({"type":"ew_ridge","ridge":1.0,"standardize":true})"},
      {"nil where a boolean stands", A("ew_ridge", 3).f64(1).nil().nil().s,
       "invalid type: unit value, expected a boolean"},
      {"fifteen elements", A("ew_ridge", 15).nil().nil().f().f().nils(6).str("own_rows").nils(4).s,
       "invalid length 15, expected 14 elements in sequence"},
      {"neither map nor array", B().u(5).s, "invalid type: integer `5`, expected internally tagged enum ModelKind"},
  });
}

// Takes each model from JSON to bytes and back and expects an equal model. It pins no byte layout;
// the hand-built rows do that. The seed 18446744073709551615 is 2^64 - 1, which a signed 64-bit
// integer or a double could not carry exactly.
TEST(KindOptionsMsgpack, WriterOutputReadsBack) {
  // Every option set where the kind has it, so every value form is written.
  const std::vector<std::string> models = {
      R"({"type":"ew_ridge","ridge":[0.5,"inf"],"feature_sets":[["a",["x","y"]]],"standardize":true,)"
      R"("ridge_decay":true,"coef_prior":[[1.0,2.0]],"session_shrink":0.25,"long_halflife":"1h",)"
      R"("solve_every":3,"max_rows_between_solves":7,"gram_block_rows":8,"target_gaps":"pairwise",)"
      R"("window":"10m","window_every":2,"window_budget":{"thin":64}})",
      R"({"type":"kalman","coef_halflife":[1,"inf","5m"],"q":["inf",0.5],"obs_var":2.0,"p0":1.0,)"
      R"("share_p":true,"revert_halflife":"1h","standardize":false})",
      R"({"type":"huber","huber_delta":"inf","ridge":0.1,"standardize":true,"solve_every":"1m","max_rows_between_solves":5})",
      R"({"type":"quantile","quantile":0.5,"quantile_eps":0.001})",
      R"({"type":"rls","ridge":0.5,"coef_prior":[[0.0,1.0]]})",
      R"({"type":"ftrl","alpha":0.05,"beta":1.0,"l1":0.1,"l2":0.2,"strict_binary":true,"loss":"logistic"})",
      R"({"type":"sgd","loss":"huber","huber_delta":"inf","clip_gradient":5,"scale_features":true,)"
      R"("coef_min":0,"coef_max":[1,"inf"],"coef_sum":1.0,"schedule":"adagrad"})",
      R"({"type":"pa","mode":"pa1","c":"inf","eps":0.1,"coef_min":[-1],"coef_max":2,"coef_sum":0.5})",
      R"({"type":"holt","level_halflife":"10m","trend_halflife":5,"trend":true})",
      R"({"type":"ew_cov","stats":["mean","cov"],"precision_prior":1.0,"mahal_quantiles":[0.5,0.9],"pca":2,)"
      R"("pca_every":3,"lags":[1,2],"window":"1h","window_every":4,"window_budget":{"refuse":1.5}})",
      R"({"type":"lasso","lasso_path":[0.1,0.01],"l1_ratio":0.5,"select_halflife":"10m","cd_tol":1e-6,"target_gaps":"pairwise"})",
      R"({"type":"kmeans","k":3,"warm_rows":10,"seed_rule":"kmeanspp","seed":18446744073709551615,"standardize":false})",
      R"({"type":"micro","eps":0.5,"max_clusters":9,"prune_every":2,"standardize":true})",
      R"({"type":"ew_class","classes":["up","down"],"covariance":"full","precision_prior":1.0,"window":30})",
      R"({"type":"seqtest","a":"s1","b":"s2","a_suffix":"x","b_suffix":"y"})",
      R"({"type":"marginal","lags":[1,2],"serial_rule":"bartlett","bins":4,"bin_edges":[[0,1.5,3]],)"
      R"("bin_budget":"inf","shards":"auto","window_lags":true,"feature_moments":"shared"})",
      R"({"type":"deco","dynamics":"linear","alpha":0.05,"beta":0.9,"blocks":[["b1",["x","y"]],["b2",["u"]]]})",
      R"({"type":"rcov","kind":"preavg","bandwidth":8,"psd":true,"theta":0.5})",
      R"({"type":"hmm","k":3,"precision_prior":1.0,"transition":[0.9,0.1,0.2,0.8],"tvtp_coef":[[0.1,0.2]],)"
      R"("seed":18446744073709551615,"learn":true})",
      R"({"type":"corrchange","kind":"window","span_rows":500,"alpha":0.01,"scalar":true,"norm":"max"})",
      R"({"type":"bocpd","hazard":0.01,"emission":"diag","prior_mean":[0.0,0.5],"max_run":1000})",
  };
  for (const std::string& text : models) {
    // The JSON text names the failing model, and a failed ASSERT below ends the test without
    // trying the models after it.
    SCOPED_TRACE(text);
    const ModelKind want = from_json(text);
    const Result<std::string> bytes = codec::form_to_msgpack<form::ModelKindForm>(want);
    // Writing returns a result as well, so it has to be checked before the bytes are taken out of
    // it.
    ASSERT_TRUE(bytes.ok());
    const Result<ModelKind> got = read_model(*bytes);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(*got == want);
  }
}

// Numbers that spec JSON cannot state: non-finite floats stored as floats.
TEST(KindOptionsMsgpack, NonFiniteFloatsReadAsStored) {
  // These values are checked field by field, since no expected model can be built for them from
  // JSON.
  const double inf = std::numeric_limits<double>::infinity();
  const Result<ModelKind> ridge = read_model(M("ew_ridge", 1).str("session_shrink").f64(inf).s);
  ASSERT_TRUE(ridge.ok()) << ridge.error().message;
  // The pointer is used without a null check, which relies on the kind's word in the bytes having
  // selected this alternative. The same goes for the two lookups below.
  EXPECT_EQ(ridge->get_if<ModelKind::EwRidge>()->session_shrink, inf);
  const Result<ModelKind> q = read_model(M("quantile", 1).str("quantile").f64(std::nan("")).s);
  ASSERT_TRUE(q.ok()) << q.error().message;
  // NaN is not equal even to itself, so an equality check would fail here on a correct read.
  EXPECT_TRUE(std::isnan(q->get_if<ModelKind::Quantile>()->quantile));
  // Uses the sequence form: the first element after the kind's word is `alpha`, so this path is
  // covered with a non-finite value too.
  const Result<ModelKind> ftrl = read_model(A("ftrl", 1).f64(-inf).s);
  ASSERT_TRUE(ftrl.ok()) << ftrl.error().message;
  EXPECT_EQ(ftrl->get_if<ModelKind::Ftrl>()->alpha, -inf);
}

}  // namespace
}  // namespace kestrune::spec
