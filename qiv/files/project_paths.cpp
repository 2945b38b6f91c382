/*
 * Turns a path given by a caller into a place below the project folder, and reads, lists and
 * writes there. resolve_project_path checks the text and the links as they stand and yields a
 * ResolvedPath, the root and the part below it. The functions that touch files open the root
 * afresh and walk that part with open_beneath, so a link changed since then is checked again.
 * Writers of one target take turns through a process-wide lock table, fill a temporary file beside
 * the target and rename it into place.
 */
#include "qiv/files/project_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/file_names.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/unique_fd.hpp"

namespace qiv::files {

namespace fs = std::filesystem;

namespace {

std::string outside(std::string_view p) { return "`" + std::string(p) + "` is outside the project folder"; }

// Opens below `dir` without ever leaving it: ".." and absolute links are
// refused by the kernel (EXDEV), as is a link leading out.
UniqueFd open_beneath(int dir, const fs::path& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path means the root itself, which the system call takes as "."; an empty name would
  // fail with ENOENT.
  const std::string rel = relative.empty() ? std::string(".") : relative.string();
  long fd;
  // The kernel answers EAGAIN when a rename or mount elsewhere kept it from proving that the walk
  // stayed below dir; trying again is the expected answer. On failure errno is left for the caller
  // to read.
  do {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return UniqueFd(static_cast<int>(fd));
}

FileResult<UniqueFd> open_root(const ResolvedPath& path) {
  UniqueFd root(::open(path.root.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
  if (!root) return std::unexpected(FileError::io(errno));
  return root;
}

// One writer per target at a time within the process: all writers of a file
// share its temporary name, so two at once could rename each other's
// half-written bytes into place.
class TargetLocks {
 public:
  // Holds one target's mutex for its lifetime. The count beside the mutex covers holders and
  // waiters: with two writers it is 2, the first one's end leaves 1 and the entry stays for the
  // second, whose end leaves 0 and erases it, so the table does not grow with each file ever
  // written.
  class Hold {
   public:
    Hold(TargetLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::shared_ptr<std::mutex> m;
      {
        std::lock_guard lock(owner_.mutex_);
        auto& entry = owner_.locks_[key_];
        if (!entry.first) entry.first = std::make_shared<std::mutex>();
        ++entry.second;
        m = entry.first;
      }
      // The wait comes after the table's own lock is released; held any longer, that lock would
      // stop writers of other files and keep the holder from leaving, as the destructor needs it.
      lock_ = std::unique_lock(*m);
      mutex_ = std::move(m);
    }
    ~Hold() {
      lock_.unlock();
      std::lock_guard lock(owner_.mutex_);
      auto it = owner_.locks_.find(key_);
      if (--it->second.second == 0) owner_.locks_.erase(it);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    TargetLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks_;
};

TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// Compares whole path parts, so /p/proj2 does not count as below /p/proj, as it would with a plain
// string prefix.
bool starts_with_root(const fs::path& p, const fs::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a) {
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

FileResult<ResolvedPath> resolve_project_path(const fs::path& root, std::string_view relative) {
  std::string_view p = trim_unicode_whitespace(relative);
  while (p.starts_with("./")) p.remove_prefix(2);
  const std::string shown(p);
  const std::string refusal = outside(shown) + "; use a path relative to it";
  if (p.starts_with('/') || p.starts_with('\\')) return std::unexpected(FileError::bad_path(refusal));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part(p.substr(start, i - start));
      start = i + 1;
      if (part.empty() || part == ".") continue;
      // ".." is refused even where it would stay inside, as in a/../b; a drive letter such as C:
      // counts just in the first part.
      if (part == ".." || (parts.empty() && is_drive_prefix(part))) return std::unexpected(FileError::bad_path(refusal));
      parts.push_back(std::move(part));
    }
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(FileError::io_text(ec.message()));

  fs::path candidate = canonical_root;
  for (const auto& part : parts) candidate /= part;
  std::vector<std::string> missing;  // from the file name backwards
  // canonical needs an existing path, so names are taken off the end until one is found. For
  // a/b/c.txt with just a there, missing becomes c.txt, b and the result is the real path of a
  // with b/c.txt put back.
  fs::path existing = fs::canonical(candidate, ec);
  while (ec) {
    if (!candidate.has_relative_path() || candidate == canonical_root.root_path()) {
      return std::unexpected(FileError::bad_path("no folder for `" + shown + "`"));
    }
    missing.push_back(candidate.filename().string());
    candidate = candidate.parent_path();
    existing = fs::canonical(candidate, ec);
  }
  fs::path result = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
  // Names that exist already are not held to the Windows rules, so such files can still be opened;
  // new ones have to pass.
  for (const auto& name : missing) {
    if (auto problem = windows_name_problem(name)) {
      return std::unexpected(FileError::bad_path("`" + name + "`: " + *problem));
    }
  }
  if (!starts_with_root(result, canonical_root)) return std::unexpected(FileError::bad_path(outside(shown)));
  fs::path below = result.lexically_relative(canonical_root);
  if (below == ".") below.clear();
  return ResolvedPath{canonical_root, below};
}

std::string project_relative_path(const ResolvedPath& path) {
  std::string out;
  for (const auto& part : path.relative) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part.string();
  }
  return out;
}

std::string file_version(std::string_view bytes) { return blake3_hex(bytes).substr(0, 16); }

FileResult<std::optional<FileFacts>> file_facts(const ResolvedPath& path) {
  UniqueFd root = QIV_TRY(open_root(path));
  UniqueFd fd = open_beneath(root.get(), path.relative, O_PATH);
  if (!fd) {
    // Nothing there is an answer and not an error; ENOTDIR means that a parent on the way is a
    // file.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileFacts>();
    if (errno == EXDEV || errno == ELOOP) return std::unexpected(FileError::bad_path(outside(project_relative_path(path))));
    return std::unexpected(FileError::io(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::io(errno));
  return FileFacts{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

namespace {

struct OpenedRegular {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a regular file below the root for reading; never blocks on a FIFO.
FileResult<OpenedRegular> open_regular(const ResolvedPath& path, std::string_view shown) {
  UniqueFd root = QIV_TRY(open_root(path));
  UniqueFd fd = open_beneath(root.get(), path.relative, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(FileError::bad_path("there is no file " + std::string(shown)));
    }
    if (errno == EXDEV || errno == ELOOP) return std::unexpected(FileError::bad_path(outside(shown)));
    return std::unexpected(FileError::io(errno));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so type and size belong to the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError::io(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileError::bad_path("`" + std::string(shown) + "` is a folder"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::bad_path("`" + std::string(shown) + "` is not a file"));
  return OpenedRegular{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// At most `limit` bytes from the start.
FileResult<std::string> read_upto(int fd, std::uint64_t limit, std::uint64_t expected) {
  std::string bytes(static_cast<std::size_t>(std::min(expected, limit)), '\0');
  std::size_t have = 0;
  while (true) {
    // A full buffer does not prove the end of the file, so it grows and reads on until read gives
    // 0 or the limit is reached. A 10-byte file under a limit of 101 reads 10, grows to 101, reads
    // 0 and is cut back to 10.
    if (have == bytes.size()) {
      if (bytes.size() >= limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes.size() + 65'536)));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::io(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace

FileResult<std::string> read_file_capped(const ResolvedPath& path, std::string_view shown, std::uint64_t cap) {
  OpenedRegular file = QIV_TRY(open_regular(path, shown));
  auto too_large = [&](std::uint64_t size) {
    return FileError::unreadable(std::string(shown) + " is " + std::to_string(size / 1'048'576) +
                                 " MiB; QIV opens files up to " + std::to_string(cap / 1'048'576) + " MiB");
  };
  if (file.size > cap) return std::unexpected(too_large(file.size));
  // One byte past the cap is read, so a file that grows meanwhile is refused
  // rather than read whole; the largest cap has no byte past it and reads
  // to the end.
  const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
  std::string bytes = QIV_TRY(read_upto(file.fd.get(), limit, file.size));
  if (bytes.size() > cap) return std::unexpected(too_large(bytes.size()));
  return bytes;
}

FileResult<std::string> read_file_prefix(const ResolvedPath& path, std::string_view shown, std::uint64_t limit) {
  OpenedRegular file = QIV_TRY(open_regular(path, shown));
  return read_upto(file.fd.get(), limit, file.size);
}

FileResult<std::vector<FolderEntry>> list_folder(const ResolvedPath& folder) {
  UniqueFd root = QIV_TRY(open_root(folder));
  UniqueFd fd = open_beneath(root.get(), folder.relative, O_DIRECTORY | O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(FileError::io(errno));
  const int dir_fd = fd.get();
  DIR* dir = ::fdopendir(dir_fd);
  // fdopendir takes over the descriptor on success, so the UniqueFd gives it up after this check;
  // on failure it still closes it. dir_fd stays usable for fstatat until closedir.
  if (!dir) return std::unexpected(FileError::io(errno));
  (void)fd.release();
  std::vector<FolderEntry> out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished since readdir is left out. A link is described as itself, so one to a
    // folder is not listed as a folder.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::string(name), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  return out;
}

FileResult<void> create_parent_folders(const ResolvedPath& path) {
  UniqueFd current = QIV_TRY(open_root(path));
  for (const auto& part : path.relative.parent_path()) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(FileError::io(errno));
    }
    UniqueFd next = open_beneath(current.get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) {
      if (errno == ELOOP || errno == EXDEV) return std::unexpected(FileError::bad_path(outside(project_relative_path(path))));
      return std::unexpected(FileError::io(errno));
    }
    current = std::move(next);
  }
  return {};
}

bool sleep_for(std::chrono::milliseconds time, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so the wait ends by time or by the stop request; true means that
  // the full time passed without one.
  return !cv.wait_for(lock, stop, time, [] { return false; }) && !stop.stop_requested();
}

int rename_with_retries(const std::function<int()>& attempt, const Sleeper& sleeper, std::stop_token stop) {
  auto pause = std::chrono::milliseconds(10);
  std::chrono::milliseconds slept{0};
  while (true) {
    const int error = attempt();
    if (error != EBUSY && error != ETXTBSY) return error;
    // Counts the pauses asked for and not the clock: 10, 20, 40, 80, 160 and then 250 ms each pass
    // 2 s at 2060 ms, after 12 pauses and 13 attempts.
    if (slept >= std::chrono::seconds(2)) return error;
    if (!sleeper(pause, stop)) return error;
    slept += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

FileResult<void> write_file_atomic(const ResolvedPath& path, std::string_view bytes, const Sleeper& sleeper,
                                   std::stop_token stop) {
  TargetLocks::Hold hold(target_locks(), path.full().string());
  UniqueFd root = QIV_TRY(open_root(path));
  // The parent has to exist already. It is opened for reading and not with O_PATH, because fsync
  // below needs a full descriptor.
  UniqueFd dir = open_beneath(root.get(), path.relative.parent_path(), O_DIRECTORY | O_RDONLY);
  if (!dir) {
    if (errno == EXDEV || errno == ELOOP) return std::unexpected(FileError::bad_path(outside(project_relative_path(path))));
    return std::unexpected(FileError::io(errno));
  }
  const std::string name = path.relative.filename().string();
  // In the same folder as the target, so the rename stays on one file system and swaps the file in
  // one step.
  const std::string temp = "." + name + ".qiv-saving";

  // A leftover temporary (or a link planted under its name) is removed, never
  // written through.
  if (::unlinkat(dir.get(), temp.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(FileError::io(errno));
  struct stat old {};
  const bool there = !name.empty() && ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // A FIFO, socket or device in the project is something a program put there
  // to talk through, not a file to replace with text.
  if (there && (S_ISFIFO(old.st_mode) || S_ISSOCK(old.st_mode) || S_ISCHR(old.st_mode) || S_ISBLK(old.st_mode))) {
    return std::unexpected(FileError::bad_path(project_relative_path(path) + " is not a regular file"));
  }
  const bool keep_mode = there && S_ISREG(old.st_mode);
  // A replacement starts as 0600, so the text of a private file is not open to others before
  // fchmod gives it the old mode; a new file gets 0666 less the umask.
  UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  keep_mode ? 0600 : 0666));
  if (!out) return std::unexpected(FileError::io(errno));
  // Takes the error as a value, because closing and unlinking may change errno. The target has not
  // been replaced when this runs.
  auto fail = [&](int error) {
    out.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(FileError::io(error));
  };
  if (keep_mode && ::fchmod(out.get(), old.st_mode & 07777) != 0) return fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a power loss the name does not stand for a file whose
  // bytes never reached the disk.
  if (::fsync(out.get()) != 0) return fail(errno);
  out.reset();
  const int error = rename_with_retries(
      [&] { return ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0 ? 0 : errno; }, sleeper, stop);
  if (error != 0) return fail(error);
  // The rename lives in the folder: flush it so the new file survives a power loss.
  ::fsync(dir.get());
  return {};
}

}  // namespace qiv::files
