// Messages the host sends to agents on the person's behalf: the live-work
// check first, then the conversation, then the delivery's own refusals.
#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/ops/task_handoff.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

class HostMessages : public OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    ASSERT_TRUE(orch_);
    add_agent(*orch_, agent_of("ana"));
  }

  std::string send(std::string_view to, std::optional<std::string> conversation, std::string_view text) {
    auto sent = send_agent_message(*orch_, CallerIdentity::person(), to, std::move(conversation), text, "");
    if (!sent) return sent.error().full_text();
    return *sent ? "into its running task" : "kept for its next task";
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(HostMessages, RefusedInTheOrderOfTheirChecks) {
  // A submitted task of `busy` that another runtime of this live process holds.
  auto held = task_of("t-held", "busy", TaskState::running);
  held.submission = "s-1";
  held.execution_owner = "another runtime";
  held.pid = current_process_id();
  held.pid_start = current_process_start();
  add_task(*orch_, held);
  const struct {
    const char* to;
    std::optional<std::string> conversation;
    const char* text;
    std::string want;
  } cases[] = {
      {"busy", "c-1", "hi", std::string(kLiveElsewhereError)},  // before the agent is even looked up
      {"ghost", "c-1", "hi", "no agent named `ghost`"},
      {"ghost", std::nullopt, "hi", "no agent named `ghost`"},  // the delivery's refusal
      {"ana", "c-1", "hi", "agent conversations cannot be checked here"},
      {"ana", std::nullopt, "  ", "an empty message"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.to, c.conversation, c.text), c.want) << c.to;
  EXPECT_TRUE(orch_->agents().get("ana")->inbox.empty());
}

TEST_F(HostMessages, TheHostSpeaksAsThePerson) {
  EXPECT_EQ(send("ana", std::nullopt, "look at the logs"), "kept for its next task");
  const auto inbox = orch_->agents().get("ana")->inbox;
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].from, kPersonSender);
  EXPECT_EQ(inbox[0].text, "look at the logs");
  EXPECT_FALSE(inbox[0].task);
}

}  // namespace
}  // namespace qiv::orchestrate
