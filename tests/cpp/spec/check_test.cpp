// The spec check stage by stage. Only the first failure is reported, so the
// order of the checks is part of the contract: many rows carry two faults
// and expect the earlier one.
#include "spec/check/spec_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hostile_keys.h"
#include "result_support.h"
#include "spec/clock/clock_lengths.h"
#include "spec/clock/decay_grid.h"
#include "spec/check/fill.h"
#include "spec/clock/grid.h"
#include "spec/options.h"
#include "spec/spec.h"
#include "spec_json.h"
#include "spec_road_support.h"

namespace kestrune::spec {
namespace {

// JSON has no literal for infinity, so spec text writes it as the string 'inf'. This constant
// serves the C++ side: expected decays such as Decay::halflife(kInf), and values written straight
// into an option struct.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so the tests write it into a field or an input and compare the
// resulting message or ok flag, not the number itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The check's message, or "" when the spec passes.
// The spec layer's own stages; the detectors' option readers are the bank's
// (its detector_options_test takes their messages through this check).
std::string check(const std::string& text) {
  // The text is filled before it is checked, so rows see defaults and filled targets. That is why
  // an ew_cov row may leave targets out. The whole message is compared, so rewording a refusal in
  // the checks means editing its rows here.
  return testing::failure(check_spec(filled_spec(text), testing::no_options_read)).value_or("");
}

// A spec named "m" of the given model; `rest` holds the other keys.
std::string spec(const std::string& model, const std::string& rest) {
  // The name m is fixed, which is why expected messages start with spec "m". A comma is written
  // before the other keys, so they must not be empty. Rows that test the name itself spell out the
  // whole object. Single quotes stand for JSON double quotes: the row named 'a\'b' below comes
  // back as "a\"b" in its message.
  return "{'name':'m','model':" + model + "," + rest + "}";
}
// The plainest model text, with no option set. Rows that are not about the model use it, so a
// refusal there comes from the spec's own keys.
const std::string kRidge = "{'type':'ew_ridge'}";
// A complete set of keys for a regression kind: one target, two features, one finite halflife.
// With the intercept that makes three coefficients. Append keys to it that it does not hold yet; a
// row that needs another target, feature list or halflife writes out its own keys instead.
const std::string kBase = "'targets':['y'],'features':['a','b'],'halflife':10";
// An ew_ridge spec with the base keys and `extra` ones.
std::string ridge(const std::string& extra = "") { return spec(kRidge, kBase + (extra.empty() ? "" : "," + extra)); }

// One row of a table. The label is a pointer to a string literal, so the row owns nothing for it,
// while the spec and the message are built strings because many rows join them from helpers.
struct Case {
  const char* what;
  std::string json;
  std::string message;  // "" when the spec passes
};

// Runs a table through the whole check. Rows are independent, and a mismatch uses EXPECT, so one
// failing row does not hide the ones after it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace lasts until the end of this loop pass, so a failure inside it is printed with the
    // row's label. Without it the rows of a table would share one source position and could not be
    // told apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.json), c.message);
  }
}

// --- the order of the stages -------------------------------------------------------

TEST(SpecCheckOrder, EarlierStageWins) {
  // Neighbouring stages meet in these rows, and the earlier one must speak. In the names row the
  // features repeat x and no halflife is given; the repeat is reported. The readiness row has
  // min_periods -1 and ridge -1 and reports min_periods, while the last row keeps just ridge -1 to
  // show that this second fault is indeed caught once the first is gone. Moving a stage in the
  // check changes these messages.
  run({
      {"a valid spec passes", ridge(), ""},
      {"clock units before the name",
       "{'name':'spec','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'clock':'t',"
       "'max_dclock':'1h','halflife':['10m',600]}",
       R"(spec "spec": halflife mixes durations and plain numbers, and a number says nothing about its unit; give every value the same way -- durations for a Datetime, Date or Duration clock, numbers for a numeric one)"},
      {"names before decay", spec(kRidge, "'targets':['y'],'features':['x','x']"),
       R"(spec "m": features lists "x" more than once)"},
      {"decay before clock", spec(kRidge, "'targets':['y'],'features':['a'],'clock':'t'"),
       R"(spec "m": one of halflife/lam is required)"},
      {"clock before readiness", ridge("'session':'s','min_periods':-1"),
       R"(spec "m": session_gap is required when session is given (or group_close = "session", which closes the group at the change instead))"},
      {"readiness before the kind's options", spec("{'type':'ew_ridge','ridge':-1}", kBase + ",'min_periods':-1"),
       R"(spec "m": min_periods must be >= 0)"},
      {"the kind's options last", spec("{'type':'ew_ridge','ridge':-1}", kBase),
       R"(spec "m": ridge must be finite and >= 0)"},
  });
}

// --- stage 2: names, grouping, features and targets ------------------------------------

TEST(SpecCheckNames, Table) {
  // seqtest refuses features, so its rows start from one target and an empty feature list and
  // append their own keys. It has no halflife either, as seqtest refuses decay.
  const std::string seq = "'targets':['y'],'features':[]";
  // Order holds inside the stage too. With group_close and label_delay -1 the clash of the two
  // options is reported, not the bad range. With targets y, y and features x, y, x there are three
  // faults: the repeat in features comes first, before the repeat in targets and before y being
  // both. Rows expecting an empty message mark the near side of a rule, such as the name Spec,
  // which differs from the reserved word by case alone.
  run({
      {"empty name", "{'name':'','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':1}",
       R"(spec "": the name must be non-empty and neither "spec" nor "group", which the bank's tables use for their own columns)"},
      {"group, with everything else wrong too", "{'name':'group','model':{'type':'ew_ridge'},'features':['a','a']}",
       R"(spec "group": the name must be non-empty and neither "spec" nor "group", which the bank's tables use for their own columns)"},
      {"another case passes", "{'name':'Spec','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':1}", ""},
      {"target-less kind with nothing to fill from", spec("{'type':'ew_cov'}", "'features':[],'halflife':1"),
       R"(spec "m": features must be non-empty (ew_cov learns from no target, so its targets are filled from features[0]))"},
      {"no targets", spec(kRidge, "'features':['a'],'halflife':1"), R"(spec "m": targets must be non-empty)"},
      {"group_close word", ridge("'group':'g','group_close':'Monotone'"),
       R"(spec "m": group_close must be "monotone" or "session" (got "Monotone"))"},
      {"group_close without group", ridge("'group_close':'monotone','label_delay':5"),
       R"(spec "m": group_close needs a group column; without one the bank keeps a single stream, which is never finished)"},
      {"group_close with label_delay, not 2.9", ridge("'group':'g','group_close':'monotone','label_delay':-1"),
       R"(spec "m": group_close does not work with label_delay; a closed group cannot release the rows it is still holding, so its row would not equal the gram() read at the same point)"},
      {"session close without session", ridge("'group':'g','group_close':'session'"),
       R"(spec "m": group_close = "session" needs a session column to close on)"},
      {"session close with a gap", ridge("'group':'g','group_close':'session','session':'s','session_gap':1"),
       R"(spec "m": group_close = "session" and session_gap are two prescriptions for one event; the close is the reset, with an emission)"},
      {"label_delay 0", ridge("'label_delay':0"),
       R"(spec "m": label_delay must be finite and > 0 (got 0); 0 is no delay, which is the default)"},
      {"label_delay 0s", spec(kRidge, "'targets':['y'],'features':['a'],'clock':'t','max_dclock':'1h','halflife':'1h','label_delay':'0s'"),
       R"(spec "m": label_delay must be finite and > 0 (got 0); 0 is no delay, which is the default)"},
      {"label_delay NaN", ridge("'label_delay':'nan'"),
       R"(spec "m": label_delay must be finite and > 0 (got NaN); 0 is no delay, which is the default)"},
      {"label_delay inf", ridge("'label_delay':'inf'"),
       R"(spec "m": label_delay must be finite and > 0 (got inf); 0 is no delay, which is the default)"},
      {"holt with features", spec("{'type':'holt'}", "'targets':['y'],'features':['a'],'halflife':1"),
       R"(spec "m": holt takes no features (got 1); it extrapolates the target's own level and trend. Use a regression model to use features.)"},
      {"seqtest with features", spec("{'type':'seqtest'}", "'targets':['y'],'features':['a','b']"),
       R"(spec "m": seqtest takes no features (got 2); it tests the sign of each target. Put the columns whose sign is tested in targets.)"},
      {"seqtest suffix alone, and a weight", spec("{'type':'seqtest','b_suffix':'__r1'}", seq + ",'weight':'w'"),
       R"(spec "m": seqtest a_suffix/b_suffix pick a side's grid instance; they need a and b)"},
      {"seqtest b only", spec("{'type':'seqtest','b':'x'}", seq),
       R"(spec "m": seqtest a and b go together (got b only); name both specs to compare them, or neither to test the sign of the targets)"},
      {"seqtest a only", spec("{'type':'seqtest','a':'x','a_suffix':'__r1'}", seq),
       R"(spec "m": seqtest a and b go together (got a only); name both specs to compare them, or neither to test the sign of the targets)"},
      {"seqtest a = b without suffixes", spec("{'type':'seqtest','a':'x','b':'x'}", seq),
       R"(spec "m": seqtest a and b are both "x" with the same suffix; a spec against itself is a tie on every row (a_suffix/b_suffix compare two instances of its grid))"},
      {"seqtest: an absent suffix is the empty one", spec("{'type':'seqtest','a':'x','b':'x','a_suffix':''}", seq),
       R"(spec "m": seqtest a and b are both "x" with the same suffix; a spec against itself is a tie on every row (a_suffix/b_suffix compare two instances of its grid))"},
      {"seqtest two instances of one spec", spec("{'type':'seqtest','a':'x','b':'x','a_suffix':'__r1','b_suffix':'__r2'}", seq), ""},
      {"seqtest against itself", spec("{'type':'seqtest','a':'x','b':'m'}", seq),
       R"(spec "m": seqtest a/b name the spec itself; it has no residuals)"},
      {"seqtest weight", spec("{'type':'seqtest'}", seq + ",'weight':'w','halflife':3"),
       R"(spec "m": weight does not apply to seqtest (every learned row is one trial; null the target to skip a row))"},
      {"seqtest decay", spec("{'type':'seqtest'}", seq + ",'lam':0.5"),
       R"(spec "m": halflife/lam do not apply to seqtest (an e-process does not forget; use session or on_clock_reset = "reset_state" to restart it))"},
      {"no features", spec(kRidge, "'targets':['y'],'features':[],'halflife':1"), R"(spec "m": features must be non-empty)"},
      {"features repeat before targets do", spec(kRidge, "'targets':['y','y'],'features':['x','y','x'],'halflife':1"),
       R"(spec "m": features lists "x" more than once)"},
      {"targets repeat", spec(kRidge, "'targets':['y','y'],'features':['a'],'halflife':1"),
       R"(spec "m": targets lists "y" more than once)"},
      {"two names on one column", spec(kRidge, "'targets':[{'column':'y','name':'y1'},{'column':'y','name':'y2'}],'features':['a'],'halflife':1"), ""},
      {"target is a feature", spec(kRidge, "'targets':['b'],'features':['a','b'],'halflife':1"),
       R"(spec "m": "b" is both a target and a feature; a feature is read from the current row, so this would predict the target with itself (use a lagged copy of the column if you mean its past values))"},
      {"filled target is no clash", spec("{'type':'ew_cov'}", "'features':['a','b'],'halflife':1"), ""},
      {"sgd poisson, relative target on its own column",
       spec("{'type':'sgd','loss':'poisson'}", "'targets':[{'column':'y','relative_to':'y'}],'features':['a'],'halflife':1"),
       R"(spec "m": a relative target (relative_to) does not apply: this model fits a log rate to a count (loss = "poisson"))"},
      {"sgd huber accepts one", spec("{'type':'sgd','loss':'huber'}", "'targets':[{'column':'y','relative_to':'p'}],'features':['a'],'halflife':1"), ""},
      {"ftrl's default loss is logistic", spec("{'type':'ftrl'}", "'targets':['z',{'column':'y','relative_to':'p'}],'features':['a'],'halflife':1"),
       R"(spec "m": a relative target (relative_to) does not apply: this model fits a probability to a 0/1 target (loss = "logistic"))"},
      {"ew_class", spec("{'type':'ew_class','classes':['u','v'],'precision_prior':1}", "'targets':[{'column':'y','relative_to':'p'}],'features':['a'],'halflife':1"),
       R"(spec "m": a relative target (relative_to) does not apply: this model classifies its target as a label)"},
      {"target-less kind given one", spec("{'type':'ew_cov'}", "'targets':[{'column':'y','relative_to':'p'}],'features':['a'],'halflife':1"),
       R"(spec "m": a relative target (relative_to) does not apply: this model learns from no target)"},
      {"own column as ratio", spec(kRidge, "'targets':['z',{'column':'y','relative_to':'y','relative':'ratio'}],'features':['a'],'halflife':1"),
       R"(spec "m": target "y" is taken against its own column, which is the same on every row)"},
      {"own column as difference", spec(kRidge, "'targets':[{'column':'y','relative_to':'y','name':'dy'}],'features':['a'],'halflife':1"),
       R"(spec "m": target "dy" is taken against its own column, which is 0 on every row)"},
      {"names are quoted", "{'name':'a\\'b','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':1,'label_delay':0}",
       R"(spec "a\"b": label_delay must be finite and > 0 (got 0); 0 is no delay, which is the default)"},
  });
}

