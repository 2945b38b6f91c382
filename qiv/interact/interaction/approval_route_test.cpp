/*
 * Plays both ends of the approval route: asks run on their own threads because ask_person blocks,
 * while the test thread acts as the host that receives and answers. The cases cover delivery, a
 * missing host, a withdrawn question and the end of the queue.
 */
#include "qiv/interact/interaction/approval_route.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace qiv::interact {
namespace {

ApprovalRequest request_for(std::string action) {
  ApprovalRequest r;
  r.action = std::move(action);
  r.class_ = r.action;
  return r;
}

TEST(ApprovalRoute, QuestionsArriveInOrderAndEachGetsItsOwnDecisionUnchanged) {
  auto [route, pending] = ApprovalRoute::open();
  const std::vector<ApprovalDecision> decisions = {ApprovalDecision::allow_once, ApprovalDecision::allow_session,
                                                   ApprovalDecision::allow_always, ApprovalDecision::deny};
  std::vector<std::future<std::optional<ApprovalDecision>>> asks;
  std::vector<PendingApproval> arrived;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    asks.push_back(std::async(std::launch::async, [route, i] {
      return route->ask_person(request_for("a" + std::to_string(i)), {});
    }));
    // Each question is received before the next thread starts; otherwise thread scheduling, not
    // the queue, would decide the order checked below.
    auto p = pending.recv({});
    ASSERT_TRUE(p.has_value());
    arrived.push_back(std::move(*p));
  }
  for (std::size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i].request().action, "a" + std::to_string(i));
  // Answers go out last to first, so "a3" gets its deny before "a0" is answered, and a reply
  // reaching the wrong asker would show as a mismatch.
  for (std::size_t i = arrived.size(); i-- > 0;) arrived[i].answer(decisions[i]);
  for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(asks[i].get(), decisions[i]);
}

TEST(ApprovalRoute, DenyWhenNobodyServesTheQueueOrTheQuestionIsDropped) {
  {
    auto [route, pending] = ApprovalRoute::open();
    { auto gone = std::move(pending); }
    // Asked on the test's own thread: with the receiver gone the call has to return without
    // waiting.
    EXPECT_EQ(route->ask_person(request_for("x"), {}), ApprovalDecision::deny);
  }
  {
    auto [route, pending] = ApprovalRoute::open();
    auto ask = std::async(std::launch::async, [route] { return route->ask_person(request_for("x"), {}); });
    { auto dropped = pending.recv({}); }
    EXPECT_EQ(ask.get(), ApprovalDecision::deny);
  }
}

TEST(ApprovalRoute, AskerThatStopsGetsNoneAndTheHostSeesClosed) {
  auto [route, pending] = ApprovalRoute::open();
  std::stop_source stop;
  auto ask = std::async(std::launch::async, [route, token = stop.get_token()] {
    return route->ask_person(request_for("x"), token);
  });
  // Receiving first makes sure the question reached the host before the stop withdraws it.
  auto p = pending.recv({});
  ASSERT_TRUE(p.has_value());
  stop.request_stop();
  EXPECT_EQ(ask.get(), std::nullopt);
  EXPECT_TRUE(p->closed({}));
  p->answer(ApprovalDecision::allow_once);  // discarded without error
}

TEST(ApprovalRoute, HostQueueEndsWithTheLastRouteHandle) {
  auto [route, pending] = ApprovalRoute::open();
  auto copy = route;
  // The copy still holds the same route, so the queue has to stay open until that goes too.
  route.reset();
  EXPECT_FALSE(pending.closed());
  copy.reset();
  EXPECT_TRUE(pending.closed());
  EXPECT_EQ(pending.recv({}), std::nullopt);
}

}  // namespace
}  // namespace qiv::interact
