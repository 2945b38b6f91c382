/*
 * Exercises the registry through its public calls: projects, schedules and tasks are written to a
 * temporary store, the registry or the stored-work functions run over them, and the outcome is
 * read back from the table, the opener's counts and the captured log. Tests on the shared fixture
 * start with a fresh folder, runtime and empty table. The relay test drives the relay directly
 * between two small channels, and the last tests use Orchestration with nothing open and with a
 * single orchestrator in place of a registry.
 */
#include "qiv/interact/interaction/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qiv/interact/interaction/interaction_test_support.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::interact {
namespace {

using namespace qiv::interact::testing;

// Denies at once, so an approval that did reach the asker could neither block a test nor let an
// action through.
class DenyAll final : public runtime::ApprovalAsker {
 public:
  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest&, std::stop_token) override {
    return runtime::ApprovalDecision::deny;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  // Destroyed in reverse order: the registry goes first and joins its relay threads while the
  // opener, the runtime and the folder still exist.
  qiv::testing::TempDir dir_;
  sdk::AgentRuntime runtime_{runtime_in(dir_.path() / "ws")};
  // Shared with the registry, so a test can change how opening behaves between calls and read the
  // counts afterwards.
  std::shared_ptr<CountingOpener> opener_ = std::make_shared<CountingOpener>();
  std::shared_ptr<OrchestratorRegistry> registry_ =
      std::make_shared<OrchestratorRegistry>(opener_, std::make_shared<DenyAll>());
};

TEST_F(RegistryTest, TwoFirstUsesFromTwoThreadsOpenOnce) {
  const Project a = stored_project(runtime_, "A");
  // Assigned before the threads start, so the pointer is not written while an opening may be
  // reading it.
  opener_->hold = std::make_shared<Completion>();
  auto first = std::async(std::launch::async, [&] { return registry_->orchestrator_for(runtime_, a); });
  auto second = std::async(std::launch::async, [&] { return registry_->orchestrator_for(runtime_, a); });
  // Set before the first get(), which would otherwise wait on an opening that is still held. Which
  // thread comes first does not matter: the checks below are the same for both orders.
  opener_->hold->set();
  auto one = first.get();
  auto two = second.get();
  ASSERT_TRUE(one.has_value() && two.has_value());
  // Compares pointers: both callers must hold the same object, not two orchestrators of one
  // project.
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(opener_->opened(a.id), 1);
  EXPECT_EQ(registry_->orchestrators().size(), 1u);
}

TEST_F(RegistryTest, AnOpenerErrorLeavesTheTableUnchanged) {
  const Project a = stored_project(runtime_, "A");
  opener_->fail_with = "no coordinator";
  auto refused = registry_->orchestrator_for(runtime_, a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no coordinator");
  EXPECT_TRUE(registry_->orchestrators().empty());
  opener_->fail_with.reset();
  EXPECT_TRUE(registry_->orchestrator_for(runtime_, a).has_value());
  // Two, because the count covers attempts: the refused call and the one that worked. A remembered
  // failure would have left it at one.
  EXPECT_EQ(opener_->opened(a.id), 2);
}

TEST_F(RegistryTest, StoredWorkOpensTheProjectsThatStillHaveWork) {
  auto& store = *runtime_.store();
  const Project a = stored_project(runtime_, "A");
  const Project b = stored_project(runtime_, "B");
  const Project c = stored_project(runtime_, "C");
  // Project a is named once, b by a schedule and a task, and the missing project by two tasks, so
  // repeats are covered both across kinds and within one. Project c has only a done task and must
  // not appear.
  store_schedule(store, a.id, "s-a");
  store_schedule(store, b.id, "s-b");
  store_task(store, b.id, "t-b", orchestrate::TaskState::suspended);
  store_task(store, c.id, "t-c", orchestrate::TaskState::done);
  store_task(store, "gone-project", "t-g1", orchestrate::TaskState::queued);
  store_task(store, "gone-project", "t-g2", orchestrate::TaskState::running);

  std::vector<std::string> expected = {a.id, b.id, "gone-project"};
  std::sort(expected.begin(), expected.end());
  // The missing project is still listed at this step, which reports what the records name; it is
  // the opening further down that passes over it.
  auto ids = projects_with_stored_work(store);
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  EXPECT_EQ(ids->projects, expected);
  EXPECT_TRUE(ids->unreadable.empty());

  // Capture starts after the first computation, so the text holds only what the opening logs.
  qiv::testing::LogCapture log("warn");
  ASSERT_TRUE(open_stored_work(*registry_, runtime_).has_value());
  // Comparing the whole map also shows that c and the missing project were not opened, and that
  // b's two records opened it once.
  EXPECT_EQ(opener_->all(), (std::map<std::string, int>{{a.id, 1}, {b.id, 1}}));
  const std::string text = log.text();
  const std::string warning = "work names a project that is gone";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // The second search starts one character past the first match, so npos here means a single
  // warning although two tasks name the project.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("gone-project"), std::string::npos);
}

// A damaged schedule, run or task costs only itself: the projects the rest
// name still open, and each damaged record is given back by kind and id.
TEST_F(RegistryTest, AStoredRecordThatDoesNotReadIsSkippedAndNamed) {
  auto& store = *runtime_.store();
  const Project a = stored_project(runtime_, "A");
  const Project b = stored_project(runtime_, "B");
  store_schedule(store, a.id, "s-a");
  store_task(store, b.id, "t-b", orchestrate::TaskState::queued);
  // Row i is compared with unreadable[i] below, so the rows must keep the order schedules, runs,
  // tasks. The last value is an array, which has no `id` to report.
  const struct {
    std::string_view kind;
    std::string id;
    Json value;
  } damaged[] = {
      {orchestrate::kScheduleKind, "s-bad", Json::object({{"id", "s-bad"}, {"project", a.id}})},
      {orchestrate::kRunKind, "r-bad", Json::object({{"id", "r-bad"}, {"phase", "running"}})},
      {orchestrate::kTaskRecordKind, "t-bad", Json::object({{"id", "t-bad"}})},
      {orchestrate::kTaskRecordKind, "", Json::array({1, 2})},
  };
  for (const auto& row : damaged) {
    // The last row is stored under the key `no-id` but is expected back with an empty id, which
    // shows that the reported id is taken from the value and not from the key.
    ASSERT_TRUE(store::store_record_put(store, row.kind, row.id.empty() ? "no-id" : row.id, b.id, row.value));
  }

  qiv::testing::LogCapture log("warn");
  auto work = projects_with_stored_work(store);
  ASSERT_TRUE(work.has_value()) << work.error().message;
  std::vector<std::string> expected = {a.id, b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(work->projects, expected);
  // Has to stop the test on a mismatch, since the loop indexes `unreadable` by the size of the
  // table.
  ASSERT_EQ(work->unreadable.size(), std::size(damaged));
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    EXPECT_EQ(work->unreadable[i].kind, damaged[i].kind) << i;
    EXPECT_EQ(work->unreadable[i].id, damaged[i].id) << i;
    EXPECT_FALSE(work->unreadable[i].reason.empty()) << i;
  }
  EXPECT_THAT(work->unreadable[2].reason, ::testing::HasSubstr("missing field"));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("r-bad"));

  // The opening works out the stored work for itself from the unchanged store, so it must give the
  // same list; an extra `project_work` entry would mean that a or b failed to open.
  auto opened = open_stored_work(*registry_, runtime_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, work->unreadable);
  EXPECT_EQ(opener_->all(), (std::map<std::string, int>{{a.id, 1}, {b.id, 1}}));
}

// Projects whose work does not open cost only themselves: the opening goes
// on, and each is given back by its id to be told, with why.
TEST_F(RegistryTest, AProjectWhoseWorkDoesNotOpenIsNamedAndTheOpeningGoesOn) {
  auto& store = *runtime_.store();
  const Project a = stored_project(runtime_, "A");
  const Project b = stored_project(runtime_, "B");
  store_schedule(store, a.id, "s-a");
  store_schedule(store, b.id, "s-b");
  // Stays set for the whole opening, so both projects fail, and the second entry in the result
  // shows that the first failure did not end the run.
  opener_->fail_with = "an agent of it does not read";

  qiv::testing::LogCapture log("warn");
  auto opened = open_stored_work(*registry_, runtime_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::vector<std::string> ids = {a.id, b.id};
  // Failures come back in the sorted order of the project ids, so the expectation is sorted the
  // same way.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(*opened, (std::vector<UnreadableRecord>{{std::string(kProjectWorkKind), ids[0], "an agent of it does not read"},
                                                    {std::string(kProjectWorkKind), ids[1], "an agent of it does not read"}}));
  EXPECT_THAT(log.text(), ::testing::HasSubstr("a project's stored work does not open"));
  // No entry is left behind for a failed project, which is what lets the later call reach the
  // opener again.
  EXPECT_TRUE(registry_->orchestrators().empty());

  // Asked for again, a project opens once it can.
  opener_->fail_with.reset();
  EXPECT_TRUE(registry_->orchestrator_for(runtime_, a).has_value());
}