// Names of one std::hash, as anyone can make them, in every list whose
// repeats the checks look for: all distinct, they pass; with repeats, the
// message names the first entry that an earlier one has, in the order given,
// whatever the hash makes of them.
TEST(SpecCheckNames, NamesOfOneStdHash) {
  // The helper must return more than 700 names, because entries 700 and 3 are read below. In a
  // table keyed by std::hash such names all land in one bucket.
  const std::vector<std::string> names = testing::std_hash_colliding_texts(10);
  // A precondition of the test, hence ASSERT: if the names did not share a single hash, the rows
  // below could pass without exercising collisions at all.
  ASSERT_EQ(testing::distinct_std_hashes(names), 1u);
  std::vector<std::string> repeats = names;
  // The order of the two appended names matters. Reading from the front, names[700] is the first
  // entry already seen, so it must be named, although names[3] stands earlier in the list and is
  // repeated as well. A check that looked for the earliest value having a later twin would name
  // names[3] and fail.
  repeats.push_back(names[700]);
  repeats.push_back(names[3]);
  // Writes the names as a JSON array. The text is longer than one character once an entry follows
  // the bracket, which decides the comma: a, b gives ['a','b']. Names are pasted in unescaped, so
  // they must hold no quote or backslash.
  const auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& n : items) out += (out.size() > 1 ? ",'" : "'") + n + "'";
    return out + "]";
  };
  // Writes one feature set per name, as in [['n1',['a']],['n2',['a']]]. Sets may share columns, so
  // with the same single column in each, the set names are what can repeat.
  const auto sets = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& n : items) out += (out.size() > 1 ? ",['" : "['") + n + "',['a']]";
    return out + "]";
  };
  // Messages print names in double quotes, so the expected name is quoted once here for the rows
  // with repeats.
  const std::string first = "\"" + names[700] + "\"";
  // Takes the class list as ready JSON text. The other options are valid, so a refusal can come
  // from the classes alone.
  const auto ew_class = [](const std::string& classes) {
    return spec("{'type':'ew_class','precision_prior':1,'classes':" + classes + "}", "'targets':['y'],'features':['a'],'halflife':10");
  };
  // Uses the base keys, whose features include the column a that the generated sets refer to.
  const auto named_sets = [](const std::string& sets) {
    return spec("{'type':'ew_ridge','feature_sets':" + sets + "}", kBase);
  };
  // Here the spec's own features are the colliding names, because a set that refers to an unknown
  // feature is refused for that before its repeats are looked at. The feature list stays free of
  // repeats, so the repeat found is the one inside the set.
  const auto set_of = [&](const std::string& columns) {
    return spec("{'type':'ew_ridge','feature_sets':[['s'," + columns + "]]}",
                "'targets':['y'],'features':" + list(names) + ",'halflife':10");
  };
  // The distinct rows fail if a check takes equal hashes for equal names. The repeated rows fail
  // if it misses an equal name among many colliding ones, or if the name it reports depends on the
  // order of a hash table.
  run({
      {"features", spec(kRidge, "'targets':['y'],'features':" + list(names) + ",'halflife':10"), ""},
      {"features repeated", spec(kRidge, "'targets':['y'],'features':" + list(repeats) + ",'halflife':10"),
       "spec \"m\": features lists " + first + " more than once"},
      {"targets repeated", spec(kRidge, "'targets':" + list(repeats) + ",'features':['a'],'halflife':10"),
       "spec \"m\": targets lists " + first + " more than once"},
      {"ew_class classes", ew_class(list(names)), ""},
      {"ew_class classes repeated", ew_class(list(repeats)), "spec \"m\": ew_class classes lists " + first + " more than once"},
      {"feature set names", named_sets(sets(names)), ""},
      {"feature set names repeated", named_sets(sets(repeats)),
       "spec \"m\": feature_sets names " + first + " more than once"},
      {"a feature set's columns", set_of(list(names)), ""},
      {"a feature set's columns repeated", set_of(list(repeats)),
       "spec \"m\": feature set \"s\" lists " + first + " more than once"},
  });
}

// Why `name` (quoted), given by the option `says` of spec "m", is not taken:
// it holds a NUL.
std::string nul_reason(const std::string& says, const std::string& name) {
  // The name comes in already quoted and with its NUL written as \0, the way messages show it. The
  // advice to rename is left to the wrapper below, since a refusal kept by a pass is compared
  // without it.
  return "spec \"m\": " + says + " " + name +
         ", which holds a NUL character: output field and input column names cross the Arrow C interface as "
         "C strings, which end at the first NUL";
}
// The spec check's refusal of it, which ends in what to do.
std::string nul(const std::string& says, const std::string& name) { return nul_reason(says, name) + "; rename it"; }
// The backslash is doubled, so this is six ordinary characters that the JSON parser turns into one
// NUL. A real NUL in the literal would cut it short, because a string built from a char pointer
// ends at the first NUL.
const std::string nul0 = "\\u0000";  // a NUL, as JSON escapes it
// An ew_ridge spec of features a and b with the given targets and `extra` keys.
std::string ridge_with(const std::string& targets, const std::string& extra = "") {
  // Unlike the ridge helper, which adds the comma itself, this one pastes the extra keys as they
  // are, so they must begin with a comma.
  return spec(kRidge, "'targets':" + targets + ",'features':['a','b'],'halflife':10" + extra);
}

