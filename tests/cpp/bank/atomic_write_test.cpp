#include "bank/persist/atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Failures of fsync on demand: this binary's own fsync stands in front of the
// C library's for the code under test. While an error number is set, forcing
// a file of the chosen type (a directory, or a regular file) fails with it.
namespace {
std::atomic<int> g_fsync_error{0};
std::atomic<bool> g_fsync_fails_directories{true};
}  // namespace

extern "C" int fsync(int fd) {
  if (const int error_number = g_fsync_error.load(); error_number != 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) == g_fsync_fails_directories.load()) {
      errno = error_number;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using kestrune::bank::persist::FileFailure;
using kestrune::bank::persist::FileProducer;
using kestrune::bank::persist::FileStatus;
using kestrune::bank::persist::path_file_name;
using kestrune::bank::persist::TempFileOutput;
using kestrune::bank::persist::TempFileWay;
using kestrune::bank::persist::TempNumberSource;
using kestrune::bank::persist::temp_file_name;
using kestrune::bank::persist::write_file_atomically;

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

// Temporary numbers from a generator of the test's own: the system's source
// is reachable only through the overload that takes no source.
TempNumberSource random_numbers() {
  return [](std::uint64_t& n) -> FileStatus {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    n = rng();
    return {};
  };
}

// Whether `dir`'s file system makes unnamed files; where it does not, the
// default way falls back to named temporaries.
bool unnamed_files_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Each case runs both ways a temporary file is made: every outward behaviour
// (content, permission bits, links, refusals and their texts) is the same.
class AtomicWrite : public ::testing::TestWithParam<TempFileWay> {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    dir_ = fs::temp_directory_path() / ("kestrune-aw-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Cases narrow the permissions of the directory or of one beneath it.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::directory_iterator(dir_, ec))
      if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // The default way through the public overload; the named way forced.
  static FileStatus write(std::string_view path, std::string_view content) {
    if (GetParam() == TempFileWay::unnamed_first) return write_file_atomically(path, as_bytes(content));
    return write_file_atomically(path, as_bytes(content), random_numbers(), TempFileWay::named);
  }
  static FileStatus write(const fs::path& path, std::string_view content) {
    return write(std::string_view(path.native()), content);
  }
  // Whether a killed write may leave its temporary named in `dir_`.
  bool leaves_named_temporaries() const {
    return GetParam() == TempFileWay::named || !unnamed_files_in(dir_);
  }
  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Ways, AtomicWrite,
                         ::testing::Values(TempFileWay::unnamed_first, TempFileWay::named),
                         [](const auto& info) {
                           return info.param == TempFileWay::named ? std::string("named")
                                                                   : std::string("unnamed_first");
                         });

TEST_P(AtomicWrite, CreatesAndReplacesLeavingNothingElse) {
  const fs::path target = dir_ / "state.bin";
  for (std::string_view content : {"first", "", "second, longer than the first"}) {
    auto st = write(target, content);
    ASSERT_TRUE(st.ok()) << st.failure().text;
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.bin"});
  }
}

// Bytes made as they are written: every put lands in order; a producer's
// own failure, or a throw from it, ends the write with the old file in place
// and nothing beside it.
TEST_P(AtomicWrite, AProducersBytesLandInOrderAndItsFailureLeavesTheOldFile) {
  const fs::path target = dir_ / "state.bin";
  const std::string path = target.native();
  const auto produce = [](std::vector<std::string> parts, std::optional<FileFailure> fails) -> FileProducer {
    return [=](TempFileOutput& out) -> FileStatus {
      for (const std::string& p : parts)
        if (!out.put(p)) return {};
      if (fails) return *fails;
      return {};
    };
  };
  ASSERT_TRUE(write_file_atomically(path, produce({"old"}, std::nullopt), random_numbers(), GetParam()).ok());
  const std::string big(300000, 'b');
  FileStatus st = write_file_atomically(path, produce({"a", "", big, "c"}, std::nullopt), random_numbers(), GetParam());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(read_file(target) == "a" + big + "c");
  ASSERT_TRUE(write_file_atomically(path, produce({"old"}, std::nullopt), random_numbers(), GetParam()).ok());

  st = write_file_atomically(path, produce({"new", big}, FileFailure{FileFailure::Kind::other, 0, "no form"}),
                             random_numbers(), GetParam());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.failure().kind, FileFailure::Kind::other);
  EXPECT_EQ(st.failure().text, "no form");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.bin"});

  EXPECT_THROW((void)write_file_atomically(
                   path,
                   [&](TempFileOutput& out) -> FileStatus {
                     out.put("new");
                     throw std::bad_alloc();
                   },
                   random_numbers(), GetParam()),
               std::bad_alloc);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.bin"});
}

TEST_P(AtomicWrite, FollowsALinkAndKeepsIt) {
  fs::create_directories(dir_ / "real");
  const fs::path file = dir_ / "real" / "f.bin";
  const fs::path link = dir_ / "link.bin";
  { std::ofstream(file) << "old"; }
  fs::create_symlink(file, link);
  ASSERT_TRUE(write(link, "new").ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(file), "new");
  // The temporary was made beside the resolved file, and is gone.
  EXPECT_EQ(names_in(dir_ / "real"), std::set<std::string>{"f.bin"});
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"link.bin", "real"}));
}

