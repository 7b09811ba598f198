// Bank construction's checks on its specs: their order, the name and field
// name clashes, the seqtest references, and the spec plans.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "spec/check/bank_specs.h"
#include "spec/layout/plan.h"
#include "spec/spec_api.h"
#include "result_support.h"
#include "spec_road_support.h"

namespace kestrune::spec {
namespace {

// The message bank construction refuses the JSON list with, or "<ok>".
std::string outcome(const std::string& list_json) {
  // read_spec_list returns a plain vector rather than a Result, so the string this helper returns
  // can only come from check_bank_specs. A list meant to test the check must therefore be readable
  // as JSON specs first.
  std::vector<Spec> specs = read_spec_list(list_json);
  // failure() gives an optional message, and the fallback turns "no failure" into "<ok>". One
  // string column in a table can then state both refusals and acceptances.
  return testing::failure(check_bank_specs(specs, testing::no_model_checks())).value_or("<ok>");
}

// Takes the same two steps as outcome() but unwraps the accepted value, so use it only with lists
// that the check accepts.
BankSpecs built(const std::string& list_json) {
  std::vector<Spec> specs = read_spec_list(list_json);
  return testing::ok(check_bank_specs(specs, testing::no_model_checks()));
}

// One ridge setting and one halflife, so there is no grid: the residual field is plain "resid_y",
// and a seqtest can point at this spec without a suffix.
const std::string kM1 =
    R"({"name":"m1","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":10})";
// Two ridge values split the residual into "resid_y__r0.1" and "resid_y__r1". A seqtest side that
// names this spec finds no plain "resid_y" and needs a suffix.
const std::string kM2Grid =
    R"({"name":"m2","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["y"],"features":["a"],"halflife":10})";

// The options text is pasted straight after the type inside the model object, so unless it is
// empty it must begin with a comma, as in `,"a":"m1"`. The targets text is a complete JSON array,
// brackets included.
std::string seqtest(const std::string& name, const std::string& options, const std::string& targets = R"(["y"])") {
  return R"({"name":")" + name + R"(","model":{"type":"seqtest")" + options + R"(},"targets":)" + targets +
         R"(,"features":[]})";
}