// Every name that becomes part of an output field name or names an input
// column crosses the Arrow C interface as a C string: one holding a NUL is
// refused, naming the option that gives it; a spec's own name is not such a
// name and keeps its NUL.
TEST(SpecCheckNames, NulCharacters) {
  // ew_cov learns from no target, and its targets are filled from the first feature. A NUL in that
  // feature is therefore in both lists by the time of the check, and the message must still name
  // features.
  const std::string cov = "{'type':'ew_cov'}";
  // Wraps a class list in an otherwise valid ew_class spec, so the rows below differ in nothing
  // but the class names.
  const auto ew_class = [](const std::string& classes) {
    return spec("{'type':'ew_class','precision_prior':1,'classes':" + classes + "}",
                "'targets':['y'],'features':['a'],'halflife':10");
  };
  // Beside naming the option, the rows fix the order of the checks. A NUL in features comes before
  // one in targets, and targets before clock. Other rules of a list are run over the whole list
  // first: classes u\0 and an empty name give the empty-name refusal although the NUL stands
  // earlier, and the deco block u with unknown zz wins over the earlier block v\0. For hazard_col
  // the message must name the option the user wrote, not the target filled from it.
  run({
      {"a feature", spec(kRidge, "'targets':['y'],'features':['a','b" + nul0 + "c'],'halflife':10"),
       nul("features lists", R"("b\0c")")},
      {"an ew_cov feature, before the target filled from it", spec(cov, "'features':['a" + nul0 + "','b'],'halflife':10"),
       nul("features lists", R"("a\0")")},
      {"a bocpd feature", spec("{'type':'bocpd'}", "'features':['a','" + nul0 + "b']"), nul("features lists", R"("\0b")")},
      {"a target", ridge_with("['y" + nul0 + "']"), nul("targets lists", R"("y\0")")},
      {"a target's name", ridge_with("[{'column':'y','name':'y" + nul0 + "z'}]"), nul("targets lists", R"("y\0z")")},
      {"a target's column", ridge_with("[{'column':'y" + nul0 + "','name':'y'}]"), nul("targets lists", R"("y\0")")},
      {"a target's base", ridge_with("[{'column':'y','relative_to':'p" + nul0 + "'}]"),
       nul(R"(target "y": relative_to names)", R"("p\0")")},
      {"a seqtest target", spec("{'type':'seqtest'}", "'targets':['y" + nul0 + "'],'features':[]"),
       nul("targets lists", R"("y\0")")},
      {"hmm exog_tvtp, as given", spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'z" + nul0 + "'}", "'features':['a']"),
       nul("hmm exog_tvtp names", R"("z\0")")},
      {"bocpd hazard_col, as given", spec("{'type':'bocpd','hazard_col':'h" + nul0 + "'}", "'features':['a']"),
       nul("bocpd hazard_col names", R"("h\0")")},
      {"clock", ridge_with("['y']", ",'clock':'t" + nul0 + "'"), nul("clock names", R"("t\0")")},
      {"weight", ridge_with("['y']", ",'weight':'w" + nul0 + "'"), nul("weight names", R"("w\0")")},
      {"session", ridge_with("['y']", ",'session':'s" + nul0 + "','session_gap':'reset'"), nul("session names", R"("s\0")")},
      {"group", ridge_with("['y']", ",'group':'g" + nul0 + "'"), nul("group names", R"("g\0")")},
      {"features before targets", spec(kRidge, "'targets':['y" + nul0 + "'],'features':['a" + nul0 + "']"),
       nul("features lists", R"("a\0")")},
      {"targets before the single columns", ridge_with("['y" + nul0 + "']", ",'clock':'t" + nul0 + "'"),
       nul("targets lists", R"("y\0")")},
      {"a repeat before a NUL", spec(kRidge, "'targets':['y','y'],'features':['a" + nul0 + "']"),
       R"(spec "m": targets lists "y" more than once)"},
      {"an ew_class class", ew_class("['u','v" + nul0 + "w']"), nul("ew_class classes lists", R"("v\0w")")},
      {"an empty class before a NUL", ew_class("['u" + nul0 + "','']"),
       R"(spec "m": ew_class classes must not contain an empty name)"},
      {"a feature set's name", spec("{'type':'ew_ridge','feature_sets':[['s',['a']],['t" + nul0 + "',['b']]]}", kBase),
       nul("feature_sets names", R"("t\0")")},
      {"a deco block's name", spec("{'type':'deco','blocks':[['u',['a']],['v" + nul0 + "',['b']]]}", "'features':['a','b'],'halflife':10"),
       nul("deco blocks lists", R"("v\0")")},
      {"a block of an unknown feature first",
       spec("{'type':'deco','blocks':[['v" + nul0 + "',['a']],['u',['zz']]]}", "'features':['a','b'],'halflife':10"),
       R"(spec "m": deco block "u" names "zz", which is not a feature of this spec)"},
      {"the spec's own name keeps its NUL",
       "{'name':'m" + nul0 + "x','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':10}", ""},
      {"so do the specs a seqtest compares",
       spec("{'type':'seqtest','a':'p" + nul0 + "','b':'q" + nul0 + "'}", "'targets':['y'],'features':[]"), ""},
  });
}

// Under a pass (loading a state an earlier build saved), a NUL in a name that
// only becomes an output field's passes and the first such refusal's reason
// is kept, without "rename it", which a saved state cannot do; one in an
// input column's name is refused as ever.
TEST(SpecCheckNames, NulCharactersUnderAPass) {
  // Takes the targets as well as the classes, so that one row can put a NUL in an output name of
  // both and show which of the two is kept.
  const auto ew_class = [](const std::string& targets, const std::string& classes) {
    return spec("{'type':'ew_class','precision_prior':1,'classes':" + classes + "}",
                "'targets':" + targets + ",'features':['a'],'halflife':10");
  };
  // Two results per row, because under a pass they are independent: the check may succeed while a
  // reason is kept, or fail with nothing kept, or do both.
  struct PassCase {
    const char* what;
    std::string json;
    std::string message;  // the check's, under the pass
    std::string kept;     // the refusal the pass kept, "" for none
  };
  // The row with two NULs in one target shows the order within it. Its output name y\0z is looked
  // at first, so that reason is kept and the check goes on; then the column y\0 names an input and
  // is refused. The message and the kept reason therefore name different strings.
  const std::vector<PassCase> cases = {
      {"a target's name", ridge_with("[{'column':'y','name':'y" + nul0 + "z'}]"), "",
       nul_reason("targets lists", R"("y\0z")")},
      {"an ew_class class", ew_class("['y']", "['u','v" + nul0 + "w']"), "", nul_reason("ew_class classes lists", R"("v\0w")")},
      {"a feature set's name", spec("{'type':'ew_ridge','feature_sets':[['s',['a']],['t" + nul0 + "',['b']]]}", kBase),
       "", nul_reason("feature_sets names", R"("t\0")")},
      {"a deco block's name",
       spec("{'type':'deco','blocks':[['u',['a']],['v" + nul0 + "',['b']]]}", "'features':['a','b'],'halflife':10"),
       "", nul_reason("deco blocks lists", R"("v\0")")},
      {"the first of two kept", ew_class("[{'column':'y','name':'y" + nul0 + "'}]", "['u" + nul0 + "','v']"), "",
       nul_reason("targets lists", R"("y\0")")},
      {"a target's column after its passed name",
       ridge_with("[{'column':'y" + nul0 + "','name':'y" + nul0 + "z'}]"),
       nul("targets lists", R"("y\0")"), nul_reason("targets lists", R"("y\0z")")},
      {"a feature", spec(kRidge, "'targets':['y'],'features':['a','b" + nul0 + "'],'halflife':10"),
       nul("features lists", R"("b\0")"), ""},
      {"a target's base", ridge_with("[{'column':'y','relative_to':'p" + nul0 + "'}]"),
       nul(R"(target "y": relative_to names)", R"("p\0")"), ""},
      {"the clock", ridge_with("['y']", ",'clock':'t" + nul0 + "'"), nul("clock names", R"("t\0")"), ""},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The check gets no argument for the pass, so the pass works for as long as this object
      // lives. The inner braces end it before the check after them, and a new object for each row
      // keeps one row's reason out of the next.
      OutputNulPass pass;
      EXPECT_EQ(check(c.json), c.message);
      // Read while the pass still lives and after the check has run. The optional is turned into
      // an empty string when nothing was kept, which matches how the rows write that case.
      EXPECT_EQ(pass.first().value_or(""), c.kept);
    }
    // Once the pass ends the name is refused again, with what to do.
    EXPECT_EQ(check(c.json), c.kept.empty() ? c.message : c.kept + "; rename it");
  }
}

// --- stage 3: the decay grid ----------------------------------------------------------------

TEST(DecayCheck, RefusalsInOrder) {
  // Leaves the decay out on purpose, since each row is about how it is given.
  const std::string cols = "'targets':['y'],'features':['a']";
  // The range of the whole list is checked before repeats: [10, 10, 0] reports the 0. Repeats are
  // found by value and named by the later text, so 1h and 60m, both 3600 seconds, report 60m.
  // Numbers are printed as labels print them, 1e-7 and not 1e-07. Giving both halflife and lam is
  // refused before either value is looked at.
  run({
      {"lam 0", spec(kRidge, cols + ",'lam':0"), R"(spec "m": lam must be in (0, 1])"},
      {"lam 1.5", spec(kRidge, cols + ",'lam':1.5"), R"(spec "m": lam must be in (0, 1])"},
      {"neither", spec(kRidge, cols), R"(spec "m": one of halflife/lam is required)"},
      {"both, with a bad halflife", spec(kRidge, cols + ",'lam':0.5,'halflife':[-1]"),
       R"(spec "m": halflife and lam are mutually exclusive)"},
      {"a non-positive value before a repeat", spec(kRidge, cols + ",'halflife':[10,10,0]"),
       R"(spec "m": halflife must be > 0 ("inf" for no decay))"},
      {"NaN", spec(kRidge, cols + ",'halflife':'nan'"), R"(spec "m": halflife must be > 0 ("inf" for no decay))"},
      {"an empty list", spec(kRidge, cols + ",'halflife':[]"), R"(spec "m": halflife lists no value; give at least one)"},
      {"a repeated number", spec(kRidge, cols + ",'halflife':[10,10]"),
       R"(spec "m": halflife lists 10 more than once; each value is one model instance and the two would be the same model)"},
      {"a repeat of another text", spec(kRidge, cols + ",'clock':'t','max_dclock':'1d','halflife':['1h','60m']"),
       R"(spec "m": halflife lists 60m more than once; each value is one model instance and the two would be the same model)"},
      {"a tiny repeat in label form", spec(kRidge, cols + ",'halflife':[1e-7,1e-7]"),
       R"(spec "m": halflife lists 1e-7 more than once; each value is one model instance and the two would be the same model)"},
      {"holt level_halflife 0", spec("{'type':'holt','level_halflife':0}", "'targets':['y'],'features':[]"),
       R"(spec "m": level_halflife must be > 0)"},
  });
}

// Runs the decay check by itself and unwraps its result, so these specs have to be right for that
// stage and need not pass the others.
std::vector<DecayInstance> grid_of(const std::string& text) {
  return testing::ok(check_decay(filled_spec(text)));
}

