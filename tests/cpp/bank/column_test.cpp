// The column readers: each spec's inputs in its row order, with the value
// checks of the data and the row numbers their messages name.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "arrow_fixture.h"
#include "bank/input/spec_inputs.h"
#include "spec/check/fill.h"
#include "spec/spec.h"

namespace kestrune::bank::input {
namespace {

using kestrune::testing::prim;
using kestrune::testing::RawArray;
using opt = std::optional<double>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads one spec and fills it before handing it out, so the readers under test see the spec as it
// stands after filling and not as the JSON left it.
spec::Spec spec_of(const std::string& json) {
  spec::Spec s = spec::read_one_spec(json);
  spec::fill_spec(s);
  return s;
}

// Runs the indices on threads of its own (a nested call gets threads too),
// so failures can come back in any order.
class ThreadsPool final : public pool::Pool {
 public:
  // Says four because for_each_index starts at most four threads in a call.
  std::size_t thread_count() const override { return 4; }
  // Up to four threads share one counter, and each fetch_add hands out a number once, so no index
  // runs twice. With n = 12 the claims 0, 1, 2 run the indices 11, 10, 9. With n = 0 no thread
  // starts.
  void for_each_index(std::size_t n, const std::function<void(std::size_t)>& body) override {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(n, 4); ++t) {
      // The lambda captures the counter, n and body by reference, which is sound only because the
      // threads are joined before the call returns. An exception leaving body here would end the
      // process, so bodies have to hand failures back as values.
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) body(n - 1 - i);  // last index first
      });
    }
    for (auto& t : threads) t.join();
  }
};

// Keeps the frame and the specs beside the columns extracted from them, so all three live until
// the test is done reading.
struct Chunk {
  arrow::ArrowFrame frame;
  std::vector<spec::Spec> specs;
  ChunkColumns cols;
};

// Extraction works on the local frame and specs first; only then are both moved into the Chunk.
// row_base is the number of the chunk's first row in messages: with 100, chunk row 2 is reported
// as row 102.
Chunk chunk_of(arrow::ArrowFrame frame, std::vector<spec::Spec> specs, std::uint64_t row_base = 0) {
  auto r = extract_columns(frame, specs, row_base);
  // Throwing ends the test at once, so no test goes on with columns that were not extracted.
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return Chunk{std::move(frame), std::move(specs), std::move(r).value()};
}

// Uses display() and not the bare message, so the error's kind shows as well: a missing column
// reads "not found: spec ...", while r.error().message starts at "spec ...". An empty string means
// the read succeeded.
std::string failure(const Result<SpecInput>& r) {
  if (!r.ok()) return r.error().display();
  return "";
}

// "g" is the Arrow format of float64; an empty optional becomes a null row.
RawArray f64(std::vector<opt> v) { return prim<double>("g", v); }

// Output row 1 is chunk row 2 and output row 2 is chunk row 1, so a check that walks the row order
// meets row 2 before row 1.
const std::vector<std::uint64_t> kInterleaved = {0, 2, 1, 3};

