// Posting a task's outcome into the chat it reports to, and the watches that
// hold the post back while a caller waits for the task.
#include "qiv/orchestrate/execution/outcome_watch.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

TEST_F(ExecFixture, TwoWatchesOfOnePairHoldUntilBothAreReleased) {
  auto orch = open_exec();
  {
    auto first = watch_task_outcome(*orch, "t1", "chat");
    {
      auto second = watch_task_outcome(*orch, "t1", "chat");
      EXPECT_TRUE(orch->tasks().outcome_watched("t1", "chat"));
      EXPECT_FALSE(orch->tasks().outcome_watched("t1", "other"));
    }
    EXPECT_TRUE(orch->tasks().outcome_watched("t1", "chat"));
  }
  EXPECT_FALSE(orch->tasks().outcome_watched("t1", "chat"));
}

TEST_F(ExecFixture, DeliveringMarksAReportedOutcomeOnly) {
  auto orch = open_exec();
  struct Case {
    const char* name;
    TaskState state;
    bool with_text;
    const char* target;
    bool reported;
  };
  const Case cases[] = {
      {"done with a result", TaskState::done, true, "chat", true},
      {"failed with an error", TaskState::failed, true, "chat", true},
      {"done without a result", TaskState::done, false, "chat", false},
      {"cancelled", TaskState::cancelled, true, "chat", false},
      {"another target", TaskState::done, true, "elsewhere", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_of("t" + std::to_string(++n), "a", c.state);
    task.report_to = "chat";
    task.reported = false;
    if (c.with_text) {
      task.result = "r";
      task.error = "e";
    }
    add_task(*orch, task);
    auto watch = watch_task_outcome(*orch, task.id, c.target);
    watch.deliver(task);
    EXPECT_FALSE(orch->tasks().outcome_watched(task.id, c.target));
    EXPECT_EQ(orch->tasks().get(task.id)->reported, c.reported);
  }
}

TEST(TaskOutcomePost, EachMemberComesFromTheTask) {
  constexpr std::uint64_t now = 1'700'000'123'456;
  const std::string long_objective(81, 'o');
  struct Case {
    const char* name;
    std::function<void(TaskRecord&)> shape;
    std::string title;
    std::string text;
    bool ok;
    PostKind kind;
  };
  const Case cases[] = {
      {"done: its result, as it is", [](TaskRecord& t) { t.result = "  the answer\n"; }, "do t", "  the answer\n", true,
       PostKind::result},
      {"failed: its error", [](TaskRecord& t) { t.state = TaskState::failed; t.result = "r"; t.error = "boom"; },
       "do t", "boom", false, PostKind::result},
      {"failed without an error: empty", [](TaskRecord& t) { t.state = TaskState::failed; }, "do t", "", false,
       PostKind::result},
      {"done without a result: empty", [](TaskRecord&) {}, "do t", "", true, PostKind::result},
      {"a reply done blank", [](TaskRecord& t) { t.reply = true; t.result = " \n\t"; }, "do t",
       "It finished without an answer.", false, PostKind::message},
      {"a reply done with text", [](TaskRecord& t) { t.reply = true; t.result = "hi"; }, "do t", "hi", true,
       PostKind::message},
      {"secrets scrubbed", [](TaskRecord& t) { t.result = "pushed to https://me:hunter2@example.com/r.git"; },
       "do t", "pushed to https://me:[redacted]@example.com/r.git", true, PostKind::result},
      {"objective trimmed", [](TaskRecord& t) { t.objective = "  tidy up \n"; }, "tidy up", "", true,
       PostKind::result},
      {"objective of 81 characters cut to 80 and an ellipsis",
       [&](TaskRecord& t) { t.objective = long_objective; }, std::string(80, 'o') + "…", "", true, PostKind::result},
      {"objective of 80 characters kept", [&](TaskRecord& t) { t.objective = long_objective.substr(1); },
       std::string(80, 'o'), "", true, PostKind::result},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_of("t", "helper", TaskState::done);
    task.report_to = "chat";
    c.shape(task);
    const Post post = task_outcome_post(task, now);
    EXPECT_EQ(post.from, "helper");
    EXPECT_EQ(post.title, c.title);
    EXPECT_EQ(post.text, c.text);
    EXPECT_EQ(post.ok, c.ok);
    EXPECT_EQ(post.at, Timestamp::from_unix_nanos(static_cast<std::int64_t>(now) * 1'000'000));
    EXPECT_FALSE(post.after);
    EXPECT_EQ(post.work, "t");
    EXPECT_EQ(post.kind, c.kind);
  }
}

class OutcomePosts : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
    auto session = SessionRecord::make("chat", "p1", CarryPolicy{}, std::nullopt);
    auto value = session.write_json();
    ASSERT_TRUE(value);
    ASSERT_TRUE(store::store_session_put(*store_, "chat", "p1", *value));
    orch_ = open_exec();
    ASSERT_TRUE(orch_);
    feed_.emplace(orch_->events().subscribe());
  }

  // A task that ended and reports to the chat, not reported yet.
  TaskRecord ended(std::string id, TaskState state = TaskState::done) {
    auto task = task_of(std::move(id), "helper", state);
    task.report_to = "chat";
    task.reported = false;
    task.result = "the result of " + task.id;
    add_task(*orch_, task);
    return task;
  }

  std::vector<Post> posts(const std::string& chat = "chat") {
    auto rows = store::store_events_after(*store_, store::session_posts_stream(chat), 0, -1);
    EXPECT_TRUE(rows);
    std::vector<Post> out;
    for (auto& seq_post : posts_from_rows(rows ? *rows : std::vector<store::StoredEvent>{})) {
      out.push_back(std::move(seq_post.post));
    }
    return out;
  }

  std::vector<ev::Posted> posted_events() {
    std::vector<ev::Posted> out;
    for (auto& e : drain(*feed_)) {
      if (auto* p = std::get_if<ev::Posted>(&e.kind)) out.push_back(std::move(*p));
    }
    return out;
  }

  bool reported(const std::string& id) {
    const bool in_table = orch_->tasks().get(id)->reported;
    EXPECT_EQ(stored_task(id)->reported, in_table) << "the table and the store agree";
    return in_table;
  }

  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
};

