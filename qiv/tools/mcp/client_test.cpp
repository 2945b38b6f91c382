/*
 * Drives McpClient against a fixture server run by node that logs the lines it receives, so the
 * tests can compare both what the client returns and the exact text it sends. Each case starts a
 * server and log of its own, which is why ids begin at 1 again every time. Start-up failures are
 * chosen by the fixture's mode argument, and failures during a call by the name of the tool
 * called.
 */
#include "qiv/tools/mcp/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/tools/mcp/mcp_test_support.hpp"

namespace qiv::tools {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;

TEST(McpClient, SpeaksTheHandshakeAndCountsIdsFromOne) {
  FixtureServer server;
  auto client = McpClient::start(server.command(), 20s);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->server_label(), "fixture 1.0.0");
  auto tools = (*client)->list_tools(20s);
  ASSERT_TRUE(tools) << tools.error().text();
  // Tied to the fixture's own tool list, so adding or removing a tool there changes this number.
  EXPECT_EQ(tools->size(), 11u);
  // The server writes a log line and a notification before its answer.
  auto echoed = (*client)->call_tool("echo", Json{{"message", "hi"}}, {});
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(print_json(*echoed), R"({"content":[{"type":"text","text":"Echo: hi"}]})");

  const auto lines = server.received();
  // Two lines come from the handshake and one from each of the two calls. The notification has no
  // id, so four lines carry only the ids 1, 2 and 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{},"clientInfo":{"name":"qiv","version":"0.55.0"}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})");
}

TEST(McpClient, AFailedStartSaysWhyAndLeavesNoServer) {
  struct Case {
    const char* mode;
    const char* command;
    std::string error;
  };
  // The first two rows expect the same error because an id sent as text does not match the integer
  // id, so the client goes on waiting until its limit, as if nothing had come.
  const Case cases[] = {
      {"silent", "node", "tool error: MCP server did not answer `initialize` within 1s"},
      {"text-id", "node", "tool error: MCP server did not answer `initialize` within 1s"},
      {"exit", "node", "tool error: MCP server closed the stream during `initialize`"},
      {"error", "node", R"(tool error: MCP `initialize` error: {"code":-32000,"message":"nope"})"},
      {"normal", "no-such-program-of-qiv", "tool error: spawn MCP server `no-such-program-of-qiv`: not found"},
  };
  for (const auto& c : cases) {
    FixtureServer server;
    auto command = server.command(c.mode);
    // Only the program name is replaced, so the last row fails in the program search, before any
    // process is spawned.
    command.command = c.command;
    auto client = McpClient::start(command, 1s);
    ASSERT_FALSE(client) << c.mode;
    EXPECT_EQ(client.error().text(), c.error) << c.mode;
  }
}

TEST(McpClient, TheServerSeesItsOwnVariablesButNoneOfTheProgramsSecrets) {
  // The program's own secrets and every provider's or outside service's key
  // it was started with.
  const std::vector<std::string> kept_back = {"QIV_SECRETS_KEY",     "QIV_TOKEN",      "OPENAI_API_KEY",
                                              "ANTHROPIC_API_KEY",   "OPENCODE_GO_API_KEY", "GITHUB_TOKEN",
                                              "AWS_SECRET_ACCESS_KEY"};
  for (const auto& name : kept_back) ::setenv(name.c_str(), "a-value-of-the-program", 1);
  FixtureServer server;
  auto command = server.command();
  command.env["MEMORY_FILE_PATH"] = "/tmp/memory.json";
  // The name looks like that of a secret, yet it must reach the server because the command's own
  // env sets it.
  command.env["SERVICE_API_TOKEN"] = "named-in-the-plugin-settings";
  auto client = McpClient::start(command, 20s);
  // Cleared before the first assertion that can leave the test, so a failed start does not pass
  // these values on to later tests.
  for (const auto& name : kept_back) ::unsetenv(name.c_str());
  ASSERT_TRUE(client) << client.error().text();
  auto names = (*client)->call_tool("env", Json::object(), {});
  ASSERT_TRUE(names) << names.error().text();
  // Line feeds at both ends let a name match only as a whole line, even the first or last one:
  // "\nPATH\n" is not found inside "\nMEMORY_FILE_PATH\n".
  const std::string text = "\n" + (*names)["content"][0]["text"].get<std::string>() + "\n";
  EXPECT_NE(text.find("\nMEMORY_FILE_PATH\n"), std::string::npos);
  EXPECT_NE(text.find("\nFIXTURE_LOG\n"), std::string::npos);
  EXPECT_NE(text.find("\nSERVICE_API_TOKEN\n"), std::string::npos) << "the plugin's settings name it";
  EXPECT_NE(text.find("\nPATH\n"), std::string::npos);
  for (const auto& name : kept_back) EXPECT_EQ(text.find("\n" + name + "\n"), std::string::npos) << name;
}