// Several lists hold more than one fault, because the order in which faults are reported is part
// of what is tested. Swapping the check's steps changes which message comes out even though the
// list is still refused.
TEST(BankSpecs, Refusals) {
  // Lacks both halflife and lam, a fault visible without looking at any other spec. It is placed
  // after two equal names to show which check speaks first.
  const std::string bad_check =
      R"({"name":"bad","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"]})";
  // The pair a with b_c and the pair a_b with c both join to "corr_a_b_c". The feature names
  // themselves are all different, so only the rendered names collide.
  const std::string clash =
      R"({"name":"c","model":{"type":"ew_cov","stats":["corr"]},"features":["a","b_c","a_b","c"],"halflife":10})";
  const struct {
    std::string list;
    std::string message;
  } cases[] = {
      {"[]", "at least one spec is required"},
      {"[" + kM1 + "," + kM1 + "]", R"(duplicate spec name "m1")"},
      // Every spec is checked before any name is compared.
      {"[" + kM1 + "," + kM1 + "," + bad_check + "]", R"(spec "bad": one of halflife/lam is required)"},
      {"[" + clash + "]",
       R"(spec "c": two outputs render to the same field name "corr_a_b_c"; rename a target or grid label to disambiguate)"},
      // Spec 0's field names are tested before spec 1's name.
      {"[" + clash + "," + kM1 + "," + kM1 + "]",
       R"(spec "c": two outputs render to the same field name "corr_a_b_c"; rename a target or grid label to disambiguate)"},
      // Fields of two different kinds may render alike: the residual of target
      // z_y and the residual z-score of target y.
      {R"([{"name":"t","model":{"type":"ew_ridge"},"targets":["y","z_y"],"features":["a"],"halflife":10,"emit_resid_z":true}])",
       R"(spec "t": two outputs render to the same field name "resid_z_y"; rename a target or grid label to disambiguate)"},
      // Two specs may have fields of the same name.
      {"[" + kM1 + "," + kM2Grid + "]", "<ok>"},
      // side a passes, side b names no spec
      {"[" + kM1 + "," + seqtest("t", R"(,"a":"m1","b":"m2")") + "]",
       R"(spec "t": seqtest b = "m2" is not a spec of this bank (the bank has ["m1", "t"]))"},
      {"[" + kM1 + "," + seqtest("t0", "") + "," + seqtest("t", R"(,"a":"t0","b":"m1")") + "]",
       R"(spec "t": seqtest a = "t0" is itself a seqtest and has no residuals; compare two specs that predict)"},
      {"[" + kM1 + "," + kM2Grid + "," + seqtest("t", R"(,"a":"m1","b":"m2")", R"(["z"])") + "]",
       R"(spec "t": seqtest target "z" names no residual of a = "m1": it has no field "resid_z" (its residual fields are ["resid_y"]); a target is the part after "resid_", and a_suffix the grid part after that)"},
      // a_suffix applies to side a only
      {"[" + kM2Grid + "," + seqtest("t", R"(,"a":"m2","b":"m2","a_suffix":"__r1")") + "]",
       R"(spec "t": seqtest target "y" names no residual of b = "m2": it has no field "resid_y" (its residual fields are ["resid_y__r0.1", "resid_y__r1"]); a target is the part after "resid_", and b_suffix the grid part after that)"},
      {"[" + kM2Grid + "," + seqtest("t", R"(,"a":"m2","b":"m2","a_suffix":"__r1","b_suffix":"__r0.1")") + "]",
       "<ok>"},
      // The referenced specs may come later; any field starting resid_ counts.
      {"[" + seqtest("t", R"(,"a":"m1","b":"m3")", R"(["z_y"])") + "," +
           R"({"name":"m1","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":10,"emit_resid_z":true},)"
           R"({"name":"m3","model":{"type":"rls"},"targets":["y"],"features":["a"],"halflife":10,"emit_resid_z":true}])",
       "<ok>"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed list
  // shows which row it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.list), c.message) << c.list;
}

TEST(BankSpecs, WhatABankKeeps) {
  // Side a needs its suffix because m2 has a ridge grid; side b names m1, which has one plain
  // residual.
  const BankSpecs b = built("[" + kM1 + "," + kM2Grid + "," + seqtest("t", R"(,"a":"m2","b":"m1","a_suffix":"__r1")") + "]");
  // The size checks are ASSERTs because the lines below index into both vectors.
  ASSERT_EQ(b.plans.size(), 3u);
  ASSERT_EQ(b.prepared.size(), 3u);
  EXPECT_FALSE(b.plans[0].pair);
  ASSERT_TRUE(b.plans[2].pair);
  // The pair holds bank positions with side a first, not in sorted order: a is "m2" at position 1
  // and b is "m1" at position 0, giving {1, 0}.
  EXPECT_EQ(*b.plans[2].pair, (std::pair<std::size_t, std::size_t>{1, 0}));
  // m1 does not set this limit, and the prepared clock holds infinity in its place.
  EXPECT_EQ(b.prepared[0].clock.max_dclock, std::numeric_limits<double>::infinity());
}

// In these rows the number of labels is n_decays times n_instances, with the decays as the outer
// loop: two halflives and two ridge values give r0.1@h10, r1@h10, r0.1@h20, r1@h20. The halflife
// part appears only when there are several. Slots follow no single product: the ew_ridge row has 2
// targets times 2 ridge values = 4 whatever its halflives, while kmeans has 3 for its three
// halflives.
TEST(SpecPlans, CountsAndLabels) {
  const struct {
    std::string spec;
    // n_targets is 1 even for the kmeans and bocpd rows, whose specs list no targets.
    std::size_t n_decays, n_instances, n_targets, slots;
    std::vector<std::string> labels;
  } cases[] = {
      {kM1, 1, 1, 1, 1, {"default"}},
      {R"({"name":"m","model":{"type":"ew_ridge","ridge":[0.1,1]},"targets":["u","v"],"features":["a"],"halflife":[10,20]})",
       2, 2, 2, 4, {"r0.1@h10", "r1@h10", "r0.1@h20", "r1@h20"}},
      {R"({"name":"m","model":{"type":"rls"},"targets":["y"],"features":["a"],"halflife":[10,20]})",
       2, 1, 1, 1, {"@h10", "@h20"}},
      {R"({"name":"m","model":{"type":"lasso","lasso_path":[0.5]},"targets":["y"],"features":["a"],"halflife":10})",
       1, 1, 1, 1, {"l0.5"}},
      {R"({"name":"m","model":{"type":"kmeans","k":4},"features":["a"],"halflife":[1,2,3]})",
       3, 1, 1, 3, {"@h1", "@h2", "@h3"}},
      {R"({"name":"m","model":{"type":"ew_class","classes":["a","b","c"],"precision_prior":1},"targets":["y"],"features":["x"],"halflife":[1,2]})",
       2, 1, 1, 4, {"@h1", "@h2"}},
      {R"({"name":"m","model":{"type":"seqtest"},"targets":["y","z"],"features":[]})", 1, 1, 2, 8, {"default"}},
      {R"({"name":"m","model":{"type":"marginal"},"targets":["y"],"features":["a"],"halflife":10})", 1, 1, 1, 0, {"default"}},
      {R"({"name":"m","model":{"type":"bocpd"},"features":["x","y"]})", 1, 1, 1, 6, {"default"}},
  };
  for (const auto& c : cases) {
    const BankSpecs b = built("[" + c.spec + "]");
    // plans[0] needs an element, so a row without a plan ends here.
    if (b.plans.empty()) continue;
    const SpecPlan& p = b.plans[0];
    EXPECT_EQ(p.n_decays, c.n_decays) << c.spec;
    EXPECT_EQ(p.n_instances, c.n_instances) << c.spec;
    EXPECT_EQ(p.n_targets, c.n_targets) << c.spec;
    EXPECT_EQ(p.slots, c.slots) << c.spec;
    // Vector equality also fixes the order of the labels, not just the set of them.
    EXPECT_EQ(p.labels, c.labels) << c.spec;
  }
}

// The module's lone-spec road refuses what a one-spec bank refuses, with
// the same message.
TEST(LoneSpec, SameMessagesAsABank) {
  const std::string specs[] = {
      R"({"name":"bad","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"]})",
      R"({"name":"c","model":{"type":"ew_cov","stats":["corr"]},"features":["a","b_c","a_b","c"],"halflife":10})",
      R"({"name":"e","model":{"type":"ew_ridge"},"targets":["y"],"features":["a"],"halflife":[]})",
      R"({"name":"n","model":{"type":"ew_class","classes":["u","v\u0000"],"precision_prior":1},"targets":["y"],"features":["a"],"halflife":10})",
      kM1,
  };
  for (const std::string& text : specs) {
    Spec s = read_one_spec(text);
    // Uses the same "<ok>" fallback as outcome(), so two acceptances compare equal and an
    // acceptance on one road only shows up as a mismatch.
    const std::string lone = testing::failure(check_lone_spec(s, testing::no_model_checks())).value_or("<ok>");
    EXPECT_EQ(lone, outcome("[" + text + "]")) << text;
  }
}

}  // namespace
}  // namespace kestrune::spec