TEST_F(RegistryTest, AStoreThatCannotListRecordsFailsAsTheStoreInItsWords) {
  // A new store's database is at meta.db from its first commit on.
  ASSERT_TRUE(store::store_record_put(*runtime_.store(), "note", "first", "", Json::object()));
  // A second connection renames the table while the store object stays open, so it is the listing
  // that fails and not the opening of the store.
  store::testing::RawDb db(runtime_.store()->root() / "meta.db");
  db.exec("ALTER TABLE records RENAME TO records_gone");
  auto ids = projects_with_stored_work(*runtime_.store());
  EXPECT_THAT(ids, qiv::testing::FailsWith(InteractErrorKind::Store));
  // EXPECT_THAT does not end the test, so the error is read only when there is one.
  if (!ids) {
    EXPECT_THAT(ids.error().message, ::testing::HasSubstr("records"));
    // The error's kind already says that the store failed, so the message must not repeat it as a
    // prefix.
    EXPECT_FALSE(ids.error().message.starts_with("store: ")) << ids.error().message;
  }
}

TEST_F(RegistryTest, EventsOfEveryOpenOrchestratorReachOneFeed) {
  const Project a = stored_project(runtime_, "A");
  const Project b = stored_project(runtime_, "B");
  // Taken before anything is open: a feed hears only what is sent after it subscribes, and relays
  // started later write to this same channel.
  auto feed = registry_->subscribe();
  auto orch_a = *registry_->orchestrator_for(runtime_, a);
  auto orch_b = *registry_->orchestrator_for(runtime_, b);
  // Sent right after the opening, so the test also relies on the relay's feed being subscribed by
  // the time orchestrator_for returns.
  orch_a->events().emit(orchestrate::ev::Group{"x"});
  orch_b->events().emit(orchestrate::ev::Group{"y"});
  std::vector<std::string> projects;
  for (int i = 0; i < 2; ++i) {
    // An empty stop token can never ask for a stop, so this waits until an event arrives. Two
    // relay threads race here, which is why the projects are sorted before they are compared.
    auto next = feed.recv({});
    auto* event = std::get_if<OrchEventPtr>(&next);
    ASSERT_NE(event, nullptr);
    projects.push_back((*event)->project);
  }
  std::sort(projects.begin(), projects.end());
  std::vector<std::string> expected = {a.id, b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(projects, expected);
}

TEST(Relay, GoesOnAfterALagAndEndsWithItsOrchestratorsFeed) {
  // Held by pointer so that the test can destroy it midway. With room for two events, the third
  // one sent pushes out the first.
  auto source = std::make_unique<OrchEventChannel>(2);
  OrchEventChannel shared(8);
  auto listener = shared.subscribe();
  auto feed = source->subscribe();
  auto event = [](std::uint64_t seq) {
    auto e = std::make_shared<orchestrate::OrchEvent>();
    e->seq = seq;
    return OrchEventPtr(e);
  };
  source->send(event(1));
  source->send(event(2));
  source->send(event(3));  // the relay has not read yet: 1 is lost
  std::jthread relay([&](std::stop_token stop) { orchestrator_event_relay(std::move(feed), shared, stop); });
  // The relay's first read reports the lag, which it skips, so the listener gets 2 and then 3 and
  // sees no lag of its own in a channel that holds eight.
  for (std::uint64_t seq : {2u, 3u}) {
    auto next = listener.recv({});
    auto* got = std::get_if<OrchEventPtr>(&next);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ((*got)->seq, seq);
  }
  source.reset();  // the orchestrator is gone
  // No stop has been requested at this point, so the join returns only if the close of the source
  // ended the relay.
  relay.join();
  EXPECT_TRUE(shared.send(event(4)));  // the shared channel stays open
}

TEST(Orchestration, WithNothingOpenItIsEmptyAndClosed) {
  // Both pointers are null, so each call has to answer without an orchestrator to ask.
  Orchestration none;
  EXPECT_TRUE(none.orchestrators().empty());
  auto answered = none.answer_question("q1", runtime::ApprovalDecision::allow_once);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message, "that question is no longer waiting");
  auto feed = none.subscribe();
  // An open but silent feed would block here for good, so the result must be a closed one.
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(feed.recv({})));
}

