// Building live models from specs and the operations dispatched by kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bank/stream/build_models.h"
#include "bank/stream/live_model.h"
#include "spec/fill.h"
#include "spec/spec.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A spec of the model; tests read it with filled_spec, not checked, since
// the builders' own refusals are what is tested.
std::string with(const std::string& model, const std::string& rest = "'halflife':100") {
  return "{'name':'s','model':" + model + ",'features':['a','b'],'targets':['y','z']," + rest + "}";
}

LiveModel built(const spec::Spec& s, core::Decay d = core::Decay::halflife(100)) {
  auto r = build_instance(s, d);
  if (auto* msg = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << *msg;
    std::abort();
  }
  return std::move(std::get<LiveModel>(r));
}

std::string refusal(const spec::Spec& s, core::Decay d = core::Decay::halflife(100)) {
  auto r = build_instance(s, d);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(built)";
}

TEST(BuildModels, SolveCadenceFollowsTheDecay) {
  const double share = 0.013862943611198907;
  const spec::Spec ridge = filled_spec(with("{'type':'ew_ridge'}"));
  auto cfg = built(ridge).get_if<core::EwRidge>()->cfg;
  EXPECT_EQ(cfg.solve_every, 2.0);
  EXPECT_EQ(cfg.solve_share, share);
  EXPECT_EQ(cfg.max_rows_between_solves, 4294967295u);
  cfg = built(ridge, core::Decay::lam(0.99)).get_if<core::EwRidge>()->cfg;
  EXPECT_EQ(cfg.solve_every, 0.0);
  EXPECT_FALSE(cfg.solve_share.has_value());
  cfg = built(ridge, core::Decay::halflife(kInf)).get_if<core::EwRidge>()->cfg;
  EXPECT_EQ(cfg.solve_every, 0.0);
  cfg = built(filled_spec(with("{'type':'ew_ridge','solve_every':5}"))).get_if<core::EwRidge>()->cfg;
  EXPECT_EQ(cfg.solve_every, 5.0);
  EXPECT_FALSE(cfg.solve_share.has_value());
  EXPECT_EQ(built(filled_spec(with("{'type':'lasso','lasso_path':[1]}"))).get_if<core::Lasso>()->cfg.solve_share, share);
  EXPECT_EQ(built(filled_spec(with("{'type':'huber'}"))).get_if<core::Robust>()->cfg.solve_every, 2.0);
  const auto q = built(filled_spec(with("{'type':'quantile','quantile':0.3}"))).get_if<core::Robust>()->cfg;
  EXPECT_EQ(q.quantile_eps, 0.2);
  EXPECT_EQ(std::get<core::QuantileLoss>(q.loss).tau, 0.3);
  EXPECT_EQ(built(filled_spec(with("{'type':'huber'}"))).get_if<core::Robust>()->cfg.quantile_eps, 0.001);
}

