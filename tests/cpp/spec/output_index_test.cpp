// The output index (layout plus derived readiness and support fields), its
// JSON text, and the coefficient fields with their JSON text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_keys.h"
#include "spec/check/bank_specs.h"
#include "spec/layout/output_index.h"
#include "spec/spec_api.h"
#include "spec_road_support.h"

namespace kestrune::spec {
namespace {

// A JSON spec is read and checked, and the names, sources, order and JSON text derived from it are
// compared with literal expectations. Most tests go through this helper, then pass the spec to
// output_fields, output_index, compact_output_index or coef_fields. Order is part of what is
// tested throughout, because whole vectors and whole texts are compared. The tests on repeated
// names differ: one skips the check and reads a large spec directly, and the other builds an index
// by hand with no spec at all.
Spec checked(const std::string& json) {
  Spec s = read_one_spec(json);
  // ADD_FAILURE records the refusal and carries on, since a function that returns a value cannot
  // use the fatal form. The caller still gets the spec, so its own comparisons run and may fail as
  // well; the refusal printed first is the cause to look at.
  if (auto st = check_lone_spec(s, testing::no_model_checks()); !st.ok()) ADD_FAILURE() << "refused: " << st.error().message << "\n  " << json;
  return s;
}

// With a single halflife the field names carry no suffix, so this spec gives plain pred_y and
// coef.
const std::string kRidge =
    R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a","b"],"halflife":10})";
// A second halflife puts @h10 or @h20 on every field name and repeats the whole group of fields
// for each. DerivedFieldMembers picks fields of this spec by number, so a change here moves those
// positions too.
const std::string kRidgeTwoHalflives =
    R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a","b"],"halflife":[10,20]})";

TEST(OutputIndex, DerivedFieldsFollowTheirFields) {
  // The expected lists are in output order. settled_frac and withheld_reason come right after
  // n_eff, and support_coef right after coef, within each halflife's group. A grid suffix such as
  // __l0.5 goes on the per-target fields only, so n_eff has none in the lasso row.
  const struct {
    std::string spec;
    std::vector<std::string> fields;
  } cases[] = {
      {kRidge, {"pred_y", "resid_y", "n_eff", "settled_frac", "withheld_reason", "coef", "support_coef"}},
      {kRidgeTwoHalflives,
       {"pred_y@h10", "resid_y@h10", "n_eff@h10", "settled_frac@h10", "withheld_reason@h10", "coef@h10",
        "support_coef@h10", "pred_y@h20", "resid_y@h20", "n_eff@h20", "settled_frac@h20",
        "withheld_reason@h20", "coef@h20", "support_coef@h20"}},
      // Only ew_ridge reports coefficient support.
      {R"({"name":"m","model":{"type":"lasso","lasso_path":[0.5]},"targets":["y"],"features":["a","b"],"halflife":10})",
       {"pred_y__l0.5", "resid_y__l0.5", "n_eff", "settled_frac", "withheld_reason", "coef", "lam_selected_y"}},
      {R"({"name":"m","model":{"type":"ew_cov","stats":["mean"]},"features":["x"],"halflife":10})",
       {"mean_x", "n_eff", "settled_frac", "withheld_reason"}},
      {R"({"name":"m","model":{"type":"seqtest"},"targets":["y"],"features":[]})",
       {"log_e_pos_y", "log_e_neg_y", "n_pos_y", "n_neg_y", "n_eff", "settled_frac", "withheld_reason"}},
      // marginal and rcov: the index is the layout.
      {R"({"name":"m","model":{"type":"marginal"},"targets":["y"],"features":["a"],"halflife":[10,20]})",
       {"n_eff@h10", "n_eff@h20"}},
      {R"({"name":"m","model":{"type":"rcov"},"features":["a","b"],"group":"day","group_close":"monotone"})",
       {"n_eff"}},
  };
  for (const auto& c : cases) {
    const Spec s = checked(c.spec);
    // Comparing the whole vector catches a missing, extra or moved field, not just a wrong name.
    EXPECT_EQ(output_fields(s), c.fields) << c.spec;
  }
}

// The bank's compact index has the full index's names and sources, in its
// order; ew_cov's is made on its own road, so every ew_cov part is covered.
TEST(OutputIndex, CompactIndexMatchesTheFullIndex) {
  // The specs vary what can multiply or rename fields: several targets, ridge values, halflives,
  // lags, quantiles, classes, clusters and blocks. One uses durations on a clock column as
  // halflives. A model whose layout gains a new part needs a spec here that switches that part on,
  // or the comparison will not reach it.
  const std::string specs[] = {
      kRidgeTwoHalflives,
      R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["u","v"],"features":["a"],"halflife":[10,20],"emit_selected":true,"emit_averaged":true})",
      R"({"name":"m","model":{"type":"lasso","lasso_path":[0.1,0.01]},"targets":["y"],"features":["a"],"halflife":10})",
      R"({"name":"m","model":{"type":"ew_cov"},"features":["x","y"],"halflife":10})",
      R"({"name":"m","model":{"type":"ew_cov","stats":["mean","var","std","cov","corr","partial_corr","mahal","lagcorr"],"lags":[1,3],"precision_prior":1,"mahal_quantiles":[0.5,0.9],"pca":2},"features":["x","y","z"],"halflife":[10,20]})",
      R"({"name":"m","model":{"type":"ew_cov","stats":["cov"]},"features":["x","y"],"clock":"t","max_dclock":"1d","halflife":["10m","1h30m"]})",
      R"({"name":"m","model":{"type":"kmeans","k":3},"features":["a","b"],"halflife":[1,2]})",
      R"({"name":"m","model":{"type":"ew_class","classes":["up","down"],"precision_prior":1},"targets":["move"],"features":["a","b"],"halflife":10})",
      R"({"name":"m","model":{"type":"marginal"},"targets":["y"],"features":["a"],"halflife":[10,20]})",
      R"({"name":"m","model":{"type":"seqtest"},"targets":["y","z"],"features":[]})",
      R"({"name":"m","model":{"type":"deco","blocks":[["a",["x","y"]],["b",["z"]]]},"features":["x","y","z"],"halflife":10})",
      R"({"name":"m","model":{"type":"bocpd"},"features":["x","y"]})",
  };
  for (const std::string& json : specs) {
    const Spec s = checked(json);
    const std::vector<OutputField> full = output_index(s);
    const OutputIndex compact = compact_output_index(s);
    // The loop below reads both indexes at the same position, so unequal sizes must stop the test
    // before one of them is read past its end.
    ASSERT_EQ(compact.size(), full.size()) << json;
    for (std::size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(compact.name(i), full[i].field) << json;
      // The name is streamed from the full index, so a wrong source is reported with the field it
      // belongs to.
      EXPECT_EQ(compact.source(i), full[i].source) << full[i].field << "\n  " << json;
    }
    // The loop reports which field differs; this line then compares the compact index as a whole
    // with one converted from the full list, so it also covers whatever else the type's equality
    // looks at.
    EXPECT_EQ(compact, OutputIndex(full)) << json;
  }
}

