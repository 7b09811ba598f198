// The learning and scoring runs of a bank over chunks of typed columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pool/pool.h"
#include "bank/group/group_split.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "bank/run/output_blocks.h"
#include "bank/run/run.h"
#include "bank/run/run_inputs.h"
#include "bank/run/run_streams.h"
#include "bank/run/run_tasks.h"
#include "bank/run/run_timing.h"
#include "bank/tuning.h"
#include "spec/spec.h"
#include "bank_fixture.h"
#include "reading_chunk.h"

namespace kestrune::bank {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing::Chunk;

using testing::make_bank;

std::string ridge(const std::string& name, const std::string& extra = "",
                  const std::string& halflife = "20") {
  return "{'name':'" + name +
         "','model':{'type':'ew_ridge'},'features':['a','b'],'targets':['y'],'clock':'t',"
         "'max_dclock':100,'halflife':" + halflife + ",'emit_sigma':true" + extra + "}";
}

// Rows r0 .. r0 + n - 1 of one long regression input.
struct Rows {
  std::vector<double> a, b, y, t;
};
Rows rows(std::size_t r0, std::size_t n) {
  Rows out;
  for (std::size_t r = r0; r < r0 + n; ++r) {
    const double x1 = std::sin(0.37 * static_cast<double>(r)), x2 = std::cos(0.11 * static_cast<double>(r));
    out.a.push_back(x1);
    out.b.push_back(x2);
    out.y.push_back(1.5 * x1 - 0.5 * x2 + 0.01 * std::sin(7.0 * static_cast<double>(r)));
    out.t.push_back(static_cast<double>(r));
  }
  return out;
}
Chunk regression_chunk(std::size_t r0, std::size_t n) {
  const Rows r = rows(r0, n);
  Chunk c;
  c.number("a", r.a).number("b", r.b).number("y", r.y).number("t", r.t);
  return c;
}

using Arrays = std::vector<arrow::OwnedArray>;

Arrays ok(Result<Arrays> r) {
  if (!r.ok()) {
    ADD_FAILURE() << "run refused: " << r.error().display();
    return {};
  }
  return std::move(r).value();
}
std::string refused(Result<Arrays> r) {
  if (!r.ok()) return r.error().display();
  ADD_FAILURE() << "run passed";
  return {};
}

// One text per (field, row): the value's bits, or "null".
std::vector<std::string> cells(const arrow::OwnedArray& s) {
  std::vector<std::string> out;
  for (std::size_t f = 0; f < s.children.size(); ++f) {
    const arrow::OwnedArray& c = s.children[f];
    for (std::size_t r = 0; r < c.length; ++r) {
      std::string v = s.names[f] + "@" + std::to_string(r) + "=";
      if (!c.is_valid(r)) {
        v += "null";
      } else if (c.type == arrow::OwnedArray::Type::F64) {
        std::uint64_t bits;
        std::memcpy(&bits, &c.f64[r], 8);
        v += std::to_string(bits);
      } else if (c.type == arrow::OwnedArray::Type::ListF64) {
        for (auto i = c.offsets[r]; i < c.offsets[r + 1]; ++i) {
          std::uint64_t bits;
          std::memcpy(&bits, &c.children[0].f64[static_cast<std::size_t>(i)], 8);
          v += std::to_string(bits) + ",";
        }
      } else if (c.type == arrow::OwnedArray::Type::Enum) {
        v += std::to_string(c.keys[r]);
      } else if (c.type == arrow::OwnedArray::Type::Bool) {
        v += c.bool_at(r) ? "T" : "F";
      }
      out.push_back(std::move(v));
    }
  }
  return out;
}

// The cells of several chunks' arrays of one spec, field by field, row
// numbers running on from chunk to chunk.
std::vector<std::string> joined(const std::vector<const arrow::OwnedArray*>& parts) {
  std::map<std::string, std::vector<std::string>> fields;
  std::size_t base = 0;
  for (const arrow::OwnedArray* p : parts) {
    for (const std::string& c : cells(*p)) {
      const auto at = c.find('@'), eq = c.find('=');
      const std::size_t row = std::stoul(c.substr(at + 1, eq - at - 1)) + base;
      fields[c.substr(0, at)].push_back(std::to_string(row) + c.substr(eq));
    }
    base += p->length;
  }
  std::vector<std::string> out;
  for (auto& [name, list] : fields)
    for (auto& c : list) out.push_back(name + "@" + c);
  return out;
}

TEST(LearningRun, OneArrayPerSpecAndRowsCounted) {
  run::Bank bank = make_bank("[" + ridge("r1") + "," + ridge("r2", "", "[10,40]") + "]");
  const Chunk c = regression_chunk(0, 60);
  Arrays out = ok(run_fit(bank, c.build(), pool::serial_pool()));
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].type, arrow::OwnedArray::Type::Struct);
    EXPECT_EQ(out[i].length, 60u);
    ASSERT_EQ(out[i].names.size(), bank.specs[i].plan.index.size());
    for (std::size_t f = 0; f < out[i].names.size(); ++f) {
      EXPECT_EQ(out[i].names[f], bank.specs[i].plan.index.name(f));
      EXPECT_EQ(out[i].children[f].length, 60u);
    }
  }
  EXPECT_EQ(bank.rows_fed, 60u);
  EXPECT_EQ(bank.specs[0].streams.size(), 1u);
  EXPECT_TRUE(bank.specs[0].streams.contains(group::GroupKey::text("")));
  // Some prediction is ready by the end.
  const arrow::OwnedArray& pred = out[0].children[0];
  EXPECT_TRUE(pred.is_valid(59));
}

TEST(LearningRun, ResultsDoNotDependOnThreadsOrChunking) {
  const std::string specs = "[" + ridge("g", ",'group':'k'") + "," + ridge("u") + "]";
  const std::size_t n = 300;
  auto keyed = [](std::size_t r0, std::size_t len) {
    Chunk c = regression_chunk(r0, len);
    std::vector<std::optional<std::string>> keys;
    for (std::size_t r = r0; r < r0 + len; ++r) keys.push_back("k" + std::to_string((r * 7) % 13));
    c.text("k", keys);
    return c;
  };
  run::Bank serial = make_bank(specs), pooled = make_bank(specs), cut = make_bank(specs);
  const Arrays one = ok(run_fit(serial, keyed(0, n).build(), pool::serial_pool()));
  const Arrays two = ok(run_fit_on_bank_pool(pooled, keyed(0, n).build()));
  const Arrays first = ok(run_fit_on_bank_pool(cut, keyed(0, 110).build(0)));
  const Arrays second = ok(run_fit_on_bank_pool(cut, keyed(110, n - 110).build(110)));
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(two.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cells(one[i]), cells(two[i]));
    // Coefficients are reported at each group's last row of a chunk, so
    // they alone follow the cut.
    auto no_coef = [](std::vector<std::string> v) {
      std::erase_if(v, [](const std::string& c) { return c.find("coef@") != std::string::npos; });
      return v;
    };
    EXPECT_EQ(no_coef(joined({&one[i]})), no_coef(joined({&first[i], &second[i]})));
  }
  EXPECT_EQ(serial.specs[0].streams.size(), 13u);
  EXPECT_EQ(cut.rows_fed, n);
}

