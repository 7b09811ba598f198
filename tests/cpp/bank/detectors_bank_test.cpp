// The detector kinds in a stream: rcov's segments follow the stream's clock
// breaks and its readout reaches the closed rows; saved streams resume
// exactly where they stopped.
#include <bit>
#include <cstdint>
#include <limits>

#include "bank/kinds/live_kinds.h"
#include "bank/run/closed.h"
#include "core/detectors/rcov.h"
#include "bank/kinds/detector_options.h"
#include "spec/options.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

// Returns over k columns, clock 1, 2, ... with a step of 10 (past max_dclock)
// at row 23, and a session change at row 41: three segments.
Table returns_table(std::size_t rows, std::size_t k) {
  Table t = regression_table(rows, k, 1, 11);
  double c = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    c += r == 23 ? 10.0 : 1.0;
    t.clock[r] = c;
    t.session.push_back(r < 41 ? 0 : 1);
  }
  return t;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

const core::Rcov& rcov_of(const stream::Stream& s, std::size_t i = 0) {
  const core::Rcov* m = s.instances.at(i).model.get_if<core::Rcov>();
  if (!m) {
    ADD_FAILURE() << "not an rcov instance";
    std::abort();
  }
  return *m;
}

void expect_same_rcov(const core::Rcov& a, const core::Rcov& b) {
  const core::RcovState x = a.to_state(), y = b.to_state();
  EXPECT_TRUE(same_bits(x.raw, y.raw));
  EXPECT_TRUE(same_bits(x.gamma, y.gamma));
  EXPECT_TRUE(same_bits(x.pre_sum, y.pre_sum));
  EXPECT_TRUE(same_bits(x.dense.rv, y.dense.rv));
  EXPECT_TRUE(same_bits(x.sparse.rq, y.sparse.rq));
  EXPECT_EQ(x, y);
  const core::RcovRow ra = a.readout(), rb = b.readout();
  ASSERT_EQ(ra.rcov.has_value(), rb.rcov.has_value());
  if (ra.rcov) {
    EXPECT_TRUE(same_bits(*ra.rcov, *rb.rcov));
  }
  EXPECT_EQ(ra.n, rb.n);
}

const std::string kRcovKinds[] = {
    "{'type':'rcov','jitter':2,'bandwidth':3}",
    "{'type':'rcov','jitter':1,'block_rows':40,'noise_stride':3,'iv_stride':4}",
    "{'type':'rcov','kind':'preavg','preavg_rows':4,'psd':false}",
    "{'type':'rcov','kind':'plain','max_bandwidth':2}",
};

Prepared rcov_spec(const std::string& model) {
  return prepare("{'name':'r','model':" + model +
                 ",'features':['a','b','c'],'group':'g','group_close':'monotone','clock':'t',"
                 "'max_dclock':3,'session':'s','session_gap':1}");
}

// The stream cuts the model into segments at a capped clock step and at a
// session change: a model fed the same rows with those breaks by hand ends
// with the same sums.
TEST(RcovStream, SegmentsFollowTheStreamsClockBreaks) {
  const Table t = returns_table(60, 3);
  for (const std::string& model : kRcovKinds) {
    SCOPED_TRACE(model);
    const Prepared p = rcov_spec(model);
    stream::Stream s = make_stream(p.spec);
    const Outputs out = learn(s, p, t, 0, t.rows());
    ASSERT_EQ(out.size(), t.rows());
    EXPECT_EQ(out[5].n_eff, std::vector<double>{5.0});  // the weight before the row

    core::Rcov by_hand = core::Rcov::build(kinds::read_config(p.spec, *p.spec.model.get_if<spec::RcovOptions>()).value()).value();
    std::vector<double> values;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      if (r == 23 || r == 41) by_hand.clock_break();
      by_hand.learn(std::span(t.x).subspan(3 * r, 3), {}, 1.0, 1.0, values);
    }
    expect_same_rcov(rcov_of(s), by_hand);
  }
}

TEST(RcovStream, ResumedStreamLearnsOnAsTheUninterruptedOne) {
  const Table t = returns_table(60, 3);
  for (const std::string& model : kRcovKinds) {
    SCOPED_TRACE(model);
    const Prepared p = rcov_spec(model);
    // Saved inside each segment and right at a break.
    for (const std::size_t cut : {10u, 23u, 30u, 41u, 50u}) {
      SCOPED_TRACE(cut);
      stream::Stream whole = make_stream(p.spec);
      learn(whole, p, t, 0, cut);
      stream::Stream back = restore_stream(p.spec, whole.state());
      expect_same_rcov(rcov_of(back), rcov_of(whole));
      learn(whole, p, t, cut, t.rows());
      learn(back, p, t, cut, t.rows());
      expect_same_rcov(rcov_of(back), rcov_of(whole));
    }
  }
}

