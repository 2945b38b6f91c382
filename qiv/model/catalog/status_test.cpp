/*
 * Checks the reading of status output on literal texts, then the whole check against fake tools
 * that are short shell scripts. The fixture registers scripted accounts for the process and points
 * the tool's program variable at the fake. Scripts report back through files in FAKE_DIR (the home
 * they saw, a process id, a mark that they ran), which the tests read with fake.file. Where a
 * check runs on a second thread, the test waits for such a file or for the account's use count
 * before it goes on, so it doesn't depend on a fixed delay.
 */
#include "qiv/model/catalog/status.hpp"

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/model/catalog/catalog_test_support.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_cli_tool.hpp"

namespace qiv::model {
namespace {

using qiv::testing::FakeCliTool;

TEST(CliStatusOutputRead, ReadsEachToolsAnswer) {
  struct Case {
    CliTool tool;
    bool clean;
    std::string text;
    bool signed_in;
    std::string detail;
  };
  // The Claude rows show that a failing exit is ignored, that an empty "authMethod" is kept as it
  // is while a number falls back to "signed in", and that trailing text after the document refuses
  // it. The Codex rows show the first non-blank line, any case and the cut at a second " using ".
  const Case cases[] = {
      {CliTool::claude, true, R"({"loggedIn": true, "authMethod": "claude.ai"})", true, "claude.ai"},
      {CliTool::claude, false, " \n{\"loggedIn\": true}\n\n", true, "signed in"},
      {CliTool::claude, true, R"({"loggedIn": true, "authMethod": ""})", true, ""},
      {CliTool::claude, true, R"({"loggedIn": true, "authMethod": 3})", true, "signed in"},
      {CliTool::claude, true, R"({"loggedIn": "true"})", false, "not signed in"},
      {CliTool::claude, true, R"({"loggedIn": false, "authMethod": "x"})", false, "not signed in"},
      {CliTool::claude, true, "{\"loggedIn\": true}\nwarning: old node\n", false, "not signed in"},
      {CliTool::claude, true, "Logged in", false, "not signed in"},
      {CliTool::codex, true, "Logged in using ChatGPT\n", true, "ChatGPT"},
      {CliTool::codex, true, "\n  \r\nLOGGED IN\r\n", true, "signed in"},
      {CliTool::codex, true, "Logged in using a using b\n", true, "a"},
      {CliTool::codex, true, "Logged in using \n", true, "signed in"},
      {CliTool::codex, false, "Logged in using ChatGPT\n", false, "not signed in"},
      {CliTool::codex, true, "Not logged in\n", false, "not signed in"},
      {CliTool::codex, true, "", false, "not signed in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli_status_output_read(c.tool, c.clean, c.text), std::make_pair(c.signed_in, c.detail));
  }
}

// The account store is global to the process, so it is set before each test and cleared after it;
// a store left behind would be seen by the next test.
class CliStatusCheck : public ::testing::Test {
 protected:
  void SetUp() override { set_model_accounts(accounts); }
  void TearDown() override { set_model_accounts(nullptr); }

  // Writes env before the check, so a test that calls this on another thread leaves env alone
  // until that thread is joined.
  CliState check(CliTool tool, const FakeCliTool& fake, const std::optional<ModelAccount>& account = std::nullopt,
                 std::chrono::milliseconds limit = kCliStatusTimeout, std::stop_token stop = {}) {
    env.set(tool == CliTool::claude ? "QIV_CLAUDE_BIN" : "QIV_CODEX_BIN", fake.program().string());
    return cli_status_check(tool, account, std::move(stop), {.env = &env, .limit = limit});
  }

  std::shared_ptr<ScriptedAccounts> accounts = std::make_shared<ScriptedAccounts>();
  // Scripts use programs such as sleep, so the otherwise bare environment still needs a search
  // path.
  MapEnvironment env{{"PATH", "/usr/bin:/bin"}};
};

// Runs the scripts for real, so these rows also cover how the two outputs are joined. "deprecated"
// on standard error follows the JSON and makes it unreadable, whereas the Codex answer on standard
// error is found after the blank line from standard output. Exit 3 leaves Claude signed in; exit 1
// signs Codex out.
TEST_F(CliStatusCheck, ScriptedToolsGiveEachRowOfTheTable) {
  struct Case {
    CliTool tool;
    std::string script;
    CliState expected;
  };
  const Case cases[] = {
      {CliTool::claude,
       R"(echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "a@example.com"}'; exit 3)",
       {.tool = CliTool::claude, .detail = "claude.ai", .identity = "a@example.com", .installed = true, .signed_in = true}},
      {CliTool::claude, R"(echo '{"loggedIn": true, "email": ""}')",
       {.tool = CliTool::claude, .detail = "signed in", .identity = "", .installed = true, .signed_in = true}},
      {CliTool::claude, R"(echo '{"loggedIn": true}'; echo 'deprecated' >&2)",
       {.tool = CliTool::claude, .detail = "not signed in", .installed = true}},
      {CliTool::claude, R"(echo '{"loggedIn": false}')",
       {.tool = CliTool::claude, .detail = "not signed in", .installed = true}},
      {CliTool::codex, R"(echo; echo 'Logged in using ChatGPT' >&2)",
       {.tool = CliTool::codex, .detail = "ChatGPT", .installed = true, .signed_in = true}},
      {CliTool::codex, R"(echo 'Logged in using an API key'; exit 1)",
       {.tool = CliTool::codex, .detail = "not signed in", .installed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeCliTool fake(cli_tool_name(c.tool), c.script);
    EXPECT_EQ(check(c.tool, fake), c.expected);
    // The fake records its arguments, which proves that the status command was run and not some
    // other one.
    EXPECT_EQ(fake.args(), (c.tool == CliTool::claude ? std::vector<std::string>{"auth", "status"}
                                                      : std::vector<std::string>{"login", "status"}));
  }
}

TEST_F(CliStatusCheck, AToolThatIsNotThereIsNotInstalled) {
  // The path names no file, so the check stops at locating the program and starts no process.
  env.set("QIV_CLAUDE_BIN", "/nonexistent/claude");
  const auto state = cli_status_check(CliTool::claude, std::nullopt, {}, {.env = &env});
  EXPECT_FALSE(state.installed);
  EXPECT_EQ(state.detail, "not installed (npm install -g @anthropic-ai/claude-code)");
}

TEST_F(CliStatusCheck, AnAccountRunsInItsOwnHomeAndIsGivenBack) {
  const ModelAccount account{.id = "codex~1b4e28ba-2fa1-11d2-883f-0016d3cca427", .provider = "codex", .name = "Work"};
  accounts->save(account);
  // The script writes down the CODEX_HOME it was given; echo ends it with a line feed, hence the
  // "\n" in the comparison below.
  FakeCliTool fake("codex", R"(echo "$CODEX_HOME" > "$FAKE_DIR/home"; echo 'Logged in using ChatGPT')");
  EXPECT_TRUE(check(CliTool::codex, fake, account).signed_in);
  EXPECT_EQ(fake.file("home"), accounts->account_home(account.id)->string() + "\n");
  EXPECT_EQ(account_use_count(account.id), 0u);

  // The sign-in of an account ends with the same check.
  cli::ScopedEnv scoped{{"QIV_CODEX_BIN", fake.program().string()}};
  // This call takes no environment, so the fake is named in the real process environment for the
  // length of the scope.
  EXPECT_EQ(accounts->account_status(CliTool::codex, account, {}),
            (CliAccountStatus{.installed = true, .signed_in = true, .detail = "ChatGPT"}));
}

TEST_F(CliStatusCheck, AnAccountBeingReconnectedIsCheckedInItsHomeWhileItsUseIsCounted) {
  ModelAccount account{.id = "codex~1b4e28ba-2fa1-11d2-883f-0016d3cca427", .provider = "codex", .name = "Work"};
  // A reconnecting account must still be checkable, as the check is how a new sign-in is
  // confirmed.
  account.state = AccountState::reconnecting;
  accounts->save(account);
  // The tool waits for the test's word, so the count is read while it runs.
  FakeCliTool fake("codex", R"(echo "$CODEX_HOME" > "$FAKE_DIR/home"
while [ ! -e "$FAKE_DIR/go" ]; do sleep 0.01; done
echo 'Logged in using ChatGPT')");
  // Written by the checking thread and read only after join, which orders the two without a lock.
  std::optional<CliState> state;
  std::thread checking([&] { state = check(CliTool::codex, fake, account); });
  // Kept in a variable and not asserted here: leaving the test now would keep the script looping
  // and destroy a joinable std::thread, which ends the process.
  const bool counted = qiv::testing::eventually([&] { return account_use_count(account.id) == 1; });
  // Creating this file is the word the script's loop waits for.
  std::ofstream(fake.dir() / "go").put('\n');
  checking.join();
  EXPECT_TRUE(counted) << "the check of a reconnecting account counts its use";
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->signed_in) << state->detail;
  EXPECT_EQ(fake.file("home"), accounts->account_home(account.id)->string() + "\n");
  EXPECT_EQ(account_use_count(account.id), 0u) << "the use is given back";
}

// Two refusals that must come before any process starts. The codex account asked of Claude fails
// on the provider, before the program is looked for, so installed stays false. Revision 1 against
// the saved revision 2 fails later, when the account's environment is applied, so installed is
// already true.
TEST_F(CliStatusCheck, AnAccountThatNoLongerServesStartsNothing) {
  const ModelAccount saved{.id = "codex~1b4e28ba-2fa1-11d2-883f-0016d3cca427", .provider = "codex", .revision = 2};
  accounts->save(saved);
  FakeCliTool fake("codex", R"(echo ran > "$FAKE_DIR/ran"; echo 'Logged in')");
  struct Case {
    CliTool tool;
    ModelAccount account;
    CliState expected;
  };
  ModelAccount older = saved;
  older.revision = 1;
  const Case cases[] = {
      {CliTool::claude, saved, {.tool = CliTool::claude, .detail = "This account belongs to another provider."}},
      {CliTool::codex, older,
       {.tool = CliTool::codex,
        .detail = "codex error: This account is unavailable. Choose an account or reconnect it in Models.",
        .installed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.revision);
    EXPECT_EQ(check(c.tool, fake, c.account), c.expected);
    // An absent file reads as empty, so this shows that the script did not run.
    EXPECT_EQ(fake.file("ran"), "");
    EXPECT_EQ(account_use_count(saved.id), 0u);
  }
}

TEST_F(CliStatusCheck, AToolThatNeverExitsTimesOutWithItsWholeTree) {
  // The background sleep is a grandchild of the test; ending only the tool itself would leave it
  // running.
  FakeCliTool fake("claude", R"(sleep 1000 & echo $! > "$FAKE_DIR/grandchild"; sleep 1000)");
  // Long enough for the tool to start and name its grandchild on a loaded machine.
  const auto state = check(CliTool::claude, fake, std::nullopt, std::chrono::milliseconds(1500));
  EXPECT_EQ(state, (CliState{.tool = CliTool::claude, .detail = "status check timed out", .installed = true}));
  // The grandchild may take a moment to disappear after the check has returned, so its end is
  // polled for.
  EXPECT_TRUE(qiv::testing::eventually([&] { return process_gone(fake.file("grandchild")); }));
}

TEST_F(CliStatusCheck, ADroppedCheckEndsItsTreeAndGivesBackTheUse) {
  const ModelAccount account{.id = "claude~1b4e28ba-2fa1-11d2-883f-0016d3cca427", .provider = "claude", .name = "Me"};
  accounts->save(account);
  FakeCliTool fake("claude", R"(sleep 1000 & echo $! > "$FAKE_DIR/grandchild"; sleep 1000)");
  std::stop_source stop;
  std::jthread checking([&] { check(CliTool::claude, fake, account, kCliStatusTimeout, stop.get_token()); });
  // A written process id proves that the tool is running, so the stop below interrupts a live
  // check and not one still starting.
  ASSERT_TRUE(qiv::testing::eventually([&] { return !fake.file("grandchild").empty(); }));
  // The use is counted before the tool starts, so once the grandchild exists the count is certain
  // to be 1.
  EXPECT_EQ(account_use_count(account.id), 1u);
  stop.request_stop();
  checking.join();
  // Read after the join, when the check has returned and its hold on the account is gone.
  EXPECT_EQ(account_use_count(account.id), 0u);
  EXPECT_TRUE(qiv::testing::eventually([&] { return process_gone(fake.file("grandchild")); }));
}

// Pins the ids, their order, the display names and the order of the efforts; the Codex entry has
// no efforts at all.
TEST(BuiltinCliOptions, ClaudeHasThreeModelsWithFiveEffortsAndCodexItsDefault) {
  const std::vector<std::string> five{"low", "medium", "high", "xhigh", "max"};
  EXPECT_EQ(builtin_cli_options(CliTool::claude),
            (std::vector<ModelOption>{{"sonnet", "Sonnet", five}, {"opus", "Opus", five}, {"fable", "Fable", five}}));
  EXPECT_EQ(builtin_cli_options(CliTool::codex), (std::vector<ModelOption>{{"default", "Default"}}));
}

}  // namespace
}  // namespace qiv::model