// An instance is a label and a decay. The label is empty when the spec gives one value and @h
// followed by the value when it gives several. It becomes a part of names and messages, so its
// text is compared exactly along with the decay.
TEST(DecayCheck, Instances) {
  using core::Decay;
  const std::string cols = "'targets':['y'],'features':['a']";
  // lam 1 is the upper end of the allowed range and is kept as a lam, not turned into an infinite
  // halflife, although neither forgets.
  EXPECT_EQ(grid_of(spec(kRidge, cols + ",'lam':1")), (std::vector<DecayInstance>{{"", Decay::lam(1.0)}}));
  // A kind that gives no decay here still yields one instance, with an infinite halflife, so code
  // that loops over instances runs once for it.
  EXPECT_EQ(grid_of(spec("{'type':'rcov'}", "'features':['a','b']")),
            (std::vector<DecayInstance>{{"", Decay::halflife(kInf)}}));
  // For holt the level's halflife stands in for the spec's halflife: 20 under the option gives the
  // same instance as a plain halflife of 20 would.
  EXPECT_EQ(grid_of(spec("{'type':'holt','level_halflife':20}", "'targets':['y'],'features':[]")),
            (std::vector<DecayInstance>{{"", Decay::halflife(20)}}));
  EXPECT_EQ(grid_of(spec(kRidge, cols + ",'halflife':'inf'")),
            (std::vector<DecayInstance>{{"", Decay::halflife(kInf)}}));
  // The order of the list is the order of the instances. It is not sorted, so inf stays before 10,
  // and inf gets a label like a number does.
  EXPECT_EQ(grid_of(spec(kRidge, cols + ",'halflife':['inf',10]")),
            (std::vector<DecayInstance>{{"@hinf", Decay::halflife(kInf)}, {"@h10", Decay::halflife(10)}}));
  EXPECT_EQ(grid_of(spec(kRidge, cols + ",'halflife':[0.5,1e-7]")),
            (std::vector<DecayInstance>{{"@h0.5", Decay::halflife(0.5)}, {"@h1e-7", Decay::halflife(1e-7)}}));
  // Durations become seconds, 600 and 3600, while the label keeps the unit as written. The blanks
  // around 1h are trimmed, so they do not reach the label.
  EXPECT_EQ(grid_of(spec(kRidge, cols + ",'clock':'t','max_dclock':'1d','halflife':['10m',' 1h ']")),
            (std::vector<DecayInstance>{{"@h10m", Decay::halflife(600)}, {"@h1h", Decay::halflife(3600)}}));
  // A list of one value counts as a single value: no label, just as if the brackets were left out.
  EXPECT_EQ(grid_of(spec(kRidge, cols + ",'halflife':[30]")), (std::vector<DecayInstance>{{"", Decay::halflife(30)}}));
}

// Asks whether old rows lose weight at all. min_settled_frac rests on this idea: without a decay
// there is no steady state to settle toward.
TEST(DecayCheck, HasDecay) {
  const std::string cols = "'targets':['y'],'features':['a']";
  EXPECT_TRUE(has_decay(filled_spec(spec(kRidge, cols + ",'lam':0.9"))));
  // lam 1 keeps the full weight of every row, so it counts as no decay, as an infinite halflife
  // does in the next line.
  EXPECT_FALSE(has_decay(filled_spec(spec(kRidge, cols + ",'lam':1"))));
  EXPECT_FALSE(has_decay(filled_spec(spec(kRidge, cols + ",'halflife':'inf'"))));
  // One finite halflife in the grid is enough, even beside an infinite one.
  EXPECT_TRUE(has_decay(filled_spec(spec(kRidge, cols + ",'halflife':['inf',5]"))));
  // This spec sets neither halflife nor lam, only a span of rows, and a span does not count as a
  // decay.
  EXPECT_FALSE(has_decay(filled_spec(spec("{'type':'corrchange','span_rows':10}", "'features':['a','b']"))));
  EXPECT_FALSE(has_decay(filled_spec(spec(kRidge, cols))));  // the check fails: no decay
}

TEST(ModelInstances, OnePerDecayInstanceAndTheFirstRefusalWins) {
  // Three halflives make three instances, enough to show a refusal in the middle with one instance
  // before it and one after.
  const Spec s = filled_spec(spec(kRidge, "'targets':['y'],'features':['a'],'halflife':[5,10,20]"));
  std::vector<double> seen;
  // The builder returns twice the halflife as its model, so each result can be traced to its
  // instance, and it records the calls so their order can be compared.
  const auto built = model_instances(s, [&](const Spec&, const DecayInstance& d) {
    seen.push_back(d.decay.value);
    return Result<double>{d.decay.value * 2};
  });
  ASSERT_TRUE(built.ok());
  const auto& models = built.value();
  ASSERT_EQ(models.size(), 3u);
  // The models come back in grid order, each paired with its instance's label: the second is for
  // halflife 10, and its model is 2 * 10 = 20.
  EXPECT_EQ(models[1].first, "@h10");
  EXPECT_EQ(models[1].second, 20.0);

  // The second builder appends to the same vector, so the calls of the first run have to be
  // dropped.
  seen.clear();
  const auto refused = model_instances(s, [&](const Spec&, const DecayInstance& d) {
    seen.push_back(d.decay.value);
    // Refuses the middle instance. The calls must then be 5 and 10; the builder is not asked for
    // 20 once one instance is refused.
    if (d.decay.value == 10) return Result<double>{Error::compute("ew_ridge: refused")};
    return Result<double>{1.0};
  });
  // The builder's message comes through unchanged, without the spec's name. prepare_spec is what
  // puts that in front, as its own test below shows.
  EXPECT_EQ(testing::failure(refused), "ew_ridge: refused");
  EXPECT_EQ(seen, (std::vector<double>{5, 10}));
}

// --- stage 4: readiness, residual outputs and clock options ---------------------------------------

TEST(SpecCheckShared, Table) {
  // The spec of the first row without its min_periods list. It passes in the last row, which shows
  // that the list of three for two targets is what the first row is refused for.
  const std::string lasso2 = spec("{'type':'lasso','lasso_path':[1,0.5]}", "'targets':['y','z'],'features':['a'],'halflife':10");
  // A kind without predictions. The options that describe residuals must be refused for it, while
  // coef_every is accepted.
  const std::string kmeans = "{'type':'kmeans','k':2}";
  const std::string km = "'features':['a','b'],'halflife':10";
  // The rows go from ranges to options that need another option. min_settled_frac is 1 - 2^(-h)
  // after h halflives: 0.5 after one, 0.75 after two, and 1 is not reached, so 1 is refused. For
  // kmeans the residual option named follows the check's order, not the text's: emit_selected is
  // written first and emit_sigma reported. emit_selected counts slots over the whole spec, so two
  // halflives or two ridges are enough, and a lasso path of one value is not.
  run({
      {"min_periods list length", spec("{'type':'lasso','lasso_path':[1,0.5]}", "'targets':['y','z'],'features':['a'],'halflife':10,'min_periods':[1,2,3]"),
       R"(spec "m": min_periods list has 3 entries but there are 2 targets)"},
      {"min_periods negative", ridge("'min_periods':-1,'min_settled_frac':2"), R"(spec "m": min_periods must be >= 0)"},
      {"min_settled_frac 1", ridge("'min_settled_frac':1"),
       R"(spec "m": min_settled_frac must be a finite fraction of steady state in [0, 1) (0 is off; 0.5 is one halflife, 0.75 two), got 1)"},
      {"min_settled_frac without decay", spec(kRidge, "'targets':['y'],'features':['a'],'halflife':'inf','min_settled_frac':0.5"),
       R"(spec "m": min_settled_frac needs a decay to settle toward (a finite halflife, or lam < 1); without one every row is settled and the gate would do nothing)"},
      {"min_settled_frac 0 needs no decay", spec(kRidge, "'targets':['y'],'features':['a'],'halflife':'inf','min_settled_frac':0"), ""},
      {"max_error_inflation 1", ridge("'max_error_inflation':1"),
       R"(spec "m": max_error_inflation must be a ratio above 1 -- how much estimation error may inflate a prediction's error over the noise floor (sqrt(2) is the default; inf switches the gate off), got 1)"},
      {"max_error_inflation inf", ridge("'max_error_inflation':'inf'"), ""},
      {"max_error_inflation on lasso", spec("{'type':'lasso','lasso_path':[1]}", kBase + ",'max_error_inflation':2"),
       R"(spec "m": max_error_inflation needs a model with a ridge system to gate on (ewridge); this model is held by min_periods alone)"},
      {"emit_error_inflation on lasso", spec("{'type':'lasso','lasso_path':[1]}", kBase + ",'emit_error_inflation':true"),
       R"(spec "m": emit_error_inflation needs a model with a ridge system to read the leverage from (ew_ridge); lasso has none)"},
      {"drift_action word", ridge("'drift_action':'Flag'"), R"(spec "m": drift_action must be "flag" or "reset")"},
      {"drift_delta -0", ridge("'emit_drift':true,'drift_delta':-0.0"), ""},
      {"drift_delta -1", ridge("'emit_drift':true,'drift_delta':-1"), R"(spec "m": drift_delta must be finite and >= 0)"},
      {"drift_threshold 0", ridge("'emit_drift':true,'drift_threshold':0"), R"(spec "m": drift_threshold must be finite and > 0)"},
      {"resid_quantiles empty", ridge("'resid_quantiles':[]"), R"(spec "m": resid_quantiles must be non-empty)"},
      {"resid_quantiles 1", ridge("'resid_quantiles':[0.5,1]"), R"(spec "m": resid_quantiles must be strictly between 0 and 1)"},
      {"conformal 1", ridge("'conformal':1"), R"(spec "m": conformal must be a coverage level strictly between 0 and 1)"},
      {"conformal_rate 0", ridge("'conformal':0.9,'conformal_rate':0"), R"(spec "m": conformal_rate must be finite and > 0)"},
      {"conformal_rate alone", ridge("'conformal_rate':0.1"), R"(spec "m": conformal_rate needs conformal (the coverage level) to be set)"},
      {"resid_autocorr_lag 0", ridge("'resid_autocorr_lag':0"), R"(spec "m": resid_autocorr_lag must be >= 1)"},
      {"average_eta NaN", ridge("'average_eta':'nan'"), R"(spec "m": average_eta must be > 0 ("inf" is emit_selected's argmin))"},
      {"drift reset before drift_delta", ridge("'drift_action':'reset','drift_delta':0.1"),
       R"(spec "m": drift_action = "reset" needs emit_drift; the detector is built only under that flag)"},
      {"drift_delta without emit_drift", ridge("'drift_delta':0.1,'drift_threshold':1"), R"(spec "m": drift_delta needs emit_drift)"},
      {"drift_threshold without emit_drift", ridge("'drift_threshold':1"), R"(spec "m": drift_threshold needs emit_drift)"},
      {"average_eta without emit_averaged", ridge("'average_eta':'inf'"), R"(spec "m": average_eta needs emit_averaged)"},
      {"resid_autocorr_lag without emit_autocorr", ridge("'resid_autocorr_lag':2"), R"(spec "m": resid_autocorr_lag needs emit_autocorr)"},
      {"session_gap without session", ridge("'session_gap':1"), R"(spec "m": session_gap needs session)"},
      {"on_clock_reset without clock", ridge("'on_clock_reset':'reset_state'"), R"(spec "m": on_clock_reset needs clock)"},
      {"min_backwards_jump without clock", ridge("'min_backwards_jump':1"), R"(spec "m": min_backwards_jump needs clock)"},
      {"window_budget of 0", spec("{'type':'ew_ridge','window':100,'window_budget':{'refuse':0}}", kBase),
       R"(spec "m": window_budget must be > 0 MiB ("inf" is no bound), got 0)"},
      {"window_budget inf", spec("{'type':'ew_ridge','window':100,'window_budget':{'thin':'inf'}}", kBase), ""},
      {"window_budget without window", spec("{'type':'ew_cov','window_budget':{'refuse':5}}", "'features':['a','b'],'halflife':10"),
       R"(spec "m": window_budget needs `window`)"},
      {"coef_every on ew_cov", spec("{'type':'ew_cov'}", "'features':['a','b'],'halflife':10,'coef_every':5"),
       R"(spec "m": coef_every does not apply to ew_cov (it reports no coefficients))"},
      {"coef_every on kmeans", spec(kmeans, km + ",'coef_every':5"), ""},
      {"residual options name the first one on", spec(kmeans, km + ",'emit_selected':true,'emit_sigma':true"),
       R"(spec "m": emit_sigma does not apply to kmeans (it has no predictions, so no residuals))"},
      {"resid_quantiles before emit_drift", spec(kmeans, km + ",'emit_drift':true,'resid_quantiles':[0.5]"),
       R"(spec "m": resid_quantiles does not apply to kmeans (it has no predictions, so no residuals))"},
      {"emit_selected with one slot", ridge("'emit_selected':true"),
       R"(spec "m": emit_selected needs more than one slot per target; add a ridge/feature_set/halflife grid or a lasso path)"},
      {"emit_selected over two half-lives", spec(kRidge, "'targets':['y'],'features':['a'],'halflife':[5,10],'emit_selected':true"), ""},
      {"emit_selected over a ridge grid", spec("{'type':'ew_ridge','ridge':[1,2]}", kBase + ",'emit_selected':true"), ""},
      {"emit_selected over a one-value lasso path", spec("{'type':'lasso','lasso_path':[1]}", kBase + ",'emit_selected':true"),
       R"(spec "m": emit_selected needs more than one slot per target; add a ridge/feature_set/halflife grid or a lasso path)"},
      {"lasso two targets pass", lasso2, ""},
  });
}

