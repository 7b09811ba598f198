// rcov through a bank run: each closed group's row carries the estimate a
// textbook computation gives over the group's learned returns, cut into
// segments where the session changes or the clock steps past max_dclock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bank/run/run.h"
#include "bank_fixture.h"
#include "pool/pool.h"

namespace kestrune::bank {
namespace {

using Matrix = std::vector<double>;  // k x k, row-major
using Segment = std::vector<std::vector<double>>;

// The three entries of a row in input_rows, the features a, b and c in the specs and the column
// letters made in chunk_of all depend on this value, so they have to change together.
constexpr std::size_t kCols = 3;

// A chunk's readings, built column by column.
struct Chunk {
  // Runs parallel to cols: add appends one entry to both, and a name added twice is listed twice.
  std::vector<std::string> names;
  std::vector<input::ReadColumn> cols;
  // Length of the column added last. Nothing compares it with the earlier ones, so a caller must
  // give every column the same number of rows.
  std::size_t height = 0;

  // The reading is owned jointly by cols and the returned pointer, so a caller can fill it after
  // it is listed, and it outlives the temporary pointer the caller drops.
  std::shared_ptr<input::ColumnReading> add(const std::string& name) {
    names.push_back(name);
    auto r = std::make_shared<input::ColumnReading>();
    cols.push_back({name, r});
    return r;
  }
  Chunk& number(const std::string& name, const std::vector<double>& v) {
    auto& n = add(name)->value.emplace<input::NumberReading>();
    n.owned.assign(v.begin(), v.end());
    // The span views the owned buffer, so it is set after assign, which may reallocate. The
    // reading itself sits on the heap, so growth of cols does not move it.
    n.values = std::span<const double>(n.owned.data(), n.owned.size());
    height = v.size();
    return *this;
  }
  Chunk& text(const std::string& name, const std::vector<std::string>& v) {
    auto& t = add(name)->value.emplace<input::TextReading>();
    // There is one offset more than there are strings: "a", "b" gives the characters ab and the
    // offsets 0, 1, 2, with string i running from offset i to offset i + 1.
    t.offsets.push_back(0);
    for (const auto& s : v) {
      t.chars.insert(t.chars.end(), s.begin(), s.end());
      t.offsets.push_back(static_cast<std::int64_t>(t.chars.size()));
    }
    height = v.size();
    return *this;
  }
  Chunk& ints(const std::string& name, const std::vector<std::int64_t>& v) {
    auto& k = add(name)->value.emplace<input::IntKeyReading>();
    k.values.assign(v.begin(), v.end());
    height = v.size();
    return *this;
  }
};

// 90 rows of returns: group 1 (rows 0-39) has a session change at row 20 and
// a clock step of 11 at row 30; group 2 (rows 40-79) is one segment; group
// 3 (rows 80-89) stays open. Rows 5, 33 and 47 have weight 0.
struct Input {
  std::vector<std::vector<double>> x;
  std::vector<std::int64_t> group;
  std::vector<std::string> session;
  std::vector<double> clock, weight;
};
Input input_rows() {
  Input in;
  double t = 0.0;
  for (std::size_t r = 0; r < 90; ++r) {
    const double rd = static_cast<double>(r);
    const double common = 0.01 * std::sin(0.9 * rd);
    in.x.push_back({common + 0.004 * std::cos(1.7 * rd), 0.5 * common - 0.003 * std::sin(2.3 * rd + 1),
                    -common + 0.002 * std::cos(0.31 * rd * rd)});
    in.group.push_back(r < 40 ? 1 : r < 80 ? 2 : 3);
    // The session stays "b" from row 20 on, so groups 2 and 3 begin without a session change of
    // their own.
    in.session.push_back(r < 20 ? "a" : "b");
    // The clock runs on across groups: row 0 has 1, row 29 has 30, row 30 has 41.
    t += r == 30 ? 11.0 : 1.0;
    in.clock.push_back(t);
    // The zero weights fall inside segments, not at their starts. They leave 19, 10 and 9 learned
    // returns in group 1's segments and 39 in group 2.
    in.weight.push_back(r == 5 || r == 33 || r == 47 ? 0.0 : 1.0);
  }
  return in;
}

// Turns the rows of returns into columns a, b, c and adds the key, session, clock and weight
// columns under the names the specs use: k, s, t and w.
input::ChunkColumns chunk_of(const Input& in, Chunk& c) {
  for (std::size_t j = 0; j < kCols; ++j) {
    std::vector<double> col;
    for (const auto& row : in.x) col.push_back(row[j]);
    c.number(std::string(1, static_cast<char>('a' + j)), col);
  }
  c.ints("k", in.group).text("s", in.session).number("t", in.clock).number("w", in.weight);
  return input::ChunkColumns::make(c.names, c.cols, c.height, 0);
}

// The learned returns of a group, segment by segment.
std::vector<Segment> segments_of(const Input& in, std::int64_t group) {
  std::vector<Segment> out;
  std::optional<std::size_t> prev;
  for (std::size_t r = 0; r < in.x.size(); ++r) {
    if (in.group[r] != group) continue;
    // The test for a missing prev comes first because the other two dereference it. The limit 3
    // repeats the specs' max_dclock: row 30's step of 11 breaks, the usual step of 1 does not.
    const bool breaks = !prev || in.session[r] != in.session[*prev] || in.clock[r] - in.clock[*prev] > 3;
    if (breaks) out.emplace_back();
    if (in.weight[r] == 1.0) out.back().push_back(in.x[r]);
    // Moves on for zero-weight rows too, so a clock step is measured from the row before, whether
    // or not that row was learned.
    prev = r;
  }
  return out;
}

// Adds s times the outer product of u and v. With u and v different the result is not symmetric,
// so kernel calls it once in each order.
void add_outer(Matrix& m, const std::vector<double>& u, const std::vector<double>& v, double s = 1.0) {
  for (std::size_t i = 0; i < kCols; ++i)
    for (std::size_t j = 0; j < kCols; ++j) m[i * kCols + j] += s * u[i] * v[j];
}

// The matrix is a sum, not divided by n. What n counts depends on the function: returns in plain,
// jittered returns in kernel, full windows in preavg.
struct Estimate {
  Matrix r;
  std::uint64_t n = 0;
};

Estimate plain(const std::vector<Segment>& segs) {
  Estimate e{Matrix(kCols * kCols, 0.0), 0};
  for (const Segment& s : segs)
    for (const auto& x : s) {
      add_outer(e.r, x, x);
      ++e.n;
    }
  return e;
}

// The Parzen realised kernel over jittered segments: the first m returns of
// a segment averaged with weights p/m, the last m (when the segment has 2m)
// with weights (m-c)/m, the ones between unchanged; lags within a segment.
Estimate kernel(const std::vector<Segment>& segs, std::size_t m, std::size_t H) {
  // For H = 3 the lags 1, 2 and 3 are evaluated at 0.25, 0.5 and 0.75 and get the weights 0.71875,
  // 0.25 and 0.03125.
  auto parzen = [](double x) {
    return x <= 0.5 ? 1 - 6 * x * x + 6 * x * x * x : x <= 1 ? 2 * std::pow(1 - x, 3) : 0.0;
  };
  Estimate e{Matrix(kCols * kCols, 0.0), 0};
  for (const Segment& s : segs) {
    // Also keeps the unsigned s.size() - m below from wrapping and the head from reading past the
    // segment.
    if (s.size() < m) continue;
    Segment em;
    std::vector<double> head(kCols, 0.0);
    for (std::size_t p = 1; p <= m; ++p)
      for (std::size_t j = 0; j < kCols; ++j) head[j] += static_cast<double>(p) / m * s[p - 1][j];
    em.push_back(head);
    // With m = 2 a segment of 19 gives a head, 15 unchanged returns and a tail, 17 in all. A
    // segment of 3 has a tail of only 1, so its last return is left out and the head stands alone.
    const std::size_t tail = std::min(m, s.size() - m);
    for (std::size_t t = m; t + tail < s.size(); ++t) em.push_back(s[t]);
    if (tail == m) {
      std::vector<double> last(kCols, 0.0);
      for (std::size_t c = 0; c < m; ++c)
        for (std::size_t j = 0; j < kCols; ++j)
          last[j] += static_cast<double>(m - c) / m * s[s.size() - m + c][j];
      em.push_back(last);
    }
    for (std::size_t t = 0; t < em.size(); ++t) {
      add_outer(e.r, em[t], em[t]);
      // The bound h <= t keeps t - h from wrapping below zero. Since em is rebuilt for each
      // segment, no lag product crosses a break.
      for (std::size_t h = 1; h <= H && h <= t; ++h) {
        const double w = parzen(static_cast<double>(h) / static_cast<double>(H + 1));
        add_outer(e.r, em[t], em[t - h], w);
        add_outer(e.r, em[t - h], em[t], w);
      }
    }
    e.n += em.size();
  }
  return e;
}

// Pre-averaging with window K, weights g(i/K) = min(i/K, 1 - i/K), and the
// bias correction of the non-positive-semidefinite form.
Estimate preavg(const std::vector<Segment>& segs, std::size_t K, double theta) {
  auto g = [K](std::size_t i) {
    const double u = static_cast<double>(i) / static_cast<double>(K);
    return std::min(u, 1 - u);
  };
  Matrix sum(kCols * kCols, 0.0);
  Estimate e{Matrix(kCols * kCols, 0.0), 0};
  for (const Segment& s : segs)
    for (std::size_t t = K - 1; t < s.size(); ++t) {
      std::vector<double> y(kCols, 0.0);
      for (std::size_t i = 1; i < K; ++i)
        for (std::size_t j = 0; j < kCols; ++j) y[j] += g(i) * s[t - K + 1 + i][j];
      add_outer(sum, y, y);
      ++e.n;
    }
  const Estimate raw = plain(segs);
  // N counts the returns of all segments together, 38 for group 1, so the bias and the scale are
  // computed once for the whole group.
  const double N = static_cast<double>(raw.n), Kd = static_cast<double>(K);
  double psi1 = 0.0, psi2 = 0.0;
  for (std::size_t i = 1; i <= K; ++i) psi1 += std::pow(g(i) - g(i - 1), 2);
  for (std::size_t i = 1; i < K; ++i) psi2 += g(i) * g(i);
  // For K = 4 the sums are 0.25 and 0.375, so psi1 becomes 1 and psi2 becomes 0.09375. Both must
  // be rescaled before bias and scale use them.
  psi1 *= Kd;
  psi2 /= Kd;
  const double bias = psi1 / (theta * theta * psi2) / (2 * N);
  const double scale = (N / (N - Kd + 2)) / (psi2 * Kd);
  for (std::size_t i = 0; i < sum.size(); ++i) e.r[i] = scale * sum[i] - bias * raw.r[i];
  return e;
}

// Upper triangle row by row: for three columns the order is 00, 01, 02, 11, 12, 22, six values.
std::vector<double> packed(const Matrix& m) {
  std::vector<double> out;
  for (std::size_t i = 0; i < kCols; ++i)
    for (std::size_t j = i; j < kCols; ++j) out.push_back(m[i * kCols + j]);
  return out;
}
std::vector<double> packed_corr(const Matrix& m) {
  std::vector<double> out;
  // Same order as packed. The clamp keeps rounding from pushing a correlation just outside -1 to
  // 1.
  for (std::size_t i = 0; i < kCols; ++i)
    for (std::size_t j = i; j < kCols; ++j)
      out.push_back(std::clamp(m[i * kCols + j] / std::sqrt(m[i * kCols + i] * m[j * kCols + j]), -1.0, 1.0));
  return out;
}

// The tolerance is relative to the largest wanted entry, so small off-diagonal values are not held
// to their own size. If all wanted values are zero, the match must be exact.
void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * scale) << i;
}