// A call the server never answers ends on its stop, which the server is
// told of; a request with a limit (as the start-up exchange sends them) ends
// there. Either way the lock is free for the next call.
TEST(McpClient, AHungCallEndsOnStopOrARequestAtItsLimitAndFreesTheLock) {
  struct Case {
    std::optional<std::chrono::milliseconds> limit;  // none: call_tool, which sets no limit
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, "tool error: MCP `tools/call` was cancelled"},
      {1s, "tool error: MCP server did not answer `tools/call` within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FixtureServer server;
    auto started = McpClient::start(server.command(), 20s);
    ASSERT_TRUE(started) << started.error().text();
    std::shared_ptr<McpClient> client = *started;
    std::stop_source stop;
    // The call blocks, so it runs on a thread of its own while this one watches the log. The row
    // with a limit goes through request() because call_tool() has no parameter for one.
    auto call = std::async(std::launch::async, [&] {
      return c.limit ? client->request("tools/call", Json{{"name", "hang"}, {"arguments", Json::object()}}, c.limit,
                                       stop.get_token())
                     : client->call_tool("hang", Json::object(), stop.get_token());
    });
    // The stop must come after the request was sent. A stop that is seen while taking the lock
    // ends the call before anything is written, and then no "notifications/cancelled" would
    // follow.
    ASSERT_TRUE(server.wait_received(R"("name":"hang")"));
    // Liveness never waits for the call that holds the request lock.
    EXPECT_TRUE(client->is_running());
    if (!c.limit) stop.request_stop();
    // Far above the 1s limit of the second row, so a slow machine does not fail the test.
    const bool ended = call.wait_for(30s) == std::future_status::ready;
    if (!ended) stop.request_stop();  // a call that does not end fails the test rather than hang it
    EXPECT_TRUE(ended) << "the call did not end";
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    if (!c.limit) {
      // The handshake used id 1, so the hung call is request 2. Only a stop is announced to the
      // server; a request that reaches its limit sends nothing more.
      EXPECT_TRUE(server.wait_received(
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"the call was cancelled"}})"));
    }
    // Succeeds only if the ended call released the lock. The text is itself JSON, so printing it
    // as a JSON string escapes its quotes.
    auto next = client->call_tool("sum", Json{{"a", 2}, {"b", 3}}, {});
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(print_json((*next)["content"][0]["text"]), R"("{\"sum\":5}")");
  }
}

TEST(McpClient, OutputThatCannotBeALineClosesTheStream) {
  for (const char* tool : {"garbage", "endless", "quit"}) {
    FixtureServer server;
    auto client = McpClient::start(server.command(), 20s);
    ASSERT_TRUE(client) << client.error().text();
    auto result = (*client)->call_tool(tool, Json::object(), {});
    ASSERT_FALSE(result) << tool;
    EXPECT_EQ(result.error().text(), "tool error: MCP server closed the stream during `tools/call`") << tool;
    // The closed state is never reset, so later requests fail as well. This one may fail while
    // writing to a pipe without a reader or on finding the queue closed; both give the same text.
    auto later = (*client)->request("tools/list", Json::object(), 20s);
    ASSERT_FALSE(later) << tool;
    EXPECT_EQ(later.error().text(), "tool error: MCP server closed the stream during `tools/list`") << tool;
  }
}

TEST(McpClient, AServerThatExitedIsNotRunning) {
  FixtureServer server;
  auto client = McpClient::start(server.command(), 20s);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_TRUE((*client)->is_running());
  ASSERT_FALSE((*client)->call_tool("quit", Json::object(), {}));
  // The call can fail as soon as the output ends, which may be slightly before the process has
  // exited, so the state is polled rather than asked once.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((*client)->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE((*client)->is_running());
}

}  // namespace
}  // namespace qiv::tools
