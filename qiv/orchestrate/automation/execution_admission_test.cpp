/*
 * Runs admit_execution against a real store in a temporary directory. The fixture builds a
 * project, a revision, a definition and a pending manual start that agree with one request, and
 * each test then spoils or replaces parts of that picture. Stored records and the request must be
 * changed together, as the admission compares them; one left behind brings an earlier refusal than
 * the one wanted. Table counts taken before and after show that a refusal or a repeated request
 * adds no rows.
 */
#include "qiv/orchestrate/automation/execution_admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_quota.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::parse_and_read;

// Five milliseconds past a full hour, so the start of the quota window differs from the current
// time.
constexpr std::uint64_t kAdmissionNow = 7200000 + 5;

class Admission : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    Project project = Project::make("p", "");
    project.id = "p-1";
    ASSERT_TRUE(store::store_project_put(*store_, project));

    revision_.automation = "a1";
    revision_.number = 2;
    revision_.draft = parse_and_read<Draft>(R"({"name":"Weekly report","trigger":{"kind":"manual"},
        "inputs":[{"name":"topic","port":"text"}],
        "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go"}},
                 {"id":"s2","name":"Check","action":{"kind":"approval","title":"Review"}}]})");
    // The digest is taken from the finished draft. A test that changes the draft has to take it
    // again, or the revision no longer matches its identity.
    revision_.digest = revision_content_digest(revision_);
    put(kRevisionKind, "a1/2", revision_);

    definition_.id = "a1";
    definition_.project = "p-1";
    definition_.revision = 2;
    put(kDefinitionKind, "a1", definition_);

    request_.origin = ManualOrigin{"r-7"};
    request_.automation = "a1";
    request_.revision = 2;
    request_.inputs["topic"] = TextInput{"x"};
    // Both digests cover the origin, and the second the inputs as well, so these must be set
    // before.
    request_.execution_id = execution_id_digest("p-1", "a1", request_.origin);
    request_.input_digest = execution_input_digest("a1", 2, request_.origin, request_.inputs);
    request_.prepared.value.selections["s1"] = FrozenSelection{"mock:writer", std::nullopt};

    ManualStart start;
    start.automation = "a1";
    start.expected = 2;
    start.request = "r-7";
    start.inputs = request_.inputs;
    put(kManualStartKind, "a1", start);
  }

  // Writes in a transaction of its own, committed before the admission reads. It also replaces a
  // record already stored under the id, as several tests do. A failed ASSERT leaves this helper
  // but not the calling test.
  template <typename T>
  void put(std::string_view kind, std::string_view id, const T& record) {
    const auto r = store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) {
      return store_record(tx, kind, id, record, false);
    });
    ASSERT_TRUE(r) << r.error().message;
  }

  // Every call is a full admission in its own transaction, so a success stays stored for the calls
  // after it. The stub for the next slot ignores schedule and slot and adds 60000 to the timer,
  // which makes the expected value easy to see.
  std::expected<ExecutionAdmission, OrchError> admit() {
    AdmissionContext context{"p-1", kAdmissionNow, [](const ScheduleRecord&, std::uint64_t, std::uint64_t timer) {
                               return std::optional<std::uint64_t>(timer + 60000);
                             }};
    return store::store_guarded_txn(*store_, "p-1",
                                    [&](store::StoreTxn& tx) { return admit_execution(tx, context, request_); });
  }
  std::string refusal() {
    const auto r = admit();
    return r ? std::string() : r.error().message;
  }
  // The limit a refusal says it met; none for another refusal.
  std::optional<std::string> limit_met() {
    // Runs the admission once more, which gives the same answer as refusal() as long as refusals
    // leave nothing behind.
    const auto r = admit();
    if (r || !is_admission_limit(r.error())) return std::nullopt;
    return *r.error().fields.find("limit");
  }
  // Row counts of the tables an admission writes, read by the sqlite3 program.
  std::string counts() {
    // A separate program reads the database file, so the counts do not pass through the store
    // under test. The used amounts are listed too: a quota use taken from an existing window would
    // not change the number of rows.
    const auto r = qiv::testing::run_program(
        "/usr/bin/sqlite3",
        {(tmp_ / "store" / "meta.db").string(),
         "SELECT (SELECT count(*) FROM records),(SELECT count(*) FROM sessions),(SELECT count(*) FROM projects),"
         "(SELECT count(*) FROM quota_windows),(SELECT group_concat(used) FROM quota_windows);"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // Stores the prepared value as it is at this moment, so a webhook snapshot has to be set first.
  // Calling it again replaces the activation, which is how a revoked one becomes active.
  void use_activation(ActivationPhase phase = ActivationPhase::active) {
    request_.prepared.value.id = "ag-1";
    request_.prepared.value.automation = "a1";
    request_.prepared.value.revision = 2;
    request_.prepared.value.phase = phase;
    put(kActivationKind, "ag-1", request_.prepared);
    definition_.enabled = true;
    definition_.active_revision = 2;
    definition_.activation = "ag-1";
    put(kDefinitionKind, "a1", definition_);
  }
  // A new origin needs a new execution id; with the old one a stored run would be found and the
  // new trigger not checked.
  void retrigger(RunOrigin origin) {
    request_.origin = std::move(origin);
    request_.execution_id = execution_id_digest("p-1", "a1", request_.origin);
    request_.input_digest = execution_input_digest("a1", 2, request_.origin, request_.inputs);
  }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
  Revision revision_;
  Definition definition_;
  ExecutionAdmissionRequest request_;
};

TEST_F(Admission, ANewManualRunAndItsReplay) {
  const auto admitted = admit();
  ASSERT_TRUE(admitted) << admitted.error().message;
  const auto& run = admitted->run;
  EXPECT_EQ(run.id, request_.execution_id);
  EXPECT_FALSE(run.activation);  // a start by hand runs under no activation
  EXPECT_EQ(run.phase, RunPhase::pending);
  EXPECT_EQ(run.created_ms, kAdmissionNow);
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_NE(run.steps[0].scope, run.steps[1].scope);
  ASSERT_TRUE(admitted->work_item && admitted->board);
  EXPECT_EQ(admitted->work_item->title, "Weekly report");
  EXPECT_EQ(admitted->board->goal, "Board");
  EXPECT_EQ(run.work, admitted->work_item->id);

  // The run's conversation is the project's; each step's lives in its own
  // execution project, carrying the step's frozen model.
  const auto session = [&](std::string_view project, const std::string& id) {
    // Reads a session within the given project's scope. A missing one becomes a null JSON value,
    // while one of another project is an error, as the check on the step's conversation shows.
    return store::store_guarded_txn(*store_, project, [&](store::StoreTxn& tx) -> std::expected<Json, OrchError> {
      return QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, id))).value_or(Json());
    });
  };
  const auto own = session("p-1", run.conversation);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ((*own)["title"], "Weekly report");
  EXPECT_EQ((*own)["work_item"], run.work);
  EXPECT_EQ(session("p-1", run.steps[0].conversation).error().message, "io: conversation belongs to another project");
  const auto step = session(run.steps[0].scope, run.steps[0].conversation);
  ASSERT_TRUE(step) << step.error().message;
  EXPECT_EQ((*step)["model"], "mock:writer");
  EXPECT_EQ((*step)["execution_managed"], true);
  const auto before = counts();
  // The same request again: no work item comes back, and the equal counts show that no rows were
  // added.
  const auto again = admit();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->work_item);
  EXPECT_EQ(counts(), before);

  request_.input_digest = "v1:other";
  EXPECT_EQ(refusal(), "this trigger identity already names another execution");
}

