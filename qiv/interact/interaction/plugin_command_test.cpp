/*
 * Tests the plugin command from its two parsers up to a change that runs on a thread of its own.
 * The parser and list tests compare whole texts, a spec printed as JSON or the error, so order and
 * wording both count. The fixture tests send argument text through plugin_view to a registry on a
 * temporary store and start a real server with node. The last two tests go through
 * plugin_view_awaited; one holds the server's start at a gate, so that the chat's wait and the
 * change end at different times.
 */
#include "qiv/interact/interaction/plugin_command.hpp"

#include <gtest/gtest.h>

#include "qiv/core/oneshot.hpp"
#include "qiv/interact/interaction/report_test_support.hpp"
#include "qiv/runtime/plugins/plugin_test_support.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/mcp/mcp_test_support.hpp"
#include "qiv/tools/mcp/plugin.hpp"

namespace qiv::interact {
namespace {

std::string text_of(const Report& report) { return testing::report_text(report); }

// Empty arguments and settings are left out of the JSON, so an expected text without "args" or
// "env" also asserts that there were none.
std::string spec_text(const runtime::PluginSpec& spec) { return print_json(spec.to_json()); }

TEST(PluginAddParse, WordsBecomeNameSettingsCommandAndArguments) {
  // One string serves both outcomes: the spec's JSON when the line parses, the error's text when
  // it does not.
  struct Case {
    const char* line;
    std::string spec;  // or the error
  };
  // A word is a setting only before the command, and only with a fitting key: `1KEY=2` is one,
  // while `=v` (no key) and `A-B=1` (a hyphen) become the command itself. After the command, `A=1`
  // is a plain argument. A key given twice keeps the later value, split at its first equals sign,
  // so `K=1 K=2=3` leaves K as `2=3`. An empty quoted word still counts as an argument.
  const Case cases[] = {
      {"docs LOG_LEVEL=debug npx -y scope-server --stdio",
       R"({"name":"docs","command":"npx","args":["-y","scope-server","--stdio"],"env":{"LOG_LEVEL":"debug"}})"},
      {R"(x "/opt/my tools/run" "a b" "")", R"({"name":"x","command":"/opt/my tools/run","args":["a b",""]})"},
      {"x 1KEY=2 cmd", R"({"name":"x","command":"cmd","env":{"1KEY":"2"}})"},
      {"x =v cmd", R"({"name":"x","command":"=v","args":["cmd"]})"},
      {"x A-B=1 cmd", R"({"name":"x","command":"A-B=1","args":["cmd"]})"},
      {"x cmd A=1", R"({"name":"x","command":"cmd","args":["A=1"]})"},
      {"x K=1 K=2=3 cmd", R"({"name":"x","command":"cmd","env":{"K":"2=3"}})"},
      {"x K=1", "a plugin needs a command to start its server"},
      {"x \"cmd", "a quote is not closed"},
      {"  ", "usage: /plugin add <name> [KEY=VALUE\u2026] <command> [args\u2026]"},
  };
  for (const auto& c : cases) {
    auto spec = plugin_add_parse(c.line);
    EXPECT_EQ(spec ? spec_text(*spec) : spec.error(), c.spec) << c.line;
  }
}

TEST(PluginsImportJson, TakesThreeFormsAndRefusesRemoteServers) {
  struct Case {
    const char* text;
    std::string specs;  // the names, or the error
  };
  // Under "mcpServers" the key names the server and beats a "name" inside it, and one server with
  // a "url" fails the whole import, even with a good one before it. In the "plugins" form and the
  // single entry a "url" is let through. Text that is no JSON at all, as in the last case, is read
  // as an add line.
  const Case cases[] = {
      {R"({"mcpServers": {"fs": {"command": "node", "args": ["."]}, "mem": {"command": "m", "name": "ignored"}}})",
       "fs mem"},
      {R"({"mcpServers": {"fs": {"command": "node"}, "web": {"url": "https://x"}}})",
       "`web` is a remote server (url); QIV starts local servers only"},
      {R"({"mcpServers": {"fs": 3}})", "`fs` is not a server object (expected `command` and `args`)"},
      {R"({"mcpServers": {}})", ""},
      {R"({"plugins": [{"name": "a", "command": "x", "url": "kept"}]})", "a"},
      {R"({"name": "fs", "command": "node", "url": "kept"})", "fs"},
      {R"({"command": "node"})", ""},
      {R"({"servers": []})", "no servers in that JSON (expected `mcpServers`, `plugins` or one entry)"},
      {R"({"plugins": [{"name": "a"}]})", "missing field `command`"},
      {"fs node server.js", "fs"},
  };
  for (const auto& c : cases) {
    auto specs = plugins_import_json(c.text);
    std::string got;
    if (specs) {
      // Names are joined by blanks. An import of no servers and one of a single nameless server
      // both give an empty text here, so the nameless one is looked at again below.
      for (const auto& spec : *specs) got += (got.empty() ? "" : " ") + spec.name;
    } else {
      got = specs.error();
    }
    EXPECT_EQ(got, c.specs) << c.text;
  }
  // One entry without a name is read with the empty name (the registry refuses it).
  auto nameless = plugins_import_json(R"({"command": "node"})");
  ASSERT_TRUE(nameless);
  // The size tells a nameless entry from an empty import, which the loop above cannot.
  ASSERT_EQ(nameless->size(), 1u);
  EXPECT_EQ(spec_text((*nameless)[0]), R"({"name":"","command":"node"})");
}

TEST(PluginListText, RowsSayRunningOrStoppedWithToolsOrTheError) {
  EXPECT_EQ(text_of(plugin_list_text({})),
            "No plugins. Add an MCP server with /plugin add <name> <command> [args\u2026]; its tools become "
            "<name>.<tool>.\n");
  // Three states: running with a tool, running with none, and stopped. The counts 1 and 0 also
  // cover "tool" against "tools", and the stopped row shows its error where the others show tools.
  std::vector<runtime::PluginStatus> statuses(3);
  statuses[0].name = "fs";
  statuses[0].running = true;
  statuses[0].tools = {"fs.read"};
  statuses[1].name = "none";
  statuses[1].running = true;
  statuses[2].name = "gone";
  statuses[2].error = "the server stopped";
  const auto report = plugin_list_text(statuses);
  EXPECT_EQ(text_of(report),
            "running | fs | 1 tool: fs.read | \nrunning | none | 0 tools:  | \nstopped | gone | the server stopped | \n"
            "Changes apply from the next turn. /plugin add, /plugin remove <name>, /plugin restart <name>.\n");
  // The tones do not appear in the text form, so they are read from the table, which has to be the
  // report's first block.
  const auto& table = std::get<block::Table>(report.blocks[0]);
  EXPECT_EQ(table.rows[0].cells[0].tone, Tone::success);
  EXPECT_EQ(table.rows[2].cells[0].tone, Tone::error);
  EXPECT_EQ(table.rows[2].cells[2].tone, Tone::muted);
}

// A registry and an engine over one store folder, with a server script to start. Members are
// destroyed in reverse order, so the registry and the engine let go before the server fixture and
// the folder do.
struct PluginCommandFixture {
  qiv::testing::TempDir dir;
  tools::testing::FixtureServer server;
  std::shared_ptr<runtime::Engine> engine;
  std::shared_ptr<runtime::PluginRegistry> registry;

