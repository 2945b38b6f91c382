// The work-item operations of a project reference, on a double of the
// orchestrator's work items: the list's pages, an item and its runs, the
// answers to its questions, archiving and resolving.
#include "qiv/ui/resources/work_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

// The orchestrator's work items as a double: one item, pages of it, and
// every change recorded.
class RecordingWorkItems final : public WorkItemOperations {
 public:
  WorkBundle bundle;
  std::vector<std::string> calls;

  std::expected<WorkPage, std::string> page(orchestrate::Orchestrator&, std::string_view user, bool archived,
                                            std::optional<std::string> cursor, std::size_t size) override {
    calls.push_back("page " + std::string(user) + " " + (archived ? "archived" : "current") + " " +
                    cursor.value_or("-") + " " + std::to_string(size));
    return WorkPage{{bundle}, "c2"};
  }
  std::expected<std::optional<WorkBundle>, std::string> item(orchestrate::Orchestrator&, std::string_view,
                                                             std::string_view work) override {
    if (work != bundle.item.id) return std::nullopt;
    return bundle;
  }
  std::expected<void, std::string> archive(orchestrate::Orchestrator&, std::string_view, std::string_view work,
                                           bool archived) override {
    calls.push_back("archive " + std::string(work) + (archived ? " true" : " false"));
    return {};
  }
  std::expected<void, std::string> resolve(orchestrate::Orchestrator&, std::string_view, std::string_view work,
                                           orchestrate::WorkRunRef run, std::string digest, bool resolved) override {
    calls.push_back("resolve " + std::string(work) + " " + print_json(rec::write_value(run)) + " " + digest +
                    (resolved ? " true" : " false"));
    return {};
  }
  std::expected<void, std::string> answer_run_question(orchestrate::Orchestrator&, std::string_view run,
                                                       std::optional<std::string> question,
                                                       std::optional<std::string> digest,
                                                       runtime::ApprovalDecision) override {
    calls.push_back("run " + std::string(run) + " " + question.value_or("-") + " " + digest.value_or("-"));
    return {};
  }
  std::expected<Json, std::string> work_template(orchestrate::Orchestrator&, std::string_view work,
                                                std::string_view receipt) override {
    calls.push_back("template " + std::string(work) + " " + std::string(receipt));
    return Json{{"objective", "again"}};
  }
  std::expected<void, std::string> cancel_run(orchestrate::Orchestrator&, std::string_view run) override {
    calls.push_back("cancel run " + std::string(run));
    return {};
  }
  std::expected<void, std::string> cancel_task(orchestrate::Orchestrator&, std::string_view task) override {
    calls.push_back("cancel task " + std::string(task));
    if (task == fail_task) return std::unexpected("no task `" + std::string(task) + "`");
    return {};
  }
  std::expected<void, std::string> cancel_general(orchestrate::Orchestrator&, std::string_view receipt) override {
    calls.push_back("cancel general " + std::string(receipt));
    return {};
  }
  std::string fail_task;
  std::expected<void, std::string> answer_task_question(orchestrate::Orchestrator&, std::string_view task,
                                                        std::string_view question,
                                                        runtime::ApprovalDecision) override {
    calls.push_back("task " + std::string(task) + " " + std::string(question));
    return {};
  }
};

class WorkItemArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    testing::ResourceFixture::SetUp();
    open_host(true);
    WorkBundle& b = items->bundle;
    b.item.id = "w-1";
    b.item.project = project.id;
    b.item.title = "Draft";
    b.item.conversation = "c1";
    b.item.run = "run-1";
    b.run = orchestrate::Run{};
    b.run->id = "run-1";
    b.run->conversation = "c1";
    b.target = orchestrate::GeneralTarget{};
    orchestrate::TaskRecord asking;
    asking.id = "t1";
    asking.state = orchestrate::TaskState::waiting;
    asking.conversation = "c1";
    asking.question = orchestrate::Question{"q1", {}, 0, std::nullopt};
    orchestrate::TaskRecord answered = asking;
    answered.id = "t2";
    answered.question = orchestrate::Question{"q2", {}, 0, runtime::ApprovalDecision::deny};
    b.tasks = {asking, answered};
    orchestrate::WorkReceipt receipt;
    receipt.id = "r1";
    receipt.conversation = "c1";
    b.receipts = {receipt};
    host->resources().work_items = items;
  }

  std::uint64_t add_approval(std::optional<std::string> session) {
    Json view{{"request", rec::write_value(runtime::ApprovalRequest{})}, {"title", "QIV wants to:"}, {"line", "x"}};
    view["session"] = session ? Json(*session) : Json(nullptr);
    return host->add_approval(PendingApproval{view, std::make_shared<ApprovalDecisionSlot>()});
  }

  std::string work(K kind, Json input) { return outcome(run(ref(ResourceKind::project), kind, std::move(input))); }

  std::shared_ptr<RecordingWorkItems> items = std::make_shared<RecordingWorkItems>();
};

