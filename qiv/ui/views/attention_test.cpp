// What waits for the person, built from a real store: which tasks and runs
// count, for how long, how a schedule's older runs give way, the cleared
// marks and their expiry, and the order.
#include "qiv/ui/views/attention.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/post.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

using orchestrate::TaskRecord;
using orchestrate::TaskState;

// Passed in as the clock, so ages are exact to the millisecond and do not depend on when the test
// runs.
constexpr std::uint64_t kNow = 2'000'000'000'000;

// A real store in a temporary directory with one project. The order of the members matters: the
// store opens inside `dir` and the project is written to the store, and on destruction the store
// goes before its directory.
struct Stored {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();
  Project project = [this] {
    Project p = Project::make("Books", "");
    EXPECT_TRUE(store::store_project_put(*store, p));
    return p;
  }();

  // A task that is listed as it stands: no parent, no schedule and no chat to report to. Each test
  // changes the one field whose effect it checks.
  TaskRecord failed(std::string id, std::uint64_t finished_ms) {
    TaskRecord t;
    t.id = std::move(id);
    t.project = project.id;
    t.owner = "clerk";
    t.objective = "File the receipts";
    t.state = TaskState::failed;
    t.finished_ms = finished_ms;
    return t;
  }
  void put(const TaskRecord& t) {
    // An assertion in a helper returns from the helper only, so a failed write is reported and the
    // test still runs on.
    ASSERT_TRUE(store::store_record_put(*store, orchestrate::kTaskRecordKind, t.id, t.project, t.write_json()));
  }
  // Takes the time as JSON so that a test can also store something that is no valid time.
  void mark(const std::string& id, Json at_ms) {
    ASSERT_TRUE(store::store_record_put(*store, kAttentionClearedKind, id, project.id, Json{{"id", id}, {"at_ms", at_ms}}));
  }
  // Each call is a full build at `kNow`, with the deletion of expired marks that goes with it.
  std::vector<std::string> ids() {
    auto items = task_attention_items(*store, interact::Labels{}, kNow);
    EXPECT_TRUE(items) << (items ? std::string() : items.error().full_text());
    std::vector<std::string> out;
    for (const auto& item : items.value_or(std::vector<interact::Item>{})) out.push_back(item.id);
    return out;
  }
};

TEST(TaskAttention, FinishedWorkShowsForSevenDaysAndOnlyTheLatestRunOfASchedule) {
  Stored s;
  // On the limit and one millisecond past it: the comparison is "greater than", so the first is
  // shown and the second is not.
  s.put(s.failed("exactly", kNow - kFinishedShownMs));
  s.put(s.failed("too-old", kNow - kFinishedShownMs - 1));
  s.put(s.failed("ahead", kNow + 5));  // later than now counts as just now
  TaskRecord child = s.failed("child", kNow - 10);
  // A parent, an agent as origin, and a done state without a chat to report to: each of the next
  // three is recent, and has one reason to be left out.
  child.parent = "exactly";
  s.put(child);
  TaskRecord asked_by_agent = s.failed("delegated", kNow - 10);
  asked_by_agent.origin = orchestrate::AgentOrigin{"clerk", "t0"};
  s.put(asked_by_agent);
  TaskRecord done_unreported = s.failed("done", kNow - 10);
  done_unreported.state = TaskState::done;
  s.put(done_unreported);
  // Two runs of one schedule, 300 and 200 ms ago. Both are well within the 7 days, so only the
  // rule of the latest run can drop the first.
  TaskRecord older = s.failed("older-run", kNow - 300);
  older.schedule = "daily";
  s.put(older);
  TaskRecord later = s.failed("later-run", kNow - 200);
  later.schedule = "daily";
  s.put(later);

  // Newest first, by the stored finish time: the task that ends 5 ms ahead of the clock leads,
  // although its age counts as 0.
  EXPECT_EQ(s.ids(), (std::vector<std::string>{"failed/ahead/" + std::to_string(kNow + 5),
                                               "failed/later-run/" + std::to_string(kNow - 200),
                                               "failed/exactly/" + std::to_string(kNow - kFinishedShownMs)}));
}

