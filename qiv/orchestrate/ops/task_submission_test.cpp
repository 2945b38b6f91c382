// A client's task submission under a request id, on a real store.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/ops/task_submission.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Thread and images keep their defaults, so two calls with equal arguments give specs that count
// as the same message.
TaskSpec spec_of(std::string objective, std::string context = "") {
  TaskSpec spec;
  spec.objective = std::move(objective);
  spec.context = std::move(context);
  return spec;
}

// Opens an orchestrator for project work with agents `a` and `b`, whose dispatch hook only notes
// the task id and answers as the test chose. A test can thus tell a task that was stored from one
// that was also handed to the dispatcher.
class TaskSubmission : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    // Notes the task before it looks at the chosen error, so a hand-over that fails is in woken_
    // as well. The lock is needed because submissions may come from several threads at once.
    hooks->dispatch_ready = [this](Orchestrator&, const std::string& task) -> std::expected<void, OrchError> {
      std::lock_guard lock(mutex_);
      woken_.push_back(task);
      if (dispatch_error_) return std::unexpected(orch_runtime_error(*dispatch_error_));
      return {};
    };
    auto c = config();
    c.hooks = hooks;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    add_agent(*orch_, agent_of("a"));
    add_agent(*orch_, agent_of("b"));
  }

  // Folds both outcomes into one string, so that a test compares ids and refusals alike: a missing
  // agent reads "error: no agent named `nobody`", a created task starts with "t-".
  std::string submit(std::string_view agent, TaskSpec spec, std::string_view request) {
    auto id = submit_task(*orch_, agent, std::move(spec), request);
    return id ? *id : "error: " + id.error().full_text();
  }

  // Answers a copy taken under the lock, which the caller can compare while the hook goes on
  // adding.
  std::vector<std::string> woken() {
    std::lock_guard lock(mutex_);
    return woken_;
  }

  std::shared_ptr<Orchestrator> orch_;
  std::mutex mutex_;
  std::vector<std::string> woken_;
  // While set, the hook fails with this text; reset lets the next hand-over succeed.
  std::optional<std::string> dispatch_error_;
};

TEST_F(TaskSubmission, ARequestSentAgainAnswersItsTaskEvenAfterItEnded) {
  const std::string first = submit("a", spec_of("write notes", "ctx"), "r-1");
  ASSERT_TRUE(first.starts_with("t-")) << first;
  auto stored = stored_task(first);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->handoff_key, "client:p1/a/r-1");
  EXPECT_EQ(stored->owner, "a");
  EXPECT_TRUE(std::holds_alternative<ExternalOrigin>(stored->origin));
  EXPECT_FALSE(stored->parent);
  EXPECT_EQ(woken(), std::vector<std::string>{first});

  EXPECT_EQ(submit("a", spec_of("write notes", "ctx"), "r-1"), first);
  // The state is changed directly, without running the task. The lookup goes by hand-off key and
  // must find an ended task too, or a late repeat would do the work twice.
  orch_->tasks().change(first, [](TaskRecord& t) { t.state = TaskState::done; });
  EXPECT_EQ(submit("a", spec_of("write notes", "ctx"), "r-1"), first);
  EXPECT_EQ(orch_->tasks().list().size(), 1u);
  EXPECT_EQ(woken().size(), 1u) << "a found task is not handed to the dispatcher again";
}

TEST_F(TaskSubmission, TheSameRequestIdWithAnotherMessageIsRefused) {
  const std::string first = submit("a", spec_of("write notes", "ctx"), "r-1");
  ASSERT_TRUE(first.starts_with("t-")) << first;
  struct Case {
    const char* what;
    TaskSpec spec;
  };
  // Each case differs from the first message in one field only, so a refusal shows that this very
  // field is compared.
  auto with_thread = spec_of("write notes", "ctx");
  with_thread.thread = "th-1";
  auto with_picture = spec_of("write notes", "ctx");
  with_picture.images = {"shot.png"};
  const Case cases[] = {
      {"objective", spec_of("write other notes", "ctx")},
      {"context", spec_of("write notes", "other")},
      {"thread", with_thread},
      {"pictures", with_picture},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(submit("a", c.spec, "r-1"), "error: the request already names another message") << c.what;
  }
  // The four refusals left the first task as the only one.
  EXPECT_EQ(orch_->tasks().list().size(), 1u);
}

