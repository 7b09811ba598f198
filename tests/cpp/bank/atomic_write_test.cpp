#include "bank/persist/atomic_write.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using kestrune::bank::FileFailure;
using kestrune::bank::path_file_name;
using kestrune::bank::temp_file_name;
using kestrune::bank::write_file_atomically;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrune-aw-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, CreatesAndReplacesLeavingNothingElse) {
  const fs::path target = dir_ / "state.bin";
  for (std::string_view content : {"first", "", "second, longer than the first"}) {
    auto st = write_file_atomically(target.string(), as_bytes(content));
    ASSERT_TRUE(st.ok()) << st.failure().text;
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.bin"});
  }
}

TEST_F(AtomicWrite, FollowsALinkAndKeepsIt) {
  fs::create_directories(dir_ / "real");
  const fs::path file = dir_ / "real" / "f.bin";
  const fs::path link = dir_ / "link.bin";
  { std::ofstream(file) << "old"; }
  fs::create_symlink(file, link);
  ASSERT_TRUE(write_file_atomically(link.string(), as_bytes("new")).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(file), "new");
  // The temporary was made beside the resolved file, and is gone.
  EXPECT_EQ(names_in(dir_ / "real"), std::set<std::string>{"f.bin"});
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link.bin", "real"}));
}

TEST_F(AtomicWrite, DanglingLinkIsReplacedByAFile) {
  const fs::path link = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere" / "x", link);
  ASSERT_TRUE(write_file_atomically(link.string(), as_bytes("bytes")).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "bytes");
}

TEST_F(AtomicWrite, Refusals) {
  struct Case {
    std::string path;
    FileFailure::Kind kind;
    int error_number;
    std::string text;
  };
  const std::string missing = (dir_ / "missing" / "f.bin").string();
  const Case cases[] = {
      {"", FileFailure::Kind::invalid_input, 0, ": not a file path"},
      {"/", FileFailure::Kind::invalid_input, 0, "/: not a file path"},
      {"a/..", FileFailure::Kind::invalid_input, 0, "a/..: not a file path"},
      {std::string("a\0b", 3), FileFailure::Kind::invalid_input, 0, "path contains a NUL character"},
      {missing, FileFailure::Kind::os, ENOENT, "No such file or directory (os error 2)"},
      {dir_.string(), FileFailure::Kind::os, EISDIR, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto st = write_file_atomically(c.path, as_bytes("x"));
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.failure().kind, c.kind) << c.path;
    EXPECT_EQ(st.failure().error_number, c.error_number) << c.path;
    EXPECT_EQ(st.failure().text, c.text) << c.path;
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{});
}

TEST_F(AtomicWrite, NoPermissionLeavesTheTargetAlone) {
  fs::path target = dir_ / "locked" / "f.bin";
  fs::create_directories(target.parent_path());
  { std::ofstream(target) << "old"; }
  fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(target.parent_path().c_str(), W_OK) == 0) {
    // Privileged: a directory the kernel itself refuses to write into.
    target = "/sys/kestrune-aw.bin";
  }
  auto st = write_file_atomically(target.string(), as_bytes("new"));
  ASSERT_FALSE(st.ok());
  if (st.failure().error_number != EACCES) GTEST_SKIP() << "no unwritable directory here";
  EXPECT_EQ(st.failure().kind, FileFailure::Kind::os);
  if (target.parent_path() == dir_ / "locked") {
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"f.bin"});
  }
}

TEST_F(AtomicWrite, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  // The temporary names of this process are predictable: plant a link at
  // each of the next ones.
  for (std::uint64_t n = 0; n < 2000; ++n)
    fs::create_symlink(victim, dir_ / temp_file_name("t.bin", static_cast<std::uint64_t>(::getpid()), n));
  auto st = write_file_atomically((dir_ / "t.bin").string(), as_bytes("evil"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.failure().error_number, ELOOP);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "t.bin"));
}

TEST_F(AtomicWrite, AKilledWriterLeavesOldOrNew) {
  const fs::path target = dir_ / "state.bin";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(write_file_atomically(target.string(), as_bytes(a)).ok());
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write_file_atomically(target.string(), as_bytes(i % 2 ? a : b));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read_file(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST(AtomicWritePaths, FileNameAndTemporaryName) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
    std::string_view dir;
  };
  const Case cases[] = {
      {"state.bin", "state.bin", ""},     {"/a/b/state.bin", "state.bin", "/a/b/"},
      {"a/b/", "b", "a/"},                {"a/b/./", "b", "a/"},
      {"a/b/.", "b", "a/"},               {"/", std::nullopt, ""},
      {"", std::nullopt, ""},             {"..", std::nullopt, ""},
      {"a/..", std::nullopt, ""},         {".", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string_view dir;
    auto name = path_file_name(c.path, &dir);
    EXPECT_EQ(name, c.name) << c.path;
    if (name) {
      EXPECT_EQ(dir, c.dir) << c.path;
    }
  }
  EXPECT_EQ(temp_file_name("state.bin", 77, 0), ".state.bin.tmp77-0");
}

}  // namespace