TEST(ColumnReaders, RowsOfMessagesFollowTheRowOrderOrTheChunk) {
  struct Case {
    std::string spec;
    RawArray column;  // "v": weight or label
    // Absent means that the rows are read as they lie in the chunk.
    std::optional<std::vector<std::uint64_t>> order;
    std::string message;
  };
  const std::string ridge = R"("name": "w", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"], "weight": "v")";
  const std::string ew_class =
      R"("name": "c", "model": {"type": "ew_class", "classes": ["up", "down"], "precision_prior": 1}, "features": ["x"], "targets": ["v"])";
  const std::string rcov = R"("name": "r", "model": {"type": "rcov"}, "features": ["x", "y"], "weight": "v")";
  // In the label case "right" at chunk row 2 would come first in the row order, yet "left" at row
  // 101 is the one named. The rcov weight 1e-320 is neither 0 nor 1 and is printed in full, as
  // "0." with 319 zeros and a 1. In the last case -2 at row 103 wins over 0.5 at row 102, because
  // the sign pass runs over the whole column first.
  const Case cases[] = {
      // The row order visits 0, 2, 1, 3: the weight at chunk row 2 comes first.
      {ridge, f64({1.0, -1.0, -2.0, 1.0}), kInterleaved,
       R"(spec "w": weight column "v" has a negative value (-2) at row 102; weights must be >= 0 (use null to skip a row))"},
      {ridge, f64({1.0, -1.0, -2.0, 1.0}), std::nullopt,
       R"(spec "w": weight column "v" has a negative value (-1) at row 101; weights must be >= 0 (use null to skip a row))"},
      // Labels are checked in chunk order whatever the row order.
      {ew_class, kestrune::testing::utf8({"up", "left", "right", std::nullopt}), kInterleaved,
       R"(spec "c": label column "v" has the value "left" at row 101, which is not one of the classes ["up", "down"]; list every class the column can hold, or null the rows that should only be scored)"},
      // rcov: every weight is checked for sign before any for 0-or-1.
      {rcov, f64({0.0, 1.0, opt(), 1e-320}), std::nullopt,
       R"(spec "r": weight column "v" has 0.)" + std::string(319, '0') + R"(1 at row 103; rcov takes 0 or 1 (a realised covariance is a sum over returns, not a weighted mean))"},
      {rcov, f64({0.0, 1.0, 0.5, -2.0}), std::nullopt,
       R"(spec "r": weight column "v" has a negative value (-2) at row 103; weights must be >= 0 (use null to skip a row))"},
  };
  for (const Case& c : cases) {
    // The base of 100 makes a message that names the bare chunk index differ from one that names
    // the row of the whole input.
    Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64({1, 2, 3, 4})}, {"y", f64({1, 2, 3, 4})}, {"v", c.column}}),
                       {spec_of("{" + c.spec + "}")}, 100);
    RowOrder order;
    // The span only points into c.order, which lives in the cases array for the whole loop.
    if (c.order) order = std::span<const std::uint64_t>(*c.order);
    EXPECT_EQ(failure(read_spec_input(k.cols, k.specs[0], false, order, pool::serial_pool())), c.message) << c.spec;
  }
}

// Each case is read twice: once with the passing values alone, and once with the failing value
// added as the last row. The second message therefore also shows that the rows before it were let
// through.
TEST(ColumnReaders, ValueChecksPassWhatTheyShould) {
  struct Case {
    std::string model;
    std::string role;  // "weight" or "target"
    std::vector<opt> pass;
    double fail;
    std::string message;
  };
  // The passing lists pin the edges. -0.0 counts as 0 for a weight and for a binary label,
  // 1.0000001 is still a hazard above 1 while 1 itself is refused, and nulls and the infinities
  // listed, even -inf as a weight or a hazard, are not refused by these checks.
  const Case cases[] = {
      {R"({"type": "ew_ridge"})", "weight", {-0.0, -kInf, opt(), kInf, 0.5}, -3.5,
       R"(spec "s": weight column "v" has a negative value (-3.5) at row 5; weights must be >= 0 (use null to skip a row))"},
      {R"({"type": "ftrl", "strict_binary": true})", "target", {0.0, -0.0, 1.0, opt(), kInf}, 0.5,
       R"(spec "s": strict_binary target column "v" has the value 0.5 at row 5, which is neither 0 nor 1; null the rows that should only be scored, or drop strict_binary to clamp them into [0, 1])"},
      {R"({"type": "bocpd", "hazard_col": "v"})", "target", {1.0000001, opt(), kInf, 250.0, -kInf}, 1.0,
       R"(spec "s": hazard column "v" has 1 at row 5; a hazard is the expected rows between changepoints and must be > 1 (use null to fall back to the spec's own hazard))"},
  };
  for (const Case& c : cases) {
    // A weight case needs another column as its target, so it learns "y"; a target case names "v"
    // itself, which is also what bocpd asks of its hazard column.
    const std::string json = R"({"name": "s", "model": )" + c.model + R"(, "features": ["x"])" +
                             (c.role == "weight" ? R"(, "targets": ["y"], "weight": "v"})" : R"(, "targets": ["v"]})");
    std::vector<opt> values = c.pass;
    const std::size_t n = values.size();
    Chunk ok = chunk_of(kestrune::testing::frame_of({{"x", f64(std::vector<opt>(n, 1.0))}, {"y", f64(std::vector<opt>(n, 1.0))}, {"v", f64(values)}}),
                        {spec_of(json)});
    auto r = read_spec_input(ok.cols, ok.specs[0], false, std::nullopt, pool::serial_pool());
    EXPECT_EQ(failure(r), "") << c.model;
    // The five passing values fill rows 0 to 4, so the added value sits at row 5, the row each
    // message names.
    values.push_back(c.fail);
    Chunk bad = chunk_of(kestrune::testing::frame_of({{"x", f64(std::vector<opt>(n + 1, 1.0))}, {"y", f64(std::vector<opt>(n + 1, 1.0))}, {"v", f64(values)}}),
                         {spec_of(json)});
    EXPECT_EQ(failure(read_spec_input(bad.cols, bad.specs[0], false, std::nullopt, pool::serial_pool())), c.message) << c.model;
  }
}

