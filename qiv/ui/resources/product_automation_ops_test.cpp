/*
 * Drives the automation operations through the host's resource calls, over a real orchestrator and
 * store, and checks the JSON or the refusal sentence that comes back. Cases mostly save an
 * automation directly through the orchestrator and then act on it with `call`, so the reading of
 * the input is tested together with the operation. The fixtures differ in what they hang on the
 * virtual `configure`: run admission and drivers, or a model source that grants no lease. A manual
 * start goes begin, run, then start or cancel; an activation goes prepare, activate, pause,
 * revoke, and later steps take ids, digests or whole answers from earlier ones. The last fixture
 * also reads the database file, which shows what was stored apart from what was answered.
 */
#include "qiv/ui/resources/product_automation_ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/automation/run_driver.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

// Spliced unquoted into a draft's JSON, so it must stay a complete array. The step aims at the
// general target, which needs no stored agent, and so serves as the default of `saved`.
constexpr std::string_view kAgentSteps =
    R"([{"id":"s1","name":"Work","action":{"kind":"agent","target":{"kind":"general"},"prompt":"Do it"}}])";
// A step without a model, so the grant holds no model's actions.
constexpr std::string_view kResultSteps = R"([{"id":"s1","name":"Sum","action":{"kind":"result","inputs":[]}}])";
constexpr std::string_view kDaily = R"({"kind":"schedule","when":{"at":"09:00","tz":"UTC"}})";

// The product's operations over the chat's own orchestrator on a real store.
class ProductAutomationsTest : public testing::ResourceFixture {
 protected:
  // The host is opened here rather than in a constructor because `configure` is virtual: by SetUp
  // the whole fixture exists and the derived override is the one that runs.
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true, [this](orchestrate::OrchestratorConfig& config) { configure(config); });
  }

  // Changes nothing here; a derived fixture overrides it to alter the config that the orchestrator
  // is opened with.
  virtual void configure(orchestrate::OrchestratorConfig&) {}

  // A refusal stays in the result and does not fail the test, so a case can compare its sentence
  // through `outcome`.
  CallResult call(K kind, Json input) { return run(ref(ResourceKind::project), kind, std::move(input)); }

  // Saves a new automation past the resource layer and returns its id, or "" after a recorded
  // failure. The request key comes from the name, so automations in one test need different names.
  // `name`, `trigger` and `steps` go into the JSON text as they stand: the first must need no
  // escaping, the others must be whole JSON values.
  std::string saved(const std::string& name, std::string_view trigger = R"({"kind":"manual"})",
                    std::string_view steps = kAgentSteps) {
    // With neither an automation nor an expected revision this is a creation, so the saved draft
    // is revision 1, the number the cases pass as `expected`.
    orchestrate::SaveRequest save{
        .request = "save-" + name,
        .automation = std::nullopt,
        .expected = std::nullopt,
        .draft = *rec::read<orchestrate::Draft>(json(R"({"name":")" + name + R"(","trigger":)" + std::string(trigger) +
                                                     R"(,"steps":)" + std::string(steps) + "}"))};
    auto receipt = orchestrate::save_automation(*orch, std::move(save));
    // EXPECT and not ASSERT: ASSERT leaves with a bare return, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(receipt) << receipt.error().full_text();
    return receipt ? receipt->automation : "";
  }
};

// With runs admitted and driven as the program wires them, on threads of
// the test's own: a run's steps without a model run to their end.
class DrivenAutomationsTest : public ProductAutomationsTest {
 protected:
  // Wires one shared set of schedule services into both the dispatch hook and the schedule tools,
  // so a run started by hand and one started by its schedule go through the same admission and the
  // same drivers.
  void configure(orchestrate::OrchestratorConfig& config) override {
    auto schedules =
        std::make_shared<orchestrate::ScheduleDispatchServices>(orchestrate::schedule_dispatch_services());
    // Admission and drivers are added to the set in place, before it is passed to the hooks and to
    // `agents_schedule_services` below, so both receive the completed set.
    orchestrate::with_automation_admission(*schedules);
    auto drivers = std::make_shared<orchestrate::RunDrivers>(threads_, orchestrate::RunDriverServices{});
    orchestrate::with_run_drivers(*schedules, drivers);
    // The hooks are built in layers: each `with_` call takes the set made so far and returns the
    // extended one, so its result has to be assigned back before the next layer is added.
    orchestrate::OpeningHooks hooks;
    hooks.load = orchestrate::load_records;
    hooks = orchestrate::with_schedule_dispatch(std::move(hooks), schedules);
    // The lambda copies the shared pointer, so its drivers stay valid after this function's own
    // pointer is moved away below.
    hooks.settle_run = [drivers](orchestrate::Orchestrator& orch,
                                 const std::string& run) -> std::expected<void, orchestrate::OrchError> {
      // The hook answers void, so a caller learns of a failed settlement but gets no run from a
      // successful one.
      QIV_TRY(drivers->settle(orch, run));
      return {};
    };
    hooks = orchestrate::with_run_settlement(std::move(hooks), std::move(drivers));
    // From here on the set is shared as const, so any further hook has to be added above this
    // line.
    config.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
    // Run now of an automation's schedule admits its run through these.
    config.schedule_tools = orchestrate::agents_schedule_services(*schedules);
    // The config gets a bare pointer to the fixture's member, so the threads must outlast the
    // orchestrator's use of them.
    config.threads = &threads_;
  }
  // The drivers end before the orchestrator they drive goes.
  void TearDown() override {
    ProductAutomationsTest::TearDown();
    threads_.shutdown();
    host.reset();
    orch.reset();
  }

