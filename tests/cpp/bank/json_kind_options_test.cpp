// A spec's model options as the JSON export's read-back takes them: the
// option tables of all 21 kinds (keys, positions, required and defaulted
// options, array and map forms), the value forms the options share, and
// where in the export text a failure is placed.
//
// The export is read as a whole; here one spec stands for it, its model at a
// known place, so every failure's line and column can be told exactly.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "codec/json_stream_reader.h"
#include "codec/record_writer.h"
#include "spec/spec_record.h"
#include "spec_json.h"

namespace kestrune::spec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const std::string kBefore = R"({"name":"s","model":)";
const std::string kAfter = R"(,"features":["a"]})";

// The model value read as the export's spec reader reads it.
Result<ModelKind> read_model(const std::string& model) {
  Result<Spec> s = codec::record_from_json<Spec>(kBefore + model + kAfter);
  if (!s.ok()) return std::move(s).error();
  return std::move(*s).model;
}

// A failure inside the options passes out where the reader stands: right
// after the model value.
std::string placed(const std::string& message, const std::string& model) {
  return message + " at line 1 column " + std::to_string(kBefore.size() + model.size());
}

template <class Opts>
ModelKind kind(Opts o) {
  return ModelKind{ModelKind::Options{std::move(o)}};
}
ClockSpan span(double v) { return ClockSpan{v}; }
ClockSpan span(std::string text, std::int64_t ns) { return ClockSpan{Duration{std::move(text), ns}}; }
NumberList one(double v) { return NumberList{false, {v}}; }
NumberList list(std::vector<double> v) { return NumberList{true, std::move(v)}; }

// ---- the key tables of all 21 kinds --------------------------------------------

struct KindTable {
  std::string word;
  std::string variant;              // "struct variant ModelKind::..."
  std::vector<std::string> keys;    // declaration order
  std::string full;                 // a JSON array with a valid value at every position
  std::optional<std::string> first_required;  // what an empty map misses
  std::optional<std::size_t> required_at;     // where an empty array runs out
};

