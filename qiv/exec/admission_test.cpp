#include "qiv/exec/admission.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "qiv/testing/eventually.hpp"

namespace qiv::exec {
namespace {

using Refusal = CodeRunAdmission::Refusal;
using Result = std::expected<CodeRunAdmission::Ticket, Refusal>;

// A call that waits on its own thread; its answer comes through the future.
std::future<Result> waiting_call(const std::shared_ptr<CodeRunAdmission>& a, std::string folder, std::stop_token stop = {}) {
  return std::async(std::launch::async, [a, folder, stop] { return a->acquire(folder, stop); });
}

bool done(std::future<Result>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// A call that must answer at once, under a deadline: past it the call is
// stopped and answers Stopped, so a missed refusal fails instead of hanging.
Result prompt_call(const std::shared_ptr<CodeRunAdmission>& a, std::string folder) {
  std::stop_source deadline;
  auto call = waiting_call(a, std::move(folder), deadline.get_token());
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) deadline.request_stop();
  return call.get();
}

TEST(CodeRunAdmission, SlotsFoldersAndTheWaitingLimit) {
  auto a = CodeRunAdmission::create(2, 8);
  auto first = a->acquire("/p1", {});
  auto second = a->acquire("/p2", {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(a->waiting(), 0U) << "calls admitted at once never count as waiting";

  auto third = waiting_call(a, "/p3");
  ASSERT_TRUE(testing::eventually([&] { return a->waiting() == 1; }));
  EXPECT_FALSE(done(third));
  first = std::unexpected(Refusal::Stopped);  // the first run ends
  ASSERT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto third_ticket = third.get();
  EXPECT_TRUE(third_ticket.has_value());
  EXPECT_EQ(a->waiting(), 0U);

  // The same folder waits for its turn even with a slot free.
  third_ticket = std::unexpected(Refusal::Stopped);
  auto same = waiting_call(a, "/p2");
  ASSERT_TRUE(testing::eventually([&] { return a->waiting() == 1; }));
  EXPECT_FALSE(done(same));
  second = std::unexpected(Refusal::Stopped);
  ASSERT_EQ(same.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(same.get().has_value());
  EXPECT_EQ(a->folders(), 0U) << "the last call of a folder removes its entry";
}

TEST(CodeRunAdmission, ANinthWaiterIsRefusedAndAFreeFolderStillGoesIn) {
  auto a = CodeRunAdmission::create(2, 8);
  auto busy = a->acquire("/busy", {});
  ASSERT_TRUE(busy);
  std::stop_source stop;
  std::vector<std::future<Result>> waiters;
  for (int i = 0; i < 8; ++i) waiters.push_back(waiting_call(a, "/busy", stop.get_token()));
  ASSERT_TRUE(testing::eventually([&] { return a->waiting() == 8; }));
  auto free_folder = prompt_call(a, "/free");
  EXPECT_TRUE(free_folder.has_value()) << "one slot is free and its folder too";
  auto ninth = prompt_call(a, "/busy");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), Refusal::TooManyWaiting) << "a ninth waiter is refused at once, not queued";
  EXPECT_EQ(a->waiting(), 8U);

  // Stopped waiters leave the count and give back what they hold.
  stop.request_stop();
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal::Stopped);
  }
  EXPECT_EQ(a->waiting(), 0U);
  busy = std::unexpected(Refusal::Stopped);
  auto next = prompt_call(a, "/busy");
  EXPECT_TRUE(next.has_value()) << "the folder's turn came back";
}

TEST(CodeRunAdmission, ACloseAndTheProgramsStopRefuseWaitingAndLaterCalls) {
  struct Case {
    const char* name;
    void (CodeRunAdmission::*shut)();
    Refusal refusal;
    bool closed;  // what is_closed answers: a cleanup failure, never the stop
  };
  const Case cases[] = {{"close", &CodeRunAdmission::close, Refusal::Closed, true},
                        {"end", &CodeRunAdmission::end, Refusal::Ended, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = CodeRunAdmission::create(1, 8);
    auto held = a->acquire("/a", {});
    ASSERT_TRUE(held);
    auto waiting = waiting_call(a, "/b");
    auto same_folder = waiting_call(a, "/a");  // queued behind the held run's folder turn
    ASSERT_TRUE(testing::eventually([&] { return a->waiting() == 2; }));
    ((*a).*c.shut)();
    for (auto* w : {&waiting, &same_folder}) {
      ASSERT_EQ(w->wait_for(std::chrono::seconds(30)), std::future_status::ready) << "every waiter is woken";
      auto r = w->get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
    }
    EXPECT_EQ(a->is_closed(), c.closed);
    auto later = prompt_call(a, "/c");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), c.refusal);
    EXPECT_EQ(a->waiting(), 0U);
    // A cleanup failure after the stop still says restart.
    a->close();
    auto after_failure = prompt_call(a, "/d");
    ASSERT_FALSE(after_failure);
    EXPECT_EQ(after_failure.error(), Refusal::Closed);
    EXPECT_TRUE(a->is_closed());
  }
}

TEST(CodeRunAdmission, ACloseWakesEveryWaiterWhereverItWaits) {
  auto a = CodeRunAdmission::create(1, 8);
  auto held = a->acquire("/a", {});
  ASSERT_TRUE(held);
  // Each call is released by the latch just before it asks: in line for
  // its folder's turn (/a), for the slot (/b, /c), or not yet in line when
  // the close comes (its folder's entry then made closed). Every one is
  // refused, and one the close failed to wake would never answer.
  const std::vector<std::string> folders{"/a", "/b", "/c"};
  std::latch asking(static_cast<std::ptrdiff_t>(folders.size()));
  std::vector<std::future<Result>> calls;
  for (const auto& folder : folders) {
    calls.push_back(std::async(std::launch::async, [&a, &asking, folder] {
      asking.count_down();
      return a->acquire(folder, {});
    }));
  }
  asking.wait();
  a->close();
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal::Closed);
  }
  EXPECT_EQ(a->waiting(), 0U);
  held = std::unexpected(Refusal::Closed);
  EXPECT_EQ(a->folders(), 0U) << "nothing is left held by the refused calls";
}

}  // namespace
}  // namespace qiv::exec
