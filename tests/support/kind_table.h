#pragma once
// Tests only: the one table of model kinds the tests walk, a row per spec
// kind in the spec list's order. A test that means "every kind" walks this
// table (or keeps its own rows through one_row_per_kind), so a kind added to
// the spec list and missing here fails the build, naming the kind; the live
// kinds are checked against the same rows in live_kind_table.h.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "codec/read_error.h"
#include "spec/kinds/kind_tag.h"

namespace kestrune::testing {

struct KindRow {
  std::string_view word;    // the spec's type word
  std::string_view record;  // its options record, less "Options"
  std::string_view live;    // the live kind its instances are (huber and quantile are both robust)
  // A spec of the kind (quotes as ') that passes the spec checks, builds
  // and learns: features a and b where it takes features, targets y and z
  // where it reads targets (c for a class label), group g where it needs one.
  std::string_view spec;
  bool coef_before_solve = false;  // its instances show coefficients before the first solve
  bool extra = false;              // a second list per output row (lasso's selected penalties)
};

inline constexpr KindRow kKindRows[] = {
    {"ew_ridge", "EwRidge", "ew_ridge",
     "{'name':'s','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y','z'],'halflife':100}"},
    {"lasso", "Lasso", "lasso",
     "{'name':'s','model':{'type':'lasso','lasso_path':[0.1,0.01]},'features':['a','b'],'targets':['y','z'],"
     "'halflife':100}",
     false, true},
    {"kalman", "Kalman", "kalman",
     "{'name':'s','model':{'type':'kalman','coef_halflife':10},'features':['a','b'],'targets':['y','z'],"
     "'halflife':100}",
     true},
    {"huber", "Huber", "robust",
     "{'name':'s','model':{'type':'huber'},'features':['a','b'],'targets':['y','z'],'halflife':100}"},
    {"quantile", "Quantile", "robust",
     "{'name':'s','model':{'type':'quantile','quantile':0.3},'features':['a','b'],'targets':['y','z'],"
     "'halflife':100}"},
    {"ftrl", "Ftrl", "ftrl",
     "{'name':'s','model':{'type':'ftrl','loss':'squared'},'features':['a','b'],'targets':['y','z'],"
     "'halflife':100}",
     true},
    {"ew_cov", "EwCov", "ew_cov",
     "{'name':'s','model':{'type':'ew_cov','stats':['mean','cov']},'features':['a','b'],'halflife':9}"},
    {"sgd", "Sgd", "sgd",
     "{'name':'s','model':{'type':'sgd','scale_features':true,'coef_sum':1},'features':['a','b'],"
     "'targets':['y','z'],'halflife':100}",
     true},
    {"pa", "Pa", "pa",
     "{'name':'s','model':{'type':'pa','coef_min':0},'features':['a','b'],'targets':['y','z'],'halflife':100}",
     true},
    {"holt", "Holt", "holt",
     "{'name':'s','model':{'type':'holt'},'features':[],'targets':['y','z'],'halflife':10}", true},
    {"rls", "Rls", "rls",
     "{'name':'s','model':{'type':'rls'},'features':['a','b'],'targets':['y','z'],'halflife':100}", true},
    {"kmeans", "KMeans", "kmeans",
     "{'name':'s','model':{'type':'kmeans','k':2,'warm_rows':5},'features':['a','b'],'halflife':9}"},
    {"micro", "Micro", "micro",
     "{'name':'s','model':{'type':'micro','eps':0.5,'beta_mu':1},'features':['a','b'],'halflife':9}"},
    {"ew_class", "EwClass", "ew_class",
     "{'name':'s','model':{'type':'ew_class','classes':['p','q'],'precision_prior':1,'window':5},"
     "'features':['a','b'],'targets':['c'],'halflife':9}",
     true},
    {"seqtest", "SeqTest", "seqtest",
     "{'name':'s','model':{'type':'seqtest'},'features':[],'targets':['y','z']}"},
    {"marginal", "Marginal", "marginal",
     "{'name':'s','model':{'type':'marginal','lags':[1]},'features':['a','b'],'targets':['c'],'halflife':9}"},
    {"deco", "Deco", "deco",
     "{'name':'s','model':{'type':'deco'},'features':['a','b'],'halflife':9}", true},
    {"rcov", "Rcov", "rcov",
     "{'name':'s','model':{'type':'rcov','bandwidth':3},'features':['a','b'],'group':'g',"
     "'group_close':'monotone'}"},
    {"hmm", "Hmm", "hmm",
     "{'name':'s','model':{'type':'hmm','k':2,'warm_rows':5,'precision_prior':1},'features':['a','b'],"
     "'halflife':9}",
     true},
    {"corrchange", "CorrChange", "corrchange",
     "{'name':'s','model':{'type':'corrchange','span_rows':8},'features':['a','b']}"},
    {"bocpd", "Bocpd", "bocpd",
     "{'name':'s','model':{'type':'bocpd'},'features':['a','b']}"},
};

// The place of a spec word's row, or the table's length.
constexpr std::size_t kind_row_index(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kKindRows); ++i)
    if (kKindRows[i].word == word) return i;
  return std::size(kKindRows);
}
// The row of a spec word, or nullptr.
constexpr const KindRow* kind_row(std::string_view word) {
  const std::size_t i = kind_row_index(word);
  return i < std::size(kKindRows) ? &kKindRows[i] : nullptr;
}

