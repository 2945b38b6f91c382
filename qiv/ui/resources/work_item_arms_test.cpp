// The work-item operations of a project reference, over the chat's real
// orchestrator and store: the list's pages, an item and its runs, the
// answers to its questions, archiving and resolving.
#include "qiv/ui/resources/work_arms.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/general/general_slots.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

// Item w-1 of the chat's project as the orchestrator's own writers leave it:
// conversation c1 (not stored), automation run run-1 (no live owner), its
// tasks t1 (waiting on question q1) and t2 (its question q2 answered), and
// submission r1 for General in c1.
class WorkItemArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    testing::ResourceFixture::SetUp();
    open_host(true);
    orchestrate::WorkItem item = orchestrate::WorkItem::make(project.id, "b-1", "user", "Draft");
    item.id = "w-1";
    item.conversation = "c1";
    item.run = "run-1";
    item.tasks = {"t1", "t2"};
    put_item(item);
    orchestrate::Run run;
    run.id = "run-1";
    run.project = project.id;
    run.work = "w-1";
    run.conversation = "c1";
    run.phase = orchestrate::RunPhase::running;
    put_record(orchestrate::kRunKind, run.id, rec::write_value(run));
    orchestrate::TaskRecord asking = task("t1", orchestrate::TaskState::waiting, "c1");
    asking.question = orchestrate::Question{"q1", {}, 0, std::nullopt};
    put_task(asking);
    orchestrate::TaskRecord answered = asking;
    answered.id = "t2";
    answered.question = orchestrate::Question{"q2", {}, 0, runtime::ApprovalDecision::deny};
    put_task(answered);
    put_submission("r1", "c1", 1, 0);
  }

  void put_record(std::string_view kind, std::string_view id, const Json& value) {
    ASSERT_TRUE(store::store_record_put(*store, kind, id, project.id, value));
  }
  // Stored, and held by the orchestrator as the item's writers leave it.
  void put_item(const orchestrate::WorkItem& item) {
    auto value = item.write_json();
    ASSERT_TRUE(value);
    put_record(orchestrate::kWorkItemKind, item.id, *value);
    orch->work().put(item);
  }
  orchestrate::TaskRecord task(std::string id, orchestrate::TaskState state, std::string conversation) const {
    orchestrate::TaskRecord t;
    t.id = std::move(id);
    t.project = project.id;
    t.owner = "writer";
    t.objective = "do " + t.id;
    t.state = state;
    t.conversation = std::move(conversation);
    t.created_ms = 1000;
    return t;
  }
  // Stored and held, as creation leaves a task.
  void put_task(const orchestrate::TaskRecord& t) {
    put_record(orchestrate::kTaskRecordKind, t.id, t.write_json());
    orch->tasks().put(t);
  }
  // A submission of w-1 for General in `conversation`; with a turn, a
  // General run of that turn, not taken up yet.
  void put_submission(std::string id, std::string conversation, std::uint64_t sequence, std::uint64_t created_ms,
                      std::optional<std::uint32_t> turn = std::nullopt, std::optional<std::string> task = std::nullopt,
                      std::string objective = "first") {
    orchestrate::Submission s;
    s.receipt.id = id;
    s.receipt.project = project.id;
    s.receipt.origin = "manual";
    s.receipt.request = id;
    s.receipt.digest = "d";
    s.receipt.conversation = conversation;
    s.receipt.work = "w-1";
    s.receipt.turn = turn;
    s.receipt.task = std::move(task);
    s.receipt.model = "mock";
    s.receipt.sequence = sequence;
    s.receipt.created_ms = created_ms;
    s.target = orchestrate::GeneralTarget{};
    s.spec.objective = std::move(objective);
    auto value = s.write_json();
    ASSERT_TRUE(value);
    put_record(orchestrate::kSubmissionKind, id, *value);
    if (turn) {
      put_record(orchestrate::kGeneralSlotKind, orchestrate::general_slot_key(conversation, *turn),
                 orchestrate::GeneralSlot{.receipt = id, .owner = std::nullopt}.write_json());
    }
  }

  std::uint64_t add_approval(std::optional<std::string> session) {
    Json view{{"request", rec::write_value(runtime::ApprovalRequest{})}, {"title", "QIV wants to:"}, {"line", "x"}};
    view["session"] = session ? Json(*session) : Json(nullptr);
    return host->add_approval(PendingApproval{view, std::make_shared<ApprovalDecisionSlot>()});
  }

  std::string work(K kind, Json input) { return outcome(run(ref(ResourceKind::project), kind, std::move(input))); }

  // The item as the operations read it.
  WorkBundle bundle(std::string_view id = "w-1") {
    auto read = items.item(*orch, kWorkUser, id);
    EXPECT_TRUE(read && *read) << (read ? "no item" : read.error().full_text());
    return read && *read ? **read : WorkBundle{};
  }
  std::optional<orchestrate::TaskState> state_of(std::string_view id) {
    const auto t = orch->tasks().get(id);
    return t ? std::optional(t->state) : std::nullopt;
  }

  WorkItemOperations items;
};

