#include "qiv/ui/chat/pictures.hpp"

#include <algorithm>
#include <system_error>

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

std::expected<std::vector<std::filesystem::path>, std::string> resolve_picture_paths(
    const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected("the project folder " + folder.string() + " cannot be read: " + ec.message());
  std::vector<std::filesystem::path> out;
  for (const auto& name : names) {
    const std::filesystem::path given(name);
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(root / given, ec);
    if (ec || !beneath(resolved, root)) return std::unexpected("`" + name + "` is outside the project folder");
    out.push_back(resolved);
  }
  return out;
}

}  // namespace qiv::ui
