/*
 * Checks the defaults that fill_spec writes into a spec after it has been read from JSON. A spec
 * is read, filled in place and then inspected, mostly for the targets that kinds without targets
 * borrow from a feature or from a column named in the model. Values given in the JSON have to
 * survive the fill, and a second fill has to leave the spec as it was.
 */
#include "spec/check/fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spec/check/spec_check.h"
#include "spec/spec.h"
#include "spec_json.h"

namespace kestrune::spec {
namespace {

// Spec JSON written with ' for " to keep the tables readable.
Spec read(const std::string& text) { return read_one_spec(json_of(text)); }

std::vector<std::string> columns_of(const Spec& s) {
  std::vector<std::string> out;
  for (const Target& t : s.targets) out.push_back(t.column);
  return out;
}

struct FillCase {
  const char* what;
  const char* json;
  // Expected columns in order; an empty list means that the fill adds nothing.
  std::vector<std::string> targets;
};

TEST(FillSpec, TargetsOfTargetLessKinds) {
  // The rows set three sources against each other: given targets win over a column named by the
  // model, which wins over the first feature. With targets y and exog_tvtp z, hmm keeps y; without
  // targets it takes z, even though feature a is there.
  const FillCase cases[] = {
      {"ew_cov takes its first feature", "{'name':'m','model':{'type':'ew_cov'},'features':['a','b']}", {"a"}},
      {"kmeans", "{'name':'m','model':{'type':'kmeans','k':2},'features':['a','b']}", {"a"}},
      {"micro", "{'name':'m','model':{'type':'micro','eps':1},'features':['a']}", {"a"}},
      {"deco", "{'name':'m','model':{'type':'deco'},'features':['a','b']}", {"a"}},
      {"rcov", "{'name':'m','model':{'type':'rcov'},'features':['a','b']}", {"a"}},
      {"corrchange", "{'name':'m','model':{'type':'corrchange'},'features':['a','b']}", {"a"}},
      {"hmm reads exog_tvtp whatever its features",
       "{'name':'m','model':{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'z'},'features':['a']}", {"z"}},
      {"hmm without exog_tvtp", "{'name':'m','model':{'type':'hmm','k':2,'precision_prior':1},'features':['a']}", {"a"}},
      {"bocpd reads hazard_col", "{'name':'m','model':{'type':'bocpd','hazard_col':'h'},'features':['a']}", {"h"}},
      {"bocpd without hazard_col", "{'name':'m','model':{'type':'bocpd'},'features':['a']}", {"a"}},
      {"nothing to fill from", "{'name':'m','model':{'type':'ew_cov'},'features':[]}", {}},
      {"ew_ridge keeps no targets", "{'name':'m','model':{'type':'ew_ridge'},'features':['a']}", {}},
      {"given targets are kept", "{'name':'m','model':{'type':'ew_cov'},'targets':['y','x'],'features':['a']}", {"y", "x"}},
      {"given targets kept for hmm too",
       "{'name':'m','model':{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'z'},'targets':['y'],'features':['a']}",
       {"y"}},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.what);
    Spec s = read(c.json);
    fill_spec(s);
    EXPECT_EQ(columns_of(s), c.targets);
    // A filled target is named after its column, so one expected list serves for both columns and
    // names.
    EXPECT_EQ(s.target_names(), c.targets);
  }
}

TEST(FillSpec, FilledTargetIsThePlainTargetOfItsColumn) {
  Spec s = read("{'name':'m','model':{'type':'ew_cov'},'features':['a','b']}");
  fill_spec(s);
  // Must hold before targets[0] is read below; an empty list would make that access undefined.
  ASSERT_EQ(s.targets.size(), 1u);
  EXPECT_EQ(s.targets[0].name, "a");
  EXPECT_FALSE(s.targets[0].relative_to.has_value());
  EXPECT_EQ(s.targets[0].relative, Relative::difference);
}

TEST(FillSpec, DriftActionDefaultsToFlagAndKeepsAGivenOne) {
  Spec s = read("{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a']}");
  fill_spec(s);
  EXPECT_EQ(s.drift_action, "flag");
  Spec r = read("{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'drift_action':'reset'}");
  fill_spec(r);
  EXPECT_EQ(r.drift_action, "reset");
}

TEST(FillSpec, FillingTwiceChangesNothing) {
  Spec s = read("{'name':'m','model':{'type':'bocpd','hazard_col':'h'},'features':['a']}");
  fill_spec(s);
  // A copy, because fill_spec changes s in place. The second fill meets a spec that already has
  // target h, and comparing whole specs also catches a change outside the targets.
  const Spec once = s;
  fill_spec(s);
  EXPECT_EQ(s, once);
}

}  // namespace
}  // namespace kestrune::spec
