// The Capabilities view's rows through Host::call, over a connection store
// on a sealed secrets file and a loopback stand-in for Google's endpoints.
#include <gtest/gtest.h>

#include <fstream>

#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/runtime/plugins/registry.hpp"
#include "qiv/tools/mcp/mcp_test_support.hpp"
#include "qiv/tools/mcp/plugin.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

// Puts answers and errors in one comparable string, so the tests below also pin the order of the
// JSON members.
std::string capability_calls_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// The constructor prepares a connection store whose Google addresses lead to the loopback server.
// The host is left to open_with, so a test can choose whether it gets that store and can load
// `plugins` beforehand.
class CapabilityCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  CapabilityCalls() {
    secrets = connect::SecretStore::open(dir.path() / "home", env).value();
    // The 200 given here is what lets a disconnect report `"revoked":true`.
    google.on("POST", "/revoke", [](const auto&) { return qiv::testing::Reply::whole(200, "{}"); });
    connections = connect::ConnectionStore::open(
        dir.path() / "home",
        connect::Catalog::builtin(connect::GoogleAddresses::with_endpoint_origin(google.url("")).value()), secrets);
  }
  void TearDown() override {
    if (host) host->close();
  }
  // Without the store `services.connections` stays empty, which is how a host that connects no
  // accounts is made. `plugins` is passed as it stands now, so it has to be loaded before this
  // call.
  std::shared_ptr<Host> open_with(bool with_store) {
    ChatCallServices services;
    if (with_store) services.connections = connections;
    // Copies the project into the fixture so a test can see which one was asked about. It captures
    // `this`, and TearDown closes the host while the fixture is still alive.
    services.tool_namespaces = [this](std::string_view project) {
      asked_project = std::string(project);
      return std::vector<std::string>{"files", "web"};
    };
    services.plugins = plugins;
    host = open_host({}, std::move(services));
    return host;
  }
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }

  model::MapEnvironment env;
  std::shared_ptr<connect::SecretStore> secrets;
  qiv::testing::FakeHttpServer google;
  connect::SharedConnections connections;
  std::shared_ptr<Host> host;
  // Null unless a test loads a registry; the host then lists no added servers.
  std::shared_ptr<runtime::PluginRegistry> plugins;
  std::string asked_project;
};

