/*
 * Settles the home folder as a chain of early returns, and reads the environment through a
 * passed-in lookup so that the same order can run against a made-up environment.
 */
#include "app/home_folder.hpp"

#include <cstdlib>

namespace qiv::app {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string because getenv needs a terminating null byte, which a
    // string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // The text is copied at once, since a later change to the environment may invalidate the
    // pointer.
    return std::string(value);
  };
}

std::optional<std::filesystem::path> devirir_home_default(const EnvLookup& env) {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored, and an
  // empty one counts as unset.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / kApplicationId;
  }
  if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share" / kApplicationId;
  }
  return std::nullopt;
}

std::filesystem::path choose_home_folder(const std::optional<std::filesystem::path>& store, const EnvLookup& env) {
  if (store) return *store;
  if (auto from_env = env("QIV_DEVIRIR_HOME")) return std::filesystem::path(*from_env);
  if (auto fallback = devirir_home_default(env)) return *fallback;
  return std::filesystem::path(kFallbackHome);
}

}  // namespace qiv::app
