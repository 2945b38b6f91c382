/*
 * Runs prepare, activate, pause and revoke against the fixture's store, then reads the stored
 * records back to see what changed. The fixture carries the automation's id and its expected
 * revision from one save to the next, so a test saves first, then prepares, then activates with
 * the id and digest that preparing gave. Records are also written straight into the store to play
 * another writer or to reach states the calls would refuse. Refusals are compared by message,
 * mostly with a look at what stayed unwritten. The last test needs no fixture: it gives the
 * webhook lookup a reader of its own and counts the reads.
 */
#include "qiv/orchestrate/automation/activations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/automation/triggers.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::agent_of;


// The three trigger kinds; draft_text pastes one of them unquoted into the draft, so each must be
// a whole JSON object.
constexpr std::string_view kManual = R"({"kind":"manual"})";
constexpr std::string_view kHourly = R"({"kind":"schedule","when":{"every_minutes":60}})";
constexpr std::string_view kWebhook = R"({"kind":"webhook"})";

// The draft has one agent step, aimed at the `writer` that SetUp adds. Doubled braces are fmt's
// escape for literal ones; the two single pairs take the trigger and the inputs.
std::string draft_text(std::string_view trigger, std::string_view inputs = "[]") {
  return fmt::format(
      R"({{"name":"Daily report","trigger":{},"inputs":{},
      "steps":[{{"id":"s1","name":"Write","action":{{"kind":"agent","target":{{"kind":"agent","name":"writer"}},"prompt":"go","inputs":[]}}}}],
      "authority":{{"actions":[],"max_calls":10,"max_mutations":1}}}})",
      trigger, inputs);
}

// Turns a result into one comparable string, so a failed comparison prints the refusal itself. A
// success gives "ok" whatever its value.
template <typename T>
std::string answer(const std::expected<T, OrchError>& result) {
  return result ? "ok" : result.error().message;
}

class Activations : public testing::OrchFixture {
 protected:
  // The services are built from the open orchestrator, so they come last. The writer is added
  // before a test can prepare, because the draft's step names it.
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    auto c = config();
    c.models = models_;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
    auto writer = agent_of("writer");
    writer.spec.model = "mock:writer";
    writer.spec.instructions = "write plainly";
    add_agent(*orch_, writer);
    services_ = orchestrator_authority_services(*orch_);
  }

  // Saves a new revision of the automation (the first save makes it).
  std::uint64_t save(std::string_view trigger, std::string_view inputs = "[]") {
    // The counter gives each save its own request id, so two saves of the same text are still two
    // requests.
    SaveRequest request{"save-" + std::to_string(++saves_), std::nullopt, std::nullopt,
                        testing::parse_and_read<Draft>(draft_text(trigger, inputs))};
    // The first save names no automation and no expected revision. Later ones name both, so they
    // add a revision to the same automation: three calls give revisions 1, 2 and 3.
    if (!automation_.empty()) {
      request.automation = automation_;
      request.expected = revision_;
    }
    auto saved = save_automation(*orch_, std::move(request));
    EXPECT_TRUE(saved) << saved.error().message;
    automation_ = saved->automation;
    return revision_ = saved->revision;
  }

  // Passes revision_ as the revision the person reviewed, so a test makes a stale request by
  // setting that field back by hand.
  std::expected<PreparedActivation, OrchError> prepare(const AfterAuthority& meanwhile = {}) {
    return prepare_automation(*orch_, services_, automation_, revision_, meanwhile);
  }

  // A failed read and an absent record both give none. A record that is there but does not read as
  // T throws from value() and fails the test.
  template <typename T>
  std::optional<T> get(std::string_view kind, std::string_view id) {
    auto value = store::store_record_get(*store_, kind, id);
    if (!value || !*value) return std::nullopt;
    return read_record_as<T>(**value).value();
  }

  // Writes past the orchestrator, so its in-memory schedule table does not learn of the change. A
  // failed ASSERT here leaves only this helper; the test goes on.
  template <typename T>
  void put(std::string_view kind, std::string_view id, const T& record) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kind, id, record, false);
    }));
  }

  // Reads the store afresh at each call. It dereferences without a check, so a save must have come
  // first.
  Definition definition() { return *get<Definition>(kDefinitionKind, automation_); }
  std::size_t count(std::string_view kind) { return store::store_record_list(*store_, kind).value().size(); }

  // Edits the stored agent rather than a new one, so fields set by earlier edits carry over into
  // later cases.
  void change_writer(const std::function<void(AgentRecord&)>& edit) {
    auto writer = *stored_agent("p1", "writer");
    edit(writer);
    add_agent(*orch_, writer);
  }

  // A webhook endpoint for the automation whose draft connection was
  // verified at `verified_ms`.
  WebhookEndpoint connect(std::optional<std::uint64_t> verified_ms,
                          WebhookAvailability availability = WebhookAvailability::verified) {
    WebhookEndpoint endpoint;
    // The id is derived from the project and the automation, so connecting again replaces the same
    // endpoint instead of adding a second.
    endpoint.id = webhook_endpoint_id("p1", automation_);
    endpoint.project = "p1";
    endpoint.automation = automation_;
    endpoint.account = endpoint.id;
    endpoint.draft = {"hc-1", "https://example.test/hook", 10, availability, verified_ms};
    endpoint.created_ms = endpoint.updated_ms = clock_.now->load();
    put(kWebhookKind, endpoint.id, endpoint);
    // The automation finds its endpoint through the definition, so both records are written.
    auto d = definition();
    d.webhook = endpoint.id;
    put(kDefinitionKind, automation_, d);
    return endpoint;
  }

  // Draining empties the feed, so each call counts only the events since the call before it.
  // Events of other automations are skipped.
  std::size_t automation_events(OrchEventFeed& feed) {
    std::size_t n = 0;
    for (const auto& event : testing::drain(feed)) {
      if (const auto* changed = std::get_if<ev::Automation>(&event.kind)) n += changed->automation == automation_;
    }
    return n;
  }

  // Shared with the orchestrator's config, so that a test can read the lanes its leases left
  // behind.
  std::shared_ptr<testing::ClientModels> models_ = std::make_shared<testing::ClientModels>();
  std::shared_ptr<Orchestrator> orch_;
  AuthorityServices services_;
  // Empty until the first save, which is how save tells a new automation from a further revision.
  std::string automation_;
  // The revision that prepare and the next save expect. It follows the latest save unless a test
  // sets it.
  std::uint64_t revision_ = 0;
  int saves_ = 0;
};

