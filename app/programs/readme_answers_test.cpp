// What the README tells a person the command line answers, against what the
// built program prints: each answer the README quotes is the one printed, on
// the stream and with the exit code the README gives.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;

std::string readme_text() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(source ? source : ".") / "README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's text with its line breaks read as spaces, as it reads.
std::string as_read(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

TEST(ReadmeAnswers, TheCommandLineAnswersAsTheReadmeSays) {
  const std::string readme = as_read(readme_text());
  ASSERT_FALSE(readme.empty()) << "no README.md under QIV_SOURCE_DIR";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    std::string said;  // what the README says of it
  } cases[] = {
      {"a model named without a colon",
       {"--model", "nocolon"},
       1,
       "",
       "qiv-desktop: a model is `provider:model`, got `nocolon`\n",
       "`--model nocolon` is refused with \"a model is `provider:model`, got `nocolon`\" (exit code 1)"},
      {"a phone's pairing code asked for as JSON while no program runs",
       {"token", "pair-mobile", "--json"},
       1,
       "{\"error\":\"not-running\"}\n",
       "",
       "in JSON on the standard output whatever happens: `{\"code\":...,\"port\":...}` with exit code 0; with code 1, "
       "`{\"error\":\"not-running\"}` when no program runs here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qiv::testing::TempDir dir;
    qiv::testing::RunOptions options;
    options.env = {{"QIV_DEVIRIR_HOME", (dir / "store").string()},
                   {"HOME", (dir / "home").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"QIV_PUBLIC_URL", std::nullopt}};
    options.timeout = 60s;
    const auto ran = qiv::testing::run_program(qiv::testing::built_program("app/qiv-desktop"), c.args, options);
    EXPECT_EQ(ran.exit_code, c.code) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_NE(readme.find(c.said), std::string::npos) << "the README does not say: " << c.said;
  }
}

}  // namespace
}  // namespace qiv::app
