// Building live models from specs and the operations dispatched by kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "alloc_counter.h"
#include "bank/kinds/model_state_record.h"
#include "bank/stream/build_models.h"
#include "bank/stream/live_model.h"
#include "live_kind_table.h"
#include "spec/check/fill.h"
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

stream::LiveModel built(const spec::Spec& s, core::Decay d = core::Decay::halflife(100)) {
  auto r = stream::build_instance(s, d);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

std::string refusal(const spec::Spec& s, core::Decay d = core::Decay::halflife(100)) {
  auto r = stream::build_instance(s, d);
  return r.ok() ? "(built)" : r.error().message;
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
    const stream::LiveModel m = built(filled_spec(c.json));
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

  // The clusterers and the classifier: the first value of a list, else features + 1.
  const auto first = [](const std::string& model, const std::string& rest) {
    const stream::LiveModel m = built(filled_spec("{'name':'s','model':" + model +
                                          ",'features':['a','b','c'],'targets':['c'],'halflife':100" + rest + "}"));
    if (const auto* k = m.get_if<core::KMeans>()) return k->cfg.min_periods;
    if (const auto* c = m.get_if<core::EwClass>()) return c->cfg.min_periods;
    return m.get_if<core::Micro>()->cfg.min_periods;
  };
  const std::string kmeans = "{'type':'kmeans','k':2}", micro = "{'type':'micro','eps':1}",
                    ew_class = "{'type':'ew_class','classes':['p','q'],'precision_prior':1}";
  for (const std::string& model : {kmeans, micro, ew_class}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(first(model, ""), 4.0);
    EXPECT_EQ(first(model, ",'min_periods':[7,4]"), 7.0);
    EXPECT_EQ(first(model, ",'min_periods':0"), 0.0);
  }
}

// The detectors' option readers leave the decay to the instance.
TEST(BuildModels, DetectorsTakeTheInstanceDecay) {
  const std::string deco = "{'name':'s','model':{'type':'deco'},'features':['a','b','c'],'halflife':9}";
  const std::string hmm =
      "{'name':'s','model':{'type':'hmm','k':2,'precision_prior':1},'features':['a','b','c'],'halflife':9}";
  for (const core::Decay d : {core::Decay::halflife(9), core::Decay::lam(0.97)}) {
    const auto dc = built(filled_spec(deco), d).get_if<core::Deco>()->cfg;
    EXPECT_EQ(dc.decay, d);
    EXPECT_EQ(dc.n_features, 3u);
    const auto hc = built(filled_spec(hmm), d).get_if<core::Hmm>()->cfg;
    EXPECT_EQ(hc.decay, d);
    EXPECT_EQ(hc.n_features, 3u);
    EXPECT_EQ(hc.k, 2u);
  }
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
      {with("{'type':'bocpd','emission':'student'}"),
       "unknown bocpd emission \"student\"; expected \"gaussian\", \"diag\" or \"robust\""},
      {with("{'type':'corrchange','kind':'cusum','span_rows':5}"),
       "unknown corrchange kind \"cusum\"; expected \"monitor\", \"sequential\" or \"window\""},
      {with("{'type':'ftrl','loss':'squared','strict_binary':true}"),
       "ftrl: strict_binary applies to the logistic loss only"},
      {with("{'type':'sgd','coef_min':[0]}"), "sgd: coef_min lists 1 bounds for 2 features"},
      {with("{'type':'pa','coef_max':1,'coef_sum':3}"),
       "pa: coef_sum = 3 is outside what the bounds allow, [-inf, 2]"},
      {with("{'type':'holt','trend_halflife':0}"), "holt: trend_halflife must be > 0 (inf forgets no slope)"},
      {with("{'type':'rls','ridge':0}"), "rls: ridge must be > 0 (it sets P0 = I / ridge)"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(refusal(filled_spec(json)), message) << json;
}

// The learners' defaults, and their half-life and bounds as the spec gives them.
TEST(BuildModels, LearnerOptionsFillTheirConfigurations) {
  const auto cfg_of = [](const std::string& json, core::Decay d = core::Decay::halflife(100)) {
    return built(filled_spec(json), d);
  };
  const core::FtrlCfg f = cfg_of(with("{'type':'ftrl'}")).get_if<core::Ftrl>()->cfg;
  EXPECT_EQ(f.loss, core::FtrlLoss::logistic);
  EXPECT_EQ(std::tuple(f.alpha, f.beta, f.l1, f.l2, f.min_periods), std::tuple(0.1, 1.0, 0.0, 1.0, 3.0));
  EXPECT_EQ(f.decay, core::Decay::halflife(100));

  core::SgdCfg s = cfg_of(with("{'type':'sgd'}", "'halflife':100,'min_periods':[6,4]")).get_if<core::Sgd>()->cfg;
  EXPECT_EQ(s.loss, core::SgdLoss::squared());
  EXPECT_EQ(s.schedule, core::LearningRate::constant());
  EXPECT_EQ(std::tuple(s.learning_rate, s.l2, s.clip_gradient, s.min_periods), std::tuple(0.01, 0.0, 1000.0, 4.0));
  EXPECT_FALSE(s.constraint.has_value());
  s = cfg_of(with("{'type':'sgd','loss':'huber','schedule':'inv_scaling','coef_max':[1,2]}")).get_if<core::Sgd>()->cfg;
  EXPECT_EQ(s.loss, core::SgdLoss::huber(1.0));
  EXPECT_EQ(s.schedule, core::LearningRate::inv_scaling(0.5));
  ASSERT_TRUE(s.constraint.has_value());
  EXPECT_EQ(s.constraint->hi, (std::vector<double>{1, 2}));
  EXPECT_EQ(cfg_of(with("{'type':'sgd','loss':'epsilon_insensitive','schedule':'adagrad'}"))
                .get_if<core::Sgd>()->cfg.loss,
            core::SgdLoss::epsilon_insensitive(0.1));

  const core::PaCfg p = cfg_of(with("{'type':'pa'}", "'halflife':100,'add_intercept':false")).get_if<core::Pa>()->cfg;
  EXPECT_EQ(p.mode, core::PaMode::pa1);
  EXPECT_EQ(std::tuple(p.c, p.eps, p.min_periods), std::tuple(1.0, 0.1, 2.0));

  // Holt's level half-life: its option, else the decay's (a lam as the span
  // over which it halves); its slope's four times the level's by default.
  struct HoltCase {
    core::Decay decay;
    std::string options;
    double level, trend;
  };
  const HoltCase cases[] = {
      {core::Decay::halflife(9), "", 9, 36},
      {core::Decay::lam(0.5), "", 1, 4},
      {core::Decay::lam(1.0), "", kInf, kInf},
      {core::Decay::halflife(9), ",'level_halflife':'2m','trend_halflife':3", 120, 3},
  };
  for (const HoltCase& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string json = "{'name':'s','model':{'type':'holt'" + c.options +
                             "},'features':[],'targets':['y'],'halflife':9}";
    const core::HoltCfg h = cfg_of(json, c.decay).get_if<core::Holt>()->cfg;
    EXPECT_EQ(h.level_halflife, c.level);
    EXPECT_EQ(h.trend_halflife, c.trend);
    EXPECT_TRUE(h.trend);
    EXPECT_EQ(h.min_periods, 1.0);
  }
  EXPECT_FALSE(cfg_of("{'name':'s','model':{'type':'holt','trend':false},'features':[],'targets':['y'],"
                      "'halflife':9}")
                   .get_if<core::Holt>()
                   ->cfg.trend);
}

// The clusterers' and the classifier's own build checks, each kind's in its
// order: every option reaches the field its check reads.
TEST(BuildModels, ClusterAndClassifierChecksInOrder) {
  // A spec of the kind with extra options and fields; `required` are the
  // options it needs, each left out when `options` gives its own.
  const auto of = [](std::string type, std::vector<std::pair<std::string, std::string>> required,
                     std::string features = "['a','b']") {
    return [=](const std::string& options, const std::string& rest = "") {
      std::string model = "'type':'" + type + "'";
      for (const auto& [key, value] : required)
        if (options.find("'" + key + "'") == std::string::npos) model += ",'" + key + "':" + value;
      return "{'name':'s','model':{" + model + options + "},'features':" + features + ",'halflife':9" + rest + "}";
    };
  };
  const auto kmeans = of("kmeans", {{"k", "2"}});
  const auto micro = of("micro", {{"eps", "0.5"}});
  const auto ew_class = [&](const std::string& options, const std::string& rest = "") {
    return of("ew_class", {{"classes", "['p','q']"}, {"precision_prior", "1"}})(options, ",'targets':['c']" + rest);
  };
  const auto featureless = [&](const std::string& type, std::vector<std::pair<std::string, std::string>> required) {
    return of(type, std::move(required), "[]")("", ",'targets':['c']");
  };
  const std::pair<std::string, std::string> cases[] = {
      {featureless("kmeans", {{"k", "2"}}), "kmeans: n_features must be >= 1"},
      {kmeans(",'k':0"), "kmeans: k must be >= 1"},
      {kmeans("", ",'min_periods':-1"), "kmeans: min_periods must be >= 0"},
      {kmeans(",'update_every':0"), "kmeans: update_every must be >= 1"},
      {kmeans(",'split_merge_every':0"), "kmeans: split_merge_every must be >= 1"},
      {kmeans(",'split_merge':-1"), "kmeans: split_merge must be finite and >= 0"},
      {kmeans(",'dead_frac':-1"), "kmeans: dead_frac must be finite and >= 0"},
      {kmeans(",'scale_floor':-1"), "kmeans: scale_floor must be finite and >= 0"},
      {kmeans(",'seed_rule':'Lloyd'"), "unknown kmeans seed_rule \"Lloyd\""},
      {kmeans(",'warm_rows':1099511627776"),
       "kmeans: warm_rows = 1099511627776 needs more than 4 GiB of model state (a warm buffer of that many rows "
       "of n_features values); reduce warm_rows"},
      {featureless("micro", {{"eps", "0.5"}}), "micro: n_features must be >= 1"},
      {micro("", ",'min_periods':-1"), "micro: min_periods must be >= 0"},
      {micro(",'eps':0"), "micro: eps must be finite and > 0"},
      {micro(",'beta_mu':0"), "micro: beta_mu must be finite and > 0"},
      {micro(",'max_clusters':0"), "micro: max_clusters must be >= 1"},
      {micro(",'prune_every':0"), "micro: prune_every must be >= 1"},
      {micro(",'macro_link':-1"), "micro: macro_link must be finite and >= 0"},
      {micro(",'scale_floor':-1"), "micro: scale_floor must be finite and >= 0"},
      {featureless("ew_class", {{"classes", "['p','q']"}, {"precision_prior", "1"}}),
       "ew_class: n_features must be >= 1"},
      {ew_class(",'classes':['p']"), "ew_class: n_classes must be >= 2"},
      {ew_class(",'precision_prior':0"), "ew_class: precision_prior must be finite and > 0"},
      {ew_class("", ",'min_periods':-1"), "ew_class: min_periods must be >= 0"},
      {ew_class(",'window_every':2"), "ew_class: window_every needs `window`"},
      {ew_class(",'covariance':'Full'"), "unknown ew_class covariance \"Full\" (expected full, shared or diagonal)"},
      {ew_class(",'window':0"), "window must be > 0 (got 0)"},
      {ew_class(",'window':3,'window_every':0"), "window_every must be >= 1"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(refusal(filled_spec(json)), message) << json;
}

// Every option lands in its configuration field; absent ones take the defaults.
TEST(BuildModels, ClusterAndClassifierConfigurations) {
  const core::Decay d = core::Decay::halflife(9);
  const auto cfg_of = [&](const std::string& json) { return built(filled_spec(json), d); };

  core::KMeansCfg k;
  k.n_features = 2;
  k.k = 3;
  k.decay = d;
  k.min_periods = 3.0;
  EXPECT_EQ(cfg_of("{'name':'s','model':{'type':'kmeans','k':3},'features':['a','b'],'halflife':9}")
                .get_if<core::KMeans>()->cfg,
            k);
  k.min_periods = 0.5;
  k.warm_rows = 7;
  k.seed_rule = core::SeedRule::kmeanspp;
  k.seed = 11;
  k.update_every = 2;
  k.split_merge = 0.25;
  k.split_merge_every = 40;
  k.dead_frac = 0.0;
  k.standardize = false;
  k.scale_floor = 0.2;
  EXPECT_EQ(cfg_of("{'name':'s','model':{'type':'kmeans','k':3,'warm_rows':7,'seed_rule':'kmeanspp','seed':11,"
                   "'update_every':2,'split_merge':0.25,'split_merge_every':40,'dead_frac':0,'standardize':false,"
                   "'scale_floor':0.2},'features':['a','b'],'halflife':9,'min_periods':0.5}")
                .get_if<core::KMeans>()->cfg,
            k);

  core::MicroCfg m;
  m.n_features = 2;
  m.decay = d;
  m.min_periods = 3.0;
  m.eps = 0.5;
  EXPECT_EQ(cfg_of("{'name':'s','model':{'type':'micro','eps':0.5},'features':['a','b'],'halflife':9}")
                .get_if<core::Micro>()->cfg,
            m);
  m.beta_mu = 2.0;
  m.max_clusters = 17;
  m.prune_every = 5;
  m.macro_link = 0.0;
  m.standardize = false;
  m.scale_floor = 0.0;
  EXPECT_EQ(cfg_of("{'name':'s','model':{'type':'micro','eps':0.5,'beta_mu':2,'max_clusters':17,'prune_every':5,"
                   "'macro_link':0,'standardize':false,'scale_floor':0},'features':['a','b'],'halflife':9}")
                .get_if<core::Micro>()->cfg,
            m);

  core::EwClassCfg c;
  c.n_features = 2;
  c.n_classes = 3;
  c.decay = d;
  c.min_periods = 3.0;
  c.precision_prior = 0.25;
  const std::string classes = "'classes':['p','q','r'],'precision_prior':0.25";
  EXPECT_EQ(cfg_of("{'name':'s','model':{'type':'ew_class'," + classes +
                   "},'features':['a','b'],'targets':['y'],'halflife':9}")
                .get_if<core::EwClass>()->cfg,
            c);
  c.covariance = core::Covariance::diagonal;
  c.min_periods = 1.0;
  c.window = 90.0;  // a duration in seconds
  c.window_every = 4;
  EXPECT_EQ(cfg_of("{'name':'s','model':{'type':'ew_class'," + classes +
                   ",'covariance':'diagonal','window':'1m30s','window_every':4},'features':['a','b'],"
                   "'targets':['y'],'halflife':9,'min_periods':1}")
                .get_if<core::EwClass>()->cfg,
            c);
}

TEST(BuildModels, OneLabelledInstancePerDecayAndTheWindowBudget) {
  spec::Spec grid = filled_spec(with("{'type':'ew_ridge'}", "'halflife':[10,100,1000]"));
  const auto r = stream::prepare_for_streams(grid);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const stream::PreparedSpec& p = **r;
  ASSERT_EQ(p.decays.size(), 3u);
  ASSERT_EQ(p.prototypes.size(), 3u);
  EXPECT_EQ(p.decays[0].label, "@h10");
  EXPECT_EQ(p.decays[2].label, "@h1000");
  EXPECT_EQ(p.prototypes[1].get_if<core::EwRidge>()->cfg.decay, core::Decay::halflife(100));

  const auto budget_of = [](const std::string& model, const std::string& rest = "") {
    return built(filled_spec("{'name':'s','model':" + model + ",'features':['a','b'],'halflife':100" + rest + "}"))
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
  const std::string label = ",'targets':['c']";
  h = budget_of("{'type':'ew_class','classes':['p','q'],'precision_prior':1,'window':'2s'}", label);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->ring.snaps.budget.mode, core::BudgetMode::refuse);
  EXPECT_EQ(h->ring.snaps.budget.mib, 256.0);
  EXPECT_EQ(h->ring.snaps.window, 2.0);  // a duration in seconds
  h = budget_of("{'type':'ew_class','classes':['p','q'],'precision_prior':1,'window':3,'window_budget':{'thin':2}}",
                label);
  EXPECT_EQ(h->ring.snaps.budget.mode, core::BudgetMode::thin);
  EXPECT_FALSE(budget_of("{'type':'ew_class','classes':['p','q'],'precision_prior':1}", label).has_value());
}

TEST(BuildModels, CoefficientBounds) {
  EXPECT_FALSE(stream::constraint_from_options(3, std::nullopt, std::nullopt, std::nullopt));
  const spec::NumberList lo{false, {-kInf}}, hi{false, {kInf}}, one{false, {1.0}};
  EXPECT_FALSE(stream::constraint_from_options(3, lo, hi, std::nullopt));
  auto c = stream::constraint_from_options(3, std::nullopt, one, std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->lo, (std::vector<double>{-kInf, -kInf, -kInf}));
  EXPECT_EQ(c->hi, (std::vector<double>{1, 1, 1}));
  EXPECT_FALSE(c->sum.has_value());
  EXPECT_TRUE(stream::constraint_from_options(3, lo, hi, 1.0).has_value());
  EXPECT_EQ(stream::bound_list(2, spec::NumberList{true, {1, 2, 3}}, 0.0), (std::vector<double>{1, 2, 3}));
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

using testing::KindRow;
using testing::kKindRows;

// Whether a row's kind is built here (a placeholder's spec builds nothing).
bool built_kind(const KindRow& row) { return !kinds::is_placeholder_word(row.live); }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// The saved texts follow the live list, the bare accumulator first; a kind
// is a placeholder exactly when its live model is.
TEST(LiveKinds, SavedTextsAndPlaceholdersFollowTheKindList) {
  EXPECT_EQ(kinds::kModelStateKindText[0], "ew_cov_accumulator");
  testing::for_each_live_kind([](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    using K = std::variant_alternative_t<i, kinds::Kinds::Live>::element_type;
    SCOPED_TRACE(kinds::kModelStateKindText[i + 1]);
    EXPECT_EQ(kinds::kModelStateKindText[i + 1], K::kind);
    EXPECT_EQ(kinds::is_placeholder_word(K::kind), kinds::is_unbuilt_v<K>);
  });
  EXPECT_EQ(kinds::kind_index_v<core::EwRidge>, 0u);
  EXPECT_EQ(kinds::kind_index_v<core::EwCovModel>, 6u);
}

// A saved state of a kind not in this build reads its header, then refuses.
TEST(LiveKinds, UnbuiltKindsRefuseTheirSavedStates) {
  testing::for_each_live_kind([](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    using K = std::variant_alternative_t<i, kinds::Kinds::Live>::element_type;
    if constexpr (kinds::is_unbuilt_v<K>) {
      SCOPED_TRACE(K::kind);
      kinds::State s{20, kinds::ModelState(std::in_place_index<i + 1>)};
      auto r = stream::LiveModel::from_state(s);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "invalid state: " + std::string(K::kind) + ": not available in this build");
      s.schema_version = 21;
      EXPECT_EQ(stream::LiveModel::from_state(s).error().message,
                "state schema version 21 not supported (current: 20)");
    }
  });
}

TEST(LiveKinds, EveryBuiltKindLearnsScoresCopiesAndRestores) {
  const std::vector<double> x{0.5, -1.0};
  const std::vector<std::optional<double>> y{1.0, 2.0};
  for (const KindRow& row : kKindRows) {
    if (!built_kind(row)) continue;
    SCOPED_TRACE(row.word);
    const std::size_t i = testing::live_index(row);
    stream::LiveModel m = built(filled_spec(std::string(row.spec)));
    EXPECT_EQ(m.kind(), i);
    EXPECT_EQ(m.kind_text(), row.live);
    EXPECT_EQ(m.coef().has_value(), row.coef_before_solve);
    stream::Prediction p;
    for (int r = 0; r < 20; ++r) {
      std::vector<double> xi{x[0] + 0.1 * r, x[1] * r};
      m.learn(p, xi, y, 1.0, 1.0);
    }
    EXPECT_EQ(p.values.size(), m.output_width());
    EXPECT_EQ(p.extra.has_value(), row.extra);
    if (p.extra) {
      EXPECT_EQ(p.extra->size(), 2u);
    }
    // A copy scores as its source, and learning it leaves the source alone.
    stream::Prediction a, b, c;
    m.score(a, x, y, 1.0);
    stream::LiveModel copy = m.deep_copy();
    copy.score(b, x, y, 1.0);
    EXPECT_TRUE(same_bits(a.values, b.values));
    copy.learn(c, x, y, 1.0, 1.0);
    m.score(b, x, y, 1.0);
    EXPECT_TRUE(same_bits(a.values, b.values));
    // A saved model comes back as it was, in its kind's saved variant.
    const kinds::State saved = m.to_state();
    EXPECT_EQ(saved.model.index(), i + 1);
    auto back = stream::LiveModel::from_state(saved);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value().kind(), i);
    EXPECT_EQ(back.value().shape(), m.shape());
    back.value().score(c, x, y, 1.0);
    EXPECT_TRUE(same_bits(a.values, c.values));
    EXPECT_EQ(a.weight, c.weight);
    // ... and learns on as the uninterrupted model does.
    for (int r = 0; r < 5; ++r) {
      std::vector<double> xi{x[0] - 0.2 * r, x[1] + r};
      m.learn(a, xi, y, 0.5, 0.7);
      back.value().learn(c, xi, y, 0.5, 0.7);
      EXPECT_TRUE(same_bits(a.values, c.values)) << r;
    }
  }
}

// A stream's model is a copy of its spec's prototype, built once with the
// bank: the copy saves the bytes of a fresh build (seeded kinds included)
// and learns as a fresh build does.
TEST(LiveKinds, PrototypeCopiesAreFreshBuilds) {
  const auto bytes = [](const stream::LiveModel& m) { return *codec::record_to_msgpack(m.to_state()); };
  const std::vector<std::optional<double>> y{1.0, 2.0};
  for (const KindRow& row : kKindRows) {
    if (!built_kind(row)) continue;
    SCOPED_TRACE(row.word);
    const spec::Spec s = filled_spec(std::string(row.spec));
    const stream::LiveModel prototype = built(s);
    stream::LiveModel copy = prototype.deep_copy();
    stream::LiveModel fresh = built(s);
    EXPECT_EQ(bytes(copy), bytes(fresh));
    stream::Prediction a, b;
    for (int r = 0; r < 30; ++r) {
      const std::vector<double> x{0.3 * r - 2.0, std::sin(0.7 * r)};
      copy.learn(a, x, y, 1.0, 1.0);
      fresh.learn(b, x, y, 1.0, 1.0);
      EXPECT_TRUE(same_bits(a.values, b.values)) << r;
    }
    EXPECT_EQ(bytes(copy), bytes(fresh));
    EXPECT_EQ(bytes(prototype), bytes(built(s)));
  }
}

// Through the dispatch, a warm instance learns and scores its rows without
// allocating. Left out: ew_ridge (its solves size their work as they go: its
// own tests cover its rows between solves), micro (its clusters grow to
// max_clusters before slots recycle) and the windowed ew_class (a snapshot per row, as
// ew_cov's window); their own tests cover their steady rows.
TEST(LiveKinds, WarmRowsAllocateNothing) {
  const std::vector<std::optional<double>> y{1.0, std::nullopt};
  for (const KindRow& row : kKindRows) {
    if (!built_kind(row) || row.word == "ew_ridge" || row.word == "micro" || row.word == "ew_class") continue;
    SCOPED_TRACE(row.word);
    stream::LiveModel m = built(filled_spec(std::string(row.spec)));
    stream::Prediction p, s;
    std::vector<double> xi{0.0, 0.0};
    const auto step = [&](int r) {
      xi[0] = 0.1 * r;
      xi[1] = 1.0 - 0.05 * r;
      m.learn(p, xi, y, 1.0, 0.8);
      m.score(s, xi, y, 0.5);
    };
    for (int r = 0; r < 30; ++r) step(r);
    const std::uint64_t before = allocations();
    for (int r = 30; r < 40; ++r) step(r);
    EXPECT_EQ(allocations(), before);
  }
}

TEST(LiveModelDispatch, RestoresRefuseOtherModelsAndVersions) {
  kinds::State acc{20, core::EwCov::make(2)};
  auto r = stream::LiveModel::from_state(acc);
  EXPECT_EQ(r.error().message,
            "state is for a different model: expected a bank-supported model, found ew_cov_accumulator");
  const stream::LiveModel kalman = built(filled_spec(with("{'type':'kalman','coef_halflife':10}")));
  for (std::uint32_t v : {13u, 14u, 20u, 21u}) {
    kinds::State s = kalman.to_state();
    s.schema_version = v;
    auto k = stream::LiveModel::from_state(s);
    if (v == 13 || v == 21) {
      EXPECT_EQ(k.error().message,
                "state schema version " + std::to_string(v) + " not supported (current: 20)");
    } else {
      EXPECT_TRUE(k.ok()) << v;
    }
  }
}

TEST(LiveModelDispatch, ShapesAndOptionalOperationsByKind) {
  const stream::LiveModel ridge = built(filled_spec(with("{'type':'ew_ridge'}")));
  const stream::LiveModel cov = built(filled_spec(std::string(testing::kind_row("ew_cov")->spec)));
  EXPECT_EQ(ridge.shape().features.value_or(0), 2u);
  EXPECT_EQ(ridge.shape().targets.value_or(0), 2u);
  EXPECT_EQ(cov.shape().features.value_or(0), 2u);
  EXPECT_FALSE(cov.shape().targets.has_value());
  // Both kinds decay as their spec says; a restore holds the saved decay to it.
  EXPECT_TRUE(ridge.shape().decay.has_value() && cov.shape().decay.has_value());
  EXPECT_TRUE(ridge.has_error_inflation());
  EXPECT_FALSE(cov.has_error_inflation());
  std::vector<double> levels{1.0};
  cov.error_inflation(2.0, levels);
  EXPECT_TRUE(levels.empty());
  ridge.error_inflation(2.0, levels);
  EXPECT_EQ(levels.size(), 2u);
  EXPECT_FALSE(cov.grid_support().has_value());
}

TEST(LiveModelDispatch, WindowOperationsOnlyForWindowedInstances) {
  stream::LiveModel rls = built(filled_spec(with("{'type':'rls'}")));
  rls.set_window_budget(1, 1.0);
  EXPECT_FALSE(rls.window_held().has_value());
  stream::LiveModel plain = built(filled_spec(with("{'type':'ew_ridge'}")));
  plain.set_window_budget(1, 1.0);
  EXPECT_FALSE(plain.window_held().has_value());
  std::vector<double> w;
  EXPECT_FALSE(rls.target_weights_into(w));
  EXPECT_TRUE(plain.target_weights_into(w));
  EXPECT_EQ(w.size(), 2u);
}

}  // namespace
}  // namespace kestrune::bank
