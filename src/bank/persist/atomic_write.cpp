#include "bank/persist/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "codec/unicode.h"

namespace kestrune::bank::persist {

namespace {

// The guard of one temporary file while it is written: dropped before the
// rename, it closes its descriptor and removes the file. An unnamed one has
// nothing to remove until it is given its name.
class TempFile {
 public:
  TempFile(int fd, std::string target, std::string dir, std::string temporary)
      : fd_(fd), target_(std::move(target)), dir_(std::move(dir)), temporary_(std::move(temporary)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close_fd();
    // A failed removal is not reported: the write's own failure matters more.
    if (remove_on_drop_ && named()) ::unlink(temporary_.c_str());
  }

  int fd() const { return fd_; }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);  // after fsync its result tells nothing new
    fd_ = -1;
  }
  const std::string& target() const { return target_; }
  // The target's directory as a path prefix: empty for the working directory.
  const std::string& dir() const { return dir_; }
  const std::string& temporary() const { return temporary_; }
  bool named() const { return !temporary_.empty(); }
  void name(std::string temporary) { temporary_ = std::move(temporary); }
  void keep() { remove_on_drop_ = false; }

 private:
  int fd_;
  std::string target_;
  std::string dir_;
  std::string temporary_;
  bool remove_on_drop_ = true;
};

std::string link_target(std::string_view path) {
  std::string p(path);
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Freed whether or not its copy can be made.
    const std::unique_ptr<char, void (*)(void*)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (real != nullptr) return std::string(real.get());
  }
  return p;
}

// The file name as text: invalid UTF-8 shows as U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = unicode::decode_utf8(s, i, len);
    unicode::append_utf8(out, c);
    i += len;
  }
  return out;
}

struct Created {
  std::optional<TempFile> file;
  std::optional<FileFailure> failure;
};

