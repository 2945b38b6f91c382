// A paired device's numbered changes on a host over a real store and
// orchestrator: the counter rules, the receipts kept and answered again, the
// resume pass, and each operation finding its own earlier run.
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/conversation_checks.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/general/submission_lookups.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/hub_test_support.hpp"
#include "qiv/ui/devices/mutations/mutation_apply.hpp"
#include "qiv/ui/devices/mutations/mutation_ops.hpp"
#include "qiv/ui/devices/mutations/mutation_records.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentState;
using Applied = std::expected<MutationReceipt, MutationRefusal>;

// Flattens an answer into one string for comparing: "completed / Project created" for a receipt,
// the kind's name for a refusal. An internal refusal carries its error text along, so a test can
// tell an injected "killed" from a real store failure.
std::string code_of(const Applied& applied) {
  if (applied) return applied->status + " / " + applied->display;
  switch (applied.error().kind) {
    case MutationRefusalKind::invalid_counter: return "invalid_counter";
    case MutationRefusalKind::counter_conflict: return "counter_conflict";
    case MutationRefusalKind::counter_gap: return "counter_gap";
    case MutationRefusalKind::already_applied: return "already_applied";
    case MutationRefusalKind::unsupported_operation: return "unsupported_operation";
    case MutationRefusalKind::model_unavailable: return "model_unavailable";
    case MutationRefusalKind::chat_busy: return "chat_busy";
    case MutationRefusalKind::internal: return "mutation_unavailable: " + applied.error().error;
  }
  return "?";
}

// Lanes with a mock client behind them, as a General work turn needs one to
// run on.
class LaneModels final : public orchestrate::testing::ScriptedModels {
 public:
  // Opens the lane as the scripted models do and then puts the mock client in both places of its
  // model pair. An error from the base call is returned before that.
  std::expected<orchestrate::OpenedLane, orchestrate::OrchError> lane_open(std::string_view key,
                                                                           const std::optional<std::string>& model,
                                                                           std::stop_token stop) override {
    auto lane = QIV_TRY(ScriptedModels::lane_open(key, model, stop));
    lane.models = runtime::ModelPair{client_, client_};
    return lane;
  }

 private:
  model::SharedClient client_ = std::make_shared<model::MockClient>(model::MockSetup{});
};

// Host, store and orchestrator for the tests, with helpers that build requests and read back what
// was kept. The dispatch hook is replaced by a list, so a task handed on is noted but not run by
// it.
class MutationTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    project_orchestrators = [this](const Project& p) -> std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError> {
      if (p.id == project.id) return orch;
      return nullptr;
    };
    // As the program's orchestrators check the conversations tasks name.
    open_host(true, [this](orchestrate::OrchestratorConfig& config) {
      config.input_checks = std::make_shared<orchestrate::AgentConversationChecks>(store);
      config.models = std::make_shared<LaneModels>();
      auto hooks = std::make_shared<orchestrate::OpeningHooks>();
      // Success is reported without running the task, which leaves its stored state for the test
      // to set. The lock pairs with the one in `handed_on`, in case the hook is called from
      // another thread than the test's.
      hooks->dispatch_ready = [this](orchestrate::Orchestrator&,
                                     const std::string& task) -> std::expected<void, orchestrate::OrchError> {
        std::lock_guard held(dispatched_lock);
        dispatched.push_back(task);
        return {};
      };
      config.hooks = std::move(hooks);
    });
  }

  static MutationRequest change(std::string counter, std::string operation, std::string target, Json input,
                                std::string epoch = "e1") {
    // Initializers run in the order written, so the digest is taken from `input` before the last
    // line moves it away. Swapping the two would hash a moved-from value.
    return MutationRequest{.epoch = std::move(epoch),
                           .counter = std::move(counter),
                           .operation = std::move(operation),
                           .target = std::move(target),
                           .input_digest = sha256_hex(print_json(input)),
                           .input = std::move(input)};
  }
  static MutationRequest project_change(std::string counter, std::string name, std::string epoch = "e1") {
    return change(std::move(counter), "project.create", "", Json{{"name", std::move(name)}}, std::move(epoch));
  }

  // Passes `services` as it stands at the time of the call, so a test changes hooks between calls.
  // No stop token is given; a test that needs one calls `client_mutation_apply` itself.
  Applied apply(const MutationRequest& request, std::string device = "d1") {
    return client_mutation_apply(*host, device, request, services);
  }

  std::vector<Json> records(std::string_view kind = kClientMutationKind) {
    auto list = store::store_record_list(*store, kind);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<Json>{};
  }
  // The id is device, epoch and counter as a number, so the change sent as "002" is read at
  // "d1:e1:2". A missing record fails the test and gives null, letting the remaining checks run.
  Json record(std::string_view id) {
    auto got = store::store_record_get(*store, kClientMutationKind, id);
    EXPECT_TRUE(got && *got) << id;
    return got && *got ? **got : Json();
  }

  // An agent of the project in a project of its own.
  void agent_named(const std::string& name, AgentState state = AgentState::idle, std::optional<std::string> model = {}) {
    // The agent belongs to the fixture's project, but its scope is this child project. The
    // assertion below ends only this helper and not the calling test.
    Project own = Project::make(name, "");
    own.parent = project.id;
    ASSERT_TRUE(store::store_project_put(*store, own));
    auto agent = orchestrate::testing::agent_of(name, state);
    agent.project = project.id;
    agent.scope = own.id;
    agent.spec.model = std::move(model);
    orchestrate::testing::add_agent(*orch, agent);
  }

  // Work admitted through the page's project operation; its receipt.
  Json admit_work(const Json& target, const std::string& objective, const std::string& request) {
    auto receipt = run(ref(ResourceKind::project), ResourceOperationKind::work_admit,
                       Json{{"target", target}, {"task", {{"objective", objective}}}, {"request_id", request}});
    EXPECT_TRUE(receipt) << receipt.error().full_text();
    return receipt ? *receipt : Json();
  }
  std::vector<Json> turns_of(const std::string& conversation) {
    auto turns = store::store_session_turns_recent(*store, conversation);
    EXPECT_TRUE(turns);
    return turns ? *turns : std::vector<Json>{};
  }
  std::vector<std::string> handed_on() {
    std::lock_guard held(dispatched_lock);
    return dispatched;
  }

  MutationServices services;
  std::mutex dispatched_lock;
  std::vector<std::string> dispatched;  // the tasks handed to the dispatcher
};

