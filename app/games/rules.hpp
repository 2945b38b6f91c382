// A game as an agent writes it: the build request, the rules every path in it
// obeys and the checks of a whole request. The checks run in every build;
// the two file operations of the games folders work only in a build for
// macOS on Apple silicon and refuse elsewhere.
//
//   auto build = game_build_read(input);                 // the reader's message
//   if (auto ok = game_project_validate(*build); !ok) ... // the first fault
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/resources/scene.hpp"

namespace qiv::app {

struct GameBuild {
  std::string name;
  std::map<std::string, std::string> files;   // project path -> source text
  std::map<std::string, std::string> assets;  // project path -> project file supplying it
};

inline constexpr std::size_t kGameMostFiles = 128;
inline constexpr std::size_t kGameMostAssets = 32;
inline constexpr std::size_t kGameMostSourceBytes = 262'144;
inline constexpr std::size_t kGameMostTotalBytes = 2'097'152;
inline constexpr std::size_t kGameMostPathBytes = 240;
inline constexpr std::size_t kGameMostComponentBytes = 100;

inline constexpr std::string_view kGameNameRule = ui::scene::kNameRule;

// Strict: an unknown or repeated key, inside `files` and `assets` too, is the
// reader's fault; `assets` may be absent.
[[nodiscard]] std::expected<GameBuild, std::string> game_build_read(const Json& input);

// 1 to 60 ASCII letters, digits, "-" and "_".
bool game_name_valid(std::string_view name);

// The path's components, or the first rule it breaks.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> game_path_check(std::string_view path);

[[nodiscard]] std::expected<void, std::string> game_project_validate(const GameBuild& build);

// Writes a file below a games folder; refused here.
[[nodiscard]] std::expected<void, std::string> game_file_write(const std::filesystem::path& root, std::string_view path,
                                                               std::string_view bytes);

// Whether Godot is set up at `path`: never in this build, also once the
// Meshy tool has made the folder.
[[nodiscard]] std::expected<bool, std::string> godot_setup_present(const std::filesystem::path& path);

}  // namespace qiv::app
