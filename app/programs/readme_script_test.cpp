// The mock scripts a person is shown, played by the built program as `make
// run` plays them: the README's own example, copied from the README as it
// is printed, and the demo script. Each answer is the script's closing step,
// never the words of a script that ran out.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/served_program.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;
using qiv::testing::ServedProgram;

std::filesystem::path source_file(std::string_view relative) {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / relative;
}

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first JSON block of the README's section on scripts of one's own;
// empty when the README has no such block.
std::string readme_script_example() {
  const std::string readme = text_of(source_file("README.md"));
  const auto section = readme.find("\n## A script of your own");
  if (section == std::string::npos) return "";
  const std::string open = "```json\n";
  const auto begin = readme.find(open, section);
  if (begin == std::string::npos) return "";
  const auto end = readme.find("\n```", begin + open.size());
  if (end == std::string::npos) return "";
  return readme.substr(begin + open.size(), end - begin - open.size() + 1);
}

TEST(ShownMockScripts, PlayToTheirClosingAnswer) {
  const std::string example = readme_script_example();
  ASSERT_FALSE(example.empty()) << "the README shows no script of one's own";
  const struct {
    const char* name;
    std::string script;  // the text of the script
    const char* message;
  } cases[] = {
      {"the README's example", example, "What is in the folder?"},
      {"the demo script", text_of(source_file("page/demo/mock-script.json")), "Make me a packing list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = parse_json(c.script);
    ASSERT_TRUE(steps && steps->is_array() && !steps->empty()) << c.script;
    const std::string closing(trim_unicode_whitespace(steps->back().value("content", "")));

    qiv::testing::TempDir dir;
    ServedProgram program(dir / "home", ServedProgram::Options{.script = dir.write("script.json", c.script).string(),
                                                               .env = {{"QIV_MOCK_DELAY_MS", "0"}}});
    ASSERT_TRUE(program.start());
    const Json hello = program.rpc("hello", Json::object());
    const std::string session = qiv::testing::location_of_hello(hello).value("session", "");
    ASSERT_FALSE(session.empty()) << hello.dump();
    const Json sent = program.rpc("send", Json{{"text", c.message}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();

    Json turns;
    const bool ended = qiv::testing::eventually(
        [&] {
          const Json read = program.rpc("chat_read", Json{{"session", session}});
          const Json result = read.value("result", Json::object());
          turns = result.value("transcript", Json());
          return result.value("running", Json()).is_null() && turns.is_array() && turns.size() == 1;
        },
        60s, 50ms);
    ASSERT_TRUE(ended) << turns.dump() << program.errors();
    EXPECT_EQ(turns[0].value("answer", ""), closing) << turns.dump();
    EXPECT_EQ(program.stop(), 0) << program.errors();
  }
}

}  // namespace
}  // namespace qiv::app