// Drops every spare block of the process: the next run makes its own.
void drop_spares() { run::process_spares().take(std::numeric_limits<std::size_t>::max()); }

// Runs give their output blocks to the process's store and the next run
// refills them: specs of other shapes, other group counts and chunk lengths,
// learning and scoring, give the same columns as blocks made fresh for every
// run.
TEST(LearningRun, KeptOutputBlocksGiveTheSameColumnsAsFreshOnes) {
  const std::string specs =
      "[" + ridge("g", ",'group':'k','resid_quantiles':[0.1,0.9],'emit_metrics':true") + "," +
      ridge("u", ",'emit_drift':true,'emit_autocorr':true", "[10,40]") + "," + ridge("w", ",'group':'k'") + "]";
  auto keyed = [](std::size_t r0, std::size_t len, std::size_t groups) {
    Chunk c = regression_chunk(r0, len);
    std::vector<std::optional<std::string>> keys;
    for (std::size_t r = r0; r < r0 + len; ++r) keys.push_back("k" + std::to_string((r * 7) % groups));
    c.text("k", keys);
    return c;
  };
  run::Bank kept = make_bank(specs), fresh = make_bank(specs);
  std::size_t r0 = 0;
  for (const auto& [len, groups] : std::vector<std::pair<std::size_t, std::size_t>>{
           {300, 13}, {40, 2}, {2000, 1}, {500, 97}, {7, 3}}) {
    const Chunk c = keyed(r0, len, groups);
    const Arrays a = ok(run_fit_on_bank_pool(kept, c.build(r0)));
    EXPECT_GT(run::process_spares().count(), 0u);
    drop_spares();  // nothing kept: every block made anew
    const Arrays b = ok(run_fit_on_bank_pool(fresh, c.build(r0)));
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cells(a[i]), cells(b[i])) << "chunk at " << r0 << " spec " << i;
    const Arrays pa = ok(run_predict_on_bank_pool(kept, c.build(r0)));
    drop_spares();
    const Arrays pb = ok(run_predict_on_bank_pool(fresh, c.build(r0)));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cells(pa[i]), cells(pb[i])) << "scored at " << r0 << " spec " << i;
    r0 += len;
  }
}

// The storage of every spare block, the store left as it was.
std::multiset<const void*> spare_storage() {
  run::SpareBlocks& spares = run::process_spares();
  std::vector<stream::OutputRows> all = spares.take(std::numeric_limits<std::size_t>::max());
  std::multiset<const void*> out;
  for (const stream::OutputRows& b : all) out.insert(b.emitted.data());
  run::BlockSupply back(std::move(all));
  std::vector<std::vector<stream::OutputRows>> none;
  spares.give(none, back, pool::serial_pool());
  return out;
}

Chunk keyed_chunk(std::size_t r0, std::size_t len, std::size_t groups) {
  Chunk c = regression_chunk(r0, len);
  std::vector<std::optional<std::string>> keys;
  for (std::size_t r = r0; r < r0 + len; ++r) keys.push_back("k" + std::to_string(r % groups));
  c.text("k", keys);
  return c;
}

// Jobs over a run's tasks: every task once, a job's tasks in task order;
// a pack holds only small tasks of its spec, within a block's rows; a task
// too large to pack is a job of its own; many small tasks on many threads
// make enough jobs to go round.
TEST(LearningRun, JobsCoverEveryTaskOnce) {
  std::vector<stream::PreparedSpec> prepared(2);
  prepared[0].block_rows = 100;
  prepared[1].block_rows = 5000;
  std::vector<run::TaskContext> specs(2);
  for (std::size_t i = 0; i < 2; ++i) specs[i].prepared = &prepared[i];
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // rows, spec
    std::size_t threads;
    std::size_t least_jobs;
  };
  std::vector<std::pair<std::size_t, std::size_t>> many, mixed, more;
  for (std::size_t g = 0; g < 10000; ++g) many.emplace_back(5, 1);
  for (std::size_t g = 0; g < 100000; ++g) more.emplace_back(5, 1);
  for (std::size_t g = 0; g < 300; ++g) mixed.emplace_back(g % 7 == 0 ? 300 : 1 + g % 120, g % 2);
  const std::vector<Case> cases = {
      {"none", {}, 1, 0},
      {"one small task", {{3, 0}}, 1, 1},
      {"larger than a block, and than a pack's task", {{101, 0}, {257, 1}, {60, 0}}, 1, 3},
      {"many small tasks, one thread", many, 1, 1},
      {"many small tasks, eight threads", many, 8, 32},
      {"mixed sizes and specs", mixed, 4, 2},
      {"many more small tasks, eight threads", more, 8, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const run::TaskJobs plan = plan_jobs(std::span<const std::pair<std::size_t, std::size_t>>(c.tasks), specs,
                                         c.threads);
    EXPECT_GE(plan.jobs.size(), c.least_jobs);
    std::vector<int> seen(c.tasks.size(), 0);
    for (const run::TaskJobs::Job& job : plan.jobs) {
      ASSERT_LT(job.begin, job.end);
      std::uint64_t rows = 0;
      for (std::size_t k = job.begin; k < job.end; ++k) {
        const auto [n, spec] = c.tasks[plan.tasks[k]];
        ++seen[plan.tasks[k]];
        EXPECT_EQ(spec, job.spec);
        if (k > job.begin) {
          EXPECT_LT(plan.tasks[k - 1], plan.tasks[k]);
        }
        rows += n;
        const bool small = n <= kPackedTaskRows && n <= prepared[spec].block_rows;
        EXPECT_EQ(small, job.packed) << "task " << plan.tasks[k];
      }
      EXPECT_EQ(rows, job.rows);
      if (!job.packed) {
        EXPECT_EQ(job.end - job.begin, 1u);
      } else {
        EXPECT_LE(job.rows, prepared[job.spec].block_rows);
      }
    }
    EXPECT_EQ(seen, std::vector<int>(c.tasks.size(), 1));
    if (!plan.jobs.empty()) {
      EXPECT_EQ(plan.tasks[plan.jobs[0].begin], 0u);
    }
    // Jobs start with the most rows first, and the last to start, one a
    // thread, hold little of a thread's share: no thread is left learning a
    // long pack while the others wait.
    std::vector<std::size_t> order = plan.order;
    std::sort(order.begin(), order.end());
    for (std::size_t j = 0; j < order.size(); ++j) EXPECT_EQ(order[j], j);
    std::uint64_t total = 0, last = 0;
    for (std::size_t k = 0; k < plan.order.size(); ++k) {
      total += plan.jobs[plan.order[k]].rows;
      if (k > 0) {
        EXPECT_GE(plan.jobs[plan.order[k - 1]].rows, plan.jobs[plan.order[k]].rows);
      }
      if (k + c.threads >= plan.order.size()) last += plan.jobs[plan.order[k]].rows;
    }
    if (plan.jobs.size() >= 8 * c.threads && c.threads > 1) {
      EXPECT_LE(last * c.threads * 4, total);
    }
  }
}

