#include "qiv/runtime/browsers/agent_browsers.hpp"

namespace qiv::runtime {

std::optional<std::filesystem::path> browser_find_program(const os::EnvLookup& env) {
  if (auto given = env("QIV_BROWSER_BIN"); given && !given->empty()) {
    if (auto found = os::find_program_with_folders(*given, {}, env)) return found;
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge", "brave-browser"}) {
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
