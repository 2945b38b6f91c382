/*
 * Checks how MCP tool listings and call results become actions and output objects. The first two
 * tests feed literal JSON to the conversion functions and need no server; the last two start a
 * FixtureServer, connect through mcp_connect and use the plugin's own methods. Outputs are
 * compared as printed JSON text, so the printed order of members counts as well as their values.
 * The expected tool count, tool names and server label follow what the fixture offers and have to
 * change together with it.
 */
#include "qiv/tools/mcp/plugin.hpp"

#include <gtest/gtest.h>

#include <future>

#include "qiv/tools/mcp/mcp_test_support.hpp"

namespace qiv::tools {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;

TEST(McpToolInfo, TheRiskComesFromTheAnnotations) {
  struct Case {
    const char* annotations;
    RiskTier risk;
  };
  // The rows pin the precedence. An openWorldHint of "yes" is not the boolean true, so the tool
  // stays read; "READ" wins over destructiveHint; "device_read" is no known risk, so readOnlyHint
  // decides, while "anything" with no hint beside it falls to mutate, as do annotations that are
  // not an object.
  const Case cases[] = {
      {R"({"readOnlyHint": true, "openWorldHint": true})", RiskTier::observe},
      {R"({"readOnlyHint": true})", RiskTier::read},
      {R"({"readOnlyHint": true, "openWorldHint": "yes"})", RiskTier::read},
      {R"({"destructiveHint": true, "readOnlyHint": true})", RiskTier::mutate},
      {R"({"x-qiv-risk": "READ", "destructiveHint": true})", RiskTier::read},
      {R"({"x-qiv-risk": "observe"})", RiskTier::observe},
      {R"({"x-qiv-risk": "device_read", "readOnlyHint": true})", RiskTier::read},
      {R"({"x-qiv-risk": "anything"})", RiskTier::mutate},
      {R"("not an object")", RiskTier::mutate},
      {R"({})", RiskTier::mutate},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked, so each row must hold valid JSON, even the one that is a
    // plain string.
    Json tool{{"name", "search"}, {"annotations", *parse_json(c.annotations)}};
    EXPECT_EQ(mcp_tool_info(tool).risk, c.risk) << c.annotations;
  }
  // A number as the name and no other member shows every fallback at once: the name "tool", the
  // strictest risk and a schema of an object without properties.
  const auto bare = mcp_tool_info(Json{{"name", 5}});
  EXPECT_EQ(bare.name, "tool");
  EXPECT_EQ(bare.risk, RiskTier::mutate);
  EXPECT_EQ(print_json(bare.input_schema), R"({"type":"object","properties":{}})");
  const auto action = mcp_tool_to_action("docs", mcp_tool_info(Json{{"name", "search"}, {"description", "Finds"}}));
  EXPECT_EQ(action.name, "docs.search");
  EXPECT_EQ(action.summary, "Finds");
}

TEST(McpResultToOutput, TextBecomesResultOnlyWhenItIsAnObjectOrArray) {
  struct Case {
    const char* result;
    const char* output;
  };
  // "null" and a quoted string parse as JSON but are neither object nor array, so they stay under
  // "text" exactly as written. A picture alone leaves neither "text" nor "result", and a
  // structuredContent that is present but null is still passed on as null.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":" {\"a\":1} "}]})", R"({"plugin":"p","tool":"t","result":{"a":1}})"},
      {R"({"content":[{"type":"text","text":"[1]"}]})", R"({"plugin":"p","tool":"t","result":[1]})"},
      {R"({"content":[{"type":"text","text":"null"}]})", R"({"plugin":"p","tool":"t","text":"null"})"},
      {R"({"content":[{"type":"text","text":"\"s\""}]})", R"({"plugin":"p","tool":"t","text":"\"s\""})"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", R"({"plugin":"p","tool":"t","text":"a\nb"})"},
      {R"({"content":[{"type":"image","data":"AA"}]})", R"({"plugin":"p","tool":"t"})"},
      {R"({"structuredContent":null})", R"({"plugin":"p","tool":"t","structured":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print_json(mcp_result_to_output("p", "t", *parse_json(c.result))), c.output) << c.result;
  }
}

