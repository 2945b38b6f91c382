// The client against published MCP servers (qiv/testing/mcp_servers, pinned,
// installed by scripts/install-deps), started with node as a person's
// plugins. Without those packages the tests skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/mcp/plugin.hpp"

namespace qiv::tools {
namespace {

using namespace std::chrono_literals;

// Without QIV_SOURCE_DIR the path is relative to the working directory, so the tests must then be
// run from the source root or they skip.
std::filesystem::path published(const std::string& server) {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "qiv/testing/mcp_servers/node_modules/@modelcontextprotocol" /
         server / "dist/index.js";
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would end
// only the helper and the test would go on. It belongs at the top of a test, before anything is
// started.
#define NEEDS_SERVER(server)                                                                             \
  if (!std::filesystem::exists(published(server)))                                                       \
  GTEST_SKIP() << "the npm packages of qiv/testing/mcp_servers are not installed (scripts/install-deps)"

// Folds success and failure into one string, so a failed call shows its error in the comparison
// that it breaks. Failures begin with "error ", which the memory test searches for.
std::string value_of(McpPlugin& plugin, const std::string& action, Json input) {
  auto out = plugin.call(action, input, runtime::CallContext{});
  return out ? print_json(out->value) : "error " + out.error().text();
}

// The two QIV_ variables are set before the connect, when a child would inherit them, and removed
// straight after it, since a running process keeps the environment it started with. The get-env
// answer then shows whether they were passed on.
TEST(PublishedServers, Everything) {
  NEEDS_SERVER("server-everything");
  ::setenv("QIV_SECRETS_KEY", "sealed", 1);
  ::setenv("QIV_TOKEN", "token", 1);
  auto plugin = mcp_connect({.name = "everything",
                             .command = "node",
                             .args = {published("server-everything").string(), "stdio"},
                             .env = {},
                             .limit = 20s});
  ::unsetenv("QIV_SECRETS_KEY");
  ::unsetenv("QIV_TOKEN");
  ASSERT_TRUE(plugin) << plugin.error().text();
  EXPECT_EQ((*plugin)->server_label(), "mcp-servers/everything 2.0.0");
  const auto descriptors = (*plugin)->descriptors();
  ASSERT_FALSE(descriptors.empty());
  EXPECT_EQ(descriptors[0].name, "everything.echo");
  EXPECT_EQ(descriptors[0].risk, RiskTier::read);

  EXPECT_EQ(value_of(**plugin, "everything.echo", Json{{"message", "hi"}}),
            R"({"plugin":"everything","tool":"echo","text":"Echo: hi"})");
  // The answer is a sentence and not JSON, so it stays under "text"; the fixture's sum, which
  // answers with an object, lands under "result".
  EXPECT_EQ(value_of(**plugin, "everything.get-sum", Json{{"a", 2}, {"b", 3}}),
            R"({"plugin":"everything","tool":"get-sum","text":"The sum of 2 and 3 is 5."})");
  // Only the presence of an object under "structured" is checked, so the test does not depend on
  // the values the server puts in it.
  const std::string structured = value_of(**plugin, "everything.get-structured-content", Json{{"location", "New York"}});
  EXPECT_NE(structured.find(R"("structured":{)"), std::string::npos) << structured;
  // The picture is skipped; only its texts reach the model.
  const std::string image = value_of(**plugin, "everything.get-tiny-image", Json::object());
  EXPECT_EQ(image.find("iVBOR"), std::string::npos) << image;
  const std::string env = value_of(**plugin, "everything.get-env", Json::object());
  // Finding PATH proves that the answer really lists the environment; without it the two checks
  // below would also pass on an empty or failed answer.
  EXPECT_NE(env.find("PATH"), std::string::npos) << env;
  EXPECT_EQ(env.find("QIV_SECRETS_KEY"), std::string::npos);
  EXPECT_EQ(env.find("QIV_TOKEN"), std::string::npos);
}

TEST(PublishedServers, FilesystemAnnotationsGiveRisks) {
  NEEDS_SERVER("server-filesystem");
  qiv::testing::TempDir dir;
  // The server takes the directories it may work in as arguments, and is given just the temporary
  // one.
  auto plugin = mcp_connect({.name = "fs",
                             .command = "node",
                             .args = {published("server-filesystem").string(), dir.path().string()},
                             .env = {},
                             .limit = 20s});
  ASSERT_TRUE(plugin) << plugin.error().text();
  std::map<std::string, RiskTier> risks;
  for (const auto& d : (*plugin)->descriptors()) risks[d.name] = d.risk;
  // at() throws for a tool that is not listed, which fails the test, where operator[] would
  // quietly insert a default risk.
  EXPECT_EQ(risks.at("fs.read_text_file"), RiskTier::read);
  EXPECT_EQ(risks.at("fs.write_file"), RiskTier::mutate);
  EXPECT_EQ(risks.at("fs.create_directory"), RiskTier::mutate);
}

TEST(PublishedServers, MemoryWritesTheFileItsVariableNames) {
  NEEDS_SERVER("server-memory");
  qiv::testing::TempDir dir;
  const auto file = dir.path() / "memory.jsonl";
  auto plugin = mcp_connect({.name = "memory",
                             .command = "node",
                             .args = {published("server-memory").string()},
                             .env = {{"MEMORY_FILE_PATH", file.string()}},
                             .limit = 20s});
  ASSERT_TRUE(plugin) << plugin.error().text();
  const Json entity{{"name", "qiv"}, {"entityType", "program"}, {"observations", Json::array({"remembers"})}};
  const std::string created = value_of(**plugin, "memory.create_entities", Json{{"entities", Json::array({entity})}});
  // The word is searched for anywhere in the answer, so the entity's own texts must not contain
  // it.
  EXPECT_EQ(created.find("error"), std::string::npos) << created;
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qiv::tools
