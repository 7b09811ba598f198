// The detector kinds' option readers, which live with their builders: the
// configuration each reads, its refusals, and where their messages fall on
// the spec road (after the kind's own checks, before the plain numbers).
#include "bank/kinds/detector_options.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bank/stream/build_models.h"
#include "result_support.h"
#include "spec/check/deco_blocks.h"
#include "spec/check/spec_check.h"
#include "spec/options.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

using spec::DecayInstance;
using spec::ModelKind;
using spec::Spec;
using spec::deco_block_names;
using spec::prepare_spec;
using spec::read_one_spec;

// The spec check with the bank's option readers: its message, or "".
std::string check(const std::string& text) {
  // No failure becomes "", the way a Case writes a spec that passes.
  return testing::failure(spec::check_spec(filled_spec(text), stream::read_kind_options)).value_or("");
}

// A spec named "m" of the given model; `rest` holds the other keys.
std::string spec(const std::string& model, const std::string& rest) {
  // The comma is written whatever follows, so rest must hold at least one key.
  return "{'name':'m','model':" + model + "," + rest + "}";
}

struct Case {
  const char* what;
  std::string json;
  std::string message;  // "" when the spec passes
};

// The trace puts the case's name into a failure, and EXPECT lets the remaining cases run after one
// that fails.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.json), c.message);
  }
}

// Each kind's reader on a filled spec of that kind.
template <class O>
auto read(const Spec& s) {
  // get_if gives null when the spec holds another kind's options. O also picks the read_config
  // overload at compile time, and with it the type of configuration that comes back.
  const O* o = s.model.get_if<O>();
  // A spec of the wrong kind is a mistake in the test and not a refusal to compare, so it throws
  // and does not return an error.
  if (o == nullptr) throw std::runtime_error("a spec of another kind");
  return kinds::read_config(s, *o);
}
auto read_corrchange(const Spec& s) { return read<spec::CorrChangeOptions>(s); }
auto read_hmm(const Spec& s) { return read<spec::HmmOptions>(s); }
auto read_deco(const Spec& s) { return read<spec::DecoOptions>(s); }
auto read_rcov(const Spec& s) { return read<spec::RcovOptions>(s); }
auto read_bocpd(const Spec& s) { return read<spec::BocpdOptions>(s); }

