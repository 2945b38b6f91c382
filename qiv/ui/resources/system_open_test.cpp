/*
 * Checks what environment the desktop opener receives, by running a script named xdg-open that
 * records it to a file. The keys are set only around the call, and PATH is put back before the
 * first assertion can end the test.
 */
#include "qiv/ui/resources/system_open.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;

// The opener starts the person's own application: a stand-in first on PATH
// writes down the environment it was given.
TEST(SystemOpener, TheOpenerGetsNoKeyOfTheProgram) {
  qiv::testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path log = dir.path() / "environment.log";
  {
    // The block closes the stream, so the script is complete before it is run.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n/usr/bin/env > '" << log.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  ::setenv("OPENAI_API_KEY", "opener-must-not-see-this", 1);
  ::setenv("QIV_SECRETS_KEY", "nor-this", 1);
  const auto opened = open_with_system(dir.path() / "report.pdf");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("QIV_SECRETS_KEY");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  std::ifstream in(log);
  const std::string environment(std::istreambuf_iterator<char>(in), {});
  // Shows that the script ran and wrote its log; with an empty log the two checks below would pass
  // without proving anything.
  EXPECT_NE(environment.find("PATH=" + bin.string()), std::string::npos) << environment;
  EXPECT_EQ(environment.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(environment.find("QIV_SECRETS_KEY"), std::string::npos);
}

}  // namespace
}  // namespace qiv::ui
