// The pinned `claude` and `codex` tools of qiv/testing/cli_tools for the
// tests that drive them against loopback fakes (never a real service).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/model/settings.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fake_responses_service.hpp"
#include "qiv/testing/scoped_env.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model::cli {

// qiv/testing/cli_tools of the source tree (QIV_SOURCE_DIR, else the
// current folder), or none.
inline std::optional<std::filesystem::path> cli_tools_folder() {
  // QIV_SOURCE_DIR comes first, so it wins over the current folder when both hold the tools.
  std::vector<std::filesystem::path> roots;
  if (const char* src = std::getenv("QIV_SOURCE_DIR")) roots.emplace_back(src);
  std::error_code ec;
  roots.push_back(std::filesystem::current_path(ec));
  for (const auto& root : roots) {
    const auto folder = root / "qiv" / "testing" / "cli_tools";
    // The package.json marks the folder even before the tools are installed. The path is made
    // absolute so that it still holds for a process with another working folder.
    if (std::filesystem::exists(folder / "package.json", ec)) return std::filesystem::absolute(folder, ec);
  }
  return std::nullopt;
}

// The tool's launcher, or none when the tools are not installed.
inline std::optional<std::filesystem::path> pinned_tool(std::string_view name) {
  const auto folder = cli_tools_folder();
  std::error_code ec;
  // The check follows symbolic links, so a launcher link whose target is gone counts as not
  // installed.
  if (!folder || !std::filesystem::exists(*folder / "node_modules" / ".bin" / std::string(name), ec)) return std::nullopt;
  return *folder / "node_modules" / ".bin" / std::string(name);
}

using qiv::testing::ScopedEnv;

// The pinned `codex` behind a wrapper that points it at the Responses fake.
struct RealCodex {
  // Members are destroyed in reverse order: the variables are put back and the wrapper goes before
  // the home folder and the service they refer to.
  testing::FakeResponsesService service;
  testing::TempDir home;
  std::filesystem::path codex;
  std::unique_ptr<testing::FakeCliTool> wrapper;
  std::unique_ptr<ScopedEnv> scoped;
  std::unique_ptr<MapEnvironment> env;

  explicit RealCodex(std::filesystem::path tool) : codex(std::move(tool)) {
    // The single quotes keep the shell from eating the double quotes that the -c values need as
    // TOML strings. `exec` leaves no shell between the client and the tool, and "$@" adds the
    // client's own arguments after these options.
    wrapper = std::make_unique<testing::FakeCliTool>(
        "codex", "exec '" + codex.string() +
                     "' -c model_provider=fake -c 'model_providers.fake.name=\"fake\"' -c "
                     "'model_providers.fake.base_url=\"" +
                     service.base_url() +
                     "\"' -c 'model_providers.fake.wire_api=\"responses\"' -c "
                     "'model_providers.fake.env_key=\"FAKE_KEY\"' \"$@\"");
    // These go into the real process environment, where the tool looks up FAKE_KEY by the name
    // given in env_key.
    scoped = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::string>>{{"CODEX_HOME", home.path().string()}, {"FAKE_KEY", "k"}});
    const char* path = std::getenv("PATH");
    // This is the environment the client reads. It names the same CODEX_HOME as above, so the
    // client looks for session files where the tool writes them.
    env = std::make_unique<MapEnvironment>(std::initializer_list<std::pair<const std::string, std::string>>{
        {"QIV_CODEX_BIN", wrapper->program().string()},
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"CODEX_HOME", home.path().string()}});
  }
};

inline std::vector<std::filesystem::path> files_ending(const std::filesystem::path& folder, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A missing folder sets `ec` at once and gives an empty list; an error on the way ends the walk
  // with what was found so far.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

}  // namespace qiv::model::cli
