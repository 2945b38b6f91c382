#include "qiv/ui/chat/pictures.hpp"

#include <algorithm>
#include <system_error>

#include "qiv/core/owned_file.hpp"
#include "qiv/files/limits.hpp"
#include "qiv/orchestrate/records/task_image.hpp"

namespace qiv::ui {

namespace {

bool beneath(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> picture_names(const Json& images) {
  std::vector<std::string> names;
  if (!images.is_array()) return names;
  for (const auto& item : images) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

std::expected<std::vector<std::filesystem::path>, UiError> resolve_picture_paths(
    const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(ui_refusal("the project folder " + folder.string() + " cannot be read: " + ec.message()));
  std::vector<std::filesystem::path> out;
  for (const auto& name : names) {
    const std::filesystem::path given(name);
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(root / given, ec);
    if (ec || !beneath(resolved, root)) return std::unexpected(ui_refusal("`" + name + "` is outside the project folder"));
    out.push_back(resolved);
  }
  return out;
}

std::expected<std::vector<TurnPicture>, UiError> read_pictures(const std::filesystem::path& folder,
                                                               const std::vector<std::string>& names) {
  auto paths = resolve_picture_paths(folder, names);
  if (!paths) return std::unexpected(std::move(paths).error());
  std::vector<TurnPicture> out;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // The path is canonical, so the owned-file opening (no link, a regular
    // file, a size cap) reads what was checked.
    auto read = read_owned_file((*paths)[i], files::kMessagePictureBytes);
    if (!read) return std::unexpected(ui_refusal("the picture `" + name + "` cannot be read: " + read.error().message));
    if (!*read) return std::unexpected(ui_not_found("the picture `" + name + "` cannot be read: it does not exist"));
    auto media_type = orchestrate::picture_media_type(**read);
    if (!media_type) return std::unexpected(ui_refusal("`" + name + "` is not a PNG, GIF, JPEG or WebP picture"));
    total += (*read)->size();
    if (total > files::kMessagePicturesTotal) return std::unexpected(ui_refusal("the pictures are too large together"));
    out.push_back(TurnPicture{name, std::move(*media_type), std::make_shared<const std::string>(std::move(**read))});
  }
  return out;
}

}  // namespace qiv::ui
