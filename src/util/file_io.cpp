#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace corvela::file_io {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

std::string os_error(int err) {
  return std::error_code(err, std::system_category()).message() + " (os error " + std::to_string(err) + ")";
}

namespace {

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string too_large(std::uint64_t size, std::uint64_t max_bytes) {
  return "the file holds " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
         " bytes a document may have";
}

// The folder holding `path`, as a path ("." for a bare file name).
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(os_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void append_file(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw FileError(os_error(errno));
  write_all(fd.get(), data);
  if (const int err = fd.close(); err != 0) throw FileError(os_error(err));
}

std::shared_ptr<const pages::Mapping> map_whole(int fd, bool populate) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(os_error(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return std::make_shared<const pages::Mapping>(nullptr, 0);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) throw FileError(os_error(errno));
  try {
    return std::make_shared<const pages::Mapping>(p, size);
  } catch (...) {
    ::munmap(p, size);
    throw;
  }
}

void write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(os_error(errno));
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::size_t>(n);
  }
}

namespace {

// The key of a save target: see TargetLock.
std::string target_key(const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  if (ec) return target;
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) return absolute.lexically_normal().string();
  return (folder / absolute.filename()).string();
}

// One mutex per target with a save in progress; an entry is dropped by the last lock that uses it.
struct TargetLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> by_key;
};

TargetLocks& target_locks() {
  static TargetLocks* locks = new TargetLocks;  // never destroyed: saves may run during exit
  return *locks;
}

}  // namespace

TargetLock::TargetLock(const std::string& target) {
  const std::string key = target_key(target);
  TargetLocks& locks = target_locks();
  std::shared_ptr<std::mutex> m;
  {
    const std::lock_guard guard(locks.mutex);
    std::erase_if(locks.by_key, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks.by_key[key];
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
  }
  m->lock();
  held_ = std::shared_ptr<void>(m.get(), [m](void*) { m->unlock(); });
}

TargetLock::~TargetLock() = default;

Fd open_regular(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; it has no
  // effect on regular files, the only kind kept.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw FileError(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(os_error(errno));
  if (!S_ISREG(st.st_mode)) throw FileError("not a regular file (" + file_kind(st.st_mode) + ")");
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string read_file(const std::string& path, std::uint64_t max_bytes) {
  Fd fd = open_regular(path);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) throw FileError(too_large(size, max_bytes));
    out.reserve(static_cast<std::size_t>(size));
  }
  // The size is checked again while reading: a file may grow, and some (under /proc) report 0.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) throw FileError(too_large(out.size(), max_bytes));
  }
  fd.close();  // read-only: nothing to lose
  return out;
}

void StagedFiles::File::finish() {
  if (finished_) return;
  finished_ = true;
  if (::fsync(fd_.get()) != 0) {
    const int err = errno;
    fd_.close();
    throw FileError(os_error(err));
  }
  if (const int err = fd_.close(); err != 0) throw FileError(os_error(err));
}

StagedFiles::~StagedFiles() {
  for (const auto& f : files_) {
    if (f->renamed_) continue;
    f->fd_.close();
    ::unlink(f->temporary_.c_str());
  }
}

StagedFiles::File& StagedFiles::create(const std::string& target) {
  // Renaming over a directory would fail only at commit, after other files were replaced.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw FileError(os_error(EISDIR));
  static std::atomic<std::uint64_t> staged{0};
  files_.reserve(files_.size() + 1);
  // A name can be taken only by a temporary that a killed process with the same id left behind.
  for (int attempt = 0;; ++attempt) {
    std::string temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(staged++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      files_.push_back(std::unique_ptr<File>(new File(target, std::move(temporary), fd)));
      return *files_.back();
    }
    if (errno != EEXIST || attempt == 100) throw FileError(os_error(errno));
  }
}

void StagedFiles::write(const std::string& target, std::string_view data) {
  File& f = create(target);
  write_all(f.fd(), data);
  f.finish();
}

void StagedFiles::commit() {
  std::vector<std::string> folders;
  for (const auto& f : files_) {
    f->finish();
    if (::rename(f->temporary_.c_str(), f->target_.c_str()) != 0) {
      const int err = errno;
      throw Error("Unable to replace file " + f->target_ + ": " + os_error(err));
    }
    f->renamed_ = true;
    std::string folder = folder_of(f->target_);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  // Makes the renames durable. Best effort: the files are in place by now, and some file systems
  // refuse to flush a folder; neither undoes the save.
  for (const std::string& folder : folders) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace corvela::file_io