TEST(TaskAttention, ClearedMarksHideTheirItemsUntilTheyExpire) {
  Stored s;
  s.put(s.failed("a", kNow - 10));
  s.put(s.failed("b", kNow - 20));
  s.put(s.failed("c", kNow - 30));
  // Written out by hand in the form the builder uses, since a mark works only if its id matches to
  // the last digit.
  const std::string a = "failed/a/" + std::to_string(kNow - 10);
  const std::string b = "failed/b/" + std::to_string(kNow - 20);
  const std::string c = "failed/c/" + std::to_string(kNow - 30);
  s.mark(a, kNow - 5);                       // fresh: hides its item
  s.mark(b, kNow - kClearedKeptMs - 1);      // expired: deleted, its item back
  s.mark(c, -1);                             // not a time: deleted
  s.mark("gone/x/1", kNow - kClearedKeptMs);  // kept exactly 14 days
  // This build has to come before the marks are read below, because it is what deletes the expired
  // ones.
  EXPECT_EQ(s.ids(), (std::vector<std::string>{b, c}));
  auto marks = store::store_record_list(*s.store, kAttentionClearedKind);
  ASSERT_TRUE(marks);
  std::vector<std::string> kept;
  for (const auto& m : *marks) kept.push_back(m.at("id").get<std::string>());
  // The mark for "gone/x/1" matches no stored task and is kept all the same: age decides whether a
  // mark goes, not whether its item exists.
  EXPECT_EQ(kept, (std::vector<std::string>{a, "gone/x/1"}));
}

TEST(TaskAttention, LinesQuestionsRunsAndTheirOrder) {
  Stored s;
  // Asked at 5 and 9 ms, ages before `kNow`: questions have no time limit, unlike ended work. The
  // later one must come first.
  for (const auto& [id, asked] : {std::pair{"t5", 5ULL}, std::pair{"t9", 9ULL}}) {
    TaskRecord t = s.failed(id, 0);
    t.state = TaskState::waiting;
    // The helper filled in a finish time, which a waiting task does not have.
    t.finished_ms.reset();
    orchestrate::Question q;
    q.id = std::string("q-") + id;
    q.request.action = "files.write";
    q.asked_ms = asked;
    t.question = q;
    s.put(t);
  }
  TaskRecord failed = s.failed("f20", kNow - 20);
  // With `reply` set the line is the error itself; without it, it would be "Did not finish: File
  // the receipts".
  failed.reply = true;
  failed.error = "the printer is out of paper";
  s.put(failed);

  orchestrate::Run waiting;
  waiting.id = "run-w";
  waiting.project = s.project.id;
  waiting.phase = orchestrate::RunPhase::waiting_approval;
  // The run waits and holds an undecided question, so the cancel request is the only thing that
  // keeps "aq-1" off the list.
  waiting.cancel_requested = true;
  orchestrate::RunQuestion asked;
  asked.id = "aq-1";
  waiting.questions.emplace(asked.id, asked);
  orchestrate::Run ended;
  ended.id = "run-e";
  ended.project = s.project.id;
  ended.phase = orchestrate::RunPhase::completed;
  ended.updated_ms = kNow - 50;
  ended.revision.draft.name = "Nightly report";
  // Longer than the 500 that a line may have, so the expected line below is 499 characters and an
  // ellipsis.
  ended.output.text = std::string(600, 'x');
  for (const auto& run : {waiting, ended}) {
    ASSERT_TRUE(store::store_record_put(*s.store, orchestrate::kRunKind, run.id, run.project, rec::write_value(run)));
  }

  auto items = task_attention_items(*s.store, interact::Labels{}, kNow);
  ASSERT_TRUE(items) << items.error();
  std::vector<std::string> ids;
  for (const auto& item : *items) ids.push_back(item.id);
  const std::string result = "automation-result/run-e/" + std::to_string(kNow - 50);
  // Both questions come before the ended work, although their times are far older; within each
  // group the newest is first.
  EXPECT_EQ(ids, (std::vector<std::string>{"q-t9", "q-t5", "failed/f20/" + std::to_string(kNow - 20), result}))
      << "a run whose cancel was asked raises no question";
  const interact::Item& question = (*items)[0];
  EXPECT_EQ(question.agent, std::nullopt) << "a request that names no agent";
  EXPECT_FALSE(rec::write_value(question).contains("agent"));
  // Project and owner, since a task's question is placed without a chat.
  EXPECT_EQ(question.place, "Books \u00b7 clerk");
  EXPECT_TRUE(question.line.ends_with(question.title));
  EXPECT_EQ((*items)[2].line, "the printer is out of paper");
  EXPECT_EQ((*items)[3].title, "Nightly report");
  EXPECT_EQ((*items)[3].line, std::string(499, 'x') + "\u2026");
  EXPECT_EQ((*items)[3].kind, interact::Kind::finished);
}