// --- stage 5: the regression kinds ------------------------------------------------------------------

TEST(SpecCheckRegression, EwRidge) {
  // Puts the options into an ew_ridge model over the base keys. Further spec keys must start with
  // their own comma.
  const auto r = [](const std::string& opts, const std::string& extra = "") {
    return spec("{'type':'ew_ridge'," + opts + "}", kBase + extra);
  };
  // Two ridge values clash in two ways. 0.1 given twice makes the same suffix, so the message
  // speaks of field names; 0 and -0 print differently but compare equal, so it speaks of the same
  // model and prints the later -0. session_shrink 2 gives the range message with or without
  // long_halflife, so range comes before need. A coef_prior row has one number per feature and one
  // for the intercept: 3 + 1 = 4, which is why rows of three are refused.
  run({
      {"ridge negative", r("'ridge':[1,-1]"), R"(spec "m": ridge must be finite and >= 0)"},
      {"ridge repeat", r("'ridge':[0.1,1,0.1]"),
       R"(spec "m": ridge lists 0.1 more than once; each value is one grid slot and the two would produce the same field names)"},
      {"0 and -0 are one value", r("'ridge':[0,-0.0]"),
       R"(spec "m": ridge lists -0 more than once; each value is one grid slot and the two would be the same model)"},
      {"solve_every", r("'solve_every':-1"), R"(spec "m": solve_every must be finite and >= 0 (0 solves every row))"},
      {"session_shrink without long_halflife", r("'session_shrink':0.5"), R"(spec "m": session_shrink needs long_halflife)"},
      {"session_shrink out of range", r("'session_shrink':2"), R"(spec "m": session_shrink must be in [0, 1])"},
      {"long_halflife 0", r("'long_halflife':0"), R"(spec "m": long_halflife must be > 0)"},
      {"long_halflife alone", r("'long_halflife':100"),
       R"(spec "m": long_halflife needs session_shrink; it is the halflife of the twin a session boundary blends toward)"},
      {"session_shrink 2 with long_halflife", r("'long_halflife':100,'session_shrink':2"), R"(spec "m": session_shrink must be in [0, 1])"},
      {"no session", r("'long_halflife':100,'session_shrink':0.5"), R"(spec "m": session_shrink needs a `session` column to react to)"},
      {"session reset", r("'long_halflife':100,'session_shrink':0.5", ",'session':'s','session_gap':'reset'"),
       R"(spec "m": session_shrink does not apply with session_gap = "reset" (the reset replaces the state the blend would mix))"},
      {"group_close session",
       spec("{'type':'ew_ridge','long_halflife':'2h','session_shrink':0.5}",
            "'targets':['y'],'features':['a'],'clock':'t','max_dclock':'1h','halflife':'1h','session':'s','group':'g','group_close':'session'"),
       R"(spec "m": session_shrink does not apply with group_close = "session" (the stream starts over at the change, so the twin is never read))"},
      {"a full session shrink", r("'long_halflife':100,'session_shrink':0.5", ",'session':'s','session_gap':0"), ""},
      {"coef_prior shape", spec("{'type':'ew_ridge','coef_prior':[[1,2,3],[1,2,3]]}", "'targets':['y','z'],'features':['a','b','c'],'halflife':10"),
       R"(spec "m": coef_prior must be 2 vectors of length 4)"},
      {"no sets", r("'feature_sets':[]"), R"(spec "m": feature_sets names no set; leave it out to fit every feature)"},
      {"a set name twice before its contents", r("'feature_sets':[['s',['a']],['s',['zz']]]"), R"(spec "m": feature_sets names "s" more than once)"},
      {"an empty set", r("'feature_sets':[['s',['a']],['t',[]]]"), R"(spec "m": feature set "t" is empty)"},
      {"unknown before repeated", r("'feature_sets':[['s',['zz','a','a']]]"), R"(spec "m": feature set "s" references unknown feature "zz")"},
      {"repeated", r("'feature_sets':[['s',['a','b','a']]]"), R"(spec "m": feature set "s" lists "a" more than once)"},
  });
}

TEST(SpecCheckRegression, LassoKalmanHuberQuantileRls) {
  // Four features and the intercept make five coefficients, so a list as long as the features can
  // be told from one as long as the coefficients.
  const auto k = [](const std::string& opts) {
    return spec("{'type':'kalman'," + opts + "}", "'targets':['y'],'features':['a','b','c','d'],'halflife':10");
  };
  // A per-coefficient list must count the intercept: for kalman five values pass and four, the
  // number of features, do not. A lasso path is checked for its values first, so [1, -1, 2]
  // reports the negative one and not the rise to 2; it may end at 0. rls needs a ridge above 0,
  // where ew_ridge and huber take 0 as well. The rls prior [[1, 2]] is one short of 2 features and
  // an intercept.
  run({
      {"lasso empty path", spec("{'type':'lasso','lasso_path':[]}", kBase), R"(spec "m": lasso_path must be non-empty)"},
      {"lasso negative", spec("{'type':'lasso','lasso_path':[1,-1,2]}", kBase), R"(spec "m": lasso_path values must be finite and >= 0)"},
      {"lasso flat", spec("{'type':'lasso','lasso_path':[1,1]}", kBase), R"(spec "m": lasso_path must be strictly decreasing)"},
      {"lasso l1_ratio", spec("{'type':'lasso','lasso_path':[1,0.5,0],'l1_ratio':1.5}", kBase), R"(spec "m": l1_ratio must be in [0, 1])"},
      {"lasso select_halflife", spec("{'type':'lasso','lasso_path':[1],'select_halflife':0}", kBase), R"(spec "m": select_halflife must be > 0)"},
      {"lasso solve_every", spec("{'type':'lasso','lasso_path':[1],'solve_every':'inf'}", kBase),
       R"(spec "m": solve_every must be finite and >= 0 (0 solves every row))"},
      {"lasso cd_tol", spec("{'type':'lasso','lasso_path':[1],'cd_tol':0}", kBase), R"(spec "m": cd_tol must be finite and > 0)"},
      {"kalman one per coefficient", k("'coef_halflife':[1,2,3,4,5]"), ""},
      {"kalman a count of neither", k("'coef_halflife':[1,2,3,4]"), R"(spec "m": coef_halflife must be scalar or length 5)"},
      {"kalman inf pins", k("'coef_halflife':'inf'"), ""},
      {"kalman coef_halflife 0", k("'coef_halflife':[1,0,3,4,5]"), R"(spec "m": coef_halflife must be > 0 ("inf" pins a coefficient))"},
      {"kalman revert count", k("'coef_halflife':1,'revert_halflife':[1,2]"), R"(spec "m": revert_halflife must be scalar or length 5)"},
      {"kalman revert 0", k("'coef_halflife':1,'revert_halflife':0"), R"(spec "m": revert_halflife must be > 0 ("inf" is the random walk))"},
      {"kalman q length", k("'coef_halflife':1,'q':[0,0]"), R"(spec "m": q must have length 5)"},
      {"kalman q value", k("'coef_halflife':1,'q':[0,0,0,0,'inf']"), R"(spec "m": q values must be finite and >= 0 (0 pins a coefficient))"},
      {"kalman obs_var", k("'coef_halflife':1,'obs_var':0,'p0':0"), R"(spec "m": obs_var must be finite and > 0)"},
      {"kalman p0", k("'coef_halflife':1,'p0':-1"), R"(spec "m": p0 must be finite and > 0)"},
      {"huber delta", spec("{'type':'huber','huber_delta':0,'ridge':-1}", kBase), R"(spec "m": huber_delta must be > 0 ("inf" is least squares))"},
      {"huber ridge", spec("{'type':'huber','huber_delta':'inf','ridge':-1}", kBase), R"(spec "m": ridge must be finite and >= 0)"},
      {"huber solve_every", spec("{'type':'huber','solve_every':-1}", kBase), R"(spec "m": solve_every must be finite and >= 0 (0 solves every row))"},
      {"quantile 1", spec("{'type':'quantile','quantile':1}", kBase), R"(spec "m": quantile must be in (0, 1))"},
      {"quantile eps", spec("{'type':'quantile','quantile':0.5,'quantile_eps':0}", kBase), R"(spec "m": quantile_eps must be finite and > 0)"},
      {"quantile ridge", spec("{'type':'quantile','quantile':0.5,'ridge':-1}", kBase), R"(spec "m": ridge must be finite and >= 0)"},
      {"rls ridge", spec("{'type':'rls','ridge':0}", kBase), R"(spec "m": rls ridge must be finite and > 0)"},
      {"rls coef_prior", spec("{'type':'rls','coef_prior':[[1,2]]}", kBase), R"(spec "m": coef_prior must be n_targets x (n_features + intercept))"},
  });
}

