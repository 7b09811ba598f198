// The output layout: field names and order per kind family, the values the
// names encode, value types and sources, and the number text inside names.
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "codec/number_text.h"
#include "core/detectors/detector_names.h"
#include "core/cov/ew_cov_names.h"
#include "spec/check/bank_specs.h"
#include "spec/layout/layout.h"
#include "spec/spec_api.h"
#include "kind_table.h"
#include "spec_json.h"
#include "spec_road_support.h"

namespace kestrune::spec {
namespace {

// Also the halflife expected below on fields of rcov, corrchange and bocpd, whose specs give none.
constexpr double kInf = std::numeric_limits<double>::infinity();
using K = OutputSource::Kind;

// A spec read and taken along the road every spec takes; the test stops when
// the road refuses it.
Spec checked(const std::string& json) {
  Spec s = read_one_spec(json);
  if (auto st = check_lone_spec(s, testing::no_model_checks()); !st.ok()) ADD_FAILURE() << "refused: " << st.error().message << "\n  " << json;
  return s;
}

// Keeps the layout order, so comparing the result with a list checks the order of the fields as
// well as their names.
std::vector<std::string> names_of(const std::vector<OutputField>& fields) {
  std::vector<std::string> out;
  for (const OutputField& f : fields) out.push_back(f.field);
  return out;
}

// Returns a reference into the caller's vector, which must outlive it. A missing name throws, so a
// test cannot go on to compare some other field by mistake.
const OutputField& find(const std::vector<OutputField>& fields, const std::string& name) {
  for (const OutputField& f : fields) {
    if (f.field == name) return f;
  }
  throw std::runtime_error("no field " + name);
}

TEST(LabelNumber, TextOfNumbersInsideNames) {
  // Plain digits run from 1e-6 inclusive to 1e7 exclusive, and an exponent is used outside that
  // range. The nextafter rows sit one double below each edge: just under 1e-6 turns to
  // 9.999999999999997e-7, while just under 1e7 still prints as 9999999.999999998. Zero keeps its
  // sign, so 0 and -0 give different labels.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1.0, "1"},
      {100.0, "100"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {1e7, "1e7"},
      {std::nextafter(1e7, 0.0), "9999999.999999998"},
      {1.25e10, "1.25e10"},
      {-3e20, "-3e20"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::format_label_number(c.value), c.text) << c.value;
}

// Field names in layout order, per kind family.
TEST(OutputLayout, FieldNamesPerKind) {
  // For residual kinds, pred and resid come in pairs, target by target with the grid instance
  // running fastest. Each optional output then follows as a block over the same slots: with
  // targets u, v and two ridges, sigma_u__r0.1, sigma_u__r1, sigma_v__r0.1, sigma_v__r1. After
  // these come n_eff and coef. With several halflives this whole sequence repeats for each one,
  // and the selected fields, which span them, come last.
  const struct {
    const char* spec;
    // The grid suffix names what varies. Ridge 1 with feature sets gives pred_y__a, but ridges 0.1
    // and 1 give pred_y__a_r0.1 and pred_y__a_r1. A lasso path keeps its suffix even with one
    // value, as in pred_y__l0.5. A single halflife of 10 adds nothing, two add @h10 and @h20, and
    // a halflife given as text keeps that text, as in @h1h30m.
    std::vector<std::string> names;
  } cases[] = {
      // residual kinds
      {R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":10})",
       {"pred_y", "resid_y", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["u","v"],"features":["a"],"halflife":10})",
       {"pred_u__r0.1", "resid_u__r0.1", "pred_u__r1", "resid_u__r1", "pred_v__r0.1", "resid_v__r0.1",
        "pred_v__r1", "resid_v__r1", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":1,"feature_sets":[["a",["x"]],["b",["x","z"]]]},"targets":["y"],"features":["x","z"],"halflife":10})",
       {"pred_y__a", "resid_y__a", "pred_y__b", "resid_y__b", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1],"feature_sets":[["a",["x"]],["b",["z"]]]},"targets":["y"],"features":["x","z"],"halflife":10})",
       {"pred_y__a_r0.1", "resid_y__a_r0.1", "pred_y__a_r1", "resid_y__a_r1", "pred_y__b_r0.1",
        "resid_y__b_r0.1", "pred_y__b_r1", "resid_y__b_r1", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["u","v"],"features":["a"],"halflife":10,"conformal":0.9,"emit_sigma":true})",
       {"pred_u__r0.1", "resid_u__r0.1", "pred_u__r1", "resid_u__r1", "pred_v__r0.1", "resid_v__r0.1",
        "pred_v__r1", "resid_v__r1", "sigma_u__r0.1", "sigma_u__r1", "sigma_v__r0.1", "sigma_v__r1",
        "lo_u__r0.1", "lo_u__r1", "lo_v__r0.1", "lo_v__r1", "hi_u__r0.1", "hi_u__r1", "hi_v__r0.1",
        "hi_v__r1", "coverage_u__r0.1", "coverage_u__r1", "coverage_v__r0.1", "coverage_v__r1", "n_eff",
        "coef"}},
      {R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":10,"emit_error_inflation":true,"emit_sigma":true,"emit_resid_z":true,"conformal":0.9,"emit_metrics":true,"resid_quantiles":[0.5,0.9],"emit_autocorr":true,"emit_drift":true})",
       {"pred_y", "resid_y", "error_inflation_y", "sigma_y", "resid_z_y", "lo_y", "hi_y", "coverage_y",
        "ic_y", "r2_y", "hit_rate_y", "absresid_q0.5_y", "absresid_q0.9_y", "autocorr_y", "drift_y",
        "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"lasso","lasso_path":[0.1,0.01]},"targets":["y"],"features":["a"],"halflife":10})",
       {"pred_y__l0.1", "resid_y__l0.1", "pred_y__l0.01", "resid_y__l0.01", "n_eff", "coef", "lam_selected_y"}},
      {R"({"name":"m","model":{"type":"lasso","lasso_path":[0.5]},"targets":["y"],"features":["a"],"halflife":10})",
       {"pred_y__l0.5", "resid_y__l0.5", "n_eff", "coef", "lam_selected_y"}},
      {R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":[10,20],"emit_selected":true})",
       {"pred_y@h10", "resid_y@h10", "n_eff@h10", "coef@h10", "pred_y@h20", "resid_y@h20", "n_eff@h20",
        "coef@h20", "pred_y__selected", "selected_y"}},
      {R"({"name":"m","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"clock":"t","max_dclock":"1d","halflife":["10m","1h30m"]})",
       {"pred_y@h10m", "resid_y@h10m", "n_eff@h10m", "coef@h10m", "pred_y@h1h30m", "resid_y@h1h30m",
        "n_eff@h1h30m", "coef@h1h30m"}},
      // ew_cov
      {R"({"name":"m","model":{"type":"ew_cov"},"features":["x","y"],"halflife":10})",
       {"mean_x", "mean_y", "std_x", "std_y", "corr_x_y", "n_eff"}},
      {R"({"name":"m","model":{"type":"ew_cov","stats":["lagcorr"],"lags":[1]},"features":["x","y"],"halflife":10})",
       {"lagcorr_x_x_l1", "lagcorr_x_y_l1", "lagcorr_y_x_l1", "lagcorr_y_y_l1", "n_eff"}},
      {R"({"name":"m","model":{"type":"ew_cov","stats":["mahal","var"],"precision_prior":1,"mahal_quantiles":[0.9,0.99],"pca":1},"features":["a","b","c"],"halflife":10})",
       {"mahal", "var_a", "var_b", "var_c", "mahal_q0.9", "mahal_q0.99", "pc0_var", "pc0_share", "pc0_a",
        "pc0_b", "pc0_c", "pc0_score", "n_eff"}},
      // clusterers, classifier, marginal, rcov
      {R"({"name":"m","model":{"type":"kmeans","k":3},"features":["a","b"],"halflife":10})",
       {"cluster", "dist", "dist2", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"micro","eps":0.5},"features":["a","b"],"halflife":10})",
       {"cluster", "dist", "micro", "outlier", "n_clusters", "n_micro", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"ew_class","classes":["up","down"],"precision_prior":1},"targets":["move"],"features":["a","b"],"halflife":10})",
       {"class", "p_up", "p_down", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"marginal"},"targets":["y"],"features":["a"],"halflife":[10,20]})",
       {"n_eff@h10", "n_eff@h20"}},
      {R"({"name":"m","model":{"type":"rcov"},"features":["a","b"],"group":"day","group_close":"monotone"})", {"n_eff"}},
      // detectors
      {R"({"name":"m","model":{"type":"seqtest"},"targets":["y","z"],"features":[]})",
       {"log_e_pos_y", "log_e_neg_y", "n_pos_y", "n_neg_y", "log_e_pos_z", "log_e_neg_z", "n_pos_z",
        "n_neg_z", "n_eff"}},
      {R"({"name":"m","model":{"type":"deco","blocks":[["a",["x","y"]],["b",["z"]]]},"features":["x","y","z"],"halflife":10})",
       {"u_a", "u_b", "u_a_b", "rho_a", "rho_b", "rho_a_b", "logl", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"deco"},"features":["x","y"],"halflife":10})",
       {"u", "rho", "logl", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"hmm","k":2,"precision_prior":1},"features":["x"],"halflife":10})",
       {"p_0", "p_1", "p1_0", "p1_1", "state", "logl", "n_eff", "coef"}},
      {R"({"name":"m","model":{"type":"corrchange","span_rows":50},"features":["x","y"]})",
       {"stat", "crit", "flag", "since_flag", "since_change", "n_eff"}},
      {R"({"name":"m","model":{"type":"bocpd"},"features":["x","y"]})",
       {"p_change", "run_mode", "run_mean", "pred_x", "pred_y", "logscore", "n_eff"}},
  };
  for (const auto& c : cases) {
    const Spec s = checked(c.spec);
    const std::vector<OutputField> layout = output_layout(s);
    EXPECT_EQ(names_of(layout), c.names) << c.spec;
    // A field stores its value type beside its source, which implies one too; the two must not
    // drift apart.
    for (const OutputField& f : layout) EXPECT_EQ(f.dtype, f.source.dtype()) << f.field;
    // Building again from the same spec must give equal fields, not only equal names, so the
    // layout cannot depend on state left by the first build.
    EXPECT_EQ(output_layout(s), layout) << "a second build differs: " << c.spec;
  }
}

