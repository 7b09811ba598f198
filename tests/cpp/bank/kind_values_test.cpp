// A spec's kind and a live model are values whose contents sit elsewhere
// (the options behind a pointer, the live variant in place): copies are
// independent, moves carry the kind, assignment across kinds replaces it.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bank/kinds/live_kinds.h"
#include "learned_model.h"
#include "spec/options.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

using kestrune::testing::learned_from;
using spec::ModelKind;
using spec::ModelKindTag;

ModelKind kind_of(const std::string& model) {
  return filled_spec("{'name':'s','model':" + model + ",'features':['a','b'],'targets':['y'],'halflife':5}").model;
}

TEST(ModelKindValue, CopiesAreIndependentAndAssignmentReplacesTheKind) {
  const ModelKind sgd = kind_of("{'type':'sgd','l2':0.5}");
  ModelKind copy = sgd;
  EXPECT_EQ(copy, sgd);
  copy.get_if<spec::SgdOptions>()->l2 = 2.0;
  EXPECT_NE(copy, sgd);
  EXPECT_EQ(sgd.get_if<spec::SgdOptions>()->l2, 0.5);

  // Assigned from another kind: tag, options and type word follow.
  copy = kind_of("{'type':'lasso','lasso_path':[0.1]}");
  EXPECT_EQ(copy.tag(), ModelKindTag::lasso);
  EXPECT_EQ(copy.type_word(), "lasso");
  EXPECT_EQ(copy.get_if<spec::SgdOptions>(), nullptr);
  ASSERT_NE(copy.get_if<spec::LassoOptions>(), nullptr);
  EXPECT_EQ(copy.get_if<spec::LassoOptions>()->lasso_path, std::vector<double>{0.1});

  const ModelKind& same = copy;
  copy = same;  // self-assignment keeps it
  EXPECT_EQ(copy.tag(), ModelKindTag::lasso);

  // A move carries the options; the moved-to value reads as the original.
  ModelKind moved = std::move(copy);
  EXPECT_EQ(moved.type_word(), "lasso");
  copy = sgd;  // a moved-from kind takes a new value
  EXPECT_EQ(copy, sgd);

  // Default: the first kind with its defaults, as an empty record reads.
  EXPECT_EQ(ModelKind().tag(), ModelKindTag::ew_ridge);
  EXPECT_EQ(ModelKind(), ModelKind(spec::ModelOptions{spec::EwRidgeOptions{}}));
}

TEST(ModelKindValue, SpecsCompareByTheirKindsOptions) {
  const std::string text = "{'name':'s','model':{'type':'hmm','k':2,'precision_prior':1},'features':['a','b']}";
  spec::Spec a = filled_spec(text);
  spec::Spec b = a;
  EXPECT_EQ(a, b);
  b.model.get_if<spec::HmmOptions>()->k = 3;
  EXPECT_NE(a, b);
  std::vector<spec::Spec> grown;
  for (int i = 0; i < 40; ++i) grown.push_back(a);  // moves as the list grows
  for (const spec::Spec& s : grown) EXPECT_EQ(s, a);
}

std::string with(const std::string& model) {
  return "{'name':'s','model':" + model + ",'features':['a','b'],'targets':['y','z'],'halflife':20}";
}

TEST(LiveModelValue, MovesCarryTheKindAndAssignmentAcrossKindsReplacesIt) {
  stream::LiveModel ridge = learned_from("ew_ridge", with("{'type':'ew_ridge'}"));
  stream::LiveModel pa = learned_from("pa", with("{'type':'pa'}"));
  const std::size_t ridge_kind = ridge.kind();
  const kinds::State pa_state = pa.to_state();
  EXPECT_EQ(ridge_kind, kinds::kind_index_v<core::EwRidge>);
  EXPECT_EQ(pa.kind_text(), "pa");

  stream::LiveModel moved = std::move(pa);
  EXPECT_EQ(moved.kind(), kinds::kind_index_v<core::Pa>);
  EXPECT_TRUE(moved.is<core::Pa>());
  EXPECT_EQ(moved.to_state(), pa_state);

  // The ridge goes (freed: the sanitized build watches), the pa takes its place.
  ridge = std::move(moved);
  EXPECT_EQ(ridge.kind(), kinds::kind_index_v<core::Pa>);
  EXPECT_EQ(ridge.get_if<core::EwRidge>(), nullptr);
  ASSERT_NE(ridge.get_if<core::Pa>(), nullptr);
  EXPECT_EQ(ridge.to_state(), pa_state);

  // Many instances in a growing list keep their kinds.
  std::vector<stream::LiveModel> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(i % 2 == 0 ? ridge.deep_copy() : learned_from("ew_ridge", with("{'type':'ew_ridge'}")));
  }
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(many[i].kind(), i % 2 == 0 ? kinds::kind_index_v<core::Pa> : ridge_kind) << i;
  }
}

}  // namespace
}  // namespace kestrune::bank
