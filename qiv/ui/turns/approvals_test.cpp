// Approvals between a chat and the page: forwarded with the host's numbers,
// answered by the person, abandoned by the asker, closed with the chat's turn.
#include "qiv/ui/turns/approvals.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qiv/ui/error_test_support.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/turns/interaction_turn_test_support.hpp"

namespace qiv::ui {
namespace {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

// With neither argument this is the chat's own question; `agent` makes it an agent's, and `task`
// lets the project be looked up.
ApprovalRequest request(std::optional<std::string> agent = std::nullopt,
                        std::optional<std::string> task = std::nullopt) {
  ApprovalRequest r;
  r.action = "files.write";
  r.summary = "write a.md";
  r.risk = RiskTier::mutate;
  r.input = Json::object({{"path", "a.md"}});
  r.class_ = "files.write";
  r.preview = "files.write(a.md)";
  r.agent = std::move(agent);
  r.task = std::move(task);
  return r;
}

// One asker waiting on a route from its own thread.
struct Asker {
  // The thread captures `this`, so an Asker has to stay where it was built.
  Asker(runtime::ApprovalAsker& route, ApprovalRequest r)
      : thread([&route, r = std::move(r), this](std::stop_token stop) { answer = route.ask_person(r, stop); }) {}
  std::optional<ApprovalDecision> finish() {
    thread.join();
    return answer;
  }
  // Declared before the thread: it exists before the thread can write it, and on destruction the
  // thread is joined first.
  std::optional<ApprovalDecision> answer;
  std::jthread thread;
};

// A chat's route with its forwarder.
struct Route {
  // Keeps the asking half for as long as the Route lives; when the last handle goes, the forwarder
  // has nothing more to receive and ends.
  Route(const std::shared_ptr<Host>& host, std::shared_ptr<ChatHandle> chat) {
    auto [asker, pending] = interact::ApprovalRoute::open();
    shared = std::move(asker);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(start_approval_forwarder(host, std::move(pending), std::move(chat)));
  }
  std::shared_ptr<interact::ApprovalRoute> shared;
  interact::ApprovalRoute& asker() { return *shared; }
};

TEST(Approvals, AnsweredQuestionsReachTheAskerWithTheHostsNumbers) {
  auto services = std::make_shared<ChatTurnServices>();
  class Wording final : public interact::LabelProvider {
   public:
    std::optional<std::string> approval_label(const ApprovalRequest& r) const override {
      // Built from the request's input, so path "a.md" gives the line "Write a.md" checked below.
      return "Write " + r.input["path"].get<std::string>();
    }
  };
  services->labels = interact::Labels({std::make_shared<Wording>()});
  // Only "t-1" has a project; a question without a task never gets here and shows null.
  services->task_project = [](Host&, const std::string& task) {
    return task == "t-1" ? Json::object({{"id", "p1"}, {"name", "Site"}}) : Json();
  };
  int wakes = 0;
  // Runs on the forwarders' threads, before each event is published. Once both events have been
  // read, the count is complete.
  services->wake_push = [&](const std::weak_ptr<Host>& host) { wakes += host.lock() ? 1 : 0; };
  testing::RealHost h(services);
  auto first_chat = h.host->chats().current();
  auto second_chat = testing::open_stored_chat(h, "second-session");
  Route first(h.host, first_chat);
  Route second(h.host, second_chat);

  Asker a(first.asker(), request());
  // Waiting here before the second question fixes the numbers; two forwarders at work together
  // could take 1 and 2 in either order.
  const Json one = h.hub->until("approval");
  Asker b(second.asker(), request(std::nullopt, "t-1"));
  const Json two = h.hub->until("approval");

  EXPECT_EQ(one["id"], 1);
  EXPECT_EQ(two["id"], 2);
  EXPECT_EQ(one["session"], first_chat->session_id());
  EXPECT_EQ(two["session"], "second-session");
  EXPECT_EQ(one["line"], "Write a.md");
  // No agent is named, so the heading uses the program's name.
  EXPECT_EQ(one["title"], "QIV wants to:");
  EXPECT_TRUE(one["project"].is_null());
  EXPECT_EQ(two["project"], Json::object({{"id", "p1"}, {"name", "Site"}}));
  // The time of asking is kept in the table's entry and left out of the event.
  EXPECT_FALSE(one.contains("asked_ms"));
  EXPECT_EQ(wakes, 2);
  const auto items = h.host->approvals().items();
  ASSERT_EQ(items.size(), 2U);
  h.host->approvals().with([](auto& table) { EXPECT_TRUE(table.at(1).view.contains("asked_ms")); });

  // Refused for the wrong session and for none at all, and still pending afterwards: the right
  // session's answer goes through below.
  EXPECT_EQ(answer_approval(*h.host, 2, ApprovalDecision::allow_always, first_chat->session_id()).error(),
            kOtherConversation);
  EXPECT_EQ(answer_approval(*h.host, 2, ApprovalDecision::allow_always, std::nullopt).error(), kOtherConversation);
  ASSERT_TRUE(answer_approval(*h.host, 2, ApprovalDecision::allow_always, "second-session"));
  ASSERT_TRUE(answer_approval(*h.host, 1, ApprovalDecision::allow_session, first_chat->session_id()));
  EXPECT_EQ(b.finish(), ApprovalDecision::allow_always);
  EXPECT_EQ(a.finish(), ApprovalDecision::allow_session);
  // The first answer erased the entry, so a second finds no such id, whatever it decides.
  EXPECT_EQ(answer_approval(*h.host, 1, ApprovalDecision::deny, first_chat->session_id()).error(), kNoLongerPending);
  // Closing events follow the order of the answers, 2 and then 1, not the order of asking.
  EXPECT_EQ(h.hub->until("approval_closed")["id"], 2);
  EXPECT_EQ(h.hub->until("approval_closed")["id"], 1);
  EXPECT_TRUE(h.host->approvals().items().empty());
}

TEST(Approvals, AnAgentsQuestionBelongsToNoChatAndOutlivesTheChatsClose) {
  testing::RealHost h;
  auto chat = h.host->chats().current();
  Route route(h.host, chat);
  Asker agent(route.asker(), request("Ada"));
  // The agent's question is seen before the chat's own is asked, so the agent's is 1 and the
  // chat's is 2.
  const Json asked = h.hub->until("approval");
  Asker own(route.asker(), request());
  h.hub->until("approval");
  EXPECT_TRUE(asked["session"].is_null());
  EXPECT_TRUE(asked["chat"].is_null());
  EXPECT_EQ(asked["title"], "Ada wants to:");

  close_chat_approvals(*h.host, chat->session_id());
  // Closed without a decision, the waiter drops the question, and its asker reads that as deny.
  EXPECT_EQ(own.finish(), ApprovalDecision::deny);
  EXPECT_EQ(h.hub->until("approval_closed")["id"], 2);
  const auto left = h.host->approvals().items();
  // The agent's question went through the same route but carries no session, so the close left it.
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0]["id"], 1);