// Sources and value types: the dtype follows the source's kind alone.
// A kind that shares a family's layout needs that family's code to know it:
// a kind it does not know is an invariant breach when a bank is made.
TEST(OutputLayout, EveryKindLaysOutItsFields) {
  for (const testing::KindRow& row : testing::kKindRows) {
    SCOPED_TRACE(row.word);
    // Declared outside the try block so that the check after it can still read the fields.
    std::vector<OutputField> fields;
    try {
      fields = output_layout(checked(json_of(std::string(row.spec))));
    } catch (const std::exception& e) {
      // Reported without stopping, so that one run lists each kind that lacks a layout. The
      // continue skips the emptiness check, which would only report the same kind again.
      ADD_FAILURE() << "no output layout for " << row.word << ": " << e.what();
      continue;
    }
    EXPECT_FALSE(fields.empty());
  }
}

TEST(OutputLayout, DtypeOfEverySource) {
  // Fields that sound alike can differ in type: PredSelected is a number while Selected is text,
  // and Coef and SupportCoef hold a list per row where the other numeric sources hold one value.
  const struct {
    K kind;
    Dtype dtype;
  } cases[] = {
      {K::Pred, Dtype::F64},          {K::Resid, Dtype::F64},        {K::Sigma, Dtype::F64},
      {K::ResidZ, Dtype::F64},        {K::Drift, Dtype::Bool},       {K::Metric, Dtype::F64},
      {K::Conformal, Dtype::F64},     {K::ResidQuantile, Dtype::F64}, {K::Autocorr, Dtype::F64},
      {K::NEff, Dtype::F64},          {K::Coef, Dtype::ListF64},     {K::SettledFrac, Dtype::F64},
      {K::WithheldReason, Dtype::Enum}, {K::ErrorInflation, Dtype::F64}, {K::SupportCoef, Dtype::ListF64},
      {K::LamSelected, Dtype::F64},   {K::PredSelected, Dtype::F64}, {K::Selected, Dtype::Str},
      {K::PredAveraged, Dtype::F64},  {K::ModelF64, Dtype::F64},     {K::ModelI32, Dtype::I32},
      {K::ModelI64, Dtype::I64},      {K::ModelBool, Dtype::Bool},   {K::ModelStr, Dtype::Str},
  };
  // The index is 0 throughout because the type must follow from the kind without it.
  for (const auto& c : cases) EXPECT_EQ(OutputSource::of(c.kind, 0).dtype(), c.dtype);
  EXPECT_EQ(dtype_name(Dtype::ListF64), "list[f64]");
  EXPECT_EQ(dtype_name(Dtype::Enum), "enum");
}