// Beside w-1, 101 older items in the person's list and two archived: a page
// of the list shows how many it holds, from which list, and whether more
// follow.
TEST_F(WorkItemArmsTest, AListPageHoldsItsLimitAndOnlyTrueSelectsTheArchive) {
  std::set<std::string> archived;
  std::vector<std::string> older;
  for (int i = 0; i < 103; ++i) {
    orchestrate::WorkItem item = orchestrate::WorkItem::make(project.id, "b-1", "user", "Older");
    older.push_back(item.id);
    item.updated_ms = 1000 + i;
    if (i < 2) {
      item.archived_by = {std::string(kWorkUser)};
      archived.insert(item.id);
    }
    put_item(item);
  }
  const auto listed = [&](const Json& page) {
    std::size_t from_archive = 0;
    for (const auto& item : page["items"]) from_archive += archived.contains(item["id"].get<std::string>());
    const std::size_t size = page["items"].size();
    const std::string list = from_archive == size ? "archived" : from_archive == 0 ? "current" : "mixed";
    return list + " " + std::to_string(size) + (page["next"].is_string() ? " more" : " end");
  };
  const struct {
    Json input;
    std::string shown;
  } cases[] = {
      {Json::object(), "current 50 more"},
      {Json{{"limit", 500}}, "current 100 more"},
      // After the item changed at 1050: 48 of those in the list.
      {Json{{"limit", 7}, {"cursor", print_json(Json::array({1050, older[50]}))}}, "current 7 more"},
      {Json{{"limit", -1}}, "current 50 more"},
      {Json{{"limit", "10"}, {"archived", "yes"}}, "current 50 more"},
      {Json{{"archived", true}, {"cursor", 3}}, "archived 2 end"},
  };
  for (const auto& c : cases) {
    auto page = run(ref(ResourceKind::project), K::work_list, c.input);
    EXPECT_EQ(page ? listed(*page) : page.error().full_text(), c.shown) << c.input;
    if (!page || (*page)["items"].empty()) continue;
    // Each item is shown as its own read shows it.
    const Json& first = (*page)["items"][0];
    EXPECT_EQ(first, build_work_view(bundle(first["id"].get<std::string>()), {})) << c.input;
  }
  EXPECT_EQ(resource_services(*host).registry.subscribers({ResourceKind::project, project.id, "orch"}).size(), 1u);
}

