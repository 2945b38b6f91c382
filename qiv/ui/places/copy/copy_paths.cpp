/*
 * Decides whether a path named by a pack may be written inside a folder, and where it lands. The
 * checks on the text run first and touch no file; only a path that passes them is walked on disk,
 * parent by parent, through descriptors. Resolving a target runs both in that order, then falls
 * back on the slower full resolution for the cases the walk cannot settle. A link's target is
 * first reduced as text from the link's own folder and then resolved in full. A refusal travels
 * back as the sentence to show.
 */
#include "qiv/ui/places/copy/copy_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qiv/core/file_names.hpp"
#include "qiv/core/text.hpp"
#include "qiv/files/project_paths.hpp"

namespace qiv::ui {

namespace {

// The parts are views into `path`, whose text must outlive them. Empty components are kept, so
// that the checks can see them: "a//b" gives "a", "", "b", and "a/" gives "a", "". Even an empty
// path gives one part, so front() and back() may be used on the result without a look.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Takes an unsigned char because a plain char may be signed: bytes from 0x80 up would then be
// negative, count as below 32, and refuse names in UTF-8.
bool is_control(unsigned char c) { return c < 32 || c == 127; }

// U+0080 to U+009F in UTF-8 are C2 80 to C2 9F.
bool has_c1_control(std::string_view path) {
  // Written as `i + 1 < size` because `size - 1` would wrap on an empty path. In valid UTF-8, C2
  // is found only as a lead byte, so the pair cannot match in the middle of another character.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const auto lead = static_cast<unsigned char>(path[i]);
    const auto next = static_cast<unsigned char>(path[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool copy_name_is_git(std::string_view name) {
  constexpr std::string_view git = ".git";
  if (name.size() != git.size()) return false;
  for (std::size_t i = 0; i < git.size(); ++i) {
    const char c = name[i];
    // Folds the ASCII letters alone, without the locale, so the answer is the same on every
    // computer.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != git[i]) return false;
  }
  return true;
}

bool copy_path_has_git(std::string_view path) {
  for (const auto part : split_path(path)) {
    if (copy_name_is_git(part)) return true;
  }
  return false;
}

std::optional<std::string> check_copy_path(std::string_view path) {
  if (path.empty()) return "an empty path";
  // The colon test catches drive forms such as "C:x", and with them any path whose second byte is
  // a colon, "a:b" included.
  if (path.front() == '/' || (path.size() > 1 && path[1] == ':')) return "an absolute path";
  if (path.find('\\') != std::string_view::npos) return "an odd path";
  for (const char c : path) {
    if (is_control(static_cast<unsigned char>(c))) return "an odd path";
  }
  if (has_c1_control(path)) return "an odd path";
  // Trimming takes only from the ends, so an equal size means nothing was trimmed. The ends are
  // those of the whole path: "a /b" passes.
  if (trim_unicode_whitespace(path).size() != path.size()) return "an odd path";
  // The first bad component chooses the sentence: "a//../b" is an odd path, since the empty part
  // comes before the `..`.
  for (const auto part : split_path(path)) {
    if (part == "..") return "the path leads out of the folder (`..`)";
    if (part.empty() || part == ".") return "an odd path";
  }
  if (split_path(path).front() == kCopyStageFolder) {
    return "`" + std::string(kCopyStageFolder) + "` holds the copies being applied here";
  }
  return std::nullopt;
}

namespace {

// The parents' walk of check_parents_are_folders; `here` counts the parents
// found (all of them: parts.size() - 1), `parent` is the last one's
// descriptor once every parent was found.
std::optional<std::string> walk_parents(const std::filesystem::path& folder, const std::vector<std::string_view>& parts,
                                        std::size_t& here, UniqueFd& parent) {
  // Three outcomes: a reason; no reason with `parent` open, when every parent exists; no reason
  // with `parent` left unset, when one is missing. In the last case parts[here] is the first
  // missing name.
  here = 0;
  // O_PATH is enough for a descriptor that only serves to look names up from. The folder itself
  // may be reached through a link, as O_NOFOLLOW is left out here; the rule against links starts
  // below it.
  UniqueFd at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::string(std::strerror(errno));
  std::string prefix;
  // The last component is left to the caller. A path of one component takes no turn here, and
  // `parent` becomes the folder itself.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    prefix += (i ? "/" : "") + name;
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Below a missing folder nothing can exist, so there is no link left to find.
      if (errno == ENOENT) return std::nullopt;
      return std::string(std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return "`" + prefix + "` is a link here; nothing is written through a link";
    if (!S_ISDIR(st.st_mode)) return "`" + prefix + "` is a file here, not a folder";
    // Both flags are needed: O_PATH with O_NOFOLLOW alone would open a link itself, and
    // O_DIRECTORY turns that into a failure.
    UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Swapped for a link (or removed) since the look: never followed.
      if (errno == ELOOP || errno == ENOTDIR) return "`" + prefix + "` is a link here; nothing is written through a link";
      if (errno == ENOENT) return std::nullopt;
      return std::string(std::strerror(errno));
    }
    at = std::move(next);
    ++here;
  }
  parent = std::move(at);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_parents_are_folders(const std::filesystem::path& folder, std::string_view path) {
  std::size_t here = 0;
  UniqueFd parent;
  return walk_parents(folder, split_path(path), here, parent);
}

std::expected<std::filesystem::path, std::string> resolve_copy_target(const std::filesystem::path& folder,
                                                                      std::string_view path, bool allow_git) {
  if (auto reason = check_copy_path(path)) return std::unexpected(std::move(*reason));
  const auto parts = split_path(path);
  if (copy_path_has_git(path)) {
    // The top name must be exactly `.git`: ".GIT/x" is refused even on a first copy, where
    // `allow_git` is true.
    if (!allow_git || parts.front() != ".git") return std::unexpected(std::string(kGitOnlyFirst));
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (copy_name_is_git(parts[i])) return std::unexpected(std::string(kGitInside));
    }
  }
  std::size_t here = 0;
  UniqueFd parent;
  if (auto reason = walk_parents(folder, parts, here, parent)) return std::unexpected(std::move(*reason));
  // Below parents that are folders of their own, none a link, the target
  // stays in the folder unless it is a link itself; that, and a name not
  // made yet that Windows would not take, go the project files' long way,
  // which resolves every link on the path (a look at each of the folder's
  // ancestors too, for every file of a copy).
  bool plain = true;
  if (parent.get() >= 0) {
    const std::string name(parts.back());
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      plain = !S_ISLNK(st.st_mode);
    } else {
      // A name already on disk passes above whatever Windows thinks of it; only a new one is
      // judged. An errno other than ENOENT leaves the question open, so it goes the long way too.
      plain = errno == ENOENT && !windows_name_problem(name);
    }
  } else {
    // Starts at the first missing component: for "real/new/x" with only "real" present, `here` is
    // 1 and "new" and "x" are judged.
    for (std::size_t i = here; i < parts.size() && plain; ++i) plain = !windows_name_problem(parts[i]);
  }
  if (!plain) {
    // Only the verdict is used. The answer below is still the path as given, so for a target that
    // is a link it names the link, not what the link points to.
    if (auto resolved = files::resolve_project_path(folder, path); !resolved) {
      return std::unexpected(resolved.error().text());
    }
  }
  return folder / std::string(path);
}

std::optional<std::string> check_link_target(const std::filesystem::path& folder, std::string_view path,
                                             std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos) {
    return std::string(kLinkOutside);
  }
  // Used as a stack that begins with the link's folder. For "docs/link" to "../docs/./readme.md"
  // it goes from [docs] to [], to [docs], to [docs, readme.md]. A `..` on an empty stack is
  // refused at once, even if later parts would lead back in.
  std::vector<std::string_view> at = split_path(path);
  at.pop_back();
  for (const auto part : split_path(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::string(kLinkOutside);
      at.pop_back();
      continue;
    }
    at.push_back(part);
  }
  std::string joined;
  for (const auto part : at) joined += (joined.empty() ? "" : "/") + std::string(part);
  // The reduction above knows only the text; a component may itself be a link on disk that leads
  // out, which the full resolution sees.
  if (!files::resolve_project_path(folder, joined)) return std::string(kLinkOutside);
  return std::nullopt;
}

std::expected<std::string, int> read_copy_link(int dir, const std::string& path, long size) {
  // Some file systems report a size of 0 for a link, hence the 256. The extra byte makes a target
  // that grew since the lstat come back longer than `size`.
  std::string target(static_cast<std::size_t>(size > 0 ? size : 256) + 1, '\0');
  const auto n = ::readlinkat(dir, path.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  // readlinkat writes no terminating zero; its count alone says where the target ends.
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace qiv::ui