// Slots number (decay, target, grid instance) with grid instances fastest;
// quantile fields add the level's index times the slot count.
TEST(OutputLayout, ResidualSlotsAndMembers) {
  const Spec s = checked(
      R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["u","v"],"features":["a"],)"
      R"("halflife":[10,20],"resid_quantiles":[0.5,0.9],"emit_drift":true,"emit_metrics":true})");
  const std::vector<OutputField> f = output_layout(s);
  // S = 2 decays x 2 targets x 2 instances = 8.
  const OutputField& p = find(f, "pred_v__r1@h20");
  // Decay 1, target 1 and instance 1 give 1 * 4 + 1 * 2 + 1 = 7, the last of the eight slots.
  EXPECT_EQ(p.source, OutputSource::of(K::Pred, 7));
  EXPECT_EQ(p.kind, "pred");
  EXPECT_EQ(p.target, "v");
  EXPECT_EQ(p.ridge, 1.0);
  EXPECT_EQ(p.halflife, 20.0);
  // These describe other fields or other grids, and must stay unset rather than hold a default
  // that reads as a real value.
  EXPECT_FALSE(p.lam || p.lambda || p.feature_set || p.columns || p.quantile);
  const OutputField& q = find(f, "absresid_q0.9_u__r0.1@h20");
  // Level 0.9 has index 1, so its fields start at 1 * 8. Halflife 20 with target u and ridge 0.1
  // is slot 1 * 4 + 0 + 0 = 4, which makes 12.
  EXPECT_EQ(q.source, OutputSource::of(K::ResidQuantile, 1 * 8 + 4));
  EXPECT_EQ(q.kind, "absresid_q");
  EXPECT_EQ(q.quantile, 0.9);
  EXPECT_EQ(find(f, "drift_u__r1@h10").dtype, Dtype::Bool);
  // A metric source carries which metric it is beside the slot, so the slot is not offset by
  // metric: decay 0, target 1, instance 0 gives 2.
  EXPECT_EQ(find(f, "r2_v__r0.1@h10").source, OutputSource::metric_of(MetricKind::R2, 2));
  const OutputField& n = find(f, "n_eff@h20");
  // n_eff exists once per decay, shared by targets and ridges, so its index is the decay's own: 1
  // for halflife 20.
  EXPECT_EQ(n.source, OutputSource::of(K::NEff, 1));
  EXPECT_FALSE(n.target || n.ridge);
  EXPECT_EQ(find(f, "coef@h20").dtype, Dtype::ListF64);
}

