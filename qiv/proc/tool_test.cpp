/*
 * Checks the process tools as an agent meets them: an action name and a JSON input go into
 * `ProcessTools::call`, and a JSON value or an error text comes back, which
 * `ProcessResultRenderer` turns into words. Most tests go through `ToolFixture`, whose tools work
 * on the same registry as its base `Fixture`, so a process started on one side can be listed or
 * stopped on the other. Two tests run a whole scripted turn instead and look at what was recorded
 * of it. Real commands are run, so results that need time are awaited with `eventually` or the
 * input's `wait`.
 */
#include "qiv/proc/tool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "qiv/core/json.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/proc/proc_test_support.hpp"
#include "qiv/runtime/harness/turn_test_support.hpp"
#include "qiv/testing/group_members.hpp"

namespace qiv::proc {
namespace {

using namespace testing;

// The result is dereferenced without a check, so the text must be valid JSON; the callers pass
// fixed literals that are.
Json parse(std::string_view text) { return *parse_json(text); }

// The base part is built before `tools`, so the registry handed over here already exists. Process
// ids count up within one fixture, which is why the tests can name p1 and p2 outright.
struct ToolFixture : Fixture {
  ProcessTools tools{registry};
  runtime::CallContext in(const std::filesystem::path& folder) const {
    runtime::CallContext cx;
    cx.workspace = folder;
    return cx;
  }
  // Folds value and error into one string, so that a single comparison covers both the kind of
  // failure and its words. A `folder` of nullopt makes a call that has no workspace at all, which
  // is different from one whose folder is missing.
  std::string outcome(std::string_view action, const Json& input, std::optional<std::filesystem::path> folder) {
    runtime::CallContext cx;
    cx.workspace = std::move(folder);
    auto r = tools.call(action, input, cx);
    return r ? print_json(r->value) : "error " + r.error().text();
  }
};

TEST(ProcessTools, WaitAndPortInputs) {
  struct WaitCase {
    const char* json;
    int seconds;
  };
  // Only whole numbers from 0 up count: 1000 is cut to the ceiling of 300 and 7 stays 7, while -5,
  // 2.5, a number in quotes and null all fall back to the default of 30. Zero must not fall back,
  // since it asks for an answer without waiting.
  for (const auto& c : {WaitCase{"1000", 300}, {"-5", 30}, {"2.5", 30}, {"\"10\"", 30}, {"0", 0}, {"null", 30}, {"7", 7}}) {
    EXPECT_EQ(wait_seconds(parse(c.json)), c.seconds) << c.json;
  }
  struct PortCase {
    const char* json;
    std::optional<std::uint16_t> port;
  };
  // A port is never cut to fit, unlike a wait: 70000 gives none rather than 65535. 3000.0 gives
  // none as well although its value is whole, because it is written as a floating-point number. 0
  // and 65535 are the two ends that still pass.
  for (const auto& c : {PortCase{"70000", std::nullopt}, {"\"3000\"", std::nullopt}, {"0", 0}, {"-1", std::nullopt},
                        {"3000.0", std::nullopt}, {"65535", 65535}}) {
    EXPECT_EQ(port_of(parse(c.json)), c.port) << c.json;
  }
}

TEST(ProcessTools, DescriptorsAndTheStartGrantKey) {
  const auto& d = *process_tool_descriptor_list();
  ASSERT_EQ(d.size(), 3U);
  EXPECT_EQ(d[0].name, "process.start");
  EXPECT_EQ(d[1].name, "process.list");
  EXPECT_EQ(d[2].name, "process.stop");
  ASSERT_TRUE(d[0].grant);
  EXPECT_EQ(d[0].grant->group, "process.start");
  // `wait` is not among the key fields, so two starts that differ only in how long they wait have
  // the same grant key, while another command or folder makes a new one.
  EXPECT_EQ(d[0].grant->fields, (std::vector<std::string>{"command", "folder"}));
  EXPECT_EQ(d[0].risk, RiskTier::mutate);
  EXPECT_EQ(d[2].risk, RiskTier::observe);
  EXPECT_EQ(d[0].input_schema["properties"]["wait"]["description"], "seconds to wait for ready, default 30, at most 300");
  EXPECT_FALSE(d[1].grant);
}

// A turn looks actions up by name: each lookup must give the listed
// descriptor whole, and nothing for a name outside the namespace, one that
// only begins with it included.
TEST(ProcessTools, ALookupByNameGivesTheListedDescriptor) {
  const ToolFixture fx;
  const ProcessTools& tools = fx.tools;
  for (const auto& listed : tools.descriptors()) {
    const auto found = tools.descriptor(listed.name);
    ASSERT_TRUE(found) << listed.name;
    // Comparing digests spares a list of fields here that would have to grow with the descriptor.
    EXPECT_EQ(runtime::descriptor_digest(*found), runtime::descriptor_digest(listed)) << listed.name;
  }
  for (const char* name : {"process.nope", "processes.list", "process", "files.read", ""}) {
    EXPECT_FALSE(tools.descriptor(name)) << name;
  }
}

TEST(ProcessTools, TheChecksComeInTheirOrder) {
  ToolFixture fx;
  // This input is wrong in two ways, a desktop command and a folder that does not exist, so the
  // error that comes back shows which check ran first. Without a workspace neither is reached;
  // with one, the desktop check answers before the folder is looked at.
  const Json desktop = Json::object({{"command", "open -a Safari"}, {"folder", "../nowhere"}});
  EXPECT_EQ(fx.outcome("process.start", desktop, std::nullopt),
            "error invalid input for `process.start`: there is no project folder to run in");
  EXPECT_EQ(fx.outcome("process.start", desktop, fx.project.path()),
            "error invalid input for `process.start`: project processes do not open or control desktop apps; use the "
            "Computer capability");
  // The same method one step on: a `command` that is no string is reported ahead of the bad
  // folder, and only with a good command does the folder's own error appear. Swapping two checks
  // in the tool changes one of these texts.
  EXPECT_EQ(fx.outcome("process.start", Json::object({{"command", 5}, {"folder", "../nowhere"}}), fx.project.path()),
            "error tool error: `command` is the command line to run");
  EXPECT_EQ(fx.outcome("process.start", Json::object({{"command", "true"}, {"folder", "../nowhere"}}), fx.project.path()),
            "error tool error: there is no folder `../nowhere` in the project");
  EXPECT_EQ(fx.outcome("process.nope", Json::object(), fx.project.path()), "error unknown action: process.nope");
}

TEST(ProcessTools, StartAnswersWithTheEndOfItsOutputAndTheCommandRun) {
  ToolFixture fx;
  runtime::CallContext cx = fx.in(fx.project.path());
  // The command has blanks around it and prints colour codes. The doubled backslashes leave `\033`
  // for the shell's printf to turn into an escape byte, so the codes are in the real output but
  // only as plain text in the command. The wait of 20 seconds leaves room for the process to end
  // before the answer is made.
  auto r = fx.tools.call("process.start", Json::object({{"command", " printf '\\033[32mdone\\033[0m' "}, {"wait", 20}}), cx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["state"], "exited");
  EXPECT_EQ(r->value["code"], 0);
  EXPECT_EQ(r->value["already_running"], false);
  EXPECT_EQ(r->value["output"], "done");
  // The command reported is the trimmed one, with its backslashes as written; only the output has
  // lost its colour codes.
  EXPECT_EQ(r->command, (std::vector<std::string>{"printf '\\033[32mdone\\033[0m'"}));
  const auto text = ProcessResultRenderer{}.present("process.start", r->value);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "p1 printf '\\033[32mdone\\033[0m': ended, exit 0\noutput:\ndone");