// ---- completeness ----------------------------------------------------------------

// A kind's text as a template argument, so that a failed check names it.
template <std::size_t N>
struct KindText {
  char text[N];
  constexpr KindText() : text{} {}
  constexpr KindText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// Every spec kind has its row, naming its options record: a kind without one
// stops the build here, in one worded line naming it. Rows are found by their
// text, not by address: a sanitized build does not compare addresses in
// constant expressions.
constexpr bool has_kind_row(std::string_view word) { return kind_row_index(word) < std::size(kKindRows); }
constexpr bool row_names_record(std::string_view word, std::string_view record) {
  const std::size_t at = kind_row_index(word);
  return at == std::size(kKindRows) || kKindRows[at].record == record;
}
#define KESTRUNE_TEST_KIND_ROW_(word, Name, ...)                                                      \
  static_assert(has_kind_row(#word), #word ": this spec kind has no row in the tests' kind table "    \
                                           "(tests/support/kind_table.h): add its row, in the spec " \
                                           "list's order");                                          \
  static_assert(row_names_record(#word, #Name),                                                     \
                #word ": this spec kind's row in tests/support/kind_table.h names another options "  \
                "record");
KESTRUNE_MODEL_KINDS(KESTRUNE_TEST_KIND_ROW_)
#undef KESTRUNE_TEST_KIND_ROW_

// The spec words in the spec list's order.
#define KESTRUNE_TEST_KIND_WORD_(word, Name, ...) std::string_view{#word},
inline constexpr std::string_view kSpecWords[] = {KESTRUNE_MODEL_KINDS(KESTRUNE_TEST_KIND_WORD_)};
#undef KESTRUNE_TEST_KIND_WORD_

constexpr bool rows_follow_the_spec_list() {
  if (std::size(kKindRows) != std::size(kSpecWords)) return false;
  for (std::size_t i = 0; i < std::size(kKindRows); ++i)
    if (kKindRows[i].word != kSpecWords[i]) return false;
  return true;
}
// Checked once every kind has its row (a missing one is named above alone).
constexpr bool every_kind_has_a_row() {
  for (std::string_view word : kSpecWords)
    if (!has_kind_row(word)) return false;
  return true;
}
static_assert(!every_kind_has_a_row() || std::size(kKindRows) == spec::kModelKindCount,
              "tests/support/kind_table.h holds exactly one row per spec kind (spec::kModelKindCount)");
static_assert(!every_kind_has_a_row() || rows_follow_the_spec_list(),
              "the rows of tests/support/kind_table.h follow the spec list's order (KESTRUNE_MODEL_KINDS)");

// A test's own rows for every kind (option tables and the like), one per
// row of kKindRows and in its order: the build fails when the count differs.
// Each row's kind is the table's at the same index.
template <class Row, std::size_t N>
std::array<Row, spec::kModelKindCount> one_row_per_kind(Row (&&rows)[N]) {
  static_assert(N == spec::kModelKindCount,
                "a test's per-kind rows need one row per spec kind, in the order of tests/support/kind_table.h");
  if constexpr (N == spec::kModelKindCount) {
    return std::to_array(std::move(rows));
  } else {
    return {};  // never run: the check above stops the build, and nothing else fails after it
  }
}

// The spec words as a reader's "expected ..." list.
inline std::string expected_spec_words() {
  std::array<std::string_view, std::size(kKindRows)> words;
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = kKindRows[i].word;
  return codec::expected_names(words);
}

}  // namespace kestrune::testing
