#include "app/games/rules.hpp"

#include <array>

#include "app/cad/platform.hpp"
#include "app/refusal.hpp"
#include "qiv/core/record.hpp"

template <>
struct qiv::rec::Form<qiv::app::GameBuild> {
  static constexpr std::string_view name = "Build";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("name", &qiv::app::GameBuild::name),
                                       required("files", &qiv::app::GameBuild::files),
                                       defaulted("assets", &qiv::app::GameBuild::assets, always)};
};

namespace qiv::app {
namespace {

constexpr std::string_view kRelative = "Use a relative project file path";
constexpr std::string_view kHidden = "Hidden paths and parent paths are not supported";
constexpr std::string_view kCounts = "Provide project.godot and at most 128 source files and 32 assets";

constexpr std::array<std::string_view, 6> kSourceEndings = {".gd", ".tscn", ".tres", ".gdshader", ".svg", ".json"};
constexpr std::array<std::string_view, 6> kAssetEndings = {".glb", ".png", ".jpg", ".webp", ".wav", ".ogg"};

template <std::size_t N>
bool ends_with_any(std::string_view path, const std::array<std::string_view, N>& endings) {
  for (auto ending : endings) {
    if (path.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

std::expected<GameBuild, std::string> game_build_read(const Json& input) {
  // Read from its text, so that a key given twice is refused rather than
  // silently replaced.
  auto read = rec::read_text<GameBuild>(print_json(input));
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

bool game_name_valid(std::string_view name) { return ui::scene::name_valid(name); }

std::expected<std::vector<std::string>, std::string> game_path_check(std::string_view path) {
  if (path.empty() || path.size() > kGameMostPathBytes) return refuse(kRelative);
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return refuse(kRelative);
  if (path.starts_with('/') || path.ends_with('/')) return refuse(kRelative);
  std::vector<std::string> components;
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part.size() > kGameMostComponentBytes || part.starts_with('.')) return refuse(kHidden);
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // What is left would read as a plain name to the file system: no root, no
  // "." or "..", which the rules above already refuse.
  for (const auto& part : std::filesystem::path(std::string(path))) {
    if (part.has_root_path() || part == "." || part == "..") return refuse("Invalid project file path");
  }
  return components;
}

std::expected<void, std::string> game_project_validate(const GameBuild& build) {
  if (!game_name_valid(build.name)) return refuse(kGameNameRule);
  if (!build.files.contains("project.godot")) return refuse(kCounts);
  if (build.files.size() > kGameMostFiles || build.assets.size() > kGameMostAssets) return refuse(kCounts);
  std::size_t total = 0;
  for (const auto& [path, text] : build.files) {
    if (auto checked = game_path_check(path); !checked) return std::unexpected(checked.error());
    if (path != "project.godot" && !ends_with_any(path, kSourceEndings)) {
      return std::unexpected("Unsupported source file: " + path);
    }
    if (build.assets.contains(path) || text.size() > kGameMostSourceBytes) {
      return std::unexpected("Duplicate or oversized source: " + path);
    }
    total += text.size();
  }
  if (total > kGameMostTotalBytes) return refuse("Game source exceeds 2 MiB");
  for (const auto& [path, source] : build.assets) {
    if (auto checked = game_path_check(path); !checked) return std::unexpected(checked.error());
    if (auto checked = game_path_check(source); !checked) return std::unexpected(checked.error());
    if (!ends_with_any(path, kAssetEndings)) return std::unexpected("Unsupported game asset: " + path);
  }
  return {};
}

std::expected<void, std::string> game_file_write(const std::filesystem::path&, std::string_view path, std::string_view) {
  if (auto checked = game_path_check(path); !checked) return std::unexpected(checked.error());
  return refuse(kCadRequiresMacos);
}

// No Godot set-up can be made here, so a games folder the Meshy tool made is
// never one: the state stays readable whatever the folder holds.
std::expected<bool, std::string> godot_setup_present(const std::filesystem::path&) { return false; }

}  // namespace qiv::app
