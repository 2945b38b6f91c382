/*
 * Builds the ordered list of folders in which a command may lie and hands it, with the name, to
 * find_program for the search itself. Variables are read through an EnvLookup, so a caller can put
 * its own environment in place of the process's. Nothing is cached: each call reads the variables
 * again, and ~/.npmrc too when no npm variable is set.
 */
#include "qiv/os/program_search.hpp"

#include <cstdlib>
#include <fstream>

#include "qiv/os/process.hpp"

namespace qiv::os {

namespace {

// The result points into `text` and must not outlive it. '\r' is cut too, so a line from a file
// with CRLF ends compares equal to its plain form.
std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A variable that holds only blanks counts as unset, so HOME=" " adds no folders.
std::optional<std::string> non_blank(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || trimmed(*value).empty()) return std::nullopt;
  return std::string(trimmed(*value));
}

// npm's global prefix: its variable, else the "prefix" line of ~/.npmrc.
std::optional<std::string> npm_prefix(const EnvLookup& env, const std::optional<std::string>& home) {
  for (const char* variable : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto value = non_blank(env, variable)) return value;
  }
  if (!home) return std::nullopt;
  std::ifstream npmrc(std::filesystem::path(*home) / ".npmrc");
  for (std::string line; std::getline(npmrc, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || trimmed(std::string_view(line).substr(0, equals)) != "prefix") continue;
    std::string value(trimmed(std::string_view(line).substr(equals + 1)));
    // Only a leading "~/" is replaced: with the home /home/p, "~/npm" becomes "/home/p" + "/npm".
    if (value.starts_with("~/")) value = *home + value.substr(1);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating zero, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::vector<std::filesystem::path> program_search_folders(const std::vector<std::filesystem::path>& extra,
                                                          const EnvLookup& env) {
  std::vector<std::filesystem::path> folders;
  // The default stands in only for an unset PATH; one that is set but empty adds no folders.
  const std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (std::size_t start = 0;;) {
    const auto colon = path.find(':', start);
    const std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry would mean the current folder, which is never searched.
    if (!entry.empty()) folders.emplace_back(entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const auto& folder : extra) folders.push_back(folder);
  const auto home = non_blank(env, "HOME");
  if (home) {
    for (const char* below : {".local/bin", ".bun/bin", ".cargo/bin", ".volta/bin"}) {
      folders.push_back(std::filesystem::path(*home) / below);
    }
  }
  if (auto nvm = non_blank(env, "NVM_BIN")) folders.emplace_back(*nvm);
  if (auto prefix = npm_prefix(env, home)) folders.push_back(std::filesystem::path(*prefix) / "bin");
  return folders;
}

std::optional<std::filesystem::path> find_program_with_folders(std::string_view name,
                                                               const std::vector<std::filesystem::path>& extra,
                                                               const EnvLookup& env) {
  if (name.empty()) return std::nullopt;
  return find_program(name, ProgramLookup{.folders = program_search_folders(extra, env)});
}

}  // namespace qiv::os