// A bank in a steady run of chunks of one shape fills the blocks its last
// run gave back, learning and scoring alike: none is made fresh. (On one
// thread the jobs ask in their order, the ungrouped spec's first, and each
// finds the block it filled last time; the 40 small groups share packs.)
TEST(LearningRun, SteadyRunRefillsItsOwnBlocks) {
  run::Bank bank = make_bank("[" + ridge("u") + "," + ridge("g", ",'group':'k'") + "]");
  pool::Pool& one = pool::serial_pool();
  drop_spares();
  ok(run_fit(bank, keyed_chunk(0, 3000, 40).build(0), one));
  const std::multiset<const void*> first = spare_storage();
  ASSERT_GE(first.size(), 2u);
  ASSERT_LT(first.size(), 41u);
  for (std::size_t r0 = 3000; r0 < 12000; r0 += 3000) {
    ok(run_fit(bank, keyed_chunk(r0, 3000, 40).build(r0), one));
    EXPECT_EQ(spare_storage(), first) << "chunk at " << r0;
    ok(run_predict(bank, keyed_chunk(r0, 3000, 40).build(r0), one));
    EXPECT_EQ(spare_storage(), first) << "scored at " << r0;
  }
}

// A stream of several instances with delayed labels releases a block's rows
// at once. After the run it keeps only a few slots for them, the long list
// going to the process's spares; a bank that borrows that list learns what a
// bank that made its own learns.
TEST(LearningRun, ReleaseSlotsGoBackToTheSpares) {
  const std::string specs = "[" + ridge("d", ",'label_delay':5", "[10,40]") + "]";
  while (run::process_spares().take_release_slots().capacity() > 0) {
  }
  run::Bank first = make_bank(specs), second = make_bank(specs);
  for (std::size_t r0 = 0; r0 < 40000; r0 += 20000) {
    const Chunk c = regression_chunk(r0, 20000);
    const Arrays a = ok(run_fit_on_bank_pool(first, c.build(r0)));
    const stream::Stream& stream = first.specs[0].streams.begin()->second;
    EXPECT_LE(stream.released_rows.capacity(), kKeptReleaseSlots);
    std::vector<stream::PendingRow> slots = run::process_spares().take_release_slots();
    EXPECT_GE(slots.size(), 10000u);
    run::process_spares().give_release_slots(std::move(slots));
    const Arrays b = ok(run_fit_on_bank_pool(second, c.build(r0)));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(cells(a[0]), cells(b[0])) << "chunk at " << r0;
  }
}

// Any number of banks share one store within its bound, however many are
// fed long chunks; each bank's columns are those of a bank alone.
TEST(LearningRun, ManyBanksShareOneBoundedStore) {
  const std::string specs = "[" + ridge("u") + "," + ridge("g", ",'group':'k'") + "]";
  const Chunk c = keyed_chunk(0, 100000, 3);
  drop_spares();
  run::Bank alone = make_bank(specs);
  const Arrays want = ok(run_fit_on_bank_pool(alone, c.build()));
  // One bank's blocks, beyond which the banks' would pass the bound.
  const std::size_t one = run::process_spares().held_bytes();
  ASSERT_GT(one, 0u);
  const std::size_t n = kSpareBlockBytes / one + 2;
  std::vector<run::Bank> banks;
  for (std::size_t b = 0; b < n; ++b) {
    banks.push_back(make_bank(specs));
    const Arrays got = ok(run_fit_on_bank_pool(banks.back(), c.build()));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(cells(got[i]), cells(want[i])) << "bank " << b;
    EXPECT_LE(run::process_spares().held_bytes(), kSpareBlockBytes) << "bank " << b;
  }
  EXPECT_GT(run::process_spares().count(), 0u);
}

// Banks run on several threads at once, learning and scoring, each taking
// and giving blocks beside the others: every column is that of the bank run
// alone, and the store stays within its bound.
TEST(LearningRun, BanksOnSeveralThreadsAtOnce) {
  const std::string specs = "[" + ridge("g", ",'group':'k'") + "," + ridge("u", ",'emit_drift':true") + "]";
  constexpr std::size_t kThreads = 4, kChunks = 4;
  const auto chunk = [](std::size_t t, std::size_t k) { return keyed_chunk(k * 2500, 2500, 1 + 17 * t); };
  // Per thread, chunk by chunk: the learning run's columns, then the scoring run's.
  using Runs = std::vector<std::vector<std::string>>;
  const auto run_all = [&](std::size_t t, run::Bank& bank) {
    Runs out;
    for (std::size_t k = 0; k < kChunks; ++k) {
      const Chunk c = chunk(t, k);
      for (const Arrays& cols : {ok(run_fit_on_bank_pool(bank, c.build(k * 2500))),
                                 ok(run_predict_on_bank_pool(bank, c.build(k * 2500)))}) {
        std::vector<std::string> all;
        for (const arrow::OwnedArray& col : cols) {
          const std::vector<std::string> v = cells(col);
          all.insert(all.end(), v.begin(), v.end());
        }
        out.push_back(std::move(all));
      }
    }
    return out;
  };
  std::vector<Runs> alone(kThreads), together(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    run::Bank bank = make_bank(specs);
    alone[t] = run_all(t, bank);
  }
  std::vector<run::Bank> banks;
  for (std::size_t t = 0; t < kThreads; ++t) banks.push_back(make_bank(specs));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { together[t] = run_all(t, banks[t]); });
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < kThreads; ++t) EXPECT_EQ(together[t], alone[t]) << "thread " << t;
  EXPECT_LE(run::process_spares().held_bytes(), kSpareBlockBytes);
}

TEST(LearningRun, StreamsFreedOverThePool) {
  run::Bank bank = make_bank("[" + ridge("g", ",'group':'k'") + "," + ridge("u") + "]");
  Chunk c = regression_chunk(0, 400);
  std::vector<std::optional<std::string>> keys;
  for (std::size_t r = 0; r < 400; ++r) keys.push_back("k" + std::to_string(r % 150));
  c.text("k", keys);
  ok(run_fit_on_bank_pool(bank, c.build()));
  EXPECT_EQ(bank.stream_count(), 151u);
  bank.free_streams(*pool::bank_pool().value());
  EXPECT_EQ(bank.stream_count(), 0u);
  bank.free_streams(pool::serial_pool());
  EXPECT_EQ(bank.stream_count(), 0u);
}

// Each decay instance's model is built once, with the bank: new groups copy
// it, and a load builds only the loading bank's own, reading every saved
// model straight into its stream.
TEST(LearningRun, ModelsAreBuiltOncePerInstance) {
  const std::string specs = "[" + ridge("g", ",'group':'k'", "[10,40]") + "," + ridge("u") + "]";
  std::vector<std::optional<std::string>> keys;
  for (std::size_t r = 0; r < 60; ++r) keys.push_back("k" + std::to_string(r % 13));
  Chunk c = regression_chunk(0, keys.size());
  c.text("k", keys);

  const std::uint64_t before = stream::models_built();
  run::Bank bank = make_bank(specs);
  EXPECT_EQ(stream::models_built() - before, 3u);
  ok(run_fit(bank, c.build(), pool::serial_pool()));
  ASSERT_EQ(bank.specs[0].streams.size(), 13u);
  EXPECT_EQ(stream::models_built() - before, 3u);

  const Result<std::string> saved = persist::save_bytes(bank);
  ASSERT_TRUE(saved.ok());
  Result<run::Bank> loaded = persist::load_bytes(*saved);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(stream::models_built() - before, 6u);
  EXPECT_EQ(loaded.value().specs[0].streams.size(), 13u);
  EXPECT_EQ(*persist::save_bytes(loaded.value()), *saved);
}

