// The schedule face: what memory takes from a committed change and what it
// keeps.
#include "qiv/orchestrate/state/schedules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {
namespace {

using testing::OrchFixture;
using testing::task_of;
using Ids = std::vector<std::string>;

ScheduleRecord schedule_at(std::string id, std::uint64_t version, std::string says) {
  ScheduleRecord schedule;
  schedule.id = std::move(id);
  schedule.version = version;
  schedule.says = std::move(says);
  return schedule;
}

using ScheduleFace = OrchFixture;

// Two changes of one schedule may reach memory in either order once the store
// has them: the newer version stays, whichever came last.
TEST_F(ScheduleFace, AScheduleKeepsItsNewerVersion) {
  auto orch = open();
  auto schedules = orch->schedules();
  schedules.put(schedule_at("s-1", 3, "every hour"));
  schedules.put(schedule_at("s-1", 2, "every day"));
  EXPECT_EQ(schedules.get("s-1").value().says, "every hour");
  schedules.put(schedule_at("s-1", 4, "every week"));
  EXPECT_EQ(schedules.get("s-1").value().says, "every week");

  schedules.erase("s-1");
  EXPECT_FALSE(schedules.get("s-1"));
  schedules.put(schedule_at("s-1", 1, "again"));
  EXPECT_EQ(schedules.get("s-1").value().says, "again") << "a schedule taken out comes back at any version";
}

TEST_F(ScheduleFace, AReloadHoldsExactlyWhatTheStoreGave) {
  auto orch = open();
  auto schedules = orch->schedules();
  schedules.put(schedule_at("s-1", 9, "gone"));
  schedules.reload({schedule_at("s-2", 1, "b"), schedule_at("s-3", 1, "c")});
  std::vector<std::string> ids;
  for (const auto& s : schedules.list()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-2", "s-3"}));
}

TaskRecord scheduled(std::string id, std::optional<std::string> schedule) {
  TaskRecord task = task_of(std::move(id), "writer", TaskState::done);
  task.schedule = std::move(schedule);
  return task;
}

// The ids of the tasks of `schedule` found by walking every task held.
Ids walked(Orchestrator& orch, std::string_view schedule) {
  Ids out;
  auto s = StateAccess::state(orch);
  for (const auto& [id, entry] : s->tasks) {
    if (entry.record.schedule == schedule) out.push_back(id);
  }
  return out;
}

template <typename Task>
Ids ids_of(const std::vector<Task>& tasks) {
  Ids out;
  for (const auto& task : tasks) out.push_back(task.id);
  return out;
}

class ScheduleTaskIndex : public OrchFixture {
 protected:
  std::shared_ptr<Orchestrator> reopen() {
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->load = load_records;
    auto c = config();
    c.hooks = hooks;
    auto orch = Orchestrator::open(std::move(c));
    EXPECT_TRUE(orch) << (orch ? "" : orch.error().full_text());
    return orch ? std::move(*orch) : nullptr;
  }

  void store_task(const TaskRecord& task) {
    ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, task.id, "p1", task.write_json()));
  }

  // Each schedule's tasks as the face answers them are what a walk of every
  // task finds, and what the step expects; tasks_of agrees for a schedule
  // memory holds.
  void expect_tasks(Orchestrator& orch, const std::map<std::string, Ids>& expected, const std::string& step) {
    for (const auto& [schedule, ids] : expected) {
      const Ids runs = ids_of(orch.schedules().runs(schedule));
      EXPECT_EQ(runs, ids) << step << ": " << schedule;
      EXPECT_EQ(runs, walked(orch, schedule)) << step << ": " << schedule << " against the walk";
      if (orch.schedules().get(schedule)) {
        const auto tasks = orch.schedules().tasks_of(schedule_at(schedule, 1, ""));
        ASSERT_TRUE(tasks) << step << ": " << schedule;
        EXPECT_EQ(ids_of(tasks->runs), ids) << step << ": tasks_of " << schedule;
      }
    }
  }
};