TEST_F(WorkItemArmsTest, AListPageHoldsItsLimitAndOnlyTrueSelectsTheArchive) {
  const struct {
    Json input;
    std::string call;
  } cases[] = {
      {Json::object(), "page user current - 50"},
      {Json{{"limit", 500}}, "page user current - 100"},
      {Json{{"limit", 7}, {"cursor", "c1"}}, "page user current c1 7"},
      {Json{{"limit", -1}}, "page user current - 50"},
      {Json{{"limit", "10"}, {"archived", "yes"}}, "page user current - 50"},
      {Json{{"archived", true}, {"cursor", 3}}, "page user archived - 50"},
  };
  for (const auto& c : cases) {
    auto page = run(ref(ResourceKind::project), K::work_list, c.input);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(items->calls.back(), c.call) << c.input;
    EXPECT_EQ((*page)["next"], "c2");
    ASSERT_EQ((*page)["items"].size(), 1u);
    EXPECT_EQ((*page)["items"][0], build_work_view(items->bundle, {}));
  }
  EXPECT_EQ(host->resources().registry.subscribers({ResourceKind::project, project.id, "orch"}).size(), 1u);
}

TEST_F(WorkItemArmsTest, AnAnswerGoesWhereItsIdFormSays) {
  const std::uint64_t elsewhere = add_approval(std::string("c9"));
  const std::uint64_t here = add_approval(std::string("c1"));
  const Json allow = "allow_once";
  const struct {
    Json input;
    std::string outcome;
    std::string call;
  } cases[] = {
      {Json{{"work", "w-9"}, {"decision", allow}, {"id", "q1"}}, "the work item is unavailable", ""},
      {Json{{"work", "w-1"}, {"receipt", "r9"}, {"decision", allow}, {"id", "q1"}},
       "the selected execution belongs to another work item", ""},
      {Json{{"work", "w-1"}, {"decision", "sometimes"}, {"id", "q1"}},
       "unknown variant `sometimes`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"run", "run-9"}}}},
       "that approval belongs to another work item", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"run", "run-1"}, {"question", "aq-1"}, {"digest", 3}}}},
       "ok {}", "run run-1 aq-1 -"},
      {Json{{"work", "w-1"}, {"receipt", "r1"}, {"decision", allow}, {"id", "q1"}}, "ok {}", "task t1 q1"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", "q2"}}, "that approval is no longer pending", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", elsewhere}}, "that approval belongs to another conversation",
       ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", here}}, "ok {}", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", here}}, "that approval is no longer pending", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", true}}, "which approval?", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", -1}}, "which approval?", ""},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"question", "aq-1"}}}}, "which approval?", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = items->calls.size();
    EXPECT_EQ(work(K::work_answer, c.input), c.outcome) << c.input;
    EXPECT_EQ(items->calls.size(), before + (c.call.empty() ? 0 : 1)) << c.input;
    if (!c.call.empty() && items->calls.size() > before) {
      EXPECT_EQ(items->calls.back(), c.call);
    }
  }
  // The approval of another conversation is still waiting.
  EXPECT_TRUE(host->with_approvals([&](auto& table) { return table.contains(elsewhere); }));
  std::vector<Json> closed;
  for (const auto& event : host->event_hub().events_after(0).value_or(std::vector<HostEvent>{})) {
    if ((*event)["kind"] == "approval_closed") closed.push_back((*event)["id"]);
  }
  EXPECT_EQ(closed, (std::vector<Json>{json(R"({"run":"run-1","question":"aq-1","digest":3})"), Json("q1"), Json(here)}));
}

TEST_F(WorkItemArmsTest, StoppingChoosesAnExecutionAndStopsWhatItRuns) {
  WorkBundle& b = items->bundle;
  orchestrate::WorkReceipt second;
  second.id = "r2";
  second.conversation = "c2";
  b.receipts.push_back(second);
  orchestrate::TaskRecord other;
  other.id = "t3";
  other.state = orchestrate::TaskState::running;
  other.conversation = "c2";
  orchestrate::TaskRecord delegated;
  delegated.id = "t4";
  delegated.state = orchestrate::TaskState::queued;
  delegated.parent = "t1";
  b.tasks.push_back(other);
  b.tasks.push_back(delegated);
  b.tasks[1].state = orchestrate::TaskState::done;
  b.turns = {GeneralTurnRecord{"r2", "c2", orchestrate::GeneralWorkState::pending, std::nullopt}};

  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}}), "choose the execution to stop");
  EXPECT_TRUE(items->calls.empty());
  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}, {"receipt", "r1"}}), "ok {}");
  EXPECT_EQ(items->calls, (std::vector<std::string>{"cancel run run-1", "cancel task t1", "cancel task t4"}));
  items->calls.clear();
  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}, {"receipt", "r2"}}), "ok {}");
  EXPECT_EQ(items->calls, (std::vector<std::string>{"cancel task t3", "cancel general r2"}));

  // A failure ends the stop; what was stopped before stays stopped.
  items->calls.clear();
  items->fail_task = "t1";
  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}, {"receipt", "r1"}}), "no task `t1`");
  EXPECT_EQ(items->calls, (std::vector<std::string>{"cancel run run-1", "cancel task t1"}));
}

