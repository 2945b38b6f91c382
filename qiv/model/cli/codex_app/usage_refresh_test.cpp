/*
 * Drives the refresh against shell scripts that play the app server, and once against the real
 * tool. The scripted cases compare the error text word for word and look at what the refresh
 * leaves behind: the lines the server received, the record in the usage table, and whether the
 * server's process has ended. Every test shares the table's "codex" entry, which the fixture
 * clears before and after.
 */
#include "qiv/model/cli/codex_app/usage_refresh.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::model::cli {
namespace {

using namespace std::chrono_literals;
using scripted::script;

// Answers the request with id 1 and then takes one more line without a reply. The usage read is
// therefore the third line the script receives, and it carries id 2.
constexpr std::string_view kHandshake = R"(got; say '{"id":1,"result":{}}'
got
)";

std::string outcome(const std::expected<void, ModelError>& answer) { return answer ? "ok" : answer.error().message; }

UsageRefresh refresh_of(const testing::FakeCliTool& tool, std::optional<std::uint64_t> seen = std::nullopt) {
  return {.program = tool.program(), .key = "codex", .seen_before = seen, .times = {.request = 2s, .shutdown = 5s}};
}

// Its reported_ms of 7 is the same number the cases pass as seen_before, so this record alone
// never counts as fresh.
SubscriptionUsage older_record() {
  return {.account = "codex", .plan = "plus", .windows = {UsageWindow{.bucket = {}, .minutes = 60, .used_percent = 10, .resets_at = {}}},
          .reported_ms = 7};
}

// The tool's own sign-in files under "codex" in the one usage table.
class CodexUsageRefresh : public ::testing::Test {
 protected:
  // The table outlives a single test, so a record left by an earlier one could make a failed
  // refresh look fresh.
  CodexUsageRefresh() { usage_remove("codex"); }
  ~CodexUsageRefresh() override { usage_remove("codex"); }
};

TEST_F(CodexUsageRefresh, AnswersWhetherANewReportWithAWindowWasFiled) {
  struct Case {
    const char* what;
    std::string body;  // after the handshake
    bool older;        // a record is held before the refresh
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a fresh report", R"(got; say '{"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40,"windowDurationMins":300}}}}')",
       true, "ok"},
      {"a first report", R"(got; say '{"id":2,"result":{"rateLimits":{"primary":{"usedPercent":40}}}}')", false, "ok"},
      {"the read refused", R"(got; say '{"id":2,"error":{"message":"not signed in"}}')", true,
       "codex error: Usage is unavailable. Try again later."},
      {"a report without windows", R"(got; say '{"id":2,"result":{"rateLimits":{"planType":"plus"}}}')", false,
       "codex error: Usage is unavailable. Try again later."},
      {"the server gone", "got; exit 0", true, "codex error: Usage is unavailable. Try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    usage_remove("codex");
    if (c.older) usage_put(older_record());
    // The closing loop keeps the script alive until its input ends, so a case's outcome comes from
    // its body and not from an early exit. The "server gone" body exits before reaching it.
    testing::FakeCliTool codex("codex", script(std::string(kHandshake) + c.body + "\nwhile read -r rest; do :; done\n"));
    EXPECT_EQ(outcome(codex_usage_refresh(refresh_of(codex, c.older ? std::optional<std::uint64_t>(7) : std::nullopt),
                                          {})),
              c.expected);
    const auto lines = scripted::lines_in(codex);
    // The checks below index up to lines[2], so a shorter log has to end the test here.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(Json::parse(lines[0])["params"]["clientInfo"]["version"], "0.55.0");
    EXPECT_EQ(Json::parse(lines[2])["method"], "account/rateLimits/read");
    EXPECT_EQ(Json::parse(lines[2])["params"], Json());
    // A refused read or a lost server must not wipe or alter what was known before.
    if (c.older && c.expected != "ok") {
      EXPECT_EQ(usage_get("codex"), older_record());
    }
  }
}

TEST_F(CodexUsageRefresh, AServerThatCannotStartCouldNotRefresh) {
  // Two ways for a start to fail: the process exits before answering, or it answers the first
  // request with an error. Both give the same message, well inside the 6 s limit.
  for (const std::string body : {"exit 3", R"(got; say '{"id":1,"error":{"message":"no"}}')"}) {
    SCOPED_TRACE(body);
    testing::FakeCliTool codex("codex", script(body));
    EXPECT_EQ(outcome(codex_usage_refresh_within(refresh_of(codex), 6s, {})),
              "codex error: Could not refresh usage. Try again.");
  }
}

bool process_gone(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
    // but was not yet waited for still exists, so this also needs the server to have been reaped.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The caller's limit is the one deadline: it is answered at once, and the
// refresh's own thread ends the server after.
TEST_F(CodexUsageRefresh, ASilentServerTimesOutAtTheLimitAndIsEndedAfter) {
  // The shell writes its own process number before the handshake, then takes the usage read and
  // never answers it.
  testing::FakeCliTool codex("codex", script(std::string(R"(printf '%s' "$$" > "$FAKE_DIR/pid"
)") + std::string(kHandshake) + "got\nwhile read -r rest; do :; done\n"));
  auto refresh = refresh_of(codex);
  // Far above the 300 ms limit, so the request's own timeout cannot be what ends the wait.
  refresh.times.request = 60s;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(codex_usage_refresh_within(refresh, 300ms, {})), "codex error: Usage refresh timed out. Try again.");
  // The second of slack allows for a slow machine, yet stays below the 5 s shutdown time, so a
  // caller that waited out a full shutdown would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms + 1s);
  // On a loaded machine the server may not have run its first line by the
  // limit; then it either writes its number soon or was ended before it could.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string pid_text = codex.file("pid");
  while (pid_text.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    pid_text = codex.file("pid");
  }
  if (pid_text.empty()) GTEST_SKIP() << "the server was ended before it ran its first line";
  const auto pid = static_cast<pid_t>(std::stoi(pid_text));
  EXPECT_TRUE(process_gone(pid, std::chrono::steady_clock::now() + 10s));
}

TEST_F(CodexUsageRefresh, TheRealServerOfflineHasNoUsage) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  testing::TempDir home;
  // A fresh, empty home keeps the sign-in of whoever runs the tests out of reach, so the server
  // starts but has no usage to report.
  ScopedEnv scoped{{"CODEX_HOME", home.path().string()}};
  EXPECT_EQ(outcome(codex_usage_refresh_within({.program = *codex, .key = "codex"}, 60s, {})),
            "codex error: Usage is unavailable. Try again later.");
}

}  // namespace
}  // namespace qiv::model::cli
