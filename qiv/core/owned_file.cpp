#include "qiv/core/owned_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "qiv/core/sync.hpp"
#include "qiv/core/wait.hpp"

namespace qiv {
namespace {

namespace fs = std::filesystem;

FileError system_error(std::string_view doing, const fs::path& path, int err) {
  const auto kind = err == ENOENT || err == ENOTDIR ? FileErrorKind::not_found : FileErrorKind::io;
  return FileError(kind, fmt::format("{} {}: {}", doing, path.string(), std::strerror(err)));
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

FileError refused(const fs::path& path, mode_t mode) {
  return FileError(FileErrorKind::refused,
                   fmt::format("{} is {}, not a regular file; it is left as it is", path.string(), file_type_name(mode)));
}

FileError too_large(const fs::path& path, std::uint64_t max_bytes) {
  return FileError(FileErrorKind::too_large,
                   fmt::format("{} is larger than {} bytes; it is not read", path.string(), max_bytes));
}

// Why an open failed, told from what is at the path now: a link refused by
// O_NOFOLLOW (ELOOP) and a FIFO without a reader (ENXIO) say what they are.
FileError open_failure(std::string_view doing, const fs::path& path, int err) {
  if (err == ELOOP || err == ENXIO || err == EISDIR) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refused(path, st.st_mode);
  }
  return system_error(doing, path, err);
}

fs::path folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Lets go of temporaries named "<name>.*.tmp" that a killed writer left. A
// live writer holds the file's lock and finishes within moments; only files
// older than kStaleTemporaryAge go, and nothing here can fail the write.
void sweep_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  fs::directory_iterator it(folder_of(path), ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() <= prefix.size() + 4) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (time_ec || written > now || now - written <= kStaleTemporaryAge) continue;
    ::unlink(it->path().c_str());
  }
}

// The lines of this process's threads for its lock files, keyed by the lock
// file's device and inode (so two spellings of one path share a line). A
// line lives while a holder or a waiter keeps it.
class LockLines {
 public:
  using Line = std::shared_ptr<CancellableMutex>;

  // Never destroyed: a lock may still be let go while the program exits.
  static LockLines& instance() {
    static auto* lines = new LockLines;
    return *lines;
  }

  Line line(const struct stat& st) {
    std::lock_guard lock(mutex_);
    std::erase_if(lines_, [](const auto& entry) { return entry.second.expired(); });
    auto& weak = lines_[key(st)];
    Line line = weak.lock();
    if (!line) weak = line = std::make_shared<CancellableMutex>();
    return line;
  }

