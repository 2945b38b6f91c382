#include "qiv/reach/folder.hpp"

#include <cstdlib>

#include "qiv/core/owned_file.hpp"

namespace qiv::reach {

namespace fs = std::filesystem;

ReachEnv reach_process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<fs::path> reach_folder_default(const ReachEnv& env) {
  auto absolute = [&](std::string_view name) -> std::optional<fs::path> {
    auto value = env(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
  };
  if (auto runtime = absolute("XDG_RUNTIME_DIR")) return *runtime / kReachFolderName;
  if (auto cache = absolute("XDG_CACHE_HOME")) return *cache / kReachFolderName;
  if (auto home = absolute("HOME")) return *home / ".cache" / kReachFolderName;
  return std::nullopt;
}

std::expected<fs::path, std::string> reach_private_folder(const fs::path& folder) {
  if (auto taken = take_private_folder(folder, OpenFolder::refuse); !taken) return std::unexpected(taken.error().message);
  return folder;
}

std::expected<fs::path, std::string> reach_subfolder(const fs::path& root, std::string_view name) {
  auto checked = reach_private_folder(root);
  if (!checked) return checked;
  return reach_private_folder(root / name);
}

}  // namespace qiv::reach