TEST_F(Admission, ManualRefusalsInOrderLeaveNothing) {
  const auto before = counts();
  struct Case {
    std::function<void(Admission&)> arrange;
    std::string message;
  };
  // The rows follow the order of the checks. An empty Definition will do for the cancellation,
  // since the admission asks whether a record is there and not what it holds.
  const std::vector<Case> cases = {
      {[](Admission& t) { t.put("automation_start_cancelled", t.request_.execution_id, Definition{}); },
       "this manual start was cancelled; use a new request"},
      {[](Admission& t) { t.request_.automation = "a2"; }, "the automation execution is unavailable"},
      {[](Admission& t) { t.request_.revision = 3; }, "the automation changed before admission"},
      {[](Admission& t) { t.request_.origin = ManualOrigin{"r-8"}; }, "another manual start is pending; recover it first"},
      {[](Admission& t) { t.request_.inputs["topic"] = TextInput{"y"}; },
       "another manual start is pending; recover it first"},
      {[](Admission& t) { t.request_.prepared.observed["writer"] = AgentSpec{}; }, "no agent named `writer`"},
      {[](Admission& t) {
         AgentRecord agent;
         agent.name = "writer";
         agent.project = "p-1";
         agent.spec.name = "writer";
         t.put(kAgentRecordKind, "p-1/writer", agent);
         AgentSpec observed;
         observed.name = "writer";
         observed.role = "changed";
         t.request_.prepared.observed["writer"] = observed;
       },
       "an agent changed before execution admission"},
  };
  for (const auto& c : cases) {
    Admission& fixture = *this;
    const auto saved = request_;
    c.arrange(fixture);
    EXPECT_EQ(refusal(), c.message);
    request_ = saved;
    // Take the fixture back to a clean store of the same rows for the next case.
    store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
      // Both rows are deleted after every case, whichever it stored, so deleting a missing row has
      // to succeed; value() throws if it does not.
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, "automation_start_cancelled", request_.execution_id)));
      QIV_TRY(orch_store(store::store_tx_record_delete_scoped(tx, kAgentRecordKind, "p-1/writer")));
      return {};
    }).value();
    // Any row written by the refused admission would still be here and raise a count.
    EXPECT_EQ(counts(), before) << c.message;
  }
}