TEST(BuildModels, ReadinessThresholdsByKind) {
  struct Case {
    std::string json;
    double min_periods;
  };
  const Case cases[] = {
      {with("{'type':'ew_ridge'}"), 3.0},  // features + intercept
      {with("{'type':'ew_ridge'}", "'halflife':100,'add_intercept':false"), 2.0},
      {with("{'type':'ew_ridge'}", "'halflife':100,'min_periods':5"), 5.0},
      {with("{'type':'ew_ridge'}", "'halflife':100,'min_periods':[7,4]"), 4.0},
      {with("{'type':'rls'}"), 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const LiveModel m = built(filled_spec(c.json));
    if (const auto* r = m.get_if<core::EwRidge>()) {
      EXPECT_EQ(r->cfg.min_periods, c.min_periods);
    } else {
      EXPECT_EQ(m.get_if<core::Rls>()->cfg.min_periods, c.min_periods);
    }
  }
  const auto cov = [](const std::string& extra) {
    return built(filled_spec("{'name':'s','model':{'type':'ew_cov'" + extra +
                         "},'features':['a','b','c'],'halflife':100,'min_periods':1}"))
        .get_if<core::EwCovModel>()
        ->cfg;
  };
  EXPECT_EQ(cov("").min_periods, 2.0);  // raised to at least 2
  using S = core::EwCovStat;
  EXPECT_EQ(cov("").stats, (std::vector<S>{S::mean, S::std, S::corr}));
  EXPECT_EQ(cov(",'stats':['lagcorr'],'lags':[1]").stats, (std::vector<S>{S::lag_corr}));
}

TEST(BuildModels, RefusalsNameTheKindAndTheWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"{'name':'s','model':{'type':'ew_cov','stats':['lag_corr']},'features':['a','b'],'halflife':100}",
       "unknown ew_cov statistic \"lag_corr\""},
      {with("{'type':'ftrl','loss':'hinge'}"), "unknown ftrl loss \"hinge\"; expected \"logistic\" or \"squared\""},
      {with("{'type':'sgd','loss':'quantile'}"), "sgd: loss \"quantile\" needs a `quantile` level"},
      {with("{'type':'sgd','schedule':'cosine'}"), "unknown sgd schedule \"cosine\""},
      {with("{'type':'pa','mode':'pa3'}"), "unknown pa mode \"pa3\""},
      {with("{'type':'marginal','bin_rule':'even'}"),
       "marginal: unknown bin_rule \"even\"; expected \"quantile\" or \"fixed\""},
      {with("{'type':'ftrl'}"), "ftrl: not available in this build"},
      {with("{'type':'holt'}"), "holt: not available in this build"},
      {with("{'type':'bocpd'}"), "bocpd: not available in this build"},
      {with("{'type':'rls','ridge':0}"), "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(refusal(filled_spec(json)), message) << json;
}

TEST(BuildModels, OneLabelledInstancePerDecayAndTheWindowBudget) {
  auto r = build_instances(filled_spec(with("{'type':'ew_ridge'}", "'halflife':[10,100,1000]")));
  const auto& models = std::get<LabelledModels>(r);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].first, "@h10");
  EXPECT_EQ(models[2].first, "@h1000");
  EXPECT_EQ(models[1].second.get_if<core::EwRidge>()->cfg.decay, core::Decay::halflife(100));

  const auto budget_of = [](const std::string& model) {
    return built(filled_spec("{'name':'s','model':" + model + ",'features':['a','b'],'halflife':100}"))
        .window_held();
  };
  auto h = budget_of("{'type':'ew_cov','window':50}");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->ring.snaps.budget.mode, core::BudgetMode::refuse);
  EXPECT_EQ(h->ring.snaps.budget.mib, 256.0);
  h = budget_of("{'type':'ew_cov','window':50,'window_budget':{'thin':2}}");
  EXPECT_EQ(h->ring.snaps.budget.mode, core::BudgetMode::thin);
  EXPECT_EQ(h->ring.snaps.budget.mib, 2.0);
  EXPECT_FALSE(budget_of("{'type':'ew_cov'}").has_value());
}

TEST(BuildModels, CoefficientBounds) {
  EXPECT_FALSE(constraint_from_options(3, std::nullopt, std::nullopt, std::nullopt));
  const spec::NumberList lo{false, {-kInf}}, hi{false, {kInf}}, one{false, {1.0}};
  EXPECT_FALSE(constraint_from_options(3, lo, hi, std::nullopt));
  auto c = constraint_from_options(3, std::nullopt, one, std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->lo, (std::vector<double>{-kInf, -kInf, -kInf}));
  EXPECT_EQ(c->hi, (std::vector<double>{1, 1, 1}));
  EXPECT_FALSE(c->sum.has_value());
  EXPECT_TRUE(constraint_from_options(3, lo, hi, 1.0).has_value());
  EXPECT_EQ(bound_list(2, spec::NumberList{true, {1, 2, 3}}, 0.0), (std::vector<double>{1, 2, 3}));
}

TEST(LiveModelDispatch, OutputWidthsByKind) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"{'name':'s','model':{'type':'ew_cov','stats':['mean','cov']},'features':['a','b','c'],'halflife':9}", 6},
      {"{'name':'s','model':{'type':'ew_cov','stats':['mean','cov','lagcorr'],'lags':[1,2]},"
       "'features':['a','b','c'],'halflife':9}",
       6 + 18},
      {"{'name':'s','model':{'type':'ew_ridge','ridge':[1,2],'feature_sets':[['p',['a']],['q',['b']]]},'features':['a','b'],'targets':['y','z'],'halflife':9}",
       8},
      {with("{'type':'lasso','lasso_path':[3,2,1]}"), 6},
      {with("{'type':'kalman','coef_halflife':10}"), 2},
  };
  for (const auto& [json, width] : cases) EXPECT_EQ(built(filled_spec(json)).output_width(), width) << json;
}