  // A member of the derived fixture is destroyed before the members of its base, so without the
  // explicit resets in TearDown the host and the orchestrator would still exist after these
  // threads were gone.
  ThreadSet threads_;
};

// The list and the history read the orchestrator's own records, newest
// first, with the current revision's draft for the editor.
TEST_F(ProductAutomationsTest, ListsTheSavedAutomationsNewestFirstAndTheirRuns) {
  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::automations)), R"(ok {"entries":[],"next":null})");
  // Filled in the order of saving, so a newest-first list has to answer ids[1] before ids[0].
  std::vector<std::string> ids;
  for (const std::string name : {"First", "Second"}) {
    orchestrate::SaveRequest save{.request = "save-" + name, .automation = std::nullopt, .expected = std::nullopt,
                                  .draft = *rec::read<orchestrate::Draft>(json(
                                      R"({"name":")" + name + R"(","trigger":{"kind":"manual"},"steps":[{"id":"s1","name":"Work","action":{"kind":"agent","target":{"kind":"general"},"prompt":"Do it"}}]})"))};
    auto saved = orchestrate::save_automation(*orch, std::move(save));
    ASSERT_TRUE(saved) << saved.error().full_text();
    ids.push_back(saved->automation);
  }
  // A page of one out of two automations forces a cursor: this call gives Second, the call with
  // `next` gives First, and a null `next` then marks the end.
  auto listed = run(ref(ResourceKind::project), K::automations, json(R"({"limit":1})"));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["entries"].size(), 1u);
  const Json& entry = (*listed)["entries"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  // Compared as a sequence, so the order of the keys is checked along with their names. The order
  // is not alphabetical, so it depends on Json keeping its keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "last_start", "pending_start", "webhook_availability", "definition",
                                            "revision"}));
  EXPECT_EQ(entry["definition"]["id"], ids[1]);
  EXPECT_EQ(entry["revision"]["draft"]["name"], "Second");
  EXPECT_EQ(entry["active"], nullptr);
  ASSERT_TRUE((*listed)["next"].is_string());
  auto rest = run(ref(ResourceKind::project), K::automations, Json{{"cursor", (*listed)["next"]}});
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ((*rest)["entries"].size(), 1u);
  EXPECT_EQ((*rest)["entries"][0]["definition"]["id"], ids[0]);
  EXPECT_EQ((*rest)["next"], nullptr);

  EXPECT_EQ(outcome(run(ref(ResourceKind::project), K::automation_history, Json{{"automation", ids[0]}})),
            R"(ok {"runs":[],"next":null})");
}

