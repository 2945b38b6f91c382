// Small settings files in the home folder, written whole.
//
// A reader never sees half a file and two writers (threads or processes)
// never interleave: the writer takes an exclusive flock on the folder, writes
// a temporary file with a unique name beside the target, flushes it to disk
// and renames it over the target.
//
//   auto lock = QIV_TRY(FolderLock::acquire(path.parent_path()));
//   auto current = QIV_TRY(read_file_if_present(path));   // decide on what is there now
//   QIV_TRY(replace_file(path, text));                     // while still holding the lock
//
// Errors are the text a person reads: what was being done, with the path and
// the system's reason.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::app {

// An exclusive flock on a folder, held until the object goes away. Every
// acquire opens the folder anew, so two threads of one process exclude each
// other as two processes do.
class FolderLock {
 public:
  // Blocks until the lock is free. An empty path means the working folder.
  [[nodiscard]] static std::expected<FolderLock, std::string> acquire(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole file, or nullopt when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file_if_present(const std::filesystem::path& path);

// Replaces the file with `bytes` through a temporary file in the same folder
// (flushed to disk, renamed over the target, the folder flushed after). The
// caller holds the FolderLock of the file's folder. A file replaced keeps its
// access mode (a private file stays private); a new one is created with 0666
// under the umask. On failure the target is as it was and no temporary file
// is left behind.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qiv::app