TEST(ColumnReaders, ClockRefusesNullsAndNonFiniteValues) {
  const std::string json = R"({"name": "s", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["x2"], "clock": "t", "halflife": 5})";
  // Reads a six-row chunk with the given clock; the clock has to hold six values as well, to match
  // the other columns. The base shifts the row named in the message.
  auto run = [&](RawArray clock, std::uint64_t base) {
    Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64(std::vector<opt>(6, 1.0))}, {"x2", f64(std::vector<opt>(6, 1.0))}, {"t", clock}}),
                       {spec_of(json)}, base);
    return failure(read_spec_input(k.cols, k.specs[0], false, std::nullopt, pool::serial_pool()));
  };
  // The null is at index 5 of a chunk that starts at row 1000, hence row 1005.
  EXPECT_EQ(run(f64({1, 2, 3, 4, 5, opt()}), 1000), R"(spec "s": clock column "t" has a null/non-finite value at row 1005)");
  EXPECT_EQ(run(f64({1, 2, kInf, 4, 5, 6}), 0), R"(spec "s": clock column "t" has a null/non-finite value at row 2)");
  // "L" is Arrow's uint64 format: an integer clock is accepted beside a floating one as long as it
  // has no null.
  EXPECT_EQ(run(prim<std::int64_t>("L", {1, 2, 3, 4, 5, 6}), 0), "");
  // A halflife given as a duration goes with a temporal clock. "tsu:" is a timestamp in
  // microseconds without a time zone, and its null is refused with the same words as that of a
  // numeric clock, here at row 10 + 1.
  const std::string temporal = R"({"name": "s", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["x2"], "clock": "t", "halflife": "1h"})";
  Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64({1, 1})}, {"x2", f64({1, 1})}, {"t", prim<std::int64_t>("tsu:", {7, std::nullopt})}}),
                     {spec_of(temporal)}, 10);
  EXPECT_EQ(failure(read_spec_input(k.cols, k.specs[0], false, std::nullopt, pool::serial_pool())),
            R"(spec "s": clock column "t" has a null/non-finite value at row 11)");
}