// A page holds 1 to 100 entries; a limit that is not an unsigned integer is
// the default of 50.
TEST_F(ProductAutomationsTest, APageOfAutomationsHoldsItsLimit) {
  // One more than the largest page, so the cap of 100 shows and exactly one automation is left for
  // the cursor.
  for (int i = 0; i < 101; ++i) saved("A" + std::to_string(i));
  // The limit is brought into range and not refused: 0 gives 1 entry and 1000 gives 100. 10.0 is a
  // JSON float and "10" a string, so both give 50 entries and not 10.
  const struct {
    std::string input;
    std::size_t entries;
  } cases[] = {
      {R"({"limit":0})", 1}, {R"({"limit":1000})", 100}, {"{}", 50}, {R"({"limit":10.0})", 50},
      {R"({"limit":"10"})", 50}, {R"({"limit":7})", 7},
  };
  for (const auto& c : cases) {
    auto page = call(K::automations, json(c.input));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["entries"].size(), c.entries) << c.input;
  }
  auto first = call(K::automations, json(R"({"limit":100})"));
  ASSERT_TRUE(first && (*first)["next"].is_string());
  // No limit is given, so this page could hold 50; it holds the single automation that the first
  // hundred left over.
  auto rest = call(K::automations, Json{{"cursor", (*first)["next"]}});
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ((*rest)["entries"].size(), 1u);
  EXPECT_EQ((*rest)["next"], nullptr);
  // The cursor goes on after the last entry it was made from, so entry 99 of the first page must
  // not come again.
  EXPECT_NE((*rest)["entries"][0]["definition"]["id"], (*first)["entries"][99]["definition"]["id"]);
  // A cursor that is well-formed JSON but names an automation that is not there is refused with
  // the same sentence as text that is not JSON at all.
  EXPECT_EQ(outcome(call(K::automations, json(R"({"cursor":"[1,\"au-gone\"]"})"))), "the list changed; refresh it");
  EXPECT_EQ(outcome(call(K::automations, json(R"({"cursor":"not json"})"))), "the list changed; refresh it");
}

// An automation that was never activated still has the `activation` key, with null as its value,
// so a page can tell "not activated" from a key it does not know.
TEST_F(ProductAutomationsTest, AnAutomationIsReadWithItsActivationOrNull) {
  const std::string id = saved("One");
  auto got = call(K::automation_get, Json{{"automation", id}});
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : got->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry", "layout", "activation"}));
  EXPECT_EQ((*got)["activation"], nullptr);
  EXPECT_EQ((*got)["entry"]["definition"]["id"], id);
  EXPECT_EQ(outcome(call(K::automation_get, Json{{"automation", "au-none"}})), "the automation is unavailable");
  // A number is not a legacy schedule's id: the automation is read.
  auto numbered = call(K::automation_get, Json{{"automation", id}, {"legacy_schedule", 4}});
  ASSERT_TRUE(numbered) << numbered.error();
  EXPECT_TRUE(numbered->contains("entry"));
}

TEST_F(ProductAutomationsTest, DraftsArePreviewedAndCheckedByTheOrchestrator) {
  auto preview = call(K::automation_preview,
                      json(R"({"draft":{"name":"Daily","trigger":{"kind":"schedule","when":{"at":"09:00","tz":"UTC"}},"steps":)" +
                           std::string(kAgentSteps) + "}}"));
  // A plain branch instead of ASSERT, so the validation half below still runs when the preview
  // fails.
  if (preview) {
    // A daily schedule has no end, so the preview has to cut its list of coming occurrences; it
    // gives three.
    EXPECT_EQ((*preview)["next"].size(), 3u) << preview->dump();
    EXPECT_TRUE((*preview)["digest"].is_string());
  } else {
    ADD_FAILURE() << preview.error();
  }

  // Nine steps, one over the limit of eight. Each is sound in itself, so the draft's size is the
  // single issue to expect.
  std::string steps = "[";
  for (int i = 1; i <= 9; ++i) {
    if (i > 1) steps += ",";
    steps += R"({"id":"s)" + std::to_string(i) + R"(","name":"W","action":{"kind":"result","inputs":[]}})";
  }
  steps += "]";
  auto checked = call(K::automation_validate,
                      json(R"({"draft":{"name":"Nine","trigger":{"kind":"manual"},"steps":)" + steps + "}}"));
  // A draft with issues is still a successful call: the issues and `can_save` are the answer, not
  // an error.
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["can_save"], false);
  ASSERT_EQ((*checked)["issues"].size(), 1u) << checked->dump();
  // The issue concerns the draft as a whole, so it names no step.
  EXPECT_EQ((*checked)["issues"][0]["step"], nullptr);
  EXPECT_EQ((*checked)["issues"][0]["field"], "Definition");
  EXPECT_EQ((*checked)["issues"][0]["message"], "the draft exceeds its step, input or permission limit");
}

// The check against the store reads only the agents the steps name, gives
// one "Inputs" issue per step however many of its files are gone, and comes
// after the definition's own issue.
class DraftReferencesTest : public ProductAutomationsTest {
 protected:
  // Puts the records straight into the store without spawning agents, which lets a case have a
  // terminated agent or an unreadable record at once.
  void SetUp() override {
    ProductAutomationsTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // looked for here before the store and the orchestrator are used.
    if (HasFatalFailure()) return;
    // The ASSERT inside leaves just the lambda: a put that fails is recorded and the next one
    // still runs.
    auto put_agent = [&](const std::string& name, orchestrate::AgentState state) {
      ASSERT_TRUE(store::store_record_put(*store, orchestrate::kAgentRecordKind,
                                          orchestrate::agent_record_id(orch->project_id(), name), orch->project_id(),
                                          orchestrate::testing::agent_of(name, state).write_json()));
    };
    put_agent("idle", orchestrate::AgentState::idle);
    put_agent("paused", orchestrate::AgentState::suspended);
    put_agent("ended", orchestrate::AgentState::terminated);
    // A record that does not read as an agent.
    ASSERT_TRUE(store::store_record_put(*store, orchestrate::kAgentRecordKind,
                                        orchestrate::agent_record_id(orch->project_id(), "broken"), orch->project_id(),
                                        Json{{"name", 7}}));
    // The one file that exists. The cases use `gone` and `lost` for ids that are not stored.
    ASSERT_TRUE(store::store_artifact_put(*store, orch->project_id(),
                                          Artifact::make("kept", "kept.md", artifact_kind::Text{}, 4, {})));
  }

  // `target` and `inputs` are JSON text and go in unquoted; make them with `named` and `files`.
  // `id` and the texts around it get their quotes here.
  static std::string agent_step(const std::string& id, const std::string& target, const std::string& inputs = "[]") {
    return R"({"id":")" + id + R"(","name":"W","action":{"kind":"agent","target":)" + target +
           R"(,"prompt":"Do it","inputs":)" + inputs + "}}";
  }
  static std::string named(const std::string& agent) { return R"({"kind":"agent","name":")" + agent + R"("})"; }
  static std::string files(std::initializer_list<std::string> ids) {
    std::string out = "[";
    for (const auto& id : ids) {
      // A size above 1 means something already follows the opening bracket, so the comma falls
      // between elements: no ids give [], and two ids give two objects with one comma.
      out += (out.size() > 1 ? "," : "") + std::string(R"({"kind":"artifact","id":")") + id + R"("})";
    }
    return out + "]";
  }

  // Calls draft_reference_issues itself and not the validate operation, so the definition's own
  // issues do not appear in the result. `steps` is one or more step objects joined by commas,
  // without the brackets, which are added here.
  std::expected<std::vector<orchestrate::ValidationIssue>, orchestrate::OrchError> issues(const std::string& steps) {
    const auto draft =
        rec::read<orchestrate::Draft>(json(R"({"name":"Refs","trigger":{"kind":"manual"},"steps":[)" + steps + "]}"));
    EXPECT_TRUE(draft) << draft.error().message;
    // The check reads through a store transaction, so it is run inside one; an error it returns
    // comes back through the transaction to the caller.
    return store::store_guarded_txn(*store, orch->project_id(),
                                    [&](store::StoreTxn& tx) { return draft_reference_issues(tx, *draft); });
  }
};

TEST_F(DraftReferencesTest, EachStepGetsItsIssuesInOrder) {
  using Issues = std::vector<orchestrate::ValidationIssue>;
  // Issues are compared whole, so a changed step id, field or sentence fails the case as much as a
  // missing issue does.
  const orchestrate::ValidationIssue responsible{"s1", "Responsible", "Choose an available agent"};
  const orchestrate::ValidationIssue inputs{"s1", "Inputs", "Choose an available project file"};
  struct Case {
    std::string label;
    std::string steps;
    Issues expected;
  };
  const std::vector<Case> cases = {
      {"General is never checked for an agent", agent_step("s1", R"({"kind":"general"})"), {}},
      {"an idle agent", agent_step("s1", named("idle")), {}},
      {"a suspended agent", agent_step("s1", named("paused")), {}},
      {"a terminated agent", agent_step("s1", named("ended")), {responsible}},
      {"an agent that is not stored", agent_step("s1", named("ghost")), {responsible}},
      {"a file that is there", agent_step("s1", R"({"kind":"general"})", files({"kept"})), {}},
      {"two files gone from one step", agent_step("s1", R"({"kind":"general"})", files({"gone", "kept", "lost"})),
       {inputs}},
      {"a file gone from each of two steps",
       agent_step("s1", R"({"kind":"general"})", files({"gone"})) + "," +
           agent_step("s2", R"({"kind":"general"})", files({"lost", "gone"})),
       {inputs, {"s2", "Inputs", "Choose an available project file"}}},
      {"a missing agent and a missing file", agent_step("s1", named("ghost"), files({"gone"})), {responsible, inputs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto found = issues(c.steps);
    ASSERT_TRUE(found) << found.error().full_text();
    // Comparing the whole vectors also checks order and extras: for the missing agent with a
    // missing file, "Responsible" has to come before "Inputs" of the same step.
    EXPECT_EQ(*found, c.expected);
  }
}

TEST_F(DraftReferencesTest, OnlyTheNamedAgentsDamagedRecordFailsTheCheckAndSaysWhose) {
  // The damaged record of an agent no step names is not read.
  auto fine = issues(agent_step("s1", named("idle")));
  ASSERT_TRUE(fine) << fine.error().full_text();
  EXPECT_TRUE(fine->empty());

  // A record that does not read is an error of the whole check. It is not turned into "Choose an
  // available agent", which would say that the agent is gone.
  auto broken = issues(agent_step("s1", named("broken")));
  ASSERT_FALSE(broken);
  // The part after the colon comes from the reader of the record, so just the sentence's start is
  // fixed here.
  EXPECT_TRUE(broken.error().message.starts_with("the record of agent `broken` cannot be read: "))
      << broken.error().message;
}

TEST_F(DraftReferencesTest, TheDefinitionsOwnIssueComesBeforeTheStoresIssues) {
  // The draft is wrong in two ways at once: s1 names an agent that is not stored, and nine steps
  // go past the limit. Unlike the text given to `issues`, this one carries its own brackets.
  std::string steps = "[" + agent_step("s1", named("ghost"));
  for (int i = 2; i <= 9; ++i) steps += "," + agent_step("s" + std::to_string(i), R"({"kind":"general"})");
  steps += "]";
  auto checked = call(K::automation_validate,
                      json(R"({"draft":{"name":"Nine","trigger":{"kind":"manual"},"steps":)" + steps + "}}"));
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_EQ((*checked)["issues"].size(), 2u) << checked->dump();
  EXPECT_EQ((*checked)["issues"][0]["field"], "Definition");
  EXPECT_EQ((*checked)["issues"][1]["field"], "Responsible");
  EXPECT_EQ((*checked)["issues"][1]["step"], "s1");
}

// A start cancelled before its run exists never runs; its key is spent.
TEST_F(ProductAutomationsTest, ACancelledStartIsNeverBegunAgain) {
  const std::string id = saved("Manual");
  // `request` is the key that ties the calls together: the cancel and the later begin name the
  // same one, and that is why the begin is refused.
  const Json start{{"automation", id}, {"expected", 1}, {"request", "start-1"}, {"inputs", Json::object()}};
  EXPECT_EQ(outcome(call(K::automation_cancel_start, start)), R"(ok {"run":null})");
  EXPECT_EQ(outcome(call(K::automation_begin_start, start)),
            "review the current revision and use a new start request");
  // An empty map of inputs is accepted but a missing one is not: it is read as null and refused by
  // its type.
  Json bare = start;
  bare.erase("inputs");
  EXPECT_EQ(outcome(call(K::automation_cancel_start, bare)), "invalid type: null, expected a map");
  Json unknown = start;
  unknown["automation"] = "au-none";
  EXPECT_EQ(outcome(call(K::automation_cancel_start, unknown)), "the automation execution is unavailable");
}

TEST_F(ProductAutomationsTest, AnUnknownRunOrRevisionIsRefused) {
  const std::string id = saved("Manual");
  // A missing, an empty and an unknown run id all get the same refusal.
  for (const Json& input : {Json::object(), Json{{"run", ""}}, Json{{"run", "ar-none"}}}) {
    EXPECT_EQ(outcome(call(K::automation_execution, input)), "the automation execution is unavailable") << input;
  }
  // -1 is not an unsigned number, so it counts as no revision given, and not as a revision that
  // has moved on.
  EXPECT_EQ(outcome(call(K::automation_prepare, Json{{"automation", id}, {"expected", -1}})), "which revision?");
  EXPECT_EQ(outcome(call(K::automation_preview_inputs,
                         Json{{"automation", id}, {"expected", 1}, {"inputs", Json::object()}})),
            "input preview needs a webhook automation");
  // The same manual automation as above, but the stale revision is reported and not the wrong
  // trigger, so a mismatch of revision takes precedence.
  EXPECT_EQ(outcome(call(K::automation_preview_inputs,
                         Json{{"automation", id}, {"expected", 2}, {"inputs", Json::object()}})),
            "the automation changed; review its current revision");
}

// Without `limit` a page of the history holds 20 runs, newest first, and
// its cursor goes on with the rest.
TEST_F(ProductAutomationsTest, AHistoryPageHoldsTwentyRunsByDefault) {
  const std::string id = saved("Manual");
  // The runs are written as records and never driven, so their number and times are fixed: ar-100
  // to ar-124, created at 1000 to 1024.
  for (int i = 0; i < 25; ++i) {
    orchestrate::Run run;
    // Counting from 100 keeps each id at three digits, so the order of the ids as text agrees with
    // the order of creation.
    run.id = "ar-" + std::to_string(100 + i);
    run.project = orch->project_id();
    run.automation = id;
    run.created_ms = 1000 + static_cast<std::uint64_t>(i);
    run.revision.number = 1;
    ASSERT_TRUE(store::store_guarded_txn(*store, orch->project_id(), [&](store::StoreTxn& tx) {
      return orchestrate::store_record(tx, orchestrate::kRunKind, run.id, run, true);
    }));
  }
  // 5 is taken as the limit, while 5.0 is a JSON float and falls back to 20. Each page starts at
  // the newest run, whatever its size.
  const struct {
    Json input;
    std::size_t runs;
  } cases[] = {
      {Json{{"automation", id}}, 20},
      {Json{{"automation", id}, {"limit", 5}}, 5},
      {Json{{"automation", id}, {"limit", 5.0}}, 20},
  };
  for (const auto& c : cases) {
    auto page = call(K::automation_history, c.input);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["runs"].size(), c.runs) << c.input;
    EXPECT_EQ((*page)["runs"][0]["id"], "ar-124") << c.input;
  }
  auto first = call(K::automation_history, Json{{"automation", id}});
  ASSERT_TRUE(first && (*first)["next"].is_string());
  // The first page runs from ar-124 down to ar-105, so the cursor has to go on at ar-104 and leave
  // five runs, the last of them ar-100.
  auto rest = call(K::automation_history, Json{{"automation", id}, {"cursor", (*first)["next"]}});
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ((*rest)["runs"].size(), 5u);
  EXPECT_EQ((*rest)["runs"][0]["id"], "ar-104");
  EXPECT_EQ((*rest)["next"], nullptr);
}

// An old schedule's equivalent draft is all the answer holds, whatever
// automation is named beside it.
TEST_F(ProductAutomationsTest, ALegacyScheduleIsAnsweredAlone) {
  // The schedule below is created for the agent `writer`, so that agent is spawned first.
  orchestrate::AgentSpec writer;
  writer.name = "writer";
  ASSERT_TRUE(orchestrate::run_command(*orch, {orchestrate::cmd::SpawnAgent{writer}}));
  orchestrate::TaskSpec spec;
  spec.objective = "send the report";
  orchestrate::When when;
  when.at = "09:00";
  auto schedule = orchestrate::schedule_create(*orch, "writer", spec, when);
  ASSERT_TRUE(schedule) << schedule.error().message;
  // A real automation is named beside the schedule, so an answer without `entry` shows that the
  // legacy schedule took precedence and not that the automation was missing.
  const std::string id = saved("One");
  auto got = call(K::automation_get, Json{{"automation", id}, {"legacy_schedule", schedule->id}});
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : got->items()) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>{"legacy"});
  EXPECT_FALSE((*got)["legacy"].is_null());
}

// A start hands the run to its driver and answers with the run as it is
// then: a run that waits for the person's approval is answered still live,
// not awaited.
TEST_F(DrivenAutomationsTest, AStartAnswersWithoutWaitingForTheDriver) {
  const std::string id = saved("Ask", R"({"kind":"manual"})",
                               R"([{"id":"s1","name":"Ask","action":{"kind":"approval","title":"Go?","inputs":[]}}])");
  const Json start{{"automation", id}, {"expected", 1}, {"request", "start-3"}, {"inputs", Json::object()}};
  auto pending = call(K::automation_begin_start, start);
  ASSERT_TRUE(pending) << pending.error();
  // The answer of the begin is handed on whole as the input of the run, so its form has to stay
  // readable as a start.
  auto ran = call(K::automation_run, *pending);
  ASSERT_TRUE(ran) << ran.error();
  // Starting twice must answer the same run: handing over a run that already has a driver makes no
  // second one.
  for (int again = 0; again < 2; ++again) {
    auto started = call(K::automation_start, Json{{"run", (*ran)["id"]}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["id"], (*ran)["id"]);
    const std::string phase = (*started)["phase"].get<std::string>();
    // The driver works on another thread, so the phase at the moment of the answer is not fixed.
    // Nobody gives the approval, so the run cannot have finished, and these three live phases are
    // accepted.
    EXPECT_TRUE(phase == "pending" || phase == "running" || phase == "waiting_approval") << started->dump();
  }
}

// A start cancelled after its run exists answers that run and is kept as
// the automation's last start, no longer pending.
TEST_F(DrivenAutomationsTest, ACancelledStartThatRanAnswersItsRun) {
  const std::string id = saved("Manual", R"({"kind":"manual"})", kResultSteps);
  const Json start{{"automation", id}, {"expected", 1}, {"request", "start-2"}, {"inputs", Json::object()}};
  auto pending = call(K::automation_begin_start, start);
  ASSERT_TRUE(pending) << pending.error();
  auto ran = call(K::automation_run, *pending);
  ASSERT_TRUE(ran) << ran.error();
  auto listed = call(K::automations, Json::object());
  ASSERT_TRUE(listed) << listed.error();
  // The start stays pending even though its run exists; in this case it is the cancel below that
  // clears it.
  EXPECT_FALSE((*listed)["entries"][0]["pending_start"].is_null()) << listed->dump();

  // Cancels with the original start and not with the answer of the begin, so the pending start has
  // to be found by its automation and request.
  auto cancelled = call(K::automation_cancel_start, start);
  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_TRUE((*cancelled)["run"].is_object()) << cancelled->dump();
  EXPECT_EQ((*cancelled)["run"]["id"], (*ran)["id"]);
  listed = call(K::automations, Json::object());
  ASSERT_TRUE(listed) << listed.error();
  const Json& entry = (*listed)["entries"][0];
  EXPECT_EQ(entry["pending_start"], nullptr) << entry.dump();
  EXPECT_EQ(entry["last_start"]["run"], (*ran)["id"]) << entry.dump();
  EXPECT_EQ(entry["last_start"]["request"]["request"], "start-2") << entry.dump();
}

// Holds every model lease until its wait is stopped, as a source whose
// capacity is all in use does.
class FullModels final : public orchestrate::testing::ScriptedModels {
 public:
  std::expected<orchestrate::ModelBinding, orchestrate::OrchError> open_binding(
      std::string_view, const std::optional<std::string>&, std::optional<std::uint64_t>,
      std::stop_token stop) override {
    // Counted before the wait begins, so a test may see the count a moment early. That does no
    // harm: a stop requested in between is remembered by the token, and the wait returns at once.
    ++waiting;
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any never;
    never.wait(lock, stop, [] { return false; });
    return std::unexpected(orchestrate::orch_refusal("the lease wait was stopped"));
  }
  // Raised on the thread of the start and read by the test's thread, hence atomic.
  std::atomic<int> waiting{0};
};

class FullCapacityAutomationsTest : public ProductAutomationsTest {
 protected:
  void configure(orchestrate::OrchestratorConfig& config) override { config.models = models; }
  // Made by its initializer, so it exists before SetUp calls `configure`; the test keeps this
  // pointer to watch the count.
  std::shared_ptr<FullModels> models = std::make_shared<FullModels>();
};

// A manual start leases its steps' models first; the call's stop ends that
// wait, as it ends a preparation's.
TEST_F(FullCapacityAutomationsTest, AStartWaitingForAModelEndsWithTheCallsStop) {
  const std::string id = saved("Work");
  const Json start{{"automation", id}, {"expected", 1}, {"request", "start-4"}, {"inputs", Json::object()}};
  // Beginning a start leases no model and returns even with the capacity full; the wait comes with
  // the run.
  auto pending = call(K::automation_begin_start, start);
  ASSERT_TRUE(pending) << pending.error();
  std::stop_source stop;
  // The run blocks, so it needs a thread of its own. std::launch::async is required: a deferred
  // call would not start until `get`, and the polling below would never see it ready.
  auto ran = std::async(std::launch::async, [&] {
    // Goes to the host directly because `call` has no way to pass a stop token.
    return run_resource_operation(*host, ref(ResourceKind::project), ResourceOperation{K::automation_run, *pending},
                                        ResourceCaller::person, stop.get_token());
  });
  // The stop must meet a lease that is already being asked for; requested earlier, it could end
  // the call before it reached the models, and the test would prove less.
  qiv::testing::until([&] { return models->waiting.load() > 0; }, "the start's model lease to wait");
  stop.request_stop();
  qiv::testing::until([&] { return ran.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                      "the start to end with its stop");
  EXPECT_EQ(outcome(ran.get()), "the lease wait was stopped");
}

}  // namespace
}  // namespace qiv::ui

namespace qiv::ui {
namespace {

// Each activation step as the database file holds it, read from outside the
// store by the sqlite3 program.
class ActivationStepsTest : public DrivenAutomationsTest {
 protected:
  // Runs in another process, so it sees what has been committed to the file and nothing the store
  // still holds in memory. Trailing newlines are cut, so a query without a result gives "".
  std::string sql(const std::string& query) {
    auto result = qiv::testing::run_program("/usr/bin/sqlite3", {(store->root() / "meta.db").string(), query});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
  }
  // The automation's schedule record: its version and whether it is paused.
  std::pair<std::uint64_t, std::string> schedule() {
    // Answers version and pause flag as one text, such as "3 0". A record without `paused` counts
    // as 0, and SQLite gives a JSON true as 1. No automation is named in the query, so the test
    // must have a single schedule.
    const std::string row = sql(
        "SELECT json_extract(json, '$.version') || ' ' || coalesce(json_extract(json, '$.paused'), 0) "
        "FROM records WHERE kind = 'orch_schedule'");
    const auto blank = row.find(' ');
    // An empty row has no blank and is caught here, before std::stoull, which throws on text
    // without a number.
    if (blank == std::string::npos) {
      ADD_FAILURE() << "no schedule record: " << row;
      return {0, ""};
    }
    return {std::stoull(row.substr(0, blank)), row.substr(blank + 1)};
  }
  // An automation saved with a daily schedule and switched on: its id and
  // its schedule's (empty when a step failed).
  std::pair<std::string, std::string> switched_on(const std::string& name) {
    // The result step needs no model, so the preparation and the activation do not depend on a
    // lease.
    const std::string id = saved(name, kDaily, kResultSteps);
    auto prepared = call(K::automation_prepare, Json{{"automation", id}, {"expected", 1}});
    if (!prepared) {
      ADD_FAILURE() << prepared.error();
      return {id, ""};
    }
    // Activating takes the id and the digest of what was prepared, so what is switched on is the
    // authority that was frozen and not a newer one.
    auto active = call(K::automation_activate,
                       Json{{"automation", id}, {"activation", (*prepared)["id"]}, {"digest", (*prepared)["digest"]}});
    if (!active || !(*active)["schedule"].is_string()) {
      ADD_FAILURE() << outcome(active);
      return {id, ""};
    }
    return {id, (*active)["schedule"].get<std::string>()};
  }
  // Joins the phases of the stored activations with commas. Over no rows group_concat gives NULL,
  // printed as an empty line, so "" means that nothing was stored.
  std::string activations() {
    return sql("SELECT group_concat(json_extract(json, '$.value.phase')) FROM records WHERE kind = 'automation_activation'");
  }
};

// Follows one activation through its phases and compares the file after each step; the refused
// calls in between must leave the stored phase as it was.
TEST_F(ActivationStepsTest, PreparedActivatedPausedAndRevoked) {
  // A step without a model, so the grant holds no model's actions.
  const std::string id = saved("Daily", R"({"kind":"schedule","when":{"at":"09:00","tz":"UTC"}})",
                               R"([{"id":"s1","name":"Sum","action":{"kind":"result","inputs":[]}}])");
  // The automation is at revision 1, so preparing revision 4 is refused, and it must not leave a
  // half-made activation behind.
  EXPECT_FALSE(call(K::automation_prepare, Json{{"automation", id}, {"expected", 4}}).has_value());
  EXPECT_EQ(activations(), "");

  auto prepared = call(K::automation_prepare, Json{{"automation", id}, {"expected", 1}});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ((*prepared)["automation"], id);
  EXPECT_EQ(activations(), "prepared");

  auto active = call(K::automation_activate,
                     Json{{"automation", id}, {"activation", (*prepared)["id"]}, {"digest", (*prepared)["digest"]}});
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ((*active)["enabled"], true);
  EXPECT_EQ((*active)["activation"], (*prepared)["id"]);
  EXPECT_EQ(activations(), "active");

  // Read before the pause, so that the version after it can be compared with this one.
  const auto schedule_before_pause = schedule();
  auto paused = call(K::automation_pause, Json{{"automation", id}});
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ((*paused)["enabled"], false);
  EXPECT_EQ(schedule_before_pause.second, "0");
  const auto after_pause = schedule();
  // Exactly one more: the pause writes the schedule record once.
  EXPECT_EQ(after_pause.first, schedule_before_pause.first + 1);
  EXPECT_EQ(after_pause.second, "1");

  EXPECT_FALSE(call(K::automation_revoke, Json{{"activation", (*prepared)["id"]}, {"digest", "v0:wrong"}}).has_value());
  // Still active after both the pause and the refused revoke: pausing stops the schedule but does
  // not withdraw the grant, and a digest that does not match changes nothing.
  EXPECT_EQ(activations(), "active");
  EXPECT_EQ(outcome(call(K::automation_revoke, Json{{"activation", (*prepared)["id"]}, {"digest", (*prepared)["digest"]}})),
            "ok {}");
  EXPECT_EQ(activations(), "revoked");
}


// Run now of an automation's schedule without a request answers the run it
// admitted: its execution, work and conversation, as stored.
// An unfinished draft is kept when saved, but is not prepared for activation:
// its own issue is the refusal, and nothing is stored for it.
TEST_F(ActivationStepsTest, AnUnfinishedDraftIsNotPrepared) {
  const std::string id = saved("Unfinished", R"({"kind":"manual"})", "[]");
  // Revision 1 is the current one, so the refusal is due to the missing steps and not to a stale
  // revision.
  EXPECT_EQ(outcome(call(K::automation_prepare, Json{{"automation", id}, {"expected", 1}})),
            "an automation needs one to eight steps");
  EXPECT_EQ(activations(), "");
}

TEST_F(ActivationStepsTest, RunNowOfAnAutomationsScheduleAnswersItsRun) {
  const auto [automation, schedule] = switched_on("Daily");
  ASSERT_FALSE(schedule.empty());
  auto started = call(K::schedule_run, Json{{"schedule", schedule}});
  ASSERT_TRUE(started) << started.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : started->items()) keys.push_back(key);
  // Without a request there is no `receipt` key; the next test sends a request and gets one.
  EXPECT_EQ(keys, (std::vector<std::string>{"execution", "work", "conversation"}));
  ASSERT_TRUE((*started)["execution"].is_string()) << started->dump();
  // Reads the run back by the id just answered, which shows that the run was already stored when
  // the answer was given.
  auto stored = call(K::automation_execution, Json{{"run", (*started)["execution"]}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["automation"], automation);
  EXPECT_EQ((*stored)["work"], (*started)["work"]);
  EXPECT_EQ((*stored)["conversation"], (*started)["conversation"]);
}

// With a request the same press answers the same receipt; a receipt that is
// gone from the store is said so rather than taken for a new run.
TEST_F(ActivationStepsTest, AScheduleRunWhoseReceiptIsGoneIsRefused) {
  const auto [automation, schedule] = switched_on("Daily");
  ASSERT_FALSE(schedule.empty());
  const Json press{{"schedule", schedule}, {"request", "press-1"}};
  auto first = call(K::schedule_run, press);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)["execution"].is_string()) << first->dump();
  EXPECT_EQ((*first)["receipt"]["kind"], "automation");
  EXPECT_EQ((*first)["receipt"]["execution"], (*first)["execution"]);
  // The two answers are compared as printed text, so the second press has to name the same
  // execution and keep the same order of keys.
  EXPECT_EQ(outcome(call(K::schedule_run, press)), "ok " + print_json(*first));

  // The receipt's record id is looked up by kind in the file. The kind written in the query has to
  // agree with kScheduleRunReceiptKind, which the delete uses.
  const std::string receipt = sql("SELECT id FROM records WHERE kind = 'orch_schedule_manual_receipt'");
  ASSERT_FALSE(receipt.empty());
  const auto removed = store::store_record_delete(*store, orchestrate::kScheduleRunReceiptKind, receipt);
  // Two checks in one: the delete itself succeeded, and it found a record to remove. Without the
  // second, the refusal below could not be laid to the missing receipt.
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(outcome(call(K::schedule_run, press)), "the execution receipt is missing");
}
}  // namespace
}  // namespace qiv::ui