TEST_F(WorkItemArmsTest, AnItemIsShownWithItsChosenExecution) {
  WorkBundle& b = items->bundle;
  b.run.reset();
  b.item.run.reset();
  b.tasks[0].result = "first answer";
  b.tasks[0].model = "mock:m";
  b.receipts[0].task = "t1";
  b.receipts[0].sequence = 1;
  orchestrate::WorkReceipt later;
  later.id = "r2";
  later.conversation = "c2";
  later.sequence = 2;
  later.created_ms = 9;
  b.receipts.push_back(later);
  b.turns = {GeneralTurnRecord{"r2", "c2", orchestrate::GeneralWorkState::completed, orchestrate::GeneralWorkResult{}}};
  b.turns[0].result->answer = "general answer";
  SessionRecord general = SessionRecord::make("c2", project.id, CarryPolicy{}, "mock:g");
  general.usage.model_calls = 2;
  const Json stored = general.write_json().value();
  ASSERT_TRUE(store::store_session_put(*store, "c2", project.id, stored));

  EXPECT_EQ(work(K::work_get, Json{{"work", "w-9"}}), "the work item is unavailable");
  EXPECT_EQ(work(K::work_get, Json{{"work", "w-1"}, {"receipt", "r9"}}),
            "the selected execution belongs to another work item");

  // Without a choice the last execution is shown, with its conversation's template.
  auto shown = run(ref(ResourceKind::project), K::work_get, Json{{"work", "w-1"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["active_receipt"], "r2");
  EXPECT_EQ((*shown)["retained"], "general answer");
  EXPECT_EQ((*shown)["item"]["conversation"], "c2");
  EXPECT_EQ((*shown)["item"]["tasks"], Json::array());
  EXPECT_EQ((*shown)["transcript"], Json::array());
  EXPECT_EQ((*shown)["template"], json(R"({"objective":"again"})"));
  EXPECT_EQ(items->calls.back(), "template w-1 r2");
  EXPECT_EQ((*shown)["conversations"],
            json(R"([{"receipt":"r1","conversation":"c1","at_ms":0},{"receipt":"r2","conversation":"c2","at_ms":9}])"));
  ASSERT_EQ((*shown)["usage"].size(), 1u);
  EXPECT_EQ((*shown)["usage"][0],
            (Json{{"id", "c2"}, {"label", "Draft"}, {"model", "mock:g"}, {"usage", stored["usage"]}}));

  // The first execution: its task's answer, no stored conversation, no template.
  auto first = run(ref(ResourceKind::project), K::work_get, Json{{"work", "w-1"}, {"receipt", "r1"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["active_receipt"], "r1");
  EXPECT_EQ((*first)["retained"], "first answer");
  EXPECT_TRUE((*first)["template"].is_null());
  EXPECT_EQ((*first)["usage"][0]["id"], "t1");
  EXPECT_EQ((*first)["usage"][0]["model"], "mock:m");
}

TEST_F(WorkItemArmsTest, ArchivingAndResolvingReadTheirFlagsAndRun) {
  EXPECT_EQ(work(K::work_archive, Json{{"work", "w-1"}, {"archived", "no"}}), "ok {}");
  EXPECT_EQ(items->calls.back(), "archive w-1 true");
  EXPECT_EQ(work(K::work_archive, Json{{"work", "w-1"}, {"archived", false}}), "ok {}");
  EXPECT_EQ(items->calls.back(), "archive w-1 false");
  EXPECT_EQ(work(K::work_resolve, Json{{"work", "w-1"}, {"run", {{"kind", "Task"}, {"task", "t1"}}}}),
            "unknown variant `Task`, expected one of `automation`, `task`, `general`");
  EXPECT_EQ(work(K::work_resolve, Json{{"work", "w-1"}, {"run", {{"kind", "task"}, {"task", "t1"}}}, {"digest", "d"}}),
            "ok {}");
  EXPECT_EQ(items->calls.back(), R"(resolve w-1 {"kind":"task","task":"t1"} d true)");
}

}  // namespace
}  // namespace qiv::ui
