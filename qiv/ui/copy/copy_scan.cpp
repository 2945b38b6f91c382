#include "qiv/ui/copy/copy_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "qiv/core/digest.hpp"
#include "qiv/ui/copy/copy_paths.hpp"

namespace qiv::ui {

namespace {

UiError scan_failure(std::string_view path, std::string_view reason) {
  return ui_refusal("`" + std::string(path) + "`: " + std::string(reason));
}


}  // namespace

std::expected<std::optional<Entry>, UiError> scan_copy_entry(const std::filesystem::path& folder,
                                                             std::string_view path) {
  if (auto reason = check_copy_path(path)) return std::unexpected(scan_failure(path, *reason));
  if (check_parents_are_folders(folder, path)) return std::nullopt;
  const CopyFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
  const std::string relative(path);
  struct stat st {};
  if (::fstatat(dir.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(scan_failure(path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const auto n = ::readlinkat(dir.get(), relative.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
    target.resize(static_cast<std::size_t>(n));
    return Entry{0, 0, sha256_hex(target), std::move(target)};
  }
  // A pipe or device is opened without waiting and refused as not a file.
  const CopyFd file(::openat(dir.get(), relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(scan_failure(path, std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(scan_failure(path, "not a file or a link"));
  Sha256 hash;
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
  const std::uint32_t mode = (opened.st_mode & S_IWUSR) ? 0644 : 0444;
  return Entry{size, mode, hash.finish_hex(), std::nullopt};
}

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

}  // namespace qiv::ui
