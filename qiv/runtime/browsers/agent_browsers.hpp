// The browser state all agents' browser tools share: which Chromium-family
// program to start, where its profile lives, whether it runs without a
// window, and the permit that lets one browser start at a time.
//
//   auto browsers = agent_browsers_new(store_root / "browser");
//   if (!browsers->program) ...   // no browser on this computer
//
// Made once per runtime; nothing is started and no folder is made here. The
// browser sessions (qiv/browser/sessions.hpp) start browsers from it and
// keep the owners' pages themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "qiv/core/sync.hpp"
#include "qiv/os/program_search.hpp"

namespace qiv::runtime {

struct AgentBrowsers {
  std::filesystem::path profile;
  std::optional<std::filesystem::path> program;
  std::chrono::seconds timeout{60};
  std::shared_ptr<Semaphore> start_permit = std::make_shared<Semaphore>(1);
  std::unordered_map<std::string, std::string> sessions;  // filled by the browser tools
  std::unordered_map<std::string, std::string> pages;     // filled by the browser tools
  bool headless = false;
};

// QIV_BROWSER_BIN, when set (empty too) and UTF-8, is the whole answer: the
// path when it names an existing file that is not a folder (links
// followed), else none, whatever is installed. Unset (or not UTF-8): the
// first of chromium, chromium-browser, google-chrome, microsoft-edge,
// brave-browser found on the program search folders.
std::optional<std::filesystem::path> browser_find_program(const os::EnvLookup& env = os::process_env_lookup());

// Reads the environment once: headless when QIV_BROWSER_HEADLESS exists,
// whatever its value (the empty value too).
std::shared_ptr<AgentBrowsers> agent_browsers_new(std::filesystem::path profile,
                                                  const os::EnvLookup& env = os::process_env_lookup());

}  // namespace qiv::runtime