TEST(LiveModelDispatch, LearnScoreCoefficientsAndCopies) {
  const std::vector<double> x{0.5, -1.0};
  const std::vector<std::optional<double>> y{1.0, 2.0};
  for (const std::string model : {"{'type':'ew_ridge'}", "{'type':'lasso','lasso_path':[0.1,0.01]}",
                                  "{'type':'huber'}", "{'type':'rls'}", "{'type':'kalman','coef_halflife':10}"}) {
    SCOPED_TRACE(model);
    LiveModel m = built(filled_spec(with(model)));
    const LiveKind k = m.kind();
    // Solved kinds have no coefficients before their first solve; rls has them at once.
    const bool solved_kind = k == LiveKind::EwRidge || k == LiveKind::Lasso || k == LiveKind::Robust;
    EXPECT_EQ(m.coef().has_value(), !solved_kind);
    Prediction p;
    for (int i = 0; i < 20; ++i) {
      std::vector<double> xi{x[0] + 0.1 * i, x[1] * i};
      m.learn(p, xi, y, 1.0, 1.0);
    }
    EXPECT_EQ(p.extra.has_value(), k == LiveKind::Lasso);
    if (p.extra) {
      EXPECT_EQ(p.extra->size(), 2u);
    }
    // A copy scores as its source, and learning it leaves the source alone.
    Prediction a, b, c;
    m.score(a, x, y, 1.0);
    LiveModel copy = m.deep_copy();
    copy.score(b, x, y, 1.0);
    EXPECT_EQ(a.values, b.values);
    copy.learn(c, x, y, 1.0, 1.0);
    m.score(b, x, y, 1.0);
    EXPECT_EQ(a.values, b.values);
    // A saved model comes back as it was.
    auto back = LiveModel::from_state(m.to_state());
    ASSERT_TRUE(std::holds_alternative<LiveModel>(back)) << std::get<core::StateError>(back).fmt();
    std::get<LiveModel>(back).score(c, x, y, 1.0);
    EXPECT_EQ(a.values, c.values);
    EXPECT_EQ(a.weight, c.weight);
  }
}

TEST(LiveModelDispatch, RestoresRefuseOtherModelsAndVersions) {
  State acc{20, core::EwCov::make(2)};
  auto r = LiveModel::from_state(acc);
  EXPECT_EQ(std::get<core::StateError>(r).fmt(),
            "state is for a different model: expected a bank-supported model, found ew_cov_accumulator");
  const LiveModel kalman = built(filled_spec(with("{'type':'kalman','coef_halflife':10}")));
  for (std::uint32_t v : {13u, 14u, 20u, 21u}) {
    State s = kalman.to_state();
    s.schema_version = v;
    auto k = LiveModel::from_state(s);
    if (v == 13 || v == 21) {
      EXPECT_EQ(std::get<core::StateError>(k).fmt(),
                "state schema version " + std::to_string(v) + " not supported (current: 20)");
    } else {
      EXPECT_TRUE(std::holds_alternative<LiveModel>(k)) << v;
    }
  }
  EXPECT_EQ(kalman.to_state().model.index(), static_cast<std::size_t>(LiveKind::Kalman) + 1);
  State unbuilt_state{20, unbuilt::Holt{}};
  EXPECT_EQ(std::get<core::StateError>(LiveModel::from_state(unbuilt_state)).fmt(),
            "invalid state: holt: not available in this build");
}

TEST(LiveModelDispatch, WindowOperationsOnlyForWindowedInstances) {
  LiveModel rls = built(filled_spec(with("{'type':'rls'}")));
  rls.set_window_budget(1, 1.0);
  EXPECT_FALSE(rls.window_held().has_value());
  LiveModel plain = built(filled_spec(with("{'type':'ew_ridge'}")));
  plain.set_window_budget(1, 1.0);
  EXPECT_FALSE(plain.window_held().has_value());
  std::vector<double> w;
  EXPECT_FALSE(rls.target_weights_into(w));
  EXPECT_TRUE(plain.target_weights_into(w));
  EXPECT_EQ(w.size(), 2u);
}

}  // namespace
}  // namespace kestrune::bank
