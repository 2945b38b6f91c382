// Files the program owns (settings, state, the log, the store's files): one
// way to open them, one way to write them whole, and private by default.
//
// Opening (open_owned_file, read_owned_file):
//   - a symbolic link is refused, never followed: a link planted where a
//     file of ours belongs cannot make us read, truncate or replace its
//     target;
//   - the open never waits: a FIFO or a device is opened without blocking,
//     looked at with fstat and refused, as is anything but a regular file;
//   - each kind of file has a size cap, and a larger file is refused with
//     its path and the cap in the message (a settings file is small);
//   - a file created here is 0600 whatever the umask.
// Reading drops a leading UTF-8 byte-order mark, which some editors add.
//
// Writing whole (write_file_whole) goes through a temporary file with a
// unique name beside the target (0600, flushed to disk, renamed over the
// target, the folder flushed after), so a reader never sees half a file.
// Temporary files left by a killed writer ("<name>.*.tmp") are swept by age
// at the next write. Writers of one file exclude each other with its
// FileLock, an flock on "<name>.lock" (a 0600 file of ours, never the
// folder, which others may be able to open):
//
//   auto lock = QIV_TRY(FileLock::acquire(lock_path_for(path), stop));
//   auto current = QIV_TRY(read_owned_file(path, kSettingsFileMaxBytes));  // decide on what is there now
//   QIV_TRY(write_file_whole(path, text));                                // while still holding the lock
//
// Folders are made 0700 (make_private_folder); one that already exists is
// left as it is, and folder_open_to_others says whether to tell the person.
// Errors carry the text a person reads: what was being done, the path and
// the reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/error.hpp"
#include "qiv/core/limits.hpp"
#include "qiv/core/sync.hpp"

namespace qiv {

enum class FileErrorKind {
  not_found,    // the file (or a folder on its path) does not exist
  refused,      // a symbolic link, a FIFO, a device or a folder where a file of ours belongs
  too_large,    // larger than the cap for its kind
  busy,         // another process held the lock past the bounded wait
  cancelled,    // stop was requested while waiting for the lock
  io,           // any other failure of the system
};

using FileError = qiv::Error<FileErrorKind>;

// An open file descriptor, closed when the handle goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over; the handle no longer closes it.
  int release();

 private:
  int fd_ = -1;
};

enum class FileAccess { read, read_write, append };

struct OwnedFileOpen {
  FileAccess access = FileAccess::read;
  bool create = false;                     // create a missing file (0600)
  std::optional<std::uint64_t> max_bytes;  // refuse a file larger than this
};

// Opens a file of ours by the rules above. The descriptor is blocking again
// once the file is known to be a regular one.
[[nodiscard]] std::expected<FileHandle, FileError> open_owned_file(const std::filesystem::path& path,
                                                                   OwnedFileOpen how);

// The whole file (without a leading UTF-8 byte-order mark), or nullopt when
// it does not exist. A file larger than max_bytes is refused.
[[nodiscard]] std::expected<std::optional<std::string>, FileError> read_owned_file(const std::filesystem::path& path,
                                                                                   std::uint64_t max_bytes);

// Writes all of `bytes` to fd, going on after short writes and interruptions;
// false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Creates the folder and any missing parents, each 0700 whatever the umask.
// A folder that already exists is left as it is.
[[nodiscard]] std::expected<void, FileError> make_private_folder(const std::filesystem::path& folder);

// A folder already there that its group or others can open: refused, or
// closed to 0700 where this program alone decides what the folder holds.
enum class OpenFolder { refuse, close };

// Makes the folder when it is missing (0700 whatever the umask; missing
// parents as make_private_folder makes them) or takes the one there when it
// is a folder, not a link, of this user, and, by `open`, not open to others.
// Anything else is refused (kind refused), naming the path and why: it is
// left as it is. Unlike make_private_folder, a link is never followed: in a
// shared folder such as /tmp it is what another user would plant.
[[nodiscard]] std::expected<void, FileError> take_private_folder(const std::filesystem::path& folder,
                                                                 OpenFolder open);

// True when the folder exists and its group or others have any access.
bool folder_open_to_others(const std::filesystem::path& folder);

// The lock file that guards writers of `path`: "<name>.lock" beside it.
std::filesystem::path lock_path_for(const std::filesystem::path& path);

// An exclusive flock on a lock file of ours, held until the object goes away.
// Every acquire opens the file anew, so two threads of one process exclude
// each other as two processes do. Threads of this process also queue for the
// file in arrival order before they try the flock, which is not fair: a thread
// polling it could otherwise lose every release to one that saves in a loop.
class FileLock {
 public:
  // Creates the lock file when missing (0600; refused when it is a link, not
  // a regular file or not the user's own) and waits for the lock without
  // blocking: until it is free, stop is requested (cancelled) or `wait` has
  // passed (busy, naming the file).
  [[nodiscard]] static std::expected<FileLock, FileError> acquire(const std::filesystem::path& lock_file,
                                                                  std::stop_token stop = {},
                                                                  std::chrono::milliseconds wait = kFileLockWait);

  // Threads of this process waiting in line for the lock file now.
  static std::size_t waiting(const std::filesystem::path& lock_file);

 private:
  FileLock(std::shared_ptr<CancellableMutex> line, CancellableMutex::Guard turn, FileHandle file)
      : line_(std::move(line)), turn_(std::move(turn)), file_(std::move(file)) {}
  // Let go in reverse order: the flock, then the turn in this process's line.
  std::shared_ptr<CancellableMutex> line_;
  CancellableMutex::Guard turn_;
  FileHandle file_;  // closing the descriptor releases the flock
};

// Replaces the file with `bytes` (see above). The caller holds the file's
// FileLock. A target that is a link or not a regular file is refused and left
// alone. On failure the target is as it was and no temporary file is left.
[[nodiscard]] std::expected<void, FileError> write_file_whole(const std::filesystem::path& path,
                                                              std::string_view bytes);

// Creates the file with `bytes` unless it exists, never replacing it: the
// bytes go to a temporary file first (as above) which is then linked to the
// name, so a reader never sees the file half written and a crash leaves no
// empty file behind. True when this call made the file, false when another
// was there first (left as it is). `before_publish` runs between the write and
// the link, for tests that race a second creator into that gap.
[[nodiscard]] std::expected<bool, FileError> create_file_whole(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               void (*before_publish)() = nullptr);

// Moves an unreadable file out of the way to "<name>.bad-<n>" beside it (the
// first n that is free) and returns the new path. Nothing is deleted.
[[nodiscard]] std::expected<std::filesystem::path, FileError> set_file_aside(const std::filesystem::path& path);

}  // namespace qiv
