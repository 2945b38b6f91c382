#include "qiv/connect/signin/run.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <fstream>
#include <thread>

#include "qiv/connect/signin/signin_test_support.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/group_members.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeCliTool;
using testing::phase_reaches;

// One attempt "a" as a begin makes it, and its run on a thread.
struct RunFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AuthorizationState> state;
  std::optional<ReplySender<std::string>> code;
  std::optional<ReplySender<Unit>> cancel;
  std::jthread run;

  RunFixture(CliTool tool, const FakeCliTool& fake) {
    state = std::make_unique<AuthorizationState>(SignInSettings{
        .clock = clock,
        .env = testing::tools_env(tool == CliTool::claude ? &fake : nullptr, tool == CliTool::codex ? &fake : nullptr)});
    auto [code_tx, code_rx] = make_reply<std::string>();
    auto [cancel_tx, cancel_rx] = make_reply<Unit>();
    code = std::move(code_tx);
    cancel = std::move(cancel_tx);
    {
      auto records = state->lock();
      records->attempts.emplace("a", AuthorizationAttempt{.id = "a", .tool = tool,
                                                          .waiters = std::make_shared<WakeSignal>()});
      records->active = "a";
    }
    run = std::jthread([this, tool, code_rx = std::move(code_rx), cancel_rx = std::move(cancel_rx)](
                           std::stop_token stop) mutable {
      subscription_sign_in_run(*state, "a", tool, std::move(code_rx), std::move(cancel_rx), stop);
    });
  }
  ~RunFixture() {
    run.request_stop();
    if (run.joinable()) run.join();
  }
  AuthorizationAttempt attempt_copy_of_state() {
    auto records = state->lock();
    const auto& a = records->attempts.at("a");
    return AuthorizationAttempt{.id = a.id, .state = a.state, .child_state = a.child_state};
  }
  // Just before a time limit the attempt is still `kept`; at the limit the
  // run ends it as `end`.
  void expect_limit(std::chrono::nanoseconds before, std::chrono::nanoseconds rest, AttemptPhase kept,
                    AttemptPhase end) {
    clock->advance(before);
    // What must not happen yet (the run ending the attempt early) cannot be
    // waited on: the run is given this long to do it wrongly.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(attempt_copy_of_state().state.phase, kept);
    clock->advance(rest);
    ASSERT_TRUE(finished());
    EXPECT_EQ(attempt_copy_of_state().state.phase, end);
  }
  bool finished() {
    return testing::attempt_reaches(*state, "a", [](const AuthorizationAttempt& a) {
      return a.child_state != AttemptChildState::running;
    });
  }
};

TEST(SubscriptionSignInRun, ThePastedCodeReachesTheToolAndTheToolEndsReady) {
  FakeCliTool claude("claude", testing::claude_script());
  RunFixture f(CliTool::claude, claude);
  ASSERT_TRUE(phase_reaches(*f.state, "a", AttemptPhase::waiting_for_code));
  EXPECT_EQ(f.attempt_copy_of_state().state.address, testing::claude_address());
  const std::string pasted = "abc\xC3\xA9#state-part";
  ASSERT_TRUE(f.code->send(pasted));
  ASSERT_TRUE(f.finished());
  const auto end = f.attempt_copy_of_state();
  EXPECT_EQ(end.state.phase, AttemptPhase::ready);
  EXPECT_EQ(end.child_state, AttemptChildState::stopped);
  EXPECT_EQ(claude.file("stdin"), pasted + "\n") << "one line feed, then the end of the input";
  auto records = f.state->lock();
  EXPECT_FALSE(records->active);
  ASSERT_TRUE(records->status_cache.contains(CliTool::claude));
  EXPECT_EQ(records->status_cache.at(CliTool::claude).status, SignInStatus::ready);
}