TEST_F(Activations, PreparingRechecksWhatTheAuthorityReliedOn) {
  save(kManual);
  save(kManual);
  // Two saves made revision 2 current, so expecting 1 is refused before an activation is stored.
  revision_ = 1;
  EXPECT_EQ(answer(prepare()), "the automation changed; review its current revision");
  revision_ = 2;
  EXPECT_EQ(count(kActivationKind), 0u);

  // Another save between the authority and its transaction.
  EXPECT_EQ(answer(prepare([&] {
              // The save inside moves revision_ to 3; it is put back to 2, the revision this
              // prepare was asked for.
              const auto expected = revision_;
              save(kManual);
              revision_ = expected;
            })),
            "the automation changed while preparing its choices");
  // The save made in between did go through, so 3 is now the current revision and the agent cases
  // start from it.
  revision_ = 3;
  // The edit lands after the authority observed the writer, so the recheck in the transaction
  // finds other instructions than those frozen.
  EXPECT_EQ(answer(prepare([&] { change_writer([](AgentRecord& a) { a.spec.instructions = "write tersely"; }); })),
            "writer changed while preparing the automation");
  // The tersely written instructions are already stored when this prepare starts, so only the
  // termination in between can refuse it.
  EXPECT_EQ(answer(prepare([&] { change_writer([](AgentRecord& a) { a.state = AgentState::terminated; }); })),
            "writer changed while preparing the automation");
  EXPECT_EQ(count(kActivationKind), 0u);
  // Back to idle, so the successful case below starts from a writer that is not terminated.
  change_writer([](AgentRecord& a) { a.state = AgentState::idle; });

  // The agent's state is no part of what it was prepared with.
  auto prepared = prepare([&] { change_writer([](AgentRecord& a) { a.state = AgentState::running; }); });
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->value.phase, ActivationPhase::prepared);
  EXPECT_FALSE(prepared->value.webhook);
  // Read back from the store, to show that the digest handed to the person is the one that
  // activating will compare.
  const auto stored = get<PreparedActivation>(kActivationKind, prepared->value.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value.digest, prepared->value.digest);
  // Every preflight lease was given back.
  std::multiset<std::string> held;
  // Matches binds with releases by lease name. In "bind L1 x" the next space is at 7, so substr(5,
  // 2) takes "L1"; "release L1" then removes one such entry, and a lease not given back stays in
  // the set.
  for (const auto& lane : models_->lanes()) {
    if (lane.starts_with("bind ")) held.insert(lane.substr(5, lane.find(' ', 5) - 5));
    if (lane.starts_with("release ")) held.erase(held.find(lane.substr(8)));
  }
  EXPECT_TRUE(held.empty());
  // Without lanes the set would be empty too, so this shows that leasing did take place.
  EXPECT_FALSE(models_->lanes().empty());
}

