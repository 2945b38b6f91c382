/*
 * Writes a skill package to disk under a folder named by its digest, and compares such a folder
 * with its package entry by entry. skill_package_materialize computes the digest, which validates
 * the package first, then either verifies a folder already at that name or builds a staging
 * folder, verifies it and renames it. Both paths go through skill_package_verify, so a folder is
 * reused on the same terms on which a new one gets its name. Nothing is kept between calls except
 * what lies in the file system, and failures come back as strings.
 */
#include "qiv/runtime/skills/packages/content_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRedirected = "Skill package directory is redirected or invalid";
constexpr std::string_view kChanged = "Skill package files changed; local data was preserved";

// Not a link, a folder, and opened as one without following a link.
std::expected<bool, std::string> real_folder(const fs::path& path) {
  // Only a failed lstat, such as a missing path, is an error with its errno text; a link, a plain
  // file or a folder that cannot be opened is false.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
  // The open repeats the test at the moment of use: a link put there after the lstat fails on
  // O_NOFOLLOW.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Turns a false from real_folder into kRedirected, so callers have one error to pass on.
PackageResult require_real_folder(const fs::path& path) {
  auto real = real_folder(path);
  if (!real) return std::unexpected(std::move(real).error());
  if (!*real) return std::unexpected(std::string(kRedirected));
  return {};
}

// An open that fails, on a link or a vanished file for instance, counts as a changed package and
// not as an I/O error.
std::expected<std::string, std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(kChanged));
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + errno_text(error));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // One chunk past kFileBytes is enough: validation allows no text that long, so the caller's
    // comparison fails without the rest of a huge file being read.
    if (out.size() > kFileBytes) break;
  }
  ::close(fd);
  return out;
}

// O_EXCL makes an existing name an error, so a file is never written over; mode 0600 keeps it to
// the owner.
PackageResult write_new_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; empty text skips it
    // and leaves an empty file.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(path.string() + ": " + errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // Errors the kernel held back show up here or at close, and both must stop the caller before it
  // renames the staging folder.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(path.string() + ": " + errno_text(error));
  }
  if (::close(fd) != 0) return std::unexpected(path.string() + ": " + errno_text(errno));
  return {};
}

}  // namespace

std::expected<fs::path, std::string> skill_package_dir_ensure(const fs::path& parent, std::string_view name) {
  if (auto ok = require_real_folder(parent); !ok) return std::unexpected(std::move(ok).error());
  const fs::path path = parent / name;
  // EEXIST is accepted for any kind of entry, a file or link included, which is why the path is
  // checked again below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(path.string() + ": " + errno_text(errno));
  if (auto ok = require_real_folder(path); !ok) return std::unexpected(std::move(ok).error());
  return path;
}

std::expected<fs::path, std::string> skill_package_folder(const fs::path& store_root, std::string_view digest) {
  const fs::path packages = store_root / kPackagesFolder;
  // lstat does not follow the last component only, so a link at the packages folder would go
  // unnoticed if just the digest folder were checked.
  if (auto ok = require_real_folder(packages); !ok) return std::unexpected(std::move(ok).error());
  const fs::path folder = packages / digest;
  if (auto ok = require_real_folder(folder); !ok) return std::unexpected(std::move(ok).error());
  return folder;
}

