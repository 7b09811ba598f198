/*
 * Checks how clock settings in a spec are read, unit-checked and turned into model parameters. The
 * tests follow the path of a value: a span becomes a float through as_f64 and message text through
 * fmt_clock_amount, clock_param_list collects the settings that carry spans, check_clock_units
 * decides whether they agree on a form, and check_clock refuses bad combinations or returns
 * core::ClockParams. Specs are written as JSON text and go through filled_spec first. The two
 * refusal tables compare whole messages, so rewording an error means editing its row here.
 */
#include "spec/clock/clock_lengths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spec/clock/duration.h"
#include "spec/check/fill.h"
#include "spec/spec.h"
#include "result_support.h"
#include "spec_json.h"

namespace kestrune::spec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a span from a bare nanosecond count. The text "d" is a filler, since the tests using this
// helper look at the numeric value and not at the written form.
ClockSpan duration(std::int64_t ns) { return ClockSpan{Duration{"d", ns}}; }

TEST(ClockUnitsOfASpan, DurationsSplitAtWholeSeconds) {
  // -1 ns is -1 s plus 0.999999999 s: -1e-9 up to the rounding of the second part.
  EXPECT_EQ(as_f64(duration(-1)), -1.0 + 0.999999999);
  // The exact sum above has already lost low digits by cancellation, so it is near -1e-9 without
  // having to equal that literal. The tolerance of 1e-15 allows for this and is still a millionth
  // of the value.
  EXPECT_NEAR(as_f64(duration(-1)), -1e-9, 1e-15);
  EXPECT_EQ(as_f64(duration(1)), 1e-9);
  // Rounding down gives -2 s plus 0.5 s. Both parts and their sum are exact in binary, so equality
  // holds without a tolerance.
  EXPECT_EQ(as_f64(duration(-1'500'000'000)), -1.5);
  EXPECT_EQ(as_f64(duration(3'600'000'000'000)), 3600.0);
  // A whole-count part keeps its sub-second digits for a large count.
  EXPECT_EQ(as_f64(duration(std::numeric_limits<std::int64_t>::max())),
            9223372036.0 + 0.854775807);
  // A span given as a plain number takes no part in the split into seconds and comes back
  // unchanged, infinities included.
  EXPECT_EQ(as_f64(ClockSpan{-kInf}), -kInf);
}

TEST(ClockUnitsOfASpan, AmountInMessagesIsAsWritten) {
  // Plain numbers print in a short form, "0" and not "0.0".
  EXPECT_EQ(fmt_clock_amount(ClockSpan{0.0}), "0");
  EXPECT_EQ(fmt_clock_amount(ClockSpan{1e-7}), "1e-7");
  // A duration is quoted from its stored text: 90m stays "90m" although its count equals 1h30m, so
  // users see in an error what they typed.
  EXPECT_EQ(fmt_clock_amount(ClockSpan{Duration{"90m", 5'400'000'000'000}}), "90m");
}

// The order belongs to the function and not to the JSON: min_backwards_jump is written after
// session_gap yet listed before it, and window is written first in the model yet listed last.
// Settings shared by all kinds come before the model's own.
TEST(ClockParamList, OrderAndKindEntries) {
  const Spec s = filled_spec(
      "{'name':'m','model':{'type':'ew_ridge','window':'2h','long_halflife':'1d','solve_every':5},"
      "'targets':['y'],'features':['a'],'clock':'t','halflife':['10m','1h'],'max_dclock':'1h',"
      "'session':'s','session_gap':'5m','label_delay':'1m','min_backwards_jump':'1s',"
      "'on_clock_reset':'reset_state'}");
  std::vector<std::string> names;
  for (const ClockParam& p : clock_param_list(s)) names.emplace_back(p.name);
  // A list setting gives one entry per element, hence halflife twice for ['10m','1h']. The plain
  // number in solve_every is listed beside durations because collecting does not judge units.
  EXPECT_EQ(names, (std::vector<std::string>{"halflife", "halflife", "max_dclock", "min_backwards_jump",
                                             "session_gap", "label_delay", "long_halflife", "solve_every",
                                             "window"}));
}

// Settings without a span stay out of the list: session_gap is the word "reset" here, and lam is a
// decay factor.
TEST(ClockParamList, ResetGapAndKalmanLists) {
  const Spec s = filled_spec(
      "{'name':'m','model':{'type':'kalman','coef_halflife':[1,2],'revert_halflife':3},"
      "'targets':['y'],'features':['a'],'session':'s','session_gap':'reset','lam':0.9}");
  std::vector<std::string> names;
  for (const ClockParam& p : clock_param_list(s)) names.emplace_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"coef_halflife", "coef_halflife", "revert_halflife"}));
}

// One row for check_clock_units: a full spec and either the expected refusal or the expected
// units.
struct UnitCase {
  const char* what;
  const char* json;
  const char* message;  // "" when the check passes
  // Compared when message is empty; refusal rows leave it as {}.
  ClockUnits units;
};

