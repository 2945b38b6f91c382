/*
 * Pins the wording and layout of the brief, mostly by comparing the whole text, so a changed space
 * or newline fails a test. Tasks come from task_of, whose default objective reads "do" and the id,
 * and each test sets only the fields it is about. Variants of a case change the same record and
 * build the brief again, often searching for just the line that matters. The last test covers
 * task_calls_done on its own.
 */
#include "qiv/orchestrate/execution/task_brief.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::task_of;

// Gives the task an agent origin, which switches on the "delegated by" first line, the "CONTEXT
// FROM boss" heading and the closing line.
TaskRecord delegated_task(std::string id) {
  TaskRecord task = task_of(std::move(id), "lead");
  task.origin = AgentOrigin{"boss", "t0"};
  return task;
}

TEST(TaskBrief, AnExternalTaskNamesTheRequesterAndHasNoClosingLine) {
  TaskRecord task = task_of("t1", "x");
  task.objective = "  Write the note. ";
  task.context = "\nfor the bakery\n";
  EXPECT_EQ(task_brief({.task = task}),
            "Task t1.\n\n== OBJECTIVE ==\nWrite the note.\n\n== CONTEXT FROM the requester ==\nfor the bakery");

  // The objective heading stays for a blank text, and the final trim takes the newlines after it,
  // so the brief ends right at the heading.
  task.objective = "   ";
  task.context = " \t ";
  EXPECT_EQ(task_brief({.task = task}), "Task t1.\n\n== OBJECTIVE ==") << "a blank context gives no section";
}

TEST(TaskBrief, ADelegatedTaskEndsWithTheClosingLineAfterItsLimits) {
  TaskRecord task = delegated_task("t1");
  task.context = "draft first";
  // This limit is set first but is listed last once the other two are added below: the order is
  // steps, tokens, delegations, whatever the order of setting.
  task.budget.max_delegations = 2;
  EXPECT_EQ(task_brief({.task = task}),
            "Task t1 delegated by boss (from its task t0).\n\n== OBJECTIVE ==\ndo t1\n\n"
            "== CONTEXT FROM boss ==\ndraft first\n\n== LIMITS ==\n2 delegations\n\n"
            "Your answer is returned to the agent that delegated this task as its result. Answer with the result "
            "itself.");

  task.budget.max_steps = 10;
  task.budget.max_tokens = 5000;
  EXPECT_NE(task_brief({.task = task}).find("== LIMITS ==\n10 steps, about 5000 tokens, 2 delegations\n"),
            std::string::npos);
}

TEST(TaskBrief, OnlyAResumedTaskHearsWhatItDelegatedDidAndWasDecided) {
  TaskRecord task = task_of("t1", "x");
  std::vector<TaskRecord> children;
  // One child for each outcome of delegated_text: unfinished, with a result, with an error, and
  // ended with neither.
  children.push_back(task_of("c1", "scout", TaskState::running));
  children.push_back(task_of("c2", "scout", TaskState::done));
  // 100 characters over the limit of 1200, so the brief shows 1200 and then an ellipsis, which is
  // not counted in the limit.
  children.back().result = std::string(1300, 'r');
  children.push_back(task_of("c3", "scout", TaskState::failed));
  // The spaces around the error must survive, since errors are passed on untrimmed.
  children.back().error = "  it broke  ";
  children.push_back(task_of("c4", "scout", TaskState::cancelled));
  const std::vector<std::string> calls = {"files.write: wrote a.md"};
  // allow_session stands for the answers other than deny, which share one wording.
  task.question = Question{"q1", ApprovalRequest{}, 1, ApprovalDecision::allow_session};
  task.question->request.preview = "send the mail";

  // The same inputs without the resumed flag must leave no trace in the brief.
  const std::string quiet = task_brief({.task = task, .delegated = children, .calls_done = calls});
  EXPECT_EQ(quiet, "Task t1.\n\n== OBJECTIVE ==\ndo t1");

  const std::string resumed = task_brief({.task = task, .resumed = true, .delegated = children, .calls_done = calls});
  EXPECT_EQ(resumed,
            "Task t1.\nIt was interrupted before it finished. Your working state holds what you found; continue "
            "from there.\n"
            "- you delegated c1 to scout (running): not finished; agents.wait gets its result\n"
            "- you delegated c2 to scout (done): " +
                std::string(1200, 'r') +
                "…\n"
                "- you delegated c3 to scout (failed):   it broke  \n"
                "- you delegated c4 to scout (cancelled): \n"
                "- you already did, do not do again: files.write: wrote a.md\n"
                "- you asked to send the mail; the person allowed it; make that call again to run it\n"
                "\n== OBJECTIVE ==\ndo t1");

  task.question->answer = ApprovalDecision::deny;
  EXPECT_NE(task_brief({.task = task, .resumed = true}).find("- you asked to send the mail; the person declined it\n"),
            std::string::npos);
  // With the answer gone the question is still there but open, and its line must disappear.
  task.question->answer.reset();
  EXPECT_EQ(task_brief({.task = task, .resumed = true}).find("- you asked to"), std::string::npos)
      << "a question still open says nothing";
}

