/*
 * Tests the sign-in status code on three levels: the two classifiers on literal tool output,
 * sign_in_status_check on real or scripted child programs, and sign_in_status_cached with its
 * cache and running attempts. For the last two, a test puts a program's path in a MapEnvironment,
 * hands that over in SignInSettings, builds an AuthorizationState from it and asks for a status.
 * What the call left in the state is then read through state.lock(), held no longer than one
 * expression or block.
 */
#include "qiv/connect/signin/status.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qiv/core/records/uuid.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/fake_cli_tool.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeCliTool;

// Sets the path for the given tool alone; the other tool's variable stays unset in the returned
// environment.
std::shared_ptr<model::MapEnvironment> tool_env(CliTool tool, const std::filesystem::path& program) {
  auto env = std::make_shared<model::MapEnvironment>();
  env->set(tool == CliTool::claude ? "QIV_CLAUDE_BIN" : "QIV_CODEX_BIN", program.string());
  return env;
}

// The exit result and the JSON are judged together. A loggedIn of false means needs_authorization
// whether the tool succeeded or failed, while true with a failed exit contradicts itself and gives
// unavailable. White space around the object is accepted, but text after it, or the string "true"
// in place of the boolean, is not.
TEST(SignInStatusClassify, ClaudeReadsLoggedInAndTheSubscriptionMethod) {
  struct Case {
    bool success;
    const char* out;
    SignInStatus status;
  };
  const Case cases[] = {
      {true, R"({"loggedIn": true, "authMethod": "claude.ai"})", SignInStatus::ready},
      {true, " \n{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}\n ", SignInStatus::ready},
      {true, R"({"loggedIn": true, "authMethod": "api_key"})", SignInStatus::needs_authorization},
      {true, R"({"loggedIn": true})", SignInStatus::needs_authorization},
      {false, R"({"loggedIn": false, "authMethod": "none"})", SignInStatus::needs_authorization},
      {true, R"({"loggedIn": false})", SignInStatus::needs_authorization},
      {false, R"({"loggedIn": true})", SignInStatus::unavailable},
      {false, R"({"loggedIn": true, "authMethod": "claude.ai"})", SignInStatus::unavailable},
      {true, R"({})", SignInStatus::unavailable},
      {true, R"({"loggedIn": true, "authMethod": "claude.ai"} and more)", SignInStatus::unavailable},
      {true, R"({"loggedIn": "true", "authMethod": "claude.ai"})", SignInStatus::unavailable},
      {true, R"([true])", SignInStatus::unavailable},
      {true, "", SignInStatus::unavailable},
  };
  const SignInSettings settings;
  for (const auto& c : cases) EXPECT_EQ(claude_status_classify(c.success, c.out, settings), c.status) << c.out;
}

