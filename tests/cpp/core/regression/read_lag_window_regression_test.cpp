// Reading the marginal model's lag, lag-moment and bin records, coefficient
// bounds, the correlation monitor, windows and their rings, optional values
// and the regression and marginal model states back from the state file and
// the JSON export: one table per family, each row an input and what it reads
// as (or the exact refusal, with its place in the JSON text).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/regression/regression_records.h"
#include "reader_rows.h"
#include "record_edits.h"

namespace kestrune {
namespace {

using testing::check_rows;
using testing::Row;
using testing::Src;
using namespace testing::record_edits;
namespace f = codec::form;

// ---- the regression models -----------------------------------------------------

constexpr char kKalmanCfg[] =
    "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10],'q':null,'obs_var':null,"
    "'p0':1,'share_p':false,'min_periods':1,'revert_halflife':[5],'standardize':false}";

// Most inputs are edits of a record's own written text: without drops named fields, first keeps
// the leading values in the sequence form, and insert(1, ...) puts new text just behind the
// opening bracket. A Src::J row is read as JSON, a Src::M row as msgpack and a Src::B row as both.
// In a length refusal the number is the count of places passed when the reader reached one with
// neither a value nor a default, so it can exceed the number of values given.
TEST(ReadLagWindow, RegressionModels) {
  using KCfg = f::Record<core::KalmanCfg>;
  // Map and sequence forms differ in what may be left out. In a map a missing q or obs_var reads
  // as null, but a sequence of six values is refused because the seventh place, obs_var, must be
  // there. The last two places have defaults in both forms: 'inf' and true. The msgpack row is a
  // bin of three bytes read as a sequence of integers: 1 and 1 fill the two counts, and 0 then
  // meets add_intercept, which takes only a boolean.
  check_rows<KCfg>(
      "kalman cfg",
      {
          {Src::B, kKalmanCfg, "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':[5.0],'standardize':false}"},
          {Src::B, without(kKalmanCfg, {"revert_halflife", "standardize"}), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':['inf'],'standardize':true}"},
          {Src::B, without(kKalmanCfg, {"q", "obs_var"}), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':[5.0],'standardize':false}"},
          {Src::B, without(kKalmanCfg, {"halflife"}), "missing field `halflife`", "1:177"},
          {Src::B, without(kKalmanCfg, {"halflife"}).insert(1, "'halflife':['inf',2],"), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':['inf',2.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':[5.0],'standardize':false}"},
          {Src::B, without(kKalmanCfg, {"halflife"}).insert(1, "'halflife':['infinity'],"), "expected a number or \"inf\"/\"-inf\"/\"nan\", got \"infinity\"", "1:23"},
          {Src::B, first(kKalmanCfg, 10), "{'n_features':1,'n_targets':1,'add_intercept':false,'decay':{'Lam':0.9},'halflife':[10.0],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':1.0,'revert_halflife':['inf'],'standardize':true}"},
          {Src::B, first(kKalmanCfg, 6), "invalid length 6, expected struct KalmanCfg with 12 elements", "1:33"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"},
      });
  core::KalmanV3 kalman;
  kalman.cfg.standardize = true;
  // Set to 5 so that the printed state shows the saved value; the default for a missing field
  // would print as 'inf'.
  kalman.cfg.revert_halflife = {5.0};
  // In the order k, w_sum, m, c, m_lo, with one entry in each list to fit k = 1; the reader checks
  // the list lengths against k.
  kalman.stats = {1, 0.0, {0.0}, {1.0}, {0.0}};
  const std::string kv3 = written(kalman);
  // A sequence holding the configuration alone. The row that uses it cuts off the closing bracket
  // and appends a 3, which lands in the place of stats.
  const std::string cfg_only = first(kv3, 1);
  using KState = f::Record<core::KalmanV3>;
  // Unknown fields are treated differently by level. At the top, 'extra' is skipped whole, and the
  // 'stats' nested in it is not taken for the real one; inside stats an unknown 'x' is refused
  // with the list of known names. The wrong-shape row has k = 2 with three means and two
  // variances, so each list parses and only the check across the fields refuses it.
  check_rows<KState>(
      "kalman state",
      {
          {Src::B, kv3, "{'cfg':{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'halflife':[],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':0.0,'revert_halflife':[5.0],'standardize':true},'stats':{'k':1,'w_sum':0.0,'m':[0.0],'c':[1.0],'m_lo':[0.0]},'beta':[],'p':[],'sig2':[],'wsig':[],'wj':[]}"},
          {Src::B, without(kv3, {}).insert(1, "'extra':{'stats':1},"), "{'cfg':{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'halflife':[],'q':null,'obs_var':null,'p0':1.0,'share_p':false,'min_periods':0.0,'revert_halflife':[5.0],'standardize':true},'stats':{'k':1,'w_sum':0.0,'m':[0.0],'c':[1.0],'m_lo':[0.0]},'beta':[],'p':[],'sig2':[],'wsig':[],'wj':[]}"},
          {Src::B, without(kv3, {"stats"}).insert(1, "'stats':{'k':1,'w_sum':0,'m':[0],'c':[1],'x':2},"), "unknown field `x`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`", "1:45"},
          {Src::B, without(kv3, {"stats"}).insert(1, "'stats':{'k':2,'w_sum':0,'m':[0,0,0],'c':[1,1]},"), "EwDiag: state has the wrong shape (k = 2, 3 means, 2 variances)", "1:48"},
          // In the sequence form the scaler's place holds a number.
          {Src::M, cfg_only.substr(0, cfg_only.size() - 1) + ",3]", "invalid type: integer `3`, expected struct EwDiagWire"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct KalmanCfg"},
      });

  const core::EwRidge ridge_base;
  const std::string ridge = written(ridge_base);
  using Ridge = f::Record<core::EwRidge>;
  // Prints presence flags and list sizes in place of the whole model. These are the fields that
  // the rows below leave out, so the line shows directly what an absent field became.
  const testing::Show<Ridge> ridge_show = [](const core::EwRidge& m) {
    return fmt::format("<beta {} slow {} wss {} ready {}/{}/{}/{} keep {} win {}>", m.beta.has_value(), m.slow.has_value(),
                       m.weight_since_solve, m.ready.edf.size(), m.ready.support.size(), m.ready.systems.size(),
                       m.ready.system_of.size(), m.keep_factor, m.win.has_value());
  };
  // The five fields dropped in the second row fall back to the same values a default model has, so
  // its result equals the first row's. A missing beta reads as unset. The sequence form has no
  // such fallback after four values and is refused. In the msgpack row the configuration's place
  // gets the integer 0 from a one-byte bin.
  check_rows<Ridge>(
      "ew_ridge",
      {
          {Src::B, ridge, "<beta false slow false wss 0 ready 0/0/0/0 keep false win false>"},
          {Src::B, without(ridge, {"slow", "weight_since_solve", "ready", "keep_factor", "win"}), "<beta false slow false wss 0 ready 0/0/0/0 keep false win false>"},
          {Src::B, without(ridge, {"beta"}), "<beta false slow false wss 0 ready 0/0/0/0 keep false win false>"},
          {Src::B, first(ridge, 4), "invalid length 4, expected struct EwRidge with 13 elements", "1:504"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct EwRidgeCfg"},
      },
      ridge_show);
  const std::string ridge_cfg = written(ridge_base.cfg);
  using RCfg = f::Record<core::EwRidgeCfg>;
  // Absent gram_block_rows and target_gaps read as 0 and 'own_rows', while ridge_decay has no
  // default and is named in the refusal. Fourteen values reach as far as max_rows_between_solves,
  // so solve_share, gram_block_rows and target_gaps all take their defaults in the sequence form.
  check_rows<RCfg>(
      "ew_ridge cfg",
      {
          {Src::B, without(ridge_cfg, {"gram_block_rows", "target_gaps"}), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'ridge':[],'feature_sets':[],'standardize':false,'ridge_decay':false,'coef_prior':null,'session_shrink':null,'long_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'gram_block_rows':0,'target_gaps':'own_rows'}"},
          {Src::B, without(ridge_cfg, {"ridge_decay"}), "missing field `ridge_decay`", "1:313"},
          {Src::B, first(ridge_cfg, 14), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'ridge':[],'feature_sets':[],'standardize':false,'ridge_decay':false,'coef_prior':null,'session_shrink':null,'long_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'gram_block_rows':0,'target_gaps':'own_rows'}"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"},
      });
  const core::Lasso lasso_base;
  const std::string lasso = written(lasso_base);
  const std::string lasso_cfg = written(lasso_base.cfg);
  using LCfg = f::Record<core::LassoCfg>;
  // The sequence form has 16 places but the printout names 14 fields. The second row therefore
  // fills place 14 with 'pairwise' and the last two with nulls, which leave no trace in the
  // result. Stopping at 13 values gives 'own_rows'. Six values are refused at select_halflife,
  // although the first row shows that a map may leave that field out.
  check_rows<LCfg>(
      "lasso cfg",
      {
          {Src::B, without(lasso_cfg, {"select_halflife"}), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'lasso_path':[],'l1_ratio':1.0,'select_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'max_cd_iters':100,'cd_tol':1e-10,'target_gaps':'own_rows'}"},
          {Src::B, first(lasso_cfg, 13).insert(first(lasso_cfg, 13).size() - 1, ",'pairwise',null,null"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'lasso_path':[],'l1_ratio':1.0,'select_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'max_cd_iters':100,'cd_tol':1e-10,'target_gaps':'pairwise'}"},
          {Src::B, first(lasso_cfg, 13), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'lasso_path':[],'l1_ratio':1.0,'select_halflife':null,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'max_cd_iters':100,'cd_tol':1e-10,'target_gaps':'own_rows'}"},
          {Src::B, first(lasso_cfg, 6), "invalid length 6, expected struct LassoCfg with 16 elements", "1:26"},
      });
  using Lasso = f::Record<core::Lasso>;
  const testing::Show<Lasso> lasso_show = [](const core::Lasso& m) {
    return fmt::format("<beta {} wss {} win {}>", m.beta.has_value(), m.weight_since_solve, m.win.has_value());
  };
  // All three dropped fields must come back in their empty form, beta and win unset and the weight
  // 0, so a state without them still loads.
  check_rows<Lasso>(
      "lasso",
      {
          {Src::B, without(lasso, {"beta", "weight_since_solve", "win"}), "<beta false wss 0 win false>"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct LassoCfg"},
      },
      lasso_show);
  // The window snapshots: a byte is never an accumulator snapshot, and the
  // lasso's keeps its selection lists in the reverse order of the state's.
  const std::string ridge_snap = written(core::RidgeMoments{});
  using RSnap = f::Record<core::RidgeMoments>;
  const testing::Show<RSnap> ridge_snap_show = [](const core::RidgeMoments& m) {
    return fmt::format("<wsig {} sig2 {}>", m.wsig.size(), m.sig2.size());
  };
  // All three places are needed: a snapshot with two values is refused, with no empty list filled
  // in for the third.
  check_rows<RSnap>(
      "ew_ridge snapshot",
      {
          {Src::B, first(ridge_snap, 3), "<wsig 0 sig2 0>"},
          {Src::B, first(ridge_snap, 2), "invalid length 2, expected struct RidgeMoments with 3 elements", "1:131"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct AccSnap"},
      },
      ridge_snap_show);
  const std::string lasso_acc = first(written(core::LassoMoments{}), 1);
  // Only the closing bracket is cut off, which leaves the sequence open after the accumulator so
  // that each row below can append its own pair of selection lists.
  const std::string lasso_snap_head = lasso_acc.substr(0, lasso_acc.size() - 1);
  using LSnap = f::Record<core::LassoMoments>;
  const testing::Show<LSnap> lasso_snap_show = [](const core::LassoMoments& m) {
    return fmt::format("<sel_w {} sel_err {}>", m.sel_w.size(), m.sel_err.size());
  };
  // The weights are a flat list and the errors a nested one, so swapping them cannot pass
  // unnoticed: [[2]] puts a list where a number must be. The two formats word this refusal
  // differently, JSON by type and column and msgpack by the marker it met, so the same input needs
  // a row for each.
  check_rows<LSnap>(
      "lasso snapshot",
      {
          {Src::B, lasso_snap_head + ",[1],[[2]]]", "<sel_w 1 sel_err 1>"},
          {Src::J, lasso_snap_head + ",[[2]],[1]]", "invalid type: sequence, expected f64 at line 1 column 129"},
          {Src::M, lasso_snap_head + ",[[2]],[1]]", "wrong msgpack marker FixArray(1)"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct AccSnap"},
      },
      lasso_snap_show);
  // As with the other configurations, the third byte, 0, arrives at add_intercept, and an integer
  // is not accepted as a boolean there.
  check_rows<LCfg>("lasso cfg bytes", {{Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"}});
  const core::Robust robust_base;
  const std::string robust = written(robust_base);
  const std::string robust_cfg = written(robust_base.cfg);
  using Robust = f::Record<core::Robust>;
  // ybar_lo is shown because it is the last place of the sequence form and the one the first row
  // leaves out; the other values show that the rest of the model is still in its default state.
  const testing::Show<Robust> robust_show = [](const core::Robust& m) {
    return fmt::format("<beta {} wss {} failures {} ybar_lo {}>", m.beta.has_value(), m.weight_since_solve,
                       m.solve_failures, m.ybar_lo.size());
  };
  // Fourteen of the 15 values are enough, and the missing ybar_lo reads as an empty list. With
  // twelve the message says 13: the thirteenth place has a default and is passed over, and the
  // fourteenth has none and stops the reader.
  check_rows<Robust>(
      "robust",
      {
          {Src::B, first(robust, 14), "<beta false wss 0 failures 0 ybar_lo 0>"},
          {Src::B, first(robust, 12), "invalid length 13, expected struct Robust with 15 elements", "1:278"},
          {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected struct RobustCfg"},
      },
      robust_show);
  using RbCfg = f::Record<core::RobustCfg>;
  // Eleven values stop before quantile_eps, which a sequence must hold. The loss is a map with one
  // key naming the variant, matched by exact case, and a bare 'huber' is refused because the
  // variant carries a value. That value may be a map, where unknown names are skipped, or a
  // sequence. In msgpack it may also be a bin: bytes 3 and 9 give delta 3 and the extra 9 is
  // ignored, while an empty bin lacks its one element. A variant name given as bytes reads like a
  // string.
  check_rows<RbCfg>(
      "robust cfg",
      {
          {Src::B, first(robust_cfg, 11), "invalid length 11, expected struct RobustCfg with 12 elements", "1:77"},
          {Src::B, without(robust_cfg, {"solve_share"}), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':1.5}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'huber':{'delta':2,'x':[1]}},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':2.0}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'huber':{}},"), "missing field `delta`", "1:19"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'Huber':{'delta':2}},"), "unknown variant `Huber`, expected `huber` or `quantile`", "1:16"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':{'quantile':[0.25]},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'quantile':{'tau':0.25}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::B, without(robust_cfg, {"loss"}).insert(1, "'loss':'huber',"), "invalid type: unit variant, expected struct variant", "1:15"},
          {Src::M, without(robust_cfg, {"loss"}).insert(1, "'loss':{'huber':'%c4 02 03 09'},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':3.0}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::M, without(robust_cfg, {"loss"}).insert(1, "'loss':{'quantile':'%c4 00'},"), "invalid length 0, expected struct variant RobustLoss::Quantile with 1 element"},
          {Src::M, without(robust_cfg, {"loss"}).insert(1, "'loss':{'%c4 05 68 75 62 65 72':[1]},"), "{'n_features':0,'n_targets':0,'add_intercept':false,'decay':{'Lam':1.0},'loss':{'huber':{'delta':1.0}},'ridge':1e-6,'standardize':false,'min_periods':0.0,'solve_every':0.0,'max_rows_between_solves':4294967295,'solve_share':null,'quantile_eps':0.001}"},
          {Src::M, "'%c4 03 01 01 00'", "invalid type: integer `0`, expected a boolean"},
      });
  using Ready = f::Record<core::Readiness>;
  // edf and support may be absent and read as empty, but systems and system_of may not. This is
  // why an empty sequence is refused with length 2: the first two places pass on their defaults
  // and the third has none. Non-finite numbers are read and printed as strings, also inside the
  // nested support lists. The one-byte bin puts an integer where edf needs a whole list.
  check_rows<Ready>("readiness", {
                                     {Src::B, "{'systems':[],'system_of':[]}", "{'edf':[],'support':[],'systems':[],'system_of':[]}"},
                                     {Src::B, "{'systems':[]}", "missing field `system_of`", "1:14"},
                                     {Src::B, "[]", "invalid length 2, expected struct Readiness with 4 elements", "1:2"},
                                     {Src::B, "{'edf':['inf',1],'support':[['nan']],'systems':[],'system_of':[1]}", "{'edf':['inf',1.0],'support':[['nan']],'systems':[],'system_of':[1]}"},
                                     {Src::M, "'%c4 01 00'", "invalid type: integer `0`, expected a sequence of numbers or \"inf\" / \"-inf\" / \"nan\""},
                                 });
}

}  // namespace
}  // namespace kestrune