TEST_P(AtomicWrite, DanglingLinkIsReplacedByAFile) {
  const fs::path link = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere" / "x", link);
  ASSERT_TRUE(write(link, "bytes").ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "bytes");
}

TEST_P(AtomicWrite, Refusals) {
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
    auto st = write(std::string_view(c.path), "x");
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.failure().kind, c.kind) << c.path;
    EXPECT_EQ(st.failure().error_number, c.error_number) << c.path;
    EXPECT_EQ(st.failure().text, c.text) << c.path;
  }
  EXPECT_EQ(names_in(dir_), std::set<std::string>{});
}

TEST_P(AtomicWrite, NoPermissionLeavesTheTargetAlone) {
  fs::path target = dir_ / "locked" / "f.bin";
  fs::create_directories(target.parent_path());
  { std::ofstream(target) << "old"; }
  fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(target.parent_path().c_str(), W_OK) == 0) {
    // Privileged: a directory the kernel itself refuses to write into.
    target = "/sys/kestrune-aw.bin";
  }
  auto st = write(target, "new");
  ASSERT_FALSE(st.ok());
  if (st.failure().error_number != EACCES) GTEST_SKIP() << "no unwritable directory here";
  EXPECT_EQ(st.failure().kind, FileFailure::Kind::os);
  if (target.parent_path() == dir_ / "locked") {
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"f.bin"});
  }
}

// A number source that hands out the given numbers in turn, then repeats the last.
TempNumberSource numbers_from(std::vector<std::uint64_t> list) {
  auto next = std::make_shared<std::size_t>(0);
  return [list = std::move(list), next](std::uint64_t& n) -> FileStatus {
    n = list[std::min(*next, list.size() - 1)];
    ++*next;
    return {};
  };
}

TEST_P(AtomicWrite, NothingPlantedAtATemporaryNameIsWrittenThrough) {
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  const fs::path target = dir_ / "t.bin";
  // Whoever guesses a temporary name can plant a link to another file there;
  // each kind of entry at the first names is left as it is and the write
  // takes the next free name.
  fs::create_symlink(victim, dir_ / temp_file_name("t.bin", 1));
  fs::create_hard_link(victim, dir_ / temp_file_name("t.bin", 2));
  fs::create_symlink(dir_ / "nowhere", dir_ / temp_file_name("t.bin", 3));
  { std::ofstream(dir_ / temp_file_name("t.bin", 4)) << "planted"; }
  const std::set<std::string> planted = names_in(dir_);
  auto st =
      write_file_atomically(target.string(), as_bytes("new"), numbers_from({1, 2, 3, 4, 5}), GetParam());
  ASSERT_TRUE(st.ok()) << st.failure().text;
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir_ / temp_file_name("t.bin", 4)), "planted");
  std::set<std::string> now = planted;
  now.insert("t.bin");
  EXPECT_EQ(names_in(dir_), now);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // A source that keeps naming a taken name: the write gives up with the
  // clash, and nothing changes.
  st = write_file_atomically(target.string(), as_bytes("newer"), numbers_from({2}), GetParam());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.failure().error_number, EEXIST);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(names_in(dir_), now);

  // A failing source fails the write, and nothing is left.
  st = write_file_atomically(
      (dir_ / "u.bin").string(), as_bytes("x"),
      [](std::uint64_t&) -> FileStatus { return FileFailure::from_errno(ENOSYS); }, GetParam());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.failure().error_number, ENOSYS);
  EXPECT_EQ(names_in(dir_), now);
}