// Both "Not logged in" and an API key login give needs_authorization with either exit result, but
// the ChatGPT login counts as ready only with a successful one. Wording that is not known, or a
// known text followed by the byte 0xFF, gives unavailable rather than a guess.
TEST(SignInStatusClassify, CodexReadsItsStandardError) {
  struct Case {
    bool success;
    std::string err;
    SignInStatus status;
  };
  const Case cases[] = {
      {false, "  Not logged in\n", SignInStatus::needs_authorization},
      {true, "Not logged in", SignInStatus::needs_authorization},
      {true, "Logged in using ChatGPT\n", SignInStatus::ready},
      {false, "Logged in using ChatGPT", SignInStatus::unavailable},
      {true, "Logged in using an API key - sk-proj-***abcd", SignInStatus::needs_authorization},
      {false, "Logged in using an API key", SignInStatus::needs_authorization},
      {true, "Logged in using something new", SignInStatus::unavailable},
      {true, "", SignInStatus::unavailable},
      {true, std::string("Not logged in\xff"), SignInStatus::unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_status_classify(c.success, c.err), c.status) << c.err;
}

// The first of the working folder, the user's home and /var/tmp that is not
// inside the system's temporary folder (a clean clone may well be).
std::filesystem::path outside_temporary_folder() {
  // Both sides are made canonical before they are compared, so a base that reaches the temporary
  // folder through a symbolic link is recognized too.
  const auto temporary = std::filesystem::weakly_canonical(std::filesystem::temp_directory_path());
  std::vector<std::filesystem::path> bases = {std::filesystem::current_path()};
  if (const char* home = std::getenv("HOME"); home && *home) bases.emplace_back(home);
  bases.emplace_back("/var/tmp");
  for (const auto& base : bases) {
    const auto canonical = std::filesystem::weakly_canonical(base);
    // Paths are compared component by component, not by character: with /tmp as the temporary
    // folder, /tmp/clone matches to the end and is passed over, while /tmpfiles differs at its
    // second component and may be used.
    const auto [end, rest] = std::mismatch(temporary.begin(), temporary.end(), canonical.begin(), canonical.end());
    if (end != temporary.end() && ::access(canonical.c_str(), W_OK) == 0) return canonical;
  }
  return "/var/tmp";
}

// A home of its own outside the system's temporary folder, gone with the test.
struct OutsideHome {
  std::filesystem::path path = outside_temporary_folder() / ("signin-home-" + new_uuid_v4());
  OutsideHome() { std::filesystem::create_directories(path); }
  ~OutsideHome() {
    // With an error code, a failed removal is not thrown out of the destructor, which would end
    // the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// What the pinned tools say, signed out and offline, in homes of their own
// outside the system's temporary folder (codex refuses helpers there).
TEST(SignInStatusCheck, ThePinnedToolsSignedOutNeedAuthorization) {
  for (const CliTool tool : {CliTool::claude, CliTool::codex}) {
    const auto program = model::cli::pinned_tool(model::cli_tool_name(tool));
    // GTEST_SKIP returns from the test, so one absent tool ends the loop for both.
    if (!program) GTEST_SKIP() << "the pinned tools are not installed";
    const OutsideHome home;
    // Declared after home, so it is destroyed first, while the folder it names still exists.
    model::cli::ScopedEnv scoped{{"HOME", home.path.string()}};
    AuthorizationState state(SignInSettings{.status_limit = 30s, .env = tool_env(tool, *program)});
    EXPECT_EQ(sign_in_status_check(state, tool), SignInStatus::needs_authorization) << model::cli_tool_name(tool);
    EXPECT_FALSE(state.lock()->status_child_stuck);
  }
}

TEST(SignInStatusCheck, OutputPastTheCapIsUnavailable) {
  // The JSON line at the end would read as needs_authorization by itself, so a reader that kept
  // just the tail of the output would fail here.
  FakeCliTool tool("claude", "head -c 70000 /dev/zero | tr '\\0' x; echo '{\"loggedIn\": false}'");
  AuthorizationState state(SignInSettings{.env = tool_env(CliTool::claude, tool.program())});
  EXPECT_EQ(sign_in_status_check(state, CliTool::claude), SignInStatus::unavailable);
  EXPECT_FALSE(state.lock()->status_child_stuck) << "the tool was stopped";
}

TEST(SignInStatusCheck, AMissingOrSilentToolIsUnavailable) {
  // Sleeps a hundred times longer than the 300 ms limit below, so the limit decides the outcome.
  FakeCliTool silent("codex", "sleep 30");
  auto missing = std::make_shared<model::MapEnvironment>();
  missing->set("QIV_CODEX_BIN", "/nonexistent/codex");
  for (const auto& env : {missing, tool_env(CliTool::codex, silent.program())}) {
    AuthorizationState state(SignInSettings{.status_limit = 300ms, .env = env});
    EXPECT_EQ(sign_in_status_check(state, CliTool::codex), SignInStatus::unavailable);
  }
}

// The tool's answer alone would classify as needs_authorization. The group_empty hook returns an
// error, neither true nor false, so whether the child's group has ended stays unknown, and that
// outweighs the answer.
TEST(SignInStatusCheck, AChildThatCannotBeStoppedMarksTheStatusStuck) {
  FakeCliTool tool("codex", "echo 'Not logged in' >&2; exit 1");
  AuthorizationState state(SignInSettings{
      .env = tool_env(CliTool::codex, tool.program()),
      .group_empty = [](const os::ProcessGroup&) -> std::expected<bool, os::ProcessError> {
        return std::unexpected(os::ProcessError{os::ProcessErrorKind::Wait, "no /proc"});
      }});
  EXPECT_EQ(sign_in_status_check(state, CliTool::codex), SignInStatus::unavailable);
  EXPECT_TRUE(state.lock()->status_child_stuck);
  EXPECT_EQ(sign_in_status_cached(state, CliTool::claude), SignInStatus::unavailable) << "for both tools, at once";
}

TEST(SignInStatusCached, AnEntryIsFreshForJustUnderFiveSeconds) {
  // Each run appends one line to the runs file, so its line count is the number of times the tool
  // was started.
  FakeCliTool tool("codex", "echo run >> \"$FAKE_DIR/runs\"; echo 'Logged in using ChatGPT' >&2");
  auto clock = std::make_shared<ManualClock>();
  AuthorizationState state(SignInSettings{.clock = clock, .env = tool_env(CliTool::codex, tool.program())});
  const auto runs = [&] { return std::ranges::count(tool.file("runs"), '\n'); };
  EXPECT_EQ(sign_in_status_cached(state, CliTool::codex), SignInStatus::ready);
  ASSERT_EQ(runs(), 1);
  clock->advance(4900ms);
  EXPECT_EQ(sign_in_status_cached(state, CliTool::codex), SignInStatus::ready);
  EXPECT_EQ(runs(), 1) << "4.9 s: the cache answers";
  // The two steps add up to 5000 ms since the entry was made. The hit at 4900 ms must not renew
  // the entry, or it would be 100 ms old here and the tool would not run again.
  clock->advance(100ms);
  EXPECT_EQ(sign_in_status_cached(state, CliTool::codex), SignInStatus::ready);
  EXPECT_EQ(runs(), 2) << "5 s: the tool is asked again";
}

TEST(SignInStatusCached, AnActiveCodexAttemptReadsAuthorizingWhileClaudeIsChecked) {
  FakeCliTool claude("claude", R"(echo '{"loggedIn": true, "authMethod": "claude.ai"}')");
  AuthorizationState state(SignInSettings{.env = tool_env(CliTool::claude, claude.program())});
  {
    auto records = state.lock();
    // The map key, the id and the active value below must be the same text, as active refers to
    // the attempt by it.
    records->attempts.emplace("a", AuthorizationAttempt{.id = "a", .tool = CliTool::codex,
                                                        .waiters = std::make_shared<WakeSignal>()});
    records->active = "a";
  }
  EXPECT_EQ(sign_in_status_cached(state, CliTool::codex), SignInStatus::authorizing);
  EXPECT_EQ(sign_in_status_cached(state, CliTool::claude), SignInStatus::ready);
  EXPECT_FALSE(state.lock()->status_cache.contains(CliTool::codex)) << "authorizing is never cached";
}

}  // namespace
}  // namespace qiv::connect
