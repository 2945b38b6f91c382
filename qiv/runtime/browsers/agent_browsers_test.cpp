#include "qiv/runtime/browsers/agent_browsers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime {
namespace {

os::EnvLookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentBrowsers, HeadlessWhenTheVariableExistsEvenEmpty) {
  EXPECT_TRUE(agent_browsers_new("/p", lookup({{"QIV_BROWSER_HEADLESS", ""}, {"PATH", "/none"}}))->headless);
  const auto unset = agent_browsers_new("/p", lookup({{"PATH", "/none"}}));
  EXPECT_FALSE(unset->headless);
  EXPECT_EQ(unset->program, std::nullopt);  // made all the same without a browser
  EXPECT_EQ(unset->profile, "/p");
  EXPECT_EQ(unset->timeout, std::chrono::seconds(60));
}

// QIV_BROWSER_BIN, once set, is the whole answer: a value that names no
// file leaves no browser even with one on the search path. Unset (or not
// UTF-8), the known names are searched.
// Each known name is searched, Google's stable package name among them.
TEST(AgentBrowsers, EveryKnownNameIsSearched) {
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge", "brave-browser"}) {
    qiv::testing::TempDir dir;
    std::ofstream(dir.path() / name) << "#!/bin/sh\n";
    ::chmod((dir.path() / name).c_str(), 0755);
    EXPECT_EQ(browser_find_program(lookup({{"PATH", dir.path().string()}})), dir.path() / name) << name;
  }
}

TEST(AgentBrowsers, TheGivenProgramTakesThePlaceOfTheSearch) {
  qiv::testing::TempDir dir;
  for (const char* name : {"brave-browser", "chromium", "mine"}) {
    std::ofstream(dir.path() / name) << "#!/bin/sh\n";
    ::chmod((dir.path() / name).c_str(), 0755);
  }
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(dir.path() / "mine", dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const std::string path = dir.path().string();
  const struct {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::filesystem::path> found;
  } cases[] = {
      {"unset", std::nullopt, dir.path() / "chromium"},
      {"an existing file", (dir.path() / "mine").string(), dir.path() / "mine"},
      {"a link to one, as given", (dir.path() / "link").string(), dir.path() / "link"},
      {"no such file", (dir.path() / "nothing").string(), std::nullopt},
      {"a dangling link", (dir.path() / "dangling").string(), std::nullopt},
      {"a folder", (dir.path() / "folder").string(), std::nullopt},
      {"empty", "", std::nullopt},
      {"a bare name is a path, not searched", "chromium", std::nullopt},
      {"not UTF-8: as if unset", std::string("/no\xff"), dir.path() / "chromium"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars{{"PATH", path}};
    if (c.given) vars.emplace("QIV_BROWSER_BIN", *c.given);
    EXPECT_EQ(browser_find_program(lookup(vars)), c.found) << c.name;
    EXPECT_EQ(agent_browsers_new("/p", lookup(vars))->program, c.found) << c.name;
  }
  // Debian's own chromium, where the machine has it; a bad value still
  // leaves none.
  if (std::filesystem::exists("/usr/bin/chromium")) {
    EXPECT_EQ(browser_find_program(lookup({{"PATH", "/usr/bin"}})), std::filesystem::path("/usr/bin/chromium"));
    EXPECT_EQ(browser_find_program(lookup({{"PATH", "/usr/bin"}, {"QIV_BROWSER_BIN", "/nonexistent/chrome"}})),
              std::nullopt);
  }
}

}  // namespace
}  // namespace qiv::runtime