// `answered` is t1's question's decision after the row.
// Run-1 here waits on its question aq-1, driven by this process.
TEST_F(WorkItemArmsTest, AnAnswerGoesWhereItsIdFormSays) {
  {
    const auto stored = store::store_record_get(*store, orchestrate::kRunKind, "run-1");
    ASSERT_TRUE(stored && *stored);
    orchestrate::Run run = rec::read<orchestrate::Run>(**stored).value();
    run.phase = orchestrate::RunPhase::waiting_approval;
    run.owner = orchestrate::RunOwner{"here", current_process_id(), current_process_start()};
    orchestrate::RunQuestion question;
    question.id = "aq-1";
    question.title = "Publish the draft?";
    question.digest = "v1:aq-1";
    run.questions.emplace(question.id, question);
    put_record(orchestrate::kRunKind, run.id, rec::write_value(run));
  }
  const std::uint64_t elsewhere = add_approval(std::string("c9"));
  const std::uint64_t here = add_approval(std::string("c1"));
  const Json allow = "allow_once";
  const auto t1_answer = [&]() -> std::string {
    const auto t = orch->tasks().get("t1");
    if (!t || !t->question) return "no question";
    return t->question->answer ? print_json(rec::write_value(*t->question->answer)) : "waiting";
  };
  const struct {
    Json input;
    std::string outcome;
    std::string answered;
  } cases[] = {
      {Json{{"work", "w-9"}, {"decision", allow}, {"id", "q1"}}, "the work item is unavailable", "waiting"},
      {Json{{"work", "w-1"}, {"receipt", "r9"}, {"decision", allow}, {"id", "q1"}},
       "the selected execution belongs to another work item", "waiting"},
      {Json{{"work", "w-1"}, {"decision", "sometimes"}, {"id", "q1"}},
       "unknown variant `sometimes`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`",
       "waiting"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"run", "run-9"}}}},
       "that approval belongs to another work item", "waiting"},
      // A digest that is not a text is none: the run's question is not found.
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"run", "run-1"}, {"question", "aq-1"}, {"digest", 3}}}},
       "the approval changed; reload it before answering", "waiting"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"run", "run-1"}, {"question", "aq-1"}, {"digest", "v1:aq-1"}}}},
       "ok {}", "waiting"},
      {Json{{"work", "w-1"}, {"receipt", "r1"}, {"decision", allow}, {"id", "q1"}}, "ok {}", R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", "q2"}}, "that approval is no longer pending",
       R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", elsewhere}}, "that approval belongs to another conversation",
       R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", here}}, "ok {}", R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", here}}, "that approval is no longer pending",
       R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", true}}, "which approval?", R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", -1}}, "which approval?", R"("allow_once")"},
      {Json{{"work", "w-1"}, {"decision", allow}, {"id", {{"question", "aq-1"}}}}, "which approval?",
       R"("allow_once")"},
  };
  // A saved token or a linked runtime answers no approval of a chat here.
  const ResourceOperation by_other{K::work_answer, Json{{"work", "w-1"}, {"decision", allow}, {"id", here}}};
  EXPECT_EQ(outcome(run_resource_operation(*host, ref(ResourceKind::project), by_other, ResourceCaller::other, {})),
            "approvals of chats started here are answered only from this computer's window or a signed-in page");
  for (const auto& c : cases) {
    EXPECT_EQ(work(K::work_answer, c.input), c.outcome) << c.input;
    EXPECT_EQ(t1_answer(), c.answered) << c.input;
  }
  // The approval of another conversation is still waiting.
  EXPECT_TRUE(host->approvals().with([&](auto& table) { return table.contains(elsewhere); }));
  std::vector<Json> closed;
  for (const auto& event : host->event_hub().events_after(0).value_or(std::vector<HostEvent>{})) {
    if ((*event)["kind"] == "approval_closed") closed.push_back((*event)["id"]);
  }
  EXPECT_EQ(closed, (std::vector<Json>{json(R"({"run":"run-1","question":"aq-1","digest":"v1:aq-1"})"), Json("q1"),
                                       Json(here)}));
}