TEST(ColumnReaders, InputsComeInRowOrder) {
  // Ten rows, 70 features (two feature tiles) and 200 rows for the row tiles.
  const std::size_t rows = 200, nf = 70;
  std::vector<std::pair<std::string, RawArray>> columns;
  std::string features;
  for (std::size_t j = 0; j < nf; ++j) {
    std::vector<opt> v(rows);
    // As j stays below 1000, i * 1000 + j names both the chunk row and the feature, so a value
    // read from the wrong place can't match by chance. The one null is at row 3 of feature 1.
    for (std::size_t i = 0; i < rows; ++i) v[i] = i == 3 && j == 1 ? opt() : opt(static_cast<double>(i * 1000 + j));
    columns.emplace_back("f" + std::to_string(j), f64(v));
    features += (j ? ", \"f" : "\"f") + std::to_string(j) + "\"";
  }
  std::vector<opt> y(rows), base(rows), w(rows), t(rows);
  std::vector<std::optional<std::string>> sess(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    y[i] = static_cast<double>(i + 1);
    base[i] = 2.0;
    w[i] = 0.5;
    t[i] = static_cast<double>(i);
    // The sessions cycle through null, "x" and the empty string, since null and empty text must
    // get different keys.
    sess[i] = i % 3 == 0 ? std::nullopt : std::optional<std::string>(i % 3 == 1 ? "x" : "");
  }
  columns.emplace_back("y", f64(y));
  columns.emplace_back("b", f64(base));
  columns.emplace_back("w", f64(w));
  columns.emplace_back("t", f64(t));
  columns.emplace_back("sess", kestrune::testing::utf8(sess));
  // The column "y" serves two targets: as it stands, and as the log of its ratio to "b". As y
  // starts at 1 and b is 2, each ratio is positive and each logarithm exists.
  const std::string json = R"({"name": "s", "model": {"type": "ew_ridge"}, "features": [)" + features +
                           R"(], "targets": ["y", {"column": "y", "relative_to": "b", "relative": "log_ratio", "name": "lr"}],
                              "clock": "t", "halflife": 5, "weight": "w", "session": "sess", "group_close": "session"})";
  Chunk k = chunk_of(kestrune::testing::frame_of(std::move(columns)), {spec_of(json)});
  std::vector<std::uint64_t> order(rows);
  // Output row r takes chunk row 7r mod 200, and since 7 and 200 share no factor each chunk row
  // comes up once. Output row 29 takes 203 mod 200 = 3, the row with the null feature.
  for (std::size_t r = 0; r < rows; ++r) order[r] = (r * 7) % rows;  // 7 is prime to 200

  // The same expectations hold for the serial pool and for threads that run the last index first,
  // so the result can't depend on the order in which the tiles are filled.
  for (bool threads : {false, true}) {
    ThreadsPool tp;
    pool::Pool& pool = threads ? static_cast<pool::Pool&>(tp) : pool::serial_pool();
    auto r = read_spec_input(k.cols, k.specs[0], false, std::span<const std::uint64_t>(order), pool);
    ASSERT_EQ(failure(r), "");
    const SpecInput& in = r.value();
    ASSERT_EQ(in.features.n_features, nf);
    ASSERT_EQ(in.features.n_rows, rows);
    for (std::size_t r2 = 0; r2 < rows; ++r2) {
      const std::size_t p = order[r2];
      for (std::size_t j = 0; j < nf; ++j) {
        // The matrix is row-major: the features of one output row lie side by side, nf apart from
        // those of the next row.
        const double v = in.features.values[r2 * nf + j];
        if (p == 3 && j == 1) {
          // A null feature becomes one exact quiet NaN pattern. The bits are compared because a
          // NaN is not equal even to itself.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(v), 0x7FF8000000000000u);
        } else {
          ASSERT_EQ(v, static_cast<double>(p * 1000 + j));
        }
      }
      EXPECT_EQ(in.targets[0][r2], static_cast<double>(p + 1));
      EXPECT_EQ(in.targets[1][r2], std::log(static_cast<double>(p + 1) / 2.0));
      EXPECT_EQ(in.clock->numeric[r2], static_cast<double>(p));
      EXPECT_EQ((*in.weights)[r2], 0.5);
      // A null session has a fixed key of its own, apart from the key of the empty string; text
      // goes through session_key.
      const std::uint64_t want = p % 3 == 0 ? 0x6EA8B61FA753D612u : p % 3 == 1 ? session_key("x") : 0xCBF29CE484222325u;
      EXPECT_EQ(in.session->keys[r2], want);
    }
    // The labels stay in chunk order.
    ASSERT_NE(in.session->label_text(), nullptr);
    EXPECT_EQ(in.session->label_text()->at(1), "x");

    // The view has to show the same numbers as the input it is made from: row 5 of the features
    // starts at 5 * nf, and the session value is cast back to the key's unsigned type before it is
    // compared.
    const bank::stream::ChunkColumns view = in.view();
    EXPECT_EQ(view.n_features, nf);
    EXPECT_EQ(view.targets.size(), 2u);
    EXPECT_EQ(view.feature_row(5)[0], in.features.values[5 * nf]);
    EXPECT_EQ(static_cast<std::uint64_t>(*view.session_at(1)), in.session->keys[1]);
  }
}

// One row per case. A target is absent, as NaN, where its formula gives no usable number, and the
// read as a whole still succeeds.
TEST(ColumnReaders, RelativeTargets) {
  struct Case {
    std::string relative;
    double u, s;
    double want;  // NaN: absent
  };
  // -4 over -2 would be 2, yet the target is absent, so a ratio is not taken over a negative base.
  // log_ratio of 0 would be -inf. The difference 2e100 - 1 is finite but still absent, so size
  // alone can rule a result out; 1 - (-inf) is infinite.
  const Case cases[] = {
      {"ratio", 4.0, 2.0, 2.0},      {"ratio", 4.0, 0.0, NAN},      {"ratio", -4.0, -2.0, NAN},
      {"log_ratio", 2.0, 1.0, std::log(2.0)}, {"log_ratio", 0.0, 1.0, NAN},
      {"difference", 3.0, 5.0, -2.0}, {"difference", 2e100, 1.0, NAN}, {"difference", 1.0, -kInf, NAN},
  };
  for (const Case& c : cases) {
    const std::string json = R"({"name": "s", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": [{"column": "u", "relative_to": "b", "relative": ")" +
                             c.relative + R"("}]})";
    Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64({1.0})}, {"u", f64({c.u})}, {"b", f64({c.s})}}), {spec_of(json)});
    auto r = read_spec_input(k.cols, k.specs[0], false, std::nullopt, pool::serial_pool());
    ASSERT_EQ(failure(r), "");
    const double got = r.value().targets[0][0];
    // NaN can't be tested with EXPECT_EQ, as it differs from itself, so an absent target is
    // checked on its own.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.relative << " " << c.u << " " << c.s;
    } else {
      EXPECT_EQ(got, c.want) << c.relative;
    }
  }
}