// A copy learns on its own; a saved stream restores only into a spec of its
// shape.
TEST(RcovStream, CopiesAreDeepAndRestoresCheckTheShape) {
  const Prepared p = rcov_spec(kRcovKinds[0]);
  stream::Stream s = make_stream(p.spec);
  const Table t = returns_table(60, 3);
  learn(s, p, t, 0, 30);
  const stream::LiveModel& m = s.instances[0].model;
  stream::LiveModel copy = m.deep_copy();
  const kinds::State before = m.to_state();
  stream::Prediction out;
  const std::vector<double> x{0.5, -0.25, 1.0};
  copy.learn(out, x, {}, 1.0, 1.0);
  copy.clock_break();
  EXPECT_EQ(m.to_state(), before);
  EXPECT_NE(copy.to_state(), before);
  EXPECT_EQ(out.weight, 30.0);  // the weight before the row
  EXPECT_TRUE(out.values.empty());

  const Prepared wider = prepare(
      "{'name':'r','model':" + kRcovKinds[0] +
      ",'features':['a','b','c','d'],'group':'g','group_close':'monotone','clock':'t',"
      "'max_dclock':3,'session':'s','session_gap':1}");
  EXPECT_EQ(failure_of(stream::Stream::restore(wider.spec, prepared_for(wider.spec), s.state())),
            "saved state's model \"rcov\" is not this spec's shape");
}

TEST(RcovStream, ClosedRowCarriesTheReadoutPacked) {
  const Prepared p = rcov_spec("{'type':'rcov','jitter':1,'bandwidth':2}");
  stream::Stream s = make_stream(p.spec);
  const Table t = returns_table(60, 3);
  learn(s, p, t, 0, t.rows());
  const core::RcovRow want = rcov_of(s).readout();
  ASSERT_TRUE(want.rcov.has_value());
  const auto rows = run::closed_rows(2, p.spec, group::GroupKey::text("g"), s, 9);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].rcov.has_value());
  const run::RcovRow& r = *rows[0].rcov;
  EXPECT_TRUE(same_bits(*r.rcov, run::upper_triangle(*want.rcov, 3)));
  EXPECT_TRUE(same_bits(*r.rcorr, run::upper_triangle(*want.rcorr, 3)));
  ASSERT_EQ(r.rcov->size(), 6u);
  EXPECT_EQ(r.n, static_cast<std::int64_t>(want.n));
  EXPECT_EQ(r.kind, "kernel");
  EXPECT_EQ(r.bandwidth_used, std::optional<std::int64_t>(2));
  EXPECT_TRUE(same_bits(*r.omega2, want.omega2));
  EXPECT_TRUE(same_bits(*r.iv_sparse, want.iv_sparse));
  EXPECT_TRUE(same_bits(*r.iq, want.iq));
  EXPECT_EQ(r.psd_repaired, want.psd_repaired);
  EXPECT_EQ(rows[0].n_eff, 60.0);
  EXPECT_FALSE(rows[0].coef.has_value());
  EXPECT_FALSE(rows[0].gram.has_value());

  // Not ready: the matrices stay absent, the statistics are there.
  stream::Stream fresh = make_stream(p.spec);
  learn(fresh, p, t, 0, 1);
  const auto early = run::closed_rows(0, p.spec, group::GroupKey::text("g"), fresh, 0);
  ASSERT_TRUE(early[0].rcov.has_value());
  EXPECT_FALSE(early[0].rcov->rcov.has_value());
  EXPECT_FALSE(early[0].rcov->rcorr.has_value());
  EXPECT_FALSE(early[0].rcov->bandwidth_used.has_value());
  EXPECT_EQ(early[0].rcov->omega2->size(), 3u);
}

// Signs of two targets, a zero and a gap among them; saved at every cut, the
// stream learns on and answers as the uninterrupted one.
TEST(SeqTestStream, ResumedStreamLearnsOnAsTheUninterruptedOne) {
  const Prepared p = prepare(
      "{'name':'q','model':{'type':'seqtest'},'features':[],'targets':['y','z'],'min_periods':3}");
  Table t;
  t.n_features = 0;
  t.y.assign(2, {});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t r = 0; r < 40; ++r) {
    t.y[0].push_back(r % 3 == 0 ? -1.5 : 0.5 * static_cast<double>(r));
    t.y[1].push_back(r % 5 == 0 ? nan : r % 7 == 0 ? 0.0 : -0.25);
  }
  ASSERT_EQ(t.rows(), 40u);
  for (const std::size_t cut : {1u, 17u, 39u}) {
    SCOPED_TRACE(cut);
    stream::Stream whole = make_stream(p.spec);
    learn(whole, p, t, 0, cut);
    stream::Stream back = restore_stream(p.spec, whole.state());
    const Outputs a = learn(whole, p, t, cut, 40);
    const Outputs b = learn(back, p, t, cut, 40);
    ASSERT_EQ(a.size(), 40 - cut);
    expect_same_outputs(a, b);
    EXPECT_EQ(state_diff(whole.state(), back.state()), "");
  }
}

}  // namespace
}  // namespace kestrune::bank::testing
