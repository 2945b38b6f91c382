// Fixture of the run tests: a real store in a temporary folder, an opened
// orchestrator, an automation started hourly by a schedule whose steps each
// test chooses, its runs admitted the way the dispatcher admits them, and
// waits on the orchestrator's events (never on time).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/automation/run_driver.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate::testing {

// gtest's Test::Run hides the record's name inside fixtures.
using RunRecord = qiv::orchestrate::Run;

inline constexpr std::uint64_t kRunSlot = 1'700'002'800'000;

class RunFixture : public OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
    orch_ = open();
  }
  void TearDown() override { threads_.shutdown(); }

  // Saves revision 1 of "a-1" with these steps (a JSON array), active and
  // started hourly by schedule "s-00000001" from kRunSlot on.
  PreparedActivation save_automation(std::string_view steps, std::optional<LegacyPolicies> legacy = std::nullopt,
                                     std::string_view name = "Hourly", bool overlap = true) {
    Revision revision;
    revision.automation = "a-1";
    revision.number = 1;
    revision.legacy = std::move(legacy);
    revision.draft = parse_and_read<Draft>(std::string(R"({"name":")") + std::string(name) +
                                           R"(","trigger":{"kind":"schedule","when":{"every_minutes":60}},"inputs":[],"steps":)" +
                                           std::string(steps) + "}");
    revision.digest = revision_content_digest(revision);
    put(kRevisionKind, revision_record_id("a-1", 1), revision);
    PreparedActivation activation;
    activation.value.id = "ag-1";
    activation.value.automation = "a-1";
    activation.value.revision = 1;
    activation.value.phase = ActivationPhase::active;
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

  // save_automation, then the run of the schedule's next slot admitted as
  // the dispatcher admits it; the run's id.
  std::string admit(std::string_view steps, std::optional<LegacyPolicies> legacy = std::nullopt,
                    std::string_view name = "Hourly") {
    const auto activation = save_automation(steps, std::move(legacy), name);
    auto stored = store_read_schedule_tx(*store_, "p1", "s-00000001");
    EXPECT_TRUE(stored && *stored);
    auto id = admit_scheduled_automation_run(*orch_, **stored, activation, (*stored)->next_ms.value() + 1000);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : "";
  }

  template <typename T>
  void put(std::string_view kind, std::string_view id, const T& record) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return store_record(tx, kind, id, record, false);
    }));
  }

  template <typename T>
  std::optional<T> get(std::string_view kind, std::string_view id) {
    auto value = store::store_record_get(*store_, kind, id);
    if (!value || !*value) return std::nullopt;
    return read_record_as<T>(**value).value();
  }

  RunRecord run(std::string_view id) { return poll_run(*store_, "p1", id).value(); }

  // Changes the stored run in one transaction, as another writer would.
  void change(std::string_view id, const std::function<void(RunRecord&)>& edit) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
      auto stored = QIV_TRY(stored_record<RunRecord>(tx, kRunKind, id));
      edit(*stored);
      return store_record(tx, kRunKind, id, *stored, false);
    }));
  }

  // Blocks until the stored run satisfies `done`, looking again at every
  // event of the orchestrator; a hang fails after a minute.
  void wait_for(std::string_view id, const std::function<bool(const RunRecord&)>& done) {
    std::stop_source guard;
    std::jthread watchdog([&guard](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, stop, std::chrono::minutes(1), [] { return false; })) guard.request_stop();
    });
    while (!done(run(id))) {
      auto next = feed_->recv(guard.get_token());
      ASSERT_FALSE(std::holds_alternative<recv::Stopped>(next))
          << "the run never got there: " << rec::write_text(run(id).phase) << " " << run(id).error.value_or("");
    }
  }

  void wait_idle(std::string_view id) { ASSERT_TRUE(drivers_->wait_idle("p1", id)); }

  // The answering side: the decision recorded on the step's question.
  void answer_step(std::string_view id, std::size_t step, runtime::ApprovalDecision decision) {
    change(id, [&](RunRecord& r) { r.steps[step].question->decision = decision; });
  }

  std::vector<Turn> turns(std::string_view conversation) {
    std::vector<Turn> out;
    for (std::uint32_t i = 0;; ++i) {
      auto turn = store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
        return orch_store(store::store_tx_session_turn_get(tx, conversation, i));
      });
      if (!turn || !*turn) return out;
      out.push_back(Turn::from_json(**turn).value());
    }
  }

  std::shared_ptr<Orchestrator> orch_;
  std::optional<OrchEventFeed> feed_;
  ThreadSet threads_;
  RunDriverServices services_ = fast_polls();
  static RunDriverServices fast_polls() {
    RunDriverServices services;
    services.approval_poll = std::chrono::milliseconds(2);
    return services;
  }
  std::shared_ptr<RunDrivers> drivers_;

  void start_drivers() {
    feed_.emplace(orch_->subscribe());
    drivers_ = std::make_shared<RunDrivers>(threads_, services_);
  }
};

}  // namespace qiv::orchestrate::testing