// The third argument of read_spec_input marks a scoring run. With true, missing targets, weights
// and sessions are tolerated; with false, the same chunk and the same spec are refused.
TEST(ColumnReaders, ScoringRunsMayLeaveColumnsOut) {
  const std::string json = R"({"name": "s", "model": {"type": "ew_ridge"}, "features": ["x"],
      "targets": ["y", {"column": "z", "relative_to": "gone", "name": "zr"}], "weight": "gone", "session": "gone2", "session_gap": "reset"})";
  // Extraction itself succeeds although "y", "gone" and "gone2" are not in the frame. A missing
  // column is judged later, by read_spec_input, which knows whether the run learns.
  Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64({1.0, 2.0})}, {"z", f64({1.0, 2.0})}}), {spec_of(json)});
  auto scored = read_spec_input(k.cols, k.specs[0], true, std::nullopt, pool::serial_pool());
  ASSERT_EQ(failure(scored), "");
  const SpecInput& in = scored.value();
  // Both targets keep their places, so their indices still match the spec. "zr" is NaN although
  // "z" is there, because its base "gone" is not. Weights and session are left unset instead.
  ASSERT_EQ(in.targets.size(), 2u);
  EXPECT_TRUE(std::isnan(in.targets[0][0]) && std::isnan(in.targets[1][1]));
  EXPECT_FALSE(in.weights.has_value());
  EXPECT_FALSE(in.session.has_value());
  // A learning run needs them; the session failure is reported first.
  EXPECT_EQ(failure(read_spec_input(k.cols, k.specs[0], false, std::nullopt, pool::serial_pool())),
            R"(not found: spec "s": session column "gone2"; the input has columns ["x", "z"])");
  // A scoring run still needs features and clocks.
  const spec::Spec no_feature = spec_of(R"({"name": "t", "model": {"type": "ew_ridge"}, "features": ["q"], "targets": ["y"]})");
  EXPECT_EQ(failure(read_spec_input(k.cols, no_feature, true, std::nullopt, pool::serial_pool())),
            R"(not found: spec "t": feature column "q"; the input has columns ["x", "z"])");
}

// The seqtest spec names a target that is not in the frame and still reads, with no targets at
// all, so its target column is not looked up.
TEST(ColumnReaders, ComparisonSpecsAndSpecsWithoutFeatures) {
  const std::vector<spec::Spec> specs = {
      spec_of(R"({"name": "p", "model": {"type": "seqtest", "a": "m1", "b": "m2"}, "features": [], "targets": ["nowhere"]})"),
      spec_of(R"({"name": "q", "model": {"type": "ew_ridge"}, "features": [], "targets": ["x"]})")};
  Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64({1.0, 2.0, 3.0})}}), specs);
  // One order for each spec, at the same index; a default one leaves the chunk order.
  std::vector<RowOrder> orders(2);
  auto r = extract_spec_inputs(k.cols, k.specs, orders, false, pool::serial_pool());
  ASSERT_TRUE(r.ok());
  const auto& inputs = r.value();
  EXPECT_TRUE(inputs[0].targets.empty());
  EXPECT_EQ(inputs[1].features.n_features, 0u);
  // The row count comes through even with no feature to hold rows, so it can't be worked out from
  // the size of the values, which is 0 here.
  EXPECT_EQ(inputs[1].features.n_rows, 3u);
  EXPECT_TRUE(inputs[1].features.values.empty());
}

