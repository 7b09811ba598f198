// The saved model through its declared records: the envelope's bytes, the
// layouts its records fix by example, and one harness over every
// kind of the kind list (a learned model of each, its state written as
// state-file bytes, compact and pretty JSON), so a kind joining the list is
// written from its first row.
#include "bank/kinds/model_state_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "bank/stream/build_models.h"
#include "codec/json_stream_reader.h"
#include "learned_model.h"
#include "live_kind_table.h"
#include "msgpack_text.h"
#include "spec/check/fill.h"
#include "spec/spec.h"
#include "spec_json.h"
#include "record_text.h"

namespace kestrune::bank {
namespace {

using kestrune::testing::hex;
using kestrune::testing::learned_from;
using kestrune::testing::key;
using kestrune::testing::msgpack_hex;
using kestrune::testing::strip_blanks_outside_strings;

std::string with(const std::string& model, const std::string& rest = "'halflife':20") {
  return "{'name':'s','model':" + model + ",'features':['a','b'],'targets':['y','z']," + rest + "}";
}

// A spec per built kind, chosen to fill the optional parts of its state
// (windows, slow twin, principal components, lags, bounds, scaler).
const std::multimap<std::string_view, std::string> kSpecs = {
    {"ew_ridge", with("{'type':'ew_ridge','ridge':[0.1,1],'window':15,'window_every':2}")},
    {"ew_ridge", with("{'type':'ew_ridge','session_shrink':0.5,'long_halflife':200}")},
    {"rls", with("{'type':'rls'}")},
    {"lasso", with("{'type':'lasso','lasso_path':[0.1,0.01],'window':12}")},
    {"kalman", with("{'type':'kalman','coef_halflife':10}")},
    {"robust", with("{'type':'quantile','quantile':0.3}")},
    {"ftrl", with("{'type':'ftrl','loss':'squared'}")},
    {"ew_cov", "{'name':'s','model':{'type':'ew_cov','stats':['mean','cov','mahal','lagcorr'],'lags':[1,2],"
               "'precision_prior':1,'pca':1},'features':['a','b'],'halflife':9}"},
    {"ew_cov", "{'name':'s','model':{'type':'ew_cov','window':8},'features':['a','b'],'halflife':9}"},
    {"sgd", with("{'type':'sgd','scale_features':true,'coef_sum':1}")},
    {"pa", with("{'type':'pa','coef_min':0}")},
    {"holt", with("{'type':'holt'}", "'halflife':10")},
    {"kmeans", "{'name':'s','model':{'type':'kmeans','k':2,'warm_rows':5},'features':['a','b'],'halflife':9}"},
    {"micro", "{'name':'s','model':{'type':'micro','eps':0.5,'beta_mu':1},'features':['a','b'],'halflife':9}"},
    {"ew_class",
     "{'name':'s','model':{'type':'ew_class','classes':['p','q'],'precision_prior':1,'window':5},"
     "'features':['a','b'],'targets':['c'],'halflife':9}"},
    {"deco", "{'name':'s','model':{'type':'deco'},'features':['a','b'],'halflife':9}"},
    {"hmm", "{'name':'s','model':{'type':'hmm','k':2,'warm_rows':5,'precision_prior':1},'features':['a','b'],"
            "'halflife':9}"},
    {"corrchange", "{'name':'s','model':{'type':'corrchange','span_rows':8},'features':['a','b']}"},
    {"bocpd", "{'name':'s','model':{'type':'bocpd','max_run':3},'features':['a','b']}"},
    {"seqtest", "{'name':'s','model':{'type':'seqtest'},'features':[],'targets':['y','z']}"},
    {"marginal", with("{'type':'marginal','lags':[1,2],'cross_lags':[2],'bins':3,'bin_warm_rows':5}")},
    {"marginal", with("{'type':'marginal','window':8,'window_every':2,'lags':[1],'window_lags':true,"
                      "'serial_rule':'geometric'}")},
    {"marginal", with("{'type':'marginal','feature_moments':'shared','lags':[1]}")},
    {"rcov", "{'name':'s','model':{'type':'rcov','bandwidth':3},'features':['a','b']}"},
    {"rcov", "{'name':'s','model':{'type':'rcov','kind':'preavg','preavg_rows':5},'features':['a','b']}"},
};

// The kind's first sample.
stream::LiveModel learned(std::string_view kind) {
  auto it = kSpecs.find(kind);
  if (it == kSpecs.end()) {
    ADD_FAILURE() << kind << ": a built kind needs a spec row here";
    std::abort();
  }
  return learned_from(kind, it->second);
}

// The one literal statement of the saved variants' order: saved files name
// a variant by its name or by its index, so a kind keeps its place for good
// and a new one goes at the end. Every other test reads the order from the
// kind lists.
TEST(ModelStateRecord, SavedVariantsKeepTheirOrder) {
  const std::pair<std::string_view, std::string_view> saved[] = {
      {"ew_cov_accumulator", "EwCov"}, {"ew_ridge", "EwRidge"}, {"rls", "Rls"},
      {"lasso", "Lasso"},              {"kalman", "Kalman"},    {"robust", "Robust"},
      {"ftrl", "Ftrl"},                {"ew_cov", "EwCovModel"}, {"sgd", "Sgd"},
      {"pa", "Pa"},                    {"holt", "Holt"},        {"kmeans", "KMeans"},
      {"micro", "Micro"},              {"ew_class", "EwClass"}, {"seqtest", "SeqTest"},
      {"marginal", "Marginal"},        {"deco", "Deco"},        {"rcov", "Rcov"},
      {"hmm", "Hmm"},                  {"corrchange", "CorrChange"}, {"bocpd", "Bocpd"},
  };
  ASSERT_EQ(std::size(saved), kinds::kModelStateNames.size());
  for (std::size_t i = 0; i < std::size(saved); ++i) {
    EXPECT_EQ(kinds::kModelStateKindText[i], saved[i].first) << i;
    EXPECT_EQ(kinds::kModelStateNames[i], saved[i].second) << i;
  }
}

TEST(ModelStateRecord, EnvelopeBytes) {
  const kinds::State s{20, kinds::ModelState(std::in_place_index<kinds::kind_index_v<core::Pa> + 1>)};
  EXPECT_TRUE(msgpack_hex(s).starts_with("82 " + key("schema_version") + " 14 " + key("model") + " 81 " +
                                          key("Pa") + " 84 " + key("cfg") + " 89"));
  EXPECT_TRUE(state_json(s).starts_with(R"({"schema_version":20,"model":{"Pa":{"cfg":{"n_features":0,)"));
  // Without keys: the same values in the same order.
  EXPECT_TRUE(msgpack_hex(s, {.records_as_maps = false, .human_readable = false})
                  .starts_with("92 14 81 " + key("Pa") + " 94 99 00"));
  // Pretty output continues at the depth of its member.
  const std::string pretty = state_json(s, codec::JsonLayout::pretty, 1);
  EXPECT_TRUE(pretty.starts_with("{\n    \"schema_version\": 20,\n    \"model\": {\n      \"Pa\": {\n"));
  EXPECT_TRUE(pretty.ends_with("\n      }\n    }\n  }"));
}

TEST(ModelStateRecord, EveryKindWritesItsState) {
  testing::for_each_live_kind([&](auto index) {
    constexpr std::size_t i = decltype(index)::value;
    using K = std::variant_alternative_t<i, kinds::Kinds::Live>::element_type;
    const std::string_view text = kinds::kModelStateKindText[i + 1];
    SCOPED_TRACE(text);
    if constexpr (kinds::is_unbuilt_v<K>) {
      // No instance of a kind missing from this build exists; a state of
      // one is refused rather than written in a guessed layout.
      const kinds::State s{20, kinds::ModelState(std::in_place_index<i + 1>)};
      EXPECT_FALSE(state_msgpack(s).ok());
    } else {
      // (Its saved record is declared: model_state_record.h refuses to build otherwise.)
      const auto [from, to] = kSpecs.equal_range(text);
      ASSERT_NE(from, to) << "a built kind needs a spec row here";
      for (auto it = from; it != to; ++it) {
      SCOPED_TRACE(it->second);
      const stream::LiveModel m = learned_from(text, it->second);
      const kinds::State s = m.to_state();
      Result<std::string> bytes = kinds::model_state_msgpack(m);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message;
      EXPECT_EQ(*kinds::model_state_msgpack(m), *bytes);  // deterministic
      EXPECT_TRUE(testing::MsgpackText::of(*bytes).has_value());
      EXPECT_TRUE(testing::MsgpackText::of(*codec::record_to_msgpack(
                                               s, {.records_as_maps = false, .human_readable = false}))
                      .has_value());

      const std::string compact = state_json(s);
      const std::string head = R"({"schema_version":20,"model":{")" + std::string(kinds::kModelStateNames[i + 1]) +
                               R"(":{"cfg":{)";
      EXPECT_EQ(compact.substr(0, head.size()), head);
      // Every header's count matches what follows: the bytes read back as
      // the JSON text (tagged floats as text in both).
      const Result<std::string> readable =
          codec::record_to_msgpack(s, {.records_as_maps = true, .human_readable = true});
      ASSERT_TRUE(readable.ok());
      EXPECT_EQ(testing::MsgpackText::of(*readable), compact);
      EXPECT_EQ(strip_blanks_outside_strings(state_json(s, codec::JsonLayout::pretty)), compact);
      }
    }
  });
}

TEST(ModelStateRecord, BareAccumulatorVariant) {
  const kinds::State s{20, kinds::ModelState(std::in_place_index<0>, core::EwCov::make(1))};
  EXPECT_TRUE(msgpack_hex(s).starts_with("82 " + key("schema_version") + " 14 " + key("model") + " 81 " +
                                          key("EwCov") + " 8b"));
}

TEST(ModelStateRecord, OptionalPartsOfTheRegressions) {
  // ew_ridge: 12 entries and no "win" without a window, 13 with; its
  // configuration 17 entries without window settings, 19 with both.
  const stream::LiveModel windowed = learned("ew_ridge");
  const auto& ridge = *windowed.get_if<core::EwRidge>();
  std::string bytes = msgpack_hex(ridge);
  EXPECT_EQ(bytes.substr(0, 2), "8d");
  EXPECT_EQ(bytes.substr(3 + key("cfg").size() + 1, 8), "de 00 13");
  core::EwRidge plain = ridge;
  plain.win.reset();
  plain.cfg.window.reset();
  plain.cfg.window_every.reset();
  bytes = msgpack_hex(plain);
  EXPECT_EQ(bytes.substr(0, 2), "8c");
  EXPECT_EQ(bytes.find(key("win")), std::string::npos);
  EXPECT_EQ(bytes.substr(3 + key("cfg").size() + 1, 8), "de 00 11");
  EXPECT_NE(bytes.find(key("slow") + " c0"), std::string::npos);
  EXPECT_EQ(codec::record_to_json(plain).find("\"win\""), std::string::npos);
  // With a slow twin, the whole accumulator under "slow".
  const auto [first, second] = kSpecs.equal_range("ew_ridge");
  ASSERT_NE(std::next(first), second);
  const stream::LiveModel twin = learned_from("ew_ridge", std::next(first)->second);
  ASSERT_TRUE(twin.get_if<core::EwRidge>()->slow.has_value());
  EXPECT_NE(msgpack_hex(*twin.get_if<core::EwRidge>()).find(key("slow") + " 84 " + key("grams")), std::string::npos);

  // A lasso not yet solved: beta is nil.
  core::Lasso lasso = *learned("lasso").get_if<core::Lasso>();
  EXPECT_EQ(msgpack_hex(lasso).substr(0, 2), "8b");
  lasso.beta.reset();
  EXPECT_NE(msgpack_hex(lasso).find(key("beta") + " c0"), std::string::npos);

  // Robust: 15 entries; the loss as a struct variant.
  core::Robust robust = *learned("robust").get_if<core::Robust>();
  EXPECT_EQ(msgpack_hex(robust).substr(0, 2), "8f");
  robust.cfg.loss = core::HuberLoss{1.5};
  EXPECT_NE(msgpack_hex(robust.cfg).find(key("loss") + " 81 " + key("huber") + " 81 " + key("delta") +
                                         " cb 3f f8 00 00 00 00 00 00"),
            std::string::npos);
  EXPECT_NE(codec::record_to_json(robust.cfg).find(R"("loss":{"huber":{"delta":1.5}})"), std::string::npos);
  // Records as arrays: the inner record too.
  EXPECT_NE(msgpack_hex(robust.cfg, {.records_as_maps = false, .human_readable = false})
                .find("81 " + key("huber") + " 91 cb 3f f8 00 00 00 00 00 00"),
            std::string::npos);
}

TEST(ModelStateRecord, ReadinessShowsWaitingResultsAndKeepsThemWaiting) {
  stream::LiveModel m = learned("ew_ridge");
  const core::EwRidge& ridge = *m.get_if<core::EwRidge>();
  const bool waiting =
      std::any_of(ridge.ready.pending.begin(), ridge.ready.pending.end(), [](const auto& j) { return j != nullptr; });
  ASSERT_TRUE(waiting) << "the sample should hold a waiting readiness result";
  const std::string first = codec::record_to_json(ridge);
  // The model still holds its results as waiting, and a second write is the same.
  EXPECT_TRUE(std::any_of(ridge.ready.pending.begin(), ridge.ready.pending.end(),
                          [](const auto& j) { return j != nullptr; }));
  EXPECT_EQ(codec::record_to_json(ridge), first);
  core::EwRidge settled = ridge;
  settled.ready.settle();
  EXPECT_EQ(codec::record_to_json(settled), first);
  EXPECT_EQ(*codec::record_to_msgpack(settled), *codec::record_to_msgpack(ridge));
}

TEST(ModelStateRecord, LearnerAndDetectorLayouts) {
  core::SgdCfg sgd;
  sgd.loss = core::SgdLoss::huber(2.0);
  EXPECT_NE(msgpack_hex(sgd).find(key("loss") + " 81 " + key("huber") + " 81 " + key("delta") +
                                  " cb 40 00 00 00 00 00 00 00"),
            std::string::npos);
  sgd.loss = core::SgdLoss::squared();
  sgd.schedule = core::LearningRate::inv_scaling(0.25);
  const std::string json = codec::record_to_json(sgd);
  EXPECT_NE(json.find(R"("loss":"squared","learning_rate":0.01,"schedule":{"inv_scaling":{"power":0.25}})"),
            std::string::npos);
  EXPECT_NE(msgpack_hex(sgd).find(key("loss") + " " + key("squared")), std::string::npos);
  sgd.clip_gradient = std::numeric_limits<double>::infinity();
  EXPECT_NE(codec::record_to_json(sgd).find(R"("clip_gradient":"inf")"), std::string::npos);

  core::EwCovCfg cov;
  cov.stats = {core::EwCovStat::lag_corr};
  EXPECT_NE(msgpack_hex(cov).find(key("stats") + " 91 " + key("lag_corr")), std::string::npos);

  // bocpd leaves its failure count out while it is 0.
  core::Bocpd bocpd = *learned("bocpd").get_if<core::Bocpd>();
  bocpd.solve_failures = 0;
  EXPECT_EQ(msgpack_hex(bocpd).substr(0, 2), "84");
  EXPECT_EQ(codec::record_to_json(bocpd).find("solve_failures"), std::string::npos);
  bocpd.solve_failures = 1;
  EXPECT_EQ(msgpack_hex(bocpd).substr(0, 2), "85");

  // corrchange: nine entries with its nils, a 17-entry configuration.
  const kinds::State cc = learned("corrchange").to_state();
  const auto& state = std::get<kinds::kind_index_v<core::CorrChange> + 1>(cc.model);
  const std::string cc_bytes = msgpack_hex(state);
  EXPECT_EQ(cc_bytes.substr(0, 2), "89");
  EXPECT_EQ(cc_bytes.substr(3 + key("cfg").size() + 1, 8), "de 00 11");

  // kmeans' far cut stays readable while infinite.
  core::KMeans km = *learned("kmeans").get_if<core::KMeans>();
  km.far_cut = std::numeric_limits<double>::infinity();
  km.far_factor = std::numeric_limits<double>::infinity();
  const std::string km_json = codec::record_to_json(km);
  EXPECT_NE(km_json.find(R"("far_factor":null)"), std::string::npos);
  EXPECT_NE(km_json.find(R"("far_cut":"inf")"), std::string::npos);
  EXPECT_EQ(msgpack_hex(km).substr(0, 8), "de 00 12");
}

// A learned model of every kind reads back from its saved bytes to a state
// that writes the same bytes (and equals it where its values compare), and
// every cut of those bytes is refused without a crash.
TEST(ModelStateRecord, EveryKindReadsBackAndRefusesEveryCut) {
  for (const auto& [text, spec] : kSpecs) {
    SCOPED_TRACE(spec);
    const kinds::State s = learned_from(text, spec).to_state();
    Result<std::string> bytes = state_msgpack(s);
    ASSERT_TRUE(bytes.ok());
    Result<kinds::State> back = codec::record_from_msgpack<kinds::State>(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*state_msgpack(*back), *bytes);
    // Window budgets and waiting solve results are working parts the state
    // leaves out (the restore rebuilds them): there the bytes above judge.
    const bool has_working_parts =
        text == "ew_ridge" || text == "lasso" || text == "ew_class" || text == "ew_cov" || text == "marginal";
    if (!has_working_parts) {
      EXPECT_TRUE(*back == s);
    }
    // The JSON export, compact and pretty, reads back to the same text,
    // infinite coefficient bounds (tagged floats) included.
    const std::string compact = state_json(s);
    for (const std::string& text : {compact, state_json(s, codec::JsonLayout::pretty)}) {
      Result<kinds::State> from_json = codec::record_from_json<kinds::State>(text);
      ASSERT_TRUE(from_json.ok()) << from_json.error().message;
      EXPECT_EQ(state_json(*from_json), compact);
    }
    for (std::size_t k = 0; k < bytes->size(); ++k) {
      Result<kinds::State> cut = codec::record_from_msgpack<kinds::State>(std::string_view(*bytes).substr(0, k));
      ASSERT_FALSE(cut.ok()) << k;
      ASSERT_TRUE(cut.error().message.starts_with("IO error while reading")) << k << ": " << cut.error().message;
    }
  }
}

// Hostile bytes: any one byte of a saved state replaced by a marker that
// announces a huge container or payload, the reserved marker or a stray
// number is read (or refused) without a crash, a runaway allocation or a
// read past the end.
TEST(ModelStateRecord, EveryOneByteCorruptionIsSafe) {
  for (std::string_view kind : {"ew_ridge", "kmeans", "hmm", "sgd"}) {
    SCOPED_TRACE(kind);
    const std::string bytes = *kinds::model_state_msgpack(learned(kind));
    std::size_t refused = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      for (unsigned char b : {0xc1, 0xdd, 0xdf, 0xdb, 0xc6, 0x0f}) {
        std::string bad = bytes;
        bad[k] = static_cast<char>(b);
        refused += codec::record_from_msgpack<kinds::State>(bad).ok() ? 0 : 1;
      }
    }
    EXPECT_GT(refused, bytes.size());
  }
}

TEST(ModelStateRecord, ReadErrorsNameTheRecords) {
  const kinds::State pa{20, kinds::ModelState(std::in_place_index<kinds::kind_index_v<core::Pa> + 1>)};
  std::string bytes = *state_msgpack(pa);
  EXPECT_TRUE(codec::record_from_msgpack<kinds::State>(bytes).ok());
  // The variant name is checked against the list; an unknown one is refused.
  auto with_name = [&](std::string_view from, std::string_view to) {
    std::string b = bytes;
    const std::string k = std::string(1, static_cast<char>(0xa0 + from.size())) + std::string(from);
    const std::string n = std::string(1, static_cast<char>(0xa0 + to.size())) + std::string(to);
    b.replace(b.find(k), k.size(), n);
    return codec::record_from_msgpack<kinds::State>(b);
  };
  Result<kinds::State> r = with_name("Pa", "Px");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unknown variant `Px`, expected " + codec::expected_names(kinds::kModelStateNames));
  // A placeholder kind has no saved layout to read.
  EXPECT_FALSE(with_name("Pa", "Marginal").ok());
  // The payload of the wrong record kind is refused against its record name.
  r = with_name("Pa", "Rls");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "missing field `ridge`");  // Pa's cfg read as an RlsCfg
  // A state given as nil: no variant names it.
  const std::string nil_state = "\x82\xaeschema_version\x14\xa5model\xc0";
  r = codec::record_from_msgpack<kinds::State>(nil_state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid type: unit value, expected variant identifier");
}

// The marginal record's header counts its window only when it has one, and
// its configuration its window settings only when given.
TEST(ModelStateRecord, MarginalHeadersCountTheirLeftOutFields) {
  struct Case {
    std::string spec;
    std::string state_header, cfg_header;
  };
  const Case cases[] = {
      {with("{'type':'marginal','lags':[1]}"), std::string("\xde\x00\x10", 3), "\x89"},
      {with("{'type':'marginal','window':8,'window_every':2}"), std::string("\xde\x00\x11", 3), "\x8b"},
  };
  for (const Case& c : cases) {
    Result<std::string> bytes = kinds::model_state_msgpack(learned_from("marginal", c.spec));
    ASSERT_TRUE(bytes.ok());
    const std::string name = "\xa8Marginal";
    const std::size_t at = bytes->find(name);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes->substr(at + name.size(), 3), c.state_header) << c.spec;
    EXPECT_EQ(bytes->substr(at + name.size() + 3, 4), "\xa3" "cfg") << c.spec;
    EXPECT_EQ(bytes->substr(at + name.size() + 7, 1), c.cfg_header) << c.spec;
  }
}

}  // namespace
}  // namespace kestrune::bank