// An hourly run has nobody to ask for the topic, so preparing refuses at once instead of leaving
// it to each run.
TEST_F(Activations, AScheduleWithRequiredInputsIsNotPrepared) {
  save(kHourly, R"([{"name":"topic","port":"text","required":true}])");
  EXPECT_EQ(answer(prepare()),
            "Schedules cannot supply required inputs. Use explicit step values or make these inputs optional.");
}

TEST_F(Activations, AWebhookIsPreparedOnlyWhenFreshlyVerified) {
  save(kWebhook);
  // No endpoint is linked yet, which gets its own message, apart from the one for a stale or
  // unfinished verification.
  EXPECT_EQ(answer(prepare()), "connect this webhook before activation");
  const std::uint64_t now = clock_.now->load();
  struct Case {
    std::optional<std::uint64_t> verified_ms;
    WebhookAvailability availability;
    bool passes;
  };
  // A verification holds for 300'000 ms, five minutes, with the limit included: one millisecond
  // more is refused. A time 5'000 ms ahead of the clock passes. Pending is refused however recent
  // its time, and so is a connection with no time.
  const Case cases[] = {
      {now - 300'000, WebhookAvailability::verified, true},  {now - 300'000, WebhookAvailability::local, true},
      {now + 5'000, WebhookAvailability::verified, true},    {now - 300'001, WebhookAvailability::verified, false},
      {now, WebhookAvailability::pending, false},            {std::nullopt, WebhookAvailability::verified, false},
  };
  for (const auto& c : cases) {
    const auto endpoint = connect(c.verified_ms, c.availability);
    // Passing cases leave their activations stored, so a refusal is compared with the count just
    // before it, not with zero.
    const auto before = count(kActivationKind);
    auto prepared = prepare();
    if (!c.passes) {
      EXPECT_EQ(answer(prepared), "verify this webhook connection before activation");
      EXPECT_EQ(count(kActivationKind), before);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_TRUE(prepared->value.webhook);
    EXPECT_TRUE(same_snapshot(*prepared->value.webhook, webhook_snapshot_of(endpoint)));
    // The digest covers the snapshot: it is not the one of the authority alone.
    Activation bare = prepared->value;
    // The same activation without its snapshot must give another digest; otherwise a connection
    // could change without the reviewed digest showing it.
    bare.webhook.reset();
    const auto digest = get<Revision>(kRevisionKind, revision_record_id(automation_, revision_))->digest;
    EXPECT_EQ(prepared->value.digest, activation_grant_digest(prepared->value, digest));
    EXPECT_NE(prepared->value.digest, activation_grant_digest(bare, digest));
  }
}

TEST_F(Activations, ActivateProvesNothingChangedSincePreparing) {
  save(kManual);
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto& x = prepared->value;
  // The activation exists and only the digest is wrong, so the refusal shows that knowing the id
  // is not enough.
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, x.id, "v2:other")),
            "the activation changed; review it again");
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, "ag-missing", x.digest)),
            "the automation execution is unavailable");

  // Subscribed once the refusals are over, so the first count covers the successful activation
  // alone.
  auto feed = orch_->events().subscribe();
  auto first = activate_automation(*orch_, automation_, x.id, x.digest);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->activation, x.id);
  EXPECT_EQ(first->active_revision, 1u);
  EXPECT_EQ(get<PreparedActivation>(kActivationKind, x.id)->value.phase, ActivationPhase::active);
  EXPECT_EQ(automation_events(feed), 1u);

  // Again: nothing is written, the event still comes.
  clock_.now->fetch_add(1000);
  auto second = activate_automation(*orch_, automation_, x.id, x.digest);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->updated_ms, first->updated_ms);
  EXPECT_EQ(definition().updated_ms, first->updated_ms);
  EXPECT_EQ(automation_events(feed), 1u);

  auto current = current_activation(*store_, "p1", automation_);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->id, x.id);

  // A paused automation is switched on again only while its agents are as
  // they were prepared.
  ASSERT_TRUE(pause_automation(*orch_, automation_));
  // Activating the same id again after a pause is no mere repeat: the agents are compared anew
  // with those prepared, and a terminated one is refused.
  change_writer([](AgentRecord& a) { a.state = AgentState::terminated; });
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, x.id, x.digest)),
            "an agent changed after the activation preview");
  // A deleted agent is refused by name, a different answer from that for an agent that changed.
  ASSERT_TRUE(store::store_record_delete(*store_, kAgentRecordKind, agent_record_id("p1", "writer")));
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, x.id, x.digest)), "no agent named `writer`");
  EXPECT_FALSE(definition().enabled);
  EXPECT_EQ(automation_events(feed), 1u);  // the pause's only

  // Revoking works on a paused automation too. It is final for this activation: the same id and
  // digest are refused afterwards.
  ASSERT_TRUE(revoke_activation(*orch_, x.id, x.digest));
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, x.id, x.digest)),
            "the activation changed; review it again");
}

