#include "qiv/orchestrate/records/task_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/core/record_define.hpp"
#include "qiv/core/unique_fd.hpp"
#include "qiv/files/image.hpp"
#include "qiv/files/limits.hpp"

namespace qiv::orchestrate {
namespace {

// Pictures go with a message: the limits are those of a message's pictures.
using files::kMessagePictureBytes;
using files::kMessagePicturesTotal;

enum class Refusal { not_in, changed, too_large };

// Errors that say the path leads to no file inside the folder (rather than to
// a file that cannot be read).
bool means_not_there(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR || error == ENAMETOOLONG ||
         error == ENXIO;
}

// The path's names below the folder, with "." and empty names dropped and
// ".." taking back the name before it; none when the path is absolute or
// climbs out of the folder. Links are refused on the way, so this lexical
// reading is the one the file system would give.
std::optional<std::vector<std::string_view>> names_below(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}

// Opens the regular file the path names below `folder_fd`, every step
// relative to the folder opened before it and none following a link.
std::expected<UniqueFd, Refusal> open_below(int folder_fd, std::string_view path) {
  const auto names = names_below(path);
  if (!names || names->empty()) return std::unexpected(Refusal::not_in);
  UniqueFd dir;
  int at = folder_fd;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string name((*names)[i]);
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(means_not_there(errno) ? Refusal::not_in : Refusal::changed);
    dir = std::move(next);
    at = dir.get();
  }
  const std::string leaf(names->back());
  // O_NONBLOCK: opening a FIFO found there must not wait for a writer.
  UniqueFd file(::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(means_not_there(errno) ? Refusal::not_in : Refusal::changed);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(Refusal::changed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Refusal::not_in);
  if (static_cast<std::uint64_t>(st.st_size) > kMessagePictureBytes) return std::unexpected(Refusal::too_large);
  return file;
}

// The file's bytes, reading one more than `limit` so that a file that grew
// past the limit since it was measured is noticed.
std::optional<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

OrchError refusal(Refusal why, const TaskImage& image, std::string_view folder_description) {
  if (why == Refusal::not_in)
    return orch_refusal("The picture " + image.path + " is not in " + std::string(folder_description) + ".");
  return orch_refusal("The picture " + image.path + " changed or was removed after it was sent.");
}

}  // namespace

std::expected<std::vector<TaskImage>, OrchError> read_task_pictures(const std::filesystem::path& folder,
                                                                   std::span<const std::string> paths) {
  std::vector<TaskImage> images;
  if (paths.empty()) return images;
  auto loaded = files::message_pictures_load(folder, std::vector<std::string>(paths.begin(), paths.end()));
  if (!loaded) return std::unexpected(orch_refusal(loaded.error().text()));
  images.reserve(loaded->size());
  for (auto& picture : *loaded) {
    images.push_back(TaskImage{std::move(picture.path), std::move(picture.sha256), picture.size});
  }
  return images;
}

std::expected<std::vector<LoadedImage>, OrchError> load_task_images(const std::filesystem::path& folder,
                                                                    std::string_view folder_description,
                                                                    std::span<const TaskImage> images) {
  std::vector<LoadedImage> loaded;
  if (images.empty()) return loaded;
  const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::uint64_t total = 0;
  for (const auto& image : images) {
    if (!folder_fd) return std::unexpected(refusal(Refusal::not_in, image, folder_description));
    auto file = open_below(folder_fd.get(), image.path);
    if (!file) return std::unexpected(refusal(file.error(), image, folder_description));
    auto bytes = read_up_to(file->get(), kMessagePictureBytes);
    if (!bytes || bytes->size() > kMessagePictureBytes) {
      return std::unexpected(refusal(Refusal::changed, image, folder_description));
    }
    total += bytes->size();
    auto media_type = picture_media_type(*bytes);
    if (total > kMessagePicturesTotal || !media_type || bytes->size() != image.size) {
      return std::unexpected(refusal(Refusal::changed, image, folder_description));
    }
    std::string digest = qiv::sha256_hex(*bytes);
    if (digest != image.sha256) return std::unexpected(refusal(Refusal::changed, image, folder_description));
    loaded.push_back(LoadedImage{.path = image.path,
                                 .media_type = std::move(*media_type),
                                 .bytes = std::move(*bytes),
                                 .sha256 = std::move(digest),
                                 .size = image.size});
  }
  return loaded;
}

std::optional<std::string> picture_media_type(std::string_view bytes) {
  // The files module recognises pictures for every reader; an SVG is a
  // picture it shows, not one a message carries.
  auto image = files::image_read(bytes);
  if (!image || image->media_type == "image/svg+xml") return std::nullopt;
  return std::move(image->media_type);
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::TaskImage);
