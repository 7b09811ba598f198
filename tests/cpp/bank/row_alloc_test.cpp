// The row loop allocates nothing per row once a stream is warm: its scratch
// is sized per run and overwritten, the trackers and residual statistics
// update in place. A block's own buffers (events, output columns) are per
// block and stay outside the count.
#include "alloc_counter.h"  // every allocation of this test program is counted
#include "bank/kinds/live_kinds.h"
#include "stream_test_support.h"

namespace kestrune::bank::testing {
namespace {

struct Block {
  std::vector<stream::RowEvent> events;
  stream::OutputRows out;
  std::vector<stream::OutputRange> ranges;
};

// The block of rows [from, to) as learn_chunk hands it to the row loop; no
// row of it asks for the coefficient lists (those are per block).
Block block_of(stream::Stream& s, const Prepared& p, const stream::ChunkColumns& cols,
               std::span<const std::uint64_t> numbers, std::size_t from, std::size_t to) {
  Block b;
  auto stepped = s.row_steps(0, p.rules, cols, numbers.subspan(from, to - from), to - from, from, false);
  EXPECT_TRUE(std::holds_alternative<stream::SteppedRows>(stepped));
  b.events = std::get<stream::SteppedRows>(stepped).events;
  b.out = output_state(s.output_shape(p.spec), to - from);
  b.ranges = split_output(b.out, s.instance_count());
  return b;
}

TEST(RowLoopAllocations, AWarmInstanceLearnsRowsWithoutAllocating) {
  // Kinds whose model learns without allocating between refits, with every
  // per-slot tracker and the residual window on.
  const char* specs[] = {
      "{'name':'s','model':{'type':'ew_cov'},'features':['a','b','c'],'halflife':20}",
      "{'name':'s','model':{'type':'rls'},'features':['a','b','c'],'targets':['y','z'],'halflife':20,"
      "'emit_sigma':true,'emit_resid_z':true,'emit_metrics':true,'emit_autocorr':true,"
      "'emit_drift':true,'resid_quantiles':[0.1,0.5,0.9],'conformal':0.9}",
      "{'name':'s','model':{'type':'rls'},'features':['a','b','c'],'targets':['y'],'halflife':[10,40],"
      "'emit_sigma':true,'emit_metrics':true,'min_periods':5}",
  };
  const Table t = regression_table(600, 3, 2);
  const stream::ChunkColumns cols = t.columns();
  const auto numbers = row_numbers(0, t.rows());
  for (const char* json : specs) {
    SCOPED_TRACE(json);
    const Prepared p = prepare(json);
    stream::Stream s = make_stream(p.spec);
    for (std::size_t from = 0; from < 600; from += 200) {
      Block b = block_of(s, p, cols, numbers, from, from + 200);
      for (std::size_t i = 0; i < s.instance_count(); ++i) {
        stream::InstanceRun run = learning_run(s.instances[i], p.spec, b.ranges[i], b.out.width, 200,
                                       pool::serial_pool());
        const std::uint64_t before = allocations();
        stream::Stream::run_rows(run, b.events, cols, {}, s.min_periods, false);
        // The first block sizes the scratch and the trackers' lists.
        if (from > 0) {
          EXPECT_EQ(allocations() - before, 0u) << "block at row " << from;
        }
      }
    }
  }
}

// Rows that emit their coefficient lists (every row here) copy them from the
// model into the block through the thread's scratch, and ew_ridge's support
// shares come from its readiness jobs the same way: once warm, nothing is
// allocated. Two streams of the spec take turns on this thread, as the
// streams of a chunk do, and share its working buffers. The block is filled
// again in place, so its lists keep their storage.
TEST(RowLoopAllocations, RowsEmittingCoefficientsAllocateNothingOnceWarm) {
  const char* specs[] = {
      "{'name':'s','model':{'type':'ew_ridge','ridge':[0.1,1]},'features':['a','b','c'],'targets':['y','z'],"
      "'halflife':20,'coef_every':1,'emit_sigma':true}",
      "{'name':'s','model':{'type':'sgd','scale_features':true},'features':['a','b','c'],'targets':['y'],"
      "'halflife':20,'coef_every':1}",
      "{'name':'s','model':{'type':'rls'},'features':['a','b','c'],'targets':['y','z'],'halflife':20,"
      "'coef_every':1}",
  };
  const Table t = regression_table(800, 3, 2);
  const stream::ChunkColumns cols = t.columns();
  const auto numbers = row_numbers(0, t.rows());
  for (const char* json : specs) {
    SCOPED_TRACE(json);
    const Prepared p = prepare(json);
    stream::Stream streams[2] = {make_stream(p.spec), make_stream(p.spec)};
    const stream::OutputShape shape = streams[0].output_shape(p.spec);
    stream::OutputRows out = output_state(shape, 200);
    for (std::size_t from = 0; from < 800; from += 200) {
      for (stream::Stream& s : streams) {
        auto stepped = s.row_steps(p.spec.coef_every, p.rules, cols, std::span(numbers).subspan(from, 200), 200,
                                   from, false);
        ASSERT_TRUE(std::holds_alternative<stream::SteppedRows>(stepped));
        const std::vector<stream::RowEvent> events = std::get<stream::SteppedRows>(stepped).events;
        refill_output_state(out, shape, 200);
        std::vector<stream::OutputRange> ranges = split_output(out, s.instance_count());
        stream::InstanceRun run = learning_run(s.instances[0], p.spec, ranges[0], out.width, 200, pool::serial_pool());
        const std::uint64_t before = allocations();
        stream::Stream::run_rows(run, events, cols, {}, s.min_periods, false);
        const std::uint64_t made = allocations() - before;
        // The first block of each stream sizes the scratch, the block's
        // lists and the model's own.
        if (from > 0) {
          EXPECT_EQ(made, 0u) << "block at row " << from;
        }
        ASSERT_TRUE(out.coef[0].at(199).has_value());
      }
    }
  }
}

// Delayed labels: a held row takes a slot of the pending queue and of the
// held predictions, a released row gives them back, so once the queues have
// reached their length the rows come and go without allocating. The block's
// rewritten event list is its one allocation.
TEST(RowLoopAllocations, DelayedLabelRowsAllocateNothingOnceWarm) {
  const char* specs[] = {
      "{'name':'s','model':{'type':'rls'},'features':['a','b','c'],'targets':['y','z'],'halflife':20,"
      "'emit_sigma':true,'conformal':0.9,'label_delay':3}",
      "{'name':'s','model':{'type':'ew_ridge'},'features':['a','b','c'],'targets':['y'],'halflife':20,"
      "'label_delay':5}",
  };
  const Table t = regression_table(800, 3, 2);
  const stream::ChunkColumns cols = t.columns();
  const auto numbers = row_numbers(0, t.rows());
  for (const char* json : specs) {
    SCOPED_TRACE(json);
    const Prepared p = prepare(json);
    stream::Stream s = make_stream(p.spec);
    ASSERT_TRUE(s.label_delay_units);
    for (std::size_t from = 0; from < 800; from += 200) {
      Block b = block_of(s, p, cols, numbers, from, from + 200);
      const std::uint64_t before_delay = allocations();
      const auto released = stream::Stream::apply_label_delay(s.label_delay_units, s.pending, b.events, cols,
                                                      p.spec.targets.size(), s.released_rows);
      const std::uint64_t delay_allocs = allocations() - before_delay;
      ASSERT_FALSE(released.empty());
      std::uint64_t loop_allocs = 0;
      for (std::size_t i = 0; i < s.instance_count(); ++i) {
        stream::InstanceRun run = learning_run(s.instances[i], p.spec, b.ranges[i], b.out.width, 200,
                                       pool::serial_pool());
        const std::uint64_t before = allocations();
        stream::Stream::run_rows(run, b.events, cols, released, s.min_periods, false);
        loop_allocs += allocations() - before;
      }
      // The first blocks size the queues, the scratch and the trackers'
      // lists (the first block releases fewer rows: its first rows wait).
      if (from >= 400) {
        EXPECT_LE(delay_allocs, 1u) << "block at row " << from;
        EXPECT_EQ(loop_allocs, 0u) << "block at row " << from;
      }
    }
    EXPECT_FALSE(s.pending.empty());
  }
}

// Every value of a block's f64 columns set (no NaN: last rows compare).
void fill(stream::OutputRows& o, double base) {
  for (core::MappedVec<double>* col : {&o.pred, &o.resid, &o.sigma, &o.resid_z, &o.autocorr, &o.metrics,
                                   &o.conformal, &o.resid_q, &o.n_eff, &o.lam_selected, &o.settled,
                                   &o.inflation})
    for (std::size_t i = 0; i < col->size(); ++i) (*col)[i] = base + static_cast<double>(i);
  for (std::size_t i = 0; i < o.drift.size(); ++i) o.drift[i] = static_cast<std::uint8_t>(i % 2);
}

// A stream takes its last row once per block, into the row it holds: the
// lists keep their storage, and what a row leaves out (a coefficient list
// absent now) is gone from the taken row.
TEST(LastRowAllocations, TakenAgainIntoTheSameStorage) {
  const Prepared p = prepare("{'name':'s','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],"
                             "'halflife':[10,20],'emit_sigma':true,'emit_drift':true,'emit_metrics':true,"
                             "'resid_quantiles':[0.2,0.8]}");
  const stream::OutputShape shape = stream::OutputShape::of(p.spec, 2, 1);
  stream::OutputRows a = output_state(shape, 3), b = output_state(shape, 3);
  fill(a, 1.0);
  fill(b, 100.0);
  a.coef[0].set(2, std::vector<double>{1, 2, 3});
  b.coef[0].set(2, std::vector<double>{4, 5, 6});
  b.coef[1].set(2, std::vector<double>{7, 8, 9});
  b.support_coef[1].set(2, std::vector<double>{0.5});
  auto fresh = [](const stream::OutputRows& o) {
    stream::LastRow r;
    take_last_row(r, o, 2);
    return r;
  };
  stream::LastRow last;
  take_last_row(last, a, 2);
  take_last_row(last, b, 2);
  EXPECT_EQ(last, fresh(b));
  const std::uint64_t before = allocations();
  take_last_row(last, a, 2);
  EXPECT_EQ(allocations() - before, 0u);
  EXPECT_EQ(last, fresh(a));
  EXPECT_FALSE(last.coef[1].has_value());
}

}  // namespace
}  // namespace kestrune::bank::testing