TEST(OutputLayout, LassoSummariesAndLam) {
  // The decay is given here as lam instead of a halflife, so the fields must report lam and leave
  // halflife unset.
  const Spec s = checked(
      R"({"name":"m","model":{"type":"lasso","lasso_path":[0.1,0.01]},"targets":["y","z"],"features":["a"],)"
      R"("lam":0.99,"emit_selected":true,"emit_averaged":true})");
  const std::vector<OutputField> f = output_layout(s);
  const OutputField& l = find(f, "lam_selected_z");
  // One value per target and decay, whatever the length of the path: decay 0, target 1 gives 1,
  // with no step for the two path values.
  EXPECT_EQ(l.source, OutputSource::of(K::LamSelected, 1));
  // lam is the decay from the spec, while lambda is the lasso_path value. This field reports a
  // choice among path values, so it has the first but not the second.
  EXPECT_EQ(l.lam, 0.99);
  EXPECT_FALSE(l.halflife || l.lambda);
  EXPECT_EQ(find(f, "pred_y__l0.01").lambda, 0.01);
  const OutputField& sel = find(f, "selected_z");
  EXPECT_EQ(sel.dtype, Dtype::Str);
  EXPECT_EQ(sel.source, OutputSource::of(K::Selected, 1));
  EXPECT_EQ(sel.target, "z");
  // Unlike lam_selected_z, the selected field is not tied to a decay instance, so it carries
  // neither form of decay.
  EXPECT_FALSE(sel.lam || sel.halflife);
  // Selected fields of every target come before the averaged ones.
  const std::vector<std::string> names = names_of(f);
  // Two targets with two selected fields each, plus one averaged field each, make the six names at
  // the end. The iterator arithmetic needs at least six names in the layout.
  const std::vector<std::string> tail(names.end() - 6, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"pred_y__selected", "selected_y", "pred_z__selected",
                                            "selected_z", "pred_y__averaged", "pred_z__averaged"}));
}