// Change 1 sets the mark that the refusals below are measured against. As none of them moves it,
// the cases do not depend on their order and change 2 is still the next one afterwards.
TEST_F(MutationTest, CountersAreTakenOnceInOrderAndRefusalsLeaveNoTrace) {
  const Applied first = apply(project_change("1", "Garden"));
  ASSERT_TRUE(first) << code_of(first);
  EXPECT_EQ(first->status, "completed");
  EXPECT_EQ(first->display, "Project created");
  // The project's id comes from the mutation id, so running the change again leads to the same
  // project and not a second one.
  EXPECT_EQ(first->resource_id, "client-" + sha256_hex("d1:e1:1"));
  EXPECT_TRUE(first->accepted_at.ends_with("Z"));

  // Counter 0 lies below the mark of 1 and has no record; 3 skips 2; 1 with another name finds a
  // record with a different digest. The target "x" fails validation before the record is looked
  // up, so it is not a conflict. The last case is 2 to the 64th, one more than an unsigned 64-bit
  // counter can hold.
  struct Case {
    MutationRequest request;
    std::string code;
  } cases[] = {
      {project_change("0", "Garden"), "already_applied"},
      {project_change("3", "Garden"), "counter_gap"},
      {project_change("1", "Shed"), "counter_conflict"},
      {change("1", "project.create", "x", Json{{"name", "Garden"}}), "unsupported_operation"},
      {project_change("", "Shed"), "invalid_counter"},
      {project_change("+", "Shed"), "invalid_counter"},
      {project_change("-2", "Shed"), "invalid_counter"},
      {project_change("2a", "Shed"), "invalid_counter"},
      {project_change("18446744073709551616", "Shed"), "invalid_counter"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(apply(c.request)), c.code) << c.request.counter;
  EXPECT_EQ(records().size(), 1u);

  // Sent again: the stored receipt, byte for byte, and nothing done twice.
  const Applied again = apply(project_change("1", "Garden"));
  ASSERT_TRUE(again);
  EXPECT_EQ(receipt_json(*again), receipt_json(*first));
  EXPECT_EQ(print_json(record("d1:e1:1")["receipt"]), print_json(receipt_json(*first)));

  // "002" and "+2" are the change 2; the records keep the text sent.
  const Applied second = apply(project_change("002", "Shed"));
  ASSERT_TRUE(second) << code_of(second);
  EXPECT_EQ(second->resource_id, "client-" + sha256_hex("d1:e1:2"));
  EXPECT_EQ(record("d1:e1:2")["counter"], "002");
  // The sign is not part of the digest, which covers the input alone, so this resend matches the
  // record made from "002".
  EXPECT_EQ(receipt_json(*apply(project_change("+2", "Shed"))), receipt_json(*second));
  auto mark = store::store_record_get(*store, kClientMutationHighwaterKind, "d1:e1");
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ(**mark, (Json{{"counter", "002"}}));
  // The mark is stored as text and compared as a number: "002" reads as 2, and an epoch with no
  // mark reads as 0.
  EXPECT_EQ(client_mutation_highwater_get(*store, "d1", "e1"), 2u);
  EXPECT_EQ(client_mutation_highwater_get(*store, "d1", "e2"), 0u);

  // A long counter that fits reads normally; a new epoch starts at 1; the
  // same name twice is refused, keeping no project.
  EXPECT_EQ(code_of(apply(project_change("0000000000000000000000003", "Barn"))), "completed / Project created");
  // This refusal is a settled outcome with a receipt, not a `MutationRefusal`: the change was
  // accepted, so it has used up counter 1 of its epoch.
  EXPECT_EQ(code_of(apply(project_change("1", "Garden", "e2"))), "refused / A project with that name already exists");
  auto refused = store::store_project_get(*store, "client-" + sha256_hex("d1:e2:1"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST_F(MutationTest, InputsOfTheWrongShapeAreUnsupported) {
  const std::string name120(120, 'n');
  // The invalid rows cover length (120 characters pass for a project name, 121 do not), control
  // characters, outer spaces, unknown or absent keys, a number where text belongs and letters
  // outside ASCII. The last two change the operation's name by case and by one letter, so names
  // must match exactly. A null `title` is allowed.
  struct Case {
    std::string operation, target;
    Json input;
    bool valid;
  } cases[] = {
      {"project.create", "", Json{{"name", name120}}, true},
      {"project.create", "", Json{{"name", name120 + "n"}}, false},
      {"project.create", "", Json{{"name", "a\tb"}}, false},
      {"project.create", "", Json{{"name", " lead"}}, false},
      {"project.create", "", Json{{"name", "x"}, {"more", 1}}, false},
      {"agent.create", "p", Json{{"name", "a.b-c_9"}, {"role", "r"}, {"title", nullptr}}, true},
      {"agent.create", "p", Json{{"name", std::string(41, 'a')}, {"role", "r"}}, false},
      {"agent.create", "p", Json{{"name", "a b"}, {"role", "r"}}, false},
      {"agent.create", "p", Json{{"name", "\xC3\xA9"}, {"role", "r"}}, false},
      {"agent.create", "p", Json{{"name", "a"}}, false},
      {"agent.create", "p", Json{{"name", "a"}, {"role", "r"}, {"look", std::string(65, 'l')}}, false},
      {"agent.create", "p", Json{{"name", "a"}, {"role", "r"}, {"extra", 1}}, false},
      {"chat.send", "c", Json{{"body", "  "}}, false},
      {"chat.model", "c", Json{{"model", Json{{"effortId", "high"}}}}, false},
      {"attention.answer", "1", Json{{"choiceId", 1}}, false},
      {"agent.conversation.start", "", Json{{"project", "p"}, {"agent", ""}}, false},
      {"Chat.send", "c", Json{{"body", "hi"}}, false},
      {"chat.sends", "c", Json{{"body", "hi"}}, false},
  };
  // Validation is asked directly, without an apply, so no change is recorded. The valid
  // `agent.create` row names a project "p" that this test does not set up, so existence is not
  // part of the check.
  for (const auto& c : cases) {
    EXPECT_EQ(client_mutation_validate(change("1", c.operation, c.target, c.input), *host), c.valid)
        << c.operation << " " << print_json(c.input);
  }
}

TEST_F(MutationTest, AChangeLeftAcceptedIsFinishedOnceByTheResumePassAndADamagedRecordIsSkipped) {
  // Failing at "accepted" leaves what a crash right after acceptance would: record and mark
  // stored, operation not run.
  services.fail_at = [](std::string_view step) -> std::optional<std::string> {
    if (step == "accepted") return "killed";
    return std::nullopt;
  };
  EXPECT_EQ(code_of(apply(project_change("1", "Garden"))), "mutation_unavailable: killed");
  services.fail_at = {};
  EXPECT_EQ(record("d1:e1:1")["receipt"]["status"], "accepted");
  // Change 2 is the next number, yet it is held back because the record at mark 1 is unsettled.
  EXPECT_EQ(code_of(apply(project_change("2", "Shed"))), "counter_gap");

  // Another device's record whose counter no longer reads, stored earlier.
  Json damaged = record("d1:e1:1");
  damaged["device"] = "d0";
  damaged["counter"] = "x1";
  ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d0:e1:x1", "d0", damaged));
  // Writing the unchanged record again makes it the newer write, so the pass meets the damaged one
  // first. If that ended the pass, change 1 would stay "accepted" and the check below would fail.
  ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d1:e1:1", "d1", record("d1:e1:1")));

  qiv::testing::LogCapture log("warn");
  ASSERT_TRUE(client_mutation_resume(*host, services));
  EXPECT_EQ(record("d1:e1:1")["receipt"]["status"], "completed");
  EXPECT_EQ(record("d1:e1:1")["receipt"]["resourceId"], "client-" + sha256_hex("d1:e1:1"));
  EXPECT_EQ(record("d0:e1:x1")["receipt"]["status"], "accepted");
  EXPECT_NE(log.text().find("d0:e1:x1"), std::string::npos) << log.text();
  EXPECT_EQ(code_of(apply(project_change("2", "Shed"))), "completed / Project created");

  // A second pass finds nothing left to do.
  const Json before = record("d1:e1:1");
  // Settled records are passed over, so the whole record must come out equal. The damaged one is
  // still "accepted" and is skipped again.
  ASSERT_TRUE(client_mutation_resume(*host, services));
  EXPECT_EQ(record("d1:e1:1"), before);
}

TEST_F(MutationTest, AnAnswerRecordedBeforeAFailedReceiptWriteIsAnsweredRecorded) {
  // The slot is shared with the pending approval, so the test sees the decision even after the
  // host has dropped the approval.
  auto decision = std::make_shared<ApprovalDecisionSlot>();
  const std::uint64_t id = host->add_approval(PendingApproval{Json{{"session", session.id}}, decision});
  ASSERT_EQ(id, 1u);
  // Counts only "finish" steps, as the step is compared first, and fails the first of them. The
  // hook holds it by reference, so it must outlive the calls below.
  std::atomic<int> finishes{0};
  services.fail_at = [&](std::string_view step) -> std::optional<std::string> {
    if (step == "finish" && finishes++ == 0) return "disk full";
    return std::nullopt;
  };
  const MutationRequest answer = change("1", "attention.answer", "0001", Json{{"choiceId", "allow_once"}});
  EXPECT_EQ(code_of(apply(answer)), "mutation_unavailable: disk full");
  ASSERT_TRUE(decision->given());
  // The effect was stored before the failed final write. It is what lets the repeat answer
  // "Recorded".
  EXPECT_EQ(record("d1:e1:1")["effect"], (Json{{"answered", true}}));
  // The approval is gone: asking "approve" again would say nothing changed.
  EXPECT_EQ(code_of(apply(answer)), "completed / Recorded");

  // An answer to nothing waiting changes nothing.
  EXPECT_EQ(code_of(apply(change("2", "attention.answer", "+42", Json{{"choiceId", "deny"}}))),
            "no_longer_applicable / Nothing changed");
}

TEST_F(MutationTest, AnAnswersTargetReadAsANumberNamesTheApprovalOfThatNumber) {
  // Approvals 1 to 43 wait; a target read as text would answer none, one
  // read digit by digit another.
  std::map<std::uint64_t, std::shared_ptr<ApprovalDecisionSlot>> waiting;
  // Enough approvals that 42 and 43 exist along with their digits 2, 3 and 4, so a wrong reading
  // of a target would answer a slot the test can see.
  for (int i = 0; i < 43; ++i) {
    auto slot = std::make_shared<ApprovalDecisionSlot>();
    waiting[host->add_approval(PendingApproval{Json{{"session", session.id}}, slot})] = slot;
  }
  ASSERT_TRUE(waiting.contains(42) && waiting.contains(43));
  // Rows build on each other: "42" finds nothing because "0042" already answered it. The long
  // number is 2 to the 64th plus 1, which would wrap to the waiting approval 1 if overflow went
  // unnoticed; "a1" and "-1" would reach it too if the first character were ignored.
  struct Case {
    std::string target, code;
    std::optional<std::uint64_t> answered;
  } cases[] = {
      {"0042", "completed / Recorded", 42},
      {"+43", "completed / Recorded", 43},
      {"42", "no_longer_applicable / Nothing changed", std::nullopt},
      {"a1", "no_longer_applicable / Nothing changed", std::nullopt},
      {"-1", "no_longer_applicable / Nothing changed", std::nullopt},
      {"18446744073709551617", "no_longer_applicable / Nothing changed", std::nullopt},
  };
  std::set<std::uint64_t> answered;
  // Goes up on every row, as a change that found nothing to answer is settled and uses its counter
  // as well.
  std::uint64_t counter = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(apply(change(std::to_string(counter++), "attention.answer", c.target,
                                   Json{{"choiceId", "allow_once"}}))),
              c.code)
        << c.target;
    if (c.answered) answered.insert(*c.answered);
    // Compares each waiting slot with the answers gathered so far, so a decision that reached the
    // wrong approval shows in the row that caused it.
    for (const auto& [id, slot] : waiting) EXPECT_EQ(slot->given().has_value(), answered.contains(id)) << c.target << " " << id;
  }
}

TEST_F(MutationTest, ProjectsAndAgentsAreMadeOnceUnderTheChange) {
  agent_named("scout");
  const MutationRequest create =
      change("1", "agent.create", project.id, Json{{"name", "writer"}, {"role", "writes"}, {"title", nullptr}});
  services.fail_at = [](std::string_view step) -> std::optional<std::string> {
    if (step == "finish") return "lost";
    return std::nullopt;
  };
  EXPECT_EQ(code_of(apply(create)), "mutation_unavailable: lost");
  services.fail_at = {};
  const Applied made = apply(create);
  ASSERT_TRUE(made) << code_of(made);
  EXPECT_EQ(code_of(made), "completed / Agent created");
  EXPECT_EQ(made->resource_id, "agent:" + project.id + ":writer");
  // The agent carries the mutation id that made it. The second run can thus tell its own agent
  // from one that merely has the same name, as in the refusal below.
  EXPECT_EQ(orch->agents().get("writer")->creation_request, "d1:e1:1");
  EXPECT_EQ(code_of(apply(change("2", "agent.create", project.id, Json{{"name", "scout"}, {"role", "r"}}))),
            "refused / An agent with that name already exists");
  // An agent's own project takes no agents.
  const std::string scout_project = orch->agents().get("scout")->scope;
  // Refused before acceptance, so counter 3 stays free and the conversation start below uses it.
  EXPECT_EQ(code_of(apply(change("3", "agent.create", scout_project, Json{{"name", "x"}, {"role", "r"}}))),
            "unsupported_operation");

  // A conversation started twice is one conversation.
  const MutationRequest start =
      change("3", "agent.conversation.start", "", Json{{"project", project.id}, {"agent", "scout"}});
  const Applied started = apply(start);
  ASSERT_TRUE(started) << code_of(started);
  EXPECT_EQ(started->display, "Started");
  ASSERT_TRUE(started->resource_id);
  Json rec = record("d1:e1:3");
  // Puts the status back to what it was before the final write and keeps the rest, so the next
  // apply runs the operation again instead of giving the stored receipt.
  rec["receipt"]["status"] = "accepted";
  ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d1:e1:3", "d1", rec));
  const Applied restarted = apply(start);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->resource_id, started->resource_id);

  // Set up like "scout" except for the model "agent:helper", and a new conversation is refused.
  // That refusal settles the change, so the next one is 5.
  agent_named("prog", AgentState::idle, "agent:helper");
  EXPECT_EQ(code_of(apply(change("4", "agent.conversation.start", "", Json{{"project", project.id}, {"agent", "prog"}}))),
            "refused / That agent keeps one conversation");
  EXPECT_EQ(code_of(apply(change("5", "agent.conversation.start", "", Json{{"project", project.id}, {"agent", "nobody"}}))),
            "no_longer_applicable / That agent is no longer available");
}

TEST_F(MutationTest, AModelChangeIsStoredAsItsSelectionTextAndWaitsForABusyAgent) {
  // Two ways for a row to list models: plain names under `models`, or options with their own
  // efforts under `model_options`. The cases below use "a:b", whose one effort is "high".
  services.model_rows = [](std::stop_token) -> std::expected<Json, UiError> {
    return Json::array({Json{{"provider", "mock"},
                             {"label", "Mock"},
                             {"ready", true},
                             {"models", Json::array({"small"})}},
                        Json{{"provider", "a"},
                             {"label", "A"},
                             {"ready", true},
                             {"model_options", Json::array({Json{{"id", "b"}, {"label", "B"}, {"efforts", Json::array({"high"})}}})}}});
  };
  agent_named("scout");
  const std::string scout = "agent:" + project.id + ":scout";
  auto model = [](std::string spec, Json effort) { return Json{{"model", Json{{"spec", spec}, {"effortId", effort}}}}; };
  // "low" is no effort of "a:b" and "a:c" is no listed model. Both are refused before acceptance,
  // so no record is kept and counter 1 is still free for the valid change.
  EXPECT_EQ(code_of(apply(change("1", "chat.model", scout, model("a:b", "low")))), "model_unavailable");
  EXPECT_EQ(code_of(apply(change("1", "chat.model", scout, model("a:c", nullptr)))), "model_unavailable");
  EXPECT_TRUE(records().empty());

  const Applied changed = apply(change("1", "chat.model", scout, model("a:b", "high")));
  EXPECT_EQ(code_of(changed), "completed / Model changed");
  // The operation keeps a record of its own under the mutation id, holding the selection as one
  // text: spec "a:b" and effort "high" give "a:b@high".
  auto stored = store::store_record_get(*store, "orch_model_change", "d1:e1:1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["model"], "a:b@high");
  EXPECT_EQ(orch->agents().get("scout")->spec.model, "a:b@high");
  EXPECT_EQ(model_selection_available({Json{{"spec", "a:b"}, {"efforts", Json::array({Json{{"id", "high"}}})}}},
                                      ModelSelection{"a:b", "high"}),
            "a:b@high");

  // Accepted while the agent was idle, run again once it works.
  agent_named("busy");
  services.fail_at = [](std::string_view step) -> std::optional<std::string> {
    return step == "accepted" ? std::optional<std::string>("killed") : std::nullopt;
  };
  // A second device has its own count, so it starts at counter 1 too. A null effort asks for the
  // model without one.
  const MutationRequest busy = change("1", "chat.model", "agent:" + project.id + ":busy", model("a:b", nullptr));
  EXPECT_EQ(code_of(apply(busy, "d2")), "mutation_unavailable: killed");
  services.fail_at = {};
  // The agent turns busy between acceptance and the second run. The pre-check is not made again
  // for an accepted change, so the operation itself has to notice, and it settles the change as
  // refused.
  orch->agents().update_state("busy", AgentState::running);
  EXPECT_EQ(code_of(apply(busy, "d2")), "refused / Wait for this agent to finish");
  // Not yet accepted, a busy agent's change is refused before it is kept.
  EXPECT_EQ(code_of(apply(busy, "d3")), "chat_busy");
}

TEST_F(MutationTest, AChatMessageBecomesOneTurnAndARepeatFindsIt) {
  const MutationRequest send = change("1", "chat.send", session.id, Json{{"body", "hello there"}});
  const Applied sent = apply(send);
  ASSERT_TRUE(sent) << code_of(sent);
  EXPECT_EQ(code_of(sent), "completed / Sent");
  auto turns = store::store_session_turns_recent(*store, session.id);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0]["input"], "hello there");
  Json rec = record("d1:e1:1");
  // Index 0 is the place of the chat's first turn. The record keeps it so that a later run knows
  // where to look for the message.
  EXPECT_EQ(rec["effect"], (Json{{"turnIndex", 0}}));

  // Run again while still accepted: the stored turn answers, no second one.
  rec["receipt"]["status"] = "accepted";
  ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d1:e1:1", "d1", rec));
  EXPECT_EQ(code_of(apply(send)), "completed / Sent");
  turns = store::store_session_turns_recent(*store, session.id);
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->size(), 1u);
}

