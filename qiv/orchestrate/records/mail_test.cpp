/*
 * Fixes the JSON form of Mail, then how mail is shared out to a turn and how mail about a task is
 * worded. The small builders fill only the members a test depends on and leave the rest at their
 * defaults. The scope test checks the TurnMail that turn_mail_scope gives for a task, and the
 * split test feeds such values to split_inbox, so together they cover the path from a task to the
 * messages its turn receives.
 */
#include "qiv/orchestrate/records/mail.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/task_mail.hpp"

namespace qiv::orchestrate {
namespace {

using testing::parse_and_read;
using testing::parse_and_read_error;

// The tests number the texts by place in the inbox, so a list of texts alone shows both the
// selection and its order.
Mail mail(std::string text, std::optional<std::string> thread) {
  Mail m;
  m.from = "user";
  m.text = std::move(text);
  m.thread = std::move(thread);
  return m;
}

std::vector<std::string> texts(const std::vector<Mail>& mails) {
  std::vector<std::string> out;
  for (const auto& m : mails) out.push_back(m.text);
  return out;
}

TEST(MailForm, OptionalMembersAreLeftOutButTaskIsNull) {
  // The keys arrive in reverse so that the written text proves the order of the table.
  const auto m = parse_and_read<Mail>(R"({"at_ms":5,"text":"hi","from":"lead"})");
  EXPECT_EQ(m.context, "");
  EXPECT_FALSE(m.task || m.thread || m.result);
  EXPECT_EQ(rec::write_text(m), R"({"from":"lead","text":"hi","task":null,"at_ms":5})");

  Mail full = m;
  full.context = "data";
  full.task = "t1";
  full.thread = "c1";
  full.result = true;
  EXPECT_EQ(rec::write_text(full),
            R"({"from":"lead","text":"hi","context":"data","task":"t1","at_ms":5,"thread":"c1","result":true})");
  // Mail's defaulted comparison covers every member, so a member lost on the way would show.
  EXPECT_EQ(parse_and_read<Mail>(rec::write_text(full)), full);
}

TEST(MailForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // Task and thread accept null because they are optional; context and result may be left out, but
  // null is no string or boolean. The array of three is reported as length 4 because the absent
  // task at index 3 is defaulted and at_ms at index 4 is the first required element not found.
  // Five elements are enough, as thread and result have defaults.
  const Case cases[] = {
      {R"({"from":"a","text":"t","at_ms":1,"task":null,"thread":null})", ""},
      {R"({"from":"a","text":"t","at_ms":1,"context":null})", "invalid type: null, expected a string"},
      {R"({"from":"a","text":"t","at_ms":1,"result":null})", "invalid type: null, expected a boolean"},
      {R"({"from":"a","text":"t","at_ms":1,"task":3})", "invalid type: integer `3`, expected a string"},
      {R"({"from":"a","text":"t","at_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"text":"t"})", "missing field `from`"},
      {R"({"from":"a","at_ms":1})", "missing field `text`"},
      {R"({"from":"a","text":"t"})", "missing field `at_ms`"},
      {R"(["a","t","ctx"])", "invalid length 4, expected struct Mail with 7 elements"},
      {R"(["a","t","",null,5])", ""},
      {R"(["a"])", "invalid length 1, expected struct Mail with 7 elements"},
  };
  // An empty expectation stands for "(read)", the helper's answer when there is no error.
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<Mail>(c.text), c.error.empty() ? "(read)" : c.error) << c.text;
}

TEST(MailForm, AnInboxWithOneDamagedMailDoesNotRead) {
  // The damaged mail stands between two good ones, so neither an early nor a late good element
  // rescues the list.
  EXPECT_EQ(parse_and_read_error<std::vector<Mail>>(
                R"([{"from":"a","text":"t","at_ms":1},{"from":"a","at_ms":1},{"from":"b","text":"u","at_ms":2}])"),
            "missing field `text`");
  EXPECT_EQ(parse_and_read_error<std::vector<Mail>>("null"), "invalid type: null, expected a sequence");
}

// The id and the owner are set because the mail tests expect them in the report and the notice.
TaskRecord task_with(std::optional<std::string> thread) {
  TaskRecord t;
  t.id = "t1";
  t.owner = "writer";
  t.thread = std::move(thread);
  return t;
}

TEST(TurnMail, TheConversationATurnTakesMailFor) {
  const std::optional<std::string> session = "own";
  struct Case {
    const char* what;
    TaskRecord task;
    TurnMail expected;
  };
  // Every task built here also has the thread "th", so a result without "th" shows that the member
  // set outranks the thread.
  auto with_member = [](auto member, std::string value) {
    TaskRecord t = task_with("th");
    t.*member = std::move(value);
    return t;
  };
  // A task with its own conversation takes no mail at all. A run or a submission takes mail for no
  // particular conversation, and so does a thread equal to the agent's session; only a foreign
  // thread is passed on as the conversation.
  const Case cases[] = {
      {"own conversation", with_member(&TaskRecord::conversation, "c9"), {false, std::nullopt}},
      {"task of a run", with_member(&TaskRecord::run, "r1"), {true, std::nullopt}},
      {"task of a submission", with_member(&TaskRecord::submission, "wr-1"), {true, std::nullopt}},
      {"no thread", task_with(std::nullopt), {true, std::nullopt}},
      {"thread is the agent's session", task_with("own"), {true, std::nullopt}},
      {"thread", task_with("th"), {true, "th"}},
  };
  for (const auto& c : cases) {
    const TurnMail got = turn_mail_scope(c.task, session);
    EXPECT_EQ(got.takes_mail, c.expected.takes_mail) << c.what;
    EXPECT_EQ(got.conversation, c.expected.conversation) << c.what;
  }
}