TEST(OutputLayout, EwCovDescriptionsAndSlots) {
  const Spec s = checked(
      R"({"name":"m","model":{"type":"ew_cov","stats":["corr","lagcorr","mahal"],"lags":[2],"precision_prior":1,)"
      R"("mahal_quantiles":[0.5],"pca":1},"features":["x","y"],"halflife":[10,20]})");
  const std::vector<OutputField> f = output_layout(s);
  // N = 1 corr + 4 lagcorr + 1 mahal + 1 quantile + 5 component values = 12.
  ASSERT_EQ(f.size(), 2u * 13);
  const OutputField& c = find(f, "corr_x_y@h10");
  EXPECT_EQ(c.kind, "corr");
  EXPECT_EQ(c.columns, (std::vector<std::string>{"x", "y"}));
  // The numbering starts again at 0 for the model's own values; corr_x_y is the first of the 12 in
  // decay 0.
  EXPECT_EQ(c.source, OutputSource::of(K::ModelF64, 0));
  const OutputField& lag = find(f, "lagcorr_y_x_l2@h20");
  EXPECT_EQ(lag.kind, "lagcorr");
  EXPECT_EQ(lag.lag, 2u);
  // The columns keep the order of the name, because lagged pairs are ordered: x_y and y_x are
  // separate fields.
  EXPECT_EQ(lag.columns, (std::vector<std::string>{"y", "x"}));
  // Within a decay, corr takes 0 and the lagged pairs x_x, x_y, y_x, y_y take 1 to 4, so y_x is 3.
  // The second halflife adds the 12 values of the first.
  EXPECT_EQ(lag.source, OutputSource::of(K::ModelF64, 12 + 3));
  const OutputField& q = find(f, "mahal_q0.5@h10");
  EXPECT_EQ(q.kind, "mahal_q");
  EXPECT_EQ(q.quantile, 0.5);
  EXPECT_EQ(find(f, "pc0_y@h10").kind, "pc_loading");
  // A loading belongs to one column, while the component's score on the next line is made from
  // both.
  EXPECT_EQ(find(f, "pc0_y@h10").columns, (std::vector<std::string>{"y"}));
  EXPECT_EQ(find(f, "pc0_score@h20").columns, (std::vector<std::string>{"x", "y"}));
  // n_eff is the thirteenth field of each decay but has a source of its own, so it is numbered by
  // decay and takes no place among the 12 model values.
  EXPECT_EQ(find(f, "n_eff@h20").source, OutputSource::of(K::NEff, 1));
  // Checks both directions: lagged correlations have a lag, and no other field of this layout
  // does.
  for (const OutputField& field : f) EXPECT_EQ(field.lag.has_value(), field.kind == "lagcorr") << field.field;
}

