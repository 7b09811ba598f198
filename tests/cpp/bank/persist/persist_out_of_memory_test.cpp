// Loading sound bytes while allocations fail, every p-th one for each p up
// to the load's count: the failure leaves as std::bad_alloc (or the load
// gets past it and gives what a load without it gives), never as a refusal
// of bytes that are sound. The bank state file on both roads (the one pass
// and the full check), the sampler's state file, and the JSON export's
// check, which reads the export back. Saving alike: the bytes a save without
// failures gives, or an AllocationFailure naming what was being saved, and
// then no file touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bank/persist/bank_file.h"
#include "bank/persist/bank_file_record.h"
#include "bank/persist/bank_json.h"
#include "bank/persist/bank_load.h"
#include "bank/persist/bank_save.h"
#include "bank/persist/refresh_file.h"
#include "codec/record_reader.h"
#include "export_bank.h"
#include "pool/pool.h"

#include "failing_new.h"

namespace kestrune::bank {
namespace {

// Ends the failing: what a loaded value is checked by afterwards may
// allocate freely.
void disarm() { failing_new::left.store(-1); }

// The runs that ended in std::bad_alloc, and the texts they ended with.
struct OutOfMemory {
  std::size_t count = 0;
  std::set<std::string> texts;
};

// How allocations fail in a run: from the p-th on every p-th one (memory
// that runs out stays short), or the p-th alone.
enum class Failing { every_pth, only_pth };

// Runs `attempt` once with no failure, counting its allocations, then once
// with allocations failing as `failing` says, for every p up to that count
// (in strides that keep the runs near `budget`). `attempt` disarms once its
// load is over and answers the load's refusal, or nothing when it loaded;
// std::bad_alloc goes through it. Returns the refusals, "failing every {p}
// allocations: {message}", and notes the runs that ran out of memory.
template <class Attempt>
std::vector<std::string> refusals_with_allocations_failing(Attempt&& attempt, OutOfMemory& out_of_memory,
                                                            Failing failing = Failing::every_pth,
                                                            std::size_t budget = 1500) {
  failing_new::made.store(0);
  failing_new::period.store(0);
  failing_new::left.store(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(attempt(), std::nullopt);
  const std::uint64_t total = failing_new::made.load();
  const std::uint64_t step = total / budget + 1;
  std::vector<std::string> refusals;
  out_of_memory = {};
  for (std::uint64_t p = 1; p <= total + 1; p += step) {
    failing_new::period.store(failing == Failing::every_pth ? static_cast<std::int64_t>(p) : 0);
    failing_new::left.store(static_cast<std::int64_t>(p - 1));
    try {
      if (std::optional<std::string> refused = attempt())
        refusals.push_back("failing every " + std::to_string(p) + " allocations: " + *refused);
    } catch (const std::bad_alloc& e) {
      disarm();
      ++out_of_memory.count;
      out_of_memory.texts.insert(e.what());
    }
    disarm();
  }
  return refusals;
}

// The pool is built before any allocation fails: its start is not what is
// tried here.
void build_pool() { ASSERT_TRUE(pool::bank_pool().ok()); }

TEST(LoadOutOfMemory, BankStateFile) {
  build_pool();
  const run::Bank b = testing::learned_export_bank(60);
  Result<std::string> bytes = persist::save_bytes(b);
  ASSERT_TRUE(bytes.ok());
  // As a save writes it (read in one pass), and with an unknown key first
  // (which only the full check reads).
  const std::string& saved = *bytes;
  ASSERT_EQ(static_cast<unsigned char>(saved[0]) & 0xf0, 0x80);
  ASSERT_LT(static_cast<unsigned char>(saved[0]) & 0x0f, 15);
  const std::string unknown_first =
      std::string(1, static_cast<char>(saved[0] + 1)) + "\xa1z\xc0" + saved.substr(1);
  for (const std::string* in : {&saved, &unknown_first}) {
    SCOPED_TRACE(in == &saved ? "as saved" : "an unknown key first");
    OutOfMemory out_of_memory;
    const std::vector<std::string> refusals = refusals_with_allocations_failing(
        [&]() -> std::optional<std::string> {
          Result<run::Bank> loaded = persist::load_bytes(*in);
          disarm();
          if (!loaded.ok()) return loaded.error().message;
          Result<std::string> again = persist::save_bytes(*loaded);
          EXPECT_TRUE(again.ok() && *again == saved);
          return std::nullopt;
        },
        out_of_memory);
    EXPECT_EQ(refusals, std::vector<std::string>{});
    EXPECT_GT(out_of_memory.count, 0u);
  }
}

// A grouped sampler's state of three names in pairs, 40 groups.
persist::RefreshFile sampler_file() {
  persist::RefreshFile f;
  f.names = {"a", "b", "c"};
  f.pairs = true;
  f.grouped = true;
  f.kind = sampler::ClockKind::Numeric;
  const sampler::GridState half{{{1.5, true, 2}, {0.0, false, 0}}, 1};
  // Keys in the order a save writes them.
  for (int g = 10; g < 50; ++g) {
    f.states.emplace_back("group " + std::to_string(g), std::vector<sampler::GridState>{half, half, half});
    f.last_time.emplace_back("group " + std::to_string(g), sampler::Instant{0.5 * g});
  }
  return f;
}

TEST(LoadOutOfMemory, SamplerStateFile) {
  const persist::RefreshFile f = sampler_file();
  Result<std::string> bytes = refresh_file_msgpack(f);
  ASSERT_TRUE(bytes.ok());
  OutOfMemory out_of_memory;
  const std::vector<std::string> refusals = refusals_with_allocations_failing(
      [&]() -> std::optional<std::string> {
        Result<sampler::RefreshTime> loaded = persist::load_bytes(*bytes, f.names, true, true);
        disarm();
        if (!loaded.ok()) return loaded.error().message;
        Result<std::string> again = persist::save_bytes(*loaded);
        EXPECT_TRUE(again.ok() && *again == *bytes);
        return std::nullopt;
      },
      out_of_memory);
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_GT(out_of_memory.count, 0u);
}

TEST(LoadOutOfMemory, JsonExportCheck) {
  build_pool();
  const run::Bank b = testing::learned_export_bank(60);
  Result<std::string> bytes = persist::save_bytes(b);
  ASSERT_TRUE(bytes.ok());
  Result<persist::BankFile> file = codec::record_from_msgpack<persist::BankFile>(*bytes);
  ASSERT_TRUE(file.ok());
  Result<std::string> text = persist::save_json_string(b, false);
  ASSERT_TRUE(text.ok());
  OutOfMemory out_of_memory;
  const std::vector<std::string> refusals = refusals_with_allocations_failing(
      [&]() -> std::optional<std::string> {
        Status checked = persist::check_json_export(*file, *text);
        disarm();
        if (!checked.ok()) return checked.error().message;
        return std::nullopt;
      },
      out_of_memory);
  EXPECT_EQ(refusals, std::vector<std::string>{});
  EXPECT_GT(out_of_memory.count, 0u);
}

// ---- saving ----------------------------------------------------------------------

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A state that saves: its bytes, and the same written to a path.
struct Saver {
  const char* name;
  std::string out_of_memory;  // the text of its AllocationFailure
  std::function<Result<std::string>()> bytes;
  std::function<persist::FileStatus(const std::string&)> to_path;
};

// Each allocation of a save failing in turn: the save gives the bytes of a
// save that met no failure, or fails naming what it was saving; to a path,
// it then leaves the old file as it was and nothing beside it.
TEST(SaveOutOfMemory, GivesItsBytesOrNamesWhatItSavedAndWritesNothing) {
  build_pool();
  const run::Bank b = testing::learned_export_bank(60);
  const persist::RefreshFile f = sampler_file();
  Result<sampler::RefreshTime> rt = persist::load_bytes(*refresh_file_msgpack(f), f.names, true, true);
  ASSERT_TRUE(rt.ok());
  const std::vector<Saver> savers = {
      {"bank", "out of memory while allocating the bank's saved state", [&] { return persist::save_bytes(b); },
       [&](const std::string& p) { return persist::save(b, p); }},
      {"sampler", "out of memory while allocating the sampler's saved state",
       [&] { return persist::save_bytes(*rt); }, [&](const std::string& p) { return persist::save(*rt, p); }},
  };
  const fs::path dir = fs::temp_directory_path() / ("kestrune-save-oom-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "state";
  const std::string path = file.string();
  for (const Saver& s : savers) {
    SCOPED_TRACE(s.name);
    const Result<std::string> want = s.bytes();
    ASSERT_TRUE(want.ok());
    OutOfMemory in_bytes;
    EXPECT_EQ(refusals_with_allocations_failing(
                  [&]() -> std::optional<std::string> {
                    Result<std::string> got = s.bytes();
                    disarm();
                    if (!got.ok()) return got.error().message;
                    EXPECT_TRUE(*got == *want);
                    return std::nullopt;
                  },
                  in_bytes, Failing::only_pth),
              std::vector<std::string>{});
    EXPECT_GT(in_bytes.count, 0u);
    EXPECT_EQ(in_bytes.texts, std::set<std::string>{s.out_of_memory});

    put_file(file, "old");
    OutOfMemory in_file;
    EXPECT_EQ(refusals_with_allocations_failing(
                  [&]() -> std::optional<std::string> {
                    try {
                      const persist::FileStatus st = s.to_path(path);
                      disarm();
                      if (!st.ok()) return st.failure().text;
                    } catch (const std::bad_alloc&) {
                      disarm();
                      EXPECT_EQ(file_text(file), "old");
                      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
                      throw;
                    }
                    EXPECT_TRUE(file_text(file) == *want);
                    put_file(file, "old");
                    return std::nullopt;
                  },
                  in_file, Failing::only_pth),
              std::vector<std::string>{});
    EXPECT_GT(in_file.count, 0u);
    EXPECT_EQ(in_file.texts, std::set<std::string>{s.out_of_memory});
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::bank