TEST(TurnMail, SplitKeepsTheOtherMailInItsOrder) {
  const std::optional<std::string> session = "own";
  const std::vector<Mail> inbox = {mail("1 none", std::nullopt), mail("2 th", "th"), mail("3 own", "own"),
                                   mail("4 other", "other"), mail("5 none", std::nullopt)};
  struct Case {
    TurnMail turn;
    std::vector<std::string> taken;
    std::vector<std::string> kept;
  };
  // Without a conversation the turn gets the mail that has no thread and the mail of the session
  // "own". With "th" it gets that thread alone, and unthreaded mail waits. A turn that takes no
  // mail leaves the inbox as it was.
  const Case cases[] = {
      {{true, std::nullopt}, {"1 none", "3 own", "5 none"}, {"2 th", "4 other"}},
      {{true, "th"}, {"2 th"}, {"1 none", "3 own", "4 other", "5 none"}},
      {{false, std::nullopt}, {}, {"1 none", "2 th", "3 own", "4 other", "5 none"}},
  };
  for (const auto& c : cases) {
    const auto split = split_inbox(inbox, c.turn, session);
    EXPECT_EQ(texts(split.for_turn), c.taken);
    EXPECT_EQ(texts(split.kept), c.kept);
  }
  // An agent without a session of its own takes only mail without a thread.
  EXPECT_EQ(texts(split_inbox(inbox, TurnMail{true, std::nullopt}, std::nullopt).for_turn),
            (std::vector<std::string>{"1 none", "5 none"}));
}

TEST(TaskMail, ReportOfAnEndedTask) {
  TaskRecord task = task_with(std::nullopt);
  // Trimming must come before cutting: the 204 characters lose their 4 spaces, then 160 of the
  // remaining 200 are kept and an ellipsis is added.
  task.objective = "  " + std::string(200, 'o') + "  ";
  task.result = "  the answer  ";
  task.error = "it broke";
  struct Case {
    TaskState state;
    std::string opening;
    std::string context;
  };
  // Result and error are both set in every row, so the context shows which one the state selects;
  // a cancelled task reports neither.
  const Case cases[] = {
      {TaskState::done, "finished: ", "the answer"},
      {TaskState::failed, "could not finish: ", "it broke"},
      {TaskState::cancelled, "was stopped before it finished: ", ""},
  };
  for (const auto& c : cases) {
    task.state = c.state;
    const auto report = task_report_mail(task, "origin-thread", 42);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->from, "writer");
    EXPECT_EQ(report->text, c.opening + std::string(160, 'o') + "\u2026");
    EXPECT_EQ(report->context, c.context);
    EXPECT_EQ(report->task, "t1");
    EXPECT_EQ(report->thread, "origin-thread");
    EXPECT_EQ(report->at_ms, 42u);
    EXPECT_TRUE(report->result);
  }
  // A task that is still running has nothing to report, so no mail is made.
  task.state = TaskState::running;
  EXPECT_FALSE(task_report_mail(task, std::nullopt, 1));
}

TEST(TaskMail, ReportMasksSecretsBeforeCutting) {
  // The filler, the space, "sk-" and 16 more characters add up to 8000, which puts the cut inside
  // the key.
  TaskRecord task = task_with(std::nullopt);
  task.state = TaskState::done;
  task.objective = "deploy";
  // The cut falls 16 characters into a 30-character key: cut first, the
  // stump would be too short to be recognised as a key and would be kept.
  task.result = std::string(7980, 'x') + " sk-abcdefghijklmnopqrstuvwxyz0123";
  const auto report = task_report_mail(task, std::nullopt, 1);
  ASSERT_TRUE(report);
  // Searching for the start of the key also catches a leftover stump, and the marker proves that
  // the key was masked and not merely cut away.
  EXPECT_EQ(report->context.find("sk-abc"), std::string::npos);
  EXPECT_NE(report->context.find("[redacted]"), std::string::npos);
}

TEST(TaskMail, NoticeNamesTheTaskItsOwnerStateAndOutcome) {
  TaskRecord task = task_with(std::nullopt);
  task.state = TaskState::failed;
  struct Case {
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string text;
  };
  // Here the result wins over the error even for a failed task, unlike in the report. With
  // neither, the text ends after the colon and space. At 601 characters the outcome is one over
  // the limit, so 600 and an ellipsis remain.
  const Case cases[] = {
      {"  fine ", "bad", "Task t1 (writer) is failed: fine"},
      {std::nullopt, "bad", "Task t1 (writer) is failed: bad"},
      {std::nullopt, std::nullopt, "Task t1 (writer) is failed: "},
      {std::string(601, 'r'), std::nullopt, "Task t1 (writer) is failed: " + std::string(600, 'r') + "\u2026"},
  };
  for (const auto& c : cases) {
    task.result = c.result;
    task.error = c.error;
    // A notice carries the outcome in its text, so the context stays empty and it is not marked as
    // a result.
    const Mail notice = task_notice_mail(task, std::nullopt, 7);
    EXPECT_EQ(notice.text, c.text);
    EXPECT_EQ(notice.context, "");
    EXPECT_EQ(notice.task, "t1");
    EXPECT_FALSE(notice.thread);
    EXPECT_FALSE(notice.result);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
