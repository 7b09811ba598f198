// A spec's model options as the JSON export's read-back takes them: the
// option tables of every kind (keys, positions, required and defaulted
// options, array and map forms), the value forms the options share, and
// where in the export text a failure is placed.
//
// The export is read as a whole; here one spec stands for it, its model at a
// known place, so every failure's line and column can be told exactly.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bank/kinds/live_kinds.h"
#include "bank/persist/bank_file.h"
#include "bank/persist/bank_json.h"
#include "bank_fixture.h"
#include "codec/json_stream_reader.h"
#include "codec/record_writer.h"
#include "kind_table.h"
#include "spec/forms/spec_record.h"
#include "spec_json.h"

namespace kestrune::spec {
namespace {

// Wraps model values in a fixed one-line spec text, reads the spec and compares either the
// resulting options or the whole failure text, its column included. The first two tests are driven
// by the table in kinds(): its sample arrays are cut into elements and put together again as maps
// and arrays, so one row there feeds both tests. The next two send hand-written rows through
// check_rows, for rules the table cannot express. The last one works on a whole bank snapshot and
// covers the export check, which has to refuse options that JSON numbers cannot hold.
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kBefore = R"({"name":"s","model":)";
// Comes after the model, so its length does not enter the column of a failure inside the model.
const std::string kAfter = R"(,"features":["a"]})";

// The model value read as the export's spec reader reads it.
Result<ModelKind> read_model(const std::string& model) {
  // The model goes in as raw text with no check of its own, so malformed or refused input reaches
  // the reader exactly as the test spelt it.
  Result<Spec> s = codec::record_from_json<Spec>(kBefore + model + kAfter);
  // The error is handed on unchanged, because the tests compare its message whole, with the line
  // and column the reader put at its end.
  if (!s.ok()) return std::move(s).error();
  return std::move(*s).model;
}

// A failure inside the options passes out where the reader stands: right
// after the model value.
std::string placed(const std::string& message, const std::string& model) {
  // The column equals the count of characters read so far. For the model {"type":"quantile"}, 19
  // characters long, the 20 before it give column 39, which is the model's closing brace. The
  // place does not depend on which option failed, so a bad first entry and a bad last one in the
  // same text share a column.
  return message + " at line 1 column " + std::to_string(kBefore.size() + model.size());
}

// A kind's options: all absent or at their defaults, but for what `set` sets.
template <class Opts, class Set>
ModelKind kind(Set set) {
  // The braces value-initialise the options, so a plain number or flag without a default of its
  // own starts at zero or false and two expected values can be compared reliably.
  Opts o{};
  set(o);
  // Nothing but the type Opts tells which kind this is; a test that names the wrong options type
  // expects another kind, not the same kind with other values.
  return ModelKind{ModelKind::Options{std::move(o)}};
}
// For rows that expect a kind with nothing set. It goes through the overload above with a setter
// that does nothing, so both build their value in the same way.
template <class Opts>
ModelKind kind() {
  return kind<Opts>([](Opts&) {});
}
// A bare number is a count of clock units, while the overload with a text is a duration that keeps
// its spelling next to its nanoseconds. Both parts have to be given, since the text is not parsed
// here.
ClockSpan span(double v) { return ClockSpan{v}; }
ClockSpan span(std::string text, std::int64_t ns) { return ClockSpan{Duration{std::move(text), ns}}; }
// The flag tells a bare number from a list: a lone 2 is {false, {2}} and the list [2] is {true,
// {2}}. Expected values must use the form that the JSON text used.
NumberList one(double v) { return NumberList{false, {v}}; }
NumberList list(std::vector<double> v) { return NumberList{true, std::move(v)}; }

// ---- the key tables of every kind, in the kind table's order ----------------------
// A kind with no options of its own has no keys and "[]" for `full`.

struct KindTable {
  // The word in the "type" entry of the map form and at the front of the array form.
  std::string word;
  // The order matters twice: it is the order of positions in the array form, and the order in
  // which the unknown-key refusal lists the names.
  std::vector<std::string> keys;    // declaration order
  // Must split into exactly as many elements as there are keys, as element i is used as the value
  // of key i. Each value must also differ from what the option reads as when absent, or the test
  // that leaves keys out one by one fails.
  std::string full;                 // a JSON array with a valid value at every position
  // Only the first one by declaration order, as the reader reports one missing option at a time.
  // ew_class needs both classes and precision_prior, yet an empty map names just classes. Left
  // empty, it tells the tests that the kind reads with no options at all.
  std::optional<std::string> first_required;  // what an empty map misses
  // The zero-based position of that option, which the reader gives as the length. It is not the
  // number of elements given: ["ew_class",["a"]] holds one option but is refused with length 2,
  // because covariance may be absent and precision_prior, at position 2, may not. Must be set
  // whenever first_required is, since the refusal test reads it without checking.
  std::optional<std::size_t> required_at;     // where an empty array runs out
};

// The size is tied to the number of model kinds, and the reading test asserts that row i carries
// the same word as row i of the shared kind table. A new kind therefore needs its row here at the
// matching place.
const std::array<KindTable, kModelKindCount>& kinds() {
  // Built on the first call and kept for the rest of the run, so the references the tests hold
  // into it stay valid. Where an option allows it, the samples favour forms that are easy to lose:
  // "inf" texts, durations, nested lists, and for the seeds 18446744073709551615, the largest
  // unsigned 64-bit integer, which a path through double would change.
  static const auto t = testing::one_row_per_kind<KindTable>({
      {"ew_ridge",
       {"ridge", "feature_sets", "standardize", "ridge_decay", "coef_prior", "session_shrink", "long_halflife",
        "solve_every", "max_rows_between_solves", "gram_block_rows", "target_gaps", "window", "window_every",
        "window_budget"},
       R"([1,[["s",["a"]]],true,true,[[1,2]],0.5,10,5,7,64,"pairwise",30,3,{"thin":64}])", {}, {}},
      {"lasso",
       {"lasso_path", "l1_ratio", "select_halflife", "solve_every", "max_rows_between_solves", "max_cd_iters",
        "cd_tol", "target_gaps", "window", "window_every", "window_budget"},
       R"([[0.1,0.01],0.5,10,5,7,100,1e-6,"pairwise",30,2,{"refuse":"inf"}])", "lasso_path", 0},
      {"kalman",
       {"coef_halflife", "q", "obs_var", "p0", "share_p", "revert_halflife", "standardize"},
       R"(["10m",[0.1,"inf"],1.5,2.5,true,[20,"1h"],false])", "coef_halflife", 0},
      {"huber", {"huber_delta", "ridge", "standardize", "solve_every", "max_rows_between_solves"},
       R"(["inf",0.1,true,5,9])", {}, {}},
      {"quantile",
       {"quantile", "ridge", "standardize", "solve_every", "max_rows_between_solves", "quantile_eps"},
       R"([0.9,0.1,true,5,9,0.001])", "quantile", 0},
      {"ftrl", {"alpha", "beta", "l1", "l2", "strict_binary", "loss"},
       R"([0.1,1,0.5,0.25,true,"squared"])", {}, {}},
      {"ew_cov",
       {"stats", "precision_prior", "mahal_quantiles", "pca", "pca_every", "lags", "window", "window_every",
        "window_budget"},
       R"([["mean","lagcorr"],0.5,[0.5,0.99],3,4,[1,2,5],30,2,{"thin":512}])", {}, {}},
      {"sgd",
       {"loss", "huber_delta", "quantile", "eps", "learning_rate", "schedule", "power", "l2", "clip_gradient",
        "scale_features", "coef_min", "coef_max", "coef_sum"},
       R"(["huber","inf",0.5,0.1,0.01,"adagrad",0.25,0.001,"-inf",true,0,[0,"-inf"],1])", {}, {}},
      {"pa", {"mode", "c", "eps", "coef_min", "coef_max", "coef_sum"}, R"(["pa2","inf",0.1,-1,[1,2],1])",
       {}, {}},
      {"holt", {"level_halflife", "trend_halflife", "trend"}, R"([10,"5m",true])", {}, {}},
      {"rls", {"ridge", "coef_prior"}, R"([0.5,[[1,2],[3]]])", {}, {}},
      {"kmeans",
       {"k", "warm_rows", "seed_rule", "seed", "update_every", "split_merge", "split_merge_every", "dead_frac",
        "standardize", "scale_floor"},
       R"([3,100,"kmeanspp",18446744073709551615,5,0.5,7,0.1,true,0.001])", "k", 0},
      {"micro", {"eps", "beta_mu", "max_clusters", "prune_every", "macro_link", "standardize", "scale_floor"},
       R"([0.5,0.1,8,100,0.3,true,0.001])", "eps", 0},
      {"ew_class", {"classes", "covariance", "precision_prior", "window", "window_every", "window_budget"},
       R"([["up","down"],"diag",1.0,30,2,{"thin":64}])", "classes", 0},
      {"seqtest", {"a", "b", "a_suffix", "b_suffix"}, R"(["s1","s2","_a","_b"])", {}, {}},
      {"marginal",
       {"lags", "serial_rule", "cross_lags", "bins", "bin_rule", "bin_warm_rows", "bin_edges", "bin_budget",
        "shards", "window", "window_every", "window_budget", "window_lags", "feature_moments"},
       R"([[1,2],"x",[1],10,"quantile",50,[[0,1],[2]],"inf","auto",30,2,{"thin":64},true,"full"])", {}, {}},
      {"deco", {"dynamics", "alpha", "beta", "blocks"}, R"(["ew",0.1,0.8,[["b1",["x","y"]]]])", {}, {}},
      {"rcov",
       {"kind", "kernel", "bandwidth", "jitter", "theta", "psd", "block_rows", "max_bandwidth", "preavg_rows",
        "noise_stride", "iv_stride"},
       R"(["realised","bartlett",5,2,0.5,true,100,10,3,2,4])", {}, {}},
      {"hmm",
       {"k", "covariance", "precision_prior", "learn", "transition_prior", "transition", "means", "covs",
        "warm_rows", "seed_rule", "seed", "exog_tvtp", "tvtp_coef"},
       R"([2,"diag",1.0,true,0.5,[0.9,0.1,0.1,0.9],[0,1],[1,1],50,"kmeans",18446744073709551615,"x",[[0.1,0.2]]])",
       "k", 0},
      {"corrchange",
       {"kind", "span_rows", "alpha", "alpha_adjust", "bandwidth", "scalar", "crit", "n_perm", "permute_every",
        "perm_block", "norm", "seed", "reset", "monitor_rows", "boundary_gamma"},
       R"(["cusum",500,0.05,"bonferroni",10,true,1.5,99,10,5,"max",7,true,1000,0.5])", {}, {}},
      {"bocpd",
       {"hazard", "hazard_col", "emission", "prior_mean", "prior_kappa", "prior_nu", "prior_scale", "robust_beta",
        "prune_below", "max_run"},
       R"([0.01,"h","gaussian",[0],1,2,[1],0.5,1e-6,1000])", {}, {}},
  });
  return t;
}

// The elements of a JSON array text, as texts (the tables' arrays are flat
// at their top level apart from nested brackets and strings).
std::vector<std::string> elements(const std::string& array) {
  // Splits at commas outside every string and nested bracket. [0.5,[[1,2],[3]]] gives the two
  // texts 0.5 and [[1,2],[3]], because the inner commas are met at depth 1 or 2. The pieces are
  // copied character by character, so a number keeps its spelling when it is placed in a new text.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool in_string = false;
  // Starts after the opening bracket and stops before the closing one, so depth 0 means the top
  // level of the array. Writing the bound as i + 1 < size keeps an empty text from wrapping the
  // unsigned subtraction.
  for (std::size_t i = 1; i + 1 < array.size(); ++i) {
    const char c = array[i];
    if (in_string) {
      // Any quote ends the string, so the samples in the table must not contain escaped quotes.
      // Commas and brackets inside a string fall under this branch and neither split nor change
      // the depth.
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // A top-level comma closes the element and is itself dropped by the continue; every other
      // character, quotes and brackets included, reaches the push below.
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // The last element has no comma after it and is added here. For "[]" nothing was collected, so
  // the result is an empty list and not a list with one empty text.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The refusal of an unknown key: it lists the kind's keys, or says it has none.
std::string unknown_field(const std::string& key, const std::vector<std::string>& keys) {
  // The wording changes with the number of keys. For rls, with two, the key Zz gives: unknown
  // field `Zz`, expected `ridge` or `coef_prior`. From three keys on, as for holt, it is "expected
  // one of" and the whole list in declaration order.
  const std::string head = "unknown field `" + key + "`, ";
  if (keys.empty()) return head + "there are no fields";
  if (keys.size() == 1) return head + "expected `" + keys[0] + "`";
  if (keys.size() == 2) return head + "expected `" + keys[0] + "` or `" + keys[1] + "`";
  std::string out = head + "expected one of ";
  // The first name opens with a bare backquote and the later ones with a comma before it, so the
  // list has no separator at either end.
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", `" : "`") + keys[i] + "`";
  return out;
}

// The table form with the keys in the order given by `order`.
std::string as_map(const KindTable& k, const std::vector<std::size_t>& order) {
  // The values are looked up by the key's index, not by its place in the order, so any permutation
  // still pairs each key with its own value. For rls the order 1, 0 gives
  // {"type":"rls","coef_prior":[[1,2],[3]],"ridge":0.5}. An order that leaves indexes out gives a
  // map without those keys.
  const std::vector<std::string> vals = elements(k.full);
  std::string out = R"({"type":")" + k.word + '"';
  for (std::size_t i : order) out += ",\"" + k.keys[i] + "\":" + vals[i];
  return out + "}";
}
// The array form: the type word, then `vals`.
std::string as_array(const KindTable& k, const std::vector<std::string>& vals) {
  // With no values this is the type word alone in brackets, such as ["rls"]. Passing fewer values
  // than there are keys leaves the options at the end absent, since positions can only be cut from
  // the back.
  std::string out = "[\"" + k.word + "\"";
  for (const std::string& v : vals) out += "," + v;
  return out + "]";
}

// Reads each kind's sample by position first and uses that value as the yardstick for the rest:
// the same options by key must equal it, and the options with one key left out must not. Together
// these show that no two positions are swapped and that no key is read and then dropped.
TEST(JsonKindOptions, EveryKindReadsItsTableByKeyAndByPosition) {
  for (std::size_t kind = 0; kind < kinds().size(); ++kind) {
    const KindTable& k = kinds()[kind];
    SCOPED_TRACE(k.word);
    // Stops the test at the first row out of step, as every later comparison would then blame the
    // wrong kind.
    ASSERT_EQ(k.word, testing::kKindRows[kind].word) << "the key tables follow the kind table";
    const std::vector<std::string> vals = elements(k.full);
    // Has to hold before as_map runs, which indexes the values by key position without a bounds
    // check.
    ASSERT_EQ(vals.size(), k.keys.size());
    const std::string full = as_array(k, vals);
    Result<ModelKind> by_position = read_model(full);
    ASSERT_TRUE(by_position.ok()) << by_position.error().message;
    EXPECT_EQ(by_position->type_word(), k.word);

    // Each key lands at its own position, whatever order the keys come in.
    std::vector<std::size_t> order(k.keys.size());
    // Reversed order, for example 2, 1, 0 for three keys. A reader that took map entries by
    // position would put the values into the wrong options, or refuse them.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    Result<ModelKind> by_key = read_model(as_map(k, order));
    ASSERT_TRUE(by_key.ok()) << by_key.error().message;
    EXPECT_EQ(*by_key, *by_position);

    // Every position holds a set value: none of them reads as its default.
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      // All keys but i, still in declaration order, so the only difference from the full sample is
      // the one option that is absent.
      std::vector<std::size_t> without;
      for (std::size_t j = 0; j < k.keys.size(); ++j)
        if (j != i) without.push_back(j);
      Result<ModelKind> less = read_model(as_map(k, without));
      // Leaving out a required key makes the read fail, which the refusal test covers, so only the
      // reads that succeed are compared. For lasso, dropping lasso_path is skipped here, while
      // dropping l1_ratio must give a different value.
      if (less.ok()) {
        EXPECT_NE(*less, *by_position) << k.keys[i];
      }
    }

    // The export's own writing of these options reads back as they are,
    // options left absent (written as null, or left out) included.
    for (std::size_t p = 0; p <= vals.size(); ++p) {
      // The prefixes run from no options up to all of them, hence p <= size. For hmm the lengths 0
      // to 2 do not read, since precision_prior is at position 2; from length 3 on each prefix is
      // written out and read again.
      const std::vector<std::string> prefix(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(p));
      // Reads the whole spec and not just its model, because the writer is given a spec and the
      // round trip has to pass through the same record.
      Result<Spec> s = codec::record_from_json<Spec>(kBefore + as_array(k, prefix) + kAfter);
      if (!s.ok()) continue;  // a required option is still missing
      for (auto layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
        // The text is made by the writer, not by this test, so both layouts are checked for
        // options that are set as well as for those the prefix leaves absent.
        Result<Spec> back = codec::record_from_json<Spec>(codec::record_to_json(*s, layout));
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_EQ(back->model, s->model) << p;
      }
    }
  }
}

// Builds the refusals that follow from a kind's key list alone and compares each message in full.
// A key added to a kind changes the expected texts through its row in kinds(), with nothing to
// edit here.
TEST(JsonKindOptions, EveryKindRefusesWithItsOwnTexts) {
  for (const KindTable& k : kinds()) {
    SCOPED_TRACE(k.word);
    // The array form names the kind by its record name, not by its type word: the word ew_class
    // appears as ModelKind::EwClass. The name comes from the shared kind table.
    const std::string variant = "struct variant ModelKind::" + std::string(testing::kind_row(k.word)->record);
    const std::size_t n = k.keys.size();
    const std::vector<std::string> vals = elements(k.full);
    // One element too many, with null as the surplus. All elements before it are valid, so the
    // reader gets past every option and the length is what it refuses. The type word is not
    // counted: rls with three values after the word gives "invalid length 3, expected 2 elements
    // in sequence".
    std::vector<std::string> one_more = vals;
    one_more.push_back("null");
    struct Case {
      std::string model;
      std::string message;
    };
    // The first three keys are unknown to every kind, and the required options are missing from
    // the same maps. The unknown key must still be the failure that is told, so these cases also
    // fix which of the two comes first.
    std::vector<Case> cases = {
        // Keys match in full, with case; a position spelt as text is a name.
        {R"({"type":")" + k.word + R"(","Zz":1})", unknown_field("Zz", k.keys)},
        {R"({"type":")" + k.word + R"(","0":1})", unknown_field("0", k.keys)},
        {R"({"type":")" + k.word + R"(","":1})", unknown_field("", k.keys)},
        {as_array(k, one_more),
         "invalid length " + std::to_string(n + 1) + ", expected " + std::to_string(n) + " elements in sequence"},
    };
    // The cases below use the first and the last key; with no keys, n - 1 would wrap around.
    if (n > 0) {
      // A key with a blank after it is another key.
      cases.push_back(
          {R"({"type":")" + k.word + R"(",")" + k.keys[0] + R"( ":1})", unknown_field(k.keys[0] + " ", k.keys)});
      // A second entry is refused before its value is looked at.
      cases.push_back({R"({"type":")" + k.word + R"(",")" + k.keys[n - 1] + R"(":)" + vals[n - 1] + R"(,")" +
                           k.keys[n - 1] + R"(":{}})",
                       "duplicate field `" + k.keys[n - 1] + "`"});
    }
    if (k.first_required) {
      cases.push_back({R"({"type":")" + k.word + R"("})", "missing field `" + *k.first_required + "`"});
      cases.push_back({as_array(k, {}), "invalid length " + std::to_string(*k.required_at) + ", expected " +
                                            variant + " with " + std::to_string(n) + " elements"});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.model);
      Result<ModelKind> r = read_model(c.model);
      // A read that succeeds ends the test here, because there would be no error to take a message
      // from.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, placed(c.message, c.model));
    }
    // The other side of the branch above: a kind marked as having no required option must accept
    // both empty forms, so a first_required left out of the table by mistake fails here.
    if (!k.first_required) {
      // Nothing required: an empty table and a bare word read alike.
      Result<ModelKind> empty_map = read_model(R"({"type":")" + k.word + R"("})");
      Result<ModelKind> empty_array = read_model(as_array(k, {}));
      ASSERT_TRUE(empty_map.ok()) << empty_map.error().message;
      ASSERT_TRUE(empty_array.ok()) << empty_array.error().message;
      EXPECT_EQ(*empty_map, *empty_array);
    }
  }
}

