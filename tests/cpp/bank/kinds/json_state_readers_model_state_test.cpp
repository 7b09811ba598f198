// The JSON export's saved model read back: the model as a one-entry object,
// and every saved model record's key table (which fields an object may leave
// out, where an array may end) and field values, with the exact messages and
// the places they point at.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bank/kinds/model_state_record.h"
#include "bank/stream/build_models.h"
#include "codec/json_reader.h"
#include "codec/json_stream_reader.h"
#include "json_key_tables.h"
#include "learned_model.h"
#include "spec_json.h"

namespace kestrune::bank {
namespace {

using namespace json_key_tables;

// ---- the saved model's one-entry object ---------------------------------------------

// A learned model of each kind, as the export writes its state.
const std::map<std::string, std::string, std::less<>> kSpecs = {
    {"EwRidge", "{'type':'ew_ridge','window':15,'window_every':2}"},
    {"Rls", "{'type':'rls'}"},
    {"Lasso", "{'type':'lasso','lasso_path':[0.1,0.01]}"},
    {"Kalman", "{'type':'kalman','coef_halflife':10}"},
    {"Robust", "{'type':'huber'}"},
    {"Ftrl", "{'type':'ftrl','loss':'squared'}"},
    {"EwCovModel", "{'type':'ew_cov','stats':['mean','cov','mahal','lagcorr'],'lags':[1],'precision_prior':1,'pca':1}"},
    {"Sgd", "{'type':'sgd'}"},
    {"Pa", "{'type':'pa'}"},
    {"Holt", "{'type':'holt'}"},
    {"KMeans", "{'type':'kmeans','k':2,'warm_rows':5}"},
    {"Micro", "{'type':'micro','eps':0.5}"},
    {"EwClass", "{'type':'ew_class','classes':['p','q'],'precision_prior':1}"},
    {"SeqTest", "{'type':'seqtest'}"},
    {"Marginal", "{'type':'marginal','lags':[1],'bins':3,'bin_warm_rows':5}"},
    {"Deco", "{'type':'deco'}"},
    {"Rcov", "{'type':'rcov','bandwidth':3}"},
    {"Hmm", "{'type':'hmm','k':2,'warm_rows':5,'precision_prior':1}"},
    {"CorrChange", "{'type':'corrchange','span_rows':8}"},
    {"Bocpd", "{'type':'bocpd','max_run':3}"},
};

// The saved state of a model of the kind saved under `variant`, as JSON.
std::string learned_state_json(std::string_view variant) {
  // kSpecs is declared with std::less<>, so a string_view can be looked up here without building a
  // std::string for the key.
  const auto it = kSpecs.find(variant);
  if (it == kSpecs.end()) {
    // The failure is recorded before the abort so the output names the variant that has no row.
    // The function cannot go on, because it would dereference the end iterator just below.
    ADD_FAILURE() << variant << ": a saved variant needs a spec row here";
    std::abort();
  }
  const std::string& model = it->second;
  // Two kinds need a different frame: EwClass gets the single target column c, since its classes p
  // and q are labels rather than numbers, and SeqTest gets an empty feature list. The other kinds
  // share features a and b and targets y and z, so their per-target state holds two entries. The
  // value cases further down rely on that count.
  const bool classes = variant == "EwClass";
  const bool no_features = variant == "SeqTest";
  const std::string spec = "{'name':'s','model':" + model + ",'features':" + (no_features ? "[]" : "['a','b']") +
                           ",'targets':" + (classes ? "['c']" : "['y','z']") + ",'halflife':20}";
  const stream::LiveModel m = testing::learned_from(variant, spec);
  return state_json(m.to_state());
}


TEST(JsonStateReaders, ModelStateFrame) {
  // Columns are counted from the end of the fixed head, so at(h + n) is the nth character of the
  // model text. In {"Rls":null} the brace, the quoted key, the colon and null take 1 + 5 + 1 + 4
  // characters, which gives h + 11, the last letter of null. Changing the head therefore leaves
  // these numbers valid, while changing a case's text does not.
  const std::size_t h = kStateHead.size();
  // The list of expected names is built from the same array that names the variants, so adding a
  // variant changes the wanted message along with it.
  const std::string variants = codec::expected_names(kinds::kModelStateNames);
  // Each pair holds the text put in the model's place and the message wanted for it. Entries
  // without at(...) fix only the wording, not a column.
  const std::pair<std::string, std::string> cases[] = {
      // A bare name carries no record; the enclosing record places it where it ends.
      {R"("Rls")", "invalid type: unit variant, expected newtype variant" + at(h + 6)},
      {R"("rls")", "unknown variant `rls`, expected " + variants + at(h + 5)},
      {R"({"rls":{}})", "unknown variant `rls`, expected " + variants + at(h + 6)},
      {R"({"2":{}})", "unknown variant `2`, expected " + variants + at(h + 4)},
      {"{}", "expected value"},
      {"{ }", "expected value"},
      {R"({"Rls" {}})", "expected `:`"},
      {R"({5:{}})", "key must be a string"},
      {"5", "expected value"},
      {"[]", "expected value"},
      {"null", "expected value"},
      {R"({"Rls":null})", "invalid type: null, expected struct Rls" + at(h + 11)},
      {R"({"Kalman":5})", "invalid type: integer `5`, expected struct KalmanV3" + at(h + 11)},
      {R"({"Sgd":"x"})", R"(invalid type: string "x", expected struct SgdV3)" + at(h + 10)},
      {R"({"EwCov":null})", "invalid type: null, expected struct EwCov" + at(h + 13)},
      {R"({"Rls":[]})", "invalid length 0, expected struct Rls with 7 elements" + at(h + 9)},
      {R"({"Rls":[] })", "invalid length 0, expected struct Rls with 7 elements" + at(h + 9)},
      // The duplicate is found at the key, before its (malformed) value.
      {R"({"Rls":{"w_sum":1,"w_sum":[}})", "duplicate field `w_sum`" + at(h + 25)},
  };
  for (const auto& [model, want] : cases) {
    SCOPED_TRACE(model);
    // The text got is streamed into the failure as well, because the bare check would not show how
    // the message differs.
    const std::string got = state_outcome(model);
    EXPECT_TRUE(same_message(got, want)) << got;
  }
  // Missing fields are settled at the record's closing brace, the first in
  // declaration order named, whatever the keys present.
  for (const std::string model : {R"({"Rls":{"w_sum":1,"seen":true}})", R"({"Rls":{"seen":true,"w_sum":1}})",
                                  R"({"Rls":{"w_sum":1,"Seen":true,"zz":[[{"a":[]}]],"r":[]}})"}) {
    // Each text ends in two braces, the record's and then the model object's, so size() - 1 is the
    // column of the record's brace. The first text is 31 characters long and the error sits at h +
    // 30. In the third, the unknown key zz and the wrongly cased Seen are passed over without an
    // error of their own, and cfg is still the field named.
    EXPECT_EQ(state_outcome(model), "missing field `cfg`" + at(h + model.size() - 1)) << model;
  }
  // The text ending inside the object.
  EXPECT_EQ(codec::record_from_json<kinds::State>(kStateHead + R"({"Rls":)").error().message,
            "EOF while parsing a value" + at(h + 7));
  // Here the text stops right after the key, before any colon. Only the start of the message is
  // compared, so the column is left open.
  EXPECT_TRUE(codec::record_from_json<kinds::State>(kStateHead + R"({"Rls")").error().message.starts_with(
      "EOF while parsing an object"));

  // One record, in object and array form, and a second entry after it.
  const std::string rls = learned_state_json("Rls");
  // The parsed tree must outlive rec, which is a reference into it.
  json::Value v = json::Reader(rls).parse_value();
  // The state's second entry is its model. That model is an object with one entry, keyed by the
  // variant, and the entry's value is the record itself.
  const json::Value& rec = v.entries.at(1).second.entries.at(0).second;
  std::string array = "[";
  // The array form is positional: the values are joined in the order the export wrote them and the
  // keys are dropped. The size is 1 while only the opening bracket is there, so the first value
  // gets no comma before it.
  for (const auto& [k, value] : rec.entries) array += (array.size() > 1 ? "," : "") + codec::json_text_of(value);
  array += "]";
  const std::string object = codec::json_text_of(rec);
  // The two closing braces end the model's object and then the state's, which kStateHead leaves
  // open.
  Result<kinds::State> a = codec::record_from_json<kinds::State>(kStateHead + R"({"Rls":)" + object + "}}");
  Result<kinds::State> b = codec::record_from_json<kinds::State>(kStateHead + R"({"Rls":)" + array + "}}");
  // These are fatal checks because the lines below dereference both results.
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  // The position is a literal, so putting another saved variant ahead of Rls, or moving Rls, makes
  // this line fail.
  EXPECT_EQ(a->model.index(), 2U);
  // Writing both reads out again and comparing the bytes covers the whole state at once, so a
  // value that landed in the wrong field of the array form would show.
  EXPECT_EQ(*state_msgpack(*a), *state_msgpack(*b));
  EXPECT_TRUE(same_message(state_outcome(R"({"Rls":)" + object + R"(,"Pa":{}})"), "expected value"));

  // The nesting budget: the state's object, the model's object and the
  // record's bracket each take a level.
  for (int open : {124, 125, 126}) {
    // With 124 levels already open, the state, the model and the record bring the depth to 127,
    // which is allowed. With 125 the record's bracket would be level 128 and is refused; with 126
    // it is already the model's object.
    SCOPED_TRACE(open);
    // The leading brackets are never closed. That does not matter, because the read is expected to
    // throw before it gets past the record.
    const std::string text = std::string(static_cast<std::size_t>(open), '[') + kStateHead + R"({"Rls":[]}})";
    JsonStreamReader r(text);
    // The outer brackets are entered by hand, so read_record starts at the state's own object with
    // that many levels already spent.
    for (int i = 0; i < open; ++i) r.reader().open_container();
    try {
      (void)codec::read_record<kinds::State>(r);
      // Even the depth that fits must throw, since an empty array is too short for Rls. Reaching
      // this line is a failure for all three depths.
      ADD_FAILURE() << "read";
    } catch (const ReadError& e) {
      EXPECT_EQ(e.message,
                open == 124 ? "invalid length 0, expected struct Rls with 7 elements" : "recursion limit exceeded");
    }
  }
}


// The first string is the struct name that messages use and the second is the key in the model's
// object; they differ for KalmanV3 and SgdV3. Keys stand in declaration order, which decides the
// first missing field to be named and the positions in array form. R marks a key that must be
// present, such as cfg in Rls. Where all keys share a letter, all() applies it to the whole list.
const KeyTable kModelTables[] = {
    {"EwRidge", "EwRidge",
     "cfg R,acc R,wsig R,sig2 R,beta N,slow D,clock_since_solve R,rows_since_solve R,weight_since_solve D,"
     "solve_failures R,ready D,keep_factor D,win D"},
    {"Rls", "Rls", "cfg R,r R,u R,beta R,w_sum R,w_target D,seen R"},
    {"Lasso", "Lasso",
     "cfg R,acc R,beta N,sel_err R,sel_w R,sel_idx R,clock_since_solve R,rows_since_solve R,weight_since_solve D,"
     "solve_failures R,win D"},
    {"KalmanV3", "Kalman", all("R", "cfg stats beta p sig2 wsig wj")},
    {"Robust", "Robust",
     "cfg R,cov R,wj R,wobs R,cross R,ybar R,sig2 R,wsig R,w_raw R,beta N,clock_since_solve R,rows_since_solve R,"
     "weight_since_solve D,solve_failures R,ybar_lo D"},
    {"EwCovModel", "EwCovModel", "cfg R,cov R,mahal_q D,pca D,since_pca D,lag D,win D"},
    {"Ftrl", "Ftrl", "cfg R,n R,zz R,prox D,w_sum R,w_target D,scale D,w_taught D,pending D"},
    {"SgdV3", "Sgd", "cfg R,scaler D,beta R,g2 R,w_sum R,w_target D"},
    {"Pa", "Pa", "cfg R,beta R,w_sum R,w_target D"},
    {"Holt", "Holt", "cfg R,level R,trend R,seen R,w_sum R,since D,w_level D,w_trend D"},
    {"EwClass", "EwClass", "cfg R,classes R,n_eff R,solve_failures R,win D"},
    {"Micro", "Micro", all("R", "cfg moments mw eps2 mc next_id since n_clusters link2 n_evicted n_pruned")},
    {"KMeans", "KMeans",
     all("R", "cfg moments mw clusters rows batch buf buf_w far far_rows far_factor r2_typical far_cut window_w "
              "since since_sm n_merges n_dead")},
    {"SeqTest", "SeqTest", all("R", "cfg n_pos n_neg log_e_pos log_e_neg w_sum")},
    {"Bocpd", "Bocpd", "cfg R,runs R,logjoint R,n_eff R,solve_failures D=0"},
    {"Hmm", "Hmm", all("R", "cfg states p a n_eff buffer seeded solve_failures")},
    {"Deco", "Deco", "cfg R,diag R,blocks R,rho R,rho_bar R,rho_w R,rho_bar_lo D"},
    {"Rcov", "Rcov", all("R", "cfg n w_sum raw head tail fin gamma emitted pre_ring pre_sum pre_count dense sparse")},
    {"CorrChange", "CorrChange",
     "cfg R,ring R,diag R,n_eff R,since_flag N,perm_crit N,since_perm R,rng R,monitoring D"},
    {"Marginal", "Marginal",
     all("R", "cfg w_sum wt qt my syy mx sxx sxy") + "," + all("D", "lag bins mx_lo my_lo x_runs y_runs rows_t win")},
};


// Gives the fields of a real record for the variant, in the order the export writes them, by
// learning a model and parsing its saved state. The checks then alter one field of a record that
// is otherwise valid, so an error can be traced to that field. Each call learns the model again.
Entries sample_of(std::string_view variant) {
  const std::string text = learned_state_json(variant);
  json::Value v = json::Reader(text).parse_value();
  return v.entries.at(1).second.entries.at(0).second.entries;
}

// This stops the build when a live kind is added without a row. It compares counts only; a
// misspelt or repeated variant is caught by the comparison of names in the test below.
static_assert(std::size(kModelTables) == kinds::kLiveKindCount,
              "every live kind's saved record needs its key table in kModelTables");

TEST(JsonStateReaders, ModelRecordKeyTables) {
  // One table per saved variant of a live kind (the bare accumulator's is
  // read with the kernels).
  std::vector<std::string_view> names(kinds::kModelStateNames.begin() + 1, kinds::kModelStateNames.end());
  // Both lists are sorted before they are compared, so rows may stand in any order, while a
  // repeated or misspelt variant still makes the lists differ.
  std::vector<std::string_view> tabled;
  for (const KeyTable& t : kModelTables) tabled.push_back(t.variant);
  std::sort(names.begin(), names.end());
  std::sort(tabled.begin(), tabled.end());
  EXPECT_EQ(tabled, names);
  // Every table is checked against a record its own kind produced, so a row has to agree with what
  // the export writes and not only with the reader.
  for (const KeyTable& t : kModelTables) check_key_table(t, sample_of(t.variant), Reader{t.variant});
}


// Finds the row by the model object's key, not by the struct name: "Kalman" matches and "KalmanV3"
// does not. An unknown name aborts, so the keys used in the cases below must be variants from the
// table.
const KeyTable& table_of(std::string_view variant) {
  for (const KeyTable& t : kModelTables) {
    if (t.variant == variant) return t;
  }
  std::abort();
}

TEST(JsonStateReaders, ModelFieldValues) {
  // The column stays a placeholder in these endings, because it depends on where the field falls
  // within the sample record.
  const std::string f64 = "expected f64 at line 1 column {end}";
  const std::string usize = "expected usize at line 1 column {end}";
  const std::string u64 = "expected u64 at line 1 column {end}";
  // Deco's rho_w takes either a bare number or a list, and 0.25 reads as [0.25]. When neither form
  // fits, the message says only that no variant matched and does not point at the offending
  // element.
  const std::string weights = "data did not match any variant of untagged enum Weights";
  // Each row names a field, the JSON put in its place and the outcome. An outcome starting with
  // "=" is the value as exported again, anything else is the error: 3 for w_sum in Rls comes back
  // as 3.0. Infinity written as text is accepted per field: far_cut in KMeans keeps "inf", while
  // far_factor refuses it. Shape errors such as Kalman's appear only once the fields themselves
  // have been read.
  const std::map<std::string, std::vector<FieldCase>> cases = {
      {"EwRidge",
       {{"rows_since_solve", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column {end}"},
        {"solve_failures", "-1", "invalid value: integer `-1`, " + u64},
        {"clock_since_solve", "null", "invalid type: null, " + f64},
        {"keep_factor", "1", "invalid type: integer `1`, expected a boolean at line 1 column {end}"},
        {"beta", "null", "=null"},
        // A coefficient outside the slot's feature set is NaN, written null.
        {"beta", "[[1,null],[]]", "=[[1.0,null],[]]"},
        {"beta", R"([["nan"]])", R"(invalid type: string "nan", expected f64)"},
        {"slow", "null", "=null"},
        {"win", "null", "="}}},
      {"Rls",
       {{"w_sum", "3", "=3.0"},
        {"w_sum", R"("inf")", R"(invalid type: string "inf", )" + f64},
        {"u", "[[1,2],[3]]", "=[[1.0,2.0],[3.0]]"},
        {"r", "[[1]]", "invalid type: sequence, expected f64"},
        {"w_target", "null", "invalid type: null, expected a sequence at line 1 column {end}"}}},
      {"Lasso",
       {{"sel_w", "[1,null]", "invalid type: null, expected f64"},
        {"sel_idx", "[1.5]", "invalid type: floating point `1.5`, expected usize"},
        // A target without weight in its window has NaN coefficients.
        {"beta", "[[[null,2]],[]]", "=[[[null,2.0]],[]]"},
        {"beta", "[[null]]", "invalid type: null, expected a sequence"}}},
      {"Kalman",
       {{"p", "[]", "kalman: state has the wrong shape"},
        {"sig2", "[1]", "kalman: state has the wrong shape"},
        {"stats", R"({"k":3,"w_sum":1,"m":[0,0,0],"c":[1,1,1],"zz":1})",
         "unknown field `zz`, expected one of `k`, `w_sum`, `m`, `c`, `m_lo`"},
        {"stats", R"({"k":3,"w_sum":1,"m":[0,0],"c":[1,1,1]})",
         "EwDiag: state has the wrong shape (k = 3, 2 means, 3 variances)"}}},
      {"Robust", {{"w_raw", "null", "invalid type: null, " + f64}}},
      {"EwCovModel",
       {{"since_pca", "-1", "invalid value: integer `-1`, " + usize},
        {"since_pca", "1.5", "invalid type: floating point `1.5`, " + usize}}},
      {"Ftrl", {{"w_sum", "null", "invalid type: null, " + f64}}},
      {"Sgd",
       {{"g2", "[[0,0,0]]", "sgd: the state's AdaGrad sums do not match its cfg's schedule"},
        {"w_target", "[1.0]", "sgd: the state's target weights have the wrong shape"},
        {"scaler", "null", "=null"},
        {"scaler", R"({"k":3,"w_sum":1,"m":[0,0,0],"c":[1,1,1]})",
         "sgd: the state's scaler does not match its cfg's scale_features"},
        {"cfg", "null", "invalid type: null, expected struct SgdCfg at line 1 column {end}"}}},
      {"Pa",
       {{"w_target", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
        {"cfg", "null", "invalid type: null, expected struct PaCfg at line 1 column {end}"},
        {"w_sum", R"("inf")", R"(invalid type: string "inf", )" + f64}}},
      {"EwClass",
       {{"classes", "null", "invalid type: null, expected a sequence at line 1 column {end}"},
        {"solve_failures", "2.0", "invalid type: floating point `2.0`, " + u64},
        {"win", "null", "="}}},
      {"KMeans",
       {{"far_cut", R"("inf")", R"(="inf")"},
        {"far_cut", R"("-inf")", R"(="-inf")"},
        {"far_cut", R"("nan")", R"(="nan")"},
        {"far_factor", R"("inf")", R"(invalid type: string "inf", )" + f64},
        {"far_factor", "null", "invalid type: null, " + f64},
        {"since", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column {end}"},
        {"rows", "[1,2.5]", "invalid type: floating point `2.5`, expected u64"},
        {"buf", "[[1,2],[]]", "=[[1.0,2.0],[]]"}}},
      {"Micro",
       {{"next_id", "-1", "invalid value: integer `-1`, " + u64},
        {"n_clusters", "2.5", "invalid type: floating point `2.5`, " + usize},
        {"eps2", "3", "=3.0"}}},
      {"Bocpd",
       {{"solve_failures", "-3", "invalid value: integer `-3`, " + u64},
        {"solve_failures", "null", "invalid type: null, " + u64},
        {"logjoint", R"(["nan"])", R"(invalid type: string "nan", expected f64)"}}},
      {"Hmm",
       {{"seeded", "1", "invalid type: integer `1`, expected a boolean at line 1 column {end}"},
        {"seeded", "null", "invalid type: null, expected a boolean at line 1 column {end}"},
        {"p", "[1,2]", "=[1.0,2.0]"}}},
      {"Deco",
       {{"rho_w", "0.25", "=[0.25]"},
        {"rho_w", "3", "=[3.0]"},
        {"rho_w", "[]", "=[]"},
        {"rho_w", "null", weights},
        {"rho_w", R"("inf")", weights},
        {"rho_w", "[1,null]", weights},
        {"rho_w", "[[1]]", weights},
        {"rho_w", "[1,]", "trailing comma"},
        {"rho_bar_lo", "null", "invalid type: null, expected a sequence at line 1 column {end}"}}},
      {"Rcov",
       {{"n", "-1", "invalid value: integer `-1`, " + u64},
        {"n", "2.0", "invalid type: floating point `2.0`, " + u64},
        {"w_sum", "null", "invalid type: null, " + f64}}},
      {"CorrChange",
       {{"rng", "18446744073709551615", "=18446744073709551615"},
        {"rng", "[5]", "invalid type: sequence, expected u64"},
        {"since_perm", "-2", "invalid value: integer `-2`, " + usize},
        {"since_flag", "null", "=null"},
        {"perm_crit", "null", "=null"},
        {"monitoring", "null", "=null"}}},
      {"Marginal",
       {{"x_runs", "null", "invalid type: null, expected struct Runs at line 1 column {end}"},
        {"rows_t", "[-1]", "invalid value: integer `-1`, expected u64"},
        {"rows_t", "[1.5]", "invalid type: floating point `1.5`, expected u64"},
        {"w_sum", R"("inf")", R"(invalid type: string "inf", )" + f64},
        {"lag", "null", "=null"}}},
  };
  for (const auto& [variant, rows] : cases) {
    SCOPED_TRACE(variant);
    const KeyTable& t = table_of(variant);
    const Reader read{variant};
    // The callback turns an altered record back into exported JSON, wrapped in the same head and
    // closing braces as above. It dereferences the result without a check, so it may be called
    // only for a record that reads successfully.
    check_fields(parse_keys(t.keys), sample_of(variant), read.offset(), rows, read, [&](const std::string& rec) {
      return state_json(*codec::record_from_json<kinds::State>(kStateHead + "{\"" + variant + "\":" + rec + "}}"));
    });
  }
  // A conversion's refusal is placed where the enclosing State ends, past
  // the model's object.
  const std::pair<std::string, std::string> refused[] = {
      {"Sgd", "sgd: the state's target weights have the wrong shape"},
      {"Kalman", "kalman: state has the wrong shape"}};
  // Both fields get a list with one number. It is a valid list, so the field itself reads, and the
  // refusal comes from the later shape check against a sample learned with two targets.
  for (const auto& [variant, message] : refused) {
    const std::string key = variant == "Sgd" ? "w_target" : "wj";
    const std::string model = "{\"" + variant + "\":" +
                              object_with(sample_of(variant), parse_keys(table_of(variant).keys), key, "[1]") + "}";
    // The column is that of the last character of the model's object, its own closing brace. A
    // missing field is reported one column earlier, at the record's brace, because it is found
    // while the record is still being read.
    EXPECT_EQ(state_outcome(model), message + at(kStateHead.size() + model.size()));
  }
  // A duplicate after a null counts; an escaped key is its field.
  const std::string twice = R"({"CorrChange":{"since_flag":null,"since_flag")";
  // The column is the closing quote of the second key, so the text may break off after the value.
  // The reader has to remember that the key was seen: a null leaves since_flag without a value,
  // and testing for a value alone would let the second key through.
  EXPECT_EQ(state_outcome(twice + ":1"), "duplicate field `since_flag`" + at(kStateHead.size() + twice.size()));
  const std::string pa = object_of(sample_of("Pa"), parse_keys(table_of("Pa").keys), "w_sum", R"("w\u005fsum":2)");
  EXPECT_EQ(state_outcome(R"({"Pa":)" + pa + "}"), "");
}

}  // namespace
}  // namespace kestrune::bank