TEST_F(MutationTest, WhileTheChatWorksTheMessageStaysAcceptedWithNoIndexWritten) {
  auto chat = host->chats().current();
  // Marks the chat as working without a real turn behind it, so it stays busy until
  // `set_running_turn` clears it. The clearing comes before the assertion, which would otherwise
  // leave the chat busy when it fails.
  ASSERT_TRUE(chat->try_start_turn(RunningTurn{.input = "earlier", .steer = nullptr, .cancel = nullptr}));
  const Applied waiting = apply(change("1", "chat.send", session.id, Json{{"body", "later"}}));
  chat->set_running_turn(std::nullopt);
  ASSERT_TRUE(waiting) << code_of(waiting);
  // A busy chat is an outcome, not a refusal: the receipt comes back still "accepted", and a
  // repeat would run the operation again.
  EXPECT_EQ(code_of(waiting), "accepted / Accepted");
  EXPECT_FALSE(record("d1:e1:1").contains("effect"));
}

TEST_F(MutationTest, ATurnBegunBeforeThatKeptNothingBeginsAgainInItsPlace) {
  // The state a first run leaves when its turn failed before the store took
  // it: the index written and the turn begun, no turn running or stored.
  const MutationRequest send = change("1", "chat.send", session.id, Json{{"body", "too many files"}});
  services.fail_at = [](std::string_view step) -> std::optional<std::string> {
    return step == "accepted" ? std::optional<std::string>("killed") : std::nullopt;
  };
  (void)apply(send);
  services.fail_at = {};
  Json rec = record("d1:e1:1");
  // The index alone is no proof of delivery: no turn is stored at 0, so the repeat has to begin it
  // again there.
  rec["effect"] = Json{{"turnIndex", 0}, {"begun", true}};
  ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d1:e1:1", "d1", rec));

  EXPECT_EQ(code_of(apply(send)), "completed / Sent");
  const auto turns = turns_of(session.id);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["input"], "too many files");
  auto chat = host->chats().current();
  // Waits for the turn to end, since change 2 would otherwise find the chat working and could stay
  // "accepted".
  ASSERT_TRUE(qiv::testing::eventually([&] { return !chat->is_turn_running(); }, std::chrono::seconds(10)));
  EXPECT_EQ(code_of(apply(change("2", "chat.send", session.id, Json{{"body", "next"}}))), "completed / Sent");
}

