// Whole-file reads and writes for the small text files (smoothing parameters, ruleset), and the
// wording of operating-system errors in messages.
//
// Paths are used as given: relative to the working directory when not absolute; no directory is
// created. Files are read only when they are regular files, so a FIFO, a device or a directory
// in place of a model file is refused at once instead of blocking or never ending. Writing
// creates the file with read and write permission for all (less the umask) or truncates an
// existing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace corvela::file_io {

// A failed file operation; what() is the description of the cause, e.g.
// "No such file or directory (os error 2)".
class FileError : public Error {
 public:
  using Error::Error;
};

// The system's description of an errno value followed by " (os error N)".
std::string os_error(int err);

// Largest file read_file() takes (1 GiB). The documents it reads are a few megabytes at most; a
// bigger file is a mistake, and reading it whole could exhaust memory.
inline constexpr std::uint64_t kMaxTextFileBytes = std::uint64_t{1} << 30;

// Owns a file descriptor and closes it on every path out of a scope; close() closes it early and
// reports a failed close, which matters after writing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the errno of a failed close, or 0.
  int close();

 private:
  int fd_;
};

// Opens `path` for reading, refusing anything but a regular file without waiting on it (a FIFO
// with no writer does not block the open). Throws FileError with the system's error, or
// "not a regular file (a directory)" and the like.
Fd open_regular(const std::string& path);

// The whole content of the regular file `path`, refused when it holds more than `max_bytes`.
// Throws FileError.
std::string read_file(const std::string& path, std::uint64_t max_bytes = kMaxTextFileBytes);

// Creates or truncates the file and writes `data` whole. Throws FileError; a partly written file
// may remain.
void write_file(const std::string& path, std::string_view data);

// Offset of the first byte at which `text` stops being well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed), or nullopt when all of it is.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

}  // namespace corvela::file_io