TEST_P(AtomicWrite, WritersOnManyThreadsEachGetTheirOwnTemporary) {
  // Each write draws its own name; a shared or repeated one would clash and
  // fail a write.
  const fs::path target = dir_ / "t.bin";
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string content(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 40; ++i)
        if (!write(target, content).ok()) ++failed;
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string now = read_file(target);
  ASSERT_GE(now.size(), 1000u);
  EXPECT_EQ(now, std::string(now.size(), now[0]));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"t.bin"});
}

TEST_P(AtomicWrite, AKilledWriterLeavesOldOrNewAndNoPartialFile) {
  // Large enough that a kill nearly always lands while the bytes are being
  // written. An unnamed temporary then vanishes with the process; it is
  // named only once whole, just before the rename, so a kill in that short
  // step may leave a whole copy, never a partial one. A named temporary
  // (where that is the way) stays as far as it got.
  const fs::path target = dir_ / "state.bin";
  const std::string a(16 << 20, 'a'), b(16 << 20, 'b');
  ASSERT_TRUE(write(target, a).ok());
  const bool named_left = leaves_named_temporaries();
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write(target, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read_file(target);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    for (const std::string& name : names_in(dir_)) {
      if (name == "state.bin") continue;
      EXPECT_TRUE(name.starts_with(".state.bin.tmp")) << "round " << round << ": " << name;
      if (!named_left) {
        const std::string left = read_file(dir_ / name);
        EXPECT_TRUE(left == a || left == b) << "round " << round << ": " << left.size() << " bytes";
      }
      fs::remove(dir_ / name);
    }
  }
}

TEST_P(AtomicWrite, WritesWhereTheDirectoryCannotBeReadOrIsTheWorkingOne) {
  // After the rename the directory is forced to the device through a
  // descriptor of its own: a relative path opens the working directory, and
  // a directory that may be written but not read cannot be opened for it,
  // which does not fail the write.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto st = write(std::string_view("state.bin"), "here");
  fs::current_path(cwd);
  ASSERT_TRUE(st.ok()) << st.failure().text;
  EXPECT_EQ(read_file(dir_ / "state.bin"), "here");

  const fs::path drop = dir_ / "drop";
  fs::create_directories(drop);
  fs::permissions(drop, fs::perms::owner_write | fs::perms::owner_exec);
  for (std::string_view content : {"first", "second"}) {
    st = write(drop / "state.bin", content);
    EXPECT_TRUE(st.ok()) << st.failure().text;
    EXPECT_EQ(read_file(drop / "state.bin"), content);
  }
  fs::permissions(drop, fs::perms::owner_all);
  EXPECT_EQ(names_in(drop), std::set<std::string>{"state.bin"});
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"drop", "state.bin"}));
}

TEST_P(AtomicWrite, AFailedSyncSaysWhetherTheNewFileIsInPlace) {
  // Forcing the file fails before the rename: the old content stays and the
  // text is the error's. Forcing the directory fails after it: the new content
  // is in place and the text says so. A file system that cannot force
  // directories (EINVAL) is no failure.
  struct Case {
    bool directory;
    int error_number;
    bool ok;
    std::string text;
    std::string content;
  };
  const Case cases[] = {
      {false, EIO, false, "Input/output error (os error 5)", "old"},
      {true, EIO, false, "saved; the directory could not be synced: Input/output error (os error 5)", "new"},
      {true, ENOSPC, false, "saved; the directory could not be synced: No space left on device (os error 28)",
       "new"},
      {true, EINVAL, true, "", "new"},
  };
  const fs::path target = dir_ / "state.bin";
  for (const Case& c : cases) {
    { std::ofstream(target, std::ios::binary | std::ios::trunc) << "old"; }
    g_fsync_fails_directories = c.directory;
    g_fsync_error = c.error_number;
    const FileStatus st = write(target, "new");
    g_fsync_error = 0;
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (!st.ok()) {
      EXPECT_EQ(st.failure().kind, FileFailure::Kind::os);
      EXPECT_EQ(st.failure().error_number, c.error_number);
      EXPECT_EQ(st.failure().text, c.text);
    }
    EXPECT_EQ(read_file(target), c.content) << c.text;
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"state.bin"}) << c.text;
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
}