PackageResult skill_package_verify(const SkillPackage& package, const fs::path& folder) {
  if (auto ok = require_real_folder(folder); !ok) return std::unexpected(std::move(ok).error());
  // The expected tree, with paths relative to `folder`. The texts are views into `package`, which
  // outlives the walk.
  std::map<std::string, std::string_view> files;
  std::set<std::string> folders;
  for (const PackagedSkill& skill : package.skills) {
    folders.insert(skill.name);
    for (const auto& [path, text] : skill.files) {
      const std::string relative = skill.name + "/" + path;
      files.emplace(relative, text);
      // Each slash ends one parent folder: "notes/references/a.md" adds "notes" and
      // "notes/references".
      for (std::size_t at = relative.find('/'); at != std::string::npos; at = relative.find('/', at + 1)) {
        folders.insert(relative.substr(0, at));
      }
    }
  }
  // Folders still to list, as relative paths; the empty string is `folder` itself.
  std::vector<std::string> stack{""};
  std::size_t entries = 0;
  std::size_t seen = 0;
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    const fs::path here = relative.empty() ? folder : folder / relative;
    // Checked again on its turn, since a folder may have been replaced by a link after its parent
    // was listed.
    if (auto ok = require_real_folder(here); !ok) return std::unexpected(std::move(ok).error());
    std::error_code ec;
    fs::directory_iterator it(here, ec);
    if (ec) return std::unexpected(here.string() + ": " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(here.string() + ": " + ec.message());
      // Counts files and folders over the whole walk, not per folder, so a tree swollen with extra
      // entries ends early.
      if (++entries > kWalkEntries) return std::unexpected(std::string(kChanged));
      const std::string name = it->path().filename().string();
      const std::string path = relative.empty() ? name : relative + "/" + name;
      // symlink_status reports the link itself; status would follow it and show the target's type.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
      if (fs::is_symlink(status)) return std::unexpected(std::string(kChanged));
      if (fs::is_directory(status)) {
        if (!folders.contains(path)) {
          return std::unexpected("Skill package has unowned directories; local data was preserved");
        }
        stack.push_back(path);
        continue;
      }
      const auto expected = files.find(path);
      // The type is tested before the read, as opening a FIFO for reading would wait for a writer.
      if (expected == files.end() || !fs::is_regular_file(status)) {
        return std::unexpected("Skill package has unowned files; local data was preserved");
      }
      auto bytes = read_small_file(it->path());
      if (!bytes) return std::unexpected(std::move(bytes).error());
      if (*bytes != expected->second) return std::unexpected(std::string(kChanged));
      ++seen;
    }
  }
  // Each expected file is met at most once, so a lower count means one is missing. A missing
  // folder shows here too, through the files it should hold.
  if (seen < files.size()) return std::unexpected("Skill package is incomplete; existing data was preserved");
  return {};
}

std::expected<std::string, std::string> skill_package_materialize(const SkillPackage& package,
                                                                  const fs::path& packages) {
  auto digest = package_digest(package);
  if (!digest) return std::unexpected(std::move(digest).error());
  const fs::path target = packages / *digest;
  struct stat st {};
  // lstat also finds a dangling link at the target, which verification then refuses instead of it
  // being taken for a free name.
  if (::lstat(target.c_str(), &st) == 0) {
    if (auto ok = skill_package_verify(package, target); !ok) return std::unexpected(std::move(ok).error());
    return *digest;
  }
  if (errno != ENOENT) return std::unexpected(target.string() + ": " + errno_text(errno));

  // Staging sits beside the target, so the rename stays within one parent folder. An early return
  // below leaves the staging folder behind; its fresh uuid keeps later calls from meeting it.
  auto staging = skill_package_dir_ensure(packages, ".stage-" + new_uuid_v4());
  if (!staging) return std::unexpected(std::move(staging).error());
  for (const PackagedSkill& skill : package.skills) {
    auto skill_folder = skill_package_dir_ensure(*staging, skill.name);
    if (!skill_folder) return std::unexpected(std::move(skill_folder).error());
    for (const auto& [path, text] : skill.files) {
      fs::path here = *skill_folder;
      const fs::path relative(path);
      if (!relative.has_filename()) return std::unexpected("Missing package filename");
      // Folders are made one level at a time so that each is checked as a real folder:
      // "references/a.md" makes "references", while "SKILL.md" has no parent and skips the loop.
      for (const fs::path& part : relative.parent_path()) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || part.has_root_path()) {
          return std::unexpected("Invalid package path");
        }
        auto next = skill_package_dir_ensure(here, name);
        if (!next) return std::unexpected(std::move(next).error());
        here = std::move(*next);
      }
      if (auto written = write_new_file(here / relative.filename(), text); !written) {
        return std::unexpected(std::move(written).error());
      }
    }
  }
  // Verified before the rename, so the digest name appears only on a tree that was read back and
  // matched.
  if (auto ok = skill_package_verify(package, *staging); !ok) return std::unexpected(std::move(ok).error());
  // Never onto a folder that appeared meanwhile.
  if (::renameat2(AT_FDCWD, staging->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(target.string() + ": " + errno_text(errno));
  }
  return *digest;
}

}  // namespace qiv::runtime::skills