TEST_F(OutcomePosts, PostingTwiceAddsOnePostAndOneEventAndMarksTheTaskReported) {
  const auto task = ended("t1");
  post_task_outcome(*orch_, task);
  post_task_outcome(*orch_, task);  // the same unreported copy, as a concurrent posting has it

  const auto stored = posts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "the result of t1");
  EXPECT_EQ(stored[0].work, "t1");
  const auto events = posted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].session, "chat");
  EXPECT_EQ(events[0].task, "t1");
  EXPECT_EQ(events[0].post.text, stored[0].text);
  EXPECT_EQ(events[0].post.title, stored[0].title);
  EXPECT_EQ(events[0].post.at, stored[0].at);
  EXPECT_TRUE(reported("t1"));
}

TEST_F(OutcomePosts, OnlyATaskThatEndedDoneOrFailedUnreportedWithAChatIsPosted) {
  struct Case {
    const char* id;
    std::function<void(TaskRecord&)> shape;
    bool posted;
  };
  const Case cases[] = {
      {"done", [](TaskRecord&) {}, true},
      {"failed", [](TaskRecord& t) { t.state = TaskState::failed; t.error = "boom"; }, true},
      {"cancelled", [](TaskRecord& t) { t.state = TaskState::cancelled; t.error = "cancelled"; }, false},
      {"running", [](TaskRecord& t) { t.state = TaskState::running; }, false},
      {"no-chat", [](TaskRecord& t) { t.report_to.reset(); }, false},
      {"reported", [](TaskRecord& t) { t.reported = true; }, false},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto task = task_of(c.id, "helper", TaskState::done);
    task.report_to = "chat";
    task.reported = false;
    task.result = std::string("from ") + c.id;
    c.shape(task);
    add_task(*orch_, task);
    post_task_outcome(*orch_, task);
    if (c.posted) ++expected;
    EXPECT_EQ(posts().size(), expected);
    EXPECT_EQ(posted_events().size(), c.posted ? 1u : 0u);
    EXPECT_EQ(reported(c.id), c.posted || task.reported);
  }
}

TEST_F(OutcomePosts, APostThatCannotBeMadeLeavesTheTaskUnreported) {
  LogCapture log;
  auto task = task_of("t1", "helper", TaskState::done);
  task.report_to = "gone";
  task.reported = false;
  task.result = "r";
  add_task(*orch_, task);
  post_task_outcome(*orch_, task);
  EXPECT_TRUE(posted_events().empty());
  EXPECT_FALSE(reported("t1"));
  EXPECT_NE(log.text().find("could not post into the chat: "), std::string::npos) << log.text();
}

TEST_F(OutcomePosts, AHeldBackPairIsNotPostedAndItsReleasePostsUnlessDelivered) {
  {
    const auto task = ended("held");
    auto watch = watch_task_outcome(*orch_, "held", "chat");
    auto elsewhere = watch_task_outcome(*orch_, "held", "another chat");  // holds back another pair only
    post_task_outcome(*orch_, task);
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(posted_events().empty());
    EXPECT_FALSE(reported("held"));
    watch.release();
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posted_events().size(), 1u);
    EXPECT_TRUE(reported("held"));
  }
  {
    const auto task = ended("delivered");
    auto watch = watch_task_outcome(*orch_, "delivered", "chat");
    post_task_outcome(*orch_, task);
    watch.deliver(task);
    EXPECT_EQ(posts().size(), 1u) << "only the earlier post";
    EXPECT_TRUE(posted_events().empty());
    EXPECT_TRUE(reported("delivered"));
  }
  {
    // A watch dropped while its task still runs posts nothing.
    ended("running");
    orch_->tasks().change("running", [](TaskRecord& t) { t.state = TaskState::running; });
    { auto watch = watch_task_outcome(*orch_, "running", "chat"); }
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_FALSE(reported("running"));
  }
}

TEST_F(OutcomePosts, PostingByIdTakesTheRecordTheTableHoldsNow) {
  ended("t1");
  post_task_outcome_by_id(*orch_, "missing");
  EXPECT_TRUE(posts().empty());
  orch_->tasks().change("t1", [](TaskRecord& t) { t.result = "changed since"; });
  post_task_outcome_by_id(*orch_, "t1");
  const auto stored = posts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "changed since");
  EXPECT_TRUE(reported("t1"));
}

TEST_F(OutcomePosts, TheOpeningPostsWhatEndedUnreportedOnce) {
  ended("t1");
  orch_.reset();
  auto reopen = [this] {
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->load = load_records;
    hooks->post_task_outcome = [](Orchestrator& orch, const std::string& task) { post_task_outcome_by_id(orch, task); };
    auto c = config();
    c.hooks = hooks;
    auto opened = Orchestrator::open(std::move(c));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().full_text());
    return opened ? std::move(*opened) : nullptr;
  };
  auto first = reopen();
  ASSERT_TRUE(first);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_TRUE(stored_task("t1")->reported);
  first.reset();
  auto second = reopen();
  ASSERT_TRUE(second);
  EXPECT_EQ(posts().size(), 1u) << "a second opening posts nothing more";
}

}  // namespace
}  // namespace qiv::orchestrate