  std::size_t waiting(const struct stat& st) {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(key(st));
    if (it == lines_.end()) return 0;
    const Line line = it->second.lock();
    return line ? line->waiting() : 0;
  }

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  static Key key(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  std::mutex mutex_;
  std::map<Key, std::weak_ptr<CancellableMutex>> lines_;
};

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

int FileHandle::release() { return std::exchange(fd_, -1); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<FileHandle, FileError> open_owned_file(const fs::path& path, OwnedFileOpen how) {
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  switch (how.access) {
    case FileAccess::read: flags |= O_RDONLY; break;
    case FileAccess::read_write: flags |= O_RDWR; break;
    case FileAccess::append: flags |= O_WRONLY | O_APPEND; break;
  }
  const std::string_view doing = how.access == FileAccess::read ? "reading" : "opening";
  // Created exclusively first, so a file made here is known to be ours and
  // gets exactly 0600 (the umask can only have taken bits away); O_EXCL
  // also never follows a link.
  bool created = false;
  FileHandle file;
  if (how.create) {
    file = FileHandle(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (file) {
      created = true;
    } else if (errno != EEXIST) {
      return std::unexpected(open_failure(doing, path, errno));
    }
  }
  if (!file) file = FileHandle(::open(path.c_str(), flags));
  if (!file) return std::unexpected(open_failure(doing, path, errno));
  if (created && ::fchmod(file.fd(), 0600) != 0) return std::unexpected(system_error(doing, path, errno));

  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(system_error(doing, path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, st.st_mode));
  if (how.max_bytes && static_cast<std::uint64_t>(st.st_size) > *how.max_bytes) {
    return std::unexpected(too_large(path, *how.max_bytes));
  }
  const int fl = ::fcntl(file.fd(), F_GETFL);
  if (fl >= 0) ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

std::expected<std::optional<std::string>, FileError> read_owned_file(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_owned_file(path, OwnedFileOpen{.access = FileAccess::read, .create = false, .max_bytes = max_bytes});
  if (!opened) {
    if (opened.error().kind == FileErrorKind::not_found) return std::optional<std::string>();
    return std::unexpected(std::move(opened).error());
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(opened->fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("reading", path, errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text.size() > max_bytes) return std::unexpected(too_large(path, max_bytes));
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return std::optional<std::string>(std::move(text));
}

std::expected<void, FileError> make_private_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0) {
    // A link to a folder is followed here as the person's own choice of
    // where the home lives; a file in its place is not a folder.
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode) && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(FileError(FileErrorKind::refused, fmt::format("{} is not a folder", folder.string())));
  }
  if (errno != ENOENT) return std::unexpected(system_error("looking at the folder", folder, errno));
  if (auto parent = folder.parent_path(); !parent.empty() && parent != folder) QIV_TRY(make_private_folder(parent));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return make_private_folder(folder);  // made meanwhile by someone else
    return std::unexpected(system_error("creating the folder", folder, errno));
  }
  // The umask can only have taken the owner's bits away; put them back.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(system_error("creating the folder", folder, errno));
  return {};
}

std::expected<void, FileError> take_private_folder(const fs::path& folder, OpenFolder open) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(system_error("looking at the folder", folder, errno));
    if (auto parent = folder.parent_path(); !parent.empty() && parent != folder) QIV_TRY(make_private_folder(parent));
    // Made 0700 by us, or by someone faster: the checks below decide.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(system_error("creating the folder", folder, errno));
    }
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(system_error("looking at the folder", folder, errno));
  }
  const auto refuse = [&](std::string text) { return std::unexpected(FileError(FileErrorKind::refused, std::move(text))); };
  if (S_ISLNK(st.st_mode)) return refuse(fmt::format("{} is a link; it is left as it is", folder.string()));
  if (!S_ISDIR(st.st_mode)) return refuse(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) {
    return refuse(fmt::format("{} belongs to another user; it is left as it is", folder.string()));
  }
  if ((st.st_mode & 077) == 0) return {};
  if (open == OpenFolder::refuse) {
    return refuse(fmt::format("{} is open to other users (mode {:o}); it is left as it is", folder.string(),
                              st.st_mode & 07777));
  }
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(system_error("closing the folder", folder, errno));
  return {};
}

bool folder_open_to_others(const fs::path& folder) {
  struct stat st{};
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  return ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077) != 0;
}

fs::path lock_path_for(const fs::path& path) {
  return folder_of(path) / (path.filename().string() + ".lock");
}