// The id and the digest still match the stored activation; the newer revision alone makes it
// stale.
TEST_F(Activations, ANewerRevisionMakesAPreparedActivationStale) {
  save(kManual);
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  save(kManual);
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, prepared->value.id, prepared->value.digest)),
            "the activation changed; review it again");
}

TEST_F(Activations, AScheduleTriggerFiresThroughTheDispatcherUntilPaused) {
  save(kHourly);
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto& x = prepared->value;
  auto activated = activate_automation(*orch_, automation_, x.id, x.digest);
  ASSERT_TRUE(activated) << activated.error().message;
  ASSERT_TRUE(activated->schedule);
  auto schedule = get<ScheduleRecord>(kScheduleKind, *activated->schedule);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->target, automation_);
  EXPECT_FALSE(schedule->paused);
  ASSERT_TRUE(schedule->next_ms);
  EXPECT_EQ(schedule->target_since_ms, clock_.now->load());
  // The stored record and the orchestrator's table must agree, since activating changes the store
  // first and the table after it.
  EXPECT_EQ(orch_->schedules().get(schedule->id)->version, schedule->version);

  // The dispatcher's pass at that slot admits one run of the automation.
  auto services = schedule_dispatch_services();
  with_automation_admission(services);
  // The passes get their time as an argument, so the slot is tested to the millisecond: nothing
  // starts at slot - 1, one run starts at slot.
  const std::uint64_t slot = *schedule->next_ms;
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services, slot - 1).empty());
  const auto started = dispatch_due_schedules(*orch_, services, slot);
  ASSERT_EQ(started.size(), 1u);
  const auto run = get<qiv::orchestrate::Run>(kRunKind, started.front());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->automation, automation_);
  EXPECT_EQ(count(kRunKind), 1u);

  // Pause: no next time, a new version, the same schedule still named.
  const auto before = *get<ScheduleRecord>(kScheduleKind, schedule->id);
  auto paused = pause_automation(*orch_, automation_);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->enabled);
  auto held = *get<ScheduleRecord>(kScheduleKind, schedule->id);
  EXPECT_TRUE(held.paused);
  EXPECT_FALSE(held.next_ms);
  EXPECT_EQ(held.version, before.version + 1);
  EXPECT_TRUE(orch_->schedules().get(schedule->id)->paused);

  // Resumed by the same activation, its failure counters cleared.
  held.failures = 2;
  held.admission_failures = 1;
  held.admission_error = "it failed";
  held.admission_retry_ms = slot + 1;
  put(kScheduleKind, held.id, held);
  // 7'200'000 ms is two hours, twice the hourly interval. The next time must be worked out from
  // the new clock, since one kept from before the pause would already be past.
  clock_.now->fetch_add(7'200'000);
  ASSERT_TRUE(activate_automation(*orch_, automation_, x.id, x.digest));
  auto resumed = *get<ScheduleRecord>(kScheduleKind, schedule->id);
  EXPECT_FALSE(resumed.paused);
  EXPECT_EQ(resumed.failures, 0u);
  EXPECT_EQ(resumed.admission_failures, 0u);
  EXPECT_FALSE(resumed.admission_error);
  EXPECT_FALSE(resumed.admission_retry_ms);
  ASSERT_TRUE(resumed.next_ms);
  EXPECT_GT(*resumed.next_ms, clock_.now->load());
  EXPECT_EQ(resumed.target_since_ms, clock_.now->load());

  // A manual revision activated pauses the schedule, which stays named.
  save(kManual);
  auto manual = prepare();
  ASSERT_TRUE(manual) << manual.error().message;
  auto switched = activate_automation(*orch_, automation_, manual->value.id, manual->value.digest);
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ(switched->schedule, schedule->id);
  EXPECT_TRUE(get<ScheduleRecord>(kScheduleKind, schedule->id)->paused);
  EXPECT_FALSE(get<ScheduleRecord>(kScheduleKind, schedule->id)->next_ms);
}