TEST(ScoringRun, ChangesNothingAndScoresKnownGroupsOnly) {
  run::Bank bank = make_bank("[" + ridge("g", ",'group':'k'") + "]");
  auto chunk = [](std::size_t r0, std::size_t len, const char* key) {
    Chunk c = regression_chunk(r0, len);
    c.text("k", std::vector<std::optional<std::string>>(len, std::string(key)));
    return c;
  };
  // A fresh bank scores nothing and builds no stream.
  Arrays fresh = ok(run_predict(bank, chunk(0, 5, "A").build(), pool::serial_pool()));
  ASSERT_EQ(fresh.size(), 1u);
  for (const arrow::OwnedArray& c : fresh[0].children) EXPECT_EQ(c.null_count, 5u);
  EXPECT_TRUE(bank.specs[0].streams.empty());

  ok(run_fit(bank, chunk(0, 40, "A").build(), pool::serial_pool()));
  const std::uint64_t fed = bank.rows_fed;
  Chunk mixed = regression_chunk(40, 6);
  mixed.text("k", {"A", "B", "A", "B", "A", "B"});
  const Arrays a = ok(run_predict(bank, mixed.build(), pool::serial_pool()));
  const Arrays b = ok(run_predict_on_bank_pool(bank, mixed.build()));
  EXPECT_EQ(cells(a[0]), cells(b[0]));
  const arrow::OwnedArray& pred = a[0].children[0];
  EXPECT_TRUE(pred.is_valid(0));
  EXPECT_FALSE(pred.is_valid(1));  // B has no stream
  EXPECT_EQ(bank.rows_fed, fed);
  EXPECT_EQ(bank.specs[0].streams.size(), 1u);
}

TEST(Runs, RefusalsBeforeLearning) {
  run::Bank bank = make_bank("[" + ridge("y") + "]");
  const Chunk c = regression_chunk(0, 10);
  const std::string clash =
      "duplicate: spec \"y\" has the same name as an input column; the output struct would replace "
      "it. Rename the spec.";
  EXPECT_EQ(refused(run_fit(bank, c.build(), pool::serial_pool())), clash);
  EXPECT_EQ(refused(run_predict(bank, c.build(), pool::serial_pool())), clash);
  EXPECT_TRUE(bank.specs[0].streams.empty());
  EXPECT_EQ(bank.rows_fed, 0u);

  run::Bank ok_bank = make_bank("[" + ridge("r") + "]");
  EXPECT_EQ(refused(run_fit(ok_bank, c.build(18446744073709551610ull), pool::serial_pool())),
            "row_base 18446744073709551610 leaves no room for a chunk of 10 rows");
  // The last row number exactly at the top fits.
  ok(run_fit(ok_bank, c.build(18446744073709551606ull), pool::serial_pool()));
}

TEST(Runs, StoppedBankRefusesEveryRun) {
  run::Bank bank = make_bank("[" + ridge("r") + "]");
  bank.stopped = "spec \"r\": something broke";
  const std::string text =
      "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its "
      "state holds rows whose output was never returned; rebuild it from its last save. The refusal "
      "was: spec \"r\": something broke";
  EXPECT_EQ(refused(run_fit(bank, regression_chunk(0, 3).build(), pool::serial_pool())), text);
  EXPECT_EQ(refused(run_predict(bank, regression_chunk(0, 3).build(), pool::serial_pool())), text);
  EXPECT_EQ(refused(run_fit_on_bank_pool(bank, regression_chunk(0, 3).build())), text);
}

TEST(Runs, EmptyChunk) {
  run::Bank bank = make_bank("[" + ridge("r") + "," + ridge("g", ",'group':'k'") + "]");
  Chunk c = regression_chunk(0, 0);
  c.text("k", {});
  const Arrays out = ok(run_fit(bank, c.build(), pool::serial_pool()));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].length, 0u);
  EXPECT_EQ(out[1].length, 0u);
  // The ungrouped spec's one group has no rows and builds no stream either.
  EXPECT_TRUE(bank.specs[0].streams.empty());
  EXPECT_TRUE(bank.specs[1].streams.empty());
  EXPECT_EQ(bank.rows_fed, 0u);
}

TEST(Runs, ClockGoingBackRemovesTheChunksNewStreams) {
  run::Bank bank = make_bank("[" + ridge("g", ",'group':'k'") + "]");
  Chunk first = regression_chunk(0, 4);
  first.text("k", {"A", "A", "A", "A"});
  ok(run_fit(bank, first.build(), pool::serial_pool()));
  Chunk bad = regression_chunk(4, 4);
  bad.number("t", {4, 5, 3, 6});  // replaces the clock reading
  bad.cols.erase(bad.cols.begin() + 3);
  bad.text("k", {"B", "A", "A", "C"});
  EXPECT_EQ(refused(run_fit(bank, bad.build(100), pool::serial_pool())),
            "spec \"g\": clock column \"t\" goes backwards by 2 at row 102 (on_clock_reset = \"error\", "
            "the default); the bank was not updated. Sort each group by the clock; to resume a saved "
            "state on input that overlaps it, feed ModelBank.skip_learned(frame); or, if a step back "
            "starts the stream over, set on_clock_reset = \"reset_state\" with a min_backwards_jump.");
  EXPECT_FALSE(bank.stopped.has_value());
  EXPECT_EQ(bank.specs[0].streams.size(), 1u);
  EXPECT_TRUE(bank.specs[0].streams.contains(group::GroupKey::text("A")));
  EXPECT_EQ(bank.rows_fed, 4u);
}

TEST(Runs, NoticesCollectedInSpecOrderWithTheirGroup) {
  run::Bank bank = make_bank("[" + ridge("g", ",'group':'k'", "[20,60]") + "," + ridge("u") + "]");
  Chunk c = regression_chunk(0, 4);
  c.text("k", {"A", std::nullopt, "A", std::nullopt});
  ok(run_fit(bank, c.build(), pool::serial_pool()));
  bank.notices.clear();
  std::vector<stream::Instance>& two = bank.specs[0].streams.at(group::GroupKey::text("A")).instances;
  two[0].loop.notices = {"first", "second"};
  two[1].loop.notices = {"third"};
  bank.specs[0].streams.at(group::GroupKey::null()).instances[0].loop.notices = {"of null"};
  bank.specs[1].streams.at(group::GroupKey::text("")).instances[0].loop.notices = {"ungrouped"};
  Chunk d = regression_chunk(4, 3);
  d.text("k", {std::nullopt, "A", "A"});
  ok(run_fit(bank, d.build(4), pool::serial_pool()));
  // A spec's groups in the order of their first rows in the chunk.
  std::vector<std::string> spec0(bank.notices.begin(), bank.notices.end() - 1);
  EXPECT_EQ(spec0, (std::vector<std::string>{"spec \"g\": of null", "spec \"g\" group \"A\": first",
                                              "spec \"g\" group \"A\": second", "spec \"g\" group \"A\": third"}));
  EXPECT_EQ(bank.notices.back(), "spec \"u\": ungrouped");
  for (const auto& [key, stream] : bank.specs[0].streams)
    for (const stream::Instance& inst : stream.instances) EXPECT_TRUE(inst.loop.notices.empty());
}