const std::vector<KindTable>& kinds() {
  static const std::vector<KindTable> t = {
      {"ew_ridge", "EwRidge",
       {"ridge", "feature_sets", "standardize", "ridge_decay", "coef_prior", "session_shrink", "long_halflife",
        "solve_every", "max_rows_between_solves", "gram_block_rows", "target_gaps", "window", "window_every",
        "window_budget"},
       R"([1,[["s",["a"]]],true,true,[[1,2]],0.5,10,5,7,64,"pairwise",30,3,{"thin":64}])", {}, {}},
      {"lasso", "Lasso",
       {"lasso_path", "l1_ratio", "select_halflife", "solve_every", "max_rows_between_solves", "max_cd_iters",
        "cd_tol", "target_gaps", "window", "window_every", "window_budget"},
       R"([[0.1,0.01],0.5,10,5,7,100,1e-6,"pairwise",30,2,{"refuse":"inf"}])", "lasso_path", 0},
      {"kalman", "Kalman",
       {"coef_halflife", "q", "obs_var", "p0", "share_p", "revert_halflife", "standardize"},
       R"(["10m",[0.1,"inf"],1.5,2.5,true,[20,"1h"],false])", "coef_halflife", 0},
      {"huber", "Huber", {"huber_delta", "ridge", "standardize", "solve_every", "max_rows_between_solves"},
       R"(["inf",0.1,true,5,9])", {}, {}},
      {"quantile", "Quantile",
       {"quantile", "ridge", "standardize", "solve_every", "max_rows_between_solves", "quantile_eps"},
       R"([0.9,0.1,true,5,9,0.001])", "quantile", 0},
      {"ftrl", "Ftrl", {"alpha", "beta", "l1", "l2", "strict_binary", "loss"},
       R"([0.1,1,0.5,0.25,true,"squared"])", {}, {}},
      {"ew_cov", "EwCov",
       {"stats", "precision_prior", "mahal_quantiles", "pca", "pca_every", "lags", "window", "window_every",
        "window_budget"},
       R"([["mean","lagcorr"],0.5,[0.5,0.99],3,4,[1,2,5],30,2,{"thin":512}])", {}, {}},
      {"sgd", "Sgd",
       {"loss", "huber_delta", "quantile", "eps", "learning_rate", "schedule", "power", "l2", "clip_gradient",
        "scale_features", "coef_min", "coef_max", "coef_sum"},
       R"(["huber","inf",0.5,0.1,0.01,"adagrad",0.25,0.001,"-inf",true,0,[0,"-inf"],1])", {}, {}},
      {"pa", "Pa", {"mode", "c", "eps", "coef_min", "coef_max", "coef_sum"}, R"(["pa2","inf",0.1,-1,[1,2],1])",
       {}, {}},
      {"holt", "Holt", {"level_halflife", "trend_halflife", "trend"}, R"([10,"5m",true])", {}, {}},
      {"rls", "Rls", {"ridge", "coef_prior"}, R"([0.5,[[1,2],[3]]])", {}, {}},
      {"kmeans", "KMeans",
       {"k", "warm_rows", "seed_rule", "seed", "update_every", "split_merge", "split_merge_every", "dead_frac",
        "standardize", "scale_floor"},
       R"([3,100,"kmeanspp",18446744073709551615,5,0.5,7,0.1,true,0.001])", "k", 0},
      {"micro", "Micro", {"eps", "beta_mu", "max_clusters", "prune_every", "macro_link", "standardize", "scale_floor"},
       R"([0.5,0.1,8,100,0.3,true,0.001])", "eps", 0},
      {"ew_class", "EwClass", {"classes", "covariance", "precision_prior", "window", "window_every", "window_budget"},
       R"([["up","down"],"diag",1.0,30,2,{"thin":64}])", "classes", 0},
      {"seqtest", "SeqTest", {"a", "b", "a_suffix", "b_suffix"}, R"(["s1","s2","_a","_b"])", {}, {}},
      {"marginal", "Marginal",
       {"lags", "serial_rule", "cross_lags", "bins", "bin_rule", "bin_warm_rows", "bin_edges", "bin_budget",
        "shards", "window", "window_every", "window_budget", "window_lags", "feature_moments"},
       R"([[1,2],"x",[1],10,"quantile",50,[[0,1],[2]],"inf","auto",30,2,{"thin":64},true,"full"])", {}, {}},
      {"deco", "Deco", {"dynamics", "alpha", "beta", "blocks"}, R"(["ew",0.1,0.8,[["b1",["x","y"]]]])", {}, {}},
      {"rcov", "Rcov",
       {"kind", "kernel", "bandwidth", "jitter", "theta", "psd", "block_rows", "max_bandwidth", "preavg_rows",
        "noise_stride", "iv_stride"},
       R"(["realised","bartlett",5,2,0.5,true,100,10,3,2,4])", {}, {}},
      {"hmm", "Hmm",
       {"k", "covariance", "precision_prior", "learn", "transition_prior", "transition", "means", "covs",
        "warm_rows", "seed_rule", "seed", "exog_tvtp", "tvtp_coef"},
       R"([2,"diag",1.0,true,0.5,[0.9,0.1,0.1,0.9],[0,1],[1,1],50,"kmeans",18446744073709551615,"x",[[0.1,0.2]]])",
       "k", 0},
      {"corrchange", "CorrChange",
       {"kind", "span_rows", "alpha", "alpha_adjust", "bandwidth", "scalar", "crit", "n_perm", "permute_every",
        "perm_block", "norm", "seed", "reset", "monitor_rows", "boundary_gamma"},
       R"(["cusum",500,0.05,"bonferroni",10,true,1.5,99,10,5,"max",7,true,1000,0.5])", {}, {}},
      {"bocpd", "Bocpd",
       {"hazard", "hazard_col", "emission", "prior_mean", "prior_kappa", "prior_nu", "prior_scale", "robust_beta",
        "prune_below", "max_run"},
       R"([0.01,"h","gaussian",[0],1,2,[1],0.5,1e-6,1000])", {}, {}},
  };
  return t;
}

// The elements of a JSON array text, as texts (the tables' arrays are flat
// at their top level apart from nested brackets and strings).
std::vector<std::string> elements(const std::string& array) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 1; i + 1 < array.size(); ++i) {
    const char c = array[i];
    if (in_string) {
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string names_list(const std::vector<std::string>& keys) {
  if (keys.size() == 2) return "`" + keys[0] + "` or `" + keys[1] + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", `" : "`") + keys[i] + "`";
  return out;
}

// The table form with the keys in the order given by `order`.
std::string as_map(const KindTable& k, const std::vector<std::size_t>& order) {
  const std::vector<std::string> vals = elements(k.full);
  std::string out = R"({"type":")" + k.word + '"';
  for (std::size_t i : order) out += ",\"" + k.keys[i] + "\":" + vals[i];
  return out + "}";
}
std::string as_array(const KindTable& k, const std::string& rest) {
  return "[\"" + k.word + "\"" + (rest.empty() ? "" : "," + rest) + "]";
}