std::expected<FileLock, FileError> FileLock::acquire(const fs::path& lock_file, std::stop_token stop,
                                                     std::chrono::milliseconds wait) {
  FileHandle file = QIV_TRY(open_owned_file(
      lock_file, OwnedFileOpen{.access = FileAccess::read_write, .create = true, .max_bytes = std::nullopt}));
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(system_error("opening", lock_file, errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(FileError(FileErrorKind::refused,
                                     fmt::format("{} belongs to another user; it is left as it is", lock_file.string())));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto gave_up = [&](std::string_view holder) {
    return std::unexpected(FileError(
        FileErrorKind::busy, fmt::format("{} holds the lock {}; gave up after {} ms", holder, lock_file.string(),
                                         wait.count())));
  };
  auto cancelled = [&] {
    return std::unexpected(
        FileError(FileErrorKind::cancelled, fmt::format("waiting for the lock {} was cancelled", lock_file.string())));
  };
  auto line = LockLines::instance().line(st);
  // A free lock is taken even when stop was already asked for, as the flock
  // alone was.
  auto turn = line->try_acquire();
  if (!turn) turn = line->acquire_until(stop, deadline);
  if (!turn) return stop.stop_requested() ? cancelled() : gave_up("another writer of this program");
  std::chrono::milliseconds nap{1};
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(line), std::move(*turn), std::move(file));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(system_error("locking", lock_file, errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return gave_up("another process");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!qiv::sleep_for(std::min(nap, left + std::chrono::milliseconds(1)), stop)) return cancelled();
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

std::size_t FileLock::waiting(const fs::path& lock_file) {
  struct stat st{};
  if (::stat(lock_file.c_str(), &st) != 0) return 0;
  return LockLines::instance().waiting(st);
}

namespace {

// A temporary file beside `path` holding all of `bytes`, 0600 and flushed to
// disk, ready to be moved into place. Unique among the threads of this
// process by the counter and among processes by the id; O_EXCL guards
// against a file left by a dead process that had the same id.
std::expected<fs::path, FileError> write_temporary(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const auto folder = folder_of(path);
  sweep_stale_temporaries(path);
  fs::path temp;
  FileHandle file;
  for (int attempt = 0; !file; ++attempt) {
    temp = folder / fmt::format("{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
    file = FileHandle(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && (errno != EEXIST || attempt >= 100)) return std::unexpected(system_error("writing", temp, errno));
  }
  auto give_up = [&](std::string_view doing) {
    const int err = errno;
    file = FileHandle();
    ::unlink(temp.c_str());
    return std::unexpected(system_error(doing, temp, err));
  };
  if (::fchmod(file.fd(), 0600) != 0) return give_up("writing");
  if (!write_all(file.fd(), bytes)) return give_up("writing");
  if (::fsync(file.fd()) != 0) return give_up("flushing");
  if (::close(file.release()) != 0) return give_up("writing");
  return temp;
}

}  // namespace

std::expected<void, FileError> write_file_whole(const fs::path& path, std::string_view bytes) {
  // rename() would replace a link rather than follow it, but a link or a
  // FIFO where our file belongs is a sign of trouble the person should see.
  if (struct stat current{}; ::lstat(path.c_str(), &current) == 0) {
    if (!S_ISREG(current.st_mode)) return std::unexpected(refused(path, current.st_mode));
  } else if (errno != ENOENT) {
    return std::unexpected(system_error("writing", path, errno));
  }
  const fs::path temp = QIV_TRY(write_temporary(path, bytes));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error("replacing", path, err));
  }
  // The rename lives in the folder; flush it so the new file survives a
  // power cut.
  sync_folder(folder_of(path));
  return {};
}

std::expected<bool, FileError> create_file_whole(const fs::path& path, std::string_view bytes,
                                                 void (*before_publish)()) {
  const fs::path temp = QIV_TRY(write_temporary(path, bytes));
  if (before_publish != nullptr) before_publish();
  // link() refuses a name that exists, so of two creators exactly one
  // publishes, and the name only ever points at a whole file.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (err == EEXIST) return false;
    return std::unexpected(system_error("creating", path, err));
  }
  sync_folder(folder_of(path));
  return true;
}

std::expected<fs::path, FileError> set_file_aside(const fs::path& path) {
  const auto folder = folder_of(path);
  for (int n = 1; n <= 1000; ++n) {
    const fs::path aside = folder / fmt::format("{}.bad-{}", path.filename().string(), n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(folder);
      return aside;
    }
    if (errno != EEXIST) return std::unexpected(system_error("setting aside", path, errno));
  }
  return std::unexpected(FileError(FileErrorKind::io, fmt::format("setting aside {}: too many set aside already", path.string())));
}

}  // namespace qiv