// Besides the form, the result names the first setting that has a unit: with both halflife and
// coef_halflife as durations, halflife is reported. Zero and infinity mean the same in any unit,
// so [0,10] counts as numbers because of the 10, and an 'inf' cap does not clash with '10m'. The
// row with lam 0.5, a duration and no clock breaks two rules and pins that the lam message wins
// over the missing clock. For q, a single non-zero entry is enough to clash.
TEST(CheckClockUnits, Table) {
  using K = ClockUnits::Kind;
  const UnitCase cases[] = {
      {"nothing has a unit", "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'lam':1}", "",
       {K::None, ""}},
      {"numbers", "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':[0,10]}", "",
       {K::Numbers, "halflife"}},
      {"zero and inf have no unit",
       "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'clock':'t','halflife':'10m',"
       "'max_dclock':'inf'}",
       "", {K::Durations, "halflife"}},
      {"a list mixing the forms",
       "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'clock':'t','halflife':['10m',600]}",
       R"(spec "m": halflife mixes durations and plain numbers, and a number says nothing about its unit; give every value the same way -- durations for a Datetime, Date or Duration clock, numbers for a numeric one)",
       {}},
      {"two settings in two forms",
       "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'clock':'t','halflife':'10m',"
       "'max_dclock':5}",
       R"(spec "m": halflife is a duration but max_dclock is a plain number, and a number says nothing about its unit; give every clock parameter the same way -- durations for a Datetime, Date or Duration clock, numbers for a numeric one)",
       {}},
      {"lam 1 is no rate", "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'lam':1,'max_dclock':'1h','clock':'t'}",
       "", {K::Durations, "max_dclock"}},
      {"lam below 1 with a duration, even without a clock",
       "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'lam':0.5,'max_dclock':'1h'}",
       R"(spec "m": max_dclock is a duration, and lam is a decay per clock unit, which has no duration form; give halflife as a duration instead)",
       {}},
      {"kalman q of zeros",
       "{'name':'m','model':{'type':'kalman','coef_halflife':'1h','q':[0,0]},'targets':['y'],'features':['a'],"
       "'clock':'t','halflife':'1h'}",
       "", {K::Durations, "halflife"}},
      {"kalman q with a rate",
       "{'name':'m','model':{'type':'kalman','coef_halflife':'1h','q':[0,0.1]},'targets':['y'],'features':['a'],"
       "'clock':'t','halflife':'1h'}",
       R"(spec "m": halflife is a duration, and q is a variance per clock unit, which has no duration form; leave q out and give coef_halflife as a duration, which derives it)",
       {}},
      {"a duration needs a clock", "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':'1h'}",
       R"(spec "m": halflife is a duration, which needs a clock column to measure it; with no clock a row is one unit, so give it as a number of rows)",
       {}},
      {"the kind's own settings count",
       "{'name':'m','model':{'type':'holt','level_halflife':'1h','trend_halflife':4},'targets':['y'],'features':[],"
       "'clock':'t'}",
       R"(spec "m": level_halflife is a duration but trend_halflife is a plain number, and a number says nothing about its unit; give every clock parameter the same way -- durations for a Datetime, Date or Duration clock, numbers for a numeric one)",
       {}},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = check_clock_units(filled_spec(c.json));
    // Tests the first character, so "" marks a row that must pass.
    if (*c.message) {
      EXPECT_EQ(testing::failure(r), c.message);
    } else {
      // ASSERT leaves the whole test on failure, which keeps value() from being read on an error
      // but also skips the remaining rows.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), c.units);
    }
  }
}

// One row for check_clock, where the spec differs from a plain one by a few keys.
struct ClockCase {
  const char* what;
  // Spliced in after a comma, so it must be non-empty and must not start with one.
  const char* extra;    // spec keys beyond a plain ew_ridge spec
  const char* message;  // "" when the check passes
};

