// A marginal spec run through its streams: any shard count, pool and block
// cut gives the same pairs, states and outputs; a saved stream goes on bit
// for bit; the closed rows carry the pairs.
#include <bit>
#include <cmath>

#include "bank/kinds/live_kinds.h"
#include "bank/run/closed.h"
#include "pool/pool.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

// A table with gaps: every fifth value of the second target is missing and
// the weights vary (some are 0).
Table rough_table(std::size_t rows, std::size_t p, std::size_t t) {
  Table tab = regression_table(rows, p, t, 11);
  for (std::size_t r = 0; r < rows; ++r) {
    // With two targets, rows 2, 7, 12 and so on lack y1 while y0 stays complete, so the two
    // targets of a feature see different sets of rows.
    if (t > 1 && r % 5 == 2) tab.y[1][r] = std::nan("");
    // Rows 0, 13, 26 and so on weigh nothing. The others run from 0.5 up to 0.5 + 6/7; row 8, for
    // instance, gets 0.5 + 1/7.
    tab.w.push_back(r % 13 == 0 ? 0.0 : 0.5 + static_cast<double>(r % 7) / 7.0);
    // The clock goes 0, 2, 4, 4.5, 6.5: uneven steps of 2, 2 and 0.5, always rising and below the
    // spec's max_dclock of 5.
    tab.clock[r] = static_cast<double>(r) * 1.5 + 0.5 * static_cast<double>(r % 3);
  }
  return tab;
}

// Flattens the rows to raw bit patterns so that equality is exact: a NaN matches a NaN with the
// same bits, which == on doubles would reject, and 0.0 differs from -0.0.
std::vector<std::uint64_t> pair_bits(const std::vector<run::PairRow>& rows) {
  std::vector<std::uint64_t> out;
  auto add = [&](double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); };
  for (const run::PairRow& r : rows) {
    for (double v : {r.n_eff, r.n_kish, r.mean_x, r.var_x, r.mean_y, r.var_y, r.cov, r.corr, r.beta, r.t,
                     r.n_serial, r.t_serial, r.phi_x, r.phi_y, r.split_gain, r.split_at, r.split_gain_t})
      add(v);
    for (const auto* v : {&r.lagcorr_xx, &r.lagcorr_yy, &r.lagcorr_xy, &r.lagcorr_yx, &r.bin_edges, &r.bin_n,
                          &r.bin_mean_y, &r.bin_var_y}) {
      // The length goes in before the values, so a value that moved from the end of one vector to
      // the start of the next still shows up as a difference.
      out.push_back(v->size());
      for (double x : *v) add(x);
    }
  }
  return out;
}

// Both arguments are pasted in as they are, so a word such as "auto" must bring its own quotes.
// The 13 features and 2 targets are fixed here, and tables used with this spec need the same
// shape.
std::string spec_of(const std::string& model, const std::string& shards) {
  return "{'name':'m','model':{'type':'marginal'," + model + ",'shards':" + shards +
         "},'features':['x0','x1','x2','x3','x4','x5','x6','x7','x8','x9','x10','x11','x12'],"
         "'targets':['y0','y1'],'clock':'t','max_dclock':5,'weight':'w','halflife':30}";
}

// The tests pick entries by index as well as looping over them: the last one relies on entry 2
// having a window. The bin_edges list holds one entry per feature, 13 in all.
const char* const kModels[] = {
    "'lags':[1,4],'cross_lags':[4],'serial_rule':'bartlett','bins':4,'bin_warm_rows':60",
    "'feature_moments':'shared','lags':[2],'bin_edges':[[0],[0],[0],[0],[0],[0],[0],[0],[0],[0],[0],[-0.5,0.5],[0]]",
    "'lags':[1,3],'window':40,'window_every':5,'window_lags':true",
};

struct Learned {
  Outputs out;
  stream::StreamState state;
  std::vector<std::uint64_t> pairs;
};