TEST(OutputLayout, LearnerTypesAndSlots) {
  const Spec micro = checked(R"({"name":"m","model":{"type":"micro","eps":0.5},"features":["a"],"halflife":[1,2]})");
  const std::vector<OutputField> mf = output_layout(micro);
  EXPECT_EQ(find(mf, "cluster@h2").dtype, Dtype::I64);
  // Six model values per decay share one numbering whatever their types, so cluster, the first, is
  // 1 * 6 + 0 = 6 at halflife 2. Counting each type apart would give other indices.
  EXPECT_EQ(find(mf, "cluster@h2").source, OutputSource::of(K::ModelI64, 6));
  EXPECT_EQ(find(mf, "micro@h1").dtype, Dtype::I64);
  EXPECT_EQ(find(mf, "outlier@h1").dtype, Dtype::Bool);
  EXPECT_EQ(find(mf, "n_clusters@h1").dtype, Dtype::I32);
  // Sixth of the six values, so 1 * 6 + 5 = 11, although only two of them are I32.
  EXPECT_EQ(find(mf, "n_micro@h2").source, OutputSource::of(K::ModelI32, 11));
  EXPECT_EQ(find(mf, "dist@h1").columns, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(find(mf, "n_eff@h1").columns);

  const Spec km = checked(R"({"name":"m","model":{"type":"kmeans","k":2},"features":["a"],"halflife":10})");
  // The cluster field is I32 for kmeans but I64 for micro, so the name alone does not settle the
  // type. The temporary layout lives until the comparison is done; a reference kept from this call
  // would dangle.
  EXPECT_EQ(find(output_layout(km), "cluster").dtype, Dtype::I32);

  const Spec cls = checked(
      R"({"name":"m","model":{"type":"ew_class","classes":["up","down"],"precision_prior":1},"targets":["move"],)"
      R"("features":["a","b"],"halflife":[10,20]})");
  const std::vector<OutputField> cf = output_layout(cls);
  const OutputField& p = find(cf, "p_down@h20");
  // The kind leaves out the class label, so p_up and p_down share it and differ by name and index.
  EXPECT_EQ(p.kind, "p");
  EXPECT_EQ(p.target, "move");
  EXPECT_EQ(p.columns, (std::vector<std::string>{"a", "b"}));
  // Each decay has class, p_up and p_down, so p_down at the second halflife is 1 * 3 + 2 = 5.
  EXPECT_EQ(p.source, OutputSource::of(K::ModelF64, 3 + 2));
  EXPECT_EQ(find(cf, "class@h20").source, OutputSource::of(K::ModelStr, 3));
  EXPECT_EQ(find(cf, "class@h20").dtype, Dtype::Str);
  EXPECT_FALSE(find(cf, "n_eff@h10").target);

  const Spec rcov = checked(R"({"name":"m","model":{"type":"rcov"},"features":["a","b"],"group":"day","group_close":"monotone"})");
  const std::vector<OutputField> rf = output_layout(rcov);
  ASSERT_EQ(rf.size(), 1u);
  // The spec gives no halflife, and the field reports that as infinity rather than as unset.
  EXPECT_EQ(rf[0].halflife, kInf);
}

TEST(OutputLayout, DetectorKindsAndTypes) {
  const Spec deco = checked(
      R"({"name":"m","model":{"type":"deco","blocks":[["a",["x","y"]],["b",["z"]]]},)"
      R"("features":["x","y","z"],"halflife":10})");
  const std::vector<OutputField> df = output_layout(deco);
  EXPECT_EQ(find(df, "u_a_b").kind, "u");
  // A field for a pair of blocks covers the columns of both, in block order: x, y from a, then z
  // from b.
  EXPECT_EQ(find(df, "u_a_b").columns, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(find(df, "rho_b").columns, (std::vector<std::string>{"z"}));
  // The three u fields take 0 to 2 and rho_a takes 3, so rho_b is 4.
  EXPECT_EQ(find(df, "rho_b").source, OutputSource::of(K::ModelF64, 4));
  EXPECT_EQ(find(df, "logl").columns, (std::vector<std::string>{"x", "y", "z"}));

  const Spec hmm = checked(R"({"name":"m","model":{"type":"hmm","k":2,"precision_prior":1},"features":["x"],"halflife":[5,6]})");
  const std::vector<OutputField> hf = output_layout(hmm);
  EXPECT_EQ(find(hf, "state@h6").dtype, Dtype::I32);
  // With k = 2 each decay has p_0, p_1, p1_0, p1_1, state and logl. State is at 4, and the second
  // halflife adds 6.
  EXPECT_EQ(find(hf, "state@h6").source, OutputSource::of(K::ModelI32, 6 + 4));
  // The state number is dropped but the 1 stays, which keeps the p1 fields apart from the p
  // fields.
  EXPECT_EQ(find(hf, "p1_0@h5").kind, "p1");
  EXPECT_EQ(find(hf, "logl@h5").kind, "logl");

  const Spec cc = checked(R"({"name":"m","model":{"type":"corrchange","span_rows":50},"features":["x","y"]})");
  const std::vector<OutputField> ccf = output_layout(cc);
  EXPECT_EQ(find(ccf, "flag").dtype, Dtype::Bool);
  EXPECT_EQ(find(ccf, "since_change").kind, "since_change");
  EXPECT_EQ(find(ccf, "since_flag").dtype, Dtype::I64);
  // A window of 50 rows is not a decay, so the halflife is infinite here too.
  EXPECT_EQ(find(ccf, "stat").halflife, kInf);

  const Spec bo = checked(R"({"name":"m","model":{"type":"bocpd"},"features":["x","y"]})");
  const std::vector<OutputField> bf = output_layout(bo);
  EXPECT_EQ(find(bf, "run_mode").dtype, Dtype::I64);
  // The kind is shorter than the field name in this case, so code that looks fields up by kind
  // cannot assume that the two match.
  EXPECT_EQ(find(bf, "run_mode").kind, "run");
  for (const OutputField& f : bf) EXPECT_EQ(f.halflife, kInf) << f.field;

  // seqtest spans no decay instance; with a and b its words name the sides.
  const Spec st = checked(
      R"({"name":"m","model":{"type":"seqtest","a":"p","b":"q"},"targets":["y"],"features":[]})");
  const std::vector<OutputField> sf = output_layout(st);
  EXPECT_EQ(names_of(sf), (std::vector<std::string>{"log_e_a_y", "log_e_b_y", "wins_a_y", "wins_b_y", "n_eff"}));
  // log_e_a, log_e_b, wins_a and wins_b take 0 to 3 in one numbering, although the first two are
  // not integers.
  EXPECT_EQ(find(sf, "wins_b_y").source, OutputSource::of(K::ModelI64, 3));
  // Unset here, in contrast to corrchange and bocpd, which report an infinite halflife. This
  // covers n_eff as well.
  for (const OutputField& f : sf) EXPECT_FALSE(f.halflife || f.lam) << f.field;
}

TEST(ModelNames, ListedNames) {
  using core::EwCovStat;
  const std::vector<std::string> ab = {"a", "b"};
  // The lag is the outer loop: the four ordered pairs of lag 1 come before those of lag 3. These
  // lists hold the model's own values only, so n_eff is absent.
  EXPECT_EQ(core::ew_cov_output_names(ab, std::vector{EwCovStat::lag_corr}, {}, 0, std::vector<std::uint64_t>{1, 3}),
            (std::vector<std::string>{"lagcorr_a_a_l1", "lagcorr_a_b_l1", "lagcorr_b_a_l1", "lagcorr_b_b_l1",
                                      "lagcorr_a_a_l3", "lagcorr_a_b_l3", "lagcorr_b_a_l3", "lagcorr_b_b_l3"}));
  // Quantile levels are written without an exponent, unlike label numbers.
  EXPECT_EQ(core::ew_cov_output_names(ab, std::vector{EwCovStat::partial_corr, EwCovStat::mahal},
                                      std::vector{1e-7}, 0, {}),
            (std::vector<std::string>{"pcorr_a_b", "mahal", "mahal_q0.0000001"}));
  EXPECT_EQ(core::hmm_output_names(1), (std::vector<std::string>{"p_0", "p1_0", "state", "logl"}));
  // Single blocks come first, then each pair once in list order. Three blocks give 3 + 3 names for
  // u, the same for rho, and one logl, 13 in total.
  EXPECT_EQ(core::deco_output_names(std::vector<std::string>{"a", "b", "c"}),
            (std::vector<std::string>{"u_a", "u_b", "u_c", "u_a_b", "u_a_c", "u_b_c", "rho_a", "rho_b", "rho_c",
                                      "rho_a_b", "rho_a_c", "rho_b_c", "logl"}));
}

TEST(CollectNames, PicksByIndex) {
  const std::vector<std::vector<std::uint64_t>> lists = {{2, 0}, {}};
  const std::vector<std::string> names = {"x", "y", "z"};
  // The names follow the order of the indices, not of the name list: 2, 0 gives z, x.
  EXPECT_EQ(collect_names_by_index(lists, 0, names), (std::vector<std::string>{"z", "x"}));
  // An empty index list is valid and gives no names; only an index out of range is an error.
  EXPECT_TRUE(collect_names_by_index(lists, 1, names).empty());
  // There are two lists, so 2 is one past the end and has to throw instead of reading beyond it.
  EXPECT_THROW(collect_names_by_index(lists, 2, names), LayoutInvariantError);
  const std::vector<std::vector<std::uint64_t>> bad = {{3}};
  // Here the list exists but its entry 3 is one past the three names, the second way an index can
  // be out of range.
  EXPECT_THROW(collect_names_by_index(bad, 0, names), LayoutInvariantError);
}

}  // namespace
}  // namespace kestrune::spec