// A chat's message meets a passing fault after the change was accepted: it
// stays accepted, and the device's repeat delivers it once. Only a chat that
// is gone makes it moot.
TEST_F(MutationTest, AChatMessageOutlivesAPassingFaultAndNotAChatThatIsGone) {
  const std::filesystem::path db = store->root() / "meta.db";
  std::stop_source stopping;
  // Runs as the chat is opened for the message, once the change is accepted
  // (its pre-check opened the chat once before).
  const auto as_the_chat_opens = [this](std::function<void(const std::string&)> fault) {
    // Wraps a fault so that it runs at the next opening and once only. The flag is cleared before
    // the fault is called. It is shared because a function object may be copied, and each copy
    // would otherwise have a flag of its own.
    return [this, fault = std::move(fault)](const std::string& chat) {
      host->chats().stored_openings().before_open = [fault, chat, armed = std::make_shared<bool>(true)] {
        if (std::exchange(*armed, false)) fault(chat);
      };
    };
  };
  // One row per fault. `first` is compared as a prefix, since a store error's wording may follow
  // it, and `repeat` as the whole answer.
  struct Case {
    const char* name;
    bool stored;                                     // the chat is stored, else gone
    std::function<void(const std::string&)> fault;   // once the change is accepted
    std::function<void(const std::string&)> mended;  // before the repeat
    std::string first;                               // the first answer, or its start
    std::string repeat;
  };
  const auto nothing = [](const std::string&) {};
  // The stop and the spoilt session strike as the chat is opened, the refused insert as the turn
  // is written. Those three must end in "completed / Sent" on the repeat, while the chat that is
  // gone is settled at once.
  const Case cases[] = {
      {"the chat is gone", false, nothing, nothing, "no_longer_applicable / Nothing changed",
       "no_longer_applicable / Nothing changed"},
      {"the host stops", true, as_the_chat_opens([&](const std::string&) { stopping.request_stop(); }), nothing,
       "mutation_unavailable: the call was stopped", "completed / Sent"},
      {"the store fails opening the chat", true,
       as_the_chat_opens([&](const std::string& chat) {
         // Saves the session's text in a side table before spoiling it, so the mending step can
         // put back the same text.
         store::testing::RawDb(db).exec("CREATE TABLE kept AS SELECT json FROM sessions WHERE id='" + chat +
                                        "'; UPDATE sessions SET json='not json' WHERE id='" + chat + "'");
       }),
       [&](const std::string& chat) {
         store::testing::RawDb(db).exec("UPDATE sessions SET json=(SELECT json FROM kept) WHERE id='" + chat +
                                        "'; DROP TABLE kept");
       },
       "mutation_unavailable: ", "completed / Sent"},
      {"the store refuses the turn", true,
       [&](const std::string&) {
         // Aborts inserts into `session_turns` alone, so the chat still opens and the fault is met
         // when its turn is stored.
         store::testing::RawDb(db).exec("CREATE TRIGGER full BEFORE INSERT ON session_turns "
                                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
       },
       [&](const std::string&) { store::testing::RawDb(db).exec("DROP TRIGGER full"); },
       "mutation_unavailable: store: sqlite: database or disk is full", "completed / Sent"},
  };
  int counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raised counter serves as chat number and change number. Each row is settled by its
    // repeat, which lets the next number be taken.
    const std::string chat = "chat-" + std::to_string(++counter);
    if (c.stored) {
      const auto written = SessionRecord::make(chat, project.id, CarryPolicy{}, {}).write_json();
      ASSERT_TRUE(written);
      ASSERT_TRUE(store::store_session_put(*store, chat, project.id, *written));
    }
    // A turn the chat still runs is over before the message is sent again.
    const auto settled = [&] {
      auto open = host->chats().resolve(chat);
      EXPECT_TRUE(!open || qiv::testing::eventually([&] { return !open->is_turn_running(); }, std::chrono::seconds(10)));
    };
    // A stop request cannot be taken back, so each row needs a new source. The fault holds
    // `stopping` by reference and so acts on the current one.
    stopping = std::stop_source();
    const std::string body = std::string("sent when ") + c.name;
    const std::string id = "d1:e1:" + std::to_string(counter);
    const MutationRequest send = change(std::to_string(counter), "chat.send", chat, Json{{"body", body}});
    // Uses the hook for its timing: it sets off the fault at acceptance and returns no error, so
    // the change goes on into it.
    services.fail_at = [&](std::string_view step) -> std::optional<std::string> {
      if (step == "accepted") c.fault(chat);
      return std::nullopt;
    };
    const Applied first = client_mutation_apply(*host, "d1", send, services, stopping.get_token());
    // Hooks and damage have to go before `settled`, because that opens the chat and would set off
    // a fault not yet used or read the spoilt session.
    services.fail_at = {};
    host->chats().stored_openings().before_open = {};
    c.mended(chat);
    settled();
    EXPECT_TRUE(code_of(first).starts_with(c.first)) << code_of(first);
    EXPECT_EQ(record(id)["receipt"]["status"], c.stored ? "accepted" : "no_longer_applicable");

    EXPECT_EQ(code_of(apply(send)), c.repeat);
    settled();
    if (c.stored) {
      const auto turns = turns_of(chat);
      ASSERT_EQ(turns.size(), 1u) << print_json(Json(turns));
      EXPECT_EQ(turns[0]["input"], body);
    }
  }
}

