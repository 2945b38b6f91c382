#include "qiv/ui/copy/copy_pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/copy/copy_paths.hpp"

namespace qiv::ui {

namespace {

UiError pack_failure(std::string_view path, std::string_view reason) {
  return ui_refusal("`" + std::string(path) + "`: " + std::string(reason));
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, ArchiveDeleter>;
using Header = std::unique_ptr<archive_entry, EntryDeleter>;

UiError archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return ui_refusal(text != nullptr ? text : "the pack could not be written");
}

std::expected<void, UiError> write_header(archive* a, const std::string& path, mode_t type, unsigned perm,
                                          std::int64_t size, std::int64_t mtime, const std::string* target) {
  const Header entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), path.c_str());
  archive_entry_set_filetype(entry.get(), type);
  archive_entry_set_perm(entry.get(), perm);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime, 0);
  if (target != nullptr) archive_entry_set_symlink(entry.get(), target->c_str());
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return std::unexpected(archive_failure(a));
  return {};
}

// One file or link found at `path` from the folder's descriptor; folders and
// what is missing are passed over.
std::expected<void, UiError> pack_one(archive* a, int dir, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const auto n = ::readlinkat(dir, path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
    target.resize(static_cast<std::size_t>(n));
    return write_header(a, path, AE_IFLNK, 0777, 0, 0, &target);
  }
  const CopyFd file(::openat(dir, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(pack_failure(path, "not a file or a link"));
  const unsigned perm = (opened.st_mode & S_IWUSR) ? 0644 : 0444;
  const std::int64_t mtime = opened.st_mtim.tv_sec > 0 ? opened.st_mtim.tv_sec : 0;
  if (auto header = write_header(a, path, AE_IFREG, perm, opened.st_size, mtime, nullptr); !header) return header;
  std::array<char, 65'536> buffer{};
  std::int64_t left = opened.st_size;
  while (left > 0) {
    const auto n = ::read(file.get(), buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pack_failure(path, std::strerror(errno)));
    }
    // A file that shrank while packed would leave a header that lies.
    if (n == 0) return std::unexpected(pack_failure(path, "the file changed while it was packed"));
    if (archive_write_data(a, buffer.data(), static_cast<std::size_t>(n)) < 0) {
      return std::unexpected(archive_failure(a));
    }
    left -= n;
  }
  return {};
}

// The `.git` folder: a folder entry, then its children in byte order of
// their names, sub-folders each followed by their own.
std::expected<void, UiError> pack_folder(archive* a, int top, const std::string& path) {
  if (auto header = write_header(a, path, AE_IFDIR, 0755, 0, 0, nullptr); !header) return header;
  const int fd = ::openat(top, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pack_failure(path, std::strerror(errno)));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::unexpected(pack_failure(path, std::strerror(errno)));
  }
  std::vector<std::pair<std::string, bool>> children;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    children.emplace_back(std::string(name), folder);
  }
  ::closedir(dir);
  std::sort(children.begin(), children.end());
  for (const auto& [name, folder] : children) {
    const std::string child = path + "/" + name;
    auto packed = folder ? pack_folder(a, top, child) : pack_one(a, top, child);
    if (!packed) return packed;
  }
  return {};
}

}  // namespace

std::expected<void, UiError> build_copy_pack(const std::filesystem::path& folder, std::span<const std::string> paths,
                                             std::span<const std::string> deleted, bool with_git,
                                             const std::filesystem::path& output) {
  const CopyFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(ui_refusal(folder.string() + ": " + std::strerror(errno)));
  const CopyFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(ui_refusal(output.string() + ": " + std::strerror(errno)));
  const Writer writer(archive_write_new());
  archive* a = writer.get();
  // 8 KiB blocks are the write buffer; a last block of one byte leaves the
  // archive ending in its 1,024 zero bytes, unpadded.
  if (archive_write_set_format_gnutar(a) != ARCHIVE_OK || archive_write_set_bytes_per_block(a, 8192) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK || archive_write_open_fd(a, out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(a));
  }
  Json list = Json::array();
  for (const auto& path : deleted) list.push_back(path);
  const std::string marker = print_json(Json::object({{"deleted", std::move(list)}, {"version", 1}}));
  if (auto header = write_header(a, std::string(kCopyMarker), AE_IFREG, 0644,
                                 static_cast<std::int64_t>(marker.size()), 0, nullptr);
      !header) {
    return header;
  }
  if (archive_write_data(a, marker.data(), marker.size()) < 0) return std::unexpected(archive_failure(a));
  for (const auto& path : paths) {
    if (copy_path_has_git(path)) return std::unexpected(pack_failure(path, "`.git` goes only with the first send"));
    if (auto reason = check_copy_path(path)) return std::unexpected(pack_failure(path, *reason));
    if (check_parents_are_folders(folder, path)) continue;
    if (auto packed = pack_one(a, dir.get(), path); !packed) return packed;
  }
  struct stat git {};
  if (with_git && ::fstatat(dir.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(git.st_mode)) {
    if (auto packed = pack_folder(a, dir.get(), ".git"); !packed) return packed;
  }
  if (archive_write_close(a) != ARCHIVE_OK) return std::unexpected(archive_failure(a));
  return {};
}

}  // namespace qiv::ui