TEST_F(Admission, RevisionInputsAndFilesAreChecked) {
  revision_.draft.name = "changed in place";
  put(kRevisionKind, "a1/2", revision_);
  EXPECT_EQ(refusal(), "the automation revision does not match its identity");
  revision_.draft.name = "Weekly report";
  put(kRevisionKind, "a1/2", revision_);

  definition_.revision = 2;
  revision_.draft.inputs.push_back(Input{"docs", Port::files, false});
  revision_.digest = revision_content_digest(revision_);
  put(kRevisionKind, "a1/2", revision_);
  request_.inputs["docs"] = FilesInput{{"art-missing"}};
  ManualStart start;
  start.automation = "a1";
  start.expected = 2;
  start.request = "r-7";
  start.inputs = request_.inputs;
  // Without the same inputs in the pending start, the admission would stop at check_manual and not
  // reach the files.
  put(kManualStartKind, "a1", start);
  EXPECT_EQ(refusal(), "an input file is unavailable in this project");
  // Now two things are wrong, the missing file and the undeclared input; the declaration is
  // checked first.
  request_.inputs["other"] = TextInput{""};
  start.inputs = request_.inputs;
  put(kManualStartKind, "a1", start);
  EXPECT_EQ(refusal(), "input other is not declared");
}

TEST_F(Admission, ActivationsAndTriggers) {
  // A schedule run by hand passes the enabled check, so this refusal comes from the definition
  // having no matching active revision yet.
  retrigger(ScheduleManualOrigin{"s1", "q-1"});
  EXPECT_EQ(refusal(), "the automation changed before admission");
  use_activation(ActivationPhase::revoked);
  EXPECT_EQ(refusal(), "the activation was revoked before admission");
  use_activation();
  EXPECT_EQ(refusal(), "the trigger does not match this automation");  // the draft starts by hand only
}