// Order matters where a spec has two faults: the row with cap '0s' and a session lacking its gap
// expects the cap message. The last two rows show what a missing clock changes: max_dclock then
// limits row steps, and reset_state no longer demands min_backwards_jump.
TEST(CheckClock, RefusalsInOrder) {
  const ClockCase cases[] = {
      {"clock without max_dclock", "'clock':'t','halflife':'1h'", R"(spec "m": max_dclock is required when clock is given)"},
      {"a zero cap, and a session without gap after it", "'clock':'t','halflife':'1h','max_dclock':'0s','session':'s'",
       R"(spec "m": max_dclock must be > 0; a cap of 0 froze the clock. For no decay set halflife = "inf", or leave out the clock to count rows)"},
      {"an infinite cap", "'clock':'t','halflife':'10m','max_dclock':'inf'",
       R"(spec "m": max_dclock must be finite; it is the longest step a model decays across, and a longer gap is a break. Give a cap longer than any gap the stream should decay across in full)"},
      {"a negative cap", "'halflife':10,'max_dclock':-1", R"(spec "m": max_dclock must be a finite number > 0)"},
      {"a NaN cap", "'halflife':10,'max_dclock':'nan'", R"(spec "m": max_dclock must be a finite number > 0)"},
      {"session without gap", "'halflife':10,'session':'s'",
       R"(spec "m": session_gap is required when session is given (or group_close = "session", which closes the group at the change instead))"},
      {"an infinite gap", "'halflife':10,'session':'s','session_gap':'inf'",
       R"(spec "m": session_gap must be finite; to start over at a session change set session_gap = "reset")"},
      {"a negative gap", "'halflife':10,'session':'s','session_gap':-1", R"(spec "m": session_gap must be >= 0 or "reset")"},
      {"reset_state without min_backwards_jump", "'clock':'t','max_dclock':5,'halflife':10,'on_clock_reset':'reset_state'",
       R"(spec "m": min_backwards_jump is required with on_clock_reset = "reset_state": a step back no larger than it is a late row and is refused, a larger one starts the model over (0 starts over at every step back))"},
      {"min_backwards_jump under error", "'clock':'t','max_dclock':5,'halflife':10,'min_backwards_jump':1",
       R"(spec "m": min_backwards_jump applies only under on_clock_reset = "reset_state"; under "error", the default, every step back is refused)"},
      {"a negative min_backwards_jump", "'clock':'t','max_dclock':5,'halflife':10,'on_clock_reset':'reset_state','min_backwards_jump':-1",
       R"(spec "m": min_backwards_jump must be finite and >= 0 (0 starts over at every step back))"},
      {"max_dclock without clock caps row steps", "'halflife':10,'max_dclock':3", ""},
      {"no clock: the pairing rules do not apply", "'halflife':10,'on_clock_reset':'reset_state'", ""},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The explicit std::string makes the + operators join text; two char pointers cannot be added.
    const Spec s = filled_spec(std::string("{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],") +
                        c.extra + "}");
    const auto r = check_clock(s);
    // A passing check compares as nullopt, so one assertion covers both outcomes, and an
    // unexpected refusal shows its message.
    EXPECT_EQ(testing::failure(r), *c.message ? std::optional<std::string>(c.message) : std::nullopt);
  }
}

// Runs check_clock on a spec that is expected to pass and hands back the resulting parameters.
core::ClockParams params_of(const char* extra) {
  const Spec s = filled_spec(std::string("{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],") +
                      extra + "}");
  return testing::ok(check_clock(s));
}

TEST(CheckClock, Parameters) {
  const core::ClockParams plain = params_of("'halflife':10");
  EXPECT_EQ(plain.session_rule, core::SessionRule::Elapsed);
  // Leaving max_dclock out means no cap, held as infinity, although writing 'inf' beside a clock
  // is refused in the table above.
  EXPECT_EQ(plain.max_dclock, kInf);
  EXPECT_EQ(plain.min_backwards_jump, 0.0);
  EXPECT_EQ(plain.on_clock_reset, core::OnClockReset::error);

  // With group_close set to session, a session needs no session_gap, and the rule stays Elapsed as
  // if no session were given.
  const core::ClockParams closes = params_of("'halflife':10,'session':'s','group':'g','group_close':'session'");
  EXPECT_EQ(closes.session_rule, core::SessionRule::Elapsed);

  EXPECT_EQ(params_of("'halflife':10,'session':'s','session_gap':'reset'").session_rule, core::SessionRule::Reset);
  // A gap of 0 is still a Gap rule with a step of zero, distinct from both Elapsed and Reset.
  const core::ClockParams zero_gap = params_of("'halflife':10,'session':'s','session_gap':0");
  EXPECT_EQ(zero_gap.session_rule, core::SessionRule::Gap);
  EXPECT_EQ(zero_gap.gap, 0.0);

  // Durations arrive in seconds: 90m is 90 * 60 = 5400 and 1m30s is 60 + 30 = 90. A '0s' is
  // accepted for min_backwards_jump, whereas the same text is refused as a max_dclock.
  const core::ClockParams timed = params_of(
      "'clock':'t','halflife':'1h','max_dclock':'90m','session':'s','session_gap':'1m30s',"
      "'on_clock_reset':'reset_state','min_backwards_jump':'0s'");
  EXPECT_EQ(timed.max_dclock, 5400.0);
  EXPECT_EQ(timed.session_rule, core::SessionRule::Gap);
  EXPECT_EQ(timed.gap, 90.0);
  EXPECT_EQ(timed.min_backwards_jump, 0.0);
  EXPECT_EQ(timed.on_clock_reset, core::OnClockReset::reset_state);
}

}  // namespace
}  // namespace kestrune::spec