TEST_F(Activations, BindingAScheduleIsRefusedWithNothingWritten) {
  // Required inputs refuse before the (missing) schedule is read.
  save(kHourly, R"([{"name":"topic","port":"text","required":true}])");
  auto revision = get<Revision>(kRevisionKind, revision_record_id(automation_, revision_));
  // prepare_automation refuses required inputs on a schedule, so the activation is built from its
  // two halves, the authority and the transaction, to reach the same rule in activating.
  auto prepared = prepare_authority(*orch_, services_, *revision);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
    return prepare_activation_txn(tx, *revision, revision_, *prepared, clock_.now->load());
  }));
  auto d = definition();
  // This id has no record behind it. The answer about inputs, not about a missing schedule, shows
  // which check comes first.
  d.schedule = "s-gone";
  put(kDefinitionKind, automation_, d);
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, prepared->value.id, prepared->value.digest)),
            "scheduled inputs must be supplied by explicit step bindings");

  // A schedule another automation owns.
  save(kHourly);
  When hourly;
  hourly.every_minutes = 60;
  auto owned = ScheduleRecord::create("p1", "", TaskSpec{}, hourly, clock_.now->load());
  // Preparing accepts a definition linked to a schedule with another target; activating is what
  // refuses it, and must leave that schedule's version alone.
  owned.target = "a-other";
  put(kScheduleKind, owned.id, owned);
  d = definition();
  d.schedule = owned.id;
  put(kDefinitionKind, automation_, d);
  auto other = prepare();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, other->value.id, other->value.digest)),
            "this schedule belongs to another automation");
  EXPECT_EQ(get<ScheduleRecord>(kScheduleKind, owned.id)->version, owned.version);
  EXPECT_FALSE(definition().enabled);

  // A timing with no occurrence after now.
  d = definition();
  // Unlinked, so that activating the one-time draft would have to create a schedule, which the
  // count below would show.
  d.schedule.reset();
  put(kDefinitionKind, automation_, d);
  // Preparing passes while the date is still ahead. The clock is then set to 18 November 2023, two
  // days after the only occurrence, and activating finds no next time.
  save(R"({"kind":"schedule","when":{"at":"09:00","date":"2023-11-16","tz":"UTC"}})");
  auto once = prepare();
  ASSERT_TRUE(once) << once.error().message;
  clock_.now->store(1'700'300'000'000);  // after that morning
  const auto schedules = count(kScheduleKind);
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, once->value.id, once->value.digest)),
            "the schedule has no future occurrence");
  EXPECT_EQ(count(kScheduleKind), schedules);
}

TEST_F(Activations, AWebhookTriggerIsPromotedAndRevoked) {
  save(kWebhook);
  auto endpoint = connect(clock_.now->load());
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto& x = prepared->value;

  // A connection changed after preparing.
  auto changed = endpoint;
  changed.draft.url = "https://example.test/other";
  put(kWebhookKind, endpoint.id, changed);
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, x.id, x.digest)),
            "the webhook connection changed before activation");
  // The endpoint is put back as it was, so the same activation matches again: the refusal did not
  // spoil it.
  put(kWebhookKind, endpoint.id, endpoint);

  auto activated = activate_automation(*orch_, automation_, x.id, x.digest);
  ASSERT_TRUE(activated) << activated.error().message;
  // Activating copies the draft connection into the active one and switches the endpoint on.
  auto promoted = *get<WebhookEndpoint>(kWebhookKind, endpoint.id);
  EXPECT_TRUE(promoted.enabled);
  ASSERT_TRUE(promoted.active);
  EXPECT_EQ(promoted.active->url, endpoint.draft.url);
  EXPECT_EQ(promoted.active_since_ms, clock_.now->load());

  // A wrong digest must not revoke, so the phase is read back as still active.
  EXPECT_EQ(answer(revoke_activation(*orch_, x.id, "v2:other")), "the grant changed; review it again");
  EXPECT_EQ(get<PreparedActivation>(kActivationKind, x.id)->value.phase, ActivationPhase::active);
  ASSERT_TRUE(revoke_activation(*orch_, x.id, x.digest));
  auto revoked = *get<WebhookEndpoint>(kWebhookKind, endpoint.id);
  // Revoking switches the endpoint off but keeps its active connection on record; the definition
  // goes off and the activation becomes revoked in the same call.
  EXPECT_FALSE(revoked.enabled);
  EXPECT_TRUE(revoked.active);
  EXPECT_FALSE(definition().enabled);
  EXPECT_EQ(get<PreparedActivation>(kActivationKind, x.id)->value.phase, ActivationPhase::revoked);
}