TEST_F(MutationTest, AMessageToAnAgentIsATaskAndToOneGoneChangesNothing) {
  agent_named("scout");
  agent_named("gone", AgentState::terminated);
  const std::string scout = "agent:" + project.id + ":scout";
  const Applied task = apply(change("1", "chat.send", scout, Json{{"body", "find sources"}}));
  ASSERT_TRUE(task) << code_of(task);
  EXPECT_EQ(code_of(task), "completed / Sent");
  const Json effect = record("d1:e1:1")["effect"];
  EXPECT_TRUE(effect["task"].is_string());
  EXPECT_EQ(effect["conversation"], scout);

  // A terminated agent, an unknown one, a name of 65 characters and one with a slash get the same
  // answer. The change is accepted and settled as moot, so the counter moves on after each row.
  struct Case {
    std::string target, code;
  } cases[] = {
      {"agent:" + project.id + ":gone", "no_longer_applicable / Nothing changed"},
      {"agent:" + project.id + ":nobody", "no_longer_applicable / Nothing changed"},
      {"agent:" + project.id + ":" + std::string(65, 'n'), "no_longer_applicable / Nothing changed"},
      {"agent:" + project.id + ":a/b", "no_longer_applicable / Nothing changed"},
  };
  std::uint64_t counter = 2;
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(apply(change(std::to_string(counter), "chat.send", c.target, Json{{"body", "hi"}}))), c.code)
        << c.target;
    ++counter;
  }
}

