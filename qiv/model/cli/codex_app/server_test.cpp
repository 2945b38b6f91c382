/*
 * Plays the server's side of a line-based JSON-RPC exchange with a shell script and checks what
 * the client makes of it. In the scripts `got` takes one line from the client and `say` sends one
 * back, while `lines_in` gives the lines the client wrote, so both directions can be compared. The
 * handshake uses id 1 and then a notification without an id, so the first request a test makes has
 * id 2 and the scripted ids must follow the order of calls. A closing `cat` keeps the fake server
 * alive, which separates a reply that never comes from a server that has gone.
 */
#include "qiv/model/cli/codex_app/server.hpp"

#include <gtest/gtest.h>

#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/testing/json_text.hpp"

namespace qiv::model::cli {
namespace {

using namespace std::chrono_literals;
using testing::json_text;

using scripted::lines_in;
using scripted::script;

// Short enough that a script which stops answering fails its test within seconds.
AppServerTimes short_times() { return {.request = 2s, .turn = 2s, .shutdown = 5s}; }

// Returns after the handshake, so the script given must answer id 1 first. EXPECT does not end the
// test on failure, hence the null result that callers have to ASSERT on. The streamed error text
// is evaluated only when the expectation fails, so error() is not called on a started server.
std::unique_ptr<CodexAppServer> started(const testing::FakeCliTool& tool, AppServerTimes times = short_times()) {
  auto server = CodexAppServer::start(tool.program(), std::nullopt, {}, times);
  EXPECT_TRUE(server) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

// The script blocks at its `got` after each server request, so the reply to id 2 is reached only
// if the client answers those requests while it is still waiting for its own. The other lines said
// in between must neither end the wait nor draw an answer, among them text that is not JSON, an
// array and a ping with a null id.
TEST(CodexAppServerConnection, HandshakeRequestsAndWhatTheServerSendsBetween) {
  testing::FakeCliTool codex("codex", script(R"(
got; say '{"id":1,"result":{"userAgent":"x"}}'
got
got
say 'not json'
say '[1,2]'
say '{"jsonrpc":"2.0","id":"srv-1","method":"item/tool/requestUserInput","params":{}}'
got
say '{"jsonrpc":"2.0","id":7,"method":"execCommandApproval","params":{}}'
got
say '{"method":"thread/started","params":{}}'
say '{"method":"ping","id":null}'
say '{"id":"2","result":"the text form of the number"}'
say '{"id":3,"result":"another request"}'
say '{"id":2,"result":{"ok":true}}'
got; say '{"id":3,"result":1,"error":null}'
got; say '{"id":4}'
got; say '{"id":"5","result":1}'
cat >/dev/null
)"));
  auto server = started(codex);
  ASSERT_TRUE(server);
  // The vector comparison is exact, so adding, dropping or reordering a switch in the start
  // command shows up here.
  EXPECT_EQ(codex.args(), (std::vector<std::string>{"app-server",
                                                    "-c", "sandbox_mode=\"read-only\"",
                                                    "-c", "features.shell_tool=false",
                                                    "-c", "features.apps=false",
                                                    "-c", "features.multi_agent=false",
                                                    "-c", "features.collaboration_modes=false",
                                                    "-c", "features.sleep_tool=false",
                                                    "-c", "features.unified_exec=false",
                                                    "-c", "features.tool_suggest=false",
                                                    "-c", "web_search=\"disabled\""}));

  const auto first = server->request("first", Json{{"a", 1}}, {});
  ASSERT_TRUE(first) << first.error().text;
  // Two near misses came first, the string "2" and a result for id 3; only the numeric id 2
  // settles the request.
  EXPECT_EQ(*first, json_text(R"({"ok":true})"));
  // What came while the request waited is gone.
  EXPECT_EQ(server->next_message(std::chrono::steady_clock::now(), {}), std::unexpected(AppServerError::timed_out()));

  // The answer was `"result":1,"error":null`: an error key decides the outcome even when its value
  // is null, and the text is the method, a colon and that value.
  EXPECT_EQ(server->request("second", Json(), {}), std::unexpected(AppServerError::failed("second: null")));
  // A reply with neither result nor error succeeds with a null value.
  EXPECT_EQ(server->request("third", Json(), {}), Json());
  // The script answers with the string "5", which does not match the number, so this call's own
  // 200 ms limit runs out.
  EXPECT_EQ(server->request("fourth", Json(), 200ms, {}), std::unexpected(AppServerError::timed_out()));

  // The shared tail of both refusals. The id before it is echoed in the type it came in, "srv-1"
  // as a string and 7 as a number.
  const std::string refusal = R"(,"error":{"code":-32601,"message":"not available: the host runs its own tools"}})";
  // Both refusals stand before "second" because they were written during the wait for "first".
  EXPECT_EQ(lines_in(codex), (std::vector<std::string>{
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"qiv","version":"0.55.0"}}})",
                                 R"({"jsonrpc":"2.0","method":"initialized"})",
                                 R"({"jsonrpc":"2.0","id":2,"method":"first","params":{"a":1}})",
                                 R"({"jsonrpc":"2.0","id":"srv-1")" + refusal,
                                 R"({"jsonrpc":"2.0","id":7)" + refusal,
                                 R"({"jsonrpc":"2.0","id":3,"method":"second","params":null})",
                                 R"({"jsonrpc":"2.0","id":4,"method":"third","params":null})",
                                 R"({"jsonrpc":"2.0","id":5,"method":"fourth","params":null})"}));
  CodexAppServer::shutdown(std::move(server));
}