  PluginCommandFixture() {
    engine = std::make_shared<runtime::Engine>(*store::store_open(dir.path() / "store"));
    registry = runtime::PluginRegistry::load(dir.path() / "store", tools::mcp_plugin_connector());
  }
  // Runs one argument text and waits for its end on the calling thread. An error comes back
  // unchanged; of a reply only the report's text is kept.
  std::expected<std::string, std::string> run(const std::string& args) {
    auto reply = plugin_view(*engine, registry.get(), args);
    if (!reply) return std::unexpected(reply.error());
    return text_of(reply->report);
  }
};

// The steps build on each other: the second add needs the first one's name to be taken, and the
// last removal has to leave an empty list.
TEST(PluginCommand, AddsListsRestartsAndRemovesARealServer) {
  PluginCommandFixture f;
  // The line is split at blanks and neither path is quoted, so a blank in either would break it
  // into two words.
  const std::string add = "add fx FIXTURE_LOG=" + f.server.log.string() + " node " +
                          tools::testing::fixture_server().string();
  auto added = f.run(add);
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(added->starts_with("Added fx. Agents may use them from the next turn.\nrunning | fx | 11 tools: fx.echo, "))
      << *added;
  // Words after `list` are ignored.
  auto listed = f.run("list everything");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->starts_with("running | fx | 11 tools: ")) << *listed;
  // `node x` would not start a server either; the answer shows that the taken name is what gets
  // reported.
  EXPECT_EQ(f.run("add fx node x").error(), "there is already a plugin named `fx`");
  auto restarted = f.run("restart fx");
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(restarted->starts_with("Restarted fx.\nrunning | fx")) << *restarted;
  // All that follows `remove` is one name, blanks included, so this looks for `fx other` and
  // leaves fx in place for the next step.
  EXPECT_EQ(f.run("remove fx other").error(), "no plugin named `fx other`");
  auto removed = f.run("remove fx");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->starts_with("Removed fx.\nNo plugins.")) << *removed;
}

