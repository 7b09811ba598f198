// Saving a bank: the state file's bytes, and the refusals of a stopped bank,
// which must touch no file at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bank/kinds/live_kinds.h"
#include "bank/persist/bank_file.h"
#include "bank/persist/bank_save.h"
#include "bank_fixture.h"

namespace kestrune::bank {
namespace {

namespace fs = std::filesystem;
using testing::make_bank;

const char* kRidge = "[{'name':'r','model':{'type':'ew_ridge'},'targets':['y'],'features':['a'],"
                     "'halflife':20}]";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BankSave, BytesAreTheSnapshotsFile) {
  run::Bank b = make_bank(kRidge);
  Result<std::string> bytes = persist::save_bytes(b);
  ASSERT_TRUE(bytes.ok());
  Result<std::string> direct = persist::bank_file_msgpack(persist::snapshot(b));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*bytes, *direct);
  // A fresh bank: a map of the seven fields always written.
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x87);
}

TEST(BankSave, StoppedBankIsRefusedAndTouchesNoFile) {
  run::Bank b = make_bank(kRidge);
  b.stopped = "spec \"r\": something broke";
  const std::string text =
      "this bank cannot go on: a chunk was refused after some of its rows had been learned, so its "
      "state holds rows whose output was never returned; rebuild it from its last save. The refusal "
      "was: spec \"r\": something broke";
  Result<std::string> bytes = persist::save_bytes(b);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, text);

  const fs::path dir = fs::temp_directory_path() / ("bank_persist_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "state.bin";
  std::ofstream(target, std::ios::binary) << "old";
  const persist::FileStatus status = persist::save(b, target.string());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.failure().kind, persist::FileFailure::Kind::other);
  EXPECT_EQ(status.failure().text, text);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A path with no file name is refused by the write alone.
  b.stopped.reset();
  const persist::FileStatus bare = persist::save(b, (dir / "..").string());
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.failure().kind, persist::FileFailure::Kind::invalid_input);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::bank
