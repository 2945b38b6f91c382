// The published Claude Code and Codex connectors, pinned in
// qiv/testing/acp_agents, started with an empty home: they pass the version
// check and fail for want of a sign-in, and leave nothing running. Skipped
// where npm could not install them.
#include <gtest/gtest.h>

#include "qiv/acp/acp_test_support.hpp"
#include "qiv/acp/acp_worker.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::acp {
namespace {

struct Case {
  std::string id;
  std::string connector;
  std::string error;
};

TEST(RealConnectors, StartOfflineWithAnEmptyHomeAndAskForASignIn) {
  // The two fail at different steps: the first only once it is given the task, the second already
  // while its session is opened.
  const Case cases[] = {
      {"claude-code", "claude-agent-acp", "Claude Code failed while working: Authentication required"},
      {"codex", "codex-acp", "Codex failed while opening its session: Authentication required"},
  };
  const auto table = AgentProgramTable::build(std::nullopt);
  for (const auto& c : cases) {
    const auto connector = testing::acp_agents_folder() / "node_modules/.bin" / c.connector;
    // The skip leaves the whole test, not just this round of the loop.
    if (!std::filesystem::exists(connector)) GTEST_SKIP() << c.connector << " is not installed (scripts/install-deps)";
    qiv::testing::TempDir home;
    qiv::testing::TempDir folder;
    const char* old_home = std::getenv("HOME");
    // The value is copied because setenv may make the pointer from getenv invalid.
    const std::string kept = old_home != nullptr ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // Points into the table's own rows, so the table has to live as long as the worker uses the
    // row.
    const AgentProgram* row = nullptr;
    for (const auto& r : table->rows()) {
      if (r.id == c.id) row = &r;
    }
    ASSERT_NE(row, nullptr);
    std::vector<Json> kept_states;
    AcpWorker worker(connector, *row);
    auto ran = worker.run(WorkerRequest{.prompt = "Say hello.",
                                        .folder = folder.path(),
                                        .cancel = runtime::CancelScope::make(),
                                        .on_checkpoint = [&kept_states](const Json& s) { kept_states.push_back(s); }});
    // HOME is put back before the run's result is checked, because a failing ASSERT returns from
    // the test at once.
    if (old_home != nullptr) ::setenv("HOME", kept.c_str(), 1);
    ASSERT_FALSE(ran) << c.id << " answered: " << ran->text;
    EXPECT_TRUE(ran.error().starts_with(c.error)) << ran.error();
    // Codex fails before acp_session_run reaches its own checkpoint, so a state must already have
    // been kept when the process started.
    ASSERT_FALSE(kept_states.empty());
    const auto group = static_cast<pid_t>(kept_states[0]["group"].get<std::uint64_t>());
    // The group id from the first checkpoint is used to count the processes still alive after the
    // run; a child left behind by the connector would show here.
    EXPECT_EQ(qiv::testing::live_group_members(group), 0) << c.id;
  }
}

}  // namespace
}  // namespace qiv::acp