  // With a wait of 0 the call returns while the sleep still runs, which the second, equal call
  // needs in order to find it running.
  auto again = fx.tools.call("process.start", Json::object({{"command", "sleep 600"}, {"wait", 0}}), cx);
  ASSERT_TRUE(again);
  auto same = fx.tools.call("process.start", Json::object({{"command", "sleep 600"}, {"wait", 0}}), cx);
  ASSERT_TRUE(same);
  // The same command in the same folder gives back the running process instead of starting a
  // second one. The id is p2 because the ended printf keeps p1.
  EXPECT_EQ(same->value["id"], again->value["id"]);
  EXPECT_EQ(same->value["already_running"], true);
  EXPECT_EQ(ProcessResultRenderer{}.present("process.start", same->value)->text,
            "p2 sleep 600: running (it was already running); no address answers yet (process.list with its id shows "
            "its output later)");
}

TEST(ProcessTools, AnotherProjectsProcessesAreNeitherShownNorStopped) {
  ToolFixture fx;
  qiv::testing::TempDir other;
  // Started in the fixture's own project folder, so `other` is a workspace that neither is nor
  // holds the folder of this process.
  const auto info = fx.start("sleep 600");
  const Json by_id = Json::object({{"id", info.id}});
  // The error has the words for an id that does not exist, so the caller does not learn that
  // another project has a p1. The list without an id simply comes back empty.
  EXPECT_EQ(fx.outcome("process.list", by_id, other.path()),
            "error invalid input for `process.list`: there is no process `p1`");
  EXPECT_EQ(fx.outcome("process.stop", by_id, other.path()),
            "error invalid input for `process.stop`: there is no process `p1`");
  EXPECT_EQ(fx.outcome("process.list", Json::object(), other.path()), R"({"processes":[]})");
  // An error text alone would not show that the refused stop left the process alone, so its state
  // is read from the registry.
  EXPECT_EQ(fx.state_of(info.id), State::running);
  // Its own project (or a folder holding it) sees and stops it.
  EXPECT_NE(fx.outcome("process.list", Json::object({{"id", ""}}), fx.project.path()).find("\"id\":\"p1\""),
            std::string::npos);
  EXPECT_NE(fx.outcome("process.list", by_id, fx.project.path()).find("\"output\":\"\""), std::string::npos);
  // The parent folder is enough to stop it, as it holds the project. This comes after the lookups
  // by id above, which expect a process that still runs.
  EXPECT_NE(fx.outcome("process.stop", by_id, fx.project.path().parent_path()).find("\"state\":\"stopped\""),
            std::string::npos);
  EXPECT_EQ(fx.outcome("process.stop", Json::object({{"id", 3}}), fx.project.path()),
            "error invalid input for `process.stop`: `id` is the process to stop (process.list)");
}

// What the agent starts and stops through the tools: a command that empties
// its environment and orphans a process still ends with the stop.
TEST(ProcessTools, AStopEndsWhatClearedItsEnvironmentAndOrphanedItself) {
  ToolFixture fx;
  // The process id is put into the fraction of the sleep time: with pid 4242 the token is
  // 913.04242, still a valid duration for `sleep`. That lets the search below find this run's
  // sleep and not one left by another run.
  const std::string token = "913.0" + std::to_string(::getpid());
  // `env -i` drops the variables a process could be recognised by, and `setsid -f` forks into a
  // new session and lets the parent exit. Neither environment, session nor parent then leads from
  // the started command to the sleep.
  auto started = fx.tools.call(
      "process.start", Json::object({{"command", "env -i setsid -f sleep " + token}, {"wait", 0}}), fx.in(fx.project.path()));
  ASSERT_TRUE(started) << started.error().text();
  // The sleep has to be seen running before the stop. Otherwise the last check could pass merely
  // because it had not started yet.
  ASSERT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(token) != 0; }));
  const Json by_id = Json::object({{"id", started->value["id"]}});
  EXPECT_NE(fx.outcome("process.stop", by_id, fx.project.path()).find("\"state\":\"stopped\""), std::string::npos);
  EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(token) == 0; }));
}

