// The approval pump on the real interaction engine: each chat's questions,
// asked through the engine's own approver, reach the page and come back.
#include <gtest/gtest.h>

#include <thread>

#include "qiv/model/mock.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/turns/approvals.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"

namespace qiv::ui {
namespace {

using runtime::ApprovalDecision;

// Asks through the chat's own engine approver from another thread.
std::jthread ask(ChatHandle& chat, std::optional<ApprovalDecision>& answer) {
  // The session lock ends with this function. The thread keeps only the approver, so it can block
  // on the person without holding the chat's session.
  auto lock = chat.lock_session({});
  auto approver = lock->session().engine().approver();
  runtime::ApprovalRequest request;
  request.action = "files.write";
  request.class_ = "files.write";
  request.preview = "files.write(a.md)";
  // The thread writes through the reference, so `answer` must outlive it and may be read only
  // after a join.
  return std::jthread(
      [approver, request, &answer](std::stop_token stop) { answer = approver->ask_person(request, stop); });
}

TEST(ApprovalPump, EveryChatsQuestionsReachThePageAndComeBack) {
  qiv::testing::TempDir dir;
  HostOptions options;
  options.engine = testing::real_engine(dir.path() / "ws");
  // Set before the host opens, so the chat that is current from the start gets a forwarder as well
  // as the one opened later.
  options.chat_opened = forward_chat_approvals();
  auto opened = Host::open(with_host_defaults(std::move(options)), {});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto host = opened->host;
  testing::HubReader hub(host->event_hub());

  auto first = host->chats().current();
  auto second = host->open_chat(ChatOpening{std::nullopt, chat_project(*host)->id, nullptr, std::nullopt});
  ASSERT_TRUE(second.has_value()) << second.error();

  // Declared outside the blocks below, so both outlive the threads that write them.
  std::optional<ApprovalDecision> first_answer;
  std::optional<ApprovalDecision> second_answer;
  {
    auto asking = ask(*first, first_answer);
    const Json asked = hub.until("approval");
    EXPECT_EQ(asked["id"], 1);
    EXPECT_EQ(asked["session"], first->session_id());
    ASSERT_TRUE(answer_approval(*host, 1, ApprovalDecision::allow_once, first->session_id()));
    // The join orders the thread's write before the checks at the end.
    asking.join();
  }
  {
    auto asking = ask(**second, second_answer);
    const Json asked = hub.until("approval");
    // Numbers come from the host, not the chat: the second chat's first question is 2.
    EXPECT_EQ(asked["id"], 2);
    EXPECT_EQ(asked["session"], (*second)->session_id());
    // The session has to be the asking chat's own; the first chat's would be refused as another
    // conversation.
    ASSERT_TRUE(answer_approval(*host, 2, ApprovalDecision::deny, (*second)->session_id()));
    asking.join();
  }
  EXPECT_EQ(first_answer, ApprovalDecision::allow_once);
  EXPECT_EQ(second_answer, ApprovalDecision::deny);
  host->close();
}

}  // namespace
}  // namespace qiv::ui