TEST(JsonKindOptions, EveryKindReadsItsTableByKeyAndByPosition) {
  for (const KindTable& k : kinds()) {
    SCOPED_TRACE(k.word);
    const std::vector<std::string> vals = elements(k.full);
    ASSERT_EQ(vals.size(), k.keys.size());
    const std::string full = as_array(k, k.full.substr(1, k.full.size() - 2));
    Result<ModelKind> by_position = read_model(full);
    ASSERT_TRUE(by_position.ok()) << by_position.error().message;
    EXPECT_EQ(by_position->type_word(), k.word);

    // Each key lands at its own position, whatever order the keys come in.
    std::vector<std::size_t> order(k.keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    Result<ModelKind> by_key = read_model(as_map(k, order));
    ASSERT_TRUE(by_key.ok()) << by_key.error().message;
    EXPECT_EQ(*by_key, *by_position);

    // Every position holds a set value: none of them reads as its default.
    for (std::size_t i = 0; i < k.keys.size(); ++i) {
      std::vector<std::size_t> without;
      for (std::size_t j = 0; j < k.keys.size(); ++j)
        if (j != i) without.push_back(j);
      Result<ModelKind> less = read_model(as_map(k, without));
      if (less.ok()) {
        EXPECT_NE(*less, *by_position) << k.keys[i];
      }
    }

    // The export's own writing of these options reads back as they are.
    Result<Spec> s = codec::record_from_json<Spec>(kBefore + full + kAfter);
    ASSERT_TRUE(s.ok());
    for (auto layout : {codec::JsonLayout::compact, codec::JsonLayout::pretty}) {
      Result<Spec> back = codec::record_from_json<Spec>(codec::record_to_json(*s, layout));
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(back->model, *by_position);
    }
  }
}

TEST(JsonKindOptions, EveryKindRefusesWithItsOwnTexts) {
  for (const KindTable& k : kinds()) {
    SCOPED_TRACE(k.word);
    const std::string variant = "struct variant ModelKind::" + k.variant;
    const std::size_t n = k.keys.size();
    struct Case {
      std::string model;
      std::string message;
    };
    std::vector<Case> cases = {
        // Keys match in full, with case; a position spelt as text is a name.
        {R"({"type":")" + k.word + R"(","Zz":1})", "unknown field `Zz`, expected " + names_list(k.keys)},
        {R"({"type":")" + k.word + R"(","0":1})", "unknown field `0`, expected " + names_list(k.keys)},
        {R"({"type":")" + k.word + R"(",")" + k.keys[0] + R"( ":1})",
         "unknown field `" + k.keys[0] + " `, expected " + names_list(k.keys)},
        {R"({"type":")" + k.word + R"(","":1})", "unknown field ``, expected " + names_list(k.keys)},
        // A second entry is refused before its value is looked at.
        {R"({"type":")" + k.word + R"(",")" + k.keys[n - 1] + R"(":)" + elements(k.full)[n - 1] + R"(,")" +
             k.keys[n - 1] + R"(":{}})",
         "duplicate field `" + k.keys[n - 1] + "`"},
        {as_array(k, k.full.substr(1, k.full.size() - 2) + ",null"),
         "invalid length " + std::to_string(n + 1) + ", expected " + std::to_string(n) + " elements in sequence"},
    };
    if (k.first_required) {
      cases.push_back({R"({"type":")" + k.word + R"("})", "missing field `" + *k.first_required + "`"});
      cases.push_back({as_array(k, ""), "invalid length " + std::to_string(*k.required_at) + ", expected " +
                                            variant + " with " + std::to_string(n) + " elements"});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.model);
      Result<ModelKind> r = read_model(c.model);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, placed(c.message, c.model));
    }
    if (!k.first_required) {
      // Nothing required: an empty table and a bare word read alike.
      Result<ModelKind> empty_map = read_model(R"({"type":")" + k.word + R"("})");
      Result<ModelKind> empty_array = read_model(as_array(k, ""));
      ASSERT_TRUE(empty_map.ok()) << empty_map.error().message;
      ASSERT_TRUE(empty_array.ok()) << empty_array.error().message;
      EXPECT_EQ(*empty_map, *empty_array);
    }
  }
}

}  // namespace
}  // namespace kestrune::spec