// The server reads thread/start as its third line and exits without answering it, so the request
// ends as unavailable and not as timed out.
TEST(CodexAppServerConnection, AServerThatStopsGivesItsLastWords) {
  testing::FakeCliTool codex("codex", script(R"(
got; say '{"id":1,"result":{}}'
got
got
echo 'fatal: lost the model' >&2
exit 3
)"));
  auto server = started(codex);
  ASSERT_TRUE(server);
  const auto reply = server->request("thread/start", Json::object(), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), AppServerError::unavailable("it stopped"));
  // Stderr is a separate stream from the replies, so its last line may arrive after the stop has
  // been noticed. Without this wait the text below could lack the reason.
  ASSERT_TRUE(server->process().wait_stderr_end(5s, {}));
  EXPECT_EQ(app_server_error_text(reply.error(), server->process().stderr_last_line()).message,
            "codex error: codex app-server: it stopped (fatal: lost the model)");
  // Only an unavailable server has its stderr line added; for the other kinds the second argument
  // has no effect.
  EXPECT_EQ(app_server_error_text(AppServerError::timed_out(), "ignored").message, "codex error: no reply within 600s");
  EXPECT_EQ(app_server_error_text(AppServerError::failed("thread/resume: no such thread"), "ignored").message,
            "codex error: thread/resume: no such thread");
}

TEST(CodexAppServerConnection, StartFailures) {
  testing::FakeCliTool refusing("codex", script(R"(got; say '{"id":1,"error":{"code":-1,"message":"nope"}}'; cat >/dev/null)"));
  testing::FakeCliTool leaving("codex", script("got; exit 0"));
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::optional<ModelAccount> account;
    AppServerError expected;
  };
  // The account cases point at a program that would answer "nope" if it ran, so getting the
  // account's own error shows that the account is checked before a process is started.
  const Case cases[] = {
      {"another provider's account", refusing.program(), ModelAccount{.id = "claude~a", .provider = "claude"},
       AppServerError::failed("This account belongs to another provider.")},
      {"a codex account with no accounts layer", refusing.program(), ModelAccount{.id = "codex~a", .provider = "codex"},
       AppServerError::failed("codex error: This account is unavailable. Choose an account or reconnect it in Models.")},
      {"no program", refusing.dir() / "missing", std::nullopt,
       AppServerError::unavailable("could not start: No such file or directory")},
      {"initialize refused", refusing.program(), std::nullopt, AppServerError::failed("initialize: nope")},
      {"gone at once", leaving.program(), std::nullopt, AppServerError::unavailable("it stopped")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = CodexAppServer::start(c.program, c.account, {}, short_times());
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), c.expected);
  }
  // The one line is the initialize of the refused case; the "no program" case only borrows this
  // tool's folder.
  EXPECT_EQ(lines_in(refusing).size(), 1u);  // the account cases started nothing
}

