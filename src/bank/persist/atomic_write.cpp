#include "bank/persist/atomic_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "codec/unicode.h"

namespace kestrune::bank {

namespace {

// The guard of one temporary file while it is written: dropped before the
// rename, it closes its descriptor and removes the file.
class TempFile {
 public:
  TempFile(int fd, std::string target, std::string temporary)
      : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close_fd();
    // A failed removal is not reported: the write's own failure matters more.
    if (remove_on_drop_) ::unlink(temporary_.c_str());
  }

  int fd() const { return fd_; }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);  // after fsync its result tells nothing new
    fd_ = -1;
  }
  const std::string& target() const { return target_; }
  const std::string& temporary() const { return temporary_; }
  void keep() { remove_on_drop_ = false; }

 private:
  int fd_;
  std::string target_;
  std::string temporary_;
  bool remove_on_drop_ = true;
};

std::string link_target(std::string_view path) {
  std::string p(path);
  struct stat st{};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(p.c_str(), nullptr);
    if (real != nullptr) {
      std::string resolved(real);
      std::free(real);
      return resolved;
    }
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

void create_temp_file(std::string_view path, const TempNumberSource& numbers, Created& out) {
  std::string target = link_target(path);
  std::string_view dir;
  auto name = path_file_name(target, &dir);
  if (!name) {
    out.failure = FileFailure{FileFailure::Kind::invalid_input, 0, fmt::format("{}: not a file path", target)};
    return;
  }
  const std::optional<mode_t> mode = kept_mode(target);
  for (int attempt = 0;; ++attempt) {
    std::uint64_t n = 0;
    FileStatus drawn = numbers(n);
    if (!drawn.ok()) {
      out.failure = drawn.failure();
      return;
    }
    std::string temporary(dir);
    temporary += temp_file_name(*name, n);
    int fd;
    do {
      // O_EXCL: only a file this call creates is written, never one planted
      // at the name (a hard link to another file, a symbolic link).
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  mode.value_or(0666));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST && attempt + 1 < kNameAttempts) continue;
      out.failure = FileFailure::from_errno(errno);
      return;
    }
    out.file.emplace(fd, std::move(target), std::move(temporary));
    // The umask may have narrowed the open's mode: set the replaced file's
    // bits exactly. Should that fail, the file is still no wider than the
    // one it replaces.
    if (mode) (void)::fchmod(fd, *mode);
    return;
  }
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
                                 const TempNumberSource& numbers) {
  const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return write_file_atomically(path, std::span(&whole, 1), numbers);
}

FileStatus write_file_atomically(std::string_view path, std::span<const std::string_view> pieces) {
  return write_file_atomically(path, pieces, system_random);
}

FileStatus write_file_atomically(std::string_view path, std::span<const std::string_view> pieces,
                                 const TempNumberSource& numbers) {
  // The system calls read the path up to a NUL: it would name another file.
  if (path.find('\0') != std::string_view::npos)
    return FileFailure{FileFailure::Kind::invalid_input, 0, "path contains a NUL character"};
  Created c;
  create_temp_file(path, numbers, c);
  if (c.failure) return std::move(*c.failure);
  TempFile& tmp = *c.file;
  for (const std::string_view bytes : pieces) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FileFailure::from_errno(errno);
      }
      if (n == 0) return FileFailure{FileFailure::Kind::write_zero, 0, "failed to write whole buffer"};
      done += static_cast<std::size_t>(n);
    }
  }
  // The descriptor that wrote the bytes is the one forced to the device:
  // reopening by name could reach another file.
  while (::fsync(tmp.fd()) != 0) {
    if (errno != EINTR) return FileFailure::from_errno(errno);
  }
  tmp.close_fd();
  if (::rename(tmp.temporary().c_str(), tmp.target().c_str()) != 0) return FileFailure::from_errno(errno);
  tmp.keep();
  return {};
}

}  // namespace kestrune::bank