TEST_F(ScheduleTaskIndex, ASchedulesTasksAreWhatAWalkOfEveryTaskFinds) {
  for (const auto& task : {scheduled("t-1", "s-1"), scheduled("t-2", "s-1"), scheduled("t-3", "s-2"),
                           scheduled("t-4", std::nullopt)}) {
    store_task(task);
  }
  auto orch = reopen();
  ASSERT_TRUE(orch);
  orch->schedules().put(schedule_at("s-1", 1, "every hour"));
  orch->schedules().put(schedule_at("s-2", 1, "every day"));
  expect_tasks(*orch, {{"s-1", {"t-1", "t-2"}}, {"s-2", {"t-3"}}, {"s-3", {}}}, "loaded");

  orch->tasks().put(scheduled("t-5", "s-2"));
  EXPECT_TRUE(orch->tasks().put_if_absent(scheduled("t-0", "s-1")));
  EXPECT_FALSE(orch->tasks().put_if_absent(scheduled("t-1", "s-3"))) << "t-1 is held";
  orch->tasks().enter_created(scheduled("t-7", "s-3"), std::nullopt);
  expect_tasks(*orch, {{"s-1", {"t-0", "t-1", "t-2"}}, {"s-2", {"t-3", "t-5"}}, {"s-3", {"t-7"}}}, "entered");

  // A record taken in under a held id leaves the schedule of the one it
  // replaces.
  orch->tasks().put(scheduled("t-3", "s-1"));
  orch->tasks().put(scheduled("t-2", std::nullopt));
  orch->tasks().put(scheduled("t-4", "s-3"));
  expect_tasks(*orch, {{"s-1", {"t-0", "t-1", "t-3"}}, {"s-2", {"t-5"}}, {"s-3", {"t-4", "t-7"}}}, "replaced");

  orch->tasks().remove("t-1");
  orch->tasks().remove("t-7");
  orch->tasks().remove("t-5");
  orch->tasks().remove("t-none");
  expect_tasks(*orch, {{"s-1", {"t-0", "t-3"}}, {"s-2", {}}, {"s-3", {"t-4"}}}, "removed");

  // Only the stored records come back in a fresh opening of the project.
  orch.reset();
  auto again = reopen();
  ASSERT_TRUE(again);
  expect_tasks(*again, {{"s-1", {"t-1", "t-2"}}, {"s-2", {"t-3"}}, {"s-3", {}}}, "reloaded");
}

// The lists point at the table's entries: an entry whose record came to name
// another schedule in place (a stored end, a retake) still leaves the list it
// was entered in, when replaced or removed, and nothing points at it after.
TEST(TaskTableIndex, AnEntryLeavesTheListItWasEnteredIn) {
  struct Case {
    const char* name;
    std::optional<std::string> in_place;  // what the record comes to name
    bool replaced;                        // taken in again under its id, else removed
  };
  for (const Case& c : {Case{"moved, removed", "s-2", false}, Case{"unscheduled, removed", std::nullopt, false},
                        Case{"moved, replaced", "s-2", true}, Case{"unscheduled, replaced", std::nullopt, true}}) {
    TaskTable table;
    table.emplace("t-1", TaskEntry(scheduled("t-1", "s-1")));
    table.emplace("t-2", TaskEntry(scheduled("t-2", "s-1")));
    table.find("t-1")->second.record.schedule = c.in_place;
    if (c.replaced) {
      table.insert_or_assign("t-1", TaskEntry(scheduled("t-1", "s-3")));
    } else {
      table.erase(table.find("t-1"));
    }
    Ids listed;
    for (const auto& [id, entry] : table.of_schedule("s-1")) {
      EXPECT_EQ(entry->first, id) << c.name;
      listed.emplace_back(id);
    }
    EXPECT_EQ(listed, Ids{"t-2"}) << c.name;
    EXPECT_TRUE(table.of_schedule("s-2").empty()) << c.name;
    EXPECT_EQ(table.of_schedule("s-3").size(), c.replaced ? 1u : 0u) << c.name;
  }
}