// An empty cursor does not by itself end the listing: page two returns "" and no data, and the
// client asks again with "". It stops when that request gets "" back.
TEST(CodexAppServerConnection, ListsModelsPageByPage) {
  testing::FakeCliTool codex("codex", script(R"(
got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"data":[{"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"low"}]},{"id":"h","hidden":true}],"nextCursor":"p2"}}'
got; say '{"id":3,"result":{"nextCursor":""}}'
got; say '{"id":4,"result":{"data":[{"model":"b","displayName":"B"}],"nextCursor":""}}'
cat >/dev/null
)"));
  auto server = started(codex);
  ASSERT_TRUE(server);
  const auto models = server->list_models({});
  ASSERT_TRUE(models) << models.error().text;
  // Model "a" has no display name and takes its id, "b" is named by its `model` key, and the
  // hidden "h" is left out.
  EXPECT_EQ(*models, (std::vector<CodexModelEntry>{{"a", "a", {"low"}, std::nullopt}, {"b", "B", {}, std::nullopt}}));
  const auto lines = lines_in(codex);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"model/list","params":{"cursor":null,"includeHidden":false}})");
  EXPECT_EQ(json_text(lines[3])["params"]["cursor"], "p2");
  EXPECT_EQ(json_text(lines[4])["params"]["cursor"], "");
}

// The first script hands out a new cursor for each page, so only the client's own limit can end
// the loop.
TEST(CodexAppServerConnection, ListingStopsAtTwentyPagesAndFailsWhole) {
  testing::FakeCliTool endless("codex", script(R"(
got; say '{"id":1,"result":{}}'
got
i=2
while got; do say "{\"id\":$i,\"result\":{\"data\":[{\"id\":\"m$i\"}],\"nextCursor\":\"c$i\"}}"; i=$((i+1)); done
)"));
  auto server = started(endless);
  ASSERT_TRUE(server);
  const auto models = server->list_models({});
  ASSERT_TRUE(models) << models.error().text;
  EXPECT_EQ(models->size(), 20u);
  // The two handshake lines plus twenty pages, ids 2 to 21. Reaching the limit is a success with
  // what was gathered.
  EXPECT_EQ(lines_in(endless).size(), 22u);

  testing::FakeCliTool failing("codex", script(R"(
got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"data":[{"id":"a"}],"nextCursor":"x"}}'
got; say '{"id":3,"result":{"data":[{"id":"b"}],"nextCursor":"y"}}'
got; say '{"id":4,"error":{"code":-32603,"message":"internal"}}'
cat >/dev/null
)"));
  auto other = started(failing);
  ASSERT_TRUE(other);
  // The third page fails, and "a" and "b" from the first two are not returned.
  EXPECT_EQ(other->list_models({}), std::unexpected(AppServerError::failed("model/list: internal")));
}

TEST(CodexAppServerConnection, HostConfigIsReadOncePerProcess) {
  testing::FakeCliTool codex("codex", script(R"(
got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"config":{"mcp_servers":{"docs":{"command":"x"}}}}}'
cat >/dev/null
)"));
  auto server = started(codex);
  ASSERT_TRUE(server);
  const auto first = server->host_config({});
  ASSERT_TRUE(first) << first.error().text;
  // The key is one flat string with dots in it, not nested objects.
  EXPECT_EQ((*first)["mcp_servers.docs.enabled"], false);
  EXPECT_EQ(first->size(), 9u);
  EXPECT_EQ(server->host_config({}), *first);
  // Two handshake lines and one config request: the second host_config call sent nothing.
  EXPECT_EQ(lines_in(codex).size(), 3u);

  testing::FakeCliTool dotted("codex", script(R"(
got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"config":{"mcp_servers":{"docs.v2":{}}}}}'
cat >/dev/null
)"));
  auto refused = started(dotted);
  ASSERT_TRUE(refused);
  // With dots as separators, "mcp_servers.docs.v2.enabled" would not show where the server's name
  // ends, so such a name is refused instead of being switched off under a wrong key.
  EXPECT_EQ(refused->host_config({}), std::unexpected(AppServerError::unavailable(
                                          "unsupported MCP name in host-model configuration; use isolated exec")));
}

}  // namespace
}  // namespace qiv::model::cli