TEST(RcovBank, ClosedGroupsCarryTheTextbookEstimates) {
  const std::string common =
      ",'features':['a','b','c'],'group':'k','group_close':'monotone','clock':'t','max_dclock':3,"
      "'session':'s','session_gap':1,'weight':'w'}";
  // The order of the specs matters: row.spec is 0 for p, 1 for j and 2 for q below. Each sets psd
  // to false, so the estimates are compared without a repair.
  run::Bank bank = testing::make_bank(
      "[{'name':'p','model':{'type':'rcov','kind':'plain','psd':false}" + common +
      ",{'name':'j','model':{'type':'rcov','jitter':2,'bandwidth':3,'psd':false}" + common +
      ",{'name':'q','model':{'type':'rcov','kind':'preavg','preavg_rows':4,'psd':false,'theta':0.8}" +
      common + "]");
  const Input in = input_rows();
  Chunk c;
  auto run = run_fit(bank, chunk_of(in, c), pool::serial_pool());
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(bank.closed.size(), 6u);  // groups 1 and 2 of each spec; group 3 is open

  for (const run::ClosedRow& row : bank.closed) {
    const std::int64_t group = std::stoll(row.group.value());
    SCOPED_TRACE("spec " + std::to_string(row.spec) + " group " + std::to_string(group));
    const std::vector<Segment> segs = segments_of(in, group);
    ASSERT_EQ(segs.size(), group == 1 ? 3u : 1u);
    ASSERT_TRUE(row.rcov.has_value());
    const run::RcovRow& r = *row.rcov;
    Estimate want;
    if (row.spec == 0) {
      want = plain(segs);
      EXPECT_EQ(r.kind, "plain");
      EXPECT_FALSE(r.bandwidth_used.has_value());
    } else if (row.spec == 1) {
      // The arguments repeat the spec's jitter and bandwidth, as those of preavg below repeat
      // preavg_rows and theta. Change both sides together.
      want = kernel(segs, 2, 3);
      EXPECT_EQ(r.kind, "kernel");
      EXPECT_EQ(r.bandwidth_used, std::optional<std::int64_t>(3));
    } else {
      want = preavg(segs, 4, 0.8);
      EXPECT_EQ(r.kind, "preavg");
    }
    ASSERT_TRUE(r.rcov.has_value());
    expect_close(*r.rcov, packed(want.r));
    expect_close(*r.rcorr, packed_corr(want.r));
    EXPECT_EQ(r.n, static_cast<std::int64_t>(want.n));
    EXPECT_FALSE(r.psd_repaired);
    // The weight counts learned returns, 38 and 39 for the two groups, while r.n counts the terms
    // of the estimate, for example 17 + 8 + 7 = 32 for the kernel on group 1.
    EXPECT_EQ(row.n_eff, static_cast<double>(plain(segs).n));
    ASSERT_TRUE(r.omega2.has_value());
    EXPECT_EQ(r.omega2->size(), kCols);
  }
}

}  // namespace
}  // namespace kestrune::bank
