// Whole-file reads for the small text files (smoothing parameters, ruleset), saves that never
// destroy what they replace, and the wording of operating-system errors in messages.
//
// Paths are used as given: relative to the working directory when not absolute; no directory is
// created. Files are read only when they are regular files, so a FIFO, a device or a directory
// in place of a model file is refused at once instead of blocking or never ending.
//
// Saving goes through StagedFiles: each file is written under a temporary name in its target's
// folder, flushed to storage, and only when every file of the save is complete are they renamed
// over their targets. A failed save removes its temporaries and leaves the old files as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/pages.hpp"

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

// Writes `data` whole to `fd`, resuming after interruptions and short writes. Throws FileError.
void write_all(int fd, std::string_view data);

// Appends `data` whole to `path`, creating it (owner-only permission) when missing. For scratch
// files that no one else reads: nothing is flushed to storage. Throws FileError.
void append_file(const std::string& path, std::string_view data);

// A read-only mapping of the whole file open at `fd`, at the size the file has now; an empty file
// gives an empty mapping. The mapping keeps the file: `fd` may be closed at once. `populate`
// reads every page in while mapping, for a reader about to touch them all. Throws FileError.
std::shared_ptr<const pages::Mapping> map_whole(int fd, bool populate = false);

// Writes `data` whole to `fd` at `offset`, resuming after interruptions and short writes. Throws
// FileError.
void write_all_at(int fd, std::string_view data, std::uint64_t offset);

// Serialises the saves of one target within the process: held while a save stages and renames
// its files, so two saves to the same target (from any threads) follow each other and the target
// ends up as one whole save, never parts of two. Targets are keyed by their absolute path with
// the folder resolved (links and "..") and the last name as given, so two spellings of one file
// share a lock.
class TargetLock {
 public:
  explicit TargetLock(const std::string& target);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  std::shared_ptr<void> held_;
};

// Offset of the first byte at which `text` stops being well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed), or nullopt when all of it is.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// The files of one save. create() or write() stage each file; commit() renames them all over
// their targets, in staging order; the destructor removes every temporary not renamed.
//
// The temporary of target T is "T.tmp-<pid>-<k>" (k counts the process's staged files), created
// exclusively beside T with read and write permission for all less the umask, like a new file.
// The renamed file replaces T itself: a symbolic link at T is replaced, not written through, and
// T's old permission bits are not carried over.
class StagedFiles {
 public:
  // One staged file, open for writing until finish().
  class File {
   public:
    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; }
    const std::string& temporary() const { return temporary_; }
    // Flushes the content to storage (fsync) and closes the file. Throws FileError, since a
    // write the system had only buffered may fail here (a full disk, a quota).
    void finish();

   private:
    friend class StagedFiles;
    File(std::string target, std::string temporary, int fd)
        : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}
    std::string target_;
    std::string temporary_;
    Fd fd_;
    bool finished_ = false;
    bool renamed_ = false;
  };

  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  // Creates the temporary for `target`, open for writing. Throws FileError when it cannot be
  // created (a missing or read-only folder) or when `target` is a directory.
  File& create(const std::string& target);
  // create(), then writes `data` whole and finishes the file. Throws FileError.
  void write(const std::string& target, std::string_view data);
  // Renames every staged file over its target, then flushes the folders so the renames last.
  // Every file must be finished. Throws Error naming the target whose rename failed; the files
  // renamed before it stay renamed, the temporaries after it are removed.
  void commit();

 private:
  std::vector<std::unique_ptr<File>> files_;
};

}  // namespace corvela::file_io