// Large layouts are checked part by part: the clash reported is still the
// first in output order, whichever part holds it.
TEST(OutputIndex, FirstRepeatedNameInALargeLayout) {
  // Each name is added with a comma in front, so the text can follow any non-empty feature list,
  // and a later block can follow it in turn.
  std::string many;
  for (int i = 0; i < 600; ++i) many += ",\"f" + std::to_string(i) + "\"";
  // Features a, b_c, a_b and c give two fields cov_a_b_c.
  auto clash = [](const std::string& a, const std::string& b, const std::string& c) {
    // For p, q and r this gives the features p, q_r, p_q and r. The pair p with q_r is named
    // cov_p_q_r, and so is the pair p_q with r. All four are needed, as two different pairs must
    // meet in one name.
    return "\"" + a + "\",\"" + b + "_" + c + "\",\"" + a + "_" + b + "\",\"" + c + "\"";
  };
  // Clashes late in the output, in many parts of the check.
  std::string late;
  // The number is part of every name, so each round adds a clash of its own, such as cov_a0_b0_c0.
  // These stand behind the 600 plain features and must lose to the clash at the front.
  for (int i = 0; i < 32; ++i) {
    const std::string n = std::to_string(i);
    late += "," + clash("a" + n, "b" + n, "c" + n);
  }
  // An empty repeated name means that no clash is expected. The third case has p, q_r and p_q but
  // lacks r, so cov_p_q_r arises only once.
  const struct {
    std::string features;
    std::string repeated;
  } cases[] = {
      {clash("p", "q", "r") + many + late, "cov_p_q_r"},
      {clash("s", "t", "u") + many + late, "cov_s_t_u"},
      {R"("p","q_r","p_q")" + many, ""},
  };
  for (const auto& c : cases) {
    // The spec is read without going through checked(), since names that clash are the subject
    // here. Asking for corr as well doubles the pair fields and makes corr_p_q_r clash too, yet
    // the cov name is the one expected first.
    const Spec s = read_one_spec(R"({"name":"m","model":{"type":"ew_cov","stats":["cov","corr"]},"features":[)" +
                                 c.features + R"(],"halflife":10})");
    const OutputIndex index = compact_output_index(s);
    // The smallest case has 603 features, hence 603 * 602 / 2 = 181,503 pairs and 363,006 cov and
    // corr fields. The other two have 732 features and 535,092 such fields. The test is about
    // large layouts, so it stops if the index turns out small.
    ASSERT_GT(index.size(), 300000u);
    // The result is a position, not a name, and it points at the later field of the clashing two.
    // It is empty when all names differ.
    const std::optional<std::size_t> at = first_repeated_name(index);
    if (c.repeated.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is exactly when the
      // optional holds a position, so *at is never read from an empty one.
      EXPECT_FALSE(at) << index.name(*at);
      // The remaining checks need a position, and this case has none.
      continue;
    }
    // Everything below dereferences the optional, so a missing result has to end the test here.
    ASSERT_TRUE(at) << c.repeated;
    EXPECT_EQ(index.name(*at), c.repeated);
    // The earlier field of that name is the first one.
    std::size_t first = 0;
    while (index.name(first) != c.repeated) ++first;
    // The search above stops at the earliest field of that name. A strict comparison shows that
    // the reported position is the second occurrence and not the first.
    EXPECT_LT(first, *at);
    // This is the slow, direct proof that no earlier position would have been right: each name
    // after the first occurrence and before the reported one is compared with all names ahead of
    // it. j starts at 0, so fields in front of `first` count as well. The cost grows with the
    // square of the reported position, which is why the expected clashes sit at the front of the
    // feature list.
    for (std::size_t i = first + 1; i < *at; ++i) {
      for (std::size_t j = 0; j < i; ++j) ASSERT_NE(index.name(i), index.name(j)) << i;
    }
  }
}