// Runs whole specs through the check, where a message carries the "spec "m": " prefix; the tests
// of the readers alone, further down, expect the same refusals without it. Several cases hold two
// faults at once, to pin which one is reported.
TEST(SpecCheckKinds, Detectors) {
  const std::string feats = "'features':['a','b','c']";
  // The first deco case also names block "x" twice, but the unknown feature "d" is reported. The
  // corrchange case with kind "bogus" gets the decay message, so the kind's own checks run before
  // its reader. The hmm and bocpd cases without targets get past the targets check, because
  // filling puts the exog_tvtp or hazard_col column there; a caller who does give targets must
  // give exactly that column under its own name, so "x" renamed to "z" is refused.
  run({
      {"deco block names no feature", spec("{'type':'deco','blocks':[['x',['a']],['y',['d']],['x',['b']]]}", feats + ",'halflife':10"),
       R"(spec "m": deco block "y" names "d", which is not a feature of this spec)"},
      {"deco reader", spec("{'type':'deco','dynamics':'EW'}", feats + ",'halflife':10"),
       R"(spec "m": unknown deco dynamics "EW"; expected "ew" or "linear")"},
      {"deco two blocks of one name", spec("{'type':'deco','blocks':[['x',['a']],['x',['b']]]}", feats + ",'halflife':10"),
       R"(spec "m": deco block "x" is named twice; block names are the output labels, so they have to be distinct)"},
      {"rcov group without close", spec("{'type':'rcov'}", feats + ",'group':'g'"),
       R"(spec "m": rcov needs `group` and `group_close`; its value is the block it emits when the group closes, and a stream with no close never emits one)"},
      {"rcov decay", spec("{'type':'rcov'}", feats + ",'group':'g','group_close':'monotone','halflife':5"),
       R"(spec "m": halflife/lam do not apply to rcov (a realised covariance is a sum over a block, not a decayed mean); the block boundary is group_close's)"},
      {"rcov reader", spec("{'type':'rcov','kind':'Kernel'}", feats + ",'group':'g','group_close':'monotone'"),
       R"(spec "m": unknown rcov kind "Kernel"; expected "kernel", "preavg" or "plain")"},
      {"rcov plain", spec("{'type':'rcov','kind':'plain'}", feats + ",'group':'g','group_close':'monotone'"), ""},
      {"hmm exog_tvtp given by the caller", spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'x','tvtp_coef':[[0],[0]]}", "'targets':['x'],'features':['a'],'halflife':10"), ""},
      {"hmm exog_tvtp with another target", spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'x'}", "'targets':['y'],'features':['a'],'halflife':10"),
       R"(spec "m": hmm reads exog_tvtp "x" from the targets slot, so targets must be ["x"], the column itself (got ["y"]))"},
      {"hmm exog_tvtp target with a name", spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'x'}", "'targets':[{'column':'x','name':'z'}],'features':['a'],'halflife':10"),
       R"(spec "m": hmm reads exog_tvtp "x" from the targets slot, so targets must be ["x"], the column itself (got ["z"]))"},
      {"hmm reader", spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'x'}", "'features':['a'],'halflife':10"),
       R"(spec "m": hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major)"},
      {"corrchange decay without scalar", spec("{'type':'corrchange','kind':'bogus'}", feats + ",'halflife':10"),
       R"(spec "m": halflife/lam apply to corrchange only with scalar = true (they parametrise the standardiser); neither kind decays anything else)"},
      {"corrchange scalar reaches its reader", spec("{'type':'corrchange','scalar':true}", feats + ",'halflife':10"),
       R"(spec "m": corrchange: kind = "monitor" needs `span_rows`, the rows per comparison block)"},
      {"bocpd hazard_col target", spec("{'type':'bocpd','hazard_col':'h'}", "'targets':['h','y'],'features':['a']"),
       R"(spec "m": bocpd reads hazard_col "h" from the targets slot, so targets must be ["h"], the column itself (got ["h", "y"]))"},
      {"bocpd filled from hazard_col", spec("{'type':'bocpd','hazard_col':'h'}", "'features':['a']"), ""},
      {"bocpd decay", spec("{'type':'bocpd'}", "'features':['a'],'lam':0.5"),
       R"(spec "m": halflife/lam do not apply to bocpd; the run-length posterior is what forgets, and `hazard` is how fast)"},
      {"bocpd reader", spec("{'type':'bocpd','emission':'Gaussian'}", "'features':['a']"),
       R"(spec "m": unknown bocpd emission "Gaussian"; expected "gaussian", "diag" or "robust")"},
  });
}

// --- the option readers ----------------------------------------------------------------------------

template <class Cfg>
Cfg ok(const Result<Cfg>& r) {
  // The error may be read only when there is one, hence the test of r.ok() inside the message too.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // A refused read gives a default configuration, so the test goes on and its other expectations
  // still report; Cfg therefore needs a default constructor.
  return r.ok() ? r.value() : Cfg{};
}
template <class Cfg>
std::string refusal(const Result<Cfg>& r) {
  // The counterpart of ok: an accepted read gives "", which can't match an expected refusal.
  return r.ok() ? "" : r.error().message;
}

