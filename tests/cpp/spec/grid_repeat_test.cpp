// The checks that refuse a halflife or ridge value given twice: which value
// they name, and that values chosen to share one bucket of an identity-hashed
// table cost them no more than ordinary ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "result_support.h"
#include "spec/check/spec_check.h"
#include "spec/clock/decay_grid.h"
#include "spec/spec.h"
#include "spec_json.h"
#include "spec_road_support.h"

namespace kestrune::spec {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The check's message, or "" when the spec passes.
std::string check(const std::string& text) {
  return testing::failure(check_spec(filled_spec(text), testing::no_options_read)).value_or("");
}

// A JSON list of the values, each in its shortest round-trip digits.
std::string list(const std::vector<double>& values) {
  std::string out = "[";
  for (double v : values) out += (out.size() > 1 ? "," : "") + fmt::format("{}", v);
  return out + "]";
}

std::string halflife_spec(const std::string& values, const std::string& extra = "") {
  return "{'name':'m','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],'halflife':" + values + extra +
         "}";
}
std::string ridge_spec(const std::string& values) {
  return "{'name':'m','model':{'type':'ew_ridge','ridge':" + values +
         "},'targets':['y'],'features':['a'],'halflife':10}";
}
std::string halflife_repeat(const std::string& written) {
  return "spec \"m\": halflife lists " + written +
         " more than once; each value is one model instance and the two would be the same model";
}
std::string ridge_repeat(const std::string& written) {
  return "spec \"m\": ridge lists " + written +
         " more than once; each value is one grid slot and the two would produce the same field names";
}
// 0 and -0 are named apart (__r0, __r-0): the reason is the model.
std::string ridge_zeros(const std::string& written) {
  return "spec \"m\": ridge lists " + written +
         " more than once; each value is one grid slot and the two would be the same model";
}

// `n` distinct doubles from 1.0 up whose bits are multiples of the bucket
// count an identity-hashed set of `n` values ends with: all in its bucket 0.
std::vector<double> one_bucket_values(std::size_t n) {
  std::unordered_set<std::uint64_t> identity;
  for (std::uint64_t i = 0; i < n; ++i) identity.insert(i);
  const std::uint64_t buckets = identity.bucket_count();
  const std::uint64_t first = (bits(1.0) + buckets - 1) / buckets;
  std::vector<double> out;
  for (std::uint64_t k = 0; k < n; ++k) out.push_back(from_bits((first + k) * buckets));
  return out;
}

// Which value the check names is the first one, in the order given, that an
// earlier one has, bit for bit, except that 0 and -0 are one value.
TEST(GridRepeat, ValueNamed) {
  const double payload_nan = from_bits(bits(kNaN) | 1);
  struct Row {
    const char* what;
    std::vector<double> values;
    std::optional<double> repeat;
  };
  const std::vector<Row> rows = {
      {"none", {1, 2, 3}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"the first two", {5, 5, 1}, 5.0},
      {"the last against the first", {1, 2, 3, 1}, 1.0},
      {"a later pair closes first", {1, 2, 3, 3, 1}, 3.0},
      {"the inner pair of a palindrome", {1, 2, 2, 1}, 2.0},
      {"three copies", {7, 7, 7}, 7.0},
      {"-0 after 0", {0.0, -0.0}, -0.0},
      {"0 after -0", {-0.0, 1, 0.0, -0.0}, 0.0},
      {"-0 repeated", {-0.0, 1, -0.0}, -0.0},
      {"inf repeated", {kInf, 1, kInf}, kInf},
      {"NaN of one pattern", {kNaN, 1, kNaN}, kNaN},
      {"NaN of a sign apart", {kNaN, -kNaN}, std::nullopt},
      {"NaN of a payload apart", {kNaN, payload_nan}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::optional<double> got = has_repeated_value(r.values);
    ASSERT_EQ(got.has_value(), r.repeat.has_value());
    if (got) {
      EXPECT_EQ(bits(*got), bits(*r.repeat));
    }
  }
}

TEST(GridRepeat, Messages) {
  const std::vector<double> hostile = one_bucket_values(4096);
  std::vector<double> hostile_twice = hostile;
  hostile_twice.push_back(hostile[700]);
  hostile_twice.push_back(hostile[3]);
  const std::string clock = ",'clock':'t','max_dclock':'1d'";
  struct Row {
    const char* what;
    std::string json;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"halflife, a later pair closes first", halflife_spec("[10,20,30,20,10]"), halflife_repeat("20")},
      {"halflife, the last against the first", halflife_spec("[10,20,30,10]"), halflife_repeat("10")},
      {"halflife, inf twice", halflife_spec("[1,'inf',2,'inf']"), halflife_repeat("inf")},
      {"halflife, written as its last entry", halflife_spec("['1h','60m','3600s']", clock), halflife_repeat("3600s")},
      {"halflife, one bucket's values", halflife_spec(list(hostile)), ""},
      {"halflife, one bucket's values twice", halflife_spec(list(hostile_twice)),
       halflife_repeat(fmt::format("{}", hostile[700]))},
      {"ridge, the inner pair", ridge_spec("[1,2,2,1]"), ridge_repeat("2")},
      {"ridge, -0 after 0", ridge_spec("[0.5,0,-0.0,0]"), ridge_zeros("-0")},
      {"ridge, 0 after -0", ridge_spec("[-0.0,0.5,0]"), ridge_zeros("0")},
      {"ridge, -0 twice", ridge_spec("[-0.0,1,-0.0]"), ridge_repeat("-0")},
      {"ridge, 0 twice before -0", ridge_spec("[0,0,-0.0]"), ridge_repeat("0")},
      {"ridge, -0 twice before 0", ridge_spec("[-0.0,-0.0,0]"), ridge_repeat("-0")},
      {"ridge, one bucket's values", ridge_spec(list(hostile)), ""},
      {"ridge, one bucket's values twice", ridge_spec(list(hostile_twice)),
       ridge_repeat(fmt::format("{}", hostile[700]))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(check(r.json), r.message);
  }
}

// The fastest of several passes of each, taken in turn, over the fastest of
// the other's: a busy machine slows neither side alone for long.
template <class F, class G>
double cost_ratio(F&& hostile, G&& ordinary) {
  const auto seconds = [](auto& pass) {
    const auto t0 = std::chrono::steady_clock::now();
    pass();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double h = std::numeric_limits<double>::infinity(), o = h;
  for (int i = 0; i < 7; ++i) {
    h = std::min(h, seconds(hostile));
    o = std::min(o, seconds(ordinary));
  }
  return h / o;
}

// An identity hash puts every one of these values in one bucket, and a
// table whose buckets are lists then compares each value with all before
// it: a hundred times and more the cost of as many ordinary values. The
// bound sits far below that and far above what a loaded machine's noise
// makes of two equal costs (a ratio past 2 has been seen).
TEST(GridRepeat, OneBucketValuesCostAsOrdinaryOnes) {
  constexpr std::size_t n = 16384;
  std::vector<double> hostile = one_bucket_values(n);
  {
    std::unordered_set<std::uint64_t> identity;
    for (std::uint64_t i = 0; i < n; ++i) identity.insert(i);
    for (double v : hostile) ASSERT_EQ(identity.bucket(bits(v)), 0u);
  }
  std::vector<double> ordinary;
  for (std::size_t i = 0; i < n; ++i) ordinary.push_back(1.0 + static_cast<double>(i));
  // A repeat at the end, so that each check walks the whole list.
  hostile.push_back(hostile.front());
  ordinary.push_back(ordinary.front());
  const Spec hostile_spec = filled_spec(halflife_spec(list(hostile)));
  const Spec ordinary_spec = filled_spec(halflife_spec(list(ordinary)));

  const auto repeats = [](const std::vector<double>& values) {
    return [&values] { ASSERT_EQ(has_repeated_value(values), values.front()); };
  };
  const auto decay = [](const Spec& spec) {
    return [&spec] { ASSERT_FALSE(check_decay(spec).ok()); };
  };
  EXPECT_LT(cost_ratio(repeats(hostile), repeats(ordinary)), 10.0);
  EXPECT_LT(cost_ratio(decay(hostile_spec), decay(ordinary_spec)), 10.0);
}

}  // namespace
}  // namespace kestrune::spec