// Field names of one std::hash, as anyone can make them from the names a
// spec gives: told apart all the same, and the clash reported is the first
// in output order.
TEST(OutputIndex, FirstRepeatedNameOfOneStdHash) {
  // The test later takes names[9000], so the request must yield more than 9,000 names.
  const std::vector<std::string> names = testing::std_hash_colliding_texts(14, "coef____");
  // This is the premise of the test: if the texts did not share one hash value under the library
  // in use, the rest could pass without meeting a collision.
  ASSERT_EQ(testing::distinct_std_hashes(names), 1u);
  OutputIndex index;
  // All entries get the same default source, so the name is the only thing that can tell them
  // apart.
  for (const std::string& n : names) index.push({n}, "", OutputSource{});
  // Equal hashes alone must not count as a repeat; the texts themselves are all different at this
  // point.
  EXPECT_FALSE(first_repeated_name(index));
  // Two repeats are added in the opposite order to their originals: names[9000] first, names[5]
  // after it.
  index.push({names[9000]}, "", OutputSource{});
  index.push({names[5]}, "", OutputSource{});
  // The first appended entry sits at position names.size(), and its repeat is completed first. A
  // search that went by the earliest original would pick names[5] instead and return one position
  // more.
  ASSERT_EQ(first_repeated_name(index), names.size());
}

