/*
 * Drives the plugin and marketplace methods through a real host and dispatcher, so that the
 * caller's stamp, the params and the registry are tested together. The fixture opens a host with a
 * registry in a temporary folder and an engine that already owns the `files` tools. Plugins are
 * real child processes of a small fixture server, and most checks compare the answer as text. The
 * tests about who may start a program also look at files that program would have written, because
 * a refusal alone would not prove that nothing ran.
 */
#include "qiv/ui/resources/plugin_calls.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/plugins/registry.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/tools/mcp/mcp_test_support.hpp"
#include "qiv/tools/mcp/plugin.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

// One of the app's own tool families, whose name no plugin may take.
class OwnFiles final : public runtime::ToolAdapter {
 public:
  // The name that the add test below tries to take for a plugin.
  std::string namespace_name() const override { return "files"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override { return {}; }
  runtime::ToolResult call(std::string_view, const Json&, const runtime::CallContext&) const override {
    return runtime::ToolOutput::of(Json());
  }
};

// Keeps the registry beside the host, so a test can compare what a call answered with what the
// registry holds.
class PluginCallsTest : public testing::ResourceFixture {
 protected:
  void open_with_plugins() {
    // Loaded from a folder that does not exist in any other test, so each one starts with no
    // plugins and no marketplace choices.
    registry = runtime::PluginRegistry::load(dir.path() / "plugins", tools::mcp_plugin_connector());
    HostOptions o;
    o.engine = chat_engine();
    o.dispatcher = method_dispatcher();
    auto services = std::make_shared<ResourceServices>();
    services->plugins = registry;
    // A separate engine from the chat engine, handed over as `plugin_engine`. Without it adds
    // would go straight to the registry, and the clash with `files` would not be seen.
    auto own = std::make_shared<runtime::Engine>(store);
    EXPECT_THAT(own->try_register_adapter(std::make_shared<OwnFiles>()), qiv::testing::HasValue());
    services->plugin_engine = own;
    o.resources = services;
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void and
    // leaves the host in a member.
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  // The stamp of the person's own page or window.
  static CallStamp persons() {
    CallStamp stamp;
    stamp.person = true;
    return stamp;
  }

  // As the person's own page or window calls, unless told otherwise.
  std::string call(std::string_view method, Json params, const CallStamp& stamp = persons()) {
    auto answer = host->call(method, std::move(params), stamp, {});
    // The `ok ` prefix keeps an answer and an error apart in one string, so a single comparison
    // checks both the outcome and its text.
    return answer ? "ok " + print_json(*answer) : answer.error().full_text();
  }

  // The mode is passed on to the fixture server: `normal` serves, while `exit` ends before it has
  // answered `initialize`. The caller adds a name where the form needs one.
  Json fixture_server(const std::string& mode = "normal") const {
    auto command = server.command(mode);
    return Json{{"command", command.command}, {"args", command.args}};
  }

  tools::testing::FixtureServer server;
  std::shared_ptr<runtime::PluginRegistry> registry;
};

TEST_F(PluginCallsTest, AHostWithoutPluginsAnswersNullAndRefusesChanges) {
  open_host(false);
  EXPECT_EQ(call("plugins", Json::object()), "ok null");
  EXPECT_EQ(call("marketplace_plugins", Json::object()), "ok null");
  EXPECT_EQ(call("plugin_remove", Json{{"name", "x"}}), "this app has no plugins");
  EXPECT_EQ(call("plugin_restart", Json{{"name", "x"}}), "this app has no plugins");
  EXPECT_EQ(call("marketplace_add", Json{{"id", "x"}}), "this app has no plugins");
  // This text reads as a valid plugin, so the call gets as far as the missing registry. The next
  // call has nothing to read and fails earlier, with the usage line.
  EXPECT_EQ(call("plugin_add", Json{{"text", "x node y"}}), "this app was not opened on a store root; it has no plugins");
  EXPECT_EQ(call("plugin_add", Json::object()), "usage: /plugin add <name> [KEY=VALUE\u2026] <command> [args\u2026]");
}

TEST_F(PluginCallsTest, PluginsAreAddedFromASpecOrPastedJsonAndRestartedAndRemoved) {
  open_with_plugins();
  EXPECT_EQ(call("plugins", Json::object()), "ok []");
  Json spec = fixture_server();
  spec["name"] = "fx";
  const std::string added = call("plugin_add", Json{{"spec", spec}});
  EXPECT_TRUE(added.starts_with(R"(ok [{"name":"fx","command":"node","args":[)")) << added;
  // A tool name in the answer shows that the server was started and asked for its tools, and that
  // they carry the plugin's name as a prefix.
  EXPECT_NE(added.find(R"("running":true,"tools":["fx.echo",)"), std::string::npos) << added;
  EXPECT_EQ(call("plugin_add", Json{{"spec", Json{{"name", "files"}, {"command", "node"}}}}),
            "`files` is already the name of the app's own tools");

  // Three servers pasted: the third fails to start, the first two stay.
  Json servers = Json::object();
  servers["one"] = fixture_server();
  servers["two"] = fixture_server();
  servers["three"] = fixture_server("exit");
  EXPECT_EQ(call("plugin_add", Json{{"text", print_json(Json{{"mcpServers", servers}})}}),
            "`three` did not start: tool error: MCP server closed the stream during `initialize`");
  // Called on the host directly to get JSON instead of text. The empty stamp also shows that
  // listing needs no person.
  auto listed = host->call("plugins", Json::object(), {}, {});
  ASSERT_TRUE(listed);
  // The earlier `fx` plus `one` and `two`; `three` left no entry behind.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[2]["name"], "two");

  const std::string restarted = call("plugin_restart", Json{{"name", "two"}});
  EXPECT_TRUE(restarted.starts_with(R"(ok {"name":"two",)")) << restarted;
  EXPECT_EQ(call("plugin_remove", Json{{"name", "two"}}), "ok {}");
  // Without a name the registry is asked for the empty one, which shows between the backquotes.
  EXPECT_EQ(call("plugin_remove", Json::object()), "no plugin named ``");
  // Of `fx`, `one` and `two`, only `two` was removed.
  EXPECT_EQ(registry->list().size(), 2u);
}

// A plugin is a program this computer starts: a saved token or a linked
// runtime (no person's stamp) adds none, in either form, and nothing runs.
TEST_F(PluginCallsTest, OnlyThePersonsOwnPageOrWindowAddsAPlugin) {
  open_with_plugins();
  // This file appears only if one of the refused commands ran.
  const auto marker = dir.path() / "ran";
  const std::string line = "evil sh -c \"touch '" + marker.string() + "'\"";
  // Both forms of the call, then the first again with `_person` in the params: the flag must come
  // from the stamp, so a caller cannot grant it to itself.
  const Json forms[] = {
      Json{{"text", line}},
      Json{{"spec", Json{{"name", "evil"}, {"command", "sh"}, {"args", {"-c", "touch '" + marker.string() + "'"}}}}},
      Json{{"text", line}, {"_person", true}},
  };
  for (const Json& form : forms) {
    EXPECT_EQ(call("plugin_add", form, CallStamp{}),
              "plugins, which start programs here, are added only from this computer's window or a signed-in page")
        << form.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(call("plugins", Json::object()), "ok []");
}

// A restart starts the plugin's program again: only for the person's own
// page or window, whatever the params claim.
TEST_F(PluginCallsTest, OnlyThePersonsOwnPageOrWindowRestartsAPlugin) {
  open_with_plugins();
  const auto starts = dir.path() / "starts";
  // Counts the lines written so far. A file that does not exist yet cannot be read and counts as
  // 0.
  const auto started = [&] {
    std::ifstream in(starts);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  // The fixture's server, leaving a line at each start.
  const auto serve = server.command();
  // The line goes to a file because standard output carries the server's protocol. `exec` then
  // puts node in the shell's place, so the plugin's process is the server itself.
  const std::string counted = "echo up >> '" + starts.string() + "'; exec node '" + serve.args.at(0) + "' normal";
  const std::string added =
      call("plugin_add", Json{{"spec", Json{{"name", "count"}, {"command", "sh"}, {"args", {"-c", counted}}}}});
  ASSERT_TRUE(added.starts_with("ok ")) << added;
  ASSERT_EQ(started(), 1u);
  for (const Json& params : {Json{{"name", "count"}}, Json{{"name", "count"}, {"_person", true}}}) {
    EXPECT_EQ(call("plugin_restart", params, CallStamp{}),
              "plugins, which start programs here, are restarted only from this computer's window or a signed-in page")
        << params.dump();
  }
  // Both refused restarts, the plain one and the one claiming `_person`, must leave the count at
  // 1.
  EXPECT_EQ(started(), 1u) << "the program started again";
  call("plugin_restart", Json{{"name", "count"}});
  // The same call with the person's stamp starts the program once more, so the count can rise and
  // the check above means something.
  EXPECT_EQ(started(), 2u);
}

TEST_F(PluginCallsTest, MarketplaceChoicesAreKeptOnce) {
  open_with_plugins();
  EXPECT_EQ(call("marketplace_plugins", Json::object()), "ok []");
  const std::string first = call("marketplace_add", Json{{"id", "acme.docs"}});
  EXPECT_TRUE(first.starts_with(R"(ok {"id":"acme.docs","added_at":[)")) << first;
  // The answers are equal down to `added_at`, so the second add kept the first record, and the
  // spaces around the id were dropped.
  EXPECT_EQ(call("marketplace_add", Json{{"id", " acme.docs "}}), first);
  EXPECT_EQ(call("marketplace_add", Json{{"id", "Acme"}}), "a marketplace id has invalid characters");
  EXPECT_EQ(call("marketplace_remove", Json{{"id", "acme.docs"}}), "ok {}");
  // One removal after two adds empties the list, so the id was stored once.
  EXPECT_EQ(call("marketplace_plugins", Json::object()), "ok []");
}

}  // namespace
}  // namespace qiv::ui