// The group a notice names: the text between ' group "' and '": '.
std::string notice_group(const std::string& notice) {
  const std::size_t at = notice.find(" group \"");
  if (at == std::string::npos) return "(none)";
  return notice.substr(at + 8, notice.find("\": ", at + 8) - (at + 8));
}

// Notices the models raise while learning, from several groups of one chunk:
// by spec, then by each group's first row in the chunk (neither the keys'
// order nor the bank's), the same on any pool.
TEST(Runs, NoticesOfAChunkComeInGroupOrderOnAnyPool) {
  // A halflife too short for the error-inflation limit: every stream says so.
  const std::string specs = "[" + ridge("g", ",'group':'k'", "3") + "," + ridge("h", ",'group':'k'", "3") + "]";
  const std::vector<std::string> order = {"k5", "k12", "k0", "k9", "k3", "k21", "k7"};
  const std::size_t n = 40 * order.size();
  Chunk c = regression_chunk(0, n);
  std::vector<std::optional<std::string>> keys;
  for (std::size_t r = 0; r < n; ++r) keys.push_back(order[r % order.size()]);
  c.text("k", keys);
  run::Bank serial = make_bank(specs), pooled = make_bank(specs);
  ok(run_fit(serial, c.build(), pool::serial_pool()));
  ok(run_fit_on_bank_pool(pooled, c.build()));
  EXPECT_EQ(pooled.notices, serial.notices);
  std::vector<std::string> groups;
  for (const std::string& text : serial.notices) groups.push_back(text.substr(0, 9) + notice_group(text));
  std::vector<std::string> want;
  for (const char* spec : {"spec \"g\" ", "spec \"h\" "})
    for (const std::string& k : order) want.push_back(spec + k);
  EXPECT_EQ(groups, want);
}

// A run looks for notices only in the streams its chunk learned: one that
// another stream holds (which no run leaves behind) stays there until its
// stream learns again, and a notice taken once is not taken again.
TEST(Runs, NoticesAreLookedForInTheChunksStreamsOnly) {
  run::Bank bank = make_bank("[" + ridge("g", ",'group':'k'") + "]");
  const std::size_t groups = 500;
  Chunk c = regression_chunk(0, groups);
  std::vector<std::optional<std::string>> keys;
  for (std::size_t r = 0; r < groups; ++r) keys.push_back("k" + std::to_string(r));
  c.text("k", keys);
  ok(run_fit_on_bank_pool(bank, c.build()));
  ASSERT_TRUE(bank.notices.empty());
  bank.specs[0].streams.at(group::GroupKey::text("k17")).instances[0].loop.notices = {"left over"};
  bank.specs[0].streams.at(group::GroupKey::text("k3")).instances[0].loop.notices = {"learned"};
  Chunk d = regression_chunk(groups, 2);
  d.text("k", {"k3", "k400"});
  ok(run_fit_on_bank_pool(bank, d.build(groups)));
  EXPECT_EQ(bank.notices, (std::vector<std::string>{"spec \"g\" group \"k3\": learned"}));
  EXPECT_EQ(bank.specs[0].streams.at(group::GroupKey::text("k17")).instances[0].loop.notices,
            (std::vector<std::string>{"left over"}));
  bank.notices.clear();
  Chunk e = regression_chunk(groups + 2, 2);
  e.text("k", {"k17", "k3"});
  ok(run_fit_on_bank_pool(bank, e.build(groups + 2)));
  ASSERT_FALSE(bank.notices.empty());
  EXPECT_EQ(bank.notices[0], "spec \"g\" group \"k17\": left over");
  for (const std::string& text : bank.notices) EXPECT_EQ(text.find("learned"), std::string::npos) << text;
}

// ---- group_close = "monotone" ---------------------------------------------------------

std::string monotone(const std::string& extra = "") { return ridge("m", ",'group':'k','group_close':'monotone'" + extra); }

Chunk int_keys(std::size_t r0, const std::vector<std::optional<std::int64_t>>& keys) {
  Chunk c = regression_chunk(r0, keys.size());
  c.ints("k", keys);
  return c;
}
Chunk text_keys(std::size_t r0, const std::vector<std::optional<std::string>>& keys) {
  Chunk c = regression_chunk(r0, keys.size());
  c.text("k", keys);
  return c;
}

TEST(Monotone, KeyOrderByKind) {
  run::Bank ints = make_bank("[" + monotone() + "]");
  ok(run_fit(ints, int_keys(0, {9, 9, 10}).build(), pool::serial_pool()));
  EXPECT_EQ(ints.specs[0].key_integer, 1);

  run::Bank texts = make_bank("[" + monotone() + "]");
  EXPECT_EQ(refused(run_fit(texts, text_keys(0, {"9", "9", "10"}).build(5), pool::serial_pool())),
            "spec \"m\": row 7: group 10 after group 9 -- group_close = \"monotone\" needs the keys in "
            "non-decreasing order, read as numbers for an integer column and as text otherwise (sort "
            "the input by \"k\" under that same order -- a Categorical column sorts by its physical "
            "order unless you cast it to String -- or use group_close = \"session\")");
  EXPECT_TRUE(texts.specs[0].streams.empty());

  run::Bank back = make_bank("[" + monotone() + "]");
  EXPECT_EQ(refused(run_fit(back, text_keys(0, {"A", "B", "A"}).build(), pool::serial_pool())).substr(0, 39),
            "spec \"m\": row 2: group A after group B ");

  run::Bank nulls = make_bank("[" + monotone() + "]");
  EXPECT_EQ(refused(run_fit(nulls, int_keys(0, {1, std::nullopt, 2}).build(10), pool::serial_pool())),
            "spec \"m\": row 11 has a null group; group_close = \"monotone\" orders the keys, and a "
            "null has no place in that order (a null key is an ordinary group under group_close = "
            "\"session\")");
}

TEST(Monotone, ClosingAndTheHighWaterMark) {
  run::Bank bank = make_bank("[" + monotone() + "]");
  ok(run_fit(bank, int_keys(0, {1, 1, 2, 3, 3}).build(), pool::serial_pool()));
  EXPECT_EQ(bank.specs[0].high_water, group::GroupKey::text("3"));
  EXPECT_EQ(bank.specs[0].streams.size(), 1u);
  ASSERT_EQ(bank.closed.size(), 2u);
  EXPECT_EQ(bank.closed[0].group, std::optional<std::string>("1"));
  EXPECT_EQ(bank.closed[0].close_row, 2u);  // where group 2 begins
  EXPECT_EQ(bank.closed[1].group, std::optional<std::string>("2"));
  EXPECT_EQ(bank.closed[1].close_row, 3u);
  EXPECT_EQ(bank.closed[0].rows_fed, 2u);

  EXPECT_EQ(refused(run_fit(bank, int_keys(5, {2, 4}).build(5), pool::serial_pool())),
            "spec \"m\": row 5: group 2 is below 3, which this bank has already closed past; a closed "
            "group cannot be reopened");
  ok(run_fit(bank, int_keys(5, {3, 4}).build(5), pool::serial_pool()));
  EXPECT_EQ(bank.closed.size(), 3u);
  EXPECT_EQ(bank.closed[2].group, std::optional<std::string>("3"));
  EXPECT_EQ(bank.closed[2].rows_fed, 3u);  // two rows of chunk 1, one of chunk 2
  EXPECT_EQ(bank.specs[0].high_water, group::GroupKey::text("4"));
}