// Covers the three kinds: what is left at its default, which options belong to which kind, and
// which refusal comes first when two apply.
TEST(CorrChangeOptions, DefaultsAndModes) {
  // Wraps the options in a corrchange spec of three features. The options text can't be empty,
  // since it follows a comma.
  const auto cc = [](const std::string& opts) {
    return filled_spec(spec("{'type':'corrchange'," + opts + "}", "'features':['a','b','c']"));
  };
  // span_rows is the one option given, because the reader has no default for it; what follows is
  // what the reader puts in for the rest. With no kind named, it is "monitor".
  const core::CorrChangeCfg d = ok(read_corrchange(cc("'span_rows':100")));
  EXPECT_EQ(d.kind, core::CorrChangeKind::monitor);
  EXPECT_EQ(d.n_features, 3u);
  EXPECT_EQ(d.span_rows, 100u);
  EXPECT_EQ(d.alpha, 0.05);
  EXPECT_EQ(d.alpha_adjust, "bonferroni");
  EXPECT_EQ(d.n_perm, 200u);
  EXPECT_EQ(d.permute_every, 50u);
  EXPECT_EQ(d.perm_block, 1u);
  EXPECT_EQ(d.norm, core::ChangeNorm::l1);
  EXPECT_EQ(d.seed, 0u);
  // Stays 0 for a monitor, though a sequential kind takes it from span_rows when it is left out.
  EXPECT_EQ(d.monitor_rows, 0u);
  EXPECT_EQ(d.boundary_gamma, 0.0);
  // The optional numbers stay unset and the flags off, so a later stage can tell a bandwidth that
  // was not given from one that was.
  EXPECT_FALSE(d.crit || d.bandwidth || d.scalar || d.reset);
  // The spec gives neither halflife nor lam, and the decay is then a lam of 1, which forgets
  // nothing.
  EXPECT_EQ(d.decay, core::Decay::lam(1.0));

  // Without monitor_rows of its own, a sequential kind monitors for as many rows as its history
  // has: 50 here.
  EXPECT_EQ(ok(read_corrchange(cc("'kind':'sequential','span_rows':50"))).monitor_rows, 50u);
  const core::CorrChangeCfg s = ok(read_corrchange(cc("'kind':'sequential','span_rows':50,'crit':3.5,'boundary_gamma':0.5")));
  EXPECT_EQ(s.crit, 3.5);
  EXPECT_EQ(s.boundary_gamma, 0.5);
  EXPECT_EQ(ok(read_corrchange(cc("'kind':'window','span_rows':5,'norm':'linf','reset':true"))).norm,
            core::ChangeNorm::l_inf);
  // Writing out a default is no error: reset false and norm "l1" pass on a monitor, while reset
  // true and "linf" are refused below. An option that belongs to another kind is refused for
  // asking something of this one, and not for being named.
  EXPECT_TRUE(ok(read_corrchange(cc("'span_rows':5,'reset':false,'norm':'l1'"))).crit == std::nullopt);

  // Two rows pin the order. With crit and n_perm both out of place on a monitor, n_perm is named;
  // with monitor_rows and bandwidth both out of place on a window, bandwidth is. A missing
  // span_rows is explained differently for a window and a sequential kind, as the rows mean
  // different things there.
  const std::pair<std::string, std::string> refused[] = {
      {"'kind':'Monitor','span_rows':5", R"(unknown corrchange kind "Monitor"; expected "monitor", "sequential" or "window")"},
      {"'kind':'window'", R"(corrchange: kind = "window" needs `span_rows`, the rows per comparison block)"},
      {"'kind':'sequential'", R"(corrchange: kind = "sequential" needs `span_rows`, the rows of history each monitoring period is tested against)"},
      {"'span_rows':5,'crit':1,'n_perm':30", R"(corrchange: n_perm applies to kind = "window", not "monitor")"},
      {"'span_rows':5,'norm':'linf'", R"(corrchange: norm applies to kind = "window", not "monitor")"},
      {"'kind':'sequential','span_rows':5,'reset':true", R"(corrchange: reset applies to kind = "window" (a "monitor" span and a "sequential" cycle end at their flag already), not "sequential")"},
      {"'span_rows':5,'crit':1", R"(corrchange: crit applies to kind = "window" or "sequential" ("monitor"'s is the Kolmogorov quantile), not "monitor")"},
      {"'span_rows':5,'boundary_gamma':0.1", R"(corrchange: boundary_gamma applies to kind = "sequential", not "monitor")"},
      {"'kind':'window','span_rows':5,'monitor_rows':3,'bandwidth':2", R"(corrchange: bandwidth applies to kind = "monitor" or "sequential", not "window")"},
      {"'kind':'window','span_rows':5,'monitor_rows':3", R"(corrchange: monitor_rows applies to kind = "sequential", not "window")"},
      {"'kind':'window','span_rows':5,'norm':'l2'", R"(unknown corrchange norm "l2"; expected "l1" or "linf")"},
  };
  for (const auto& [opts, message] : refused) {
    SCOPED_TRACE(opts);
    // These are the reader's own words, before the spec's name is put in front.
    EXPECT_EQ(refusal(read_corrchange(cc(opts))), message);
  }
}

