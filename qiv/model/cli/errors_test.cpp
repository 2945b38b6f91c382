/*
 * Feeds fixed failure texts, times and JSON to the error functions and compares the complete
 * messages, so any change of wording, rounding or order of the checks shows up here. Most checks
 * need no child process and pass the clock and the environment in as values. The one on inherited
 * keys has to set real variables and start a program, because cli_tool_command takes those keys
 * from the process's own environment.
 */
#include "qiv/model/cli/errors.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qiv/os/process.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model::cli {
namespace {

TEST(CliErrors, ResetWaitTexts) {
  // The values sit around the rounding steps: 60 seconds are exactly one minute and 61 begin a
  // second. 7199 is 1 h 59 min 59 s, whose minutes round up to 60 and carry over into "2 h".
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "under a minute"}, {30, "1 min"},    {60, "1 min"},     {61, "2 min"},
      {3600, "1 h"},         {3601, "1 h 1 min"}, {7199, "2 h"}, {7260, "2 h 1 min"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(cli_reset_wait_text(seconds), text) << seconds;
}

// One call of cli_run_error: the run's text and separately reported reset time, then the expected
// kind and full message.
struct LimitCase {
  std::string_view text;
  std::optional<std::uint64_t> reset_at;
  ModelErrorKind kind;
  std::string_view shown;
};

TEST(CliErrors, ClassifiesToolFailures) {
  constexpr std::uint64_t now = 1'000'000;
  // In the first case all three full stops go, and 1003601 lies 3601 seconds ahead. In the second
  // the text's own time, 999999, has passed and still beats `reset_at`, so no reset is named. The
  // third has no bar and uses `reset_at`, 30 seconds ahead. In the fourth `+12x` is unreadable,
  // and the fallback equals `now`, leaving 0 seconds. The last one carries both the sign-in hint
  // and the limit advice.
  const LimitCase cases[] = {
      {"You've hit your usage limit...|1003601", std::nullopt, ModelErrorKind::Provider,
       "codex error: ChatGPT subscription (Codex): You've hit your usage limit. It resets in 1 h 1 min. Use another "
       "model meanwhile (/model)."},
      {"Usage limit reached | 999999", 1'000'030, ModelErrorKind::Provider,
       "codex error: ChatGPT subscription (Codex): Usage limit reached. Use another model meanwhile (/model)."},
      {"limit reached", 1'000'030, ModelErrorKind::Provider,
       "codex error: ChatGPT subscription (Codex): limit reached. It resets in 1 min. Use another model meanwhile "
       "(/model)."},
      {"usage limit|+12x", 1'000'000, ModelErrorKind::Provider,
       "codex error: ChatGPT subscription (Codex): usage limit. It resets in under a minute. Use another model "
       "meanwhile (/model)."},
      {"HTTP 429 from upstream", std::nullopt, ModelErrorKind::Overloaded, "codex is overloaded: HTTP 429 from upstream"},
      {"Server overloaded", std::nullopt, ModelErrorKind::Overloaded, "codex is overloaded: Server overloaded"},
      {"something broke", std::nullopt, ModelErrorKind::Provider, "codex error: something broke"},
      {"Not logged in", std::nullopt, ModelErrorKind::Provider, "codex error: Not logged in. Sign in with `codex login`"},
      {"Please log in: usage limit", std::nullopt, ModelErrorKind::Provider,
       "codex error: ChatGPT subscription (Codex): Please log in: usage limit. Sign in with `codex login`. Use another "
       "model meanwhile (/model)."},
  };
  for (const auto& c : cases) {
    const auto error = cli_run_error(CliTool::codex, c.text, c.reset_at, now);
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(error.message, c.shown) << c.text;
  }
  // The hint names the command of the tool at hand, here a different one from codex's.
  EXPECT_EQ(cli_run_error(CliTool::claude, "Not logged in · Please run /login", std::nullopt, now).message,
            "claude error: Not logged in · Please run /login. Sign in with `claude auth login`");
}

TEST(CliErrors, DetailIsCutAtThreeHundredCharacters) {
  const std::string exact(300, 'x');
  // Trimming comes before counting: the raw text has 303 characters, yet nothing is cut.
  EXPECT_EQ(cli_error_detail("  " + exact + "\n"), exact);
  std::string over;
  // This letter takes two bytes in UTF-8, so a limit counted in bytes would cut after 150 of them.
  for (int i = 0; i < 301; ++i) over += "\u00e9";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "\u00e9";
  EXPECT_EQ(cli_error_detail(over), cut + "\u2026");
}

TEST(CliErrors, StartAndIoErrors) {
  const auto start = cli_start_error(CliTool::claude, os::ProcessError(os::ProcessErrorKind::Start,
                                                                       "could not run /x/claude: Argument list too long"));
  // Only the system's reason remains; the program's path is dropped with everything before the
  // last ": ".
  EXPECT_EQ(start.message, "claude error: could not start: Argument list too long");
  EXPECT_EQ(cli_io_error("Permission denied").message, "cli error: Permission denied");
}

TEST(CliErrors, ToolLookupAndCommand) {
  testing::TempDir dir;
  const auto folder = dir.path() / "bin";
  std::filesystem::create_directories(folder);
  // The variable names a directory that exists, which must not pass for an executable; the same
  // empty folder is on PATH.
  MapEnvironment env{{"QIV_CODEX_BIN", folder.string()}, {"PATH", "/usr/bin:" + folder.string()}};
  const auto missing = cli_tool_path(CliTool::codex, env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing credential: the codex CLI is not installed (npm install -g @openai/codex)");

  const auto command = cli_tool_command(folder / "codex", env);
  EXPECT_EQ(command.program, (folder / "codex").string());
  // The folder goes in front even though PATH already lists it further back, since the first match
  // decides which program is found.
  EXPECT_EQ(command.env.at("PATH"), folder.string() + ":/usr/bin:" + folder.string());
  // Without a PATH the folder stands alone, with no colon and so no empty entry.
  EXPECT_EQ(cli_tool_command(folder / "codex", MapEnvironment{}).env.at("PATH"), folder.string());
  EXPECT_FALSE(cli_tool_command("codex", env).env.contains("PATH"));
}

// A model tool signs in with keys other children never see, under names its
// own settings may choose; the program's own secrets stay with the program.
TEST(CliErrors, AToolKeepsTheKeysItSignsInWithButNotTheProgramsOwnSecrets) {
  // Each name is paired with whether the child must see it. CUSTOM_PROVIDER_KEY stands for a name
  // chosen in a tool's settings, which no fixed list of names could foresee.
  const std::vector<std::pair<std::string, bool>> variables = {
      {"ANTHROPIC_API_KEY", true}, {"CLAUDE_CODE_OAUTH_TOKEN", true}, {"OPENAI_API_KEY", true},
      {"CUSTOM_PROVIDER_KEY", true}, {"QIV_SECRETS_KEY", false},      {"QIV_TOKEN", false}};
  for (const auto& [name, kept] : variables) ::setenv(name.c_str(), ("value-of-" + name).c_str(), 1);
  // Run without arguments, `env` prints its environment one variable a line, which shows what the
  // child really received.
  os::Command command = cli_tool_command("/usr/bin/env");
  std::vector<std::string> lines;
  auto status = os::run(command, [&](os::OutputStream, std::string_view line) { lines.emplace_back(line); }, {});
  // Unset before the assertion, because a failing ASSERT leaves the test at once and the variables
  // would stay for later ones.
  for (const auto& [name, kept] : variables) ::unsetenv(name.c_str());
  ASSERT_TRUE(status);
  for (const auto& [name, kept] : variables) {
    EXPECT_EQ(std::ranges::find(lines, name + "=value-of-" + name) != lines.end(), kept) << name;
  }
}

TEST(ClaudeRateLimits, ReadsWindowsShortestFirst) {
  // Each window tries one rule: "broken" has no numeric share and is dropped, -5 is no valid reset
  // time, 1.2 exceeds the cap, and "opus_weekly" has no known length and must move to the end.
  const auto info = parse_json(R"({"status":"allowed_warning","unifiedWindows":{
      "opus_weekly":{"utilization":0.5},"seven_day":{"utilization":1.2,"resetsAt":1700000000},
      "five_hour":{"utilization":0.456,"resetsAt":-5},"broken":{"utilization":"x"}}})");
  ASSERT_TRUE(info);
  const auto usage = claude_rate_limits_read(*info, 42);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->account, "claude");
  EXPECT_TRUE(usage->limited);
  EXPECT_EQ(usage->reported_ms, 42u);
  // The fields are bucket, minutes, percent used and reset time.
  const std::vector<UsageWindow> expected = {{std::nullopt, 300, 46, std::nullopt},
                                             {std::nullopt, 10080, 100, 1700000000},
                                             {"opus weekly", std::nullopt, 50, std::nullopt}};
  EXPECT_EQ(usage->windows, expected);
  // A missing "unifiedWindows" gives no usage at all, while the empty object in the next check
  // gives one whose status can be read.
  EXPECT_FALSE(claude_rate_limits_read(Json{{"status", "allowed"}}, 0));
  EXPECT_FALSE(claude_rate_limits_read(*parse_json(R"({"status":"allowed","unifiedWindows":{}})"), 0)->limited);
}

}  // namespace
}  // namespace qiv::model::cli