// Draws from the system's random source: names an attacker cannot guess.
FileStatus system_random(std::uint64_t& n) {
  auto* out = reinterpret_cast<unsigned char*>(&n);
  std::size_t done = 0;
  while (done < sizeof n) {
    const ssize_t got = ::getrandom(out + done, sizeof n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return FileFailure::from_errno(errno);
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Clashing names met in a row before the write gives up: with random names a
// clash is a planted file or a bad number source, not bad luck.
constexpr int kNameAttempts = 64;

// The permission bits the new file takes: those of the regular file it
// replaces, else none (0666 less the umask).
std::optional<mode_t> kept_mode(const std::string& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 0777;
}

// Makes an entry at a fresh temporary name beside the target: `make` is
// tried at one drawn name after another while the name is taken, and returns
// its system call's result (negative with errno set on failure). The name
// used is left in `temporary`.
template <class Make>
FileStatus at_fresh_name(std::string_view dir, std::string_view name, const TempNumberSource& numbers,
                         Make&& make, std::string& temporary, int& result) {
  for (int attempt = 0;; ++attempt) {
    std::uint64_t n = 0;
    FileStatus drawn = numbers(n);
    if (!drawn.ok()) return drawn;
    temporary.assign(dir);
    temporary += temp_file_name(name, n);
    do {
      result = make(temporary.c_str());
    } while (result < 0 && errno == EINTR);
    if (result >= 0) return {};
    if (errno == EEXIST && attempt + 1 < kNameAttempts) continue;
    return FileFailure::from_errno(errno);
  }
}

// The path through which an unnamed file's descriptor can be given a name;
// made without allocating, so that no failure comes between opening a
// descriptor and handing it to its owner.
struct FdPath {
  char text[32];
};
FdPath fd_path(int fd) {
  FdPath p{};
  *fmt::format_to_n(p.text, sizeof p.text - 1, "/proc/self/fd/{}", fd).out = '\0';
  return p;
}

// An unnamed file in `dir` (O_TMPFILE), so that a write killed before its
// rename leaves nothing behind; -1 with errno set when the file system or
// the kernel cannot make one, or the file could not be named afterwards
// (no /proc): the caller then makes a named one.
int open_unnamed(const std::string& dir, mode_t mode) {
  const char* where = dir.empty() ? "." : dir.c_str();
  int fd;
  do {
    // No O_EXCL: that would forbid ever linking the file. Being created here,
    // it cannot be anything planted.
    fd = ::open(where, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat own{}, seen{};
  if (::fstat(fd, &own) != 0 || ::stat(fd_path(fd).text, &seen) != 0 || own.st_dev != seen.st_dev ||
      own.st_ino != seen.st_ino) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fd;
}

// Refusals of O_TMPFILE that mean "not here", not "not allowed": a file
// system without it (EOPNOTSUPP, or EINVAL from some), a kernel older than
// the flag, which reads it as O_DIRECTORY (EISDIR).
bool unnamed_unsupported(int error_number) {
  return error_number == EOPNOTSUPP || error_number == EISDIR || error_number == EINVAL;
}

void create_temp_file(std::string_view path, const TempNumberSource& numbers, TempFileWay way,
                      Created& out) {
  std::string target = link_target(path);
  std::string_view dir_view;
  auto name = path_file_name(target, &dir_view);
  if (!name) {
    out.failure = FileFailure{FileFailure::Kind::invalid_input, 0, fmt::format("{}: not a file path", target)};
    return;
  }
  std::string dir(dir_view);
  const std::optional<mode_t> mode = kept_mode(target);
  int fd = -1;
  std::string temporary;
  if (way == TempFileWay::unnamed_first) {
    fd = open_unnamed(dir, mode.value_or(0666));
    if (fd < 0 && !unnamed_unsupported(errno)) {
      out.failure = FileFailure::from_errno(errno);
      return;
    }
  }
  if (fd < 0) {
    // O_EXCL: only a file this call creates is written, never one planted
    // at the name (a hard link to another file, a symbolic link).
    auto create = [&](const char* p) {
      return ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode.value_or(0666));
    };
    FileStatus made = at_fresh_name(dir, *name, numbers, create, temporary, fd);
    if (!made.ok()) {
      out.failure = made.failure();
      return;
    }
  }
  out.file.emplace(fd, std::move(target), std::move(dir), std::move(temporary));
  // The umask may have narrowed the open's mode: set the replaced file's
  // bits exactly. Should that fail, the file is still no wider than the
  // one it replaces.
  if (mode) (void)::fchmod(fd, *mode);
}

// Gives a written unnamed file its temporary name. linkat never replaces an
// entry nor follows a link at the new name, so a planted one is a clash.
FileStatus name_temp_file(TempFile& tmp, const TempNumberSource& numbers) {
  std::string_view name = *path_file_name(tmp.target());
  const FdPath from = fd_path(tmp.fd());
  auto link = [&](const char* p) { return ::linkat(AT_FDCWD, from.text, AT_FDCWD, p, AT_SYMLINK_FOLLOW); };
  std::string temporary;
  int result = -1;
  FileStatus linked = at_fresh_name(tmp.dir(), name, numbers, link, temporary, result);
  if (linked.ok()) tmp.name(std::move(temporary));
  return linked;
}

// A failure once the rename is done: the new file is in place, and the text
// says so, so that a caller does not take the save for lost.
FileFailure unsynced(int error_number) {
  FileFailure f = FileFailure::from_errno(error_number);
  f.text = "saved; the directory could not be synced: " + f.text;
  return f;
}

// The rename changed the directory, not the file: until the directory is
// forced to the device too, a power loss can bring back the old file. A
// directory this process may not open for reading, or one whose file system
// cannot force directories (EINVAL), keeps whatever the file system gives:
// the save is done as far as it can be.
FileStatus sync_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EACCES ? FileStatus{} : unsynced(errno);
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  const int error_number = errno;
  ::close(fd);
  if (synced != 0 && error_number != EINVAL) return unsynced(error_number);
  return {};
}

}  // namespace

FileFailure FileFailure::from_errno(int error_number) {
  return FileFailure{Kind::os, error_number, os_error_text(error_number)};
}

std::string os_error_text(int error_number) {
  char buf[256];
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string temp_file_name(std::string_view file_name, std::uint64_t n) {
  const std::string suffix = fmt::format(".tmp{:016x}", n);
  std::string stem = utf8_lossy(file_name);
  const std::size_t room = NAME_MAX - 1 - suffix.size();
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return fmt::format(".{}{}", stem, suffix);
}

std::optional<std::string_view> path_file_name(std::string_view path, std::string_view* dir) {
  std::size_t end = path.size();
  while (end > 0) {
    // Drop trailing separators, then a trailing "." component, and repeat.
    if (path[end - 1] == '/') {
      --end;
      continue;
    }
    std::size_t start = path.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view comp = path.substr(start, end - start);
    if (comp == ".") {
      end = start;
      continue;
    }
    if (comp == "..") return std::nullopt;
    if (dir != nullptr) *dir = path.substr(0, start);
    return comp;
  }
  return std::nullopt;
}

FileStatus write_file_atomically(std::string_view path, std::span<const std::uint8_t> bytes) {
  return write_file_atomically(path, bytes, system_random);
}

FileStatus write_file_atomically(std::string_view path, std::span<const std::uint8_t> bytes,
                                 const TempNumberSource& numbers, TempFileWay way) {
  const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return write_file_atomically(
      path,
      [whole](TempFileOutput& out) {
        out.put(whole);
        return FileStatus{};
      },
      numbers, way);
}

bool TempFileOutput::put(std::string_view bytes) {
  if (failure_) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = FileFailure::from_errno(errno);
      return false;
    }
    if (n == 0) {
      failure_ = FileFailure{FileFailure::Kind::write_zero, 0, "failed to write whole buffer"};
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

FileStatus write_file_atomically(std::string_view path, const FileProducer& produce) {
  return write_file_atomically(path, produce, system_random);
}

FileStatus write_file_atomically(std::string_view path, const FileProducer& produce,
                                 const TempNumberSource& numbers, TempFileWay way) {
  // The system calls read the path up to a NUL: it would name another file.
  if (path.find('\0') != std::string_view::npos)
    return FileFailure{FileFailure::Kind::invalid_input, 0, "path contains a NUL character"};
  Created c;
  create_temp_file(path, numbers, way, c);
  if (c.failure) return std::move(*c.failure);
  TempFile& tmp = *c.file;
  {
    TempFileOutput out(tmp.fd());
    FileStatus produced = produce(out);
    if (out.failure()) return *out.failure();
    if (!produced.ok()) return produced;
  }
  // The descriptor that wrote the bytes is the one forced to the device:
  // reopening by name could reach another file.
  while (::fsync(tmp.fd()) != 0) {
    if (errno != EINTR) return FileFailure::from_errno(errno);
  }
  if (!tmp.named()) {
    FileStatus named = name_temp_file(tmp, numbers);
    if (!named.ok()) return named;
  }
  // The rename follows the naming at once (the descriptor is closed after
  // it): a write killed in between leaves its temporary, whole, under its name.
  if (::rename(tmp.temporary().c_str(), tmp.target().c_str()) != 0) return FileFailure::from_errno(errno);
  tmp.keep();
  tmp.close_fd();
  return sync_directory(tmp.dir());
}

}  // namespace kestrune::bank::persist
