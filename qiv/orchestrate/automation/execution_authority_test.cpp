/*
 * Pins the exact texts, limits and refusal order behind running automations. The first tests work
 * on plain values: ids and digests, record forms, and the inputs of a start by hand. The rest
 * share a fixture that opens a store in a temporary directory and holds one valid run with a
 * matching claim. These tests change the run or its neighbours, save them, and read the outcome as
 * a message, where an empty string means success. State carries over from one expectation to the
 * next within a test, so the order of its statements matters.
 */
#include "qiv/orchestrate/automation/execution_authority.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/automation/effect_test_support.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/automation/start_checks.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::b3sum_of;
using testing::json;
using testing::parse_and_read;

// The required `topic`, the optional `docs` and the single step `s1` are relied on by name further
// down, in the input cases and in the fixture's run.
Draft one_step_draft() {
  return parse_and_read<Draft>(R"({"name":"Weekly","trigger":{"kind":"manual"},
      "inputs":[{"name":"topic","port":"text","required":true},{"name":"docs","port":"files"}],
      "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go"}}]})");
}

// ---- Ids and digests ----

TEST(ExecutionIds, EqualB3sumOverTheirTexts) {
  const RunOrigin manual = ManualOrigin{"r-7"};
  // The expected texts are written out by hand, so a change in key order, spacing or prefix shows
  // up here. Such a change would give existing records different ids.
  EXPECT_EQ(execution_id_digest("p", "a1", manual), "ar-" + b3sum_of(R"(["p","a1",{"kind":"manual","request":"r-7"}])"));
  // The inputs are given as b, a but digested as a, b, because the map sorts its keys; the order
  // in which inputs were entered does not affect the digest.
  std::map<std::string, InputValue> inputs{{"b", TextInput{"x"}}, {"a", FilesInput{{"f"}}}};
  EXPECT_EQ(execution_input_digest("a1", 3, manual, inputs),
            "v1:" + b3sum_of(R"(["a1",3,{"kind":"manual","request":"r-7"},)"
                             R"({"a":{"kind":"files","ids":["f"]},"b":{"kind":"text","value":"x"}}])"));
  // The revision number counts only for starts by hand.
  EXPECT_EQ(execution_input_digest("a1", 3, ScheduleOrigin{"s", 5}, {}),
            "v1:" + b3sum_of(R"(["a1",null,{"kind":"schedule","schedule":"s","slot_ms":5},{}])"));
  // The quote inside the second part must be escaped as JSON before hashing, so a part cannot run
  // into its neighbour.
  EXPECT_EQ(*request_inputs_digest("p", "s\"1", "r"), "sr-" + b3sum_of(R"(["p","s\"1","r"])"));
  // A request made of blanks alone is refused instead of being hashed.
  EXPECT_EQ(request_inputs_digest("p", "s1", " ").error().message, "an execution needs a bounded trigger identity");

  const auto child = child_task_id("ar-1", "inv-1");
  EXPECT_EQ(child, "t-" + b3sum_of("ar-1/inv-1"));
  // The submission id is hashed from the whole child id, its `t-` prefix included.
  EXPECT_EQ(child_submission_id(child), "wr-" + b3sum_of(child));
  EXPECT_EQ(effect_record_id("ar-1", "inv-1"), "ae-" + b3sum_of("ar-1/inv-1"));
  // An absent third part is hashed as null and keeps its place, so the array has four elements
  // either way.
  EXPECT_EQ(delegation_request_digest("ar-1", "s1", std::nullopt, json(R"({"to":"b","objective":"o"})")),
            b3sum_of(R"(["ar-1","s1",null,{"to":"b","objective":"o"}])"));
  // The risk tier is part of the digest, so the same action and input under another tier would not
  // match a reserved effect.
  auto call = Invocation::make("agents.delegate", RiskTier::mutate, json(R"({"to":"b"})"));
  EXPECT_EQ(invocation_effect_digest(call), b3sum_of(R"(["agents.delegate",{"to":"b"},"mutate"])"));
}

