// Size bounds of specs: saturating products, the refusal text naming the
// size that asks, and the bound checked before anything is sized by it.
#include "spec/check/size_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "spec/layout/output_index.h"
#include "spec/check/spec_check.h"
#include "spec_json.h"
#include "spec_road_support.h"

namespace kestrune::spec {
namespace {

// The refusal's text; empty when the check passes.
std::string refusal_of(const Status& st) { return st.ok() ? std::string() : st.error().message; }

// Passed as the bound in place of the machine's real memory, so a verdict and the "(1.0 GiB)" in
// its text do not depend on where the tests run.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(SizeBounds, SaturatingArithmetic) {
  EXPECT_EQ(saturating_mul(3, 4), 12u);
  // 2^32 times 2^32 is 2^64, one past the largest value; plain 64-bit multiplication would give 0
  // and make a huge size look free.
  EXPECT_EQ(saturating_mul(1ull << 32, 1ull << 32), UINT64_MAX);
  EXPECT_EQ(saturating_mul(UINT64_MAX, 0), 0u);
  // The sum reaches the maximum exactly, without overflow; the next line is the first sum that
  // would wrap, to 0.
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX, 1), UINT64_MAX);
  // 3 * kGiB is computed before the halving, so the integer division loses nothing and the half
  // shows up as the decimal.
  EXPECT_EQ(format_gib(3 * kGiB / 2), "1.5 GiB");
  // The amount differs between machines, so only a nonzero answer can be asked for.
  EXPECT_GT(machine_memory_bytes(), 0u);
}

struct Case {
  const char* what;
  std::string json;
  std::string refusal;  // "" when the spec fits in 1 GiB
};

TEST(SizeBounds, RefusalNamesTheSizeThatAsks) {
  // Follows "needs" in each refusal, hence the leading space; the 1.0 GiB in it is the kGiB bound
  // passed to the check.
  const std::string tail = " more memory than this machine has (1.0 GiB); use smaller sizes";
  // In the first row k is 2^63, so 2k + 2 in plain 64-bit arithmetic would wrap to 2 and pass as
  // tiny. The marginal row asks for 1000000000 bins, fewer than the 1073741824 bytes of the bound,
  // so it is refused only if a bin counts for more than one byte.
  const Case cases[] = {
      {"hmm k past 2^63 (2k + 2 wraps)",
       "{'name':'m','model':{'type':'hmm','k':9223372036854775808,'precision_prior':1},'features':['x'],'halflife':10}",
       "spec \"m\": hmm k = 9223372036854775808 needs" + tail},
      {"hmm k = 2^32 - 1",
       "{'name':'m','model':{'type':'hmm','k':4294967295,'precision_prior':1},'features':['x'],'halflife':10}",
       "spec \"m\": hmm k = 4294967295 needs" + tail},
      {"kmeans coefficient table",
       "{'name':'m','model':{'type':'kmeans','k':2147483648},'features':['a'],'halflife':10}",
       "spec \"m\": kmeans k = 2147483648 needs" + tail},
      {"small kmeans", "{'name':'m','model':{'type':'kmeans','k':3},'features':['a'],'halflife':10}", ""},
      {"bocpd ring", "{'name':'m','model':{'type':'bocpd','max_run':4000000000},'features':['a'],'halflife':10}",
       "spec \"m\": bocpd max_run = 4000000000 needs" + tail},
      {"marginal bins", "{'name':'m','model':{'type':'marginal','bins':1000000000},'targets':['y'],'features':['a'],'halflife':10}",
       "spec \"m\": marginal bins = 1000000000 needs" + tail},
      {"ew_cov lag ring", "{'name':'m','model':{'type':'ew_cov','stats':['lagcorr'],'lags':[1,10000000000]},'features':['a'],'halflife':10}",
       "spec \"m\": ew_cov lags up to 10000000000 needs" + tail},
      {"residual autocorrelation ring",
       "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':10,'resid_autocorr_lag':100000000000}",
       "spec \"m\": resid_autocorr_lag = 100000000000 needs" + tail},
      {"small ew_ridge", "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':10}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Spec s = filled_spec(c.json);
    // A passing check becomes the empty string, so one comparison serves both the rows that fit
    // and the refused ones.
    EXPECT_EQ(refusal_of(check_spec_size(s, kGiB)), c.refusal);
  }
}

// features × targets × instances: the product, not any one list, passes the bound.
TEST(SizeBounds, ProductOfListsIsBounded) {
  // Builds 'f0' to 'f299' and the ridges 1 to 300; counting ridges from i + 1 keeps zero out of
  // the list.
  std::string features, ridges;
  for (int i = 0; i < 300; ++i) features += (i ? ",'f" : "'f") + std::to_string(i) + "'";
  for (int i = 0; i < 300; ++i) ridges += (i ? "," : "") + std::to_string(i + 1);
  const Spec s = filled_spec("{'name':'m','model':{'type':'ew_ridge','ridge':[" + ridges +
                             "]},'targets':['y','z'],'features':[" + features + "],'halflife':[1,2,3]}");
  // No list is longer than 300, yet 300 × 2 × 300 × 3 makes 540000 combinations. The text must
  // name all four factors, since no single one is to blame.
  EXPECT_EQ(refusal_of(check_spec_size(s, kGiB)),
            "spec \"m\": 300 features \u00d7 2 targets \u00d7 300 model instances \u00d7 3 decay "
            "instances need more memory than this machine has (1.0 GiB); use smaller sizes");
  // The same spec passes under a larger bound, which shows that the refusal comes from the memory
  // estimate and not from a fixed cap on list lengths.
  EXPECT_TRUE(check_spec_size(s, 64 * kGiB).ok());
}

// The spec check refuses before the layout is built, so the check itself
// stays small whatever k is.
TEST(SizeBounds, CheckRefusesBeforeLayout) {
  const Spec s = filled_spec(
      "{'name':'m','model':{'type':'hmm','k':9223372036854775808,'precision_prior':1},'features':['x'],'halflife':10}");
  const Status m = check_spec(s, testing::no_options_read);
  ASSERT_FALSE(m.ok());
  // No bound is passed to check_spec here, so the comparison stops at the opening parenthesis,
  // before the figure that varies by machine.
  EXPECT_NE(m.error().message.find("hmm k = 9223372036854775808 needs more memory than this machine has ("), std::string::npos);
}

}  // namespace
}  // namespace kestrune::spec
