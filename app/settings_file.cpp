#include "app/settings_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace qiv::app {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string failure(std::string_view doing, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", doing, path.string(), std::strerror(err));
}

// Writes all of `bytes`, going on after short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<FolderLock, std::string> FolderLock::acquire(const std::filesystem::path& folder) {
  auto dir = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("opening the folder", dir, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return std::unexpected(failure("locking the folder", dir, err));
  }
  return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(failure("reading", path, errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(failure("reading", path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const auto folder = folder_of(path);

  // The new file takes the access of the one it replaces, so a file the
  // person (or the program) has made private stays private; until then the
  // temporary is private too. A new file gets the usual access under the
  // umask.
  std::optional<mode_t> kept_mode;
  if (struct stat current{}; ::stat(path.c_str(), &current) == 0) {
    kept_mode = current.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(failure("reading", path, errno));
  }

  // Unique among the threads of this process by the counter and among
  // processes by the id; O_EXCL guards against a file left by a dead process
  // that had the same id.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = folder / fmt::format("{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kept_mode ? 0600 : 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return std::unexpected(failure("writing", temp, errno));
  }

  auto give_up = [&](std::string_view doing, const std::filesystem::path& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(failure(doing, what, err));
  };

  if (kept_mode && ::fchmod(fd, *kept_mode) != 0) return give_up("writing", temp);
  if (!write_all(fd, bytes)) return give_up("writing", temp);
  if (::fsync(fd) != 0) return give_up("flushing", temp);
  if (::close(fd) != 0) {
    fd = -1;
    return give_up("writing", temp);
  }
  fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up("replacing", path);

  // The rename itself lives in the folder; flush it so the new file survives
  // a power cut.
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace qiv::app