TEST(ExecutionRecords, EffectAndReservationForms) {
  // The fields arrive in a different order and leave in the record's own, which keeps the written
  // text stable.
  EXPECT_EQ(rec::write_text(parse_and_read<QuotaReservation>(R"({"window_ms":3600000,"key":"automation:all-calls","start":0})")),
            R"({"key":"automation:all-calls","start":0,"window_ms":3600000})");
  EXPECT_EQ(testing::parse_and_read_error<QuotaReservation>(R"({"key":"k","window_ms":1})"), "missing field `start`");
  // Two things change on the way through: the risk `device_read` is written back as `observe`, and
  // the unknown field `note` is dropped.
  const auto effect = R"({"run":"r","invocation":"i","project":"p","action":"a","digest":"d","risk":"device_read",)"
                      R"("phase":"abandoned","at_ms":0,"quotas":[],"note":1})";
  EXPECT_EQ(rec::write_text(parse_and_read<Effect>(effect)),
            R"({"run":"r","invocation":"i","project":"p","action":"a","digest":"d","risk":"observe",)"
            R"("phase":"abandoned","at_ms":0,"quotas":[]})");
  // Phase names are case sensitive, so `Confirmed` is not taken for `confirmed`.
  EXPECT_EQ(testing::parse_and_read_error<Effect>(R"({"run":"r","invocation":"i","project":"p","action":"a",)"
                                                  R"("digest":"d","risk":"read","phase":"Confirmed","at_ms":0,"quotas":[]})"),
            "unknown variant `Confirmed`, expected one of `prepared`, `running`, `confirmed`, `uncertain`, `abandoned`");
  // The first record is good and the second has just `run`. The whole list fails with the second
  // one's error, naming the first field it lacks.
  const auto bad = effects_from_values({json(effect), json(R"({"run":"r"})")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `invocation`");
}

TEST(ExecutionRecords, NewTaskRecords) {
  TaskSpec spec;
  spec.objective = "o";
  // Zero attempts would leave a task that could never run, so the record is expected to hold 1
  // instead.
  spec.max_attempts = 0;
  auto task = TaskRecord::make("t-1", "p", "writer", spec, std::nullopt, Budget{}, {}, 7);
  EXPECT_EQ(task.state, TaskState::queued);
  EXPECT_EQ(task.max_attempts, 1u);
  EXPECT_EQ(task.created_ms, 7u);
  EXPECT_FALSE(task.usage.measured);
  EXPECT_TRUE(std::holds_alternative<ExternalOrigin>(task.origin));
  // Written and read back, the task is the same record.
  auto again = TaskRecord::read_json(task.write_json());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(print_json(again->write_json()), print_json(task.write_json()));
  // A task that names a predecessor starts as pending rather than queued, and an attempt count of
  // 3 is kept as given.
  spec.after = {"t-0"};
  spec.max_attempts = 3;
  task = TaskRecord::make("t-2", "p", "writer", spec, Origin{AgentOrigin{"a", "t-0"}}, Budget{}, {}, 7);
  EXPECT_EQ(task.state, TaskState::pending);
  EXPECT_EQ(task.max_attempts, 3u);
}

// ---- Inputs of a start by hand ----

TEST(StartChecks, InputsAgainstTheRevision) {
  Revision revision;
  revision.draft = one_step_draft();
  // One byte over the limit: 64000 bytes pass in the table below and 64001 do not.
  const std::string too_many_bytes(64001, 'x');
  // Each repetition adds one three-byte UTF-8 character, so 86 of them make 258 bytes. The table
  // cuts this to 126 bytes, which is 42 whole characters; a cut off a multiple of three would
  // leave a broken one.
  std::string eighty_six;
  for (int i = 0; i < 86; ++i) eighty_six += "\xe2\x82\xac";
  using Inputs = std::map<std::string, InputValue>;
  // Each case pairs inputs with the expected message, empty when they are accepted. The file cases
  // sit on both sides of the limits: 128 bytes pass and 129 fail, 32 references pass and 33 fail.
  // Blank references and those holding a control character fail too.
  std::vector<std::pair<Inputs, std::string>> cases = {
      {{{"topic", TextInput{"x"}}}, ""},
      {{{"topic", TextInput{std::string(64000, 'x')}}}, ""},
      {{{"topic", TextInput{too_many_bytes}}}, "a text input is too long"},
      {{}, "input topic is required"},
      {{{"topic", FilesInput{}}}, "input topic has another type"},
      {{{"topic", TextInput{"x"}}, {"other", TextInput{"y"}}}, "input other is not declared"},
      // The missing required input is reported before the undeclared one.
      {{{"zz", TextInput{"y"}}}, "input topic is required"},
      {{{"topic", TextInput{"x"}}, {"docs", FilesInput{{std::string(128, 'a')}}}}, ""},
      {{{"topic", TextInput{"x"}}, {"docs", FilesInput{{std::string(129, 'a')}}}},
       "file inputs need bounded artifact references"},
      {{{"topic", TextInput{"x"}}, {"docs", FilesInput{{"   "}}}}, "file inputs need bounded artifact references"},
      {{{"topic", TextInput{"x"}}, {"docs", FilesInput{{"a\xc2\x85"}}}}, "file inputs need bounded artifact references"},
      {{{"topic", TextInput{"x"}}, {"docs", FilesInput{std::vector<std::string>(33, "a")}}},
       "file inputs need bounded artifact references"},
      {{{"topic", TextInput{std::string(64000, 'x')}}, {"docs", FilesInput{std::vector<std::string>(32, eighty_six.substr(0, 126))}}},
       ""},
  };
  // None of these 33 names is declared and `topic` is missing, yet the count is what gets
  // reported, so it is checked before the names.
  Inputs many;
  for (int i = 0; i < 33; ++i) many["i" + std::to_string(i)] = TextInput{"x"};
  cases.push_back({many, "too many automation inputs"});
  for (const auto& [inputs, message] : cases) {
    // The message is trimmed to 80 characters because some cases carry 64000 bytes of text.
    const auto checked = automation_inputs_check(revision, inputs);
    EXPECT_EQ(checked ? std::string() : checked.error().message, message) << rec::write_text(inputs).substr(0, 80);
  }
  Revision bare;
  bare.draft = one_step_draft();
  bare.draft.inputs.clear();
  EXPECT_TRUE(automation_inputs_check(bare, {}));
  // Both names are undeclared; `a` is reported although `b` is written first, since the map is
  // walked in key order.
  EXPECT_EQ(automation_inputs_check(bare, {{"b", TextInput{}}, {"a", TextInput{}}}).error().message,
            "input a is not declared");
}

// ---- Authority of a running execution, on a real store ----

class ExecutionStore : public ::testing::Test {
 protected:
  // Builds a run that passes the authority check as it stands, so that each test can break one
  // thing at a time.
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    run_.id = "ar-1";
    run_.project = "p-1";
    run_.automation = "a1";
    run_.revision.automation = "a1";
    run_.revision.number = 2;
    run_.revision.draft = one_step_draft();
    // Must follow the draft, because the authority check computes the digest again from the
    // content and compares.
    run_.revision.digest = revision_content_digest(run_.revision);
    run_.origin = ManualOrigin{"r"};
    run_.phase = RunPhase::running;
    // The token has to equal the one in `claim_`, or the authority check refuses the run.
    run_.owner = RunOwner{"tok", 1, std::nullopt};
    StepExecution step;
    step.id = "s1";
    step.scope = "p-1-s1";
    step.conversation = "c";
    step.phase = StepPhase::running;
    run_.steps.push_back(step);
    AgentSpec writer;
    writer.name = "writer";
    run_.agents["writer"] = writer;
    // The step works in an execution project of the run's project.
    Project step_project = Project::make("Write", "");
    // The same text as the step's scope, since a step's actions are recorded under its execution
    // project.
    step_project.id = "p-1-s1";
    step_project.parent = "p-1";
    ASSERT_TRUE(store::store_project_put(*store_, step_project));
  }
  template <typename T>
  std::expected<T, OrchError> in_txn(const std::function<std::expected<T, OrchError>(store::StoreTxn&)>& body) {
    return store::store_guarded_txn(*store_, "p-1", body);
  }
  // Writes the run under its id again, replacing the earlier copy. Changing `run_` alone has no
  // effect on a check that reads the store. A failed ASSERT here leaves just this helper, not the
  // calling test.
  void put_run() {
    ASSERT_TRUE(in_txn<void>([&](store::StoreTxn& tx) { return store_record(tx, kRunKind, run_.id, run_, false); }));
  }
  // Saves `run_` before checking, so a test can edit the member and ask for the message straight
  // away.
  std::string check_message() {
    put_run();
    const auto checked =
        in_txn<orchestrate::Run>([&](store::StoreTxn& tx) { return automation_run_authority_check(tx, claim_); });
    return checked ? std::string() : checked.error().message;
  }
  // Mirrors the run: the agents are copied, and selections and descriptors stay empty on both
  // sides. The digest comes last because it is computed from the fields set before it.
  Activation active_grant() {
    Activation activation;
    activation.id = "ag-1";
    activation.automation = "a1";
    activation.revision = 2;
    activation.agents = run_.agents;
    activation.phase = ActivationPhase::active;
    activation.digest = activation_grant_digest(activation, run_.revision.digest);
    return activation;
  }
  void put_activation(const Activation& activation) {
    ASSERT_TRUE(in_txn<void>([&](store::StoreTxn& tx) {
      return store_record(tx, kActivationKind, activation.id, PreparedActivation{activation, {}}, false);
    }));
  }
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the fixture lets go of the store before the directory goes.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
  // The qualified name is needed because inside a fixture plain `Run` finds a member function of
  // testing::Test.
  orchestrate::Run run_;
  ExecutionClaim claim_{"p-1", "ar-1", "tok"};
};

// Walks the checks in the order the code makes them. Each block repairs what it broke, otherwise
// an earlier refusal would hide the later ones.
TEST_F(ExecutionStore, AuthorityRefusalsInOrder) {
  EXPECT_EQ(check_message(), "");
  const auto refused = "this execution no longer admits actions";
  for (const auto phase : {RunPhase::completed, RunPhase::failed, RunPhase::cancelled, RunPhase::interrupted,
                           RunPhase::pending}) {
    run_.phase = phase;
    EXPECT_EQ(check_message(), refused) << rec::write_text(phase);
  }
  run_.phase = RunPhase::waiting_approval;
  EXPECT_EQ(check_message(), "");
  run_.cancel_requested = true;
  EXPECT_EQ(check_message(), refused);
  run_.cancel_requested = false;
  run_.owner->token = "other";
  EXPECT_EQ(check_message(), refused);
  // Covers the run without an owner, where reading the token would be an error if the owner were
  // not tested first.
  run_.owner.reset();
  EXPECT_EQ(check_message(), refused);
  run_.owner = RunOwner{"tok", 1, std::nullopt};

  // A frozen draft changed in place is refused before the activation is read.
  run_.activation = "ag-missing";
  // Two faults stand at once, the changed draft and the missing activation, and the message shows
  // which check comes first.
  run_.revision.draft.name = "changed";
  EXPECT_EQ(check_message(), "the frozen revision changed");
  run_.revision.draft = one_step_draft();
  EXPECT_EQ(check_message(), "the activation grant is unavailable");

  Activation grant = active_grant();
  run_.activation = grant.id;
  put_activation(grant);
  EXPECT_EQ(check_message(), "");
  for (const auto phase : {ActivationPhase::prepared, ActivationPhase::revoked}) {
    // Only the phase differs; the refusal comes before the digests are compared, so the digest
    // need not be renewed.
    Activation changed = grant;
    changed.phase = phase;
    put_activation(changed);
    EXPECT_EQ(check_message(), "this execution's grant was revoked");
  }
  Activation other_revision = grant;
  other_revision.revision = 3;
  put_activation(other_revision);
  EXPECT_EQ(check_message(), "this execution's grant was revoked");

  // The altered activations were saved under the same id, so the good one has to be put back
  // first.
  put_activation(grant);
  AgentSpec extra;
  extra.name = "extra";
  // Added to the run but not to the activation, whose digest therefore still holds; the comparison
  // of the two grants is what refuses.
  run_.agents["extra"] = extra;
  EXPECT_EQ(check_message(), "the execution no longer matches its frozen grant");
  run_.agents.erase("extra");

  Activation hooked = grant;
  hooked.webhook = WebhookSnapshot{"wh-1", "hc-1", "acct", "u", 60};
  // Renewed after the webhook is set, so that the final check with a matching origin gets past the
  // digest comparison.
  hooked.digest = activation_grant_digest(hooked, run_.revision.digest);
  put_activation(hooked);
  // The run still has its manual origin, so there is no webhook origin to compare at all.
  EXPECT_EQ(check_message(), "the execution does not match its webhook authority");
  // Endpoint and account are right here and the source alone is wrong, which is enough for a
  // refusal.
  run_.origin = WebhookOrigin{"wh-1", "other", "acct", "e"};
  EXPECT_EQ(check_message(), "the execution does not match its webhook authority");
  run_.origin = WebhookOrigin{"wh-1", "webhook", "acct", "e"};
  EXPECT_EQ(check_message(), "");

  const auto missing = in_txn<orchestrate::Run>([&](store::StoreTxn& tx) {
    return automation_run_authority_check(tx, ExecutionClaim{"p-1", "ar-2", "tok"});
  });
  EXPECT_EQ(missing.error().message, "the execution is unavailable");
}

TEST_F(ExecutionStore, RunningStepCheck) {
  const auto check = [&](std::string_view scope) {
    // The run is passed directly, so edits to `run_` count without being saved; the tasks do come
    // from the store.
    const auto r = in_txn<void>([&](store::StoreTxn& tx) { return task_record_load_for_step(tx, claim_, run_, scope); });
    return r ? std::string() : r.error().message;
  };
  const std::string gone = "this action belongs to a step that is no longer running";
  EXPECT_EQ(check("p-1-s1"), "");
  EXPECT_EQ(check("elsewhere"), gone);
  run_.steps[0].receipt = "t-1";
  EXPECT_EQ(check("p-1-s1"), gone);  // the step runs a task: only that task's scope counts

  // All tasks share one scope and one run, leaving state, owner and step as the things that
  // decide.
  const auto put_task = [&](std::string id, TaskState state, std::string owner_token, std::string step) {
    TaskSpec spec;
    spec.objective = "o";
    auto task = TaskRecord::make(id, "p-1", "writer", spec, std::nullopt, Budget{}, {}, 0);
    task.state = state;
    task.run = "ar-1";
    task.execution_step = step;
    task.execution_scope = "scope-t";
    task.execution_owner = owner_token;
    ASSERT_TRUE(in_txn<void>([&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
      if (auto r = store::store_tx_record_upsert(tx, kTaskRecordKind, id, task.write_json()); !r)
        return std::unexpected(orch_store_error(r.error()));
      return {};
    }));
  };
  // Right owner and right step, but finished, so it no longer speaks for the scope.
  put_task("t-1", TaskState::done, "tok", "s1");
  EXPECT_EQ(check("scope-t"), gone);
  // Each of these two is wrong in a single field, the owner in one and the step in the other.
  put_task("t-2", TaskState::running, "other", "s1");
  put_task("t-3", TaskState::running, "tok", "s9");
  EXPECT_EQ(check("scope-t"), gone);
  // A waiting task counts as unfinished. The three rejected tasks are still stored, so this also
  // shows that the search goes on past them.
  put_task("t-4", TaskState::waiting, "tok", "s1");
  EXPECT_EQ(check("scope-t"), "");
  // A step waiting for an approval is not running, even though a run in that phase passes the
  // authority check.
  run_.steps[0].phase = StepPhase::waiting_approval;
  EXPECT_EQ(check("p-1-s1"), gone);
}

class Grant : public FrozenGrant {
 public:
  std::expected<runtime::ActionDescriptor, OrchError> descriptor(const ExecutionClaim&, const Run& run,
                                                                std::string_view action) override {
    const auto found = run.descriptors.find(std::string(action));
    if (found == run.descriptors.end()) return std::unexpected(orch_refusal("the action has no frozen descriptor"));
    return found->second;
  }
  std::expected<void, OrchError> check(const ExecutionClaim&, const Run&, std::string_view, const Json& input,
                                       const runtime::ActionDescriptor&) override {
    if (input.value("to", "") != "writer")
      return std::unexpected(orch_refusal("the delegation target was not approved for this execution"));
    return {};
  }
};

TEST_F(ExecutionStore, DelegationAdmission) {
  const Json input = json(R"({"to":"writer","objective":"o"})");
  auto call = Invocation::make("agents.delegate", RiskTier::mutate, input);
  call.status = InvocationStatus::running;
  // Stored under the step's project, the same one the admission is asked about below.
  ASSERT_TRUE(store::store_invocation_put(*store_, "p-1-s1", call));
  Grant grant;
  const auto admit = [&](const Json& given) {
    // Descriptors are added to `run_` between calls, and the admission reads the run from the
    // store, so it is saved each time.
    put_run();
    const auto r = in_txn<orchestrate::Run>([&](store::StoreTxn& tx) {
      return automation_delegation_admit(tx, claim_, grant, "p-1-s1", call.id, given);
    });
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(admit(input), "the delegation has no execution reservation");

  const Effect effect = testing::running_effect(run_.id, call, "p-1-s1");
  ASSERT_TRUE(in_txn<void>([&](store::StoreTxn& tx) {
    return store_record(tx, kEffectKind, effect_record_id(run_.id, call.id), effect, false);
  }));
  // The effect now matches the invocation, so the refusal moves on to the grant, which finds no
  // descriptor yet.
  EXPECT_EQ(admit(input), "the action has no frozen descriptor");
  run_.descriptors["agents.delegate"] =
      runtime::ActionDescriptor::make("agents.delegate", "Delegate", RiskTier::mutate);
  EXPECT_EQ(admit(input), "");
  // The target is unchanged, so the grant would accept it; the differing objective is caught
  // earlier, against the stored invocation.
  EXPECT_EQ(admit(json(R"({"to":"writer","objective":"other"})")), "the delegation does not match its running invocation");

  // The effect is still marked running, so the finished invocation alone causes the refusal.
  call.status = InvocationStatus::ok;
  ASSERT_TRUE(store::store_invocation_put(*store_, "p-1-s1", call));
  EXPECT_EQ(admit(input), "the delegation does not match its running invocation");
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

TEST_F(ExecutionStore, WebhookAvailabilityAndSummaries) {
  WebhookEndpoint endpoint;
  endpoint.id = "wh-1";
  endpoint.project = "p-1";
  endpoint.enabled = true;
  endpoint.active = WebhookConnection{"hc-1", "u", 60, WebhookAvailability::verified, 1};
  ASSERT_TRUE(in_txn<void>([&](store::StoreTxn& tx) { return store_record(tx, kWebhookKind, "wh-1", endpoint, false); }));
  Definition definition;
  definition.id = "a1";
  definition.project = "p-1";
  definition.revision = 2;
  definition.webhook = "wh-1";
  // Captures the definition by reference, so enabling it below changes the next answer.
  const auto availability = [&] {
    return in_txn<std::optional<WebhookAvailability>>(
        [&](store::StoreTxn& tx) { return automation_webhook_availability(tx, definition); });
  };
  EXPECT_EQ(*availability(), std::nullopt);  // switched off: no availability whatever the endpoint says
  definition.enabled = true;
  EXPECT_EQ(*availability(), WebhookAvailability::verified);

  const auto summary = [&] {
    return in_txn<AutomationSummary>([&](store::StoreTxn& tx) { return automation_summary_read(tx, definition); });
  };
  EXPECT_EQ(summary().error().message, "the automation revision is unavailable");
  ASSERT_TRUE(in_txn<void>([&](store::StoreTxn& tx) {
    // The key is the automation's id, a slash and the revision number, here 2 as in the
    // definition.
    return store_record(tx, kRevisionKind, "a1/2", run_.revision, false);
  }));
  const auto read = summary();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->current.number, 2u);
  // With nothing but the revision and the endpoint stored, these three parts stay empty and the
  // summary still succeeds.
  EXPECT_FALSE(read->active || read->receipt || read->pending);
  EXPECT_EQ(read->webhook, WebhookAvailability::verified);
}

}  // namespace
}  // namespace qiv::orchestrate