// What a due slot weighs of a schedule's tasks, found by walking every
// entry: its open tasks and the first by id of its tasks of the slot.
std::pair<std::uint32_t, std::optional<std::string>> walked_slot(const TaskTable& table, std::string_view schedule,
                                                                 std::uint64_t slot_ms) {
  std::uint32_t open = 0;
  std::optional<std::string> slot_task;
  for (const auto& [id, entry] : table) {
    if (entry.record.schedule != schedule) continue;
    if (is_unfinished(entry.record.state)) open += 1;
    if (entry.record.slot == slot_ms && !slot_task) slot_task = id;
  }
  return {open, slot_task};
}

// The open count and the slot's task come from the table's lists and not a
// walk of the schedule's tasks, so each step that changes a task (in place
// through changed(), by a replacement, by removal) must leave them as the
// walk finds them; a finished task that is reopened counts again, and one
// whose record came to name another schedule no longer counts.
TEST(TaskTableIndex, ASlotsOpenTasksAndItsTaskFollowEveryChange) {
  auto slotted = [](std::string id, std::string schedule, TaskState state, std::uint64_t slot) {
    TaskRecord task = testing::task_of(std::move(id), "writer", state);
    task.schedule = std::move(schedule);
    task.slot = slot;
    return task;
  };
  TaskTable table;
  auto change = [&](const char* id, const std::function<void(TaskRecord&)>& edit) {
    auto& entry = table.find(id)->second;
    edit(entry.record);
    entry.changed();
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::uint32_t s1_open;  // what the walk must find too
  };
  const Step steps[] = {
      {"entered",
       [&] {
         table.emplace("t-1", TaskEntry(slotted("t-1", "s-1", TaskState::queued, 100)));
         table.emplace("t-2", TaskEntry(slotted("t-2", "s-1", TaskState::done, 100)));
         table.emplace("t-3", TaskEntry(slotted("t-3", "s-1", TaskState::running, 200)));
         table.emplace("t-4", TaskEntry(slotted("t-4", "s-2", TaskState::queued, 100)));
       },
       2},
      {"t-1 finished", [&] { change("t-1", [](TaskRecord& t) { t.state = TaskState::done; }); }, 1},
      {"t-1 and t-2 reopened",
       [&] {
         change("t-1", [](TaskRecord& t) { t.state = TaskState::queued; });
         change("t-2", [](TaskRecord& t) { t.state = TaskState::waiting; });
       },
       3},
      {"t-3 replaced by a record of s-2",
       [&] { table.insert_or_assign("t-3", TaskEntry(slotted("t-3", "s-2", TaskState::pending, 200))); }, 2},
      {"t-2 came to name s-3 in place", [&] { change("t-2", [](TaskRecord& t) { t.schedule = "s-3"; }); }, 1},
      {"t-1 removed", [&] { table.erase(table.find("t-1")); }, 0},
      {"t-2 taken in again, finished",
       [&] { table.insert_or_assign("t-2", TaskEntry(slotted("t-2", "s-1", TaskState::failed, 100))); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Counted twice: a count drops what it finds finished and must not
    // lose an open one by it.
    for (int count = 0; count < 2; ++count) {
      // Not s-3: a record that comes to name a schedule in place is not
      // listed under it (a task's schedule is fixed when it is admitted).
      for (const char* schedule : {"s-1", "s-2"}) {
        for (std::uint64_t slot : {100u, 200u, 300u}) {
          const auto [open, slot_task] = walked_slot(table, schedule, slot);
          EXPECT_EQ(table.open_of_schedule(schedule), open) << schedule;
          EXPECT_EQ(table.slot_task_of(schedule, slot), slot_task) << schedule << " at " << slot;
        }
      }
    }
    EXPECT_EQ(table.open_of_schedule("s-1"), step.s1_open);
  }
  EXPECT_EQ(table.slot_task_of("s-1", 100), "t-2");
  EXPECT_EQ(table.slot_task_of("s-2", 200), "t-3");
}

}  // namespace
}  // namespace qiv::orchestrate