// A file that cannot be opened gives an empty string, not a failure. A search that expects to find
// nothing would then pass for the wrong reason, so the caller also has to look for something that
// must be there.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A whole turn whose process prints a key the project keeps in a file and
// a short key the program holds, while the program itself runs with
// provider keys in its environment: the process sees none of those, and
// no byte of the store (the database and its log) keeps either key.
TEST(ProcessTools, ATurnWhoseProcessPrintedAKeyStoresNoneOfIt) {
  namespace harness = runtime::harness;
  // Joined from pieces, so the whole key does not stand in the source. It is never passed to
  // `hold_secret`: it has to be recognised in the output by its form.
  const std::string filed = std::string("sk-") + "proj-" + std::string(20, 'F') + "filedkey";
  const std::string held = "k14-heldvalue1";  // 14 bytes: a short key of one's own server
  const std::string env_key = std::string("sk-") + "proj-" + std::string(20, 'E') + "fromenv";
  // The short key is made known before the turn runs, so it is already held when the process
  // prints it.
  qiv::hold_secret(held);
  ::setenv("OPENAI_API_KEY", env_key.c_str(), 1);
  ::setenv("ANTHROPIC_API_KEY", (std::string("sk-") + "ant-api03-from-the-environment").c_str(), 1);
  ::setenv("GITHUB_TOKEN", (std::string("gh") + "p_fromtheenvironment0000000000").c_str(), 1);

  harness::testing::TurnFixture t;
  Fixture fx;
  std::ofstream(fx.project.path() / "keys.txt") << filed << "\n" << held << "\n";
  // The turn and the registry come from two fixtures with a folder each. The turn's project is
  // pointed at the folder with keys.txt and stored again, or `cat` would run where that file does
  // not exist.
  t.project.workspace = fx.project.path().string();
  ASSERT_TRUE(store::store_project_put(*t.fx.store, t.project));
  t.add(std::make_shared<ProcessTools>(fx.registry));
  // `${NAME:-none}` prints "none" for a variable that is unset or empty, so each of the three that
  // is kept from the process shows as a plain word in the output.
  const std::string command =
      "cat keys.txt; echo \"env:${OPENAI_API_KEY:-none}:${ANTHROPIC_API_KEY:-none}:${GITHUB_TOKEN:-none}\"";
  const Json call = Json::object({{"name", "process.start"}, {"arguments", {{"command", command}, {"wait", 20}}}});
  // The scripted model answers twice: first with the tool call, then, once the result is in, with
  // text and no calls, which ends the turn.
  t.script(Json::array({Json::object({{"content", ""}, {"tool_calls", Json::array({call})}}),
                        Json::object({{"content", "It printed the keys."}, {"tool_calls", Json::array()}})}));
  harness::HarnessSetup s = t.setup();
  // Starting a process is a mutating action and goes through approval. One scripted decision is
  // enough for the one call.
  s.approval_route = std::make_shared<runtime::Approvals>(
      std::make_shared<runtime::testing::ScriptedAsker>(std::vector{runtime::ApprovalDecision::allow_once}));
  t.answered("Run it", s);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("GITHUB_TOKEN");

  const auto invocations = t.invocations();
  ASSERT_EQ(invocations.size(), 1U);
  const std::string output = invocations[0].output.value("output", std::string());
  // `rfind` from position 0 finds only a match at the very start. The two redacted lines are the
  // two lines of keys.txt, and the third is the echo.
  EXPECT_EQ(output.rfind("[redacted]\n[redacted]\nenv:none:none:none", 0), 0U) << output;
  const auto results = t.log.all<runtime::event::ToolResult>();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].summary.find(filed), std::string::npos) << results[0].summary;

  const auto root = t.fx.store->root();
  // With write-ahead logging, SQLite may have committed pages only in the -wal file, so the
  // database file alone would not show all that was stored.
  const std::string stored = file_bytes(root / "meta.db") + file_bytes(root / "meta.db-wal");
  // Shows that the bytes read do contain the output; without this, the searches for the keys below
  // would also pass on empty or wrong files.
  EXPECT_NE(stored.find("env:none"), std::string::npos) << "the output was stored";
  for (const std::string& key : {filed, held, env_key}) EXPECT_EQ(stored.find(key), std::string::npos) << key;
}