TEST(SpecCheckRegression, EwCov) {
  // The comma before the options is written only when there are some, so an empty string gives the
  // bare model. No targets are given, since this kind fills its own. Three features leave room to
  // ask for one component too many in the pca row.
  const auto c = [](const std::string& opts, const std::string& features = "['a','b','c']") {
    return spec("{'type':'ew_cov'" + (opts.empty() ? "" : "," + opts) + "}", "'features':" + features + ",'halflife':10");
  };
  // Near misses get different messages. An empty lags list is told what to add when lagcorr asks
  // for lags, and just that it is empty otherwise. In [1, 3, 2, 0] the zero is reported although
  // 3, 2 breaks the order sooner, so the range is checked over the whole list first. A pca of 0
  // counts as none, which makes pca_every pointless there, and an empty mahal_quantiles list asks
  // for nothing, so it passes without mahal.
  run({
      {"window 0", c("'window':0"), R"(spec "m": window must be finite and > 0 (got 0); it is clock units of history to keep)"},
      {"window tiny", c("'window':-1e-7"), R"(spec "m": window must be finite and > 0 (got -1e-7); it is clock units of history to keep)"},
      {"window_every 0", c("'window':5,'window_every':0"), R"(spec "m": window_every must be >= 1)"},
      {"window_every without window", c("'window_every':3"), R"(spec "m": window_every needs `window`)"},
      {"unknown statistic", c("'stats':['mean','Corr']"),
       R"(spec "m": unknown ew_cov statistic "Corr"; expected one of mean, var, std, cov, corr, partial_corr, mahal, lagcorr)"},
      {"corr of one feature", c("'stats':['corr']", "['a']"), R"(spec "m": ew_cov cov/corr/partial_corr need at least two features)"},
      {"one feature without pair stats", c("'stats':['mean','std']", "['a']"), ""},
      {"partial_corr", c("'stats':['partial_corr','mahal']"), R"(spec "m": ew_cov partial_corr needs `precision_prior`)"},
      {"mahal", c("'stats':['mean','mahal']"), R"(spec "m": ew_cov mahal needs `precision_prior`)"},
      {"precision_prior", c("'precision_prior':0"), R"(spec "m": precision_prior must be finite and > 0)"},
      {"lagcorr without lags", c("'stats':['lagcorr'],'lags':[]"),
       R"(spec "m": ew_cov lagcorr needs `lags` (which lags to accumulate, e.g. lags = [1, 2, 5]))"},
      {"lags out of order", c("'lags':[2,1]"),
       R"(spec "m": ew_cov lags must be strictly increasing (got [2, 1]); the list order is the output order, so it is not sorted for you)"},
      {"a zero lag anywhere first", c("'lags':[1,3,2,0]"),
       R"(spec "m": ew_cov lags must be >= 1; lag 0 is the contemporaneous co-moment matrix, which is already there as `comoments`)"},
      {"empty lags without lagcorr", c("'lags':[]"), R"(spec "m": ew_cov lags must be non-empty)"},
      {"mahal_quantiles without mahal", c("'mahal_quantiles':[0.5]"), R"(spec "m": ew_cov mahal_quantiles needs "mahal" in `stats`)"},
      {"mahal_quantiles empty without mahal", c("'mahal_quantiles':[]"), ""},
      {"mahal_quantiles range", c("'stats':['mahal'],'precision_prior':1,'mahal_quantiles':[0.5,1]"),
       R"(spec "m": ew_cov mahal_quantiles must be strictly between 0 and 1, got 1)"},
      {"pca too many", c("'pca':4"), R"(spec "m": ew_cov pca asks for 4 components of 3 features)"},
      {"pca_every 0", c("'pca':2,'pca_every':0"), R"(spec "m": ew_cov pca_every must be >= 1)"},
      {"pca_every without pca", c("'pca':0,'pca_every':10"), R"(spec "m": ew_cov pca_every needs `pca` (the number of components))"},
  });
}

// --- stage 5: learners, clusterers, detectors and marginal statistics --------------------------

TEST(SpecCheckKinds, LearnersAndClusterers) {
  // Keys for the kinds that learn a target. holt is the exception: it refuses features, so its
  // rows write their own keys.
  const std::string cols = "'targets':['y'],'features':['a','b'],'halflife':10";
  // Keys for the clusterers, which are given features and a halflife but no target.
  const std::string unl = "'features':['a','b'],'halflife':10";
  // Words are matched exactly, so Squared and PA1 are unknown. Where a row has two faults the
  // order is fixed: the pa mode before c, l1 before l2, the kmeans k before seed_rule. The first
  // holt row has trend_halflife with trend off and also both halflife and level_halflife; the
  // trend is reported. Infinity is accepted where it has a meaning of its own, such as a pa c that
  // caps nothing or a trend that forgets no slope.
  run({
      {"ftrl alpha", spec("{'type':'ftrl','alpha':0}", cols), R"(spec "m": ftrl alpha must be finite and > 0)"},
      {"ftrl l1 before l2", spec("{'type':'ftrl','l1':-1,'l2':-1}", cols), R"(spec "m": ftrl l1 must be finite and >= 0)"},
      {"sgd quantile level", spec("{'type':'sgd','loss':'quantile'}", cols), R"(spec "m": sgd loss "quantile" needs a `quantile` level)"},
      {"sgd quantile with a level", spec("{'type':'sgd','loss':'quantile','quantile':0.3}", cols), ""},
      {"sgd loss case", spec("{'type':'sgd','loss':'Squared'}", cols),
       R"(spec "m": unknown sgd loss "Squared"; expected one of squared, huber, quantile, epsilon_insensitive, poisson, logistic)"},
      {"sgd schedule", spec("{'type':'sgd','schedule':'adam'}", cols),
       R"(spec "m": unknown sgd schedule "adam"; expected constant, inv_scaling or adagrad)"},
      {"sgd learning_rate", spec("{'type':'sgd','learning_rate':0}", cols), R"(spec "m": learning_rate must be finite and > 0)"},
      {"sgd huber_delta", spec("{'type':'sgd','huber_delta':0}", cols), R"(spec "m": huber_delta must be > 0 ("inf" is the squared loss))"},
      {"pa mode", spec("{'type':'pa','mode':'PA1','c':0}", cols), R"(spec "m": unknown pa mode "PA1"; expected pa, pa1 or pa2)"},
      {"pa c", spec("{'type':'pa','c':0}", cols), R"(spec "m": pa c must be > 0 ("inf" caps nothing: mode "pa"))"},
      {"pa c inf", spec("{'type':'pa','c':'inf'}", cols), ""},
      {"pa eps", spec("{'type':'pa','eps':-1}", cols), R"(spec "m": pa eps must be finite and >= 0)"},
      {"holt trend off, level also wrong", spec("{'type':'holt','trend':false,'trend_halflife':5,'level_halflife':1}", "'targets':['y'],'features':[],'halflife':2"),
       R"(spec "m": holt trend_halflife applies only with a trend; trend = false holds it at zero)"},
      {"holt two knobs", spec("{'type':'holt','level_halflife':1}", "'targets':['y'],'features':[],'halflife':2"),
       R"(spec "m": holt takes halflife and level_halflife as one knob; give one (or lam))"},
      {"holt trend_halflife", spec("{'type':'holt','trend_halflife':0}", "'targets':['y'],'features':[],'halflife':2"),
       R"(spec "m": trend_halflife must be > 0 ("inf" forgets no slope))"},
      {"holt level only", spec("{'type':'holt','level_halflife':20,'trend_halflife':'inf'}", "'targets':['y'],'features':[]"), ""},
      {"kmeans k 0 before seed_rule", spec("{'type':'kmeans','k':0,'seed_rule':'random'}", unl), R"(spec "m": kmeans k must be >= 1)"},
      {"kmeans seed_rule", spec("{'type':'kmeans','k':2,'seed_rule':'random'}", unl),
       R"(spec "m": unknown kmeans seed_rule "random"; expected one of first, farthest, kmeanspp, lloyd)"},
      {"kmeans update_every", spec("{'type':'kmeans','k':2,'update_every':0}", unl), R"(spec "m": update_every must be >= 1)"},
      {"kmeans split_merge_every", spec("{'type':'kmeans','k':2,'split_merge_every':0}", unl), R"(spec "m": split_merge_every must be >= 1)"},
      {"kmeans split_merge", spec("{'type':'kmeans','k':2,'split_merge':-1}", unl), R"(spec "m": split_merge must be finite and >= 0 (0 disables it))"},
      {"kmeans dead_frac", spec("{'type':'kmeans','k':2,'dead_frac':-1}", unl), R"(spec "m": dead_frac must be finite and >= 0 (0 disables it))"},
      {"kmeans scale_floor", spec("{'type':'kmeans','k':2,'scale_floor':-1}", unl), R"(spec "m": scale_floor must be finite and >= 0 (0 is the EW variance alone))"},
      {"micro eps", spec("{'type':'micro','eps':0,'beta_mu':0}", unl), R"(spec "m": micro eps must be finite and > 0)"},
      {"micro beta_mu", spec("{'type':'micro','eps':1,'beta_mu':0}", unl), R"(spec "m": beta_mu must be finite and > 0)"},
      {"micro max_clusters", spec("{'type':'micro','eps':1,'max_clusters':0}", unl), R"(spec "m": max_clusters must be >= 1)"},
      {"micro prune_every", spec("{'type':'micro','eps':1,'prune_every':0}", unl), R"(spec "m": prune_every must be >= 1)"},
      {"micro macro_link", spec("{'type':'micro','eps':1,'macro_link':-1}", unl), R"(spec "m": macro_link must be finite and >= 0 (0 links nothing))"},
      {"micro scale_floor", spec("{'type':'micro','eps':1,'scale_floor':-1}", unl), R"(spec "m": scale_floor must be finite and >= 0 (0 is the EW variance alone))"},
  });
}