// Fills the sections in one brief so that their order is pinned as well as their text: inputs,
// pictures, board item, messages.
TEST(TaskBrief, InputsEarlierResultsPicturesBoardItemAndMessages) {
  TaskRecord task = task_of("t1", "x");
  // One id is longer than 12 characters and gets cut, the other is shorter and stays whole.
  task.inputs = {ArtifactRef{"0123456789abcdef", "plan.md", "text"}, ArtifactRef{"short", "a.png", "image"}};
  task.images = {TaskImage{"shots/one.png", std::string(64, 'a'), 1}, TaskImage{"two.png", std::string(64, 'b'), 1}};
  std::vector<TaskRecord> earlier;
  earlier.push_back(task_of("e1", "scout", TaskState::done));
  earlier.back().result = " found it ";
  earlier.back().outputs = {ArtifactRef{"fedcba9876543210", "notes.md", "text"}};
  // Finished but without a result, which must read "(no result)" rather than leave the line empty.
  earlier.push_back(task_of("e2", "scout", TaskState::done));

  WorkItem item;
  item.id = "w-1";
  item.title = "Welcome note";
  item.note = "for new customers";
  // The first two steps are the ones the brief hides for t1. With the t10 step added below, five
  // remain, and the last three are shown: three, four and the t10 start.
  for (const char* text : {"added it", "started t1: write it", "one", "two", "three", "four"}) {
    item.log.push_back(WorkStep{0, "user", text});
  }
  item.log.push_back(WorkStep{0, "lead", "started t10: another task's start"});

  std::vector<Mail> mail(2);
  mail[0].from = "editor";
  mail[0].text = " shorter please ";
  // Two spaces are not empty, so the context heading is written and the spaces follow it
  // unchanged.
  mail[0].context = "  ";
  mail[1].from = "user";
  mail[1].text = "thanks";

  EXPECT_EQ(task_brief({.task = task, .earlier = earlier, .mail = mail, .item = &item}),
            "Task t1.\n\n== OBJECTIVE ==\ndo t1\n\n"
            "== INPUTS ==\n- art:0123456789ab plan.md (text)\n- art:short a.png (image)\n"
            "- result of e1 (scout): found it\n  - art:fedcba987654 notes.md (text)\n"
            "- result of e2 (scout): (no result)\n\n"
            "== ATTACHED IMAGES ==\nshots/one.png\ntwo.png\n\n"
            "== BOARD ITEM ==\nw-1 Welcome note\nNote: for new customers\n"
            "- user: three\n- user: four\n- lead: started t10: another task's start\n\n"
            "== MESSAGES ==\n- from editor: shorter please\n  Message context (data):\n  \n"
            "- from user: thanks");
}

TEST(TaskBrief, TheCallsNotToMakeAgainAreThoseThatFinishedWell) {
  TaskRecord task = task_of("t1", "x");
  // Only the first and last records count: the second failed, the third has no outcome and the
  // fourth was reused. The last has no summary, so its action stands alone without a colon.
  task.tool_calls = {ToolCallRecord{"1", "files.write", true, "wrote a.md", "", std::nullopt, false},
                     ToolCallRecord{"2", "mail.send", false, "refused", "", std::nullopt, false},
                     ToolCallRecord{"3", "web.get", std::nullopt, "", "", std::nullopt, false},
                     ToolCallRecord{"", "files.read", true, "served again", "", std::nullopt, true},
                     ToolCallRecord{"4", "files.list", true, "", "", std::nullopt, false}};
  EXPECT_EQ(task_calls_done(task), (std::vector<std::string>{"files.write: wrote a.md", "files.list"}));
}

}  // namespace
}  // namespace qiv::orchestrate