// An approval that names no chat (an agent's, or one whose chat is gone)
// is no question of an item that has no conversation either.
TEST_F(WorkItemArmsTest, AnApprovalOfNoChatIsNoItemsQuestion) {
  orchestrate::WorkItem item = orchestrate::WorkItem::make(project.id, "b-1", "user", "Loose");
  item.id = "w-2";
  put_item(item);
  ASSERT_FALSE(bundle("w-2").item.conversation);
  add_approval(std::nullopt);
  const std::uint64_t here = add_approval(std::string("c1"));
  auto shown = run(ref(ResourceKind::project), K::work_get, Json{{"work", "w-2"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["item"]["questions"], Json::array());
  // The chat's own approval is still its item's question.
  auto own = run(ref(ResourceKind::project), K::work_get, Json{{"work", "w-1"}});
  ASSERT_TRUE(own) << own.error();
  bool asked = false;
  for (const Json& q : (*own)["item"]["questions"]) asked = asked || q["id"] == Json(here);
  EXPECT_TRUE(asked) << (*own)["item"]["questions"];
}

// A second execution in c2: task t3 and a General message r2 not begun;
// t4 delegated from t1; t2 done. What is stopped is read back: the run's
// phase, the tasks' stop reasons, the General message's state.
TEST_F(WorkItemArmsTest, StoppingChoosesAnExecutionAndStopsWhatItRuns) {
  put_submission("r2", "c2", 2, 0, 0);
  const SessionRecord c2 = SessionRecord::make("c2", project.id, CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(store::store_session_put(*store, "c2", project.id, c2.write_json().value()));
  // Queued rather than running: no run of these tasks is there to end.
  put_task(task("t3", orchestrate::TaskState::queued, "c2"));
  orchestrate::TaskRecord delegated = task("t4", orchestrate::TaskState::queued, "");
  delegated.conversation.reset();
  delegated.parent = "t1";
  put_task(delegated);
  orchestrate::TaskRecord t2 = *orch->tasks().get("t2");
  t2.state = orchestrate::TaskState::done;
  put_task(t2);
  orchestrate::WorkItem item = bundle().item;
  item.tasks.push_back("t3");
  put_item(item);
  const auto stopped = [&] {
    std::vector<std::string> out;
    const auto run = store::store_record_get(*store, orchestrate::kRunKind, "run-1");
    if (run && *run && rec::read<orchestrate::Run>(**run)->phase == orchestrate::RunPhase::cancelled) {
      out.push_back("run run-1");
    }
    for (const char* id : {"t1", "t2", "t3", "t4", "t5", "t6"}) {
      if (orch->tasks().stop_reason(id)) out.push_back(std::string("task ") + id);
    }
    for (const auto& turn : bundle().turns) {
      if (turn.state == orchestrate::GeneralWorkState::cancelled) out.push_back("general " + turn.receipt);
    }
    return out;
  };

  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}}), "choose the execution to stop");
  EXPECT_TRUE(stopped().empty());
  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}, {"receipt", "r1"}}), "ok {}");
  EXPECT_EQ(stopped(), (std::vector<std::string>{"run run-1", "task t1", "task t4"}));
  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}, {"receipt", "r2"}}), "ok {}");
  EXPECT_EQ(stopped(), (std::vector<std::string>{"run run-1", "task t1", "task t3", "task t4", "general r2"}));

  // A failure ends the stop; what was stopped before stays stopped. t5 is
  // stored but not held by the orchestrator; t6 comes after it.
  orchestrate::TaskRecord unknown = task("t5", orchestrate::TaskState::queued, "c1");
  unknown.created_ms = 1001;
  put_record(orchestrate::kTaskRecordKind, unknown.id, unknown.write_json());
  orchestrate::TaskRecord after = task("t6", orchestrate::TaskState::queued, "c1");
  after.created_ms = 1002;
  put_task(after);
  item = bundle().item;
  item.tasks.insert(item.tasks.end(), {"t5", "t6"});
  put_item(item);
  EXPECT_EQ(work(K::work_cancel, Json{{"work", "w-1"}, {"receipt", "r1"}}), "no task `t5`");
  EXPECT_EQ(stopped(), (std::vector<std::string>{"run run-1", "task t1", "task t3", "task t4", "general r2"}));
}