TEST(PluginCommand, UsageAndTheAppWithoutPlugins) {
  PluginCommandFixture f;
  const std::string usage =
      "usage: /plugin [add <name> [KEY=VALUE\u2026] <command> [args\u2026] | remove <name> | restart <name>]";
  // The trailing blanks of `restart  ` are trimmed, which leaves it without a name, like the bare
  // `remove`.
  for (const char* args : {"remove", "restart  ", "delete x"}) EXPECT_EQ(f.run(args).error(), usage) << args;
  // Node ends at once when its script does not exist, so the stream closes before the first
  // exchange is done.
  EXPECT_EQ(f.run("add broken node /no/such/server.js").error(),
            "`broken` did not start: tool error: MCP server closed the stream during `initialize`");
  // A name that breaks the rule is reported as such, not as a failed start.
  EXPECT_EQ(f.run("add Broken node x").error(), "`Broken` is not a plugin name (lower-case letters, digits, - and _)");
  // Without a registry even an add gets an ordinary reply, not an error.
  auto without = plugin_view(*f.engine, nullptr, "add x node y");
  ASSERT_TRUE(without);
  EXPECT_EQ(text_of(without->report), "This app has no plugins.\n");
}

// A server whose start-up exchange goes on until the test lets it finish:
// the chat stops waiting meanwhile, and the add still completes.
TEST(PluginCommand, TheChatStopsWaitingWhileTheChangeRunsOn) {
  qiv::testing::TempDir dir;
  auto engine = std::make_shared<runtime::Engine>(*store::store_open(dir.path() / "store"));
  auto entered = std::make_shared<Completion>();
  auto gate = std::make_shared<Completion>();
  // Declared before test_end, so it is destroyed after it: the held start is released first, and
  // joining the change cannot hang.
  ThreadSet changes;
  // Frees a start still held when the test fails, before the change is joined.
  struct StopOnExit {
    std::stop_source source;
    ~StopOnExit() { source.request_stop(); }
  } test_end;
  // The connector runs inside the change. It reports through `entered` that the start has begun,
  // then blocks until the gate opens or the test ends; only an opened gate yields a client.
  auto registry = runtime::PluginRegistry::load(
      dir.path() / "store",
      [entered, gate, end = test_end.source.get_token()](
          const runtime::PluginLaunch& launch) -> std::expected<std::shared_ptr<runtime::PluginClient>, std::string> {
        entered->set();
        if (!gate->wait(end)) return std::unexpected(std::string("the test ended"));
        return std::make_shared<runtime::testing::ScriptedClient>(launch);
      });
  std::stop_source chat;
  OneShot<std::expected<Reply, std::string>> answered;
  // plugin_view_awaited blocks, so it gets its own thread while the test plays the person who
  // stops the chat. The lambda holds references, so all it uses is declared above it.
  auto waiter = qiv::spawn("test-chat", [&](std::stop_token) {
    answered.set(plugin_view_awaited(changes, engine, registry, "add slow node server.js", chat.get_token()));
  });
  // Stopping the chat before the start was entered would not show that a change already under way
  // goes on.
  qiv::testing::until([&] { return entered->is_set(); }, "the server's start");
  // The gate is shut and the chat not stopped, so nothing can have answered yet.
  EXPECT_FALSE(answered.is_set());
  chat.request_stop();
  qiv::testing::until([&] { return answered.is_set(); }, "the chat's wait to end");
  const auto answer = *answered.try_get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the plugin change goes on; the chat stopped waiting for it");
  // A plugin is not listed while its start is still held.
  EXPECT_TRUE(registry->list().empty());

  // Nobody waits for the change any more, so the list is where its end shows.
  gate->set();
  qiv::testing::until([&] { return !registry->list().empty(); }, "the add to end");
  const auto statuses = registry->list();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].name, "slow");
  EXPECT_TRUE(statuses[0].running);
}

TEST(PluginCommand, AWaitedChangeAnswersAsTheCommandDoes) {
  PluginCommandFixture f;
  ThreadSet changes;
  // A default stop token can never be stopped, so this waits until the change itself answers.
  auto listed = plugin_view_awaited(changes, f.engine, f.registry, "list", {});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(text_of(listed->report).starts_with("No plugins.")) << text_of(listed->report);
  EXPECT_EQ(plugin_view_awaited(changes, f.engine, f.registry, "remove nobody", {}).error(),
            "no plugin named `nobody`");
  // After shutdown the set gives no answer for new work. The waiter must then get an error, not
  // wait forever.
  changes.shutdown();
  EXPECT_EQ(plugin_view_awaited(changes, f.engine, f.registry, "list", {}).error(),
            "the plugin change ended without an answer");
}

}  // namespace
}  // namespace qiv::interact
