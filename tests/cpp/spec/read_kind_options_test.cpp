// A spec's model options as the state file holds them: the shared frame
// (map and sequence forms, key shapes, duplicates, required options, the
// value rules and their wording), then each kind's keys and particulars.
// Each row is the model value's bytes and what reading it gives: the model
// that a spec JSON text describes, or the exact failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json_reader.h"
#include "codec/record_reader.h"
#include "spec/forms/spec_record.h"
#include "msgpack_bytes.h"

namespace kestrune::spec {
namespace {

using B = testing::MsgpackBytes;

// A model map: "type" and the kind's word first, then `n` option entries.
B M(std::string_view kind, int n) { return B().map(n + 1).str("type").str(kind); }
// A model array: the kind's word, then `n` options.
B A(std::string_view kind, int n) { return B().arr(n + 1).str(kind); }

// Decodes one stored model through the same form type that the write-back test encodes with. The
// span views the caller's string without copying it, so the string has to live through the call; a
// temporary passed as the argument does, because it lasts until the end of the full expression.
Result<ModelKind> read_model(const std::string& bytes) {
  // The length is passed explicitly because the bytes may contain zeros, which would end a C
  // string early. Viewing char storage through std::uint8_t is allowed by the aliasing rules, as
  // that type is an unsigned char on the usual platforms.
  return codec::form_from_msgpack<form::ModelKindForm>(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Builds the expected model through the JSON reader, a different road from the one under test, so
// a mistake in the MessagePack reader does not also change the expectation. It returns a bare
// ModelKind with no error to inspect, so the text has to be a valid model.
ModelKind from_json(std::string_view text) {
  json::Reader jr(text);
  return ModelKind::read_json(jr, codec::Path());
}

// One case of a table. The last field decides the kind of check by its first character, so a case
// needs no separate flag; it works because none of the expected failure texts begins with a brace
// or a bracket.
struct Row {
  // Appears only in the trace of a failing check, so it should tell neighbouring rows apart.
  std::string name;
  // Raw MessagePack kept in a std::string, which may hold zero bytes and bytes that are not UTF-8.
  std::string bytes;
  // A model in spec JSON ("{" or "[" first), or the exact failure.
  std::string want;
};

// Runs each row through read_model() and compares either the model or the whole failure text.
// Success is judged on decoded models rather than on text, so a row may store a different spelling
// from the one it expects: bytes holding "INF" match a JSON text holding "inf", and the integer 1
// matches 1.0 where the option is a plain number.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // All rows share the same few check statements, so the source position of a failure does not
    // say which row broke; the trace adds the row's name.
    SCOPED_TRACE(row.name);
    const Result<ModelKind> got = read_model(row.bytes);
    // A leading brace or bracket marks a model to be read; anything else is taken as the exact
    // failure. A new row whose expected failure began with either character would be sent down the
    // wrong branch.
    if (row.want.starts_with("{") || row.want.starts_with("[")) {
      // The lines below dereference the result, so a refusal has to stop here. ASSERT returns from
      // check_rows, which means the later rows of the same table do not run after this kind of
      // failure.
      ASSERT_TRUE(got.ok()) << got.error().message;
      std::string text;
      // This text is only for the failure message; the comparison itself works on the two models.
      got->write_json(text);
      // Model equality cannot hold for a NaN, which differs from itself, and JSON cannot write
      // one. That is why stored non-finite numbers have a test of their own outside the tables.
      EXPECT_TRUE(*got == from_json(row.want)) << text;
    } else {
      // error() is read next, so a model that was unexpectedly accepted must stop the function
      // first.
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so the wording, the quoting and the number format are all
      // fixed by the tables.
      EXPECT_EQ(got.error().message, row.want);
    }
  }
}

// The order of the names matters twice: the message prints them in this order, and an integer key
// or a sequence element selects an option by its position in it. Counting from 0, `ridge` is 0,
// `standardize` is 2, `target_gaps` is 10 and `window_budget` is 13. That makes 14 options, hence
// the bound in "0 <= i < 14". An option inserted in the middle would change what stored positions
// mean.
const std::string kRidgeKeys =
    "one of `ridge`, `feature_sets`, `standardize`, `ridge_decay`, `coef_prior`, `session_shrink`, `long_halflife`, "
    "`solve_every`, `max_rows_between_solves`, `gram_block_rows`, `target_gaps`, `window`, `window_every`, "
    "`window_budget`";

// Uses ew_ridge to pin the rules of the frame around the options. Faults surface in stream order:
// an unknown key is refused before the value behind it is looked at, and a bad value is refused
// before a later unknown key is reached. A repeated key is refused before its second value is
// read, so the row whose second value is a map still says "duplicate field". A nil counts as the
// first appearance, so giving the same key a number afterwards is a duplicate too.
TEST(KindOptionsMsgpack, SharedFrame) {
  // The shared expectation of the rows that spell the first option's key differently: as text, as
  // bytes, or as position 0 in one of the accepted integer widths.
  const std::string ridge1 = R"({"type":"ew_ridge","ridge":1.0})";
  // Position keys are accepted as a fixint, uint 8 or uint 64, while uint 16 and signed integers
  // are refused even for a valid position. Broken UTF-8 in a bytes key is replaced before the
  // unknown name is reported, the cut sequence e2 82 giving two replacement characters; in a text
  // key it is an error at once. The fifteen-element row fills each position with something that
  // option accepts (2 nils, 2 false, 6 nils, "own_rows", 4 nils), so that its length is the only
  // fault left.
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
      {"bin key cut inside a sequence", M("ew_ridge", 1).bin("r\xe2\x82").f64(1).s,
       "unknown field `r\xef\xbf\xbd\xef\xbf\xbd`, expected " + kRidgeKeys},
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

// A byte string is its own kind of value: only the text rule takes it (when
// it is UTF-8); wherever a list, a number or nested content is due it is
// refused, never read as the list of its bytes.
TEST(KindOptionsMsgpack, ByteStrings) {
  // Expected by a single span and by a span inside a list. The option that takes either one span
  // or a list of them has its own longer wording, so its row spells that out instead of using this
  // constant.
  const std::string clock_span = "a number of clock units (\"inf\" allowed) or a duration such as \"10m\"";
  // Many rows hold content that would pass in another form: the byte 01 could be taken for the
  // list [1], and "10m", "auto" and "inf" are valid as text. This shows that the stored type
  // decides, not the content. The wording separates two refusals: "invalid type" where bytes are
  // not taken at all, and "invalid value" where text is due but the bytes are not UTF-8. Empty
  // bytes are refused for a list too, rather than read as an empty one.
  check_rows({
      {"text as UTF-8 bytes in a list", M("ew_cov", 1).str("stats").arr(2).bin("mean").str("cov").s,
       R"({"type":"ew_cov","stats":["mean","cov"]})"},
      {"text bytes not UTF-8 in a list", M("ew_cov", 1).str("stats").arr(1).bin("me\xff").s,
       "invalid value: byte array, expected a string"},
      {"pair name and column as bytes", M("ew_ridge", 1).str("feature_sets").arr(1).arr(2).bin("a").arr(1).bin("x").s,
       R"({"type":"ew_ridge","feature_sets":[["a",["x"]]]})"},
      {"list of texts as bytes", M("ew_cov", 1).str("stats").bin("mean").s, "invalid type: byte array, expected a sequence"},
      {"empty bytes for a list", M("lasso", 1).str("lasso_path").bin("").s, "invalid type: byte array, expected a sequence"},
      {"number list as bytes", M("ew_cov", 1).str("mahal_quantiles").bin("\x01").s,
       "invalid type: byte array, expected a sequence"},
      {"rows as bytes", M("ew_ridge", 1).str("coef_prior").bin("\x01\x02").s, "invalid type: byte array, expected a sequence"},
      {"a row as bytes", M("ew_ridge", 1).str("coef_prior").arr(1).bin("\x01").s,
       "invalid type: byte array, expected a sequence"},
      {"pairs as bytes", M("ew_ridge", 1).str("feature_sets").bin("ab").s, "invalid type: byte array, expected a sequence"},
      {"a pair as bytes", M("ew_ridge", 1).str("feature_sets").arr(1).bin("ab").s,
       "invalid type: byte array, expected a tuple of size 2"},
      {"columns as bytes", M("ew_ridge", 1).str("feature_sets").arr(1).arr(2).str("a").bin("x").s,
       "invalid type: byte array, expected a sequence"},
      {"number or list as bytes", M("ew_ridge", 1).str("ridge").bin("\x01").s,
       "invalid type: byte array, expected a number or a list of numbers (\"inf\" allowed)"},
      {"spec number as bytes", M("marginal", 1).str("bin_budget").bin("inf").s,
       "invalid type: byte array, expected a number or \"inf\"/\"-inf\""},
      {"optional number as bytes", M("ew_ridge", 1).str("session_shrink").bin("\x01").s,
       "invalid type: byte array, expected f64"},
      {"plain number as bytes", M("quantile", 1).str("quantile").bin("\x01").s, "invalid type: byte array, expected f64"},
      {"boolean as bytes", M("ew_ridge", 1).str("standardize").bin("\x01").s, "invalid type: byte array, expected a boolean"},
      {"count as bytes", M("ew_ridge", 1).str("window_every").bin("\x01").s, "invalid type: byte array, expected usize"},
      {"u32 as bytes", M("ew_ridge", 1).str("max_rows_between_solves").bin("\x01").s,
       "invalid type: byte array, expected u32"},
      {"span as bytes", M("ew_ridge", 1).str("window").bin("10m").s, "invalid type: byte array, expected " + clock_span},
      {"span list as bytes", M("kalman", 1).str("coef_halflife").bin("\x01").s,
       "invalid type: byte array, expected a number of clock units, a duration such as \"10m\", or a list of them "
       "(\"inf\" allowed)"},
      {"span inside a list as bytes", M("kalman", 1).str("coef_halflife").arr(1).bin("1h").s,
       "invalid type: byte array, expected " + clock_span},
      {"shards as bytes", M("marginal", 1).str("shards").bin("auto").s,
       "invalid type: byte array, expected a number of shards of at least 1, or \"auto\""},
      {"budget as bytes", M("ew_ridge", 1).str("window_budget").bin("thin").s,
       "invalid type: byte array, expected string or map"},
      {"budget amount as bytes", M("ew_ridge", 1).str("window_budget").map(1).str("thin").bin("\x01").s,
       "invalid type: byte array, expected a number or \"inf\"/\"-inf\""},
      {"target gaps as bytes", M("ew_ridge", 1).str("target_gaps").bin("pairwise").s,
       "invalid type: byte array, expected string or map"},
  });
}

// The words of `target_gaps` and `window_budget` from buffered content: a
// bare text, or a one-entry map whose key is the word as text or bytes, or
// its position stored in 8 or 64 bits.
TEST(KindOptionsMsgpack, WordsFromBufferedContent) {
  // `pairwise` is position 1 of the two words. Position 0 reads as the default, which is why the
  // uint 64 row with 0 expects a model with no target_gaps at all.
  const std::string pairwise = R"({"type":"ew_ridge","target_gaps":"pairwise"})";
  // Joins the bytes of a one-option model, ending after the key, with the bytes of the value. The
  // map header already promises one option, so the argument must encode exactly one MessagePack
  // value; a map passed here counts as one value together with its entries.
  auto gaps = [](B value) { return M("ew_ridge", 1).str("target_gaps").s + value.s; };
  // Works the same way for the option whose words carry an amount: `thin` at position 0, or
  // `refuse`.
  auto budget = [](B value) { return M("ew_ridge", 1).str("window_budget").s + value.s; };
  // Common tail of the unknown-word messages, in position order.
  const std::string gap_words = "expected `own_rows` or `pairwise`";
  // The word is settled before its value is looked at, so "Pairwise" with a number behind it is
  // reported as an unknown variant, while the correct word with a number fails on the number. The
  // gap words carry no data, so only nil or an empty map may follow them. A budget word needs an
  // amount, so position 0 followed by 64 reads as thin 64. The map must hold exactly one entry:
  // none and two give the same message. Position keys follow the same width rule as option keys,
  // and a bare integer outside a map is not a word at all.
  check_rows({
      {"gaps text", gaps(B().str("pairwise")), pairwise},
      {"gaps name to nil", gaps(B().map(1).str("pairwise").nil()), pairwise},
      {"gaps name to an empty map", gaps(B().map(1).str("pairwise").map(0)), pairwise},
      {"gaps name as bytes", gaps(B().map(1).bin("pairwise").nil()), pairwise},
      {"gaps fixint position", gaps(B().map(1).u(1).nil()), pairwise},
      {"gaps uint 8 position", gaps(B().map(1).u8(1).nil()), pairwise},
      {"gaps uint 64 position", gaps(B().map(1).u64(0).nil()), R"({"type":"ew_ridge"})"},
      {"gaps uint 16 position", gaps(B().map(1).u16(1).nil()), "invalid type: integer `1`, expected variant identifier"},
      {"gaps uint 32 position", gaps(B().map(1).raw({0xce, 0, 0, 0, 1}).nil()),
       "invalid type: integer `1`, expected variant identifier"},
      {"gaps signed position", gaps(B().map(1).i8(1).nil()), "invalid type: integer `1`, expected variant identifier"},
      {"gaps position 2", gaps(B().map(1).u(2).nil()), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"gaps float key", gaps(B().map(1).f64(1).nil()), "invalid type: floating point `1.0`, expected variant identifier"},
      {"gaps nil key", gaps(B().map(1).nil().nil()), "invalid type: unit value, expected variant identifier"},
      {"gaps list key", gaps(B().map(1).arr(0).nil()), "invalid type: sequence, expected variant identifier"},
      {"gaps map key", gaps(B().map(1).map(0).nil()), "invalid type: map, expected variant identifier"},
      {"gaps bare position", gaps(B().u(1)), "invalid type: integer `1`, expected string or map"},
      {"gaps unknown bytes", gaps(B().map(1).bin("pair\xff").nil()), "unknown variant `pair\xef\xbf\xbd`, " + gap_words},
      {"gaps unknown name before a bad value", gaps(B().map(1).str("Pairwise").u(0)),
       "unknown variant `Pairwise`, " + gap_words},
      {"gaps name to a number", gaps(B().map(1).str("pairwise").u(0)), "invalid type: integer `0`, expected unit"},
      {"gaps name to a map", gaps(B().map(1).str("pairwise").map(1).str("a").nil()), "invalid type: map, expected unit"},
      {"gaps empty map", gaps(B().map(0)), "invalid value: map, expected map with a single key"},
      {"gaps two entries", gaps(B().map(2).str("pairwise").nil().str("own_rows").nil()),
       "invalid value: map, expected map with a single key"},
      {"lasso gaps by position", M("lasso", 2).str("lasso_path").arr(0).str("target_gaps").map(1).u(1).nil().s,
       R"({"type":"lasso","lasso_path":[],"target_gaps":"pairwise"})"},
      {"budget by position", budget(B().map(1).u(0).u(64)), R"({"type":"ew_ridge","window_budget":{"thin":64}})"},
      {"budget name as bytes", budget(B().map(1).bin("refuse").str("inf")),
       R"({"type":"ew_ridge","window_budget":{"refuse":"inf"}})"},
      {"budget uint 16 position", budget(B().map(1).u16(0).u(64)),
       "invalid type: integer `0`, expected variant identifier"},
      {"budget position 2", budget(B().map(1).u64(2).u(64)),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"budget unknown bytes", budget(B().map(1).bin("Thin").u(64)), "unknown variant `Thin`, expected `thin` or `refuse`"},
  });
}

// Closes the loop from JSON to model to bytes to model for each kind in the list, which catches an
// option that the writer and the reader treat differently. Options are given values away from the
// ordinary, such as "inf", durations, and a seed of 18446744073709551615, the largest unsigned
// 64-bit value, which would not survive a detour through a signed integer or a double. A new
// option belongs in its kind's text here, otherwise the round trip does not exercise it.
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
  // The texts go through the JSON reader only, so a value needs the right form but need not make a
  // sensible spec.
  for (const std::string& text : models) {
    SCOPED_TRACE(text);
    // Kept for the whole iteration because it is both the writer's input and the value that the
    // decoded model must equal.
    const ModelKind want = from_json(text);
    const Result<std::string> bytes = codec::form_to_msgpack<form::ModelKindForm>(want);
    // The bytes are dereferenced below, both for reading back and for damaging, so a failed write
    // has to end the test here.
    ASSERT_TRUE(bytes.ok());
    const Result<ModelKind> got = read_model(*bytes);
    // Guards the dereference in the comparison and shows the reader's own message when it refuses
    // what the writer produced.
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Compares with the model that was written and not with its JSON text, so a difference in
    // number formatting alone cannot fail the test.
    EXPECT_TRUE(*got == want);
    // Damaged copies are read or refused, never more: every cut is refused,
    // and any byte changed to a marker of another kind reads safely.
    for (std::size_t n = 0; n < bytes->size(); ++n) {
      // The loop stops before the full length, so each prefix is a real cut, including the empty
      // one at n = 0. A cut always leaves some promised item unfinished: the headers state how
      // many entries or bytes follow, so a reader that accepted a prefix would have ignored a
      // count.
      EXPECT_FALSE(read_model(bytes->substr(0, n)).ok()) << n;
      // The values include count-bearing headers as well as single-byte items. A byte turned into
      // 0xde, for instance, announces a map whose 16-bit count is taken from the next two bytes,
      // so it can promise far more entries than the input still holds.
      for (int b : {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xc0, 0xc1, 0xc4, 0xcf, 0xd3, 0xdc, 0xde, 0xff}) {
        // A fresh copy for each value keeps the damage to one byte at a time; changing the
        // original would also spoil the later cuts.
        std::string bad = *bytes;
        // The result of the read below is not compared with anything, since some changes still
        // decode: a byte inside a text or a float can become another valid one. What is exercised
        // is that the reader finishes on such input, which is most telling when the tests run
        // under a sanitizer.
        bad[n] = static_cast<char>(b);
        (void)read_model(bad);
      }
    }
  }
}

// Two of these kinds have a required option, `coef_halflife` for kalman and `quantile` for
// quantile. An absent required option is worded by form: an empty map says "missing field", while
// an empty sequence says "invalid length 0" with the kind's full option count, 7 or 6. Too many
// elements has a third wording, which names only the allowed count. huber reads from an empty map
// or sequence because none of its options is required.
TEST(KindOptionsMsgpack, RegressionKinds) {
  // Similar options differ by kind in what they take. `coef_halflife` may be one span or a list,
  // but `q` must be a list even for one number. huber accepts a number word for `huber_delta` in
  // any case, yet refuses one for `ridge`, although ew_ridge's own `ridge` list takes it. In the
  // row that repeats `q`, the second key is position 1, and the duplicate is reported although the
  // required halflife is absent too. With only two options, rls lists its names with "or" instead
  // of "one of".
  check_rows({
      {"kalman one duration", M("kalman", 1).str("coef_halflife").str("10m").s,
       R"({"type":"kalman","coef_halflife":"10m"})"},
      {"kalman span list", M("kalman", 1).str("coef_halflife").arr(3).u(1).str("inf").str("5m").s,
       R"({"type":"kalman","coef_halflife":[1,"inf","5m"]})"},
      {"kalman empty span list", M("kalman", 1).str("coef_halflife").arr(0).s, R"({"type":"kalman","coef_halflife":[]})"},
      {"kalman empty map", M("kalman", 0).s, "missing field `coef_halflife`"},
      {"kalman empty sequence", A("kalman", 0).s, "invalid length 0, expected struct variant ModelKind::Kalman with 7 elements"},
      {"kalman one element", A("kalman", 1).str("1h").s, R"({"type":"kalman","coef_halflife":"1h"})"},
      {"kalman halflife nil", M("kalman", 1).str("coef_halflife").nil().s,
       "invalid type: unit value, expected a number of clock units, a duration such as \"10m\", or a list of them "
       "(\"inf\" allowed)"},
      {"kalman revert nil", M("kalman", 2).str("coef_halflife").u(1).str("revert_halflife").nil().s,
       R"({"type":"kalman","coef_halflife":1})"},
      {"kalman q words", M("kalman", 2).str("coef_halflife").u(1).str("q").arr(2).str("inf").f64(0.5).s,
       R"({"type":"kalman","coef_halflife":1,"q":["inf",0.5]})"},
      {"kalman q single", M("kalman", 2).str("coef_halflife").u(1).str("q").f64(0.5).s,
       "invalid type: floating point `0.5`, expected a sequence"},
      {"kalman q twice", M("kalman", 2).str("q").arr(0).u(1).arr(0).s, "duplicate field `q`"},
      {"kalman Q", M("kalman", 1).str("Q").arr(0).s,
       "unknown field `Q`, expected one of `coef_halflife`, `q`, `obs_var`, `p0`, `share_p`, `revert_halflife`, "
       "`standardize`"},
      {"huber number word", M("huber", 1).str("huber_delta").str("INF").s, R"({"type":"huber","huber_delta":"inf"})"},
      {"huber ridge word", M("huber", 1).str("ridge").str("inf").s, "invalid type: string \"inf\", expected f64"},
      {"huber empty sequence", A("huber", 0).s, R"({"type":"huber"})"},
      {"huber six elements", A("huber", 6).nil().nil().raw({0xc2}).nil().nil().nil().s,
       "invalid length 6, expected 5 elements in sequence"},
      {"quantile", M("quantile", 1).str("quantile").f64(0.5).s, R"({"type":"quantile","quantile":0.5})"},
      {"quantile integer", M("quantile", 1).str("quantile").u(1).s, R"({"type":"quantile","quantile":1.0})"},
      {"quantile text", M("quantile", 1).str("quantile").str("0.5").s, "invalid type: string \"0.5\", expected f64"},
      {"quantile nil", M("quantile", 1).str("quantile").nil().s, "invalid type: unit value, expected f64"},
      {"quantile empty map", M("quantile", 0).s, "missing field `quantile`"},
      {"quantile empty sequence", A("quantile", 0).s,
       "invalid length 0, expected struct variant ModelKind::Quantile with 6 elements"},
      {"rls key 2", M("rls", 1).u(2).nil().s, "invalid value: integer `2`, expected field index 0 <= i < 2"},
      {"rls unknown key", M("rls", 1).str("lambda").nil().s, "unknown field `lambda`, expected `ridge` or `coef_prior`"},
      {"rls prior", M("rls", 1).str("coef_prior").arr(1).arr(2).f64(0).f64(1).s,
       R"({"type":"rls","coef_prior":[[0.0,1.0]]})"},
      {"rls flat prior", M("rls", 1).str("coef_prior").arr(2).f64(0).f64(1).s,
       "invalid type: floating point `0.0`, expected a sequence"},
      {"rls three elements", A("rls", 3).nil().nil().nil().s, "invalid length 3, expected 2 elements in sequence"},
  });
}

// None of these four kinds requires an option, so the rows concentrate on booleans, words and
// counts. `strict_binary` is a plain boolean and refuses nil, whereas holt's `trend` is optional
// and reads nil as unset. The same difference shapes the over-long sequences: ftrl needs a real
// false in its fifth place for the length of 7 to be the first fault, while holt can use nils
// throughout.
TEST(KindOptionsMsgpack, LearnerKinds) {
  // Reading checks the form of `loss` and not its meaning: "nope" is kept as it stands, while an
  // integer or bytes that are not UTF-8 are refused. Number words depend on the option even within
  // one kind, since sgd takes "inf" for `clip_gradient` but not for `learning_rate`. For pa,
  // `coef_min` as one number and `coef_max` as a list show both shapes of a bound. The ftrl row
  // that repeats by position pairs 0 with `alpha`, so both spellings of a key share one duplicate
  // check.
  check_rows({
      {"sgd empty map", M("sgd", 0).s, R"({"type":"sgd"})"},
      {"ftrl two elements", A("ftrl", 2).f64(0.05).f64(1).s, R"({"type":"ftrl","alpha":0.05,"beta":1.0})"},
      {"ftrl seven elements", A("ftrl", 7).nil().nil().nil().nil().raw({0xc2}).nil().nil().s,
       "invalid length 7, expected 6 elements in sequence"},
      {"holt four elements", A("holt", 4).nil().nil().nil().nil().s, "invalid length 4, expected 3 elements in sequence"},
      {"pa key 6", M("pa", 1).u(6).nil().s, "invalid value: integer `6`, expected field index 0 <= i < 6"},
      {"sgd key 12", M("sgd", 1).u(12).f64(1).s, R"({"type":"sgd","coef_sum":1.0})"},
      {"ftrl unknown key", M("ftrl", 1).str("window").nil().s,
       "unknown field `window`, expected one of `alpha`, `beta`, `l1`, `l2`, `strict_binary`, `loss`"},
      {"ftrl repeat by position", M("ftrl", 2).u(0).nil().str("alpha").f64(1).s, "duplicate field `alpha`"},
      {"ftrl strict_binary nil", M("ftrl", 1).str("strict_binary").nil().s, "invalid type: unit value, expected a boolean"},
      {"ftrl strict_binary 1", M("ftrl", 1).str("strict_binary").u(1).s, "invalid type: integer `1`, expected a boolean"},
      {"holt trend nil", M("holt", 1).str("trend").nil().s, R"({"type":"holt"})"},
      {"ftrl loss any word", M("ftrl", 1).str("loss").str("nope").s, R"({"type":"ftrl","loss":"nope"})"},
      {"ftrl loss as UTF-8 bytes", M("ftrl", 1).str("loss").bin("squared").s, R"({"type":"ftrl","loss":"squared"})"},
      {"ftrl loss bytes not UTF-8", M("ftrl", 1).str("loss").bin("\xff").s, "invalid value: byte array, expected a string"},
      {"ftrl loss integer", M("ftrl", 1).str("loss").u(3).s, "invalid type: integer `3`, expected a string"},
      {"sgd words where numbers may be words", M("sgd", 1).str("clip_gradient").str("inf").s,
       R"({"type":"sgd","clip_gradient":"inf"})"},
      {"sgd word refused", M("sgd", 1).str("learning_rate").str("inf").s, "invalid type: string \"inf\", expected f64"},
      {"pa bounds", M("pa", 2).str("coef_min").u(0).str("coef_max").arr(2).u(1).str("inf").s,
       R"({"type":"pa","coef_min":0,"coef_max":[1,"inf"]})"},
      {"holt spans", M("holt", 2).str("level_halflife").str("10m").str("trend_halflife").u(5).s,
       R"({"type":"holt","level_halflife":"10m","trend_halflife":5})"},
      {"holt bin key not UTF-8", M("holt", 1).bin("tr\xffnd").nil().s,
       "unknown field `tr\xef\xbf\xbdnd`, expected one of `level_halflife`, `trend_halflife`, `trend`"},
  });
}

// ew_cov requires nothing, while lasso needs `lasso_path`, kmeans needs `k` and micro needs `eps`.
// A missing required option is noticed only after the whole map has been read: the lasso row with
// a bad `cd_tol` reports that value and not the absent path. Both booleans named `standardize`
// refuse the integer 1, but kmeans takes nil for its own, as the eleven-element row shows by
// failing on length alone, where ew_ridge refuses nil.
TEST(KindOptionsMsgpack, CovarianceAndClusterKinds) {
  // Counts are checked against their own width. `pca_every` gets 4294967296, one more than 32 bits
  // can hold, and is refused, while the kmeans seed takes all 64 bits set. A negative is refused
  // for each count tested, and a float is refused even when it is whole, such as 3.0 for `k`. The
  // reverse is allowed: integers for plain numbers become floats, so `eps` 1 equals 1.0. An empty
  // list is accepted wherever a list is due, even for the required `lasso_path`. The bare word
  // "thin" fails because a budget needs its amount.
  check_rows({
      {"ew_cov empty map", M("ew_cov", 0).s, R"({"type":"ew_cov"})"},
      {"ew_cov three elements", A("ew_cov", 3).arr(1).str("mean").f64(1).arr(0).s,
       R"({"type":"ew_cov","stats":["mean"],"precision_prior":1.0,"mahal_quantiles":[]})"},
      {"ew_cov ten elements", A("ew_cov", 10).nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().s,
       "invalid length 10, expected 9 elements in sequence"},
      {"ew_cov stats text", M("ew_cov", 1).str("stats").str("mean").s, "invalid type: string \"mean\", expected a sequence"},
      {"ew_cov stats any word", M("ew_cov", 1).str("stats").arr(2).str("cov").str("what").s,
       R"({"type":"ew_cov","stats":["cov","what"]})"},
      {"ew_cov quantile word", M("ew_cov", 1).str("mahal_quantiles").arr(1).str("inf").s,
       "invalid type: string \"inf\", expected f64"},
      {"ew_cov quantile integers", M("ew_cov", 1).str("mahal_quantiles").arr(2).u(0).u(1).s,
       R"({"type":"ew_cov","mahal_quantiles":[0.0,1.0]})"},
      {"ew_cov pca negative", M("ew_cov", 1).str("pca").raw({0xff}).s, "invalid value: integer `-1`, expected usize"},
      {"ew_cov pca_every too large", M("ew_cov", 1).str("pca_every").raw({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}).s,
       "invalid value: integer `4294967296`, expected u32"},
      {"ew_cov budget word", M("ew_cov", 1).str("window_budget").str("thin").s,
       "invalid type: unit variant, expected newtype variant"},
      {"ew_cov budget", M("ew_cov", 1).str("window_budget").map(1).str("thin").u(64).s,
       R"({"type":"ew_cov","window_budget":{"thin":64}})"},
      {"ew_cov key 8", M("ew_cov", 1).u(8).nil().s, R"({"type":"ew_cov"})"},
      {"ew_cov key 9", M("ew_cov", 1).u(9).nil().s, "invalid value: integer `9`, expected field index 0 <= i < 9"},
      {"ew_cov stats twice", M("ew_cov", 2).str("stats").nil().str("stats").nil().s, "duplicate field `stats`"},
      {"lasso path only", M("lasso", 1).str("lasso_path").arr(2).f64(0.1).f64(0.01).s,
       R"({"type":"lasso","lasso_path":[0.1,0.01]})"},
      {"lasso empty map", M("lasso", 0).s, "missing field `lasso_path`"},
      {"lasso bad value before the missing path", M("lasso", 1).str("cd_tol").str("x").s,
       "invalid type: string \"x\", expected f64"},
      {"lasso empty sequence", A("lasso", 0).s, "invalid length 0, expected struct variant ModelKind::Lasso with 11 elements"},
      {"lasso one element", A("lasso", 1).arr(1).f64(0.5).s, R"({"type":"lasso","lasso_path":[0.5]})"},
      {"lasso path integers", M("lasso", 1).str("lasso_path").arr(2).u(1).u(0).s, R"({"type":"lasso","lasso_path":[1.0,0.0]})"},
      {"lasso path nil", M("lasso", 1).str("lasso_path").nil().s, "invalid type: unit value, expected a sequence"},
      {"lasso path single", M("lasso", 1).str("lasso_path").f64(0.1).s, "invalid type: floating point `0.1`, expected a sequence"},
      {"lasso max_cd_iters float", M("lasso", 2).str("lasso_path").arr(0).str("max_cd_iters").f64(100).s,
       "invalid type: floating point `100.0`, expected u32"},
      {"lasso max_cd_iters negative", M("lasso", 2).str("lasso_path").arr(0).str("max_cd_iters").raw({0xff}).s,
       "invalid value: integer `-1`, expected u32"},
      {"lasso Pairwise", M("lasso", 2).str("lasso_path").arr(0).str("target_gaps").str("Pairwise").s,
       "unknown variant `Pairwise`, expected `own_rows` or `pairwise`"},
      {"lasso target_gaps nil", M("lasso", 2).str("lasso_path").arr(0).str("target_gaps").nil().s,
       "invalid type: unit value, expected string or map"},
      {"lasso repeat with a bad value", M("lasso", 2).u(0).arr(0).str("lasso_path").str("x").s, "duplicate field `lasso_path`"},
      {"lasso key 11", M("lasso", 1).u(11).nil().s, "invalid value: integer `11`, expected field index 0 <= i < 11"},
      {"kmeans k", M("kmeans", 1).str("k").u(3).s, R"({"type":"kmeans","k":3})"},
      {"kmeans empty map", M("kmeans", 0).s, "missing field `k`"},
      {"kmeans empty sequence", A("kmeans", 0).s, "invalid length 0, expected struct variant ModelKind::KMeans with 10 elements"},
      {"kmeans k nil", M("kmeans", 1).str("k").nil().s, "invalid type: unit value, expected usize"},
      {"kmeans k float", M("kmeans", 1).str("k").f64(3).s, "invalid type: floating point `3.0`, expected usize"},
      {"kmeans seed max", M("kmeans", 2).str("k").u(1).str("seed").raw({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).s,
       R"({"type":"kmeans","k":1,"seed":18446744073709551615})"},
      {"kmeans seed negative", M("kmeans", 2).str("k").u(1).str("seed").raw({0xfb}).s,
       "invalid value: integer `-5`, expected u64"},
      {"kmeans standardize 1", M("kmeans", 2).str("k").u(1).str("standardize").u(1).s,
       "invalid type: integer `1`, expected a boolean"},
      {"kmeans K", M("kmeans", 1).str("K").u(1).s,
       "unknown field `K`, expected one of `k`, `warm_rows`, `seed_rule`, `seed`, `update_every`, `split_merge`, "
       "`split_merge_every`, `dead_frac`, `standardize`, `scale_floor`"},
      {"kmeans eleven elements", A("kmeans", 11).u(1).nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().s,
       "invalid length 11, expected 10 elements in sequence"},
      {"micro eps", M("micro", 1).str("eps").u(1).s, R"({"type":"micro","eps":1.0})"},
      {"micro empty map", M("micro", 0).s, "missing field `eps`"},
      {"micro eps word", M("micro", 1).str("eps").str("inf").s, "invalid type: string \"inf\", expected f64"},
      {"micro max_clusters negative", M("micro", 2).str("eps").u(1).str("max_clusters").raw({0xff}).s,
       "invalid value: integer `-1`, expected usize"},
      {"micro key 7", M("micro", 1).u(7).nil().s, "invalid value: integer `7`, expected field index 0 <= i < 7"},
      {"micro eps twice", M("micro", 2).str("eps").u(1).str("eps").u(1).s, "duplicate field `eps`"},
      {"micro eight elements", A("micro", 8).u(1).nil().nil().nil().nil().nil().nil().nil().s,
       "invalid length 8, expected 7 elements in sequence"},
  });
}

// ew_class requires `classes` and `precision_prior`, at positions 0 and 2 with the optional
// `covariance` between them. In a short sequence the number reported is the position of the first
// required element that is absent, not the length stored: one element and two elements both say
// "invalid length 2", because position 1 may be missing and position 2 may not. hmm has the same
// layout with `k` first, so its single element also gives 2. In map form, absent options are named
// in declaration order, `classes` before `precision_prior`.
TEST(KindOptionsMsgpack, ClassifierMarginalAndDetectorKinds) {
  // marginal reads from fourteen nils, so each of its options may be unset, its booleans included.
  // The special words differ in strictness: "INF" is accepted as a number for `bin_budget`, but
  // `shards` takes "auto" only in lower case and refuses 0 and the float 4.0. In a sequence a
  // value goes to the option at its place whatever the writer had in mind: the second bocpd
  // element "diag" lands in `hazard_col`, not in `emission`. Nesting has to match exactly, so a
  // flat `tvtp_coef` and a nested `transition` are both refused.
  check_rows({
      {"ew_class empty map", M("ew_class", 0).s, "missing field `classes`"},
      {"ew_class classes only", M("ew_class", 1).str("classes").arr(0).s, "missing field `precision_prior`"},
      {"ew_class prior only", M("ew_class", 1).str("precision_prior").u(1).s, "missing field `classes`"},
      {"ew_class no labels", M("ew_class", 2).str("classes").arr(0).str("precision_prior").u(1).s,
       R"({"type":"ew_class","classes":[],"precision_prior":1.0})"},
      {"ew_class classes text", M("ew_class", 1).str("classes").str("up").s, "invalid type: string \"up\", expected a sequence"},
      {"ew_class classes nil", M("ew_class", 1).str("classes").nil().s, "invalid type: unit value, expected a sequence"},
      {"ew_class prior nil", M("ew_class", 2).str("classes").arr(0).str("precision_prior").nil().s,
       "invalid type: unit value, expected f64"},
      {"ew_class one element", A("ew_class", 1).arr(0).s, "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
      {"ew_class two elements", A("ew_class", 2).arr(0).nil().s,
       "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
      {"ew_class three elements", A("ew_class", 3).arr(1).str("a").nil().f64(0.5).s,
       R"({"type":"ew_class","classes":["a"],"precision_prior":0.5})"},
      {"ew_class eight elements", A("ew_class", 8).arr(0).nil().f64(0.5).nil().nil().nil().nil().nil().s,
       "invalid length 8, expected 6 elements in sequence"},
      {"ew_class covariance twice", M("ew_class", 2).str("covariance").nil().str("covariance").str("FULL").s,
       "duplicate field `covariance`"},
      {"seqtest empty map", M("seqtest", 0).s, R"({"type":"seqtest"})"},
      {"seqtest A", M("seqtest", 1).str("A").nil().s, "unknown field `A`, expected one of `a`, `b`, `a_suffix`, `b_suffix`"},
      {"seqtest five elements", A("seqtest", 5).nil().nil().nil().nil().nil().s, "invalid length 5, expected 4 elements in sequence"},
      {"seqtest bin key", M("seqtest", 1).bin("b").str("s2").s, R"({"type":"seqtest","b":"s2"})"},
      {"marginal fourteen nils", A("marginal", 14).nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().s,
       R"({"type":"marginal"})"},
      {"marginal fifteen elements", A("marginal", 15).nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().s,
       "invalid length 15, expected 14 elements in sequence"},
      {"marginal shards auto", M("marginal", 1).str("shards").str("auto").s, R"({"type":"marginal","shards":"auto"})"},
      {"marginal shards 0", M("marginal", 1).str("shards").u(0).s,
       "invalid value: integer `0`, expected a number of shards of at least 1, or \"auto\""},
      {"marginal shards Auto", M("marginal", 1).str("shards").str("Auto").s,
       "invalid value: string \"Auto\", expected a number of shards of at least 1, or \"auto\""},
      {"marginal shards float", M("marginal", 1).str("shards").f64(4).s,
       "invalid type: floating point `4.0`, expected a number of shards of at least 1, or \"auto\""},
      {"marginal bin_budget INF", M("marginal", 1).str("bin_budget").str("INF").s, R"({"type":"marginal","bin_budget":"inf"})"},
      {"marginal bin_budget text", M("marginal", 1).str("bin_budget").str("1.5").s,
       "invalid value: string \"1.5\", expected a number or \"inf\"/\"-inf\""},
      {"marginal flat edges", M("marginal", 1).str("bin_edges").arr(2).u(0).u(1).s, "invalid type: integer `0`, expected a sequence"},
      {"marginal lags negative", M("marginal", 1).str("lags").arr(1).raw({0xff}).s, "invalid value: integer `-1`, expected usize"},
      {"marginal lags single", M("marginal", 1).str("lags").u(3).s, "invalid type: integer `3`, expected a sequence"},
      {"marginal window_lags text", M("marginal", 1).str("window_lags").str("yes").s,
       "invalid type: string \"yes\", expected a boolean"},
      {"marginal key 13", M("marginal", 1).u(13).str("shared").s, R"({"type":"marginal","feature_moments":"shared"})"},
      {"marginal key 14", M("marginal", 1).u(14).nil().s, "invalid value: integer `14`, expected field index 0 <= i < 14"},
      {"deco as a sequence", A("deco", 3).str("linear").f64(0.05).f64(0.9).s,
       R"({"type":"deco","dynamics":"linear","alpha":0.05,"beta":0.9})"},
      {"deco alpha text", M("deco", 1).str("alpha").str("0.1").s, "invalid type: string \"0.1\", expected f64"},
      {"deco short block", M("deco", 1).str("blocks").arr(1).arr(1).str("b1").s, "invalid length 1, expected a tuple of size 2"},
      {"deco five elements", A("deco", 5).nil().nil().nil().nil().nil().s, "invalid length 5, expected 4 elements in sequence"},
      {"deco key 4", M("deco", 1).u(4).nil().s, "invalid value: integer `4`, expected field index 0 <= i < 4"},
      {"deco beta after nil", M("deco", 2).str("beta").nil().str("beta").f64(0.9).s, "duplicate field `beta`"},
      {"deco unknown key", M("deco", 1).str("window").nil().s,
       "unknown field `window`, expected one of `dynamics`, `alpha`, `beta`, `blocks`"},
      {"rcov twelve elements", A("rcov", 12).nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().s,
       "invalid length 12, expected 11 elements in sequence"},
      {"rcov bandwidth float", M("rcov", 1).str("bandwidth").f64(8).s, "invalid type: floating point `8.0`, expected usize"},
      {"rcov psd 1", M("rcov", 1).str("psd").u(1).s, "invalid type: integer `1`, expected a boolean"},
      {"hmm as a sequence", A("hmm", 3).u(3).nil().f64(1).s, R"({"type":"hmm","k":3,"precision_prior":1.0})"},
      {"hmm empty map", M("hmm", 1).str("learn").nil().s, "missing field `k`"},
      {"hmm without prior", M("hmm", 1).str("k").u(3).s, "missing field `precision_prior`"},
      {"hmm one element", A("hmm", 1).u(3).s, "invalid length 2, expected struct variant ModelKind::Hmm with 13 elements"},
      {"hmm nested transition", M("hmm", 1).str("transition").arr(1).arr(0).s, "invalid type: sequence, expected f64"},
      {"hmm flat tvtp", M("hmm", 1).str("tvtp_coef").arr(1).f64(0.1).s, "invalid type: floating point `0.1`, expected a sequence"},
      {"hmm key 13", M("hmm", 1).u(13).nil().s, "invalid value: integer `13`, expected field index 0 <= i < 13"},
      {"corrchange as a sequence", A("corrchange", 2).str("window").u16(500).s,
       R"({"type":"corrchange","kind":"window","span_rows":500})"},
      {"corrchange signed count", M("corrchange", 1).str("span_rows").i8(20).s, R"({"type":"corrchange","span_rows":20})"},
      {"corrchange scalar 1", M("corrchange", 1).str("scalar").u(1).s, "invalid type: integer `1`, expected a boolean"},
      {"corrchange key 15", M("corrchange", 1).u(15).nil().s, "invalid value: integer `15`, expected field index 0 <= i < 15"},
      {"corrchange norm by position", M("corrchange", 2).u(10).nil().str("norm").nil().s, "duplicate field `norm`"},
      {"bocpd two elements", A("bocpd", 2).f64(0.01).str("diag").s, R"({"type":"bocpd","hazard":0.01,"hazard_col":"diag"})"},
      {"bocpd prior_mean", M("bocpd", 1).str("prior_mean").arr(2).u(0).f64(0.5).s,
       R"({"type":"bocpd","prior_mean":[0.0,0.5]})"},
      {"bocpd prior_mean single", M("bocpd", 1).str("prior_mean").f64(0.5).s,
       "invalid type: floating point `0.5`, expected a sequence"},
      {"bocpd max_run negative", M("bocpd", 1).str("max_run").raw({0xfb}).s, "invalid value: integer `-5`, expected usize"},
      {"bocpd key 10", M("bocpd", 1).u(10).nil().s, "invalid value: integer `10`, expected field index 0 <= i < 10"},
      {"bocpd eleven elements", A("bocpd", 11).nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().nil().s,
       "invalid length 11, expected 10 elements in sequence"},
  });
}

// Numbers that spec JSON cannot state: non-finite floats stored as floats.
TEST(KindOptionsMsgpack, NonFiniteFloatsReadAsStored) {
  // A true floating-point infinity, written with the float marker, as opposed to the text "inf"
  // that some options accept as a number word.
  const double inf = std::numeric_limits<double>::infinity();
  // This option refuses the text "inf" in the shared-frame table, yet here takes an infinite
  // float. The refusal there concerns the stored type; reading itself puts no finite limit on the
  // value.
  const Result<ModelKind> ridge = read_model(M("ew_ridge", 1).str("session_shrink").f64(inf).s);
  // Needed before the arrow below, which requires a model to be present. get_if is then asked for
  // the options type of the kind named in the bytes.
  ASSERT_TRUE(ridge.ok()) << ridge.error().message;
  // Plain equality works because infinity equals itself.
  EXPECT_EQ(ridge->get_if<EwRidgeOptions>()->session_shrink, inf);
  // Covers a required plain number, where the value before covered an optional one. A NaN also
  // counts as present, so no missing-field failure follows.
  const Result<ModelKind> q = read_model(M("quantile", 1).str("quantile").f64(std::nan("")).s);
  ASSERT_TRUE(q.ok()) << q.error().message;
  // A NaN is unequal to every value, itself included, so an equality check here would fail even
  // after a correct read.
  EXPECT_TRUE(std::isnan(q->get_if<QuantileOptions>()->quantile));
  // Uses the sequence form, where the single element goes to position 0, which is `alpha` for
  // ftrl. This covers the negative sign and the positional road in one case.
  const Result<ModelKind> ftrl = read_model(A("ftrl", 1).f64(-inf).s);
  ASSERT_TRUE(ftrl.ok()) << ftrl.error().message;
  // The sign must survive as well: comparing with -inf fails if the value came back as positive
  // infinity.
  EXPECT_EQ(ftrl->get_if<FtrlOptions>()->alpha, -inf);
}

}  // namespace
}  // namespace kestrune::spec