TEST_F(MutationTest, AMessageIntoAnAgentsOtherConversationSteersTheTaskRunningThere) {
  agent_named("scout", AgentState::running);
  // The side conversations are stored under the agent's scope, its own project, and not under the
  // fixture's project.
  const std::string scope = orch->agents().get("scout")->scope;
  for (const char* id : {"s-side", "s-quiet"}) {
    SessionRecord side = SessionRecord::make(id, scope, CarryPolicy{}, std::nullopt);
    ASSERT_TRUE(store::store_session_put(*store, id, scope, side.write_json().value()));
  }
  auto task = orchestrate::testing::task_of("t-side", "scout", orchestrate::TaskState::running);
  task.project = project.id;
  // The thread ties the running task to "s-side", and the queue set below gives the message
  // somewhere to go. "s-quiet" has neither, though it belongs to the same running agent.
  task.thread = "s-side";
  orchestrate::testing::add_task(*orch, task);
  orch->tasks().set_steering("t-side", std::make_shared<runtime::harness::SteerQueue>());

  const Applied steered = apply(change("1", "chat.send", "s-side", Json{{"body", "look at the map too"}}));
  ASSERT_TRUE(steered) << code_of(steered);
  EXPECT_EQ(code_of(steered), "completed / Sent");
  EXPECT_EQ(record("d1:e1:1")["effect"],
            (Json{{"steered", "s-side"}, {"conversation", "agent:" + project.id + ":scout"}}));

  // Where nothing runs, the message is a task in that conversation.
  const Applied queued = apply(change("2", "chat.send", "s-quiet", Json{{"body", "start the index"}}));
  ASSERT_TRUE(queued) << code_of(queued);
  const Json effect = record("d1:e1:2")["effect"];
  ASSERT_TRUE(effect["task"].is_string()) << effect;
  auto made = store::store_record_get(*store, "orch_task", effect["task"].get<std::string>());
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((**made)["thread"], "s-quiet");
  EXPECT_EQ((**made)["objective"], "start the index");
}