TEST(Monotone, SavedMarkAgainstTheKeyColumn) {
  struct Case {
    std::optional<std::string> mark;
    std::uint8_t kind;
    std::string error;  // empty: passes
  };
  const std::string not_int = " is not an integer, and the group column \"k\" is; the state was saved under a different key column";
  const std::vector<Case> cases = {
      {"+5", 1, ""},
      {"-7", 1, ""},
      {"0", 1, ""},
      {"", 1, "spec \"m\": the saved high-water key " + not_int},
      {"+", 1, "spec \"m\": the saved high-water key +" + not_int},
      {"5a", 1, "spec \"m\": the saved high-water key 5a" + not_int},
      {std::nullopt, 1, "spec \"m\": the saved high-water key <null group>" + not_int},
      {"3", 0,
       "spec \"m\": the high-water key 3 was saved under a text group column \"k\" and this chunk's "
       "is integer; the two order keys differently, so the mark cannot be honoured"},
  };
  for (const Case& c : cases) {
    run::Bank bank = make_bank("[" + monotone() + "]");
    bank.specs[0].high_water = group::GroupKey::from(c.mark);
    bank.specs[0].key_integer = c.kind;
    auto r = run_fit(bank, int_keys(0, {6, 7}).build(), pool::serial_pool());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.mark.value_or("null");
    } else {
      EXPECT_EQ(refused(std::move(r)), c.error);
    }
  }
}

// A notice queued in the chunk that closes its group is kept: fed whole (two
// of the three groups close there) or cut inside each group (each notice
// queued before its group closes), the same notices, in group order.
TEST(Monotone, NoticesOfGroupsClosedInTheirChunk) {
  struct Case {
    std::string spec;
    bool zero_b;  // b is 0 throughout: the data do not determine its coefficient
    std::string says;
  };
  const std::string closes = ",'group':'k','group_close':'monotone'";
  const std::vector<Case> cases = {
      // A halflife too short for the error-inflation limit.
      {ridge("m", closes + ",'max_error_inflation':1.05", "3"), false,
       "max_error_inflation = 1.050 cannot be met"},
      {ridge("m", closes), true, "the coefficient of b is 0.00 data and 1.00 ridge"},
  };
  const std::size_t per = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const auto fed = [&](const std::vector<std::size_t>& cuts) {
      run::Bank bank = make_bank("[" + c.spec + "]");
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const Rows r = rows(cuts[i], cuts[i + 1] - cuts[i]);
        Chunk chunk;
        chunk.number("a", r.a).number("b", c.zero_b ? std::vector<double>(r.b.size(), 0.0) : r.b);
        chunk.number("y", r.y).number("t", r.t);
        std::vector<std::optional<std::int64_t>> keys;
        for (std::size_t p = cuts[i]; p < cuts[i + 1]; ++p)
          keys.push_back(static_cast<std::int64_t>(1 + p / per));
        chunk.ints("k", keys);
        ok(run_fit(bank, chunk.build(cuts[i]), pool::serial_pool()));
      }
      return bank.notices;
    };
    const std::vector<std::string> whole = fed({0, 3 * per});
    EXPECT_EQ(fed({0, per / 2, 3 * per / 2, 5 * per / 2, 3 * per}), whole);
    std::vector<std::string> groups;
    for (const std::string& text : whole) {
      groups.push_back(notice_group(text));
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"1", "2", "3"}));
  }
}

// ---- group_close = "session" --------------------------------------------------------

TEST(Sessions, EachEndedSessionIsClosedWithItsLabel) {
  run::Bank bank = make_bank("[" + ridge("s", ",'group':'k','group_close':'session','session':'sess'") + "]");
  Chunk c = regression_chunk(0, 9);
  c.text("k", std::vector<std::optional<std::string>>(9, std::string("G")));
  c.text("sess", {"s1", "s1", "s1", "s2", "s2", "s2", std::nullopt, std::nullopt, "s4"});
  ok(run_fit(bank, c.build(), pool::serial_pool()));
  ASSERT_EQ(bank.closed.size(), 3u);
  EXPECT_EQ(bank.closed[0].session, std::optional<std::string>("s1"));
  EXPECT_EQ(bank.closed[0].close_row, 3u);
  EXPECT_EQ(bank.closed[0].rows_fed, 3u);
  EXPECT_EQ(bank.closed[1].session, std::optional<std::string>("s2"));
  EXPECT_FALSE(bank.closed[2].session.has_value());  // the null session
  EXPECT_EQ(bank.closed[2].close_row, 8u);
  // The next chunk's first row starts a new session: the open one closes first.
  Chunk d = regression_chunk(9, 2);
  d.text("k", {"G", "G"});
  d.text("sess", {"s5", "s5"});
  ok(run_fit(bank, d.build(9), pool::serial_pool()));
  ASSERT_EQ(bank.closed.size(), 4u);
  EXPECT_EQ(bank.closed[3].session, std::optional<std::string>("s4"));
  EXPECT_EQ(bank.closed[3].rows_fed, 1u);
  EXPECT_EQ(bank.closed[3].close_row, 0u);
}

// ---- stages ------------------------------------------------------------------------------

// Each road into a run refuses at its entry the same way, before the bank
// changes: a stopped bank, no room for the row numbers, an output named like
// an input column, a group column the chunk lacks.
TEST(RunStages, EntryRefusesAlikeForBothRuns) {
  Chunk keyless = regression_chunk(0, 4);
  struct Case {
    const char* name;
    std::string specs;
    input::ChunkColumns chunk;
    bool stopped;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stopped", "[" + ridge("r") + "]", regression_chunk(0, 3).build(), true,
       "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its "
       "state holds rows whose output was never returned; rebuild it from its last save. The refusal "
       "was: it broke"},
      {"row room", "[" + ridge("r") + "]", regression_chunk(0, 10).build(18446744073709551610ull), false,
       "row_base 18446744073709551610 leaves no room for a chunk of 10 rows"},
      {"output name", "[" + ridge("r") + "," + ridge("y") + "]", regression_chunk(0, 3).build(), false,
       "duplicate: spec \"y\" has the same name as an input column; the output struct would replace it. "
       "Rename the spec."},
      {"group column", "[" + ridge("r") + "," + ridge("g", ",'group':'k'") + "]", keyless.build(), false,
       "not found: spec \"g\": group column \"k\"; the input has columns "
       "[\"a\", \"b\", \"y\", \"t\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run::Bank bank = make_bank(c.specs);
    if (c.stopped) bank.stopped = "it broke";
    EXPECT_EQ(refused(run_fit(bank, c.chunk, pool::serial_pool())), c.message);
    EXPECT_EQ(refused(run_predict(bank, c.chunk, pool::serial_pool())), c.message);
    EXPECT_EQ(bank.stopped.has_value(), c.stopped);
    EXPECT_EQ(bank.rows_fed, 0u);
    EXPECT_EQ(bank.stream_count(), 0u);
  }
}