TEST(SubscriptionSignInRun, ADocumentationLinkFirstNeverPublishesAndFailsAtFifteenSeconds) {
  FakeCliTool claude("claude", testing::claude_script("echo 'Read https://docs.example/claude-code first'\n"
                                                      "echo 'visit: " + testing::claude_address() + "'\n"
                                                      "echo printed > \"$FAKE_DIR/printed\"\nsleep 30"));
  RunFixture f(CliTool::claude, claude);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (claude.file("printed").empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  // The run reads the tool's lines after the tool wrote them: a moment for
  // that read, whose absence the limit below would hide.
  std::this_thread::sleep_for(100ms);
  f.expect_limit(14900ms, 100ms, AttemptPhase::starting, AttemptPhase::failed);
}

TEST(SubscriptionSignInRun, ACodexPromptIsPublishedAndTheToolsOwnEndIsFollowed) {
  const SignInSettings settings;
  // The prompt travels in the script itself: the tool's environment is the allow-list.
  FakeCliTool wrapped("codex", "PROMPT='" + testing::codex_prompt(settings.codex_device_page, "QW3R-T7YU") + "'\n" +
                                   testing::codex_script("printf '%s' \"$PROMPT\"\n"
                                                         "while [ ! -f \"$FAKE_DIR/go\" ]; do sleep 0.01; done\n"
                                                         "touch \"$FAKE_DIR/signed-in\""));
  RunFixture f(CliTool::codex, wrapped);
  ASSERT_TRUE(phase_reaches(*f.state, "a", AttemptPhase::waiting_for_browser));
  const auto published = f.attempt_copy_of_state();
  EXPECT_EQ(published.state.address, settings.codex_device_page);
  EXPECT_EQ(published.state.code, "QW3R-T7YU");
  std::ofstream(wrapped.dir() / "go").put('\n');
  ASSERT_TRUE(f.finished());
  EXPECT_EQ(f.attempt_copy_of_state().state.phase, AttemptPhase::ready);
}

TEST(SubscriptionSignInRun, OutputUpToTheCapIsKeptAndOneByteMoreFails) {
  const SignInSettings settings;
  const std::string prompt = testing::codex_prompt(settings.codex_device_page, "QW3R-T7YU");
  for (const std::size_t total : {std::size_t{65'536}, std::size_t{65'537}}) {
    FakeCliTool codex("codex", "PROMPT='" + prompt + "'\n" +
                                   testing::codex_script("printf '%s' \"$PROMPT\"\nhead -c " +
                                                         std::to_string(total - prompt.size()) +
                                                         " /dev/zero | tr '\\0' ' '\nsleep 0.5\n"
                                                         "touch \"$FAKE_DIR/signed-in\""));
    RunFixture f(CliTool::codex, codex);
    ASSERT_TRUE(f.finished()) << total;
    EXPECT_EQ(f.attempt_copy_of_state().state.phase, total == 65'536 ? AttemptPhase::ready : AttemptPhase::failed)
        << total;
  }
}

TEST(SubscriptionSignInRun, AClaudeToolThatEndsBeforeAnyCodeFails) {
  FakeCliTool claude("claude", testing::claude_script("echo 'visit: " + testing::claude_address() +
                                                      "'\nsleep 0.3\nexit 0"));
  RunFixture f(CliTool::claude, claude);
  ASSERT_TRUE(f.finished());
  EXPECT_EQ(f.attempt_copy_of_state().state.phase, AttemptPhase::failed);
}

TEST(SubscriptionSignInRun, SixHundredSecondsExpireTheAttempt) {
  FakeCliTool claude("claude", testing::claude_script());
  RunFixture f(CliTool::claude, claude);
  ASSERT_TRUE(phase_reaches(*f.state, "a", AttemptPhase::waiting_for_code));
  f.expect_limit(599s, 1s, AttemptPhase::waiting_for_code, AttemptPhase::expired);
}

TEST(SubscriptionSignInRun, ACancelStopsTheToolAndEverythingItStarted) {
  FakeCliTool claude("claude", testing::claude_script("sleep 30 &\necho $$ > \"$FAKE_DIR/group\"\necho 'visit: " +
                                                      testing::claude_address() + "'\ncat > /dev/null"));
  RunFixture f(CliTool::claude, claude);
  ASSERT_TRUE(phase_reaches(*f.state, "a", AttemptPhase::waiting_for_code));
  const pid_t group = std::stoi(claude.file("group"));
  ASSERT_GT(qiv::testing::live_group_members(group), 0);
  ASSERT_TRUE(f.cancel->send(Unit{}));
  ASSERT_TRUE(f.finished());
  const auto end = f.attempt_copy_of_state();
  EXPECT_EQ(end.state.phase, AttemptPhase::cancelled);
  EXPECT_EQ(end.child_state, AttemptChildState::stopped);
  EXPECT_EQ(qiv::testing::live_group_members(group), 0) << "no process is left";
}

TEST(SubscriptionSignInRun, APromptFoundAfterTheAttemptMovedOnIsDropped) {
  FakeCliTool claude("claude", testing::claude_script("while [ ! -f \"$FAKE_DIR/go\" ]; do sleep 0.01; done\n"
                                                      "echo 'visit: " + testing::claude_address() + "'\nsleep 30"));
  RunFixture f(CliTool::claude, claude);
  {
    auto records = f.state->lock();
    records->attempts.at("a").state.phase = AttemptPhase::cancelled;
  }
  std::ofstream(claude.dir() / "go").put('\n');
  // What must not happen (the cancelled attempt taking the address) cannot
  // be waited on: the tool is given this long to print it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.attempt_copy_of_state().state.phase, AttemptPhase::cancelled);
  EXPECT_TRUE(f.attempt_copy_of_state().state.address.empty());
}

// The pinned claude, offline, in a home of its own outside the system's
// temporary folder: the address it prints is taken, and a cancel ends it.
TEST(SubscriptionSignInRun, ThePinnedClaudesAddressIsPublished) {
  const auto program = model::cli::pinned_tool("claude");
  if (!program) GTEST_SKIP() << "the pinned tools are not installed";
  const auto home = std::filesystem::current_path() / ("signin-home-" + new_uuid_v4());
  std::filesystem::create_directories(home);
  {
    model::cli::ScopedEnv scoped{{"HOME", home.string()}};
    auto env = std::make_shared<model::MapEnvironment>();
    env->set("QIV_CLAUDE_BIN", program->string());
    AuthorizationState state(SignInSettings{.prompt_limit = 60s, .env = env});
    auto [code_tx, code_rx] = make_reply<std::string>();
    auto [cancel_tx, cancel_rx] = make_reply<Unit>();
    {
      auto records = state.lock();
      records->attempts.emplace("a", AuthorizationAttempt{.id = "a", .waiters = std::make_shared<WakeSignal>()});
      records->active = "a";
    }
    std::jthread run([&, code = std::move(code_rx), cancel = std::move(cancel_rx)](std::stop_token stop) mutable {
      subscription_sign_in_run(state, "a", CliTool::claude, std::move(code), std::move(cancel), stop);
    });
    EXPECT_TRUE(phase_reaches(state, "a", AttemptPhase::waiting_for_code));
    const std::string address = state.lock()->attempts.at("a").state.address;
    EXPECT_TRUE(address.starts_with("https://claude.com/cai/oauth/authorize?")) << address;
    cancel_tx.send(Unit{});
    run.join();
    EXPECT_EQ(state.lock()->attempts.at("a").child_state, AttemptChildState::stopped);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace qiv::connect
