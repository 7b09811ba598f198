#include "bank/persist/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "codec/unicode.h"

namespace kestrune::bank {

namespace {

// Numbers the temporary files of this process, so two saves never share one.
std::atomic<std::uint64_t> g_temp_counter{0};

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

void create_temp_file(std::string_view path, Created& out) {
  std::string target = link_target(path);
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string_view dir;
  auto name = path_file_name(target, &dir);
  if (!name) {
    out.failure = FileFailure{FileFailure::Kind::invalid_input, 0, fmt::format("{}: not a file path", target)};
    return;
  }
  std::string temporary(dir);
  temporary += temp_file_name(utf8_lossy(*name), static_cast<std::uint64_t>(::getpid()), n);
  int fd;
  do {
    // O_NOFOLLOW: a link planted at the predictable temporary name must not
    // redirect the write elsewhere.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.failure = FileFailure::from_errno(errno);
    return;
  }
  out.file.emplace(fd, std::move(target), std::move(temporary));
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

std::string temp_file_name(std::string_view file_name, std::uint64_t pid, std::uint64_t n) {
  return fmt::format(".{}.tmp{}-{}", file_name, pid, n);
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
  // The system calls read the path up to a NUL: it would name another file.
  if (path.find('\0') != std::string_view::npos)
    return FileFailure{FileFailure::Kind::invalid_input, 0, "path contains a NUL character"};
  Created c;
  create_temp_file(path, c);
  if (c.failure) return std::move(*c.failure);
  TempFile& tmp = *c.file;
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