// Each halflife has seven fields: pred, resid, n_eff, settled_frac, withheld_reason, coef and
// support_coef. Position 4 is therefore the fifth field of h10, and position 13 is 7 + 6, the last
// field of h20.
TEST(OutputIndex, DerivedFieldMembers) {
  const std::vector<OutputField> index = output_index(checked(kRidgeTwoHalflives));
  const OutputField& w = index[4];
  // The name is checked first and fatally, so a shifted layout is reported as such and not as a
  // series of wrong members.
  ASSERT_EQ(w.field, "withheld_reason@h10");
  EXPECT_EQ(w.dtype, Dtype::Enum);
  // The second argument follows the halflife's place in the spec: 0 for the h10 field here and 1
  // for the h20 field below.
  EXPECT_EQ(w.source, OutputSource::of(OutputSource::Kind::WithheldReason, 0));
  EXPECT_EQ(w.halflife, 10.0);
  // The reason is given once per halflife, not per target or ridge value, so both members must be
  // empty.
  EXPECT_FALSE(w.target || w.ridge);
  const OutputField& sc = index[13];
  ASSERT_EQ(sc.field, "support_coef@h20");
  EXPECT_EQ(sc.source, OutputSource::of(OutputSource::Kind::SupportCoef, 1));
  EXPECT_EQ(sc.dtype, Dtype::ListF64);
  EXPECT_EQ(sc.halflife, 20.0);
}

// The texts are compared exactly, which fixes key order, the lack of spaces and the number format.
// A ridge of 1 appears as r1 in the field name but as 1.0 in its value. Members that do not apply
// are written as null, except for lag, which is left out. Where a spec gives lam, halflife is null
// and lam is repeated on each field, including those without a target.
TEST(OutputIndex, JsonText) {
  const struct {
    std::string spec;
    std::string json;
  } cases[] = {
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["a"],"lam":0.5})",
       R"([{"field":"pred_y__r0.1","kind":"pred","target":"y","halflife":null,"lam":0.5,"ridge":0.1,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"resid_y__r0.1","kind":"resid","target":"y","halflife":null,"lam":0.5,"ridge":0.1,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"pred_y__r1","kind":"pred","target":"y","halflife":null,"lam":0.5,"ridge":1.0,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"resid_y__r1","kind":"resid","target":"y","halflife":null,"lam":0.5,"ridge":1.0,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"n_eff","kind":"n_eff","target":null,"halflife":null,"lam":0.5,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"settled_frac","kind":"settled_frac","target":null,"halflife":null,"lam":0.5,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"withheld_reason","kind":"withheld_reason","target":null,"halflife":null,"lam":0.5,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"enum"},)"
       R"({"field":"coef","kind":"coef","target":null,"halflife":null,"lam":0.5,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"list[f64]"},)"
       R"({"field":"support_coef","kind":"support_coef","target":null,"halflife":null,"lam":0.5,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"list[f64]"}])"},
      // "lag" only where there is one; quoting of names in strings.
      {R"({"name":"m","model":{"type":"ew_cov","stats":["lagcorr","mean"],"lags":[3]},"features":["q\"x"],"halflife":2})",
       R"([{"field":"lagcorr_q\"x_q\"x_l3","kind":"lagcorr","target":null,"halflife":2.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"lag":3,"columns":["q\"x","q\"x"],"dtype":"f64"},)"
       R"({"field":"mean_q\"x","kind":"mean","target":null,"halflife":2.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":["q\"x"],"dtype":"f64"},)"
       R"({"field":"n_eff","kind":"n_eff","target":null,"halflife":2.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"settled_frac","kind":"settled_frac","target":null,"halflife":2.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"withheld_reason","kind":"withheld_reason","target":null,"halflife":2.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"enum"}])"},
      // An infinite halflife is written null.
      {R"({"name":"m","model":{"type":"rcov"},"features":["a","b"],"group":"day","group_close":"monotone"})",
       R"([{"field":"n_eff","kind":"n_eff","target":null,"halflife":null,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"}])"},
      {R"({"name":"m","model":{"type":"rls"},"targets":["y"],"features":["a"],"halflife":10,"resid_quantiles":[0.25]})",
       R"([{"field":"pred_y","kind":"pred","target":"y","halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"resid_y","kind":"resid","target":"y","halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"absresid_q0.25_y","kind":"absresid_q","target":"y","halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":0.25,"columns":null,"dtype":"f64"},)"
       R"({"field":"n_eff","kind":"n_eff","target":null,"halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"settled_frac","kind":"settled_frac","target":null,"halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"f64"},)"
       R"({"field":"withheld_reason","kind":"withheld_reason","target":null,"halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"enum"},)"
       R"({"field":"coef","kind":"coef","target":null,"halflife":10.0,"lam":null,"ridge":null,"feature_set":null,"lambda":null,"quantile":null,"columns":null,"dtype":"list[f64]"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_output_index_json(output_index(checked(c.spec))), c.json) << c.spec;
  }
}