TEST(SpecCheckKinds, EwClassAndMarginal) {
  // Holds a valid precision_prior, so the row that tests that option writes out its whole spec
  // instead of giving the key twice.
  const auto e = [](const std::string& opts, const std::string& targets = "['y']") {
    return spec("{'type':'ew_class','precision_prior':1," + opts + "}", "'targets':" + targets + ",'features':['a'],'halflife':10");
  };
  // Two features and one target by default. The sizes in the window_lags messages below follow
  // from these counts, so changing them changes the expected numbers.
  const auto g = [](const std::string& opts, const std::string& features = "['a','b']") {
    return spec("{'type':'marginal'" + (opts.empty() ? "" : "," + opts) + "}", "'targets':['y'],'features':" + features + ",'halflife':10");
  };
  // The sizes in the lag rows come from p = 2 features, T = 1 target and L = 3 lags. Without lags
  // a snapshot holds (3 * 2 + 5) * 1 = 11 doubles. Cross lags default to the same three, so C = 3
  // adds 3 + (3 + 6) * 2 = 21, and 32 / 11 is 2.9 times the size. With cross_lags empty, C = 0
  // adds 3 + 3 * 2 = 9, and 20 / 11 is 1.8.
  run({
      {"ew_class window", e("'classes':['u','v'],'window':'inf'"), R"(spec "m": window must be finite and > 0 (got inf))"},
      {"ew_class window_every", e("'classes':['u','v'],'window_every':2"), R"(spec "m": window_every needs `window`)"},
      {"ew_class two targets", e("'classes':['u']", "['y','z']"), R"(spec "m": ew_class takes exactly one target, the label column (got 2))"},
      {"ew_class one class", e("'classes':['u']"), R"(spec "m": ew_class classes must list at least 2 classes (got 1))"},
      {"ew_class repeat before empty", e("'classes':['','a','b','a']"), R"(spec "m": ew_class classes lists "a" more than once)"},
      {"ew_class empty class", e("'classes':['a','']"), R"(spec "m": ew_class classes must not contain an empty name)"},
      {"ew_class covariance", e("'classes':['a','b'],'covariance':'Full'"),
       R"(spec "m": unknown ew_class covariance "Full" (expected full, shared or diagonal))"},
      {"ew_class precision_prior", spec("{'type':'ew_class','precision_prior':0,'classes':['a','b']}", "'targets':['y'],'features':['a'],'halflife':10"),
       R"(spec "m": ew_class precision_prior must be finite and > 0)"},
      {"marginal feature_moments", g("'feature_moments':'Shared'"),
       R"(spec "m": marginal feature_moments must be "per_target" or "shared", got "Shared")"},
      {"marginal shared with window", g("'feature_moments':'shared','window':10"),
       R"(spec "m": marginal feature_moments = "shared" takes no window: a window subtracts each pair's moments centred on the pair's own mean, and the shared mean also moves on rows the pair's target missed. Use feature_moments = "per_target" with a window.)"},
      {"marginal window_lags without lags", g("'window':10,'window_lags':true"),
       R"(spec "m": marginal window_lags applies only with both a window and lags)"},
      {"marginal lags under a window", g("'window':10,'lags':[1,2,3]"),
       R"(spec "m": marginal lags under a window need window_lags = true. Each window snapshot then also holds the lag moments: here 21 doubles beside the 11 it holds without them, 2.9 times the size (L·T + (L + 2C)·p·T against (3p + 5)·T, C the cross lags; cross_lags = [] costs least, and n_serial does not read the cross terms). Set window_lags = true to accept that, or drop the window or the lags.)"},
      {"marginal cross_lags count", g("'window':10,'lags':[1,2,3],'cross_lags':[]"),
       R"(spec "m": marginal lags under a window need window_lags = true. Each window snapshot then also holds the lag moments: here 9 doubles beside the 11 it holds without them, 1.8 times the size (L·T + (L + 2C)·p·T against (3p + 5)·T, C the cross lags; cross_lags = [] costs least, and n_serial does not read the cross terms). Set window_lags = true to accept that, or drop the window or the lags.)"},
      {"marginal window_lags accepted", g("'window':10,'lags':[1],'window_lags':true"), ""},
      {"marginal bin_budget alone", g("'bin_budget':5"), R"(spec "m": marginal bin_budget bounds the bins' memory and needs bins or bin_edges)"},
      {"marginal bin_budget with bins", g("'bin_budget':5,'bins':8"), ""},
      {"marginal bin_edges with bins", g("'bin_edges':[[0,1],[0,1]],'bin_rule':'quantile'"),
       R"(spec "m": marginal bin_edges fixes the bins outright; bins, bin_rule and bin_warm_rows describe learning them and do not apply with it)"},
  });
}

// --- helpers -------------------------------------------------------------------------------------------