// Agent and request id are both part of the key: client:p1/a/r-1, client:p1/b/r-1 and
// client:p1/a/r-2 are three keys and so three tasks, though the message is the same.
TEST_F(TaskSubmission, AnotherAgentOrRequestMakesAnotherTask) {
  const std::string first = submit("a", spec_of("write notes"), "r-1");
  const std::string for_b = submit("b", spec_of("write notes"), "r-1");
  const std::string second = submit("a", spec_of("write notes"), "r-2");
  EXPECT_NE(first, for_b);
  EXPECT_NE(first, second);
  EXPECT_EQ(stored_task(for_b)->handoff_key, "client:p1/b/r-1");
  EXPECT_EQ(orch_->tasks().list().size(), 3u);
}

TEST_F(TaskSubmission, AFailedCreationMakesNothingAndMayBeSentAgain) {
  EXPECT_EQ(submit("nobody", spec_of("write notes"), "r-1"), "error: no agent named `nobody`");
  // An objective of blanks alone counts as none.
  EXPECT_EQ(submit("a", spec_of("  "), "r-2"), "error: a task needs an objective");
  EXPECT_TRUE(orch_->tasks().list().empty());
  EXPECT_TRUE(woken().empty());

  // The same request id goes through once the agent exists, which shows that the refusal above
  // left nothing stored under its key.
  add_agent(*orch_, agent_of("nobody"));
  const std::string made = submit("nobody", spec_of("write notes"), "r-1");
  EXPECT_TRUE(made.starts_with("t-")) << made;
}

// The task is stored before it is handed over, so the client gets the dispatcher's error while the
// task remains. Sending the request again then answers that task's id and makes no second one.
TEST_F(TaskSubmission, ADispatcherErrorIsAnsweredAndTheTaskStays) {
  dispatch_error_ = "the dispatcher is gone";
  EXPECT_EQ(submit("a", spec_of("write notes"), "r-1"), "error: the dispatcher is gone");
  ASSERT_EQ(orch_->tasks().list().size(), 1u);
  dispatch_error_.reset();
  EXPECT_EQ(submit("a", spec_of("write notes"), "r-1"), orch_->tasks().list()[0].id);
}

TEST_F(TaskSubmission, TwoCopiesSentAtOnceMakeOneTask) {
  // The test holds the creation lock until both copies queue behind it, so
  // they are let in together; without the lock both would create a task.
  auto held = orch_->agent_tool_lock().try_acquire();
  ASSERT_TRUE(held);
  auto one = std::async(std::launch::async, [&] { return submit("a", spec_of("write notes"), "r-1"); });
  auto two = std::async(std::launch::async, [&] { return submit("a", spec_of("write notes"), "r-1"); });
  // A wait of zero seconds only asks whether the result is there and never blocks.
  auto finished = [](std::future<std::string>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // The second half of the condition ends the wait when both submissions finished without queuing;
  // the check below then reports it.
  qiv::testing::until([&] { return orch_->agent_tool_lock().waiting() >= 2 || (finished(one) && finished(two)); });
  ASSERT_EQ(orch_->agent_tool_lock().waiting(), 2u) << "submissions went past the creation lock";
  EXPECT_TRUE(orch_->tasks().list().empty());
  // Must come before the two get() calls, which would otherwise wait for threads that are queued
  // behind this lock.
  held.reset();
  const std::string a = one.get();
  const std::string b = two.get();
  EXPECT_TRUE(a.starts_with("t-")) << a;
  // Either copy may be the one that creates the task; only the equal answers matter.
  EXPECT_EQ(a, b);
  EXPECT_EQ(orch_->tasks().list().size(), 1u);
}

// The lock stays held to the end and the stop is requested before the call, so submit_task can
// return only by noticing the stop, not by getting its turn.
TEST_F(TaskSubmission, ASubmissionStoppedWhileWaitingDoesNothing) {
  auto held = orch_->agent_tool_lock().try_acquire();
  ASSERT_TRUE(held);
  std::stop_source stop;
  stop.request_stop();
  auto id = submit_task(*orch_, "a", spec_of("write notes"), "r-1", stop.get_token());
  ASSERT_FALSE(id);
  EXPECT_TRUE(orch_->tasks().list().empty());
  // The agent goes into the key as given, its slash unescaped.
  EXPECT_EQ(client_request_key("p", "a/b", "r"), "client:p/a/b/r");
}

}  // namespace
}  // namespace qiv::orchestrate