TEST_F(Activations, AWebhookActivationWithoutItsSnapshotIsRefused) {
  save(kWebhook);
  connect(clock_.now->load());
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  auto bare = *prepared;
  bare.value.webhook.reset();
  const auto digest = get<Revision>(kRevisionKind, revision_record_id(automation_, revision_))->digest;
  // The digest is worked out again for the stripped activation. With the old one the digest
  // comparison would refuse first and the check for a snapshot would not be reached.
  bare.value.digest = activation_grant_digest(bare.value, digest);
  put(kActivationKind, bare.value.id, bare);
  EXPECT_EQ(answer(activate_automation(*orch_, automation_, bare.value.id, bare.value.digest)),
            "the webhook connection is not verified");
}

TEST_F(Activations, TheCurrentActivationIsTheAutomationsOwn) {
  save(kManual);
  auto none = current_activation(*store_, "p1", automation_);
  ASSERT_TRUE(none) << none.error().message;
  // Success with an empty value: not being activated yet is no error, unlike the unknown
  // automation at the end.
  EXPECT_FALSE(*none);
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  // Stored under the id it was prepared with, so it replaces the real record. The definition then
  // points to a permission that names another automation.
  auto foreign = *prepared;
  foreign.value.automation = "a-other";
  put(kActivationKind, foreign.value.id, foreign);
  auto d = definition();
  d.activation = foreign.value.id;
  put(kDefinitionKind, automation_, d);
  EXPECT_EQ(answer(current_activation(*store_, "p1", automation_)), "the permission belongs to another automation");
  EXPECT_EQ(answer(current_activation(*store_, "p1", "a-missing")), "the automation is unavailable");
}

// The reader is a plain function, so the test can count how often the lookup reaches the store.
TEST(WebhookEndpointLookup, MalformedIdsAreNoneWithoutARead) {
  int reads = 0;
  const EndpointReader counting = [&](std::string_view, std::string_view) -> std::expected<std::optional<Json>, store::StoreError> {
    ++reads;
    return std::nullopt;
  };
  const std::string digits(64, 'a');
  // In order: 63 digits, 65 digits, 64 characters ending in a `g` that is not hexadecimal, and a
  // wrong prefix with 64 good digits.
  for (const std::string& id : {"wh-" + digits.substr(1), "wh-" + digits + "a", "wh-" + digits.substr(1) + "g",
                               "xx-" + digits}) {
    auto found = webhook_endpoint_lookup(counting, id);
    ASSERT_TRUE(found) << id;
    EXPECT_FALSE(*found) << id;
  }
  EXPECT_EQ(reads, 0);
  // Capital hex letters are accepted: 32 of them and 32 zeros make 64 digits, so this id does
  // reach the reader, which finds nothing.
  auto mixed = webhook_endpoint_lookup(counting, "wh-" + std::string(32, 'A') + std::string(32, '0'));
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(*mixed);
  EXPECT_EQ(reads, 1);

  // A stored endpoint must be the one asked for.
  WebhookEndpoint other;
  other.id = "wh-" + std::string(64, 'b');
  // Answers each id with the same endpoint, as a record stored under a wrong key would. Asking for
  // the `a` id is refused; asking for its own id finds it.
  const EndpointReader elsewhere = [&](std::string_view, std::string_view) -> std::expected<std::optional<Json>, store::StoreError> {
    return rec::write_value(other);
  };
  EXPECT_EQ(answer(webhook_endpoint_lookup(elsewhere, "wh-" + digits)), "the webhook is unavailable");
  auto same = webhook_endpoint_lookup(elsewhere, other.id);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->id, other.id);
}

}  // namespace
}  // namespace qiv::orchestrate
