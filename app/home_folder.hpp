// The home folder: one path, fixed for the life of the process, under which
// everything of this installation lives (devirir.json, access.json,
// connection.json, the sealed secrets, the store).
//
// The entry settles it once, first match wins:
//   1. --store;
//   2. QIV_DEVIRIR_HOME whenever it is set, even to an empty text (an empty
//      path names the working folder);
//   3. the user's local data folder joined with the application identifier
//      dev.dulsa.devirir (devirir_home_default);
//   4. the relative path ".qiv-desktop" in the working folder.
// The path is used as given: never made absolute, never created here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::app {

inline constexpr std::string_view kApplicationId = "dev.dulsa.devirir";
inline constexpr std::string_view kFallbackHome = ".qiv-desktop";

// Reads one environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real environment of this process.
EnvLookup process_environment();

// The local data folder joined with kApplicationId, or nullopt when the system
// gives no such folder. On Linux the data folder is $XDG_DATA_HOME when it is
// set to an absolute path, else $HOME/.local/share when $HOME is an absolute
// path.
std::optional<std::filesystem::path> devirir_home_default(const EnvLookup& env);

std::filesystem::path choose_home_folder(const std::optional<std::filesystem::path>& store, const EnvLookup& env);

}  // namespace qiv::app
