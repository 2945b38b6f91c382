#include "qiv/computer/safety_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "qiv/computer/limits.hpp"
#include "qiv/core/errno_text.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"

namespace qiv::computer {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> temporary_counter{0};

}  // namespace

std::uint64_t safety_temporary_counter() { return temporary_counter.load(); }

std::expected<void, std::string> safety_file_write(const fs::path& path, const HazardFile& file,
                                                   const std::function<void(const fs::path&)>& created) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(std::string("Computer safety path has no parent"));
  if (auto made = make_private_folder(folder); !made) {
    return std::unexpected("create Computer safety folder: " + made.error().message);
  }

  const fs::path temp =
      folder / fmt::format(".computer-hazard-{}-{}", ::getpid(), temporary_counter.fetch_add(1));
  // The counter starts at 0 in every run and a container's process is always
  // 1, so a crash between create and rename would leave exactly the name the
  // next run asks for. That leftover is ours: remove it (unlink removes a
  // link itself, never its target) rather than fail every later write.
  if (struct stat left{}; ::lstat(temp.c_str(), &left) == 0) ::unlink(temp.c_str());

  FileHandle out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected("create Computer safety state: " + errno_text(errno));
  if (created) created(temp);

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    out = FileHandle();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };

  // The umask may have narrowed the mode already; it can never widen it.
  if (::fchmod(out.fd(), 0600) != 0) return fail("write Computer safety state: " + errno_text(errno));
  auto text = rec::try_write_text(file);
  if (!text) return fail("encode Computer safety state: " + text.error().message);
  if (!write_all(out.fd(), *text)) return fail("write Computer safety state: " + errno_text(errno));
  if (::fsync(out.fd()) != 0) return fail("sync Computer safety state: " + errno_text(errno));
  if (::close(out.release()) != 0) return fail("write Computer safety state: " + errno_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace Computer safety state: " + errno_text(errno));

  // The rename lives in the folder: without this flush a power cut could
  // bring back the old record.
  FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.fd()) != 0) return std::unexpected("sync Computer safety folder: " + errno_text(errno));
  return {};
}

std::expected<std::optional<HazardFile>, std::string> safety_file_read(const fs::path& path) {
  auto text = read_owned_file(path, kSafetyFileMaxBytes);
  if (!text) {
    // A folder on the way that is missing reads as a missing file.
    if (text.error().kind == FileErrorKind::not_found) return std::optional<HazardFile>();
    return std::unexpected("read Computer safety state: " + text.error().message);
  }
  if (!*text) return std::optional<HazardFile>();
  auto file = rec::read_text<HazardFile>(**text);
  if (!file) return std::unexpected(std::string("Computer safety state is unreadable"));
  if (file->version != kHazardFileVersion) {
    return std::unexpected(
        fmt::format("Computer safety state is version {}; this QIV reads version {}", file->version, kHazardFileVersion));
  }
  return std::optional<HazardFile>(std::move(*file));
}

}  // namespace qiv::computer
