/*
 * Builds the stored state a run needs, then follows that run through the same store. admit goes
 * through save_automation, which writes a revision, the activation that grants it and the
 * definition pointing at both, and then admits a run from the schedule's next slot. The waits
 * re-read the stored run at each event from feed_, which is subscribed before a test body starts,
 * so events of an early admission are not missed. start_drivers has to come before wait_idle,
 * since drivers_ is null until then.
 */
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/state/events.hpp"

#include <condition_variable>
#include <mutex>

#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/store_services.hpp"

namespace qiv::orchestrate::testing {

void RunFixture::SetUp() {
  OrchFixture::SetUp();
  ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
  orch_ = open();
  feed_.emplace(orch_->events().subscribe());
}

// Stops the threads while orch_ and drivers_ still exist: gtest destroys the fixture's members
// only after TearDown.
void RunFixture::TearDown() { threads_.shutdown(); }

std::shared_ptr<TaskTurnConfig> RunFixture::step_turn_config() const {
  auto turn = std::make_shared<TaskTurnConfig>();
  turn->engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  turn->prompts.instructions = "You are General.";
  turn->services.research = std::make_shared<runtime::harness::StoreResearchStates>(store_);
  turn->tune_setup = [](runtime::harness::HarnessSetup& s) {
    s.retry_policy.max_retries = 0;
    s.critic = false;
    s.short_reply_check = false;
  };
  return turn;
}

PreparedActivation RunFixture::save_automation(std::string_view steps, std::optional<LegacyPolicies> legacy,
                                               std::string_view name, bool overlap) {
  Revision revision;
  revision.automation = "a-1";
  revision.number = 1;
  revision.legacy = std::move(legacy);
  // The draft is assembled as JSON text and then parsed, so name goes in unescaped and must not
  // hold a quote or backslash, and steps must be a whole JSON array.
  revision.draft = parse_and_read<Draft>(std::string(R"({"name":")") + std::string(name) +
                                         R"(","trigger":{"kind":"schedule","when":{"every_minutes":60}},"inputs":[],"steps":)" +
                                         std::string(steps) + (authority_.empty() ? "" : R"(,"authority":)" + authority_) + "}");
  revision.digest = revision_content_digest(revision);
  put(kRevisionKind, revision_record_id("a-1", 1), revision);
  PreparedActivation activation;
  activation.value.id = "ag-1";
  activation.value.automation = "a-1";
  activation.value.revision = 1;
  activation.value.phase = ActivationPhase::active;
  activation.value.descriptors = descriptors_;
  activation.value.selections = selections_;
  // Computed last, from the finished activation and the revision's digest; descriptors or
  // selections set after this point would not be reflected in it.
  activation.value.digest = activation_grant_digest(activation.value, revision.digest);
  put(kActivationKind, "ag-1", activation);
  Definition definition;
  definition.id = "a-1";
  definition.project = "p1";
  definition.revision = 1;
  definition.enabled = true;
  definition.active_revision = 1;
  definition.activation = "ag-1";
  definition.schedule = "s-00000001";
  put(kDefinitionKind, "a-1", definition);
  // A second call in one test rewrites revision, activation and definition but keeps the first
  // schedule, so its overlap argument then has no effect.
  if (!get<ScheduleRecord>(kScheduleKind, "s-00000001")) {
    ScheduleRecord schedule;
    schedule.id = "s-00000001";
    schedule.project = "p1";
    schedule.target = "a-1";
    schedule.when.every_minutes = 60;
    schedule.says = "every 60 minutes";
    schedule.next_ms = kRunSlot;
    schedule.overlap = overlap;
    EXPECT_TRUE(store_create_schedule_tx(*store_, "p1", schedule));
  }
  return activation;
}

std::string RunFixture::admit(std::string_view steps, std::optional<LegacyPolicies> legacy, std::string_view name) {
  const auto activation = save_automation(steps, std::move(legacy), name);
  auto stored = find_schedule_record(*store_, "p1", "s-00000001");
  EXPECT_TRUE(stored && *stored);
  // The admission time is one second past the slot: for the first slot, 1'700'002'800'000 becomes
  // 1'700'002'801'000.
  auto id = admit_scheduled_automation_run(*orch_, **stored, activation, (*stored)->next_ms.value() + 1000);
  EXPECT_TRUE(id) << id.error().message;
  return id ? *id : "";
}

RunRecord RunFixture::run(std::string_view id) { return poll_run(*store_, "p1", id).value(); }

void RunFixture::change(std::string_view id, const std::function<void(RunRecord&)>& edit) {
  // Reading, editing and writing share one transaction, so no other write can fall between them
  // and be lost. The run must already be stored.
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto stored = QIV_TRY(stored_record<RunRecord>(tx, kRunKind, id));
    edit(*stored);
    return store_record(tx, kRunKind, id, *stored, false);
  }));
}

void RunFixture::wait_for(std::string_view id, const std::function<bool(const RunRecord&)>& done) {
  std::stop_source guard;
  // One minute covers the whole wait, not each event. When the function returns, the jthread's
  // destructor requests a stop, which wakes this wait at once; guard is declared first and so
  // outlives the thread that uses it.
  std::jthread watchdog([&guard](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; })) guard.request_stop();
  });
  // The stored run is looked at before the first recv, so a run that is already there returns
  // without needing another event.
  while (!done(run(id))) {
    auto next = feed_->recv(guard.get_token());
    ASSERT_FALSE(std::holds_alternative<recv::Stopped>(next))
        << "the run never got there: " << rec::write_text(run(id).phase) << " " << run(id).error.value_or("");
  }
}

void RunFixture::wait_idle(std::string_view id) { ASSERT_TRUE(drivers_->wait_idle("p1", id)); }

void RunFixture::answer_step(std::string_view id, std::size_t step, runtime::ApprovalDecision decision) {
  // The step must already have a question. This only writes the store and emits no event itself.
  change(id, [&](RunRecord& r) { r.steps[step].question->decision = decision; });
}

std::vector<Turn> RunFixture::turns(std::string_view conversation) {
  std::vector<Turn> out;
  // Turns are numbered from 0 without gaps, so the first missing index ends the list: with turns 0
  // and 1 stored, the read of 2 returns both. A failed read ends it the same way.
  for (std::uint32_t i = 0;; ++i) {
    auto turn = store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return orch_store(store::store_tx_session_turn_get(tx, conversation, i));
    });
    if (!turn || !*turn) return out;
    out.push_back(Turn::from_json(**turn).value());
  }
}

RunDriverServices RunFixture::fast_polls() {
  RunDriverServices services;
  services.approval_poll = std::chrono::milliseconds(2);
  return services;
}

void RunFixture::start_drivers() { drivers_ = std::make_shared<RunDrivers>(threads_, services_); }

}  // namespace qiv::orchestrate::testing