// Calls fill_feature_matrix directly, for each shape with and without an order, and both on
// threads and serially. Each cell is compared with the column it came from.
TEST(ColumnReaders, FeatureMatrixRowsFollowTheOrderOverThePool) {
  // Enough rows for many jobs of the pool, and more features than one tile.
  const std::pair<std::size_t, std::size_t> shapes[] = {{40000, 3}, {5000, 70}, {1, 2}};
  for (const auto& [rows, nf] : shapes) {
    std::vector<std::vector<double>> data(nf, std::vector<double>(rows));
    for (std::size_t j = 0; j < nf; ++j)
      for (std::size_t i = 0; i < rows; ++i) data[j][i] = static_cast<double>(i * 100 + j);
    // The spans point into data, which must not be resized while they are in use.
    std::vector<std::span<const double>> columns(data.begin(), data.end());
    // Groups of a stride, as a split lays out rows far apart in the chunk.
    std::vector<std::uint64_t> order;
    // Lists rows 0, 7, 14 and so on, then 1, 8, 15, until each row has appeared once. With a
    // single row only the first group adds anything, so the order is just {0}.
    for (std::size_t g = 0; g < 7; ++g)
      for (std::size_t i = g; i < rows; i += 7) order.push_back(i);
    ThreadsPool tp;
    for (bool ordered : {false, true}) {
      for (bool parallel : {false, true}) {
        const RowOrder ro = ordered ? RowOrder(std::span<const std::uint64_t>(order)) : std::nullopt;
        pool::Pool& pool = parallel ? static_cast<pool::Pool&>(tp) : pool::serial_pool();
        const FeatureMatrix m = fill_feature_matrix(columns, rows, ro, parallel, pool);
        ASSERT_EQ(m.n_rows, rows);
        ASSERT_EQ(m.values.size(), rows * nf);
        // source_row gives the chunk row that belongs to output row r, so one comparison serves
        // the ordered and the unordered runs.
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t j = 0; j < nf; ++j)
            ASSERT_EQ(m.values[r * nf + j], data[j][source_row(ro, r)])
                << rows << " x " << nf << " ordered " << ordered << " parallel " << parallel << " row " << r;
      }
    }
  }
}

// Specs 3, 7 and 11 of twelve lack their feature. The threads start from the last index, so 11 may
// well fail before 3 has run, but the error handed back has to be that of spec 3.
TEST(ColumnReaders, EarliestFailingSpecIsReportedOnAnyPool) {
  std::vector<spec::Spec> specs;
  for (int i = 0; i < 12; ++i) {
    const bool bad = i == 3 || i == 7 || i == 11;
    specs.push_back(spec_of(R"({"name": "s)" + std::to_string(i) + R"(", "model": {"type": "ew_ridge"}, "features": [")" +
                            (bad ? "missing" + std::to_string(i) : std::string("x")) + R"("], "targets": ["y"]})"));
  }
  Chunk k = chunk_of(kestrune::testing::frame_of({{"x", f64({1.0})}, {"y", f64({1.0})}}), specs);
  std::vector<RowOrder> orders(specs.size());
  ThreadsPool tp;
  for (pool::Pool* pool : {&pool::serial_pool(), static_cast<pool::Pool*>(&tp)}) {
    // Thread timing differs from run to run, so the read is repeated to let the failures arrive in
    // different orders.
    for (int rep = 0; rep < 20; ++rep) {
      auto r = extract_spec_inputs(k.cols, k.specs, orders, false, *pool);
      ASSERT_TRUE(!r.ok());
      // The bare message is compared here, so the "not found: " that display() puts in front is
      // missing.
      EXPECT_EQ(r.error().message,
                R"(spec "s3": feature column "missing3"; the input has columns ["x", "y"])");
    }
  }
}

TEST(ColumnReaders, SessionKeysAndTheParallelThreshold) {
  EXPECT_EQ(session_key(std::nullopt), 0x6EA8B61FA753D612u);
  EXPECT_EQ(session_key(""), 0xCBF29CE484222325u);
  EXPECT_EQ(session_key("a"), 0xAF63DC4C8601EC8Cu);  // FNV-1a of "a"
  // Rows and features together decide. 4096 rows are enough even without features. Below that the
  // number of cells counts: 4095 x 16 = 65520 and 10 x 6553 = 65530 stay serial, while 10 x 6554 =
  // 65540 and 4095 x 17 = 69615 go parallel.
  const std::tuple<std::size_t, std::size_t, bool> cases[] = {
      {4096, 0, true}, {4095, 16, false}, {4095, 17, true}, {10, 6554, true}, {10, 6553, false}};
  for (const auto& [h, f, want] : cases) EXPECT_EQ(reads_in_parallel(h, f), want) << h << " x " << f;
}

}  // namespace
}  // namespace kestrune::bank::input