// The defaults of a spec with only k and precision_prior set, then the refusals, where a second
// fault shows what is checked first.
TEST(HmmOptions, DefaultsAndRefusals) {
  // Extra options have to start with a comma, as they follow precision_prior; the other argument
  // replaces the two features when a case needs other keys.
  const auto h = [](const std::string& opts, const std::string& rest = "'features':['a','b']") {
    return filled_spec(spec("{'type':'hmm','k':3,'precision_prior':0.5" + opts + "}", rest));
  };
  const core::HmmCfg d = ok(read_hmm(h("")));
  EXPECT_EQ(d.k, 3u);
  EXPECT_EQ(d.n_features, 2u);
  EXPECT_EQ(d.precision_prior, 0.5);
  EXPECT_EQ(d.covariance, core::Covariance::full);
  EXPECT_TRUE(d.learn);
  EXPECT_EQ(d.transition_prior, 1.0);
  EXPECT_EQ(d.warm_rows, 50u);
  EXPECT_EQ(d.seed_rule, core::SeedRule::lloyd);
  EXPECT_EQ(d.seed, 0u);
  EXPECT_FALSE(d.tvtp.has_value());
  // Nothing asked for gives 0, and a min_periods in the spec is taken as it is, as the 5 on the
  // next line shows.
  EXPECT_EQ(d.min_periods, 0.0);
  EXPECT_EQ(ok(read_hmm(h("", "'features':['a'],'min_periods':5"))).min_periods, 5.0);
  // The two lists are handed on as they were written, the first as A and the second as B. With k =
  // 3 a full matrix has nine numbers, yet lists of two and one come through here: the reader looks
  // at how many lists there are and leaves their lengths alone.
  const core::HmmCfg t = ok(read_hmm(h(",'exog_tvtp':'z','tvtp_coef':[[1,2],[3]],'seed_rule':'kmeanspp'")));
  ASSERT_TRUE(t.tvtp.has_value());
  EXPECT_EQ(t.tvtp->first, (std::vector<double>{1, 2}));
  EXPECT_EQ(t.tvtp->second, (std::vector<double>{3}));
  EXPECT_EQ(t.seed_rule, core::SeedRule::kmeanspp);

  // The unknown seed_rule "x" is in this spec as well, but the coefficients without their column
  // are reported first.
  EXPECT_EQ(refusal(read_hmm(h(",'tvtp_coef':[[1],[2]],'seed_rule':'x'"))),
            "hmm tvtp_coef needs exog_tvtp (the column it reads)");
  // Three lists are refused with the same message as none at all, because it takes exactly two.
  EXPECT_EQ(refusal(read_hmm(h(",'exog_tvtp':'z','tvtp_coef':[[1],[2],[3]]"))),
            "hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K matrix flattened row-major");
  // covariance comes before seed_rule, so the bad seed rule goes unmentioned. The words are
  // matched by case: "Full" is not "full".
  EXPECT_EQ(refusal(read_hmm(h(",'covariance':'Full','seed_rule':'x'"))),
            R"(unknown ew_class covariance "Full" (expected full, shared or diagonal))");
  EXPECT_EQ(refusal(read_hmm(h(",'seed_rule':'KMeansPP'"))),
            R"(unknown hmm seed_rule "KMeansPP"; expected first, farthest, kmeanspp or lloyd)");
}

