/*
 * Lists a project folder, describes its files as manifest entries and works out how the folder
 * differs from a stored manifest. The listing asks git when the folder has a `.git` and falls back
 * to a walk of its own when git gives no answer; either way the result is sorted, freed of repeats
 * and checked path by path. compute_copy_changes hashes the paths the manifest knows and then uses
 * the listing to find new ones. Stop requests, the deadline and the size limits end the work with
 * an error and never with a shortened list.
 */
#include "qiv/ui/places/copy/copy_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "qiv/core/digest.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/process.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_paths.hpp"

namespace qiv::ui {

namespace {

UiError scan_failure(std::string_view path, std::string_view reason) {
  return ui_refusal("`" + std::string(path) + "`: " + std::string(reason));
}

// Folders whose contents are rebuilt or fetched on each computer.
bool copy_walk_skips(std::string_view name) {
  return name == "dist" || name == ".venv" || name == "build" || name == "target" || name == "__pycache__" ||
         name == "node_modules";
}

// closedir also closes the descriptor under the stream, so once fdopendir has succeeded nothing
// else may close it.
struct ClosedDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, ClosedDir>;

// One folder of the walk, open while its entries are read: the walk holds
// one descriptor per level it is down, never one per folder it has seen.
struct WalkLevel {
  OpenDir dir;
  // The folder's path relative to the project, without a trailing slash; empty for the top folder,
  // which is why joined() adds no slash there.
  std::string prefix;
  std::size_t depth = 0;
};

std::string joined(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

UiError listing_too_long() { return ui_refusal("listing the project's files took too long"); }

UiError listing_too_big() {
  return ui_refusal("the project holds more than " + std::to_string(kCopyListEntries) +
                    " files and folders; a copy lists no more");
}

std::expected<void, UiError> check_bounds(const CopyListBounds& bounds) {
  // A stop is reported ahead of a passed deadline when both apply. Without a deadline only a stop
  // can end the work here.
  if (bounds.stop.stop_requested()) return std::unexpected(call_stopped());
  if (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline) {
    return std::unexpected(listing_too_long());
  }
  return {};
}

// Walks the folder `fd` (taken) without recursion. Sub-folders are opened
// from their parent without following a link, so a folder swapped for a
// link is never entered. A folder or entry below the top that cannot be
// read is named in `unread` and the walk goes on.
std::expected<void, UiError> walk_copy_folder(int fd, ProjectFiles& files, std::vector<std::string>& paths,
                                              const CopyListBounds& bounds) {
  std::vector<WalkLevel> levels;
  OpenDir top(::fdopendir(fd));
  if (!top) {
    // fdopendir takes over the descriptor only when it succeeds, so it is closed by hand here. The
    // error number is saved first because close may change it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(ui_refusal(std::string("the project folder cannot be read: ") + std::strerror(error)));
  }
  levels.push_back({std::move(top), "", 0});
  std::uint64_t seen = 0;
  while (!levels.empty()) {
    QIV_TRY(check_bounds(bounds));
    // Fetched anew in each round, since pushing or popping a level invalidates the reference. The
    // parent's stream stays open and resumes at its next entry once a sub-folder is done.
    WalkLevel& level = levels.back();
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before the call.
    errno = 0;
    const dirent* e = ::readdir(level.dir.get());
    if (e == nullptr) {
      // A failure in the top folder ends the listing. Further down, the folder is noted as unread,
      // and the entries already taken from it stay in the list.
      if (errno != 0 && level.depth == 0) {
        return std::unexpected(ui_refusal(std::string("the project folder cannot be read: ") + std::strerror(errno)));
      }
      if (errno != 0) files.unread.emplace_back(level.prefix, std::strerror(errno));
      levels.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    // These names are passed over without a note in `unread` and without counting towards the
    // limit. A name that is not UTF-8 is dropped here as well.
    if (name == "." || name == ".." || copy_name_is_git(name) || !utf8::is_valid(name)) continue;
    // Only at the top: a folder of the same name deeper down is ordinary project content.
    if (level.depth == 0 && name == kCopyStageFolder) continue;
    // Exactly kCopyListEntries entries are allowed, and the next one ends the walk. The count
    // comes before the type check, so folders that are skipped later use it up too.
    if (++seen > kCopyListEntries) return std::unexpected(listing_too_big());
    std::string path = joined(level.prefix, name);
    struct stat st {};
    // Looks at the entry itself, so a link is listed as a link even when its target is missing or
    // is a folder.
    if (::fstatat(::dirfd(level.dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      files.unread.emplace_back(std::move(path), std::strerror(errno));
      continue;
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      paths.push_back(std::move(path));
      continue;
    }
    // The skipped names apply to folders only: a regular file called "build" was already taken
    // above. Pipes, sockets and devices are dropped here.
    if (!S_ISDIR(st.st_mode) || copy_walk_skips(name)) continue;
    // The top folder has depth 0. Were the limit 2, "a/b" would still be opened and "a/b/c" would
    // end the whole listing, even if it were empty.
    if (level.depth + 1 > kCopyListDepth) {
      return std::unexpected(ui_refusal("`" + path + "` lies more than " + std::to_string(kCopyListDepth) +
                                        " folders deep; a copy goes no deeper"));
    }
    const int sub = ::openat(::dirfd(level.dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    OpenDir dir(sub >= 0 ? ::fdopendir(sub) : nullptr);
    if (!dir) {
      // A null `dir` covers both a failed open and a failed fdopendir; in the second case the
      // descriptor is still ours and has to be closed.
      files.unread.emplace_back(std::move(path), std::strerror(errno));
      if (sub >= 0) ::close(sub);
      continue;
    }
    const std::size_t depth = level.depth + 1;
    // The push may move the levels in memory, so `level` must not be used after it.
    levels.push_back({std::move(dir), std::move(path), depth});
  }
  return {};
}

// `git ls-files` of the folder, or none when git cannot say. The folder's
// `.git` may come from another computer, so its fsmonitor setting (a
// program git would start) is overridden, and git's own variables of this
// process are removed so that they cannot point it at another repository.
// A stop or the deadline ends git and the listing.
std::expected<std::optional<std::vector<std::string>>, UiError> git_listed_files(const std::filesystem::path& folder,
                                                                                 const CopyListBounds& bounds) {
  // Asks for tracked files and for untracked ones that are not ignored. With -z the names end in a
  // null byte and come unquoted, so spaces, newlines and non-ASCII letters arrive as they are.
  os::Command command{.program = "git",
                      .args = {"-c", "core.fsmonitor=false", "-C", folder.string(), "ls-files", "-co",
                               "--exclude-standard", "-z"}};
  command.env = {{"GIT_DIR", std::nullopt}, {"GIT_WORK_TREE", std::nullopt}, {"GIT_INDEX_FILE", std::nullopt}};
  command.stdin_mode = os::Stdio::null;
  command.stderr_mode = os::Stdio::null;
  auto child = os::Child::start(command);
  // A git that cannot be started is no error: the caller walks the folder instead.
  if (!child) return std::nullopt;
  std::string output;
  auto read = child->read_chunks([&](os::OutputStream, std::string_view bytes) { output.append(bytes); },
                                 bounds.stop, bounds.deadline);
  // A failed read skips the wait and carries its error over, so the checks below serve both steps.
  auto status = read ? child->wait(bounds.stop, bounds.deadline)
                     : std::expected<os::ExitStatus, os::ProcessError>(std::unexpected(std::move(read).error()));
  // A stop or a deadline must not lead to the fallback, because the walk would start when the work
  // is already meant to end.
  if (!status && status.error().kind == os::ProcessErrorKind::Stopped) return std::unexpected(call_stopped());
  if (!status && status.error().kind == os::ProcessErrorKind::Deadline) return std::unexpected(listing_too_long());
  if (!status || !status->success()) return std::nullopt;
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\0', start);
    if (end == std::string::npos) end = output.size();
    std::string_view piece(output.data() + start, end - start);
    // Git writes an untracked nested repository as its folder name with a trailing slash, and such
    // a piece names no file. From "a", "b/" and "c" only "a" and "c" are kept.
    if (!piece.empty() && !piece.ends_with('/') && utf8::is_valid(piece)) paths.emplace_back(piece);
    if (paths.size() > kCopyListEntries) return std::unexpected(listing_too_big());
    start = end + 1;
  }
  return paths;
}

}  // namespace

// There are three outcomes: an error when the path is refused or cannot be read, an empty value
// when no file or link is there, and otherwise the entry. Callers treat the empty value as
// "absent", not as a failure.
std::expected<std::optional<Entry>, UiError> scan_copy_entry(const std::filesystem::path& folder,
                                                             std::string_view path) {
  if (auto reason = check_copy_path(path)) return std::unexpected(scan_failure(path, *reason));
  // A path whose parents are no longer plain folders counts as absent; following such a parent
  // could read something outside the project.
  if (check_parents_are_folders(folder, path)) return std::nullopt;
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
  const std::string relative(path);
  struct stat st {};
  if (::fstatat(dir.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(scan_failure(path, std::strerror(errno)));
  }
  // A folder standing where a file used to be counts as absent, so a comparison with the manifest
  // reports the old file as deleted.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    auto target = read_copy_link(dir.get(), relative, st.st_size);
    if (!target) return std::unexpected(scan_failure(path, std::strerror(target.error())));
    // Braced initializers are evaluated from left to right, so the digest is taken before the
    // target text is moved out. Swapping the two would hash a moved-from string.
    return Entry{0, 0, sha256_hex(*target), std::move(*target)};
  }
  // A pipe or device is opened without waiting and refused as not a file.
  const UniqueFd file(::openat(dir.get(), relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
  // The entry may have been replaced between the first look and the open, so type and mode are
  // taken from the file that was actually opened.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(scan_failure(path, "not a file or a link"));
  Sha256 hash;
  // Counted from the bytes read and not taken from stat, so size and digest describe the same
  // content even when the file grows meanwhile.
  std::uint64_t size = 0;
  std::array<char, 65'536> buffer{};
  while (true) {
    const auto n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(scan_failure(path, std::strerror(errno)));
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  // Only the owner's write bit survives: 0755 and 0600 both become 0644, and 0555 becomes 0444. A
  // change of the executable bit alone is therefore no difference.
  const std::uint32_t mode = (opened.st_mode & S_IWUSR) ? 0644 : 0444;
  return Entry{size, mode, hash.finish_hex(), std::nullopt};
}

// Absent paths are left out of the result, so merging it with merge_paths over the same list
// removes them from the target. The first unreadable path ends the whole call.
std::expected<Manifest, UiError> manifest_of_paths(const std::filesystem::path& folder,
                                                   std::span<const std::string> paths) {
  Manifest manifest;
  for (const auto& path : paths) {
    if (copy_path_has_git(path)) continue;
    auto entry = scan_copy_entry(folder, path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) manifest.entries.insert_or_assign(path, std::move(**entry));
  }
  return manifest;
}

std::expected<ProjectFiles, UiError> list_project_files(const std::filesystem::path& folder,
                                                       const CopyListBounds& bounds) {
  QIV_TRY(check_bounds(bounds));
  QIV_TRY(recover_copy_stages(folder));
  ProjectFiles files;
  std::vector<std::string> paths;
  struct stat git {};
  // Any kind of `.git` will do, since in a linked worktree it is a file and not a folder.
  if (::stat((folder / ".git").c_str(), &git) == 0) {
    if (auto listed = QIV_TRY(git_listed_files(folder, bounds))) {
      paths = std::move(*listed);
      files.from_git = true;
    }
  }
  const UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return std::unexpected(ui_refusal(folder.string() + ": " + std::strerror(errno)));
  if (!files.from_git) {
    // The walk takes over and closes the descriptor it is given, while `top` is still needed for
    // the checks below, so it gets a duplicate.
    const int walk = ::dup(top.get());
    if (walk < 0) return std::unexpected(ui_refusal(folder.string() + ": " + std::strerror(errno)));
    QIV_TRY(walk_copy_folder(walk, files, paths, bounds));
  }
  // Git can list a conflicted path once for each of its index stages, so repeats are real; sorting
  // brings them together for std::unique.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (auto& path : paths) {
    if (copy_path_has_git(path) || check_copy_path(path) || check_parents_are_folders(folder, path)) continue;
    struct stat st {};
    // Git's index still names tracked files that were deleted from the disk, and names a submodule
    // by its folder; both are dropped here.
    if (::fstatat(top.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // Links are listed but add no bytes, which matches the size of 0 in their entries.
    if (S_ISREG(st.st_mode)) files.bytes += static_cast<std::uint64_t>(st.st_size);
    files.paths.push_back(std::move(path));
  }
  files.count = files.paths.size();
  return files;
}

std::expected<Changes, UiError> compute_copy_changes(const std::filesystem::path& folder, const Manifest& manifest,
                                                     const CopyListBounds& bounds, CopyUnread* unread) {
  QIV_TRY(recover_copy_stages(folder));
  Changes changes;
  for (const auto& [path, known] : manifest.entries) {
    QIV_TRY(check_bounds(bounds));
    if (copy_path_has_git(path)) continue;
    auto now = scan_copy_entry(folder, path);
    if (!now) return std::unexpected(std::move(now.error()));
    // Each known path ends up in at most one list. The link is compared along with the digest
    // because a file whose content equals a link's target text has the same digest. A mode is
    // looked at only when the content is the same, so a file with new content and a new mode
    // appears under `changed` alone.
    if (!*now) {
      changes.deleted.push_back(path);
    } else if ((*now)->sha256 == known.sha256 && (*now)->link == known.link) {
      if ((*now)->mode != known.mode) changes.modes.push_back(path);
    } else {
      changes.changed.push_back(path);
      changes.bytes += (*now)->size;
    }
  }
  auto listed = list_project_files(folder, bounds);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Handed out only after the listing succeeded; on an earlier error the caller's list is left
  // untouched.
  if (unread != nullptr) *unread = std::move(listed->unread);
  // An added file is sized, not hashed: the pack reads it anyway.
  const UniqueFd top(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto& path : listed->paths) {
    // Known paths were settled in the first loop, including those git now ignores and no longer
    // lists.
    if (manifest.entries.contains(path)) continue;
    struct stat st {};
    // A path that cannot be looked at any more is still reported as added, with no bytes counted
    // for it, so the total is an estimate.
    if (top.get() >= 0 && ::fstatat(top.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      changes.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    changes.added.push_back(path);
  }
  return changes;
}

}  // namespace qiv::ui