// A split of laid-out groups: group g has sizes[g] rows, numbered group
// after group.
group::GroupSplit split_of(const std::vector<std::size_t>& sizes) {
  group::GroupSplit s;
  std::uint64_t row = 0;
  for (std::size_t g = 0; g < sizes.size(); ++g) {
    s.keys.push_back(group::GroupKey::text("g" + std::to_string(g)));
    s.hashes.push_back(0);
    for (std::size_t r = 0; r < sizes[g]; ++r) s.rows.push_back(row++);
    s.starts.push_back(row);
  }
  return s;
}

// Tasks come largest group first, ties in spec and group order, whether the
// sizes are sorted by counting (no more sizes than groups) or merged; a
// task's offset counts every earlier group's rows, those of a group the
// scoring run has no stream for too.
TEST(RunStages, TasksLargestFirstWithOffsetsOverEveryGroup) {
  run::Bank bank = make_bank("[" + ridge("r") + "]");
  stream::Stream one = std::move(stream::Stream::make(bank.specs[0].spec, bank.specs[0].prepared)).value();
  struct Case {
    const char* name;
    std::vector<std::vector<std::size_t>> sizes;  // per spec, rows per group
    std::vector<std::pair<std::size_t, std::size_t>> unknown;  // (spec, group) without a stream
  };
  const std::vector<Case> cases = {
      {"counted, with ties", {{3, 1, 3, 2, 1}, {2, 3, 0, 1}}, {}},
      {"merged, one large group", {{50, 2, 7}, {7, 1}}, {}},
      {"one group", {{4}}, {}},
      {"groups without a stream", {{3, 2, 4, 2}, {1, 5, 1}}, {{0, 1}, {1, 1}}},
      {"no stream at all", {{3, 2}}, {{0, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run::Splits splits;
    run::Found<stream::Stream> found;
    run::Found<const stream::Stream> seen;
    struct Want {
      std::size_t rows, spec, group;
      std::uint64_t offset;
    };
    std::vector<Want> want;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      splits.of_spec.push_back(splits.made.size());
      splits.made.push_back(split_of(c.sizes[i]));
      found.emplace_back(c.sizes[i].size(), &one);
      std::uint64_t offset = 0;
      for (std::size_t g = 0; g < c.sizes[i].size(); ++g) {
        const bool known = std::find(c.unknown.begin(), c.unknown.end(), std::pair{i, g}) == c.unknown.end();
        if (c.sizes[i][g] > 0 && known) want.push_back({c.sizes[i][g], i, g, offset});
        offset += c.sizes[i][g];
      }
      seen.emplace_back(found.back().begin(), found.back().end());
    }
    for (const auto& [i, g] : c.unknown) seen[i][g] = nullptr;
    std::stable_sort(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.rows > b.rows; });

    const std::vector<run::ScoreTask> scored = run::order_tasks<run::ScoreTask>(splits, seen);
    ASSERT_EQ(scored.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      const run::ScoreTask& t = scored[k];
      EXPECT_EQ(t.spec, want[k].spec) << k;
      EXPECT_EQ(t.offset, want[k].offset) << k;
      EXPECT_EQ(t.rows.data(), splits[t.spec].rows_of(want[k].group).data()) << k;
      EXPECT_EQ(t.rows.size(), want[k].rows) << k;
    }
    if (!c.unknown.empty()) continue;
    const std::vector<run::StreamTask> learned = run::order_tasks<run::StreamTask>(splits, found);
    ASSERT_EQ(learned.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(*learned[k].key, splits[want[k].spec].keys[want[k].group]) << k;
      EXPECT_EQ(learned[k].offset, want[k].offset) << k;
      EXPECT_EQ(learned[k].rows.data(), scored[k].rows.data()) << k;
    }
  }
}

// Over the pool, the tasks of many groups are counted and placed in parts:
// the same tasks, in the same order, as one thread's sort, with groups
// without rows, groups without a stream, and a group so large that one
// thread's sort is the cheaper.
TEST(RunStages, TasksOverThePoolAreTheSerialOnes) {
  run::Bank bank = make_bank("[" + ridge("r") + "]");
  stream::Stream one = std::move(stream::Stream::make(bank.specs[0].spec, bank.specs[0].prepared)).value();
  pool::BankPool pool(4);
  const std::size_t n = 2 * kGroupsPerOrderJob + 37;
  for (const std::size_t large : {std::size_t{0}, 40 * n}) {
    SCOPED_TRACE(large);
    run::Splits splits;
    run::Found<stream::Stream> found;
    run::Found<const stream::Stream> seen;
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<std::size_t> sizes(i == 1 ? 5 : n);
      for (std::size_t g = 0; g < sizes.size(); ++g) sizes[g] = (g * 7 + i) % 13 == 0 ? 0 : 1 + (g * 31 + i) % 17;
      if (large && i == 2) sizes[n / 2] = large;
      splits.of_spec.push_back(splits.made.size());
      splits.made.push_back(split_of(sizes));
      found.emplace_back(sizes.size(), &one);
      seen.emplace_back(found.back().begin(), found.back().end());
      for (std::size_t g = 3; g < sizes.size(); g += 11) seen[i][g] = nullptr;
    }
    const auto scored = run::order_tasks<run::ScoreTask>(splits, seen);
    const auto scored_pool = run::order_tasks<run::ScoreTask>(splits, seen, pool);
    ASSERT_EQ(scored_pool.size(), scored.size());
    for (std::size_t k = 0; k < scored.size(); ++k) {
      ASSERT_EQ(scored_pool[k].rows.data(), scored[k].rows.data()) << k;
      ASSERT_EQ(scored_pool[k].rows.size(), scored[k].rows.size()) << k;
      ASSERT_EQ(scored_pool[k].spec, scored[k].spec) << k;
      ASSERT_EQ(scored_pool[k].offset, scored[k].offset) << k;
      ASSERT_EQ(scored_pool[k].stream, scored[k].stream) << k;
    }
    const auto learned = run::order_tasks<run::StreamTask>(splits, found);
    const auto learned_pool = run::order_tasks<run::StreamTask>(splits, found, pool);
    ASSERT_EQ(learned_pool.size(), learned.size());
    for (std::size_t k = 0; k < learned.size(); ++k) {
      ASSERT_EQ(learned_pool[k].key, learned[k].key) << k;
      ASSERT_EQ(learned_pool[k].rows.data(), learned[k].rows.data()) << k;
      ASSERT_EQ(learned_pool[k].offset, learned[k].offset) << k;
      ASSERT_EQ(learned_pool[k].spec, learned[k].spec) << k;
    }
  }
}

