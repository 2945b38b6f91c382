// Finding an outside program the way a person's shell would, plus the folders
// where package managers and language installers put their commands (which a
// program started from a desktop session often lacks on its PATH).
//
//   auto node = find_program_with_folders("node", {});           // path, or none
//   auto tool = find_program_with_folders("claude", {home / ".claude/local"});
//
// The folders, in order: the entries of PATH; the caller's folders; then
// ~/.local/bin, ~/.bun/bin, ~/.cargo/bin, ~/.volta/bin, $NVM_BIN and the
// "bin" of npm's global prefix ($NPM_CONFIG_PREFIX, else the "prefix" line of
// ~/.npmrc), each only when its base is known. A name holding "/" is not
// searched: it is used as given (relative to the current folder). Only an
// executable regular file counts; links are followed, so npm's links to a
// package's script are found.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::os {

// Reads one environment variable; the process environment by default.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env_lookup();

// The search folders for a bare name (see above).
std::vector<std::filesystem::path> program_search_folders(const std::vector<std::filesystem::path>& extra,
                                                          const EnvLookup& env = process_env_lookup());

std::optional<std::filesystem::path> find_program_with_folders(std::string_view name,
                                                               const std::vector<std::filesystem::path>& extra,
                                                               const EnvLookup& env = process_env_lookup());

}  // namespace qiv::os
