/*
 * Tests of the builder that turns switches and given parts into a runtime, and of the settings
 * record and error texts beside it. The cases that build take one path: a temporary workspace
 * folder, an environment held in a map, chained calls on a builder, then a build on the moved
 * builder that yields a runtime or an error. What a switch did is read from the runtime's fields,
 * such as its engine's adapters, its per-turn tools and its harness configuration. The result is
 * checked with an ASSERT before it is used, since a failed build holds no runtime to look into.
 */
#include "qiv/sdk/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/acp/programs.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::sdk {
namespace {

// Reserves a single namespace and leaves the rest of ToolSource to its defaults, so a clash can be
// provoked with no real tool behind it: two of these with one name collide, and one named "files"
// keeps the files tool out.
class NamespaceSource final : public runtime::ToolSource {
 public:
  explicit NamespaceSource(std::string ns) : ns_(std::move(ns)) {}
  std::vector<std::string> reserved_namespaces() const override { return {ns_}; }

 private:
  std::string ns_;
};

// Each call makes a new client, so a test that compares identities has to keep the one it gave to
// the builder.
model::SharedClient mock_client() { return std::make_shared<model::MockClient>(model::MockSetup{}); }

TEST(QivBuilder, ContextBudgetIsReadWhenTheBuilderIsMade) {
  // A whole decimal number is taken, with a leading plus or blanks around it. 4294967295 is the
  // largest value of 32 unsigned bits, so 4294967296 gives no budget instead of wrapping to 0.
  // Trailing letters, a minus sign, a lone plus and an empty text give none either.
  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> cases[] = {
      {"+12", 12u}, {" 12 ", 12u}, {"4294967295", 4294967295u}, {"12a", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"4294967296", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [value, budget] : cases) {
    model::MapEnvironment env;
    // The last case leaves the variable out altogether, which is not the same input as an empty
    // text, though both end in no budget.
    if (value) env.set("QIV_CTX_BUDGET", *value);
    EXPECT_EQ(QivBuilder(env).context_budget(), budget) << value.value_or("(unset)");
  }
}

TEST(QivBuilder, DefaultsWorkInTheWorkspaceFolderOfTheCurrentFolder) {
  model::MapEnvironment env;
  const QivBuilder builder(env);
  // The default is compared as written, relative and unresolved. Once a runtime is built its store
  // root is the canonical path, which is why later tests resolve the folder before comparing.
  EXPECT_EQ(builder.workspace_folder(), std::filesystem::path("./qiv-workspace"));
}

TEST(QivBuilder, TheComputerSwitchOffersTheComputerOnlyWithAState) {
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder without(env);
  // Asking for the computer without giving a state is not an error: the build succeeds, and the
  // computer, the per-turn tools and the context provider are all absent.
  without.workspace(dir.path() / "plain").provider(mock_client()).computer(true);
  auto plain = std::move(without).build();
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->computer, nullptr);
  EXPECT_TRUE(plain->turn_tools.empty());
  EXPECT_EQ(plain->harness.context_provider, nullptr);

  computer::scripted::Rig rig({});
  QivBuilder with(env);
  // The state alone is enough here; computer(true) is not called.
  with.workspace(dir.path() / "ws").provider(mock_client()).computer_state(rig.state);
  auto built = std::move(with).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(built->computer, rig.state);
  ASSERT_EQ(built->turn_tools.size(), 1u);
  auto tools = built->turn_tools[0]->turn_adapter("session:1");
  EXPECT_EQ(tools->namespace_name(), "computer");
  EXPECT_EQ(tools->descriptors().size(), 14u);
  // No settings file to keep the choice in: no capability to turn it on.
  EXPECT_EQ(built->turn_tools[0]->turn_context("session:1"), nullptr);
  EXPECT_EQ(built->harness.context_provider, nullptr);
}

TEST(QivBuilder, TheWorkersSwitchBuildsTheAgentProgramsWithGrokUnderTheStoreRoot) {
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder without(env);
  // The workers are off unless asked for, and off means a null pointer, not an empty table, so a
  // user of the field has to test it first.
  without.workspace(dir.path() / "plain").provider(mock_client());
  auto plain = std::move(without).build();
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->workers, nullptr);

  QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(mock_client()).workers(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_NE(built->workers, nullptr);
  const auto& rows = built->workers->rows();
  ASSERT_EQ(rows.size(), 3u);
  // The expected home starts from the store's own root, not from the folder given to the builder:
  // the two may be spelled differently once links are resolved, and would then not compare equal
  // as paths.
  EXPECT_EQ(rows[2].home, built->engine()->store()->root() / "workers" / "grok");
}

TEST(QivBuilder, BuildsAnEngineOverTheWorkspaceStoreWithTheFilesTool) {
  testing::TempDir dir;
  model::MapEnvironment env;
  auto client = mock_client();
  QivBuilder builder(env);
  // The seven steps and the planner are set here to be found again in the settings below. The
  // critic is not mentioned, so its "on" in that view is the default.
  builder.workspace(dir.path() / "ws").provider(client).files(true).max_steps(7).planner(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::vector<std::string> namespaces;
  for (const auto& a : built->engine()->all_adapters()) namespaces.push_back(a->namespace_name());
  EXPECT_EQ(namespaces, std::vector<std::string>{"files"});
  // A files answer reads, for the model, as the files presenter writes it.
  ASSERT_EQ(built->harness.turn_handlers.size(), 1U);
  // The handler is asked directly with a made-up answer, so no file is needed. The text "x\n" is
  // followed by another line break and the version, which leaves one blank line between them; the
  // path becomes the summary's only identifier.
  const auto read = built->harness.turn_handlers[0]->present(
      "files.read", Json::object({{"path", "a.md"}, {"text", "x\n"}, {"version", "0123456789abcdef"}}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text, "x\n\nversion 0123456789abcdef");
  EXPECT_EQ(read->identifiers, std::vector<std::string>{"a.md"});
  // One given client fills both roles, and the router hands out that same object. The pointers are
  // compared, since a copy with the same label would also pass a check by name.
  EXPECT_EQ(built->models.fast, client);
  EXPECT_EQ(built->models.strong, client);
  EXPECT_EQ(built->router->current().strong, client);
  ASSERT_NE(built->lanes, nullptr);
  const auto settings = built->settings();
  // The temporary folder may be reached through a symbolic link, in which case the plain path
  // would differ from the resolved store root.
  EXPECT_EQ(settings.store_root, std::filesystem::canonical(dir.path() / "ws"));
  EXPECT_EQ(settings.max_steps, 7u);
  // With no budget set the view shows the rule by model instead of a number. The pairs are
  // compared as a list, so their order counts as well.
  EXPECT_EQ(settings_view(settings),
            (std::vector<std::pair<std::string, std::string>>{
                {"context budget", "by model: a quarter of its window, 6000 to 48000 tokens per request"},
                {"max steps", "7"},
                {"planner / critic", "on / on"},
                {"changes", "ask first"}}));
}

TEST(QivBuilder, TheProcessesSwitchOpensTheRegistryAndRegistersItsTools) {
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(mock_client()).processes(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_NE(built->processes, nullptr);
  EXPECT_EQ(built->processes->folder(), std::filesystem::canonical(dir.path() / "ws") / "processes");
  std::vector<std::string> namespaces;
  for (const auto& a : built->engine()->all_adapters()) namespaces.push_back(a->namespace_name());
  EXPECT_EQ(namespaces, std::vector<std::string>{"process"});
  ASSERT_EQ(built->harness.turn_handlers.size(), 1U);
  // An empty list reads as words, so the model is not handed an empty answer.
  const auto listed = built->harness.turn_handlers[0]->present("process.list", Json::object({{"processes", Json::array()}}));
  EXPECT_EQ(listed->text, "no processes");
  // Nothing was started, so the answer is an empty list of ports and not an error.
  EXPECT_TRUE(built->ports_of_project(dir.path()).empty());
  // The processes switch also brings a context provider. A need it does not know is answered with
  // a sentence, which the connections test below expects unchanged with the accounts placed in
  // front.
  ASSERT_NE(built->harness.context_provider, nullptr);
  EXPECT_EQ(built->harness.context_provider->find("nothing-known", {}), "nothing matches `nothing-known`.");
}

TEST(QivBuilder, TheConnectionsSwitchOpensTheAccountsAndAnswersTheirCapabilitiesFirst) {
  testing::TempDir dir;
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid"}};
  QivBuilder builder(env);
  // The secret store is opened under the temporary folder and handed over, so the secrets of this
  // test go away with it. A store that cannot be opened makes value() throw, which ends the test
  // before the build.
  builder.workspace(dir.path() / "ws")
      .provider(mock_client())
      .processes(true)
      .secret_backend(connect::SecretStore::open(dir.path() / "secrets", env).value())
      .connections(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_NE(built->connections, nullptr);
  EXPECT_EQ(built->connections->path(), std::filesystem::canonical(dir.path() / "ws") / "connections.json");
  // A reference into the built runtime, usable only as long as that runtime is alive.
  const auto& capabilities = built->harness.context_provider;
  ASSERT_NE(capabilities, nullptr);
  // The accounts answer first, the installer after them.
  EXPECT_EQ(capabilities->find("mail", {}),
            "Mail (send email from your account) is not connected. acquire_capability with need \"mail\" asks the "
            "person to connect it.");
  EXPECT_TRUE(capabilities->asks_first("mail"));
  // The accounts know nothing of this need, so the question passes on to the installer, whose
  // answer is the same as when it stands alone.
  EXPECT_EQ(capabilities->find("nothing-known", {}), "nothing matches `nothing-known`.");
  EXPECT_EQ(built->tool_sources.size(), 2U);  // the registered adapters, then the connected accounts' tools

  // A given store is used as it is.
  auto given = built->connections;
  QivBuilder again(env);
  // No connections(true) here: giving a store is enough. The store belongs to the first workspace
  // while this runtime lives in "ws2", so the equal pointer below shows that no second store was
  // opened in its place.
  again.workspace(dir.path() / "ws2").provider(mock_client()).connection_store(given);
  auto rebuilt = std::move(again).build();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().text();
  EXPECT_EQ(rebuilt->connections, given);
}

TEST(QivBuilder, TheExecSwitchWithoutTheEntryHookOffersNoCodeRuns) {
  // This test program never ran the contained-run entry hook.
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder builder(env);
  // The missing entry hook does not fail the build. The switch is then without effect, and a
  // caller has to look at the adapters to learn whether code can be run.
  builder.workspace(dir.path() / "ws").provider(mock_client()).exec(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_TRUE(built->engine()->all_adapters().empty());
  EXPECT_TRUE(built->skill_folders.empty());
  // The skills go with the tool: where no code can be run, their folder is not written either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ws" / "exec" / "skills"));
}

// A tool complete enough to be registered but not to run anything, since its launcher path names
// no program. The values are given by position, so a change in the order of the struct's fields
// has to be followed here.
exec::CodeRunTool code_tool(const std::filesystem::path& ws) {
  return exec::CodeRunTool{{exec::PythonEnvironment::create(ws / "exec" / "python")}, "/nonexistent/launcher",
                           ws / "exec" / "runs", exec::CodeRunAdmission::create(2, 8), {}};
}

TEST(QivBuilder, AGivenCodeRunToolIsRegisteredWithItsSkillsAndPresenter) {
  testing::TempDir dir;
  model::MapEnvironment env;
  const auto ws = dir.path() / "ws";
  // Kept by the test so that its admission object can be compared with the one the runtime holds
  // after the build.
  const auto tool = code_tool(ws);
  QivBuilder builder(env);
  builder.workspace(ws).provider(mock_client()).code_tools(tool);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  std::vector<std::string> namespaces;
  for (const auto& a : built->engine()->all_adapters()) namespaces.push_back(a->namespace_name());
  EXPECT_EQ(namespaces, std::vector<std::string>{"code"});
  // Resolved only after the build, because canonical throws for a folder that does not exist.
  const auto skills = std::filesystem::canonical(ws) / "exec" / "skills";
  EXPECT_EQ(built->skill_folders, std::vector<std::filesystem::path>{skills});
  EXPECT_TRUE(std::filesystem::exists(skills / "data-analysis" / "SKILL.md"));
  ASSERT_EQ(built->harness.turn_handlers.size(), 1U);
  EXPECT_EQ(built->harness.turn_handlers[0]->present("code.run", Json::object({{"exit_code", 0}}))->text, "exit 0");
  EXPECT_EQ(built->code_runs, tool.admission) << "the program's stop can end the runs it admits";
}

TEST(QivBuilder, UnwritableSkillsAreOnlyAWarning) {
  testing::TempDir dir;
  model::MapEnvironment env;
  const auto ws = dir.path() / "ws";
  std::filesystem::create_directories(ws / "exec");
  // The stream is a temporary and is closed at the end of this statement, so the file is on disk
  // before the build tries to make a folder of the same name.
  std::ofstream(ws / "exec" / "skills") << "a file where the folder goes";
  const auto tool = code_tool(ws);
  // Has to exist before the build, as the warning is written during it.
  testing::LogCapture logs;
  QivBuilder builder(env);
  builder.workspace(ws).provider(mock_client()).code_tools(tool);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_TRUE(built->skill_folders.empty());
  // Only the skills are lost; the code tool itself is still registered.
  EXPECT_EQ(built->engine()->all_adapters().size(), 1U);
  // The fixed start of the message is compared, since the path after it changes with the temporary
  // folder.
  EXPECT_NE(logs.text().find("Run code's skills not written to "), std::string::npos) << logs.text();
}

// The web switch offers the web tools to turns, each turn's copy asking the
// turn's model first, and presents their results.
TEST(QivBuilder, TheWebSwitchOffersTheWebToolsToTurns) {
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(mock_client()).web(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // The engine has no web adapter of its own, so a caller that looks only at the engine would miss
  // these tools; they come from the per-turn provider.
  EXPECT_TRUE(built->engine()->all_adapters().empty());
  ASSERT_EQ(built->turn_tools.size(), 1u);
  // The provider answers with the general adapter type. The cast gives access to the engines and
  // yields null for any other adapter, which the next line catches.
  auto plain = std::dynamic_pointer_cast<tools::web::WebTools>(built->turn_tools[0]->turn_adapter("session:c1"));
  ASSERT_NE(plain, nullptr);
  std::vector<std::string> engines;
  for (const auto& e : plain->engines()) engines.push_back(e->name());
  EXPECT_EQ(engines, (std::vector<std::string>{"brave", "wikipedia"}));
  auto model = mock_client();
  // With the turn's model given there is one engine more than the two above, and it stands first
  // under the model's own label. The order matters, because the model is to be asked before the
  // others.
  auto turn = std::dynamic_pointer_cast<tools::web::WebTools>(
      built->turn_tools[0]->turn_adapter_for_model("session:c1", model));
  ASSERT_NE(turn, nullptr);
  ASSERT_EQ(turn->engines().size(), 3u);
  EXPECT_EQ(turn->engines()[0]->name(), model->label());
  // Its results are presented by the turn's handler, not the runtime's.
  EXPECT_TRUE(built->harness.turn_handlers.empty());
  auto presenter = built->turn_tools[0]->turn_handler("session:c1");
  ASSERT_NE(presenter, nullptr);
  // The answer carries no result list at all, which is presented like an empty one, with the note
  // put after the sentence.
  EXPECT_EQ(presenter->present("web.search", Json::object({{"query", "q"}, {"note", "n"}}))->text,
            "no results for \"q\". n");
}

// The browser switch offers each turn's owner the browser tools over one
// set of sessions, kept for the person's view, with the process registry's
// ports of a project and the snapshot presenter.
TEST(QivBuilder, TheBrowserSwitchOffersTheBrowserToolsToTurns) {
  testing::TempDir dir;
  // The setting names a program that does not exist and PATH is empty, so neither of them leads to
  // a browser that the computer running the tests may have.
  model::MapEnvironment env{{"QIV_BROWSER_BIN", "/nonexistent/browser"}, {"PATH", ""}};
  QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(mock_client()).processes(true).browser(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_NE(built->browser_sessions, nullptr);
  EXPECT_EQ(built->browser_sessions->folder(), dir.path() / "ws" / "browser");
  EXPECT_TRUE(built->browser_sessions->project_ports().has_value());
  ASSERT_EQ(built->turn_tools.size(), 1u);
  // The engine's per-agent tools have to share the runtime's sessions. With a set of their own,
  // the person's view would show other pages than the ones the agents work on.
  ASSERT_EQ(built->engine()->per_agent_tools().size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<browser::BrowserToolSet>(built->engine()->per_agent_tools()[0])->sessions(),
            built->browser_sessions);
  auto adapter = std::dynamic_pointer_cast<browser::BrowserToolAdapter>(built->turn_tools[0]->turn_adapter("session:c1"));
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->owner(), "session:c1");
  EXPECT_EQ(adapter->descriptors().size(), 6u);
  // No browser on this computer: the call says so rather than hanging.
  runtime::CallContext cx;
  // A missing browser shows only at the first call: the build and the list of actions succeed
  // without one.
  auto read = adapter->call("browser.read", Json::object(), cx);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(),
            "tool error: no Chrome, Edge or Brave found on this computer (set QIV_BROWSER_BIN to one)");
  const Json snapshot = {{"url", "https://a.example/"}, {"title", "A"}, {"text", ""}, {"elements", Json::array()},
                         {"lines", 0}, {"signed_in", false}};
  auto presenter = built->turn_tools[0]->turn_handler("session:c1");
  ASSERT_NE(presenter, nullptr);
  // The snapshot is handed straight to the presenter, so this half needs no browser. The title
  // comes out in quotes, then the address and the counts.
  auto summary = presenter->present("browser.read", snapshot);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->text, "\"A\" https://a.example/ (0 lines, 0 elements)");
}

TEST(RuntimeSettings, TheRecordOfTheConfigView) {
  RuntimeSettings settings;
  settings.store_root = "/home/x/store";
  settings.max_steps = 40;
  settings.planner = true;
  settings.critic = false;
  auto written = settings.write_json_value();
  ASSERT_TRUE(written) << written.error();
  // Compared as text, so the order of the keys is part of the check. An absent budget is written
  // as null and not left out, and the permission for changes goes out under the key
  // "allow_mutate".
  EXPECT_EQ(print_json(*written),
            R"({"store_root":"/home/x/store","context_budget":null,"max_steps":40,"planner":true,"critic":false,"allow_mutate":false})");

  settings.context_budget = 12000;
  settings.changes_without_asking = true;
  // Letters outside ASCII are accepted and come back unchanged, as long as the path is valid
  // UTF-8.
  settings.store_root = "/home/x/\u00e9t\u00e9";
  written = settings.write_json_value();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["context_budget"], 12000);
  EXPECT_EQ((*written)["allow_mutate"], true);
  EXPECT_EQ((*written)["store_root"], "/home/x/\u00e9t\u00e9");

  // The byte 0xFF never occurs in UTF-8. The whole record is refused with an error, instead of
  // being written with the path altered.
  settings.store_root = std::string("/home/x/\xff");
  EXPECT_EQ(settings.write_json_value(), std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

TEST(QivBuilder, ModelsComeFromTheEnvironmentWhenNoneIsGiven) {
  testing::TempDir dir;
  model::MapEnvironment env{{"QIV_PROVIDER", "mock"}};  // a mock needs its script: the factory refuses
  QivBuilder builder(env);
  // No provider is given, so the build has to turn to the environment for its models.
  builder.workspace(dir.path() / "ws");
  auto refused = std::move(builder).build();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, QivErrorKind::Model);
  // Only the variable's name is looked for, so the wording around it may change.
  EXPECT_NE(refused.error().text().find("QIV_MOCK_SCRIPT"), std::string::npos) << refused.error().text();
}

TEST(QivBuilder, AGivenToolSourceThatClashesFailsTheBuild) {
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder builder(env);
  // The two sources are different objects, so it is the name alone that collides. A clash between
  // given sources stops the build, whereas a built-in tool whose namespace the given engine
  // already holds is left out and the build goes on, as the next test shows.
  builder.workspace(dir.path() / "ws")
      .provider(mock_client())
      .tool_source(std::make_shared<NamespaceSource>("x"))
      .tool_source(std::make_shared<NamespaceSource>("x"));
  auto built = std::move(builder).build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, QivErrorKind::Engine);
  EXPECT_EQ(built.error().text(), "Tool namespace `x` is already in use");
}

TEST(QivBuilder, TheRuntimeKeepsTheAdaptersItsEngineTookAndTheGivenSourcesAsItsTools) {
  testing::TempDir dir;
  auto store = store::store_open(dir.path() / "ws");
  ASSERT_TRUE(store.has_value());
  // A source of the given engine holds the files namespace: the files tool
  // is refused there and must not be listed as the runtime's.
  auto engine = std::make_shared<runtime::Engine>(*store);
  ASSERT_TRUE(engine->try_register_source(std::make_shared<NamespaceSource>("files")));
  auto given = std::make_shared<NamespaceSource>("y");
  model::MapEnvironment env;
  QivBuilder builder(env);
  // No workspace is named, since the given engine already has its store.
  builder.engine(engine).provider(mock_client()).files(true).processes(true).tool_source(given);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // Two entries: the runtime's own adapters together as one source, then the given source itself,
  // the same object.
  ASSERT_EQ(built->tool_sources.size(), 2u);
  std::vector<std::string> own;
  for (const auto& adapter : built->tool_sources[0]->adapters_for("any")) own.push_back(adapter->namespace_name());
  EXPECT_EQ(own, std::vector<std::string>{"process"});
  EXPECT_EQ(built->tool_sources[1], given);
}

// Right after build the runtime alone holds its engine, which may still be
// changed; once anything else holds it, a change is fatal.
TEST(QivRuntimeDeathTest, EngineMutAfterSharingIsFatal) {
  // In this style the death check runs the test program anew up to the fatal call, instead of
  // going on in a bare fork, which can hang when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  model::MapEnvironment env;
  QivBuilder builder(env);
  builder.workspace(dir.path() / "ws").provider(mock_client()).files(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built.has_value()) << built.error().text();
  ASSERT_TRUE(built->engine_mut().try_register_source(std::make_shared<NamespaceSource>("extra")));
  // The namespaces come in the order of registration, the builder's own tool before the source
  // added afterwards.
  EXPECT_EQ(built->engine()->own_namespaces(), (std::vector<std::string>{"files", "extra"}));
  // This copy is the second holder and has to stay alive through the check below; if it were
  // dropped, the runtime would be alone again and the call would not be fatal.
  auto shared = built->engine();
  EXPECT_DEATH((void)built->engine_mut(), "engine_mut after the engine was shared");
}

TEST(QivError, Texts) {
  // The first text is fixed and names the ways to set a model, the second puts a prefix before the
  // cause, and the third passes its text through as given.
  EXPECT_EQ(QivError::no_model().text(),
            "no model configured: set .provider(), .router(), or the QIV_PROVIDER env var");
  EXPECT_EQ(QivError::answer_not_saved("disk full").text(), "the answer could not be saved: disk full");
  EXPECT_EQ(QivError::other("plain").text(), "plain");
}

}  // namespace
}  // namespace qiv::sdk
