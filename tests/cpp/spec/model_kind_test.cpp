// Reading a spec's `model` value into a ModelKind and writing it back:
// shape and type-word errors with their paths, the common option rules
// (unknown, duplicate, missing, array lengths), every kind read from a table
// holding all its options and written back, and the writer's edge cases.
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json_reader.h"
#include "codec/read_error.h"
#include "kind_table.h"
#include "spec/model_kind.h"
#include "spec/options.h"

namespace kestrune::spec {
namespace {

// What one read gave. After a refusal `ok` stays false and `message` and `path` come from the
// error; after a success both strings stay empty. Tests can therefore compare the strings without
// asking first which way the read went.
struct Outcome {
  bool ok = false;
  // Holds a read value only when `ok` is true. After a refusal it is still the default-constructed
  // kind, so comparing it then says nothing about the input.
  ModelKind kind;
  std::string message;
  std::string path;
};

// Reads `text` as the value of a spec's `model` key.
Outcome read_model(std::string_view text) {
  json::Reader r(text);
  Outcome out;
  try {
    // The starting path is the single key `model`, which is why the expected paths in these tests
    // begin with that word: a bad type word in a table is at `model.type`, one in an array at
    // `model[0]`.
    out.kind = ModelKind::read_json(r, codec::Path().key("model"));
    // Reached only when `read_json` returns, so a throw leaves the flag false.
    out.ok = true;
  } catch (const codec::ReadError& e) {
    // Checked for errors of all sorts, even for empty input: a refusal has to carry both a path
    // and a position. Only ReadError is caught; another exception type would leave this helper and
    // fail the running test.
    EXPECT_TRUE(e.has_path) << text;
    EXPECT_TRUE(e.has_position) << text;
    out.message = e.message;
    out.path = e.path.text();
    // Returning here skips the end check below. After a refusal the reader may stand in the middle
    // of the text, so leftover input would mean nothing.
    return out;
  }
  // Kept outside the try block, so text left over after a good value is a test failure and does
  // not turn into an Outcome that an error test could mistake for a refusal. Whitespace after the
  // value is allowed, as the input with blanks around its array shows.
  EXPECT_NO_THROW(r.expect_end()) << "the model value is consumed whole: " << text;
  return out;
}

// Writes into a fresh string, so the result is the text of this one kind with nothing before it.
std::string written(const ModelKind& k) {
  std::string out;
  k.write_json(out);
  return out;
}

// The value must read; gives it written back.
std::string read_and_write(std::string_view text) {
  const Outcome o = read_model(text);
  // EXPECT is needed here because gtest's ASSERT macros work only in functions that return void.
  // The failure is recorded with the path and message, and the function goes on.
  EXPECT_TRUE(o.ok) << text << " -> " << o.path << ": " << o.message;
  // A refused input gives an empty string. It matches no expected text in the callers, so their
  // comparison fails as well and no default kind gets written by mistake.
  return o.ok ? written(o.kind) : std::string();
}

// One refused input. `message` owns its text because some rows join it at run time with the list
// of known words; the other two members are views of string literals, which live for the whole
// program.
struct ErrorCase {
  std::string_view input;
  std::string message;
  std::string_view path;
};

// Each input is refused with its message at its path.
void expect_errors(std::span<const ErrorCase> cases) {
  // The checks are EXPECTs that print the input, so one wrong row does not hide those after it. If
  // an input is read by mistake, its message and path are empty and all three checks fail for it.
  for (const ErrorCase& c : cases) {
    const Outcome o = read_model(c.input);
    EXPECT_FALSE(o.ok) << c.input;
    EXPECT_EQ(o.message, c.message) << c.input;
    EXPECT_EQ(o.path, c.path) << c.input;
  }
}

// Two paths are told apart: a wrong shape, a missing type or a repeated type is reported at
// `model`, while a bad type word is reported at the place of the word itself, `model.type` or
// `model[0]`. Words and keys match exactly, so capitals or a trailing space make them unknown.
TEST(ModelKindRead, ShapeAndTypeWordErrors) {
  // The word list comes from a shared helper and is not spelled out here, so the rows that end in
  // it follow the helper's list when a kind is added.
  const std::string unknown = ", expected " + testing::expected_spec_words();
  // Where several things are wrong, the row fixes which one is reported. With `ridge` alone the
  // missing type wins over the option. With `bogus` ahead of a good type word the key is refused
  // only once the kind is known, since the message has to list the keys of that kind.
  const ErrorCase cases[] = {
      {R"("rls")", R"(invalid type: string "rls", expected internally tagged enum ModelKind)", "model"},
      {"null", "invalid type: null, expected internally tagged enum ModelKind", "model"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ModelKind", "model"},
      {"{}", "missing field `type`", "model"},
      {"[]", "missing field `type`", "model"},
      {R"({"Type":"rls"})", "missing field `type`", "model"},
      {R"({"ridge":1})", "missing field `type`", "model"},
      {R"({"type":"EW_RIDGE"})", "unknown variant `EW_RIDGE`" + unknown, "model.type"},
      {R"({"type":"ew_ridge "})", "unknown variant `ew_ridge `" + unknown, "model.type"},
      {R"(["ew_rige"])", "unknown variant `ew_rige`" + unknown, "model[0]"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier", "model.type"},
      {R"({"type":null})", "invalid type: null, expected variant identifier", "model.type"},
      {R"([["rls"]])", "invalid type: sequence, expected variant identifier", "model[0]"},
      {R"({"type":"rls","type":"rls"})", "duplicate field `type`", "model"},
      // The second "type" is refused before its value is looked at.
      {R"({"type":"rls","type":5})", "duplicate field `type`", "model"},
      // The kind is settled before any option is judged.
      {R"({"ridge":1,"type":"nope"})", "unknown variant `nope`" + unknown, "model.type"},
      {R"({"type":"nope","Ridge":1})", "unknown variant `nope`" + unknown, "model.type"},
      {R"({"bogus":1,"type":"rls"})", "unknown field `bogus`, expected `ridge` or `coef_prior`", "model"},
  };
  expect_errors(cases);
}

// Malformed JSON inside the value keeps the reader's message; its path says
// where: between entries (keyless), inside an option's value (its key or
// index), or at the model value itself.
TEST(ModelKindRead, SyntaxErrorsInsideTheValue) {
  // `model.?` is how a path with no key to name is printed, as after `"rls",` in a table. A
  // missing colon gives plain `model`, though the key has been read, because its value has not
  // begun. Arrays differ: an error between elements stays at `model`, and one inside an element
  // names its index with the type word counted as 0, so the value after "rls" is `model[1]`. Lists
  // inside an option add nothing: `[[1],[2,x]]` is reported at `model.coef_prior`.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", "model"},
      {"tru", "EOF while parsing a value", "model"},
      {"trux", "expected ident", "model"},
      {"x", "expected value", "model"},
      {R"({"type":"rls","ridge":[1,,]})", "expected value", "model.ridge"},
      {R"({"type":"rls","coef_prior":[[1],[2,x]]})", "expected value", "model.coef_prior"},
      {R"({"type":"rls",})", "trailing comma", "model.?"},
      {R"({"type":"rls" "ridge":1})", "expected `,` or `}`", "model.?"},
      {R"({"type":"rls",5:1})", "key must be a string", "model.?"},
      {R"({"type":"rls")", "EOF while parsing an object", "model.?"},
      {R"({"type" "rls"})", "expected `:`", "model"},
      {R"({"type":"rls","ridge" 1})", "expected `:`", "model"},
      {R"({"type":)", "EOF while parsing a value", "model.type"},
      {R"({"type":nul})", "expected ident", "model.type"},
      {R"({"type":"rls","ridge":)", "EOF while parsing a value", "model.ridge"},
      {R"(["rls",1 2])", "expected `,` or `]`", "model"},
      {R"(["rls",1,])", "trailing comma", "model"},
      {R"(["rls",[1,]])", "trailing comma", "model[1]"},
      {R"(["rls",1,[[)", "EOF while parsing a list", "model[2]"},
      {R"(["rls")", "EOF while parsing a list", "model"},
  };
  expect_errors(cases);
}

// The model table is one of the 127 containers the reader allows open.
TEST(ModelKindRead, NestingLimitCountsTheModelValue) {
  // Builds an rls table whose `coef_prior` is `depth` empty lists, one inside the other. With the
  // table itself, `depth` + 1 containers are open at the innermost point.
  auto nested = [](int depth) {
    return R"({"type":"rls","coef_prior":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // 126 lists and the table make 127 open containers, which is still allowed. The value gets past
  // the limit and is then refused for its type: `coef_prior` is a list of lists of numbers, so a
  // list at the third level stands where a number belongs. That is an option error, hence the
  // plain path.
  const Outcome deepest = read_model(nested(126));
  EXPECT_EQ(deepest.message, "invalid type: sequence, expected f64");
  EXPECT_EQ(deepest.path, "model");
  // One list more makes 128 and passes the limit. The path now names the key, as for other syntax
  // errors inside an option's value, so the two outcomes differ in path as well as in message.
  const Outcome too_deep = read_model(nested(127));
  EXPECT_EQ(too_deep.message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.path, "model.coef_prior");
}

// Errors of the options, all at the model value's own path.
TEST(ModelKindRead, OptionRules) {
  // Pairs are enough because all these errors share one path. The two array messages count
  // differently. Too many elements: the number given after the type word, so `["rls",1,null,3]` is
  // length 3 against 2 options. Too few: the zero-based position of the first required option
  // without an element. In `["ew_class",["a","b"]]` `covariance` at 1 may be left out but
  // `precision_prior` at 2 may not, so the length is 2, and an explicit null at 1 changes nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"rls","ridge":1,"ridge":2})", "duplicate field `ridge`"},
      {R"({"type":"rls","ridge":null,"ridge":1})", "duplicate field `ridge`"},
      {R"({"type":"rls","Ridge":1})", "unknown field `Ridge`, expected `ridge` or `coef_prior`"},
      {R"({"type":"ew_ridge","halflife":20})",
       "unknown field `halflife`, expected one of `ridge`, `feature_sets`, `standardize`, `ridge_decay`, "
       "`coef_prior`, `session_shrink`, `long_halflife`, `solve_every`, `max_rows_between_solves`, "
       "`gram_block_rows`, `target_gaps`, `window`, `window_every`, `window_budget`"},
      // An option's value error names no key in its path.
      {R"({"type":"rls","ridge":"inf"})", R"(invalid type: string "inf", expected f64)"},
      {R"({"type":"rls","ridge":[0.1,1]})", "invalid type: sequence, expected f64"},
      {R"(["rls","inf"])", R"(invalid type: string "inf", expected f64)"},
      {R"(["rls",1,null,3])", "invalid length 3, expected 2 elements in sequence"},
      // Null is absent only where an option may be absent.
      {R"({"type":"ew_ridge","standardize":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"ew_ridge","target_gaps":null})", "invalid type: null, expected string or map"},
      {R"(["ew_ridge",0.1,null,null])", "invalid type: null, expected a boolean"},
      {R"(["kalman",50,null,null,null,null])", "invalid type: null, expected a boolean"},
      {R"({"type":"kmeans","k":null})", "invalid type: null, expected usize"},
      {R"(["kmeans",null])", "invalid type: null, expected usize"},
      {R"({"type":"micro","eps":"inf"})", R"(invalid type: string "inf", expected f64)"},
      {R"({"type":"lasso","lasso_path":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"kalman","coef_halflife":null})",
       R"(invalid type: null, expected a number of clock units, a duration such as "10m", or a list of them ("inf" allowed))"},
      // Required options: tested after all entries, in declaration order.
      {R"({"type":"lasso"})", "missing field `lasso_path`"},
      {R"({"type":"lasso","bogus":1})",
       "unknown field `bogus`, expected one of `lasso_path`, `l1_ratio`, `select_halflife`, `solve_every`, "
       "`max_rows_between_solves`, `max_cd_iters`, `cd_tol`, `target_gaps`, `window`, `window_every`, "
       "`window_budget`"},
      {R"({"type":"lasso","cd_tol":"x"})", R"(invalid type: string "x", expected f64)"},
      {R"({"type":"kalman"})", "missing field `coef_halflife`"},
      {R"({"type":"quantile","ridge":1})", "missing field `quantile`"},
      {R"({"type":"kmeans"})", "missing field `k`"},
      {R"({"type":"micro"})", "missing field `eps`"},
      {R"({"type":"ew_class"})", "missing field `classes`"},
      {R"({"type":"ew_class","precision_prior":1})", "missing field `classes`"},
      {R"({"type":"ew_class","classes":["a"]})", "missing field `precision_prior`"},
      {R"({"type":"hmm"})", "missing field `k`"},
      {R"({"type":"hmm","k":3})", "missing field `precision_prior`"},
      // Array form: the position of the first required option without an element.
      {R"(["lasso"])", "invalid length 0, expected struct variant ModelKind::Lasso with 11 elements"},
      {R"(["kalman"])", "invalid length 0, expected struct variant ModelKind::Kalman with 7 elements"},
      {R"(["quantile"])", "invalid length 0, expected struct variant ModelKind::Quantile with 6 elements"},
      {R"(["kmeans"])", "invalid length 0, expected struct variant ModelKind::KMeans with 10 elements"},
      {R"(["micro"])", "invalid length 0, expected struct variant ModelKind::Micro with 7 elements"},
      {R"(["ew_class"])", "invalid length 0, expected struct variant ModelKind::EwClass with 6 elements"},
      {R"(["ew_class",["a","b"]])", "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
      {R"(["ew_class",["a","b"],null])", "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
      {R"(["hmm"])", "invalid length 0, expected struct variant ModelKind::Hmm with 13 elements"},
      {R"(["hmm",3])", "invalid length 2, expected struct variant ModelKind::Hmm with 13 elements"},
      {R"(["hmm",3,null])", "invalid length 2, expected struct variant ModelKind::Hmm with 13 elements"},
      // Elements are read in order: a bad element wins over the length.
      {R"(["lasso",[1],null,null,null,null,null,null,null,null,null,null,5])",
       "invalid type: null, expected string or map"},
      {R"(["lasso",[1],null,null,null,null,null,null,"pairwise",null,null,null,5])",
       "invalid length 12, expected 11 elements in sequence"},
      {R"(["holt",10,20,true,null])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& [input, message] : cases) {
    // The rows depend on the order of the checks. An unknown key or a bad value wins over a
    // missing required option, and a repeated key is refused even if its first value was null, so
    // null still counts as given.
    const Outcome o = read_model(input);
    EXPECT_FALSE(o.ok) << input;
    EXPECT_EQ(o.message, message) << input;
    // The same path is expected even when the message is about one option's value. A syntax error
    // inside that value would name the key instead.
    EXPECT_EQ(o.path, "model") << input;
  }
}

// Every kind, with every option given in its written form: the table reads,
// writes back to the same text, and the array form of the same values reads
// the same. The common rules are checked on each kind's own option list
// (which a kind that reads only spec-level settings leaves empty).
struct KindSample {
  // The type word as it stands in a spec. It must equal the word at the same index of the kind
  // table, which the test asserts before it uses the index as a tag.
  std::string_view word;
  // What the "unknown field" message says of the kind's keys: the keys it
  // expects, in declaration order, or that it has none.
  std::string_view keys_text;
  // Key and raw JSON value, in declaration order. The order matters twice: the writer puts the
  // keys out in it, and the array form has only positions to go by. Values must be spelled as the
  // writer spells them, such as `20.0` and not `20`, because the table text is compared character
  // by character.
  std::vector<std::pair<std::string_view, std::string_view>> options;
};

// Rows must stand in tag order, since the test casts a row's index to the tag. The values test
// types and spelling, not sense: a `quantile` of -3.0, a `k` of 0 and a `transition` of four
// numbers beside a `k` of 3 all have to read. Integers go up to 4294967295 or
// 18446744073709551615, the largest unsigned 32-bit and 64-bit values, to show that no digits are
// lost. When a kind gains an option, add it both to the key text and to the option list.
const auto kKinds = testing::one_row_per_kind<KindSample>({
    {"ew_ridge",
     "expected one of `ridge`, `feature_sets`, `standardize`, `ridge_decay`, `coef_prior`, `session_shrink`, `long_halflife`, `solve_every`, `max_rows_between_solves`, `gram_block_rows`, `target_gaps`, `window`, `window_every`, `window_budget`",
     {
         {"ridge", R"([0.5,"inf"])"},
         {"feature_sets", R"([["a",["x","y"]],["b",[]]])"},
         {"standardize", R"(true)"},
         {"ridge_decay", R"(true)"},
         {"coef_prior", R"([[1.0,2.0],[]])"},
         {"session_shrink", R"(0.25)"},
         {"long_halflife", R"("10m")"},
         {"solve_every", R"(20.0)"},
         {"max_rows_between_solves", R"(4294967295)"},
         {"gram_block_rows", R"(7)"},
         {"target_gaps", R"("pairwise")"},
         {"window", R"("inf")"},
         {"window_every", R"(0)"},
         {"window_budget", R"({"thin":64.0})"},
     }},
    {"lasso",
     "expected one of `lasso_path`, `l1_ratio`, `select_halflife`, `solve_every`, `max_rows_between_solves`, `max_cd_iters`, `cd_tol`, `target_gaps`, `window`, `window_every`, `window_budget`",
     {
         {"lasso_path", R"([0.1,0.01])"},
         {"l1_ratio", R"(1.5)"},
         {"select_halflife", R"("1h30m")"},
         {"solve_every", R"("10m")"},
         {"max_rows_between_solves", R"(12)"},
         {"max_cd_iters", R"(4294967295)"},
         {"cd_tol", R"(-3.0)"},
         {"target_gaps", R"("pairwise")"},
         {"window", R"(20.0)"},
         {"window_every", R"(18446744073709551615)"},
         {"window_budget", R"({"refuse":"inf"})"},
     }},
    {"kalman",
     "expected one of `coef_halflife`, `q`, `obs_var`, `p0`, `share_p`, `revert_halflife`, `standardize`",
     {
         {"coef_halflife", R"([50.0,"inf","2h"])"},
         {"q", R"([0.01,"inf"])"},
         {"obs_var", R"(1e-6)"},
         {"p0", R"(250.0)"},
         {"share_p", R"(true)"},
         {"revert_halflife", R"("30m")"},
         {"standardize", R"(false)"},
     }},
    {"huber",
     "expected one of `huber_delta`, `ridge`, `standardize`, `solve_every`, `max_rows_between_solves`",
     {
         {"huber_delta", R"("inf")"},
         {"ridge", R"(0.0)"},
         {"standardize", R"(true)"},
         {"solve_every", R"("inf")"},
         {"max_rows_between_solves", R"(12)"},
     }},
    {"quantile",
     "expected one of `quantile`, `ridge`, `standardize`, `solve_every`, `max_rows_between_solves`, `quantile_eps`",
     {
         {"quantile", R"(0.25)"},
         {"ridge", R"(1.5)"},
         {"standardize", R"(true)"},
         {"solve_every", R"("1h30m")"},
         {"max_rows_between_solves", R"(4294967295)"},
         {"quantile_eps", R"(-3.0)"},
     }},
    {"ftrl",
     "expected one of `alpha`, `beta`, `l1`, `l2`, `strict_binary`, `loss`",
     {
         {"alpha", R"(1e-6)"},
         {"beta", R"(250.0)"},
         {"l1", R"(0.0)"},
         {"l2", R"(0.25)"},
         {"strict_binary", R"(true)"},
         {"loss", R"("w")"},
     }},
    {"ew_cov",
     "expected one of `stats`, `precision_prior`, `mahal_quantiles`, `pca`, `pca_every`, `lags`, `window`, `window_every`, `window_budget`",
     {
         {"stats", R"(["mean","lagcorr"])"},
         {"precision_prior", R"(1.5)"},
         {"mahal_quantiles", R"([])"},
         {"pca", R"(3)"},
         {"pca_every", R"(12)"},
         {"lags", R"([1,2,5])"},
         {"window", R"("10m")"},
         {"window_every", R"(7)"},
         {"window_budget", R"({"thin":64.0})"},
     }},
    {"sgd",
     "expected one of `loss`, `huber_delta`, `quantile`, `eps`, `learning_rate`, `schedule`, `power`, `l2`, `clip_gradient`, `scale_features`, `coef_min`, `coef_max`, `coef_sum`",
     {
         {"loss", R"("Full")"},
         {"huber_delta", R"(-0.5)"},
         {"quantile", R"(-3.0)"},
         {"eps", R"(1e-6)"},
         {"learning_rate", R"(250.0)"},
         {"schedule", R"("m\n1")"},
         {"power", R"(0.0)"},
         {"l2", R"(0.25)"},
         {"clip_gradient", R"("-inf")"},
         {"scale_features", R"(true)"},
         {"coef_min", R"(0.5)"},
         {"coef_max", R"("-inf")"},
         {"coef_sum", R"(1.5)"},
     }},
    {"pa",
     "expected one of `mode`, `c`, `eps`, `coef_min`, `coef_max`, `coef_sum`",
     {
         {"mode", R"("")"},
         {"c", R"(64.0)"},
         {"eps", R"(-3.0)"},
         {"coef_min", R"([0.5,"inf"])"},
         {"coef_max", R"(0.5)"},
         {"coef_sum", R"(1e-6)"},
     }},
    {"holt",
     "expected one of `level_halflife`, `trend_halflife`, `trend`",
     {
         {"level_halflife", R"(20.0)"},
         {"trend_halflife", R"("inf")"},
         {"trend", R"(true)"},
     }},
    {"rls",
     "expected `ridge` or `coef_prior`",
     {
         {"ridge", R"(250.0)"},
         {"coef_prior", R"([[0.0,1.5,3.0],[-1.0,1.0]])"},
     }},
    {"kmeans",
     "expected one of `k`, `warm_rows`, `seed_rule`, `seed`, `update_every`, `split_merge`, `split_merge_every`, `dead_frac`, `standardize`, `scale_floor`",
     {
         {"k", R"(0)"},
         {"warm_rows", R"(18446744073709551615)"},
         {"seed_rule", R"("w")"},
         {"seed", R"(18446744073709551615)"},
         {"update_every", R"(4294967295)"},
         {"split_merge", R"(0.0)"},
         {"split_merge_every", R"(12)"},
         {"dead_frac", R"(0.25)"},
         {"standardize", R"(false)"},
         {"scale_floor", R"(1.5)"},
     }},
    {"micro",
     "expected one of `eps`, `beta_mu`, `max_clusters`, `prune_every`, `macro_link`, `standardize`, `scale_floor`",
     {
         {"eps", R"(-3.0)"},
         {"beta_mu", R"(1e-6)"},
         {"max_clusters", R"(3)"},
         {"prune_every", R"(4294967295)"},
         {"macro_link", R"(250.0)"},
         {"standardize", R"(true)"},
         {"scale_floor", R"(0.0)"},
     }},
    {"ew_class",
     "expected one of `classes`, `covariance`, `precision_prior`, `window`, `window_every`, `window_budget`",
     {
         {"classes", R"([])"},
         {"covariance", R"("Full")"},
         {"precision_prior", R"(0.25)"},
         {"window", R"("1h30m")"},
         {"window_every", R"(7)"},
         {"window_budget", R"({"refuse":"inf"})"},
     }},
    {"seqtest",
     "expected one of `a`, `b`, `a_suffix`, `b_suffix`",
     {
         {"a", R"("m\n1")"},
         {"b", R"("")"},
         {"a_suffix", R"("w")"},
         {"b_suffix", R"("Full")"},
     }},
    {"marginal",
     "expected one of `lags`, `serial_rule`, `cross_lags`, `bins`, `bin_rule`, `bin_warm_rows`, `bin_edges`, `bin_budget`, `shards`, `window`, `window_every`, `window_budget`, `window_lags`, `feature_moments`",
     {
         {"lags", R"([])"},
         {"serial_rule", R"("m\n1")"},
         {"cross_lags", R"([1,2,5])"},
         {"bins", R"(0)"},
         {"bin_rule", R"("")"},
         {"bin_warm_rows", R"(18446744073709551615)"},
         {"bin_edges", R"([[1.0,2.0],[]])"},
         {"bin_budget", R"("inf")"},
         {"shards", R"("auto")"},
         {"window", R"("10m")"},
         {"window_every", R"(3)"},
         {"window_budget", R"({"thin":64.0})"},
         {"window_lags", R"(false)"},
         {"feature_moments", R"("w")"},
     }},
    {"deco",
     "expected one of `dynamics`, `alpha`, `beta`, `blocks`",
     {
         {"dynamics", R"("Full")"},
         {"alpha", R"(1.5)"},
         {"beta", R"(-3.0)"},
         {"blocks", R"([["a",["x","y"]],["b",[]]])"},
     }},
    {"rcov",
     "expected one of `kind`, `kernel`, `bandwidth`, `jitter`, `theta`, `psd`, `block_rows`, `max_bandwidth`, `preavg_rows`, `noise_stride`, `iv_stride`",
     {
         {"kind", R"("m\n1")"},
         {"kernel", R"("")"},
         {"bandwidth", R"(7)"},
         {"jitter", R"(0)"},
         {"theta", R"(1e-6)"},
         {"psd", R"(true)"},
         {"block_rows", R"(18446744073709551615)"},
         {"max_bandwidth", R"(3)"},
         {"preavg_rows", R"(7)"},
         {"noise_stride", R"(0)"},
         {"iv_stride", R"(18446744073709551615)"},
     }},
    {"hmm",
     "expected one of `k`, `covariance`, `precision_prior`, `learn`, `transition_prior`, `transition`, `means`, `covs`, `warm_rows`, `seed_rule`, `seed`, `exog_tvtp`, `tvtp_coef`",
     {
         {"k", R"(3)"},
         {"covariance", R"("w")"},
         {"precision_prior", R"(250.0)"},
         {"learn", R"(false)"},
         {"transition_prior", R"(0.0)"},
         {"transition", R"([1.0,0.0,0.0,1.0])"},
         {"means", R"([0.1,0.01])"},
         {"covs", R"([])"},
         {"warm_rows", R"(7)"},
         {"seed_rule", R"("Full")"},
         {"seed", R"(42)"},
         {"exog_tvtp", R"("m\n1")"},
         {"tvtp_coef", R"([[0.0,1.5,3.0],[-1.0,1.0]])"},
     }},
    {"corrchange",
     "expected one of `kind`, `span_rows`, `alpha`, `alpha_adjust`, `bandwidth`, `scalar`, `crit`, `n_perm`, `permute_every`, `perm_block`, `norm`, `seed`, `reset`, `monitor_rows`, `boundary_gamma`",
     {
         {"kind", R"("")"},
         {"span_rows", R"(0)"},
         {"alpha", R"(0.25)"},
         {"alpha_adjust", R"("w")"},
         {"bandwidth", R"(18446744073709551615)"},
         {"scalar", R"(true)"},
         {"crit", R"(1.5)"},
         {"n_perm", R"(3)"},
         {"permute_every", R"(7)"},
         {"perm_block", R"(0)"},
         {"norm", R"("Full")"},
         {"seed", R"(18446744073709551615)"},
         {"reset", R"(false)"},
         {"monitor_rows", R"(18446744073709551615)"},
         {"boundary_gamma", R"(-3.0)"},
     }},
    {"bocpd",
     "expected one of `hazard`, `hazard_col`, `emission`, `prior_mean`, `prior_kappa`, `prior_nu`, `prior_scale`, `robust_beta`, `prune_below`, `max_run`",
     {
         {"hazard", R"(1e-6)"},
         {"hazard_col", R"("m\n1")"},
         {"emission", R"("")"},
         {"prior_mean", R"([1.0,0.0,0.0,1.0])"},
         {"prior_kappa", R"(250.0)"},
         {"prior_nu", R"(0.0)"},
         {"prior_scale", R"([0.1,0.01])"},
         {"robust_beta", R"(0.25)"},
         {"prune_below", R"(1.5)"},
         {"max_run", R"(3)"},
     }},
});

// Builds the table form with the type first, where the writer puts it, so the result can be
// compared with written text. `repeat` is the index of an option to give twice; the default is
// larger than any index, so then nothing is doubled.
std::string table_text(const KindSample& k, std::size_t repeat = SIZE_MAX) {
  std::string out = R"({"type":")" + std::string(k.word) + "\"";
  for (std::size_t i = 0; i < k.options.size(); ++i) {
    const auto& [key, value] = k.options[i];
    // The value goes in as it stands because it is already JSON, with its own quotes where it is a
    // string. Only the key needs quotes added.
    const std::string entry = ",\"" + std::string(key) + "\":" + std::string(value);
    out += entry;
    // The copy has the same valid value and follows directly, so the repetition is the only thing
    // wrong. For rls and index 0 the text has `"ridge":250.0` twice, then `coef_prior`.
    if (i == repeat) out += entry;
  }
  return out + "}";
}

// Builds the array form: the type word, then the values without their keys. It is right only if
// `options` lists all the kind's options in declaration order, as a gap would move the later
// values to the wrong option.
std::string array_text(const KindSample& k, std::string_view extra = {}) {
  std::string out = "[\"" + std::string(k.word) + "\"";
  for (const auto& [key, value] : k.options) out += "," + std::string(value);
  // `extra` is raw JSON placed after the last option, to make the array one element too long. An
  // empty view adds nothing, not even a comma.
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "]";
}

// One sample drives all the checks of a kind, from both input forms to the errors. The ASSERTs
// guard results that later lines build on; when one fails, the whole test ends and the kinds after
// it are not checked.
TEST(ModelKindRead, EveryKindWithAllItsOptions) {
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    const KindSample& k = kKinds[kind];
    // Adds the type word to failures reported in this pass of the loop, since most checks below do
    // not print their input.
    SCOPED_TRACE(std::string(k.word));
    // Has to come first: the tag check below takes `kind` as the tag's number, and a row out of
    // place would look like a wrong tag from the reader.
    ASSERT_EQ(k.word, testing::kKindRows[kind].word) << "the samples follow the kind table";
    const std::string table = table_text(k);

    const Outcome from_table = read_model(table);
    ASSERT_TRUE(from_table.ok) << from_table.message;
    EXPECT_EQ(from_table.kind.tag(), static_cast<ModelKindTag>(kind));
    EXPECT_EQ(from_table.kind.type_word(), k.word);
    // Text equality catches a dropped option, a changed order and a changed number form at once.
    // It works only because the samples are in written form and give all the options.
    EXPECT_EQ(written(from_table.kind), table);

    // Reads the written text, not the sample. If the text check above fails, this still runs and
    // shows whether only the spelling changed or the value too.
    const Outcome again = read_model(written(from_table.kind));
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.kind, from_table.kind);

    const Outcome from_array = read_model(array_text(k));
    ASSERT_TRUE(from_array.ok) << from_array.message;
    // Both forms must give equal kinds, which ties an option's position in the array to its key in
    // the table.
    EXPECT_EQ(from_array.kind, from_table.kind);

    // Even a null past the last option is refused, though null may stand for an option left out.
    // For rls, two options and the extra null give "invalid length 3, expected 2 elements in
    // sequence".
    const Outcome too_long = read_model(array_text(k, "null"));
    EXPECT_EQ(too_long.message, "invalid length " + std::to_string(k.options.size() + 1) + ", expected " +
                                    std::to_string(k.options.size()) + " elements in sequence");

    // No option is given besides the unknown one. For kinds with required options, such as hmm
    // with `k`, this also shows that the unknown key is reported before the missing ones.
    const Outcome unknown = read_model(R"({"type":")" + std::string(k.word) + R"(","bogus":1})");
    EXPECT_EQ(unknown.message, "unknown field `bogus`, " + std::string(k.keys_text));
    EXPECT_EQ(unknown.path, "model");

    // Repeats one option at a time, so the duplicate rule is tested for each key of the kind and
    // the message has to name that very key.
    for (std::size_t i = 0; i < k.options.size(); ++i) {
      const Outcome twice = read_model(table_text(k, i));
      EXPECT_EQ(twice.message, "duplicate field `" + std::string(k.options[i].first) + "`");
      EXPECT_EQ(twice.path, "model");
    }
  }
}

TEST(ModelKindRead, TypeWordMayStandAnywhereAndKeysUnescape) {
  EXPECT_EQ(read_and_write(R"({"ridge":1,"type":"rls"})"), R"({"type":"rls","ridge":1.0,"coef_prior":null})");
  EXPECT_EQ(read_and_write(R"({"typ\u0065":"rls","ridg\u0065":2})"), R"({"type":"rls","ridge":2.0,"coef_prior":null})");
  EXPECT_EQ(read_and_write(R"({"type":"\u0072ls"})"), R"({"type":"rls","ridge":null,"coef_prior":null})");
  EXPECT_EQ(read_and_write(" \t\r\n[ \"rls\" , 1 ] "), R"({"type":"rls","ridge":1.0,"coef_prior":null})");
}

TEST(ModelKindRead, NullReadsAsLeftOut) {
  // Some pairs set a table against an array, so they also show that a null, a missing key and an
  // array that ends early come to the same value. `standardize` may be null for kmeans, while
  // ew_ridge refuses a null there.
  const std::pair<std::string_view, std::string_view> same[] = {
      {R"({"type":"rls","ridge":null})", R"({"type":"rls"})"},
      {R"({"type":"ew_ridge","ridge":null,"window":null})", R"(["ew_ridge"])"},
      {R"({"type":"holt","trend":null})", R"({"type":"holt"})"},
      {R"({"type":"kmeans","k":3,"standardize":null})", R"(["kmeans",3])"},
      {R"(["ew_class",["a"],null,0.5])", R"({"type":"ew_class","classes":["a"],"precision_prior":0.5})"},
  };
  for (const auto& [a, b] : same) {
    const Outcome x = read_model(a);
    const Outcome y = read_model(b);
    // Without this check two refused inputs would pass, because both outcomes would hold equal
    // default kinds.
    ASSERT_TRUE(x.ok && y.ok) << a << " / " << b;
    EXPECT_EQ(x.kind, y.kind) << a << " / " << b;
  }
}

// Absent options, left-out values and the written number forms.
TEST(ModelKindWrite, WrittenForms) {
  // Most options left out are written as null, but some are not written at all: `trend` of holt,
  // and for marginal all but the three window options that show null. Options with a default show
  // it, such as `"standardize":true` for kalman. The shape given is kept, so 0.5 and [0.5] stay
  // apart, while `{"pairwise":{}}` becomes the plain word and " 10m " loses its blanks. Numbers
  // take the shorter form only at the ends: 1e15 is written out in full, 1e16 becomes 1e+16,
  // 0.00001 stays and 0.000001 becomes 1e-6.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"rls"})", R"({"type":"rls","ridge":null,"coef_prior":null})"},
      {R"({"type":"rls","ridge":1})", R"({"type":"rls","ridge":1.0,"coef_prior":null})"},
      {R"({"type":"holt"})", R"({"type":"holt","level_halflife":null,"trend_halflife":null})"},
      {R"({"type":"holt","trend":false})", R"({"type":"holt","level_halflife":null,"trend_halflife":null,"trend":false})"},
      {R"({"type":"marginal"})", R"({"type":"marginal","window":null,"window_every":null,"window_budget":null})"},
      {R"({"type":"marginal","bins":8,"window_lags":false})",
       R"({"type":"marginal","bins":8,"window":null,"window_every":null,"window_budget":null,"window_lags":false})"},
      {R"(["ew_ridge"])",
       R"({"type":"ew_ridge","ridge":null,"feature_sets":null,"standardize":false,"ridge_decay":false,)"
       R"("coef_prior":null,"session_shrink":null,"long_halflife":null,"solve_every":null,)"
       R"("max_rows_between_solves":null,"gram_block_rows":null,"target_gaps":"own_rows","window":null,)"
       R"("window_every":null,"window_budget":null})"},
      {R"(["kalman",50])",
       R"({"type":"kalman","coef_halflife":50.0,"q":null,"obs_var":null,"p0":null,"share_p":false,)"
       R"("revert_halflife":null,"standardize":true})"},
      {R"({"type":"kmeans","k":3})",
       R"({"type":"kmeans","k":3,"warm_rows":null,"seed_rule":null,"seed":null,"update_every":null,)"
       R"("split_merge":null,"split_merge_every":null,"dead_frac":null,"standardize":null,"scale_floor":null})"},
      {R"({"type":"sgd","clip_gradient":"inf","coef_min":0.5,"coef_max":[0.5]})",
       R"({"type":"sgd","loss":null,"huber_delta":null,"quantile":null,"eps":null,"learning_rate":null,)"
       R"("schedule":null,"power":null,"l2":null,"clip_gradient":"inf","scale_features":false,)"
       R"("coef_min":0.5,"coef_max":[0.5],"coef_sum":null})"},
      {R"({"type":"ew_cov","window":" 10m ","window_budget":{"thin":64}})",
       R"({"type":"ew_cov","stats":null,"precision_prior":null,"mahal_quantiles":null,"pca":null,)"
       R"("pca_every":null,"lags":null,"window":"10m","window_every":null,"window_budget":{"thin":64.0}})"},
      {R"({"type":"seqtest","a":"m\n\u0001"})",
       R"({"type":"seqtest","a":"m\n\u0001","b":null,"a_suffix":null,"b_suffix":null})"},
      {R"({"type":"ew_ridge","target_gaps":{"pairwise":{}},"ridge":[1e16,1e15,0.00001,0.000001,0]})",
       R"({"type":"ew_ridge","ridge":[1e+16,1000000000000000.0,0.00001,1e-6,0.0],"feature_sets":null,)"
       R"("standardize":false,"ridge_decay":false,"coef_prior":null,"session_shrink":null,"long_halflife":null,)"
       R"("solve_every":null,"max_rows_between_solves":null,"gram_block_rows":null,"target_gaps":"pairwise",)"
       R"("window":null,"window_every":null,"window_budget":null})"},
  };
  for (const auto& [input, expected] : cases) {
    // If the input is refused, the helper reports the path and message first, and this line then
    // fails against an empty string.
    EXPECT_EQ(read_and_write(input), expected) << input;
  }
}

// Looks at the option structs themselves, since the written text cannot show which member a value
// was stored in. `standardize` is the one to watch: left out, it is true for kalman but false for
// ew_ridge.
TEST(ModelKindRead, DefaultsOfOptionsLeftOut) {
  const Outcome kalman = read_model(R"({"type":"kalman","coef_halflife":50})");
  ASSERT_TRUE(kalman.ok);
  const auto* k = kalman.kind.get_if<KalmanOptions>();
  // Asserted before the members are read, as a null here would make the next lines crash instead
  // of fail.
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->standardize);
  EXPECT_FALSE(k->share_p);
  // `q` has no default value: left out, it stays empty, and the writer shows it as null.
  EXPECT_FALSE(k->q.has_value());

  // Elements after the type word fill the options in order: 0.1 is `ridge`, null leaves out
  // `feature_sets`, true is `standardize`. The array ends there, so the later options take their
  // defaults.
  const Outcome ridge = read_model(R"(["ew_ridge",0.1,null,true])");
  ASSERT_TRUE(ridge.ok);
  const auto* r = ridge.kind.get_if<EwRidgeOptions>();
  ASSERT_NE(r, nullptr);
  // A single number is held as a list of one element, so code that uses `ridge` finds it in the
  // same type as a list of values.
  EXPECT_EQ(r->ridge, (NumberList{false, {0.1}}));
  // True here comes from the third element, not from a default; `ridge_decay` on the next line is
  // the one left out.
  EXPECT_TRUE(r->standardize);
  EXPECT_FALSE(r->ridge_decay);
  EXPECT_EQ(r->target_gaps, TargetGaps::own_rows);
}

}  // namespace
}  // namespace kestrune::spec
