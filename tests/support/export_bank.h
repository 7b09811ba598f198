#pragma once
// Tests only: a bank of several kinds learned over a few rows, as the JSON
// export tests save it, and state bytes with every NaN made canonical.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bank/persist/bank_json.h"
#include "bank/run/run.h"
#include "bank_fixture.h"
#include "learning_chunk.h"

namespace kestrune::bank::testing {

inline run::Bank learned_export_bank(std::size_t rows) {
  run::Bank b = make_bank(
      "[{'name':'r','model':{'type':'ew_ridge','window':30},'features':['a','b'],'targets':['y'],'clock':'t',"
      "'max_dclock':100,'halflife':20,'group':'g','emit_sigma':true,'emit_resid_z':true,'emit_metrics':true,"
      "'emit_drift':true,'conformal':0.9,'resid_quantiles':[0.1,0.9]},"
      "{'name':'c','model':{'type':'ew_cov','stats':['mean','cov'],'pca':1},'features':['a','b'],'halflife':9},"
      "{'name':'p','model':{'type':'pa','coef_min':0},'features':['a','b'],'targets':['y'],'halflife':20},"
      "{'name':'s','model':{'type':'sgd','coef_max':1},'features':['a','b'],'targets':['y'],'halflife':20},"
      // Coefficients outside a slot's feature set are NaN, written as null.
      "{'name':'f','model':{'type':'ew_ridge','feature_sets':[['a',['a']],['ab',['a','b']]]},'features':['a','b'],"
      "'targets':['y'],'halflife':20}]");
  std::vector<std::shared_ptr<input::ColumnReading>> keep;
  EXPECT_TRUE(run_fit_on_bank_pool(b, chunk(rows, keep)).ok());
  return b;
}

inline std::string canonical(std::string bytes) {
  persist::canonicalize_msgpack_nans(bytes);
  return bytes;
}

}  // namespace kestrune::bank::testing