// Specs that group by one key column share its split, whatever else they
// set; a spec of another column, or of none, has a split of its own, and
// each spec's split is the one it would have alone. A key column missing
// for two specs is refused for the first, on any number of threads.
TEST(RunStages, SpecsOfOneKeyColumnShareItsSplit) {
  run::Bank bank = make_bank("[" + ridge("k1", ",'group':'k'") + "," + ridge("j1", ",'group':'j'") + "," +
                             ridge("k2", ",'group':'k'", "5") + "," + ridge("u1") + "," + ridge("u2") + "]");
  constexpr std::size_t n = 3 * kSplitBlockRows + 11;
  Chunk c = regression_chunk(0, n);
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<std::int64_t>> ints;
  for (std::size_t r = 0; r < n; ++r) {
    texts.push_back(r % 17 == 3 ? std::nullopt : std::optional<std::string>("k" + std::to_string(r * 7 % 2003)));
    ints.push_back(r % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(r % 9));
  }
  c.text("k", texts).ints("j", ints);
  const input::ChunkColumns chunk = c.build();
  pool::BankPool pool(4);
  for (pool::Pool* p : {static_cast<pool::Pool*>(&pool::serial_pool()), static_cast<pool::Pool*>(&pool)}) {
    Result<run::Splits> got = run::enter_run(bank, chunk, *p);
    ASSERT_TRUE(got.ok());
    const run::Splits& splits = got.value();
    EXPECT_EQ(splits.made.size(), 3u);
    EXPECT_EQ(splits.of_spec, (std::vector<std::size_t>{0, 1, 0, 2, 2}));
    for (std::size_t i = 0; i < bank.specs.size(); ++i) {
      group::GroupSplit alone;
      ASSERT_TRUE(group::split_groups(alone, chunk, bank.specs[i].spec, pool::serial_pool()).ok());
      EXPECT_EQ(splits[i].to_list(), alone.to_list()) << bank.specs[i].spec.name;
      EXPECT_EQ(splits[i].hashes, alone.hashes) << bank.specs[i].spec.name;
    }
  }
  run::Bank missing = make_bank("[" + ridge("u") + "," + ridge("m1", ",'group':'nope'") + "," +
                                ridge("m2", ",'group':'none'") + "]");
  for (pool::Pool* p : {static_cast<pool::Pool*>(&pool::serial_pool()), static_cast<pool::Pool*>(&pool)}) {
    Result<run::Splits> got = run::enter_run(missing, chunk, *p);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().display().find("spec \"m1\": group column \"nope\""), std::string::npos)
        << got.error().display();
  }
}

// Keys looked up in jobs over the pool find each known group's stream and
// none for a new one, through a bank read-only or not; the learning run's
// new streams then give every row of the chunk one task, and a refusal
// takes them back.
TEST(RunStages, LookupsNewStreamsAndTasksOverManyGroups) {
  run::Bank bank = make_bank("[" + ridge("g", ",'group':'k'") + "," + ridge("u") + "]");
  pool::BankPool pool(4);
  const std::size_t known = 2 * kKeysPerLookupJob + 7, fresh = 300, n = known + fresh;
  ok(run_fit(bank, keyed_chunk(0, known, known).build(), pool));
  ASSERT_EQ(bank.specs[0].streams.size(), known);
  Chunk c = regression_chunk(known, n);
  std::vector<std::optional<std::string>> keys;
  for (std::size_t r = 0; r < n; ++r) keys.push_back("k" + std::to_string(r * 7 % n));
  c.text("k", keys);
  const input::ChunkColumns chunk = c.build(known);
  Result<run::Splits> split = run::enter_run(bank, chunk, pool);
  ASSERT_TRUE(split.ok());
  const run::Splits& splits = split.value();
  ASSERT_EQ(splits[0].size(), n);

  run::Found<stream::Stream> found = run::find_streams(bank, splits, pool);
  const run::Found<const stream::Stream> seen = run::find_streams(std::as_const(bank), splits, pool);
  for (std::size_t i = 0; i < 2; ++i) {
    std::size_t missing = 0;
    for (std::size_t g = 0; g < splits[i].size(); ++g) {
      const group::GroupKey& key = splits[i].keys[g];
      const stream::Stream* want = bank.specs[i].streams.contains(key) ? &bank.specs[i].streams.at(key) : nullptr;
      EXPECT_EQ(found[i][g], want) << key.fmt();
      EXPECT_EQ(seen[i][g], want) << key.fmt();
      missing += want == nullptr;
    }
    EXPECT_EQ(missing, i == 0 ? fresh : 0u);
  }

  Result<run::Made> made = run::make_new_streams(bank, splits, found, pool);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().size(), fresh);
  EXPECT_EQ(bank.specs[0].streams.size(), n);
  const std::vector<run::StreamTask> tasks = run::order_tasks<run::StreamTask>(splits, found);
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<std::uint64_t> rows;
    for (const run::StreamTask& t : tasks)
      if (t.spec == i) {
        EXPECT_EQ(t.stream, &bank.specs[i].streams.at(*t.key));
        rows.insert(rows.end(), t.rows.begin(), t.rows.end());
      }
    std::sort(rows.begin(), rows.end());
    std::vector<std::uint64_t> every(n);
    for (std::size_t r = 0; r < n; ++r) every[r] = r;
    EXPECT_EQ(rows, every) << "spec " << i;
  }
  run::forget_new_streams(bank, made.value());
  EXPECT_EQ(bank.specs[0].streams.size(), known);
  EXPECT_EQ(bank.specs[1].streams.size(), 1u);
}

// A chunk without rows scores to arrays without rows, after learning too.
TEST(ScoringRun, EmptyChunkAfterLearning) {
  run::Bank bank = make_bank("[" + ridge("r") + "," + ridge("g", ",'group':'k'") + "]");
  Chunk learn = regression_chunk(0, 20);
  learn.text("k", std::vector<std::optional<std::string>>(20, std::string("A")));
  ok(run_fit(bank, learn.build(), pool::serial_pool()));
  Chunk empty = regression_chunk(20, 0);
  empty.text("k", {});
  const Arrays out = ok(run_predict(bank, empty.build(20), pool::serial_pool()));
  ASSERT_EQ(out.size(), 2u);
  for (const arrow::OwnedArray& a : out) {
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.names.size(), a.children.size());
  }
  EXPECT_EQ(bank.rows_fed, 20u);
}

// ---- timing -----------------------------------------------------------------------------

TEST(Timing, LineFormAndSwitch) {
  EXPECT_EQ(run::timing_line(1000, 1.26, 0.04, 12.0, 3.5, 20.0),
            "KESTRUNE_TIMING rows=1000 extract=1.3ms group=0.0ms process=12.0ms assemble=3.5ms "
            "total=20.0ms (50000 rows/s)");
  EXPECT_EQ(run::timing_line(3, 0, 0, 0, 0, 4000.0), "KESTRUNE_TIMING rows=3 extract=0.0ms group=0.0ms "
                                                "process=0.0ms assemble=0.0ms total=4000.0ms (0.75 rows/s)");
  run::Bank bank = make_bank("[" + ridge("r") + "]");
  setenv("KESTRUNE_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  ok(run_fit(bank, regression_chunk(0, 5).build(), pool::serial_pool()));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("KESTRUNE_TIMING rows=5 extract=", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  unsetenv("KESTRUNE_TIMING");
  ::testing::internal::CaptureStderr();
  ok(run_fit(bank, regression_chunk(5, 5).build(5), pool::serial_pool()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestrune::bank