class OrchestrationAnswers : public orchestrate::testing::OrchFixture {};

// A finished task may still hold the question it was asked: that one waits
// no longer, so the person's answer goes to the task that still waits.
TEST_F(OrchestrationAnswers, TheAnswerGoesToAnUnfinishedTaskThatWaits) {
  using orchestrate::TaskState;
  auto orch = open();
  orchestrate::testing::add_agent(*orch, orchestrate::testing::agent_of("ana"));
  // Both tasks hold question `q1`, and the finished one comes first by id, so a search that
  // matched the question alone could pick the wrong task.
  for (auto [id, state] : {std::pair{"a-ended", TaskState::cancelled}, std::pair{"b-waiting", TaskState::waiting}}) {
    auto task = orchestrate::testing::task_of(id, "ana", state);
    task.question = orchestrate::Question{"q1", runtime::ApprovalRequest{}, 5, std::nullopt};
    orchestrate::testing::add_task(*orch, std::move(task));
  }
  Orchestration one;
  one.orchestrator = orch;
  auto answered = one.answer_question("q1", runtime::ApprovalDecision::allow_once);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_TRUE(orch->tasks().get("b-waiting")->question->answer);
  EXPECT_FALSE(orch->tasks().get("a-ended")->question->answer);
  // The first answer stays on the task, so a second is refused in the same words as an unknown
  // question and does not replace it.
  auto again = one.answer_question("q1", runtime::ApprovalDecision::allow_once);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "that question is no longer waiting");
}

}  // namespace
}  // namespace qiv::interact
