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

TEST(AgentBrowsers, TheGivenProgramComesFirstThenTheKnownNames) {
  qiv::testing::TempDir dir;
  for (const char* name : {"brave-browser", "chromium", "mine"}) {
    std::ofstream(dir.path() / name) << "#!/bin/sh\n";
    ::chmod((dir.path() / name).c_str(), 0755);
  }
  const std::string path = dir.path().string();
  EXPECT_EQ(browser_find_program(lookup({{"PATH", path}, {"QIV_BROWSER_BIN", (dir.path() / "mine").string()}})),
            dir.path() / "mine");
  EXPECT_EQ(browser_find_program(lookup({{"PATH", path}})), dir.path() / "chromium");
  // Debian's own chromium, where the machine has it.
  if (std::filesystem::exists("/usr/bin/chromium")) {
    EXPECT_EQ(browser_find_program(lookup({{"PATH", "/usr/bin"}})), std::filesystem::path("/usr/bin/chromium"));
  }
}

}  // namespace
}  // namespace qiv::runtime