TEST_F(MutationTest, APlainChatsModelIsLeftAloneWhenItIsTheOneAskedAndWaitsForItsReply) {
  services.model_rows = [](std::stop_token) -> std::expected<Json, UiError> {
    return Json::array({Json{{"provider", "a"},
                             {"label", "A"},
                             {"ready", true},
                             {"model_options", Json::array({Json{{"id", "b"}, {"label", "B"}, {"efforts", Json::array({"high"})}}})}}});
  };
  const Json asked{{"model", Json{{"spec", "a:b"}, {"effortId", "high"}}}};
  auto chat = host->chats().current();
  // Busy before acceptance, so the change is refused, nothing is kept and counter 1 can be used
  // again below.
  ASSERT_TRUE(chat->try_start_turn(RunningTurn{.input = "earlier", .steer = nullptr, .cancel = nullptr}));
  EXPECT_EQ(code_of(apply(change("1", "chat.model", session.id, asked))), "chat_busy");
  chat->set_running_turn(std::nullopt);
  EXPECT_TRUE(records().empty());

  SessionRecord stored = session;
  // The stored session already has the text the request leads to, "a:b" with "high", so the change
  // completes with nothing to switch. The next request leaves the effort out, which gives a
  // different selection and calls for a real switch.
  stored.model = "a:b@high";
  ASSERT_TRUE(store::store_session_put(*store, session.id, project.id, stored.write_json().value()));
  EXPECT_EQ(code_of(apply(change("1", "chat.model", session.id, asked))), "completed / Model changed");
  // No client of "a" can be made here: the chat keeps its model.
  EXPECT_EQ(code_of(apply(change("2", "chat.model", session.id, Json{{"model", Json{{"spec", "a:b"}}}}))),
            "refused / That model could not be changed");
}

