/*
 * Records a project folder before a change and later reports what was written or removed, with the
 * former content where a copy exists. folder_take_before lists the files and copies those within
 * the size limits; its record can be turned into text and back; folder_compare_before lists the
 * folder again and sets the two side by side. The copies folder must stay in place between the two
 * calls. Contents are opened through a Root, which holds a directory descriptor and follows no
 * links below it. The copy hook is the one piece of shared mutable state and is guarded by a
 * mutex.
 */
#include "qiv/files/folder_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/utf8.hpp"

template <>
struct qiv::rec::Form<qiv::files::folder::Seen> {
  static constexpr std::string_view name = "Seen";
  static constexpr auto fields = Table{required("len", &qiv::files::folder::Seen::len),
                                       required("modified_ns", &qiv::files::folder::Seen::modified_ns)};
};

template <>
struct qiv::rec::Form<qiv::files::folder::Before> {
  static constexpr std::string_view name = "Before";
  static constexpr bool wide_integers = true;
  static constexpr auto fields = Table{required("files", &qiv::files::folder::Before::files),
                                       required("copies", &qiv::files::folder::Before::copies),
                                       required("copied", &qiv::files::folder::Before::copied)};
};

namespace qiv::files {
namespace {

namespace fs = std::filesystem;
using folder::Before;
using folder::Seen;

constexpr std::size_t kChunk = 8192;
constexpr std::string_view kInvalidUtf8 = "path contains invalid UTF-8 characters";

// Applied to folders only: a file such as .env is still listed, while nothing below .git is seen,
// so changes there go unreported.
bool skipped_folder(std::string_view name) {
  static const std::set<std::string_view> names{"venv", ".venv", "target", "__pycache__", "node_modules"};
  return name.starts_with('.') || names.contains(name);
}

// Times before 1970 become 0, as the result has no sign. The seconds are widened before the
// multiplication; 2 s and 5 ns give 2000000005.
JsonU128 stat_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<JsonU128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<JsonU128>(st.st_mtim.tv_nsec);
}

// Resolving fails for a path that does not exist, for example; the path then comes back as given.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

// Whether `inner` equals `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  // The outer path running out first means that all its components matched. For outer /a/b, /a/b/c
  // lies within, but /a/bc does not, although the string begins the same.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Opens a regular file below the root descriptor; no link is followed on the
// way, so nothing outside the root is reached.
FileHandle open_beneath(int root, const std::string& relative) {
  open_how how{};
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the file type can be
  // checked only once it is open.
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN means the kernel could not settle the lookup because of a rename or mount at the same
  // time, EINTR that a signal came in between; both are tried again.
  do {
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  FileHandle file(static_cast<int>(fd));
  struct stat st{};
  // The check is made on the open descriptor, so it holds for the very file that will be read.
  if (!file || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return FileHandle();
  return file;
}

// Holds the folder by descriptor, so files are still looked up in the same directory if its path
// is renamed meanwhile. When the folder cannot be opened, open() returns an empty handle, which
// callers treat like a missing file.
class Root {
 public:
  explicit Root(const fs::path& path) : handle_(::open(path.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC)) {}
  FileHandle open(const std::string& relative) const {
    return handle_ ? open_beneath(handle_.fd(), relative) : FileHandle();
  }

 private:
  FileHandle handle_;
};

// Reads at most `want` bytes; fewer only at the end of the file.
std::optional<std::size_t> read_some(int fd, char* into, std::size_t want) {
  std::size_t got = 0;
  // A single read may return less than asked before the end, so it is repeated until the buffer is
  // full; same_bytes relies on that.
  while (got < want) {
    ssize_t n = ::read(fd, into + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The whole file, refused when it holds more than `limit` bytes.
std::optional<std::string> read_limited(const Root& root, const std::string& relative, std::uint64_t limit) {
  FileHandle file = root.open(relative);
  struct stat st{};
  if (!file || ::fstat(file.fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string bytes;
  std::array<char, kChunk> chunk{};
  for (;;) {
    auto got = read_some(file.fd(), chunk.data(), chunk.size());
    if (!got) return std::nullopt;
    if (*got == 0) return bytes;
    // The size was checked before reading, but the file may have grown since, so the limit is held
    // again for each chunk.
    if (bytes.size() + *got > limit) return std::nullopt;
    bytes.append(chunk.data(), *got);
  }
}

std::mutex copy_hook_mutex;
std::function<void(const fs::path&)> copy_hook;

void run_copy_hook(const fs::path& destination) {
  std::function<void(const fs::path&)> hook;
  {
    // The hook is copied under the lock and called outside it, so it may itself set another hook
    // without a deadlock.
    std::lock_guard lock(copy_hook_mutex);
    hook = copy_hook;
  }
  if (hook) hook(destination);
}

// Copies one file to `destination`, which must not exist yet: a file already
// there is left as it is. A file larger than `limit`, or one that changed
// while it was copied, leaves no copy. The number of bytes copied.
std::optional<std::uint64_t> copy_file(const Root& root, const std::string& relative, const fs::path& destination,
                                       std::uint64_t limit) {
  FileHandle source = root.open(relative);
  struct stat first{};
  if (!source || ::fstat(source.fd(), &first) != 0 || static_cast<std::uint64_t>(first.st_size) > limit)
    return std::nullopt;
  // O_EXCL makes this fail when something already lies there. The cleanup below is defined only
  // after this succeeded, so it does not remove a file that was there before.
  FileHandle target(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!target) return std::nullopt;
  auto drop = [&]() -> std::optional<std::uint64_t> {
    ::unlink(destination.c_str());
    return std::nullopt;
  };
  std::uint64_t copied = 0;
  // A clone shares the blocks (reflink file systems), copy_file_range
  // copies inside the kernel; plain reads and writes only where neither
  // works (another file system, an old kernel).
  if (::ioctl(target.fd(), FICLONE, source.fd()) == 0) {
    // A clone reports no byte count, so the size seen at the start stands in for it; the check at
    // the end confirms that the size did not change.
    copied = static_cast<std::uint64_t>(first.st_size);
  } else {
    bool in_kernel = true;
    while (in_kernel) {
      // With null offsets both file positions advance by themselves, so each call goes on where
      // the last one ended. One call asks for at most 1 GiB.
      const ssize_t n = ::copy_file_range(source.fd(), nullptr, target.fd(), nullptr, 1 << 30, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Falling back is possible only while nothing has been copied, when both files still stand
        // at their start. After a partial copy, or on another error, the copy is dropped.
        if (copied != 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) return drop();
        in_kernel = false;
        break;
      }
      // The end of the file leaves in_kernel true, so the read and write loop below is skipped.
      if (n == 0) break;
      copied += static_cast<std::uint64_t>(n);
      if (copied > limit) return drop();
    }
    std::array<char, 65536> chunk{};
    while (!in_kernel) {
      auto got = read_some(source.fd(), chunk.data(), chunk.size());
      if (!got) return drop();
      if (*got == 0) break;
      copied += *got;
      if (copied > limit || !write_all(target.fd(), std::string_view(chunk.data(), *got))) return drop();
    }
  }
  // The hook runs between copying and checking, so if it alters the source's size or time, or the
  // copy's size, the copy is dropped.
  run_copy_hook(destination);
  // The copy is checked by its path as well: what lies there is what a later
  // comparison reads.
  struct stat last{};
  struct stat kept{};
  // The source must still have the size and time it had at the start, and the copy must have that
  // size too. lstat does not follow a link put in the copy's place.
  if (::fstat(source.fd(), &last) != 0 || last.st_size != first.st_size || stat_ns(last) != stat_ns(first) ||
      copied != static_cast<std::uint64_t>(first.st_size) || ::lstat(destination.c_str(), &kept) != 0 ||
      !S_ISREG(kept.st_mode) || kept.st_size != first.st_size || static_cast<std::uint64_t>(kept.st_size) > limit)
    return drop();
  return copied;
}

// Whether the copy holds exactly the current file's bytes.
bool same_bytes(const Root& copies, const Root& root, const std::string& relative) {
  FileHandle a = copies.open(relative);
  FileHandle b = root.open(relative);
  struct stat sa{}, sb{};
  // Failing to open or stat either file counts as different, so the caller goes on to treat the
  // file as changed.
  if (!a || !b || ::fstat(a.fd(), &sa) != 0 || ::fstat(b.fd(), &sb) != 0) return false;
  if (static_cast<std::uint64_t>(sa.st_size) > folder::kMaxFileCopy || sa.st_size != sb.st_size) return false;
  std::array<char, kChunk> ca{}, cb{};
  for (;;) {
    auto ga = read_some(a.fd(), ca.data(), ca.size());
    auto gb = read_some(b.fd(), cb.data(), cb.size());
    // read_some comes back short only at the end of a file, so unequal counts mean unequal lengths
    // and the chunks always line up.
    if (!ga || !gb || *ga != *gb || !std::equal(ca.begin(), ca.begin() + *ga, cb.begin())) return false;
    if (*ga == 0) return true;
  }
}

}  // namespace

// Walks the tree with a stack of its own instead of recursion. Paths are relative to the root and
// joined by "/", in the order the directories return them, unsorted. A folder that cannot be
// opened is passed over.
folder::Listing folder_list_files(const fs::path& root) {
  folder::Listing out;
  std::size_t entries = 0;
  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) continue;
    const int dir_fd = ::dirfd(handle);
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Links and folders count towards the limit as well as files. Beyond it the walk stops and
      // returns what it has gathered so far.
      if (++entries > folder::kMaxEntries) {
        ::closedir(handle);
        return out;
      }
      struct stat st{};
      // Links are left out, so the walk can neither leave the root nor run in a circle.
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        if (!skipped_folder(name)) stack.emplace_back(dir / std::string(name), std::move(relative));
        continue;
      }
      // Only regular files are listed: a FIFO or a device a program made
      // is no file to report, copy or compare.
      if (!S_ISREG(st.st_mode)) continue;
      out.emplace_back(std::move(relative), Seen{static_cast<std::uint64_t>(st.st_size), stat_ns(st)});
    }
    ::closedir(handle);
  }
  return out;
}

folder::Before folder_take_before(const fs::path& project, const fs::path& copies) {
  const fs::path root = canonical_or_given(project);
  std::error_code ec;
  fs::path copies_canonical;
  // A folder that does not exist yet cannot be resolved itself, so its parent is resolved and the
  // last name added. symlink_status lets a dangling link count as existing.
  if (!fs::exists(fs::symlink_status(copies, ec)) && copies.has_parent_path() && copies.has_filename())
    copies_canonical = canonical_or_given(copies.parent_path()) / copies.filename();
  else
    copies_canonical = canonical_or_given(copies);
  // If one folder contained the other, emptying the copies folder could delete project files, and
  // the copies could turn up in the listing. Only the listing is returned then, with nothing
  // copied.
  if (lies_within(copies_canonical, root) || lies_within(root, copies_canonical))
    return Before{folder_list_files(root), copies.string(), {}};

  // Copies from an earlier run must go first, since copy_file refuses a destination that exists.
  fs::remove_all(copies, ec);
  Before before{folder_list_files(root), copies.string(), {}};
  const Root from(root);
  std::uint64_t total = 0;
  for (const auto& [relative, seen] : before.files) {
    // A file that does not fit is passed over but the loop goes on: with room for 100 bytes and 90
    // used, a file of 20 is left out and a later one of 5 is still copied.
    if (seen.len > folder::kMaxFileCopy || total + seen.len > folder::kMaxCopies) continue;
    const fs::path destination = copies / relative;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) continue;
    // The file may have grown since it was listed, so the copy gets the room that is left as its
    // own limit. This keeps `total` within kMaxCopies and the subtraction from wrapping.
    auto copied = copy_file(from, relative, destination, std::min(folder::kMaxCopies - total, folder::kMaxFileCopy));
    if (!copied) continue;
    before.copied.insert(relative);
    total += *copied;
  }
  return before;
}

folder::Changes folder_compare_before(const Before& before, const fs::path& project) {
  const fs::path root = canonical_or_given(project);
  const fs::path copies_path = canonical_or_given(fs::path(before.copies));
  const folder::Listing listed = folder_list_files(root);
  std::unordered_map<std::string, Seen> now(listed.begin(), listed.end());
  std::unordered_map<std::string, Seen> then(before.files.begin(), before.files.end());
  const std::set<std::string>& copied = before.copied;

  folder::Changes out;
  for (const auto& [relative, seen] : listed) {
    auto earlier = then.find(relative);
    // A file counts as written when it is new or its length or time differs; the loop below takes
    // out those whose bytes turn out to be the same.
    if (earlier == then.end() || earlier->second != seen) out.written.push_back(relative);
  }
  std::ranges::sort(out.written);

  const Root current(root);
  const Root copies(copies_path);
  std::uint64_t total = 0;
  for (const auto& [relative, seen] : before.files) {
    bool exists = true;
    if (auto found = now.find(relative); found != now.end()) {
      if (found->second == seen) continue;
    } else {
      std::error_code ec;
      // A path absent from the listing may still exist, for instance as a folder now, and counts
      // as removed only if nothing is found there.
      exists = fs::exists(root / relative, ec);
      if (!exists) out.removed.push_back(relative);
    }
    if (copied.contains(relative)) {
      // A file that was merely touched, with a new time but the same bytes, is no change and
      // leaves `written` again.
      if (exists && same_bytes(copies, current, relative)) {
        std::erase(out.written, relative);
        continue;
      }
      // The former contents share one budget of kMaxCopies across the files and are also limited
      // in number. A file that exceeds either falls through to `no_copy`, like one that was never
      // copied.
      auto bytes = read_limited(copies, relative, std::min(folder::kMaxCopies - total, folder::kMaxFileCopy));
      if (bytes && out.before_versions.size() < folder::kMaxBeforeVersions) {
        total += bytes->size();
        out.before_versions.push_back({folder_path_name(relative), relative, std::move(*bytes)});
        continue;
      }
    }
    out.no_copy.push_back(relative);
  }
  return out;
}

std::expected<std::string, std::string> folder_before_write_text(const Before& before) {
  // The record's text replaces invalid UTF-8; a path changed that way
  // would name another file, so such a record is not written at all.
  const auto valid = [](const std::string& path) { return utf8::is_valid(path); };
  if (!valid(before.copies) || !std::ranges::all_of(before.files, valid, &folder::Listing::value_type::first) ||
      !std::ranges::all_of(before.copied, valid))
    return std::unexpected(std::string(kInvalidUtf8));
  return rec::write_text(before);
}

std::expected<Before, std::string> folder_before_read_text(std::string_view text) {
  auto before = rec::read_text<Before>(text);
  if (!before) return std::unexpected(std::move(before.error().message));
  return std::move(*before);
}

// The result is none alike for a missing file, one that is not regular, one reached through a link
// below the root, and one over the limit.
std::optional<std::string> folder_read_file(const fs::path& root, const std::string& relative, std::uint64_t limit) {
  return read_limited(Root(root), relative, limit);
}

// Replaces the hook for later copies; an empty function turns it off.
void set_snapshot_copy_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(copy_hook_mutex);
  copy_hook = std::move(hook);
}

std::string folder_path_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qiv::files
