#include "qiv/runtime/browsers/agent_browsers.hpp"

#include <system_error>

#include "qiv/core/utf8.hpp"

namespace qiv::runtime {

std::optional<std::filesystem::path> browser_find_program(const os::EnvLookup& env) {
  // A program the person names takes the place of the search: when it is
  // not there, no other browser is started in its stead.
  if (auto given = env("QIV_BROWSER_BIN"); given && utf8::is_valid(*given)) {
    std::error_code ec;
    const auto status = std::filesystem::status(*given, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;
    return std::filesystem::path(*given);
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
                           "brave-browser"}) {
    if (auto found = os::find_program_with_folders(name, {}, env)) return found;
  }
  return std::nullopt;
}

std::shared_ptr<AgentBrowsers> agent_browsers_new(std::filesystem::path profile, const os::EnvLookup& env) {
  auto browsers = std::make_shared<AgentBrowsers>();
  browsers->profile = std::move(profile);
  browsers->program = browser_find_program(env);
  browsers->headless = env("QIV_BROWSER_HEADLESS").has_value();
  return browsers;
}

}  // namespace qiv::runtime