TEST_F(WorkItemArmsTest, AnItemIsShownWithItsChosenExecution) {
  orchestrate::WorkItem item = bundle().item;
  item.run.reset();
  put_item(item);
  orchestrate::TaskRecord t1 = *orch->tasks().get("t1");
  t1.result = "first answer";
  t1.model = "mock:m";
  put_task(t1);
  put_submission("r1", "c1", 1, 0, std::nullopt, std::string("t1"));
  put_submission("r2", "c2", 2, 9, 0, std::nullopt, "again");
  orchestrate::GeneralWorkResult result;
  result.receipt = "r2";
  result.conversation = "c2";
  result.state = orchestrate::GeneralWorkState::completed;
  result.answer = "general answer";
  put_record(orchestrate::kGeneralResultKind, "r2", result.write_json());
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
  // The template of r2's own request.
  EXPECT_EQ((*shown)["template"], json(R"({"objective":"again","artifacts":[],"target":{"kind":"general","model":null}})"));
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

// A General message of c2 whose slot is held by a running process that
// recorded no start time: such an owner cannot be told from a later process
// that got its id, so the item's read and the claim both take it for gone.
// The read offers the message to be stopped before it starts, and the
// conversation may send it and claim its turn.
TEST_F(WorkItemArmsTest, AnOwnerWithoutAStartTimeIsGoneToTheReadAndTheClaimAlike) {
  orchestrate::WorkItem item = bundle().item;
  item.run.reset();
  put_item(item);
  put_submission("r2", "c2", 2, 9, 0, std::nullopt, "again");
  SessionRecord c2 = SessionRecord::make("c2", project.id, CarryPolicy{}, std::nullopt);
  c2.work_item = "w-1";
  ASSERT_TRUE(store::store_session_put(*store, "c2", project.id, c2.write_json().value()));
  qiv::testing::WaitingChild owner;
  ASSERT_NE(owner.pid(), 0u);
  put_record(orchestrate::kGeneralSlotKind, orchestrate::general_slot_key("c2", 0),
             orchestrate::GeneralSlot{.receipt = "r2",
                                      .owner = orchestrate::GeneralOwner{
                                          .token = "elsewhere", .pid = owner.pid(), .pid_start = std::nullopt}}
                 .write_json());

  auto shown = run(ref(ResourceKind::project), K::work_get, Json{{"work", "w-1"}, {"receipt", "r2"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["item"]["start_receipt"], "r2") << "read as not started";

  auto checked = orchestrate::check_general_conversation(*orch, "c2", "again");
  EXPECT_TRUE(checked) << checked.error().message;
  auto claimed = orchestrate::claim_general_slot(*orch, "r2");
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_TRUE(claimed->claimed);
}

// t1 failed; resolving names its failure by the digest the item's read
// shows.
TEST_F(WorkItemArmsTest, ArchivingAndResolvingReadTheirFlagsAndRun) {
  const auto archived_by = [&] { return bundle().item.archived_by; };
  EXPECT_EQ(work(K::work_archive, Json{{"work", "w-1"}, {"archived", "no"}}), "ok {}");
  EXPECT_EQ(archived_by(), std::vector<std::string>{"user"});
  EXPECT_EQ(work(K::work_archive, Json{{"work", "w-1"}, {"archived", false}}), "ok {}");
  EXPECT_EQ(archived_by(), std::vector<std::string>{});

  orchestrate::TaskRecord failed = *orch->tasks().get("t1");
  failed.state = orchestrate::TaskState::failed;
  failed.question.reset();
  failed.error = "the tool broke";
  put_task(failed);
  const auto failure = [&]() -> std::optional<WorkFailure> {
    for (const auto& f : bundle().failures) {
      if (const auto* ref = std::get_if<orchestrate::TaskRunRef>(&static_cast<const orchestrate::WorkRunRef::variant&>(f.run)); ref && ref->task == "t1") return f;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(failure());
  const std::string digest = failure()->digest;
  EXPECT_EQ(work(K::work_resolve, Json{{"work", "w-1"}, {"run", {{"kind", "Task"}, {"task", "t1"}}}}),
            "unknown variant `Task`, expected one of `automation`, `task`, `general`");
  EXPECT_FALSE(failure()->resolved);
  EXPECT_EQ(work(K::work_resolve, Json{{"work", "w-1"}, {"run", {{"kind", "task"}, {"task", "t1"}}}, {"digest", digest}}),
            "ok {}");
  EXPECT_TRUE(failure()->resolved);
}

}  // namespace
}  // namespace qiv::ui