TEST_F(Admission, ScheduleOccurrences) {
  revision_.draft.trigger = ScheduleTrigger{};
  revision_.digest = revision_content_digest(revision_);
  put(kRevisionKind, "a1/2", revision_);
  use_activation();
  ScheduleRecord schedule;
  schedule.id = "s1";
  schedule.project = "p-1";
  schedule.target = "a1";
  schedule.next_ms = 1000;
  // At its maximum, to show that the count stays there and does not wrap to zero.
  schedule.runs = std::numeric_limits<std::uint32_t>::max();
  put(kScheduleKind, "s1", schedule);
  definition_.schedule = "s1";
  put(kDefinitionKind, "a1", definition_);

  retrigger(ScheduleOrigin{"s1", 1000});
  EXPECT_EQ(refusal(), "scheduled admission requires the timer occurrence");
  request_.timer_ms = 999;  // the slot lies after the timer
  EXPECT_EQ(refusal(), "the scheduled target or occurrence changed before admission");
  request_.timer_ms = 1500;
  const auto admitted = admit();
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(admitted->schedule);
  EXPECT_EQ(admitted->schedule->runs, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(admitted->schedule->version, 1u);
  EXPECT_EQ(admitted->schedule->next_ms, 1500u + 60000);
  EXPECT_EQ(admitted->schedule->last_task, request_.execution_id);

  // The same slot is consumed; the next one finds the first run still open.
  retrigger(ScheduleOrigin{"s1", 61500});
  // 61500 is the slot the stub gave, 1500 + 60000, so the occurrence matches and the open run is
  // what refuses.
  request_.timer_ms = 61500;
  EXPECT_EQ(refusal(), "the earlier scheduled execution is still open");

  // A run-now leaves a receipt and keeps the next slot.
  retrigger(ScheduleManualOrigin{"s1", "q-1"});
  EXPECT_EQ(refusal(), "the earlier execution is still open");
  // Starts from the admitted record, as writing the older local one would undo the moved slot and
  // the version.
  schedule = *admitted->schedule;
  schedule.overlap = true;
  put(kScheduleKind, "s1", schedule);
  // One run is open and overlap is set, so a second gets in. The timer value left in the request
  // is not used for it.
  const auto run_now = admit();
  ASSERT_TRUE(run_now) << run_now.error().message;
  EXPECT_EQ(run_now->schedule->next_ms, 61500u);
  EXPECT_EQ(run_now->schedule->last_ms, kAdmissionNow);
  const auto receipt = store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) {
    return stored_record<ScheduleRunReceipt>(tx, kScheduleRunReceiptKind, *request_inputs_digest("p-1", "s1", "q-1"));
  });
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->execution, request_.execution_id);

  schedule = *run_now->schedule;
  // The two open runs refuse before the version is looked at, so its maximum does not show in the
  // sentence.
  schedule.version = std::numeric_limits<std::uint64_t>::max();
  put(kScheduleKind, "s1", schedule);
  retrigger(ScheduleManualOrigin{"s1", "q-2"});
  EXPECT_EQ(refusal(), "the earlier execution is still open");  // two runs open now
}

TEST_F(Admission, WebhookLimitsGiveTheirUsesBack) {
  revision_.draft.trigger = WebhookTrigger{};
  revision_.digest = revision_content_digest(revision_);
  put(kRevisionKind, "a1/2", revision_);
  WebhookEndpoint endpoint;
  endpoint.id = "wh-1";
  endpoint.project = "p-1";
  endpoint.automation = "a1";
  endpoint.account = "acct";
  endpoint.enabled = true;
  endpoint.active_since_ms = 100;
  endpoint.active = WebhookConnection{"hc-1", "http://h/webhooks/v1/wh-1", 5, WebhookAvailability::verified, 90};
  endpoint.draft = *endpoint.active;
  put(kWebhookKind, "wh-1", endpoint);
  // Must equal the endpoint's active connection field by field, including the hourly limit of 5,
  // or the comparison in admit_webhook refuses.
  request_.prepared.value.webhook = WebhookSnapshot{"wh-1", "hc-1", "acct", "http://h/webhooks/v1/wh-1", 5};
  use_activation();
  retrigger(WebhookOrigin{"wh-1", "webhook", "acct", "e-1"});

  request_.verified_connection = VerifiedConnection{"hc-1", 100};  // verified at the very start: refused
  EXPECT_EQ(refusal(), "the verified webhook connection changed before admission");
  EXPECT_EQ(limit_met(), std::nullopt);
  request_.verified_connection->verified_ms = 101;

  // The shared hourly limit is used up: the endpoint's use taken first is
  // given back with the rollback.
  const std::uint64_t window = kAdmissionNow - kAdmissionNow % 3600000;
  // Uses up the shared window, 7200000 for this clock, with the same key and start as the
  // admission; another start would fill a different window.
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    for (int i = 0; i < 1000; ++i) QIV_TRY(orch_store(store::store_tx_quota_take(tx, "webhook:all", window, 1000)));
    return {};
  }));
  // Taken after the shared window is full. If the endpoint's own use survived a refusal, both the
  // number of windows and the list of used amounts would change.
  const auto before = counts();
  EXPECT_EQ(refusal(), "the webhook admission limit was reached");
  EXPECT_EQ(limit_met(), "1000");
  EXPECT_EQ(counts(), before);
}

}  // namespace
}  // namespace qiv::orchestrate