TEST_F(CapabilityCalls, TheRowsCarryTheirMembersInOrder) {
  open_with(true);
  // The account holds the send scope alone, so Mail is ready while Calendar, under the same
  // provider, is not.
  connections->account_put({.id = "google:1", .provider = "google", .name = "p@example.com",
                            .scopes = {"https://www.googleapis.com/auth/gmail.send"}, .connected_at = 3});
  // Web comes before Files although the namespaces were given as "files", "web": the rows keep the
  // catalogue's order.
  EXPECT_EQ(capability_calls_outcome(call("capabilities", Json::object())),
            R"(ok [{"id":"web","label":"Web","says":"search the web and read pages","state":"ready","added":false},)"
            R"({"id":"files","label":"Files","says":"read and write files in the project folder","state":"ready","added":false},)"
            R"({"id":"mail","label":"Mail","says":"send email from your account","state":"ready","provider":"Google","account":"p@example.com","added":false},)"
            R"({"id":"calendar","label":"Calendar","says":"see your events and add new ones","state":"unavailable","why":"this build of QIV cannot sign in to Google yet","provider":"Google","added":false}])");

  EXPECT_EQ(capability_calls_outcome(call("capability_connect", Json{{"id", "mail"}})), "error Mail is already connected");
  EXPECT_EQ(capability_calls_outcome(call("capability_connect", Json{{"id", "web"}})), "error Web needs no account");
  EXPECT_EQ(capability_calls_outcome(call("capability_disconnect", Json{{"id", "x"}})), "error `x` is not connected");
  // The id names the capability, but the answer describes the account behind it, `google:1`. This
  // comes after the "already connected" check because it removes the account.
  EXPECT_EQ(capability_calls_outcome(call("capability_disconnect", Json{{"id", "mail"}})),
            R"(ok {"id":"google:1","provider":"google","name":"p@example.com","scopes":["https://www.googleapis.com/auth/gmail.send"],"connected_at":3,"revoked":true})");
  EXPECT_TRUE(connections->accounts().empty());
}

// Without a store the Mail and Calendar rows disappear altogether, and connecting or disconnecting
// fails with the same message.
TEST_F(CapabilityCalls, TurningAndWithoutAStore) {
  open_with(false);
  EXPECT_EQ(capability_calls_outcome(call("capabilities", Json::object())),
            R"(ok [{"id":"web","label":"Web","says":"search the web and read pages","state":"ready","added":false},)"
            R"({"id":"files","label":"Files","says":"read and write files in the project folder","state":"ready","added":false}])");
  EXPECT_EQ(capability_calls_outcome(call("capability_connect", Json{{"id", "mail"}})), "error this app connects no accounts");
  EXPECT_EQ(capability_calls_outcome(call("capability_disconnect", Json{{"id", "mail"}})), "error this app connects no accounts");
  // No chat is held elsewhere yet, so the id passes the first check and the string "yes" is what
  // fails.
  EXPECT_EQ(capability_calls_outcome(call("capability_turn", Json{{"id", "computer"}, {"on", "yes"}})),
            "error capability_turn needs `on`");
  EXPECT_EQ(capability_calls_outcome(call("capability_turn", Json{{"id", "mail"}, {"on", true}})),
            "error `mail` is not one this app turns on and off");
  // The id is not trimmed, and the error quotes it with its spaces.
  EXPECT_EQ(capability_calls_outcome(call("capability_turn", Json{{"id", " computer "}, {"on", true}})),
            "error ` computer ` is not one this app turns on and off");

  // While the page shows a chat another runtime holds, its Computer is
  // that runtime's, whether or not `on` was given.
  host->held_chats().set_current("held-elsewhere");
  // The first case shows that letter case does not matter, the second that the held chat is
  // checked before `on`.
  for (const auto& params : {Json{{"id", "COMPUTER"}, {"on", true}}, Json{{"id", "computer"}}}) {
    EXPECT_EQ(capability_calls_outcome(call("capability_turn", params)),
              "error Computer belongs to the chat's runtime; this chat is running elsewhere");
  }
  // With its trailing space the id is nine bytes, so it is not taken for the Computer and the call
  // gets as far as the check of `on`.
  EXPECT_EQ(capability_calls_outcome(call("capability_turn", Json{{"id", "computer "}, {"on", "yes"}})),
            "error capability_turn needs `on`");
  // A held chat changes nothing for other ids; Mail gets the same refusal as before.
  EXPECT_EQ(capability_calls_outcome(call("capability_turn", Json{{"id", "mail"}, {"on", true}})),
            "error `mail` is not one this app turns on and off");
}

TEST_F(CapabilityCalls, TheServersThePersonAddedFollowTheCatalogue) {
  qiv::tools::testing::FixtureServer server;
  // A server that does not start stays listed with its error.
  Json listed = Json::array();
  // One server runs normally and the other exits, giving a ready row and a failed one in the same
  // list.
  for (const auto& [name, mode] : {std::pair{"fx", "normal"}, std::pair{"gone", "exit"}}) {
    const auto command = server.command(mode);
    listed.push_back(Json{{"name", name}, {"command", command.command}, {"args", command.args}});
  }
  std::filesystem::create_directories(dir.path() / "plugins");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the registry reads the file.
  std::ofstream(dir.path() / "plugins" / "plugins.json") << Json{{"plugins", listed}}.dump();
  plugins = runtime::PluginRegistry::load(dir.path() / "plugins", tools::mcp_plugin_connector());
  open_with(false);
  const auto rows = call("capabilities", Json::object());
  ASSERT_TRUE(rows.has_value()) << rows.error().full_text();
  // Web and Files, then the two added servers. It is an ASSERT because the rows at 2 and 3 are
  // indexed below.
  ASSERT_EQ(rows->size(), 4u);
  // Shows that the call passed on the current chat's project; `asked_project` is filled only when
  // the host asks for namespaces.
  EXPECT_EQ(asked_project, host->chats().current()->view().project);
  const auto& fx = (*rows)[2];
  EXPECT_EQ(fx["label"], "fx");
  // The count is taken from the registry, so a change in the fixture server's tools does not break
  // the test. The next check rules out both sides agreeing on zero.
  EXPECT_EQ(fx["says"], std::to_string(plugins->list()[0].tools.size()) + " tools from a server you added");
  EXPECT_NE(fx["says"], "0 tools from a server you added");
  EXPECT_EQ(fx["state"], "ready");
  EXPECT_EQ(fx["added"], true);
  // The failed server keeps its place with no tools, and its start-up error becomes the row's
  // `why`.
  EXPECT_EQ((*rows)[3].dump(),
            R"({"id":"gone","label":"gone","says":"0 tools from a server you added","state":"unavailable",)"
            R"("why":"tool error: MCP server closed the stream during `initialize`","added":true})");
}

}  // namespace
}  // namespace qiv::ui
