// The spec as a state-file record: the compact JSON of the declared record
// is the spec writer's own text, the MessagePack bytes carry the same
// entries, spec numbers keep their texts in the state file, and every
// field is written (an absent one as nil).
#include "spec/forms/spec_record.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "kind_table.h"
#include "msgpack_text.h"
#include "spec_json.h"
#include "record_text.h"

namespace kestrune::spec {
namespace {

using kestrune::testing::hex;
using kestrune::testing::key;
using kestrune::testing::strip_blanks_outside_strings;

// A spec of every kind, and specs that fill the number-or-text forms.
const char* const kSpecs[] = {
    "{'name':'r','model':{'type':'ew_ridge','ridge':[0.1,'inf'],'feature_sets':[['p',['a']]],"
    "'window':'10m','window_budget':{'thin':2.5},'target_gaps':'pairwise'},'features':['a','b'],"
    "'targets':['y',{'column':'z','relative_to':'a','relative':'log_ratio','name':'zz'},{'column':'q','name':'qq'}],"
    "'clock':'t','halflife':['1h',30],'session':'s','session_gap':'reset','min_periods':[1,'inf'],"
    "'max_error_inflation':'inf','min_settled_frac':0.5,'resid_quantiles':[0.1,0.9],'label_delay':'5s'}",
    "{'name':'l','model':{'type':'lasso','lasso_path':[1,0.5]},'features':['a'],'targets':['y'],'lam':0.99,"
    "'session_gap':'2h','on_clock_reset':'reset_state','max_dclock':3}",
    "{'name':'k','model':{'type':'kalman','coef_halflife':[10,'1m'],'q':['inf',1]},'features':['a'],'targets':['y'],"
    "'halflife':10,'min_periods':5,'session_gap':7}",
    "{'name':'h','model':{'type':'huber','huber_delta':'inf'},'features':['a'],'targets':['y'],'halflife':10}",
    "{'name':'q','model':{'type':'quantile','quantile':0.3},'features':['a'],'targets':['y'],'halflife':10}",
    "{'name':'f','model':{'type':'ftrl'},'features':['a'],'targets':['y'],'halflife':10}",
    "{'name':'c','model':{'type':'ew_cov','stats':['mean','cov']},'features':['a','b'],'halflife':10}",
    "{'name':'s','model':{'type':'sgd','coef_min':[0]},'features':['a'],'targets':['y'],'halflife':10}",
    "{'name':'p','model':{'type':'pa'},'features':['a'],'targets':['y'],'halflife':10}",
    "{'name':'o','model':{'type':'holt'},'targets':['y'],'features':[],'halflife':10}",
    "{'name':'rl','model':{'type':'rls'},'features':['a'],'targets':['y'],'halflife':10}",
    "{'name':'km','model':{'type':'kmeans','k':2},'features':['a'],'halflife':10}",
    "{'name':'mi','model':{'type':'micro','eps':0.5},'features':['a'],'halflife':10}",
    "{'name':'ec','model':{'type':'ew_class','classes':['p','q'],'precision_prior':1},'features':['a'],"
    "'targets':['c'],'halflife':10}",
    "{'name':'st','model':{'type':'seqtest'},'features':[],'targets':['y'],'halflife':10}",
    "{'name':'m','model':{'type':'marginal','lags':[1,2],'bins':4,'shards':'auto','bin_budget':'inf'},"
    "'targets':['y'],'features':['a'],'halflife':10}",
    "{'name':'m2','model':{'type':'marginal','shards':3},'targets':['y'],'features':['a'],'halflife':10}",
    "{'name':'d','model':{'type':'deco'},'features':['a','b'],'halflife':10}",
    "{'name':'rc','model':{'type':'rcov'},'features':['a','b']}",
    "{'name':'hm','model':{'type':'hmm','k':2,'precision_prior':1},'features':['a'],'halflife':10}",
    "{'name':'cc','model':{'type':'corrchange','span_rows':8},'features':['a','b']}",
    "{'name':'b','model':{'type':'bocpd'},'features':['a','b']}",
};

TEST(SpecRecord, EveryFormInEveryOutput) {
  std::set<std::string_view> kinds;
  for (const char* text : kSpecs) {
    SCOPED_TRACE(text);
    const Spec spec = read_one_spec(json_of(text));
    kinds.insert(spec.model.type_word());
    std::string own;
    spec.write_json(own);
    const std::string compact = codec::record_to_json(spec);
    EXPECT_EQ(compact, own);
    EXPECT_EQ(strip_blanks_outside_strings(codec::record_to_json(spec, codec::JsonLayout::pretty)), compact);
    // Spec numbers are texts in the state file too, so its bytes show as the
    // same JSON.
    Result<std::string> bytes = codec::record_to_msgpack(spec);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(kestrune::testing::MsgpackText::of(*bytes), compact);
    EXPECT_TRUE(hex(*bytes).starts_with("de 00 25 " + key("name")));
  }
  for (const testing::KindRow& row : testing::kKindRows)
    EXPECT_TRUE(kinds.contains(row.word)) << row.word << " needs a spec here";
}

TEST(SpecRecord, ModelTaggedByTypeAndSpecNumbersAsText) {
  const Spec spec = read_one_spec(json_of(
      "{'name':'h','model':{'type':'huber','huber_delta':'inf'},'features':['a'],'targets':['y'],'halflife':10}"));
  const std::string bytes = hex(*codec::record_to_msgpack(spec));
  // "type" first, then the five options; the infinite delta as its text.
  EXPECT_NE(bytes.find(key("model") + " 86 " + key("type") + " " + key("huber") + " " + key("huber_delta") + " " +
                       key("inf")),
            std::string::npos);
  // An absent optional field is nil under its key.
  EXPECT_NE(bytes.find(key("clock") + " c0"), std::string::npos);
  EXPECT_NE(bytes.find(key("halflife") + " cb 40 24 00 00 00 00 00 00"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::spec