TEST(AtomicWritePaths, TemporaryNamesFitAFileName) {
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::uint64_t n;
    std::string temporary;
  };
  // The stem keeps at most 234 bytes: "." + stem + ".tmp" + 16 digits <= 255,
  // cut before a character that would not fit whole.
  const Case cases[] = {
      {"state.bin", 0x77, ".state.bin.tmp0000000000000077"},
      {"s", 0xfedcba9876543210, ".s.tmpfedcba9876543210"},
      {"a\xff" "b", 0, ".a\uFFFD" "b.tmp0000000000000000"},
      {times("a", 234), 1, "." + times("a", 234) + ".tmp0000000000000001"},
      {times("a", 255), 1, "." + times("a", 234) + ".tmp0000000000000001"},
      {times("\u00e9", 127) + "x", 2, "." + times("\u00e9", 117) + ".tmp0000000000000002"},
      {"ab" + times("\u20ac", 84), 3, ".ab" + times("\u20ac", 77) + ".tmp0000000000000003"},
      {times("\xff", 255), 4, "." + times("\uFFFD", 78) + ".tmp0000000000000004"},
  };
  for (const Case& c : cases) {
    const std::string got = temp_file_name(c.name, c.n);
    EXPECT_EQ(got, c.temporary) << c.name.size();
    EXPECT_LE(got.size(), std::size_t{NAME_MAX});
  }
}

TEST_P(AtomicWrite, LongFileNamesAreWritten) {
  // Legal names up to NAME_MAX bytes, the longest in characters of one, two
  // and three bytes and in bytes that are not UTF-8.
  const std::string names[] = {
      std::string(255, 'a'),
      [] { std::string s; for (int i = 0; i < 127; ++i) s += "\u00e9"; return s + "x"; }(),
      [] { std::string s; for (int i = 0; i < 85; ++i) s += "\u20ac"; return s; }(),
      std::string(255, '\xff'),
  };
  for (const std::string& name : names) {
    ASSERT_EQ(name.size(), 255u);
    const fs::path target = dir_ / name;
    for (std::string_view content : {"first", "second"}) {
      auto st = write(target, content);
      ASSERT_TRUE(st.ok()) << st.failure().text;
      EXPECT_EQ(read_file(target), content);
    }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{name});
    fs::remove(target);
  }
}

TEST_P(AtomicWrite, KeepsThePermissionBitsOfTheFileItReplaces) {
  struct Case {
    std::optional<mode_t> old_mode;  // none: no file yet
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {
      {std::nullopt, 022, 0644}, {std::nullopt, 077, 0600}, {0600, 022, 0600},
      {0640, 022, 0640},         {0664, 022, 0664},          {0444, 022, 0444},
      {0755, 077, 0755},         {0604, 0, 0604},
  };
  const fs::path target = dir_ / "state.bin";
  const mode_t saved_umask = ::umask(022);
  for (const Case& c : cases) {
    fs::remove(target);
    if (c.old_mode) {
      { std::ofstream(target) << "old"; }
      ASSERT_EQ(::chmod(target.c_str(), *c.old_mode), 0);
    }
    ::umask(c.umask);
    auto st = write(target, "new");
    ::umask(022);
    ASSERT_TRUE(st.ok()) << st.failure().text;
    struct stat got{};
    ASSERT_EQ(::stat(target.c_str(), &got), 0);
    EXPECT_EQ(got.st_mode & 07777, c.want) << std::oct << c.old_mode.value_or(0) << " " << c.umask;
    EXPECT_EQ(read_file(target), "new");
  }
  // Through a link: the file it resolves to keeps its bits; a dangling link
  // is replaced by a new file.
  fs::create_directories(dir_ / "real");
  const fs::path real = dir_ / "real" / "f.bin";
  { std::ofstream(real) << "old"; }
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, dir_ / "link.bin");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.bin");
  ASSERT_TRUE(write(dir_ / "link.bin", "new").ok());
  ASSERT_TRUE(write(dir_ / "dangling.bin", "new").ok());
  ::umask(saved_umask);
  struct stat got{};
  ASSERT_EQ(::stat(real.c_str(), &got), 0);
  EXPECT_EQ(got.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.bin"));
  ASSERT_EQ(::lstat((dir_ / "dangling.bin").c_str(), &got), 0);
  EXPECT_TRUE(S_ISREG(got.st_mode));
  EXPECT_EQ(got.st_mode & 07777, 0644u);
}

}  // namespace