TEST(CheckHelpers, ThresholdsPerTarget) {
  // With no min_periods the threshold is the number of coefficients, repeated for each target: 4
  // features and the intercept give 5 for y and for z.
  EXPECT_EQ(expand_per_target(filled_spec(spec("{'type':'ew_cov'}", "'targets':['y','z'],'features':['a','b','c','d']"))),
            (std::vector<double>{5, 5}));
  // Without the intercept the same four features give a threshold of 4.
  EXPECT_EQ(expand_per_target(filled_spec(spec("{'type':'lasso','lasso_path':[1]}", "'targets':['y'],'features':['a','b','c','d'],'add_intercept':false"))),
            (std::vector<double>{4}));
  // deco does not follow the count of coefficients: four features give 3. No target is written, so
  // the single entry belongs to the filled one.
  EXPECT_EQ(expand_per_target(filled_spec(spec("{'type':'deco'}", "'features':['a','b','c','d']"))), (std::vector<double>{3}));
  // A list is handed back as it stands, even three values for one target. The length is checked in
  // the readiness stage, so callers that rely on one entry per target must run after it.
  EXPECT_EQ(expand_per_target(filled_spec(ridge("'min_periods':[1,2,3]"))), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(expand_per_target(filled_spec(spec(kRidge, "'targets':['y','z'],'features':['a'],'min_periods':7"))),
            (std::vector<double>{7, 7}));
  // NaN is passed over when the smallest threshold is taken, so NaN and 4 give 4. A plain
  // comparison could let the NaN through, depending on the order.
  EXPECT_EQ(min_per_target(filled_spec(spec(kRidge, "'targets':['y','z'],'features':['a'],'min_periods':['nan',4]"))), 4.0);
  // With nothing but NaN there is no value to take, and the result stays at infinity, a count of
  // rows that no stream reaches.
  EXPECT_EQ(min_per_target(filled_spec(spec(kRidge, "'targets':['y'],'features':['a'],'min_periods':['nan']"))), kInf);
}

TEST(CheckHelpers, SmallTests) {
  // Gives the first entry that equals an earlier one, here the 1 in third place, and not the 2
  // that repeats after it.
  EXPECT_EQ(has_repeated_value(std::vector<double>{1, 2, 1, 2}), 1.0);
  // Equality treats both zeros alike, so this line shows that 0 and -0 count as a repeat. Which of
  // them is reported is seen in the ridge table, where the message prints -0.
  EXPECT_EQ(has_repeated_value(std::vector<double>{0.0, -0.0}), -0.0);
  // Zero is allowed, since it means solving on every row, and it may be given as a plain number
  // or, as in the next line, as a duration.
  EXPECT_TRUE(check_solve_every("m", ClockSpan{0.0}).ok());
  EXPECT_TRUE(check_solve_every("m", ClockSpan{Duration{"0s", 0}}).ok());
  EXPECT_FALSE(check_solve_every("m", ClockSpan{kInf}).ok());
  // NaN fails every ordered comparison, so a check written as value < 0 would let it through. It
  // has to be refused like the infinite and negative values around it.
  EXPECT_FALSE(check_solve_every("m", ClockSpan{std::nan("")}).ok());
  EXPECT_FALSE(check_solve_every("m", ClockSpan{-1.0}).ok());
  // These two compare the exact word and report nothing themselves. A word in the wrong case reads
  // as false here; the refusal with a message is the names stage's work.
  EXPECT_FALSE(closes_monotone(filled_spec(ridge("'group':'g','group_close':'Monotone'"))));
  EXPECT_FALSE(closes_on_session(filled_spec(ridge("'group':'g','group_close':'Session'"))));
  EXPECT_TRUE(closes_on_session(filled_spec(ridge("'group':'g','group_close':'session'"))));
  // The kind that the option belongs to is passed with its quotes, while the spec's own kind is
  // passed bare and quoted by the function. Mixing the two up would show in the message as doubled
  // or absent quotes.
  EXPECT_EQ(testing::failure(corrchange_kind_error(true, "monitor_rows", "\"sequential\"", "window")),
            R"(corrchange: monitor_rows applies to kind = "sequential", not "window")");
  // The first argument says whether the option was given. An option left out is no error, whatever
  // the kind.
  EXPECT_TRUE(corrchange_kind_error(false, "monitor_rows", "\"sequential\"", "window").ok());
  // The clock and halflife are durations, so the window is one too: 1m must come out below as 60
  // seconds, the unit the decays use.
  const Spec w = filled_spec(spec("{'type':'ew_cov','window':'1m'}", "'features':['a'],'clock':'t','max_dclock':'1h','halflife':'1h'"));
  const KindWindow kw = kind_window(w.model);
  EXPECT_TRUE(kw.has_option);
  EXPECT_EQ(kw.window, 60.0);
  // Tells a kind that has no window option from one whose window is merely unset. kmeans is of the
  // first sort.
  EXPECT_FALSE(kind_window(filled_spec(spec("{'type':'kmeans','k':2}", "'features':['a']")).model).has_option);
}

TEST(GridInstances, SuffixesAndLabels) {
  // Turns a model text into the labels of its grid over the base features a and b. These labels
  // end up in output field names, so the tests compare them as exact text.
  const auto suffixes = [](const std::string& model) { return instance_labels(filled_spec(spec(model, kBase))); };
  EXPECT_EQ(suffixes("{'type':'ew_ridge','ridge':[0.1,1]}"), (std::vector<std::string>{"__r0.1", "__r1"}));
  // With a single ridge value the suffix carries the set name alone. The ridge part appears once
  // there are several values to tell apart.
  EXPECT_EQ(suffixes("{'type':'ew_ridge','ridge':1,'feature_sets':[['a',['a']],['b',['b']]]}"),
            (std::vector<std::string>{"__a", "__b"}));
  // Sets form the outer loop and ridges the inner one, so both ridges of set a come before those
  // of set b. The order matters to whoever matches slots to names by position. The first part
  // follows two underscores and the second one.
  EXPECT_EQ(suffixes("{'type':'ew_ridge','ridge':[0.1,1],'feature_sets':[['a',['a']],['b',['b']]]}"),
            (std::vector<std::string>{"__a_r0.1", "__a_r1", "__b_r0.1", "__b_r1"}));
  // A lasso path keeps its label even with one value, unlike a ridge grid of one.
  EXPECT_EQ(suffixes("{'type':'lasso','lasso_path':[0.5]}"), (std::vector<std::string>{"__l0.5"}));
  EXPECT_EQ(suffixes("{'type':'kalman','coef_halflife':1}"), (std::vector<std::string>{""}));
  // A spec without a grid still has one instance, so loops over the grid need no special case for
  // it.
  const std::vector<GridInstance> g = grid_instances(filled_spec(ridge()));
  ASSERT_EQ(g.size(), 1u);
  // The ridge left out of the text is filled with 1e-6, and the single instance carries that value
  // rather than leaving it unset.
  EXPECT_EQ(g[0].ridge, 1e-6);
  EXPECT_EQ(g[0].suffix, "");
  // An absent feature set stands for a fit on every feature, which is different from a set that
  // happens to name them all.
  EXPECT_FALSE(g[0].feature_set.has_value());
}

// --- the road of a spec -----------------------------------------------------------------------------

// Spec text gives plain numbers as JSON numbers, always finite; a spec read
// from a state file may hold any float there, and is held to the same.
TEST(SpecCheckPlainNumbers, NotFiniteIsRefusedAfterEveryOtherStage) {
  // The loss is left at its default. eps and power are given so that they hold a value, although
  // they may belong to another loss or schedule, and they are still held to be finite.
  const std::string sgd = spec("{'type':'sgd','l2':0.5,'eps':0.1,'power':0.5}", kBase);
  // tvtp_coef has two rows of four, so the edit below can reach row 1, entry 2 without going out
  // of range.
  const std::string hmm = spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'z','tvtp_coef':[[0,0,0,0],[0,0,0,0]]}",
                               "'features':['a'],'halflife':10");
  // The edit changes the filled spec directly, which is how a float that JSON text cannot write
  // gets into an option. An edit dereferences the options of one kind without a test, so the text
  // of its row must give that same kind.
  struct Edit {
    const char* what;
    std::string json;
    std::function<void(Spec&)> edit;
    std::string message;
  };
  // The finite check over plain numbers comes last, so options with a check of their own keep
  // their own message. drift_delta is refused by its stage. In the row with two NaN values
  // learning_rate is reported, though l2 is set first, because l2 has no rule but the final one.
  // clip_gradient is a number for which the text itself may say nan, so its NaN passes.
  const std::vector<Edit> cases = {
      {"an option no check reads", sgd, [](Spec& s) { s.model.get_if<SgdOptions>()->l2 = kInf; },
       R"(spec "m": l2 must be finite (got inf))"},
      {"an option of another loss", sgd, [](Spec& s) { s.model.get_if<SgdOptions>()->eps = kNaN; },
       R"(spec "m": eps must be finite (got NaN))"},
      {"a list of lists", hmm, [](Spec& s) { s.model.get_if<HmmOptions>()->tvtp_coef->at(1)[2] = -kInf; },
       R"(spec "m": tvtp_coef must be finite (got -inf))"},
      {"a spec key", ridge("'emit_drift':true,'drift_delta':0.1"), [](Spec& s) { s.drift_delta = kInf; },
       R"(spec "m": drift_delta must be finite and >= 0)"},
      {"the kind's own check first", sgd,
       [](Spec& s) {
         // Set before learning_rate so that the order of the edits cannot explain the message:
         // what decides is the order of the checks.
         s.model.get_if<SgdOptions>()->l2 = kNaN;
         s.model.get_if<SgdOptions>()->learning_rate = kNaN;
       },
       R"(spec "m": learning_rate must be finite and > 0)"},
      {"a spec number may be nan", sgd, [](Spec& s) { s.model.get_if<SgdOptions>()->clip_gradient = kNaN; }, ""},
  };
  for (const Edit& c : cases) {
    SCOPED_TRACE(c.what);
    // The spec is filled before the edit and not filled again, so the check sees the edited value
    // itself.
    Spec s = filled_spec(c.json);
    // The unedited spec has to pass, or the message below might come from the text and not from
    // the edit. ASSERT ends the test here because the remaining rows would be read on a wrong
    // footing.
    ASSERT_EQ(testing::failure(check_spec(s, testing::no_options_read)).value_or(""), "");
    c.edit(s);
    EXPECT_EQ(testing::failure(check_spec(s, testing::no_options_read)).value_or(""), c.message);
  }
}

TEST(PrepareSpec, FillsChecksAndChecksEveryInstance) {
  // Read but not filled, unlike the other tests: filling is part of what prepare_spec does, and it
  // does so in the object it is given.
  Spec s = read_one_spec(json_of(spec("{'type':'bocpd','hazard_col':'h'}",
                                      "'features':['a'],'session':'s','session_gap':'reset'")));
  std::vector<std::string> labels;
  // The second member is run once per decay instance, after the fill and the check. Returning an
  // empty Status accepts the instance.
  const auto r = testing::ok(prepare_spec(s, {testing::no_options_read, [&](const Spec& sp, const DecayInstance& d) -> Status {
    EXPECT_EQ(sp.target_names(), (std::vector<std::string>{"h"}));  // filled before the build
    labels.push_back(d.label);
    return {};
  }}));
  // The result carries the clock options in resolved form: the text 'reset' for session_gap has
  // become the rule Reset.
  EXPECT_EQ(r.clock.session_rule, core::SessionRule::Reset);
  // bocpd has no halflife here, yet there is one decay, so the instance check runs once, with an
  // empty label.
  EXPECT_EQ(r.decays.size(), 1u);
  EXPECT_EQ(labels, (std::vector<std::string>{""}));
  // The caller's spec has been changed: the text gives no drift_action, and the default is there
  // after the call.
  EXPECT_EQ(s.drift_action, "flag");
}

TEST(PrepareSpec, TheCheckMessageAndThenTheFirstBuildRefusal) {
  // No halflife and no lam, so the decay stage refuses it.
  Spec bad = read_one_spec(json_of(spec(kRidge, "'targets':['y'],'features':['a']")));
  int builds = 0;
  // Accepts whatever it is given and counts the calls, so a count of 0 shows that no instance was
  // reached.
  const InstanceCheck count = [&](const Spec&, const DecayInstance&) -> Status {
    ++builds;
    return {};
  };
  // The message is compared with what the check alone says of the same text, so the two ways in
  // cannot drift apart in their wording.
  EXPECT_EQ(testing::failure(prepare_spec(bad, {testing::no_options_read, count})), check(spec(kRidge, "'targets':['y'],'features':['a']")));
  // The check comes before the instances. Building from a refused spec could run into values that
  // the check exists to keep out.
  EXPECT_EQ(builds, 0);

  Spec grid = read_one_spec(json_of(spec(kRidge, "'targets':['y'],'features':['a'],'halflife':[1,2,3]")));
  const auto refused = prepare_spec(grid, {testing::no_options_read, [&](const Spec&, const DecayInstance& d) -> Status {
    ++builds;
    // Accepts halflife 1 and refuses from 2 upward. Both 2 and 3 would be refused, so the label in
    // the message tells which one stopped the run.
    if (d.decay.value >= 2) return Error::compute("ew_ridge: n_features and n_targets must be >= 1 at " + d.label);
    return {};
  }});
  // The build's message comes after the spec's name.
  EXPECT_EQ(testing::failure(refused), "spec \"m\": ew_ridge: n_features and n_targets must be >= 1 at @h2");
  // The counter was still 0 after the first half, so 2 means the instances 1 and 2 were tried and
  // 3 was not.
  EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace kestrune::spec