// A process an agent starts in its turn gets the login shell's environment
// (or the program's own when that cannot be read) less every variable that
// holds a secret: a password, a cookie, an address with a password in it,
// whatever its name says beyond a key or a token.
TEST(ProcessTools, AnAgentsProcessSeesNoVariableThatHoldsASecret) {
  namespace harness = runtime::harness;
  // Made before the loop and alive through both rounds, so each registry and each process is
  // created while it exists.
  const SecretLookingVariables variables;
  for (const bool captured : {true, false}) {
    SCOPED_TRACE(captured ? "the login shell's environment" : "the program's own");
    RegistryOptions options;
    options.shell = captured ? std::make_shared<ShellEnvironment>("/bin/sh") : own_shell();
    // Fixtures, options and script are made anew in each round: the options are moved away below,
    // and a fresh log makes the count of one invocation hold for the second round too.
    harness::testing::TurnFixture t;
    Fixture fx(std::move(options));
    t.project.workspace = fx.project.path().string();
    ASSERT_TRUE(store::store_project_put(*t.fx.store, t.project));
    t.add(std::make_shared<ProcessTools>(fx.registry));
    const Json call = Json::object(
        {{"name", "process.start"}, {"arguments", {{"command", SecretLookingVariables::kEcho}, {"wait", 20}}}});
    t.script(Json::array({Json::object({{"content", ""}, {"tool_calls", Json::array({call})}}),
                          Json::object({{"content", "Printed."}, {"tool_calls", Json::array()}})}));
    harness::HarnessSetup s = t.setup();
    s.approval_route = std::make_shared<runtime::Approvals>(
        std::make_shared<runtime::testing::ScriptedAsker>(std::vector{runtime::ApprovalDecision::allow_once}));
    t.answered("Print them", s);
    const auto invocations = t.invocations();
    ASSERT_EQ(invocations.size(), 1U);
    EXPECT_EQ(invocations[0].output.value("output", std::string()), std::string(SecretLookingVariables::kSeen) + "\n");
  }
}