Learned run(const std::string& json, const Table& t, std::size_t block, pool::Pool& pool) {
  const Prepared p = prepare(json);
  stream::Stream s = make_stream(p.spec);
  Learned r;
  // Learning is split at row 500 on one stream, so state must carry over between the calls; the
  // table needs more than 500 rows for the second call to have work.
  r.out = learn(s, p, t, 0, 500, block, pool);
  const Outputs more = learn(s, p, t, 500, t.rows(), block, pool);
  r.out.insert(r.out.end(), more.begin(), more.end());
  r.state = s.state();
  const auto closed = run::closed_rows(0, p.spec, group::GroupKey::text("g"), s, 0);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].pairs.size(), 13u * 2u);
  // Pairs are ordered by target first, then feature: index 14 is 1 * 13 + 1, the second feature of
  // the second target.
  EXPECT_EQ(closed[0].pairs[14].feature, "x1");
  EXPECT_EQ(closed[0].pairs[14].target, "y1");
  r.pairs = pair_bits(closed[0].pairs);
  return r;
}

TEST(MarginalStream, ShardsPoolsAndBlocksGiveTheSameBits) {
  const Table t = rough_table(1100, 13, 2);
  pool::BankPool pool(4);
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    const Learned want = run(spec_of(model, "1"), t, 0, pool::serial_pool());
    // The first element fixes the pair type as a C string and an int, which the braced ones
    // follow; hence the cast of block below.
    for (const auto& [shards, block] : {std::pair{"2", 0}, {"4", 97}, {"8", 1}, {"\"auto\"", 300}}) {
      SCOPED_TRACE(shards);
      const Learned got = run(spec_of(model, shards), t, static_cast<std::size_t>(block), pool);
      expect_same_outputs(got.out, want.out);
      EXPECT_EQ(state_diff(got.state, want.state), "");
      EXPECT_EQ(got.pairs, want.pairs);
    }
  }
}

TEST(MarginalStream, SavedStreamGoesOnBitForBit) {
  const Table t = rough_table(600, 13, 2);
  pool::BankPool pool(3);
  for (const char* model : kModels) {
    SCOPED_TRACE(model);
    const Prepared p = prepare(spec_of(model, "3"));
    stream::Stream whole = make_stream(p.spec);
    learn(whole, p, t, 0, 600, 64, pool);
    stream::Stream first = make_stream(p.spec);
    learn(first, p, t, 0, 250, 64, pool);
    // The cut at row 250 is not a multiple of the block size 64, and the resumed stream gets
    // nothing from the first one except its state.
    stream::Stream resumed = restore_stream(p.spec, first.state());
    learn(resumed, p, t, 250, 600, 64, pool);
    EXPECT_EQ(state_diff(resumed.state(), whole.state()), "");
    // A deep copy learns on by itself.
    const stream::LiveModel copy = whole.instances[0].model.deep_copy();
    EXPECT_TRUE(copy.to_state() == whole.instances[0].model.to_state());
  }
}

TEST(MarginalStream, ReportsTheWindowWeightAndAutoShards) {
  const Prepared p = prepare(spec_of(kModels[2], "1"));
  stream::Stream s = make_stream(p.spec);
  const Table t = rough_table(200, 13, 2);
  const Outputs out = learn(s, p, t, 0, 200);
  const auto* m = s.instances[0].model.get_if<core::marginal::Marginal>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(s.instances[0].model.output_width(), 0u);
  EXPECT_EQ(s.instances[0].model.effective_weight(), m->window_weight());
  // The window spans only part of the 200 rows, so its weight must stay below the running sum;
  // equality would mean that nothing had left the window.
  EXPECT_LT(m->window_weight(), m->w_sum);
  // Wide enough for several shards: 1000 features x 10 targets.
  core::marginal::MarginalCfg c;
  c.n_features = 1000;
  c.n_targets = 10;
  c.min_periods.assign(10, 0.0);
  const stream::LiveModel wide = stream::LiveModel::of(core::marginal::Marginal::build(c).value());
  EXPECT_EQ(wide.auto_shards(8), 15u);
  // The same wide model that asks for 15 shards above gets 1 here, because the automatic choice
  // also depends on the pool and this one is serial.
  EXPECT_EQ(shards_of(prepare(spec_of(kModels[0], "\"auto\"")).spec, wide, pool::serial_pool()), 1u);
}

}  // namespace
}  // namespace kestrune::bank::testing