// Blocks name features in the spec and become feature indices in the configuration; the refusals
// fix the order in which a block's faults are found.
TEST(DecoOptions, BlocksAndRefusals) {
  const auto d = [](const std::string& opts) {
    return filled_spec(spec("{'type':'deco'" + opts + "}", "'features':['a','b','c']"));
  };
  // Without blocks the list is empty, which stands for one correlation shared by all features, and
  // alpha and beta stay unset.
  const core::DecoCfg plain = ok(read_deco(d("")));
  EXPECT_EQ(plain.dynamics, core::DecoDynamics::ew);
  EXPECT_TRUE(plain.blocks.empty());
  EXPECT_FALSE(plain.alpha || plain.beta);
  // min_periods is 3 here with nothing set, where hmm gives 0 and bocpd 1, so each reader has a
  // default of its own.
  EXPECT_EQ(plain.min_periods, 3.0);
  EXPECT_EQ(plain.n_features, 3u);
  const core::DecoCfg blocked = ok(read_deco(d(",'dynamics':'linear','alpha':0.05,'blocks':[['x',['c','a']]]")));
  // The features are a, b, c, so "c" is 2 and "a" is 0. The indices keep the order of the block
  // and are not sorted.
  EXPECT_EQ(blocked.blocks, (std::vector<std::vector<std::uint64_t>>{{2, 0}}));
  EXPECT_EQ(blocked.alpha, 0.05);

  EXPECT_EQ(refusal(read_deco(d(",'dynamics':'EW'"))), R"(unknown deco dynamics "EW"; expected "ew" or "linear")");
  // An empty list is refused although leaving blocks out is fine, so the reader must tell the two
  // apart; the configuration can't, as both would give an empty vector.
  EXPECT_EQ(refusal(read_deco(d(",'blocks':[]"))),
            "deco blocks is empty; leave it out for the unblocked equicorrelation, or name at least one block");
  // This spec both repeats the name "x" and names an unknown feature, and the feature is reported.
  // The wording is shorter than on the full check, where the kind's own check catches it before
  // the reader runs.
  EXPECT_EQ(refusal(read_deco(d(",'blocks':[['x',['a']],['x',['d']]]"))),
            R"(deco block "x" names "d", which is not a feature)");
  // With no unknown feature left, the repeated name is what comes out, ahead of the second block
  // having no members.
  EXPECT_EQ(refusal(read_deco(d(",'blocks':[['x',['a']],['x',[]]]"))),
            R"(deco block "x" is named twice; block names are the output labels, so they have to be distinct)");

  // The names come in the order of the blocks, as they label the outputs. A spec of another kind
  // has no blocks and gives an empty list, not an error.
  EXPECT_EQ(deco_block_names(d(",'blocks':[['x',['a']],['y',['b']]]")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(deco_block_names(filled_spec(spec("{'type':'hmm','k':2,'precision_prior':1}", "'features':['a']"))).empty());
}

// Two kinds whose readers are mostly defaults. The cases after each list cover the options whose
// value depends on another option.
TEST(RcovAndBocpdOptions, Defaults) {
  const core::RcovCfg r = ok(read_rcov(filled_spec(spec("{'type':'rcov'}", "'features':['a','b']"))));
  EXPECT_EQ(r.kind, core::RcovKind::kernel);
  EXPECT_EQ(r.kernel, "parzen");
  EXPECT_EQ(r.jitter, 2u);
  EXPECT_EQ(r.theta, 1.0);
  EXPECT_TRUE(r.psd);
  EXPECT_EQ(r.noise_stride, 1u);
  EXPECT_EQ(r.iv_stride, 20u);
  // Left unset and not filled with a number, so that the build can still see that the caller gave
  // none.
  EXPECT_FALSE(r.bandwidth || r.block_rows || r.max_bandwidth || r.preavg_rows);
  EXPECT_FALSE(ok(read_rcov(filled_spec(spec("{'type':'rcov','kind':'plain','psd':false}", "'features':['a']")))).psd);

  // Returns the Result itself and not the configuration, so the caller decides whether to expect
  // success.
  const auto b = [](const std::string& opts) {
    return read_bocpd(filled_spec(spec("{'type':'bocpd'" + opts + "}", "'features':['a','b']")));
  };
  const core::BocpdCfg d = ok(b(""));
  EXPECT_EQ(d.emission, core::BocpdEmission::diag);
  EXPECT_EQ(d.hazard, 250.0);
  EXPECT_EQ(d.prior_kappa, 1.0);
  EXPECT_EQ(d.robust_beta, 0.0);
  EXPECT_EQ(d.prune_below, 1e-6);
  EXPECT_EQ(d.max_run, 10000u);
  EXPECT_EQ(d.min_periods, 1.0);
  EXPECT_FALSE(d.hazard_from_row);
  // The default of robust_beta depends on the emission: 0.1 for "robust", 0 for "diag" and
  // "gaussian". A value given with "robust" replaces the 0.1.
  EXPECT_EQ(ok(b(",'emission':'robust'")).robust_beta, 0.1);
  EXPECT_EQ(ok(b(",'emission':'robust','robust_beta':0.3")).robust_beta, 0.3);
  EXPECT_EQ(ok(b(",'emission':'gaussian'")).robust_beta, 0.0);
  const core::BocpdCfg h = ok(b(",'hazard_col':'h'"));
  // Naming a column turns on the hazard per row, but the plain hazard keeps its 250, which a row
  // with a null hazard falls back to.
  EXPECT_TRUE(h.hazard_from_row);
  EXPECT_EQ(h.hazard, 250.0);
}

// Options the readers pass go on to the builds (rcov's automatic bandwidth
// needs block_rows there).
TEST(DetectorRoad, TheBankChecksPassCheckedDetectors) {
  // One accepted spec for each detector kind, with the keys that kind can't do without: a span for
  // corrchange, a halflife for deco, a group and its close for rcov. The hmm spec gives two
  // halflives, which must pass as well.
  for (const std::string& text : {spec("{'type':'corrchange','span_rows':10}", "'features':['a','b']"),
                                  spec("{'type':'deco','blocks':[['x',['a','b']]]}", "'features':['a','b'],'halflife':5"),
                                  spec("{'type':'hmm','k':2,'precision_prior':1}", "'features':['a'],'halflife':[5,9]"),
                                  spec("{'type':'rcov','block_rows':20}", "'features':['a'],'group':'g','group_close':'monotone'"),
                                  spec("{'type':'bocpd'}", "'features':['a']")}) {
    SCOPED_TRACE(text);
    // The spec goes in as read, without the filling that check() does first, so prepare_spec has
    // to cope with the unfilled form.
    Spec s = read_one_spec(json_of(text));
    // nullopt means that no check objected; comparing with it also prints the message when one
    // did.
    EXPECT_EQ(testing::failure(prepare_spec(s, stream::bank_model_checks())), std::nullopt);
  }
}


// A spec read from a state file may hold a refused option word and a number
// no text can give: the reader's message comes first, as the kind's own
// checks do.
TEST(DetectorRoad, ReaderRefusalsBeforePlainNumbers) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Eight finite coefficients for k = 2 and an unknown seed_rule: at this point the rule is the
  // spec's only fault.
  Spec s = filled_spec(spec("{'type':'hmm','k':2,'precision_prior':1,'exog_tvtp':'z','tvtp_coef':[[0,0,0,0],[0,0,0,0]],'seed_rule':'x'}",
                            "'features':['a'],'halflife':10"));
  // JSON has no way to write NaN, so it is put straight into the filled options. The spec now has
  // two faults, one for the reader and one for the check of plain numbers.
  s.model.get_if<spec::HmmOptions>()->tvtp_coef->at(0)[1] = kNaN;
  EXPECT_EQ(testing::failure(spec::check_spec(s, stream::read_kind_options)),
            R"(spec "m": unknown hmm seed_rule "x"; expected first, farthest, kmeanspp or lloyd)");
  // Clearing the word lets the reader pass, and the NaN, there all along, is now reported. This
  // shows that the first message hid it and that the number check does run.
  s.model.get_if<spec::HmmOptions>()->seed_rule.reset();
  EXPECT_EQ(testing::failure(spec::check_spec(s, stream::read_kind_options)),
            R"(spec "m": tvtp_coef must be finite (got NaN))");
}

// The module's spec functions read the options on the road too.
TEST(DetectorRoad, DescribedChecksReadTheOptions) {
  // Uses a misspelled emission, which only the option reader refuses; getting its message from
  // described_model_checks proves that this set of checks runs the readers, like the bank's own.
  Spec s = spec::read_one_spec(json_of(spec("{'type':'bocpd','emission':'Gaussian'}", "'features':['a']")));
  EXPECT_EQ(testing::failure(prepare_spec(s, stream::described_model_checks())),
            R"(spec "m": unknown bocpd emission "Gaussian"; expected "gaussian", "diag" or "robust")");
}

}  // namespace
}  // namespace kestrune::bank