TEST_F(MutationTest, AMessageToAWorkItemsConversationIsAdmittedThereAndItsTurnBegunOnce) {
  const Json first = admit_work(Json{{"kind", "general"}}, "plan the garden", "first");
  ASSERT_TRUE(first.is_object());
  const std::string conversation = first["conversation"].get<std::string>();
  const MutationRequest send = change("1", "chat.send", conversation, Json{{"body", "water the roses"}});

  // The first message has not run yet: its turn's place is taken.
  EXPECT_EQ(code_of(apply(send)), "accepted / Accepted");
  // Nothing is noted for the message yet, so the later run starts from the beginning and can take
  // its place after the first turn.
  EXPECT_FALSE(record("d1:e1:1").contains("effect"));

  // The reader is made before the work is executed, so the turn's finishing event is not missed.
  testing::HubReader hub(host->event_hub());
  ASSERT_TRUE(run(ref(ResourceKind::project), ResourceOperationKind::work_execute, Json{{"receipt", first["id"]}}));
  ASSERT_FALSE(hub.until("turn_finished").is_null());

  // Now admitted after it, continuing its conversation, and its turn begun.
  EXPECT_EQ(code_of(apply(send)), "completed / Sent");
  ASSERT_FALSE(hub.until("turn_finished").is_null());
  const Json effect = record("d1:e1:1")["effect"];
  EXPECT_EQ(effect["conversation"], conversation);
  ASSERT_TRUE(effect["workReceipt"].is_string()) << effect;
  const std::string receipt = effect["workReceipt"].get<std::string>();
  // The submission is filed under "native:" and the mutation id. This key lets a repeat find the
  // receipt instead of admitting the message again.
  auto admitted = orchestrate::submission_receipt_for(*orch, "manual", "native:d1:e1:1");
  ASSERT_TRUE(admitted && *admitted);
  EXPECT_EQ((*admitted)->id, receipt);
  EXPECT_EQ((*admitted)->work, first["work"]);
  std::vector<Json> turns = turns_of(conversation);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["input"], "water the roses");

  // Run again while accepted: the same receipt, its turn not begun twice.
  Json rec = record("d1:e1:1");
  rec["receipt"]["status"] = "accepted";
  ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d1:e1:1", "d1", rec));
  EXPECT_EQ(code_of(apply(send)), "completed / Sent");
  EXPECT_EQ(record("d1:e1:1")["effect"]["workReceipt"], receipt);
  EXPECT_EQ(turns_of(conversation).size(), 2u);
}

TEST_F(MutationTest, AMessageToAnAgentsWorkConversationIsATaskHandedToTheDispatcher) {
  auto writer = orchestrate::testing::agent_of("writer");
  // Project and scope are the same here, unlike the agents of `agent_named`, which get a project
  // of their own.
  writer.project = writer.scope = project.id;
  writer.spec.model = "mock:writer";
  orchestrate::testing::add_agent(*orch, writer);
  const Json first = admit_work(Json{{"kind", "agent"}, {"name", "writer"}}, "draft the letter", "first");
  ASSERT_TRUE(first.is_object());
  const std::string conversation = first["conversation"].get<std::string>();
  const MutationRequest send = change("1", "chat.send", conversation, Json{{"body", "make it shorter"}});
  // Sent at once although the first piece of work has not been run, unlike a General item, where
  // the message waits for the first turn.
  EXPECT_EQ(code_of(apply(send)), "completed / Sent");
  const std::string receipt = record("d1:e1:1")["effect"]["workReceipt"].get<std::string>();
  auto admitted = orchestrate::submission_receipt_for(*orch, "manual", "native:d1:e1:1");
  ASSERT_TRUE(admitted && *admitted && (*admitted)->task);
  EXPECT_EQ((*admitted)->id, receipt);
  const std::string task = *(*admitted)->task;
  auto stored = store::store_record_get(*store, "orch_task", task);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["objective"], "make it shorter");
  EXPECT_EQ((**stored)["conversation"], conversation);
  // The list holds the message's task alone; the one from `admit_work` was not handed on through
  // this hook.
  EXPECT_EQ(handed_on(), std::vector<std::string>{task});

  // Run again while accepted: the same task, handed on again while it may
  // still run (after a restart nothing else would), and not once it ended.
  auto run_again = [&] {
    Json rec = record("d1:e1:1");
    rec["receipt"]["status"] = "accepted";
    ASSERT_TRUE(store::store_record_put(*store, kClientMutationKind, "d1:e1:1", "d1", rec));
    EXPECT_EQ(code_of(apply(send)), "completed / Sent");
    EXPECT_EQ(record("d1:e1:1")["effect"]["workReceipt"], receipt);
  };
  run_again();
  EXPECT_EQ(handed_on(), (std::vector<std::string>{task, task}));
  // Ends the task by editing its stored record, since the dispatch hook here runs nothing. A
  // finished task must not be handed on again.
  Json ended = **stored;
  ended["state"] = "done";
  ASSERT_TRUE(store::store_record_put(*store, "orch_task", task, project.id, ended));
  run_again();
  EXPECT_EQ(handed_on().size(), 2u);
  EXPECT_EQ(orch->tasks().list().size(), 2u) << "no third task";

  // A receipt the change's request made for another conversation is not
  // this change's.
  orchestrate::TaskSpec elsewhere;
  elsewhere.objective = "another item";
  // Takes the request key change 2 will use, but for a General item. Finding it, the change must
  // refuse and not report another item's work as its own.
  ASSERT_TRUE(orchestrate::admit_work_request(*orch, orchestrate::GeneralTarget{}, elsewhere, "native:d1:e1:2"));
  EXPECT_EQ(code_of(apply(change("2", "chat.send", conversation, Json{{"body", "and sign it"}}))), "counter_conflict");
}

}  // namespace
}  // namespace qiv::ui