// ---- option rules and value forms -----------------------------------------------

struct Row {
  // Written with single quotes to keep the C++ strings readable. json_of turns it into JSON before
  // it is read, and the column is measured on that converted text.
  std::string model;                // ' for "
  // Decides how the row is judged: set, the read must succeed and equal it; empty, written as {}
  // in the rows, the read must fail.
  std::optional<ModelKind> value;   // what it reads as, or
  // Given without its place, which placed() adds, and with real double quotes, since it is not
  // converted as the model is. Rows that expect a value leave it empty and it is not looked at.
  std::string message;              // its failure, placed after the model
};

// The asserts return from this function only, so the first row whose outcome is of the wrong sort
// ends the remaining rows of that call. A wrong value or message is recorded and the next row
// still runs. The trace shows the model text of the row that failed.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const std::string model = json_of(row.model);
    SCOPED_TRACE(model);
    Result<ModelKind> r = read_model(model);
    if (row.value) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, *row.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, placed(row.message, model));
    }
  }
}

// These endings are shared by many rows and must match the reader's wording to the letter, since
// the messages are compared whole.
const std::string kSpanListExpects =
    "expected a number of clock units, a duration such as \"10m\", or a list of them (\"inf\" allowed)";
const std::string kNumberListExpects = "expected a number or a list of numbers (\"inf\" allowed)";
const std::string kShardsExpects = "expected a number of shards of at least 1, or \"auto\"";

