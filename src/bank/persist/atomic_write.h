#pragma once
// Writing a file whole or not at all: the bytes go to a temporary file beside
// the target, are forced to the device and renamed over it, so the path
// always holds either its old content or the complete new one; then the
// directory is forced too, so that a write that returned survives a power
// loss. The temporary is made unnamed where the file system allows and named
// only once its bytes are on the device, just before the rename: a write
// killed before then leaves nothing behind, one killed between the two a
// whole copy. Elsewhere it is created under its name, and a killed write
// leaves it there as far as it got.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::bank::persist {

// A file-system failure: its kind and a text. An operating-system failure
// keeps the call's error number and reads "{description} (os error {n})".
struct FileFailure {
  enum class Kind : std::uint8_t {
    os,             // a system call failed; `error_number` says why
    invalid_input,  // the path names no file
    write_zero,     // a write call wrote nothing
    other,          // a failure of the caller's own (a state refusal)
  };
  Kind kind = Kind::other;
  int error_number = 0;
  std::string text;

  static FileFailure from_errno(int error_number);
};

// Nothing on success, the failure otherwise.
class FileStatus {
 public:
  FileStatus() = default;
  FileStatus(FileFailure f) : failure_(std::move(f)) {}  // NOLINT: a failure is a status
  bool ok() const { return !failure_.has_value(); }
  const FileFailure& failure() const { return *failure_; }

 private:
  std::optional<FileFailure> failure_;
};

// "{description} (os error {n})" for an error number.
std::string os_error_text(int error_number);

// The temporary file's name for a target file name and a random number:
// ".{name}.tmp{n as 16 hex digits}", the name read as UTF-8 (an invalid
// sequence shows as U+FFFD) and cut short at a character boundary where the
// whole would not fit a file name (NAME_MAX bytes).
std::string temp_file_name(std::string_view file_name, std::uint64_t n);

// The last component of a path, ignoring trailing separators and "."
// components; none for an empty path, a root, or a last component "..".
// `dir` receives everything before that component.
std::optional<std::string_view> path_file_name(std::string_view path, std::string_view* dir = nullptr);

// Writes `bytes` to `path` atomically. A symbolic link at `path` is followed
// (the file it resolves to is replaced and the link stays); a dangling one is
// replaced by a regular file. The new file keeps the permission bits of the
// regular file it replaces; a new file gets 0666 less the umask. On any
// failure up to the rename the temporary file is removed and the target is
// unchanged; a failure to force the directory after it is reported though
// the target already holds the new content, since a power loss may undo it:
// its text reads "saved; the directory could not be synced: {os error}".
FileStatus write_file_atomically(std::string_view path, std::span<const std::uint8_t> bytes);

// How the temporary file is made: unnamed where the file system allows it,
// else under its name; or under its name always, so a test can reach the way
// taken on file systems that cannot make unnamed files.
enum class TempFileWay : std::uint8_t { unnamed_first, named };

// The numbers that make temporary names unpredictable: one per attempt,
// filled in `n`, or the failure of the source.
using TempNumberSource = std::function<FileStatus(std::uint64_t& n)>;
// As above, with the numbers taken from `numbers` instead of the system's
// random source, so a test can aim at a name it has planted something at.
FileStatus write_file_atomically(std::string_view path, std::span<const std::uint8_t> bytes,
                                 const TempNumberSource& numbers,
                                 TempFileWay way = TempFileWay::unnamed_first);
// The temporary file's bytes as a producer hands them on: each put writes
// its bytes whole, after those put before. A failed write ends the writing:
// put() returns false then and afterwards, and the write returns the failure.
class TempFileOutput {
 public:
  explicit TempFileOutput(int fd) : fd_(fd) {}
  bool put(std::string_view bytes);
  const std::optional<FileFailure>& failure() const { return failure_; }

 private:
  int fd_;
  std::optional<FileFailure> failure_;
};

// Puts the file's bytes into `out`: a failure of its own (of kind other)
// ends the write as a failed put does, the target unchanged.
using FileProducer = std::function<FileStatus(TempFileOutput& out)>;
// The same for bytes made as they are written, never held whole.
FileStatus write_file_atomically(std::string_view path, const FileProducer& produce);
FileStatus write_file_atomically(std::string_view path, const FileProducer& produce,
                                 const TempNumberSource& numbers, TempFileWay way = TempFileWay::unnamed_first);

}  // namespace kestrune::bank::persist