  // Only a caller without a session answers a question without one.
  EXPECT_EQ(answer_approval(*h.host, 1, ApprovalDecision::allow_once, chat->session_id()).error(), kOtherConversation);
  ASSERT_TRUE(answer_approval(*h.host, 1, ApprovalDecision::allow_once, std::nullopt));
  EXPECT_EQ(agent.finish(), ApprovalDecision::allow_once);
  EXPECT_EQ(h.hub->until("approval_closed")["id"], 1);
}

TEST(Approvals, AnAskerThatStopsClosesItsQuestionOnce) {
  testing::RealHost h;
  Route route(h.host, h.host->chats().current());
  Asker asker(route.asker(), request());
  h.hub->until("approval");
  // The stop reaches ask_person through the thread's own token.
  asker.thread.request_stop();
  // None, not deny: the asker stopped by itself and nobody decided.
  EXPECT_EQ(asker.finish(), std::nullopt);
  // Reading this event first makes sure the waiter has removed the entry, so the answer below must
  // find nothing.
  EXPECT_EQ(h.hub->until("approval_closed")["id"], 1);
  EXPECT_EQ(answer_approval(*h.host, 1, ApprovalDecision::allow_once, h.host->chats().current()->session_id()).error(),
            kNoLongerPending);
  // Nothing further was published: the next event is one of our own.
  h.host->publish_event(Json::object({{"kind", "attention"}}));
  // Events arrive in order, so a second "approval_closed" would show up here in place of the
  // marker.
  EXPECT_EQ(h.hub->next()["kind"], "attention");
}

TEST(Approvals, AnAnswerAndAStopTogetherCloseTheQuestionOnce) {
  testing::RealHost h;
  Route route(h.host, h.host->chats().current());
  Asker asker(route.asker(), request());
  h.hub->until("approval");
  // The answer runs on its own thread to race the stop; its result is ignored because either side
  // may win.
  std::jthread answering(
      [&] { (void)answer_approval(*h.host, 1, ApprovalDecision::allow_once, h.host->chats().current()->session_id()); });
  asker.thread.request_stop();
  answering.join();
  const auto answer = asker.finish();
  // If the stop wins there is no answer, if the person wins it is allow_once. Deny would mean the
  // decision was lost on the way.
  EXPECT_TRUE(!answer || *answer == ApprovalDecision::allow_once);
  // Both answer_approval and the waiter try to remove entry 1, and only the one that does
  // publishes; the marker after it shows there was no second event.
  EXPECT_EQ(h.hub->until("approval_closed")["id"], 1);
  h.host->publish_event(Json::object({{"kind", "attention"}}));
  EXPECT_EQ(h.hub->next()["kind"], "attention");
  EXPECT_TRUE(h.host->approvals().items().empty());
}

TEST(Approvals, TheForwarderHandsOnWhatWasSentBeforeTheRouteWent) {
  testing::RealHost h;
  // Channel and reply are made by hand rather than through a Route, so the sending end can go
  // before any forwarder runs.
  auto [sender, pending] = make_handle_channel<interact::PendingApproval>();
  auto [reply, answer] = make_reply<ApprovalDecision>();
  ASSERT_TRUE(sender.send(interact::PendingApproval(request(), std::move(reply))));
  { auto gone = std::move(sender); }
  ASSERT_TRUE(start_approval_forwarder(h.host, std::move(pending), h.host->chats().current()));
  EXPECT_EQ(h.hub->until("approval")["id"], 1);
  ASSERT_TRUE(answer_approval(*h.host, 1, ApprovalDecision::allow_once, h.host->chats().current()->session_id()));
  // The reply waits at the asker's end, so the test can read it here without an asking thread.
  EXPECT_EQ(answer.recv({}), ApprovalDecision::allow_once);
}

}  // namespace
}  // namespace qiv::ui