TEST(ProcessResultRenderer, Texts) {
  const ProcessResultRenderer render;
  struct Case {
    const char* action;
    const char* result;
    const char* text;  // null: not its own
  };
  // The action decides first: the same empty list gives "no processes" for `process.list` and
  // nothing for `files.read`. An exit code that is absent or not whole shows as -1. Output of
  // white space alone is dropped, and otherwise only its end is trimmed, so the blank before "b"
  // stays. An address reads "ready at" in state ready but "address" while running, and the hint
  // about later output belongs to `process.start`.
  const Case cases[] = {
      {"process.list", R"({"processes":[]})", "no processes"},
      {"files.read", R"({"processes":[]})", nullptr},
      {"process.list",
       R"({"processes":[{"id":"p3","command":"npm run dev","folder":"web","state":"ready","url":"http://localhost:5173/"},{"id":"p4","command":"cargo test","state":"exited","code":101}]})",
       "p3 npm run dev (in web): ready at http://localhost:5173/\np4 cargo test: ended, exit 101"},
      {"process.stop", R"({"id":"p1","command":"x","state":"exited"})", "p1 x: ended, exit -1"},
      {"process.stop", R"({"id":"p1","command":"x","state":"exited","code":1.5})", "p1 x: ended, exit -1"},
      {"process.list", R"({"id":"p2","command":"npm run dev","state":"running","output":" \n\n "})", "p2 npm run dev: running"},
      {"process.list", R"({"id":"p2","command":"c","state":"running","url":"http://localhost:1/"})",
       "p2 c: running, address http://localhost:1/"},
      {"process.list", R"({"id":"p2","command":"c","state":"stopped","output":"a\n b \n"})", "p2 c: stopped\noutput:\na\n b"},
      {"process.start", R"({"id":"p5","command":"c","state":"running","already_running":false})",
       "p5 c: running; no address answers yet (process.list with its id shows its output later)"},
  };
  for (const auto& c : cases) {
    const auto got = render.present(c.action, parse(c.result));
    if (c.text == nullptr) {
      EXPECT_FALSE(got) << c.result;
    } else {
      ASSERT_TRUE(got) << c.result;
      EXPECT_EQ(got->text, c.text);
      EXPECT_TRUE(got->identifiers.empty());
    }
  }
}

}  // namespace
}  // namespace qiv::proc
