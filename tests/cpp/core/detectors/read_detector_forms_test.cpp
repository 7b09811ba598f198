// The detectors' records read back over the state file (MessagePack) and the JSON
// export alike: which fields a map may lack or an array may end before (and
// the defaults they take), keys by name, position and bytes, unknown keys,
// enum names in every form, byte payloads where a record or list is due, and
// the exact refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/detectors/detector_records.h"
#include "record_rows.h"

namespace kestrune {
namespace {

using namespace kestrune::testing::record_rows;

TEST(ReadRecordForms, EnumForms) {
  using codec::form::Word;
  check({
      val<Word<core::ChangeNorm>>("'linf'", "error: unknown variant `linf`, expected `l1` or `l_inf`"),
      val<Word<core::ChangeNorm>>("'l_inf'", "'l_inf'"),
  });
}

TEST(ReadRecordForms, DetectorRecords) {
  const json::Value cc = written(core::CorrChangeCfg{});
  const json::Value bocpd_cfg = written(core::BocpdCfg{});
  const json::Value bocpd = written(core::Bocpd{});
  const json::Value deco = written(core::Deco{});
  const json::Value hmm_cfg = written(core::HmmCfg{});
  const json::Value corr = written(core::CorrChangeState{});
  const std::string weights = "error: data did not match any variant of untagged enum Weights";
  check({
      rec<core::CorrChangeCfg>(without(cc, {"monitor_rows", "boundary_gamma"}), "{'monitor_rows':0,'boundary_gamma':0}"),
      rec<core::CorrChangeCfg>(without(cc, {"bandwidth", "crit"}), "{'bandwidth':null,'crit':null}"),
      rec<core::CorrChangeCfg>(without(cc, {"norm"}), "error: missing field `norm`"),
      rec<core::CorrChangeCfg>(first(cc, 15), "{'norm':'l1','monitor_rows':0}"),
      rec<core::CorrChangeCfg>(first(cc, 14), "error: invalid length 14, expected struct CorrChangeCfg with 17 elements"),
      rec<core::CorrChangeCfg>(first(cc, 5), "error: invalid length 5, expected struct CorrChangeCfg with 17 elements"),
      rec<core::CorrChangeCfg>(with(cc, "norm", "'linf'"), "error: unknown variant `linf`, expected `l1` or `l_inf`"),
      rec<core::CorrChangeCfg>(with(cc, "norm", "'l_inf'"), "{'norm':'l_inf'}"),
      rec<core::CorrChangeCfg>(renamed(cc, "n_features", "N_features"), "error: missing field `n_features`"),
      rec<core::CorrChangeCfg>(renamed(cc, "n_features", "n_featuresx"), "error: missing field `n_features`"),
      rec<core::BocpdCfg>(first(bocpd_cfg, 2), "error: invalid length 3, expected struct BocpdCfg with 12 elements"),
      rec<core::BocpdCfg>(without(with(bocpd_cfg, "hazard_from_row", "true"), {"hazard_from_row"}),
                          "{'hazard_from_row':false}"),
      rec<core::Bocpd>(without(bocpd, {"solve_failures"}), "{'n_eff':0}"),
      rec<core::Bocpd>(first(bocpd, 4), "{'n_eff':0}"),
      rec<core::Bocpd>(first(bocpd, 3), "error: invalid length 3, expected struct Bocpd with 5 elements"),
      rec<core::Deco>(with(deco, "rho_w", "0.25"), "{'rho_w':[0.25]}"),
      rec<core::Deco>(with(deco, "rho_w", "1"), "{'rho_w':[1]}"),
      rec<core::Deco>(with(deco, "rho_w", "[0.2,0.3]"), "{'rho_w':[0.2,0.3]}"),
      rec<core::Deco>(with(deco, "rho_w", "[]"), "{'rho_w':[]}"),
      rec<core::Deco>(with(deco, "rho_w", "'inf'"), weights),
      rec<core::Deco>(with(deco, "rho_w", "null"), weights),
      rec<core::Deco>(with(deco, "rho_w", "{}"), weights),
      rec<core::Deco>(with(deco, "rho_w", "[0.2,'x']"), weights),
      // A byte string is no list of numbers here: the value is taken whole.
      rec<core::Deco>(with(deco, "rho_w", "'#bin:0102'"), weights, kMp),
      rec<core::Deco>(first(with(deco, "rho_bar_lo", "[1]"), 6), "{'rho_bar_lo':[]}"),
      rec<core::BocpdRun>("{'len':1,'n':1,'mean':[0.5],'m2':[0]}", "{'mean':[0.5],'mean_lo':[]}"),
      rec<core::CorrChangeState>(with(corr, "monitoring", "null"), "{'monitoring':null}"),
      rec<core::CorrChangeState>(without(corr, {"monitoring"}), "{'monitoring':null}"),
      rec<core::CorrChangeState>("'#bin:05'", "error: invalid type: integer `5`, expected struct CorrChangeCfg", kMp),
      // The scaler is checked as it is read, as Deco's, Kalman's and Sgd's.
      rec<core::CorrChangeState>(with(corr, "diag", "{'k':3,'w_sum':1,'m':[0,1],'c':[1,1,1]}"),
                                 "error: EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)"),
      rec<core::CorrChangeState>(with(corr, "diag", "{'k':2,'w_sum':1,'m':[0,1],'c':[1]}"),
                                 "error: EwDiag: state has the wrong shape (k = 2, 2 means, 1 variances)"),
      rec<core::CorrChangeState>(with(corr, "diag", "{'k':2,'w_sum':1,'m':[0,1],'c':[1,1],'m_lo':[0]}"),
                                 "{'diag':{'k':2,'m':[0,1],'c':[1,1],'m_lo':[0]}}"),
      rec<core::HmmCfg>(with(hmm_cfg, "tvtp", "null"), "{'tvtp':null}"),
      rec<core::HmmCfg>(without(hmm_cfg, {"tvtp"}), "{'tvtp':null}"),
      rec<core::HmmCfg>(first(hmm_cfg, 14), "error: invalid length 14, expected struct HmmCfg with 15 elements"),
      rec<core::StridedRv>("'#bin:010203'", "error: invalid type: integer `3`, expected a sequence", kMp),
      rec<core::SeqTestCfg>("'#bin:0302'", "{'n_targets':3,'min_periods':2}", kMp),
  });
}

// Counts of columns, targets, states, clusters and rows are read as counts
// ("usize"); a seed stays a u64.
TEST(ReadRecordForms, CountFieldsNameTheirKind) {
  check(count_rows({
      count_field(core::HmmCfg{}, "n_features"),
      count_field(core::HmmCfg{}, "k"),
      count_field(core::HmmCfg{}, "warm_rows"),
  }));
  check(seed_rows({count_field(core::HmmCfg{}, "seed")}));
}

}  // namespace
}  // namespace kestrune
