// Capacity permits: the key semaphores and a task's permits around its waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qiv/orchestrate/execution/capacity.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_task;
using testing::ExecFixture;
using testing::task_of;

class Capacity : public ExecFixture {
 protected:
  // Gives the task the permits its run takes when it starts.
  void start_running(Orchestrator& orch, const std::string& id, const std::string& key) {
    auto slot = orch.tasks().run_slot(id);
    slot->key = key;
    slot->key_semaphore = capacity_permits_for(orch, key);
    slot->key_permit = slot->key_semaphore->try_acquire();
    slot->task_permit = orch.task_slots().try_acquire();
    ASSERT_TRUE(slot->key_permit && slot->task_permit);
  }

  // t1 waits, holding nothing, while t2 runs on the only permit of k.
  std::shared_ptr<RunSlot> waiting_while_another_runs(Orchestrator& orch) {
    add_task(orch, task_of("t1", "a", TaskState::waiting));
    add_task(orch, task_of("t2", "b", TaskState::running));
    start_running(orch, "t1", "k");
    auto first = orch.tasks().run_slot("t1");
    task_permits_give_back(*first);
    start_running(orch, "t2", "k");
    return first;
  }

  // The next event of the feed, waiting for it.
  OrchEvent next_event(OrchEventFeed& feed) {
    auto got = feed.recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    EXPECT_TRUE(event);
    return event ? **event : OrchEvent{};
  }
};

TEST_F(Capacity, ALimitOfZeroAdmitsOneAndASemaphoreKeepsItsSize) {
  models_->set_limit("k", 0);
  auto orch = open_exec();
  auto semaphore = capacity_permits_for(*orch, "k");
  EXPECT_EQ(semaphore->available(), 1u);
  models_->set_limit("k", 5);
  EXPECT_EQ(capacity_permits_for(*orch, "k"), semaphore);
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_EQ(models_->asked(), std::vector<std::string>{"k"});
}

TEST_F(Capacity, OverlappingWaitsGiveBackAtTheFirstAndTakeBackAtTheLast) {
  auto orch = open_exec(2);
  add_task(*orch, task_of("t1", "a", TaskState::running));
  start_running(*orch, "t1", "k");
  auto slot = orch->tasks().run_slot("t1");
  auto key = capacity_permits_for(*orch, "k");

  {
    auto held = task_lock_run_slot(*orch, "t1", *slot);
    ASSERT_TRUE(held);
    task_permits_give_back(*slot);
  }
  EXPECT_FALSE(slot->key_permit);
  EXPECT_FALSE(slot->task_permit);
  EXPECT_EQ(key->available(), 1u);
  EXPECT_EQ(orch->task_slots().available(), 2u);

  task_permits_give_back(*slot);  // a second wait begins
  EXPECT_EQ(slot->waits, 2u);
  EXPECT_FALSE(task_permits_take_back(*orch, "t1", *slot));  // the first ends
  EXPECT_EQ(key->available(), 1u);
  EXPECT_TRUE(task_permits_take_back(*orch, "t1", *slot));  // the last ends
  EXPECT_TRUE(slot->key_permit && slot->task_permit);
  EXPECT_EQ(key->available(), 0u);
  EXPECT_EQ(orch->task_slots().available(), 1u);
  EXPECT_EQ(stored_task("t1")->state, TaskState::running);  // no wait for a permit, no requeue
}

TEST_F(Capacity, AReturningTaskQueuesWhileItsKeyIsFull) {
  auto orch = open_exec();
  auto first = waiting_while_another_runs(*orch);

  auto feed = orch->events().subscribe();
  auto returned = std::async(std::launch::async, [&] { return task_permits_take_back(*orch, "t1", *first); });
  auto event = next_event(feed);
  EXPECT_EQ(std::get<ev::TaskQueued>(event.kind).reason, "capacity: k has 1 of 1 slots in use");
  EXPECT_EQ(stored_task("t1")->state, TaskState::queued);
  EXPECT_EQ(stored_task("t1")->waiting_on, "capacity: k has 1 of 1 slots in use");
  EXPECT_TRUE(orch->tasks().get("t1")->waits_turn);

  orch->tasks().run_slot("t2")->key_permit.reset();  // the other task gives its slot back
  EXPECT_TRUE(returned.get());
  EXPECT_TRUE(first->key_permit && first->task_permit);
}

TEST_F(Capacity, AFullKeyThenTheTaskLimitEachShowWhyTheTaskWaits) {
  auto orch = open_exec(2);
  auto first = waiting_while_another_runs(*orch);  // t2 holds k and one of the two task slots
  auto third = orch->task_slots().try_acquire();    // another task takes the last one
  ASSERT_TRUE(third);

  auto feed = orch->events().subscribe();
  auto returned = std::async(std::launch::async, [&] { return task_permits_take_back(*orch, "t1", *first); });
  EXPECT_EQ(std::get<ev::TaskQueued>(next_event(feed).kind).reason, "capacity: k has 1 of 1 slots in use");
  orch->tasks().run_slot("t2")->key_permit.reset();  // k is free; both task slots are still taken
  EXPECT_EQ(std::get<ev::TaskQueued>(next_event(feed).kind).reason, "capacity: 2 tasks running, the limit");
  EXPECT_EQ(stored_task("t1")->waiting_on, "capacity: 2 tasks running, the limit");
  third.reset();
  EXPECT_TRUE(returned.get());
  EXPECT_TRUE(first->key_permit && first->task_permit);
}

TEST_F(Capacity, AStopEndsAPermitWaitAtOnceHoldingNothing) {
  auto orch = open_exec();
  auto first = waiting_while_another_runs(*orch);

  auto feed = orch->events().subscribe();
  auto returned = std::async(std::launch::async, [&] { return task_permits_take_back(*orch, "t1", *first); });
  (void)next_event(feed);  // queued: it waits for the key now
  orch->tasks().run_stop("t1", StopReason::cancelled());
  EXPECT_FALSE(returned.get());
  EXPECT_FALSE(first->key_permit || first->task_permit);
  EXPECT_EQ(orch->task_slots().available(), kDefaultTaskCapacity - 1);  // t2's only

  // A stopped task takes nothing even when permits are free.
  orch->tasks().run_slot("t2")->key_permit.reset();
  task_permits_give_back(*first);
  EXPECT_FALSE(task_permits_take_back(*orch, "t1", *first));
  EXPECT_EQ(capacity_permits_for(*orch, "k")->available(), 1u);
}

TEST_F(Capacity, AStopEndsAWaitForTheTaskSlots) {
  auto orch = open_exec(1);
  add_task(*orch, task_of("t1", "a", TaskState::waiting));
  models_->set_limit("k", 2);
  start_running(*orch, "t1", "k");
  auto first = orch->tasks().run_slot("t1");
  task_permits_give_back(*first);
  auto other = orch->task_slots().try_acquire();  // another task runs on the only slot
  ASSERT_TRUE(other);

  auto returned = std::async(std::launch::async, [&] { return task_permits_take_back(*orch, "t1", *first); });
  // The wait for the task slot is the only one queued there.
  qiv::testing::until([&] { return orch->task_slots().waiting() > 0; });
  orch->tasks().run_stop("t1", StopReason::cancelled());
  EXPECT_FALSE(returned.get());
  EXPECT_FALSE(first->key_permit || first->task_permit);
  EXPECT_EQ(capacity_permits_for(*orch, "k")->available(), 2u);  // the key permit went back
}

}  // namespace
}  // namespace qiv::orchestrate