// (field, position, name, target, term) of each coefficient.
struct Coef {
  // Only the members that the position tests need are kept, which keeps the expected rows short.
  // The grid members, such as halflife and ridge, are covered by the JSON test at the end.
  std::string field;
  std::uint64_t position;
  std::string name;
  std::string target;
  std::string term;
  // Comparing two vectors of Coef requires this, and the defaulted form takes in any member added
  // later.
  bool operator==(const Coef&) const = default;
};

// GoogleTest finds this operator through the namespace of Coef and uses it in failure messages,
// where an entry then reads like coef[1] coef_y_a (y, a).
std::ostream& operator<<(std::ostream& os, const Coef& c) {
  return os << c.field << "[" << c.position << "] " << c.name << " (" << c.target << ", " << c.term << ")";
}

std::vector<Coef> coefs_of(const Spec& s) {
  std::vector<Coef> out;
  // The braces fill Coef by position, so this order must match the member order. The first and the
  // last three members are all strings, and a swap among them would still compile.
  for (const CoefField& c : coef_fields(s)) out.push_back({c.field, c.position, c.name, c.target, c.term});
  return out;
}

// A position counts within one list field, so it starts again at 0 for coef@h20. Inside a field it
// is target * grid size * terms + grid instance * terms + term: with two targets, two ridge values
// and one term, z at ridge 1 is 1 * 2 * 1 + 1 * 1 + 0 = 3. For other models the target slot holds
// a cluster, a state, a class or a block. The holt row asks for an intercept and still gets only
// level and trend.
TEST(CoefFields, PositionsAndNames) {
  const struct {
    std::string spec;
    std::vector<Coef> coefs;
  } cases[] = {
      {kRidge,
       {{"coef", 0, "coef_y_intercept", "y", "intercept"},
        {"coef", 1, "coef_y_a", "y", "a"},
        {"coef", 2, "coef_y_b", "y", "b"}}},
      {R"({"name":"m","model":{"type":"lasso","lasso_path":[0.5]},"targets":["y"],"features":["a","b"],"halflife":10})",
       {{"coef", 0, "coef_y_intercept__l0.5", "y", "intercept"},
        {"coef", 1, "coef_y_a__l0.5", "y", "a"},
        {"coef", 2, "coef_y_b__l0.5", "y", "b"}}},
      {R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"add_intercept":false,"halflife":[10,20]})",
       {{"coef@h10", 0, "coef_y_a@h10", "y", "a"}, {"coef@h20", 0, "coef_y_a@h20", "y", "a"}}},
      // targets outer, grid instances, then terms
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y","z"],"features":["a"],"add_intercept":false,"halflife":10})",
       {{"coef", 0, "coef_y_a__r0.1", "y", "a"},
        {"coef", 1, "coef_y_a__r1", "y", "a"},
        {"coef", 2, "coef_z_a__r0.1", "z", "a"},
        {"coef", 3, "coef_z_a__r1", "z", "a"}}},
      {R"({"name":"m","model":{"type":"holt"},"targets":["y"],"features":[],"add_intercept":true,"halflife":10})",
       {{"coef", 0, "coef_y_level", "y", "level"}, {"coef", 1, "coef_y_trend", "y", "trend"}}},
      {R"({"name":"m","model":{"type":"kmeans","k":2},"features":["a"],"halflife":10})",
       {{"coef", 0, "coef_cluster0_a", "cluster0", "a"}, {"coef", 1, "coef_cluster1_a", "cluster1", "a"}}},
      {R"({"name":"m","model":{"type":"ew_class","classes":["up","down"],"precision_prior":1},"targets":["move"],"features":["a"],"halflife":10})",
       {{"coef", 0, "coef_up_a", "up", "a"}, {"coef", 1, "coef_down_a", "down", "a"}}},
      {R"({"name":"m","model":{"type":"hmm","k":2,"precision_prior":1},"features":["x"],"halflife":10})",
       {{"coef", 0, "coef_state0_x", "state0", "x"}, {"coef", 1, "coef_state1_x", "state1", "x"}}},
      {R"({"name":"m","model":{"type":"deco"},"features":["x","y"],"halflife":[10,20]})",
       {{"coef@h10", 0, "coef_rho@h10", "rho", "rho"}, {"coef@h20", 0, "coef_rho@h20", "rho", "rho"}}},
      {R"({"name":"m","model":{"type":"deco","blocks":[["a",["x"]],["b",["y"]]]},"features":["x","y"],"halflife":10})",
       {{"coef", 0, "coef_a", "a", "rho"}, {"coef", 1, "coef_b", "b", "rho"}, {"coef", 2, "coef_a_b", "a_b", "rho"}}},
      // kinds without coefficients, coef field or not
      {R"({"name":"m","model":{"type":"micro","eps":0.5},"features":["a"],"halflife":10})", {}},
      {R"({"name":"m","model":{"type":"marginal"},"targets":["y"],"features":["a"],"halflife":10})", {}},
      {R"({"name":"m","model":{"type":"bocpd"},"features":["x"]})", {}},
  };
  // An empty expected list is a real check: it fails as soon as such a model yields a coefficient.
  for (const auto& c : cases) EXPECT_EQ(coefs_of(checked(c.spec)), c.coefs) << c.spec;
}