// A damaged task or run record is left out and logged once; the rest of the
// list still shows.
TEST(TaskAttention, ADamagedRecordIsSkippedAndLoggedOnce) {
  // Made before the first build so that it catches the warnings of both builds.
  qiv::testing::LogCapture log("warn");
  Stored s;
  s.put(s.failed("good", kNow - 10));
  // Named after the project, so that no earlier run in this process saw them.
  const std::string task = "broken-task-" + s.project.id;
  const std::string run = "broken-run-" + s.project.id;
  // Both records are stored without trouble and fail only when read back: one has a number that
  // does not read as a state, the other has nothing but an id.
  ASSERT_TRUE(store::store_record_put(*s.store, orchestrate::kTaskRecordKind, task, s.project.id,
                                      Json{{"id", task}, {"state", 7}}));
  ASSERT_TRUE(store::store_record_put(*s.store, orchestrate::kRunKind, run, s.project.id, Json{{"id", run}}));
  const std::vector<std::string> shown = {"failed/good/" + std::to_string(kNow - 10)};
  EXPECT_EQ(s.ids(), shown);
  // The second build meets the same damaged records, so a warning given per build would appear
  // twice in the log.
  EXPECT_EQ(s.ids(), shown);
  const std::string text = log.text();
  for (const std::string& id : {task, run}) {
    const auto first = text.find(id);
    EXPECT_NE(first, std::string::npos) << id << " in " << text;
    // Searches on from the end of the first match; finding the id again would mean a second
    // warning.
    EXPECT_EQ(text.find(id, first + id.size()), std::string::npos) << id << " logged twice: " << text;
  }
}

TEST(TaskAttention, AFinishedTaskCountsOnceItsChatHoldsThePostOfIt) {
  Stored s;
  TaskRecord quiet = s.failed("quiet", kNow - 10);
  quiet.state = TaskState::done;
  quiet.report_to = "chat-1";
  quiet.reply = true;
  // Only whitespace, which is trimmed to nothing, so the line says that there was no answer
  // instead of being blank.
  quiet.result = " \n ";
  s.put(quiet);
  // The task is done, recent and names a chat, so the missing post is the only reason for the
  // empty list.
  EXPECT_TRUE(s.ids().empty()) << "nothing was posted into chat-1 yet";
  Post post;
  post.text = "done";
  // The post is matched by this task id; its text plays no part.
  post.work = "quiet";
  // The stream name must be the one that the builder derives from "chat-1", or the post would not
  // be found.
  ASSERT_TRUE(store::store_event_append(*s.store, "session-posts/chat-1", *post.write_json()));
  auto items = task_attention_items(*s.store, interact::Labels{}, kNow);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ((*items)[0].line, "It finished without an answer.");
  EXPECT_EQ((*items)[0].chat, "chat-1");
  EXPECT_EQ((*items)[0].place, "Books \u00b7 Untitled") << "a chat whose session cannot be read";
}

}  // namespace
}  // namespace qiv::ui