// Null for an optional option is its absence; options that are defaulted or
// required take no null; each form takes its own shapes only.
TEST(JsonKindOptions, TheSharedRulesAndValueForms) {
  // Several rows sit on a boundary. 4294967295 is the largest 32-bit count and one more is refused
  // as out of range. -9223372036854775809, one below the smallest signed 64-bit integer, is told
  // as a floating point number, and so is -0. A null counts as an entry, so window given as null
  // and then as 5 is a duplicate; but in a repeated ridge whose first value is bad, that value is
  // refused before the second entry is met.
  check_rows({
      // Absent, defaulted and null.
      {"{'type':'ew_ridge'}", kind<EwRidgeOptions>(), ""},
      {"['ew_ridge']", kind<EwRidgeOptions>(), ""},
      {"{'type':'ew_ridge','session_shrink':null,'window_budget':null}", kind<EwRidgeOptions>(), ""},
      {"{'type':'ew_ridge','window':null,'window':5}", {}, "duplicate field `window`"},
      {"{'type':'ew_ridge','standardize':null}", {}, "invalid type: null, expected a boolean"},
      {"{'type':'ew_ridge','standardize':1}", {}, "invalid type: integer `1`, expected a boolean"},
      {"{'type':'ew_ridge','ridge_decay':true,'standardize':false}",
       kind<EwRidgeOptions>([](auto& o) { o.standardize = false; o.ridge_decay = true; }), ""},
      {"{'type':'ew_ridge','type':'lasso'}", {}, "duplicate field `type`"},
      // Entries are judged in order; a missing option only once all are in,
      // a surplus element only once every option has been read.
      {"{'type':'quantile','ridge':'x'}", {}, "invalid type: string \"x\", expected f64"},
      {"{'type':'ew_ridge','ridge':'x','ridge':1}", {}, "invalid value: string \"x\", " + kNumberListExpects},
      {"['huber','x',1,true,5,9,null]", {}, "invalid value: string \"x\", expected a number or \"inf\"/\"-inf\""},
      // Number or list of numbers: number words only, any case.
      {"{'type':'ew_ridge','ridge':1}", kind<EwRidgeOptions>([](auto& o) { o.ridge = one(1); }), ""},
      {"{'type':'ew_ridge','ridge':'inf'}", kind<EwRidgeOptions>([](auto& o) { o.ridge = one(kInf); }), ""},
      {"{'type':'ew_ridge','ridge':'+Infinity'}", kind<EwRidgeOptions>([](auto& o) { o.ridge = one(kInf); }), ""},
      {"{'type':'ew_ridge','ridge':[0.1,10]}", kind<EwRidgeOptions>([](auto& o) { o.ridge = list({0.1, 10}); }), ""},
      {"{'type':'ew_ridge','ridge':[2]}", kind<EwRidgeOptions>([](auto& o) { o.ridge = list({2}); }), ""},
      {"{'type':'ew_ridge','ridge':'-Infinity'}", kind<EwRidgeOptions>([](auto& o) { o.ridge = one(-kInf); }), ""},
      {"{'type':'ew_ridge','ridge':'-nan'}", {}, "invalid value: string \"-nan\", " + kNumberListExpects},
      {"{'type':'ew_ridge','ridge':' inf'}", {}, "invalid value: string \" inf\", " + kNumberListExpects},
      {"{'type':'ew_ridge','ridge':'x'}", {}, "invalid value: string \"x\", " + kNumberListExpects},
      {"{'type':'ew_ridge','ridge':true}", {}, "invalid type: boolean `true`, " + kNumberListExpects},
      {"{'type':'ew_ridge','ridge':[1,'x']}", {},
       "invalid value: string \"x\", expected a number or \"inf\"/\"-inf\""},
      // Plain numbers refuse every text.
      {"{'type':'ew_ridge','session_shrink':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'ew_ridge','session_shrink':3}", kind<EwRidgeOptions>([](auto& o) { o.session_shrink = 3.0; }), ""},
      // Pairs and number rows.
      {"{'type':'ew_ridge','feature_sets':[['s',['a','b']]]}",
       kind<EwRidgeOptions>([](auto& o) { o.feature_sets = std::vector<FeatureSet>{{"s", {"a", "b"}}}; }), ""},
      {"{'type':'ew_ridge','feature_sets':['s']}", {}, "invalid type: string \"s\", expected a tuple of size 2"},
      {"{'type':'ew_ridge','feature_sets':[[]]}", {}, "invalid length 0, expected a tuple of size 2"},
      {"{'type':'ew_ridge','feature_sets':[['s']]}", {}, "invalid length 1, expected a tuple of size 2"},
      {"{'type':'ew_ridge','feature_sets':[['s',['a'],1]]}", {}, "invalid length 3, expected 2 elements in sequence"},
      {"{'type':'ew_ridge','feature_sets':[[1,['a']]]}", {}, "invalid type: integer `1`, expected a string"},
      // Both items are read before the pair's length is judged.
      {"{'type':'ew_ridge','feature_sets':[[1]]}", {}, "invalid type: integer `1`, expected a string"},
      {"{'type':'ew_ridge','feature_sets':[['s','a',1]]}", {}, "invalid type: string \"a\", expected a sequence"},
      {"{'type':'ew_ridge','feature_sets':'s'}", {}, "invalid type: string \"s\", expected a sequence"},
      {"{'type':'ew_ridge','coef_prior':[[1,2],[3]]}",
       kind<EwRidgeOptions>([](auto& o) { o.coef_prior = std::vector<std::vector<double>>{{1, 2}, {3}}; }), ""},
      {"{'type':'ew_ridge','coef_prior':[1,2]}", {}, "invalid type: integer `1`, expected a sequence"},
      {"{'type':'ew_ridge','coef_prior':[['inf']]}", {}, "invalid type: string \"inf\", expected f64"},
      // Counts: whole numbers only, each in its range.
      {"{'type':'ew_ridge','max_rows_between_solves':4294967295}",
       kind<EwRidgeOptions>([](auto& o) { o.max_rows_between_solves = 4294967295u; }), ""},
      {"{'type':'ew_ridge','max_rows_between_solves':4294967296}", {},
       "invalid value: integer `4294967296`, expected u32"},
      {"{'type':'ew_ridge','max_rows_between_solves':-1}", {}, "invalid value: integer `-1`, expected u32"},
      {"{'type':'ew_ridge','max_rows_between_solves':100.0}", {},
       "invalid type: floating point `100.0`, expected u32"},
      {"{'type':'ew_ridge','gram_block_rows':-1}", {}, "invalid value: integer `-1`, expected usize"},
      {"{'type':'ew_ridge','window_every':3.0}", {}, "invalid type: floating point `3.0`, expected usize"},
      {"{'type':'ew_ridge','window_every':'3'}", {}, "invalid type: string \"3\", expected usize"},
      // Window budgets.
      {"{'type':'ew_ridge','window_budget':{'thin':64}}",
       kind<EwRidgeOptions>([](auto& o) { o.window_budget = WindowBudget{WindowBudget::Mode::thin, 64}; }), ""},
      {"{'type':'ew_ridge','window_budget':{'refuse':'inf'}}",
       kind<EwRidgeOptions>([](auto& o) { o.window_budget = WindowBudget{WindowBudget::Mode::refuse, kInf}; }), ""},
      {"{'type':'ew_ridge','window_budget':'thin'}", {}, "invalid type: unit variant, expected newtype variant"},
      {"{'type':'ew_ridge','window_budget':'Thin'}", {}, "unknown variant `Thin`, expected `thin` or `refuse`"},
      {"{'type':'ew_ridge','window_budget':{}}", {}, "invalid value: map, expected map with a single key"},
      {"{'type':'ew_ridge','window_budget':{'thin':64,'refuse':8}}", {},
       "invalid value: map, expected map with a single key"},
      {"{'type':'ew_ridge','window_budget':{'Thin':1}}", {}, "unknown variant `Thin`, expected `thin` or `refuse`"},
      {"{'type':'ew_ridge','window_budget':512}", {}, "invalid type: integer `512`, expected string or map"},
      {"{'type':'ew_ridge','window_budget':{'thin':null}}", {},
       "invalid type: null, expected a number or \"inf\"/\"-inf\""},
      // Target gaps: a word, or a one-entry table whose value is null.
      {"{'type':'ew_ridge','target_gaps':'pairwise'}",
       kind<EwRidgeOptions>([](auto& o) { o.target_gaps = TargetGaps::pairwise; }), ""},
      {"{'type':'ew_ridge','target_gaps':{'pairwise':null}}",
       kind<EwRidgeOptions>([](auto& o) { o.target_gaps = TargetGaps::pairwise; }), ""},
      {"{'type':'ew_ridge','target_gaps':null}", {}, "invalid type: null, expected string or map"},
      {"{'type':'ew_ridge','target_gaps':'rows'}", {}, "unknown variant `rows`, expected `own_rows` or `pairwise`"},
      // Clock spans and span lists.
      {"{'type':'kalman','coef_halflife':10}",
       kind<KalmanOptions>([](auto& o) { o.coef_halflife = ClockSpanList{false, {span(10)}}; }), ""},
      {"['kalman',10]", kind<KalmanOptions>([](auto& o) { o.coef_halflife = ClockSpanList{false, {span(10)}}; }), ""},
      {"{'type':'kalman','coef_halflife':' 10m '}",
       kind<KalmanOptions>([](auto& o) {
           // Ten minutes are 600 seconds, or 600'000'000'000 nanoseconds. The kept text is 10m
           // without the blanks of the input, while a blank inside a duration is refused, as the
           // row on "10 minutes" shows.
           o.coef_halflife = ClockSpanList{false, {span("10m", 600'000'000'000)}};
         }), ""},
      {"{'type':'kalman','coef_halflife':[20,'1h']}",
       kind<KalmanOptions>([](auto& o) {
           // A list may mix both forms: 20 stays a count of clock units and 1h becomes 3600
           // seconds in nanoseconds. The flag is true because the input was a list.
           o.coef_halflife = ClockSpanList{true, {span(20), span("1h", 3'600'000'000'000)}};
         }), ""},
      {"{'type':'kalman','coef_halflife':'INF'}",
       kind<KalmanOptions>([](auto& o) { o.coef_halflife = ClockSpanList{false, {span(kInf)}}; }), ""},
      {"{'type':'kalman','coef_halflife':'10 minutes'}", {},
       "\"10 minutes\" is not a duration: it has a space in it; write it as one word, as in \"1h30m\""},
      {"{'type':'kalman','coef_halflife':null}", {}, "invalid type: null, " + kSpanListExpects},
      {"{'type':'kalman','coef_halflife':true}", {}, "invalid type: boolean `true`, " + kSpanListExpects},
      {"{'type':'kalman','coef_halflife':[[1]]}", {},
       "invalid type: sequence, expected a number of clock units (\"inf\" allowed) or a duration such as \"10m\""},
      {"{'type':'kalman','coef_halflife':1,'revert_halflife':null}",
       kind<KalmanOptions>([](auto& o) { o.coef_halflife = ClockSpanList{false, {span(1)}}; }), ""},
      // Lists of spec numbers.
      {"{'type':'kalman','coef_halflife':1,'q':[0.1,'inf']}",
       kind<KalmanOptions>([](auto& o) {
           // Kalman does not read without coef_halflife, so the rows on its other options set it
           // too, and the expected value has to repeat it.
           o.coef_halflife = ClockSpanList{false, {span(1)}};
           // Here the elements may be number words, unlike the rows of coef_prior, where "inf" is
           // refused as a text.
           o.q = std::vector<double>{0.1, kInf};
         }),
       ""},
      {"{'type':'kalman','coef_halflife':1,'q':0.1}", {}, "invalid type: floating point `0.1`, expected a sequence"},
      {"{'type':'kalman','coef_halflife':1,'q':['x']}", {},
       "invalid value: string \"x\", expected a number or \"inf\"/\"-inf\""},
      {"{'type':'kalman','coef_halflife':1,'q':[true]}", {},
       "invalid type: boolean `true`, expected a number or \"inf\"/\"-inf\""},
      // Shards.
      {"{'type':'marginal','shards':'auto'}", kind<MarginalOptions>([](auto& o) { o.shards = Shards{true, 0}; }), ""},
      {"{'type':'marginal','shards':4}", kind<MarginalOptions>([](auto& o) { o.shards = Shards{false, 4}; }), ""},
      {"{'type':'marginal','shards':0}", {}, "invalid value: integer `0`, " + kShardsExpects},
      {"{'type':'marginal','shards':-2}", {}, "invalid value: integer `-2`, " + kShardsExpects},
      {"{'type':'marginal','shards':'AUTO'}", {}, "invalid value: string \"AUTO\", " + kShardsExpects},
      {"{'type':'marginal','shards':'4'}", {}, "invalid value: string \"4\", " + kShardsExpects},
      {"{'type':'marginal','shards':4.0}", {}, "invalid type: floating point `4.0`, " + kShardsExpects},
      {"{'type':'marginal','shards':true}", {}, "invalid type: boolean `true`, " + kShardsExpects},
      // Numbers keep their JSON kind: only digits without a point are integers.
      {"{'type':'ew_ridge','window_every':1e2}", {}, "invalid type: floating point `100.0`, expected usize"},
      {"{'type':'ew_ridge','window_every':-0}", {}, "invalid type: floating point `-0.0`, expected usize"},
      {"{'type':'ew_ridge','window_every':-9223372036854775809}", {},
       "invalid type: floating point `-9.223372036854776e18`, expected usize"},
      {"{'type':'ew_ridge','session_shrink':-9223372036854775808}",
       kind<EwRidgeOptions>([](auto& o) { o.session_shrink = -9223372036854775808.0; }), ""},
      // Texts and lists of texts, escapes and all.
      {"{'type':'ftrl','loss':'hinge'}", kind<FtrlOptions>([](auto& o) { o.loss = "hinge"; }), ""},
      {"{'type':'ftrl','loss':'\\u00e9\\n\\'\\u0000'}",
       kind<FtrlOptions>([](auto& o) { o.loss = std::string("\xc3\xa9\n\"\0", 5); }), ""},
      {"{'type':'ftrl','loss':1}", {}, "invalid type: integer `1`, expected a string"},
      {"{'type':'ew_cov','stats':'mean'}", {}, "invalid type: string \"mean\", expected a sequence"},
      {"{'type':'ew_cov','stats':['mean',1]}", {}, "invalid type: integer `1`, expected a string"},
      {"{'type':'ew_cov','stats':[]}", kind<EwCovOptions>([](auto& o) { o.stats = std::vector<std::string>{}; }), ""},
      // Optional flags.
      {"{'type':'kmeans','k':3,'standardize':null}", kind<KMeansOptions>([](auto& o) { o.k = 3; }), ""},
      {"{'type':'kmeans','k':3,'standardize':1}", {}, "invalid type: integer `1`, expected a boolean"},
      {"{'type':'holt','trend':null}", kind<HoltOptions>(), ""},
      {"{'type':'holt','trend':false}", kind<HoltOptions>([](auto& o) { o.trend = false; }), ""},
  });
}

// What tells one kind's options apart: which take number words, which are
// required, and the export objects as the export writes them.
TEST(JsonKindOptions, KindParticulars) {
  // Words are kept as they are spelt and not judged here: the pa mode PA1 reads as PA1, and an
  // empty lasso_path reads as well. What these rows fix is the shape each option takes. The same
  // word "inf" is a number for huber_delta and a refused text for the huber ridge, and null is
  // absence for the sgd loss but a failure for scale_features.
  check_rows({
      // Robust regressions and ftrl.
      {"{'type':'quantile'}", {}, "missing field `quantile`"},
      {"['quantile',0.9]", kind<QuantileOptions>([](auto& o) { o.quantile = 0.9; }), ""},
      {"{'type':'quantile','quantile':1}", kind<QuantileOptions>([](auto& o) { o.quantile = 1.0; }), ""},
      {"{'type':'quantile','quantile':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'quantile','quantile':'0.5'}", {}, "invalid type: string \"0.5\", expected f64"},
      {"{'type':'quantile','quantile':null}", {}, "invalid type: null, expected f64"},
      {"{'type':'huber','huber_delta':'inf'}", kind<HuberOptions>([](auto& o) { o.huber_delta = kInf; }), ""},
      {"{'type':'huber','ridge':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'huber','ridge':null,'ridge':1}", {}, "duplicate field `ridge`"},
      {"{'type':'ftrl','strict_binary':null}", {}, "invalid type: null, expected a boolean"},
      // ew_cov and sgd.
      {"{'type':'ew_cov','mahal_quantiles':[0.5,0.99],'pca':3,'lags':[1,2,5]}",
       kind<EwCovOptions>([](auto& o) {
           // Whole JSON numbers in the lags are read as unsigned counts, while the quantiles are
           // plain numbers that refuse "inf", as the next row shows.
           o.mahal_quantiles = std::vector<double>{0.5, 0.99};
           o.pca = 3;
           o.lags = std::vector<std::uint64_t>{1, 2, 5};
         }),
       ""},
      {"{'type':'ew_cov','mahal_quantiles':['inf']}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'ew_cov','pca':-1}", {}, "invalid value: integer `-1`, expected usize"},
      {"{'type':'ew_cov','pca_every':4294967296}", {}, "invalid value: integer `4294967296`, expected u32"},
      {"{'type':'ew_cov','lags':1}", {}, "invalid type: integer `1`, expected a sequence"},
      {"{'type':'ew_cov','lags':[1,-1]}", {}, "invalid value: integer `-1`, expected usize"},
      {"{'type':'sgd','loss':null}", kind<SgdOptions>(), ""},
      {"{'type':'sgd','clip_gradient':'inf','coef_min':0,'coef_max':[0,'-inf']}",
       kind<SgdOptions>([](auto& o) {
           // The clipping bound and the coefficient bounds take number words, the learning rate
           // does not. The bare 0 and the list [0,"-inf"] must keep their different forms, hence
           // one() for the first and list() for the second.
           o.clip_gradient = kInf;
           o.coef_min = one(0);
           o.coef_max = list({0, -kInf});
         }), ""},
      {"{'type':'sgd','learning_rate':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'sgd','coef_min':'low'}", {}, "invalid value: string \"low\", " + kNumberListExpects},
      {"{'type':'sgd','scale_features':null}", {}, "invalid type: null, expected a boolean"},
      // pa, holt, rls, kmeans.
      {"{'type':'pa','mode':'PA1','c':'inf'}", kind<PaOptions>([](auto& o) { o.mode = "PA1"; o.c = kInf; }), ""},
      {"{'type':'pa','eps':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'kmeans','seed_rule':'lloyd'}", {}, "missing field `k`"},
      {"['kmeans',3]", kind<KMeansOptions>([](auto& o) { o.k = 3; }), ""},
      {"{'type':'kmeans','k':null}", {}, "invalid type: null, expected usize"},
      {"{'type':'kmeans','k':3.0}", {}, "invalid type: floating point `3.0`, expected usize"},
      {"{'type':'kmeans','k':-1}", {}, "invalid value: integer `-1`, expected usize"},
      {"{'type':'kmeans','k':3,'seed':-1}", {}, "invalid value: integer `-1`, expected u64"},
      {"{'type':'kmeans','k':3,'seed':18446744073709551616}", {},
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"{'type':'rls','coef_prior':[1,2]}", {}, "invalid type: integer `1`, expected a sequence"},
      {"{'type':'rls','ridge':1,'ridge':2}", {}, "duplicate field `ridge`"},
      // lasso and micro as the export writes them.
      {"{'type':'lasso','lasso_path':[0.1,0.01],'l1_ratio':null,'select_halflife':null,'solve_every':null,"
       "'max_rows_between_solves':null,'max_cd_iters':null,'cd_tol':null,'target_gaps':'own_rows','window':null,"
       "'window_every':null,'window_budget':null}",
       kind<LassoOptions>([](auto& o) { o.lasso_path = {0.1, 0.01}; }), ""},
      {"{'type':'micro','eps':0.5,'beta_mu':null,'max_clusters':8,'prune_every':null,'macro_link':null,"
       "'standardize':true,'scale_floor':null}",
       kind<MicroOptions>([](auto& o) { o.eps = 0.5; o.max_clusters = 8; o.standardize = true; }), ""},
      {"['micro',0.5]", kind<MicroOptions>([](auto& o) { o.eps = 0.5; }), ""},
      {"{'type':'micro','Eps':0.5}", {},
       "unknown field `Eps`, expected one of `eps`, `beta_mu`, `max_clusters`, `prune_every`, `macro_link`, "
       "`standardize`, `scale_floor`"},
      {"{'type':'micro','eps':null}", {}, "invalid type: null, expected f64"},
      {"{'type':'micro','eps':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
      {"{'type':'lasso','lasso_path':[0.1,null]}", {}, "invalid type: null, expected f64"},
      {"{'type':'lasso','lasso_path':null}", {}, "invalid type: null, expected a sequence"},
      {"{'type':'lasso','lasso_path':[1],'WINDOW':5}", {},
       "unknown field `WINDOW`, expected one of `lasso_path`, `l1_ratio`, `select_halflife`, `solve_every`, "
       "`max_rows_between_solves`, `max_cd_iters`, `cd_tol`, `target_gaps`, `window`, `window_every`, "
       "`window_budget`"},
      {"{'type':'lasso','lasso_path':[]}", kind<LassoOptions>(), ""},
      {"{'type':'lasso','lasso_path':[1],'max_cd_iters':25}",
       kind<LassoOptions>([](auto& o) { o.lasso_path = {1}; o.max_cd_iters = 25u; }), ""},
      {"{'type':'lasso','lasso_path':[1],'max_cd_iters':25.0}", {},
       "invalid type: floating point `25.0`, expected u32"},
      {"{'type':'lasso','lasso_path':[1],'select_halflife':'inf','solve_every':'10m'}",
       kind<LassoOptions>([](auto& o) {
           // The path is there because lasso requires it. An infinite half-life is a span holding
           // the number infinity, not a duration with a text, whereas 10m keeps both its text and
           // its nanoseconds.
           o.lasso_path = {1};
           o.select_halflife = span(kInf);
           o.solve_every = span("10m", 600'000'000'000);
         }),
       ""},
      {"{'type':'lasso','lasso_path':[1],'target_gaps':null}", {}, "invalid type: null, expected string or map"},
      // ew_class, seqtest, marginal.
      {"{'type':'ew_class','precision_prior':1}", {}, "missing field `classes`"},
      {"{'type':'ew_class'}", {}, "missing field `classes`"},
      {"{'type':'ew_class','classes':['a']}", {}, "missing field `precision_prior`"},
      {"{'type':'ew_class','classes':['a'],'precision_prior':null}", {}, "invalid type: null, expected f64"},
      {"{'type':'ew_class','classes':'up','precision_prior':1}", {},
       "invalid type: string \"up\", expected a sequence"},
      {"{'type':'ew_class','classes':['a'],'precision_prior':2}",
       kind<EwClassOptions>([](auto& o) { o.classes = {"a"}; o.precision_prior = 2.0; }), ""},
      {"['ew_class',['a']]", {}, "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
      {"['ew_class',['a'],null]", {}, "invalid length 2, expected struct variant ModelKind::EwClass with 6 elements"},
      {"['ew_class',['a'],null,1]",
       kind<EwClassOptions>([](auto& o) {
         // The null leaves covariance absent but still uses up its position, so the 1 after it
         // lands on precision_prior. Without the null the 1 would be taken for the covariance.
         o.classes = {"a"};
         o.precision_prior = 1.0;
       }),
       ""},
      {"{'type':'seqtest','a':'s1','b':'s2','a_suffix':null,'b_suffix':null}",
       kind<SeqTestOptions>([](auto& o) { o.a = "s1"; o.b = "s2"; }), ""},
      {"{'type':'seqtest','c':'s1'}", {}, "unknown field `c`, expected one of `a`, `b`, `a_suffix`, `b_suffix`"},
      {"{'type':'marginal','lags':[1,2],'shards':'auto','window':null,'window_every':null,'window_budget':null}",
       kind<MarginalOptions>([](auto& o) {
           // The three null window options leave no trace in the expected value. For "auto" the
           // flag is true and the count stays 0; a number such as 4 gives the flag false and the
           // count 4.
           o.lags = std::vector<std::uint64_t>{1, 2};
           o.shards = Shards{true, 0};
         }), ""},
      {"{'type':'marginal','bin_budget':'inf'}", kind<MarginalOptions>([](auto& o) { o.bin_budget = kInf; }), ""},
      {"{'type':'marginal','bin_budget':32}", kind<MarginalOptions>([](auto& o) { o.bin_budget = 32.0; }), ""},
      {"{'type':'marginal','bin_edges':[[0,null]]}", {}, "invalid type: null, expected f64"},
      {"{'type':'marginal','cross_lags':[2.0]}", {}, "invalid type: floating point `2.0`, expected usize"},
      // deco, rcov, hmm.
      {"{'type':'deco','dynamics':'ew','alpha':null,'beta':null,'blocks':[['b1',['x','y']]]}",
       kind<DecoOptions>([](auto& o) {
           // A block has the same shape as a feature set, a pair of a name and a list of columns,
           // so a pair that lacks its list is refused with the same tuple text.
           o.dynamics = "ew";
           o.blocks = std::vector<FeatureSet>{{"b1", {"x", "y"}}};
         }), ""},
      {"{'type':'deco','blocks':[['b1']]}", {}, "invalid length 1, expected a tuple of size 2"},
      {"{'type':'rcov','jitter':2}", kind<RcovOptions>([](auto& o) { o.jitter = 2; }), ""},
      {"{'type':'rcov','psd':'yes'}", {}, "invalid type: string \"yes\", expected a boolean"},
      {"{'type':'hmm','k':3,'precision_prior':1,'seed':18446744073709551615}",
       kind<HmmOptions>([](auto& o) { o.k = 3; o.precision_prior = 1.0; o.seed = 18446744073709551615u; }), ""},
      {"{'type':'hmm','k':3}", {}, "missing field `precision_prior`"},
      {"{'type':'hmm','precision_prior':1}", {}, "missing field `k`"},
      {"{'type':'hmm','k':3,'precision_prior':null}", {}, "invalid type: null, expected f64"},
      {"{'type':'hmm','k':3,'precision_prior':1,'transition':[0.5,null]}", {}, "invalid type: null, expected f64"},
      {"{'type':'hmm','k':3,'precision_prior':1,'tvtp_coef':[[null]]}", {}, "invalid type: null, expected f64"},
      {"{'type':'hmm','k':3,'precision_prior':1,'tvtp_coef':[null]}", {}, "invalid type: null, expected a sequence"},
      {"['hmm',3]", {}, "invalid length 2, expected struct variant ModelKind::Hmm with 13 elements"},
      {"{'type':'hmm','transition_':[1]}", {},
       "unknown field `transition_`, expected one of `k`, `covariance`, `precision_prior`, `learn`, "
       "`transition_prior`, `transition`, `means`, `covs`, `warm_rows`, `seed_rule`, `seed`, `exog_tvtp`, "
       "`tvtp_coef`"},
      // corrchange, bocpd.
      {"{'type':'corrchange','span_rows':500,'seed':18446744073709551615}",
       kind<CorrChangeOptions>([](auto& o) { o.span_rows = 500; o.seed = 18446744073709551615u; }), ""},
      {"{'type':'corrchange','span_rows':500.0}", {}, "invalid type: floating point `500.0`, expected usize"},
      {"{'type':'bocpd','max_run':1000,'prior_mean':[]}",
       kind<BocpdOptions>([](auto& o) { o.prior_mean = std::vector<double>{}; o.max_run = 1000; }), ""},
      {"{'type':'bocpd','prior_scale':[null]}", {}, "invalid type: null, expected f64"},
      {"{'type':'bocpd','hazard':'inf'}", {}, "invalid type: string \"inf\", expected f64"},
  });
}

// A plain number option that is not finite is written as null: where null
// means absent it reads back as another spec, where it is refused the read
// fails inside the model; the export check refuses both, the second with
// the model's lines as context.
TEST(JsonKindOptions, NonFiniteOptionsDoNotSurviveTheExport) {
  // Spec 0 is the micro model and spec 1 the bocpd model; the edits below pick them by these
  // indexes, and get_if returns a pointer to the options only for the kind that is really held.
  bank::persist::BankFile f = bank::persist::snapshot(bank::testing::make_bank(
      "[{'name':'m','model':{'type':'micro','eps':0.5},'features':['a','b'],'halflife':10},"
      "{'name':'b','model':{'type':'bocpd'},'features':['a']}]"));
  // The untouched state has to pass first. Only then do the two refusals below come from the one
  // value each copy changes.
  ASSERT_TRUE(bank::persist::check_json_export(f, bank::persist::bank_file_json(f)).ok());

  // Each case edits its own copy, so the infinite hazard is not present in the second case, where
  // it could hide which value was refused.
  bank::persist::BankFile absent = f;
  // Set directly on the record, since the reader refuses "inf" for this option. The hazard may be
  // absent, so its null reads back without an error, and only comparing the result with the state
  // shows that the value is gone.
  absent.specs[1].model.get_if<BocpdOptions>()->hazard = kInf;
  Status mismatch = bank::persist::check_json_export(absent, bank::persist::bank_file_json(absent));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message,
            "the JSON export did not read back as the state it came from; a field's human-readable "
            "encoding does not round-trip");

  // Here the option is required, so the null already fails while the text is read, and the check
  // reports that read error in place of the mismatch.
  bank::persist::BankFile refused = f;
  refused.specs[0].model.get_if<MicroOptions>()->eps = kInf;
  const std::string text = bank::persist::bank_file_json(refused, codec::JsonLayout::pretty);
  Status loss = bank::persist::check_json_export(refused, text);
  ASSERT_FALSE(loss.ok());
  // Column 7 is the closing brace of the model after six blanks, the same spot right after the
  // model value that placed() counts on. The quoted lines are the last three micro options, null
  // because the spec sets only eps. An option added to micro, or a field written ahead of the
  // model, moves the line number or changes the quoted lines, and this text has to follow.
  EXPECT_EQ(loss.error().message,
            "the JSON export dropped a value the state holds (invalid type: null, expected f64 at line 18 column 7), "
            "at:\n"
            "            \"macro_link\": null,\n"
            "            \"standardize\": null,\n"
            "            \"scale_floor\": null\n"
            "  >       },. A float field that may hold NaN or +/-inf needs the tagged-float encoding (\"nan\", "
            "\"inf\", \"-inf\" as text) on its field in kestrune-core: without it the JSON writer writes them as null");
}

}  // namespace
}  // namespace kestrune::spec