TEST(CoefFields, JsonText) {
  // The feature set varies more slowly than the ridge value, giving s_r0.1, s_r1, t_r0.1, t_r1.
  // Both sets contain the same feature a, so only the suffix keeps the names apart. A halflife of
  // 1e7 is written out in full as 10000000.0.
  EXPECT_EQ(write_coef_fields_json(coef_fields(checked(
                R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1],"feature_sets":[["s",["a"]],["t",["a"]]]},)"
                R"("targets":["y"],"features":["a"],"add_intercept":false,"halflife":1e7})"))),
            R"([{"field":"coef","position":0,"name":"coef_y_a__s_r0.1","target":"y","halflife":10000000.0,"lam":null,"ridge":0.1,"feature_set":"s","lambda":null,"term":"a"},)"
            R"({"field":"coef","position":1,"name":"coef_y_a__s_r1","target":"y","halflife":10000000.0,"lam":null,"ridge":1.0,"feature_set":"s","lambda":null,"term":"a"},)"
            R"({"field":"coef","position":2,"name":"coef_y_a__t_r0.1","target":"y","halflife":10000000.0,"lam":null,"ridge":0.1,"feature_set":"t","lambda":null,"term":"a"},)"
            R"({"field":"coef","position":3,"name":"coef_y_a__t_r1","target":"y","halflife":10000000.0,"lam":null,"ridge":1.0,"feature_set":"t","lambda":null,"term":"a"}])");
  // A model without coefficients still gives valid JSON, an empty array and not null or an empty
  // text.
  EXPECT_EQ(write_coef_fields_json(coef_fields(checked(
                R"({"name":"m","model":{"type":"corrchange","span_rows":20},"features":["x","y"]})"))),
            "[]");
}

}  // namespace
}  // namespace kestrune::spec