TEST(McpPlugin, OffersTheServersToolsAsActionsAndCallsThem) {
  // Declared before the plugin, so it is destroyed after it and outlives the plugin's use of it.
  FixtureServer server;
  const auto command = server.command();
  auto plugin = mcp_connect({.name = "fx", .command = command.command, .args = command.args, .env = command.env, .limit = 20s});
  ASSERT_TRUE(plugin) << plugin.error().text();
  const auto descriptors = (*plugin)->descriptors();
  // An assertion rather than an expectation, because the lines below index the first three
  // entries.
  ASSERT_EQ(descriptors.size(), 11u);
  EXPECT_EQ(descriptors[0].name, "fx.echo");
  EXPECT_EQ(descriptors[0].risk, RiskTier::read);
  EXPECT_EQ(descriptors[1].risk, RiskTier::observe);
  EXPECT_EQ(descriptors[2].risk, RiskTier::mutate);
  EXPECT_EQ((*plugin)->health({}).detail, "MCP plugin fixture 1.0.0 (11 tools)");

  const runtime::CallContext context;
  struct Case {
    const char* action;
    Json input;
    const char* value;
  };
  // Echo and sum both answer with text; sum's parses as an object and so moves to "result". The
  // picture tool's two texts are joined by a line feed with the picture between or beside them
  // dropped.
  const Case cases[] = {
      {"fx.echo", Json{{"message", "hi"}}, R"({"plugin":"fx","tool":"echo","text":"Echo: hi"})"},
      {"fx.sum", Json{{"a", 2}, {"b", 3}}, R"({"plugin":"fx","tool":"sum","result":{"sum":5}})"},
      {"fx.structured", Json::object(), R"({"plugin":"fx","tool":"structured","structured":{"n":3}})"},
      {"fx.picture", Json::object(), R"({"plugin":"fx","tool":"picture","text":"caption\nsecond"})"},
      // An artifact is not looked up without a blob store; the input goes as it is.
      {"fx.path", Json{{"artifact", "abc"}}, R"({"plugin":"fx","tool":"path","result":{"artifact":"abc"}})"},
  };
  for (const auto& c : cases) {
    auto out = (*plugin)->call(c.action, c.input, context);
    ASSERT_TRUE(out) << c.action << ": " << out.error().text();
    EXPECT_EQ(print_json(out->value), c.value) << c.action;
  }
  auto sum = (*plugin)->call("fx.sum", Json{{"a", 1}, {"b", 1}}, context);
  ASSERT_TRUE(sum);
  // The command names the plugin and the tool as separate words, not as the dotted action name.
  EXPECT_EQ(sum->command, (std::vector<std::string>{"mcp", "fx", "sum"}));

  auto failed = (*plugin)->call("fx.fail", Json::object(), context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "tool error: plugin tool `fail` reported an error: bad path");

  // The server gone: its tools stay listed, calls fail, health says so.
  ASSERT_FALSE((*plugin)->call("fx.quit", Json::object(), context));
  // The failed quit call may return before the plugin counts the server as gone, so its state is
  // polled every 5 ms for at most 20 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((*plugin)->is_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE((*plugin)->is_alive());
  EXPECT_EQ((*plugin)->descriptors().size(), 11u);
  EXPECT_EQ((*plugin)->health({}).detail, "MCP server is not running");
  // A call begun after the server's end gives the same error text as one that was cut off by it.
  auto after = (*plugin)->call("fx.echo", Json::object(), context);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "tool error: MCP server closed the stream during `tools/call`");
}

// The plugin's limit bounds its start-up exchange only: a tool call waits
// for its answer however long the tool works, for its turn's cancelling
// (which the server is told of) or for the server's end. The plugin starts
// with a 1 s limit, so the late answer comes well after it.
TEST(McpPlugin, ACallWaitsPastThePluginsLimitUntilAnsweredCancelledOrTheServerEnds) {
  struct Case {
    const char* action;
    Json input;
    bool cancelled;
    const char* value;  // null: the call fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"fx.echo", Json{{"message", "late"}, {"after_ms", 1500}}, false,
       R"({"plugin":"fx","tool":"echo","text":"Echo: late"})", nullptr},
      {"fx.hang", Json::object(), true, nullptr, "tool error: MCP `tools/call` was cancelled"},
      {"fx.quit", Json::object(), false, nullptr, "tool error: MCP server closed the stream during `tools/call`"},
  };
  // Each case gets its own server, since quit ends the one it is sent to and the request id
  // expected further down counts from a new connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    FixtureServer server;
    const auto command = server.command();
    auto plugin =
        mcp_connect({.name = "fx", .command = command.command, .args = command.args, .env = command.env, .limit = 1s});
    ASSERT_TRUE(plugin) << plugin.error().text();
    std::stop_source stop;
    runtime::CallContext context;
    context.stop = stop.get_token();
    // The call runs on another thread so that this one can stop it. The lambda refers to locals of
    // this pass, which is sound because call.get() below waits for it before they go.
    auto call = std::async(std::launch::async, [&] { return (*plugin)->call(c.action, c.input, context); });
    if (c.cancelled) {
      // Waiting until the server has received the call makes the stop hit a call in progress, not
      // one still unsent.
      ASSERT_TRUE(server.wait_received(R"("name":"hang")"));
      stop.request_stop();
    }
    const bool ended = call.wait_for(30s) == std::future_status::ready;
    if (!ended) stop.request_stop();  // the test fails rather than hangs
    EXPECT_TRUE(ended) << "the call did not end";
    auto result = call.get();
    if (c.value) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(print_json(result->value), c.value);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    if (!c.cancelled) continue;
    EXPECT_TRUE(server.wait_received(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"the call was cancelled"}})"));
    // Cancelling one call must leave the connection usable. This call takes a fresh context,
    // because the token in the first one stays stopped.
    auto next = (*plugin)->call("fx.sum", Json{{"a", 1}, {"b", 2}}, runtime::CallContext{});
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(print_json(next->value), R"({"plugin":"fx","tool":"sum","result":{"sum":3}})");
  }
}

}  // namespace
}  // namespace qiv::tools
