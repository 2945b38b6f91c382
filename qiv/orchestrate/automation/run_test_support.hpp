// Fixture of the run tests: a real store in a temporary folder, an opened
// orchestrator, an automation started hourly by a schedule whose steps each
// test chooses, its runs admitted the way the dispatcher admits them, and
// waits on the orchestrator's events (never on time). The fixture's bodies
// are compiled once, in run_test_support.cpp.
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
#include "qiv/orchestrate/execution/turn_run.hpp"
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
  void SetUp() override;
  void TearDown() override;

  // Saves revision 1 of "a-1" with these steps (a JSON array), active and
  // started hourly by schedule "s-00000001" from kRunSlot on.
  PreparedActivation save_automation(std::string_view steps, std::optional<LegacyPolicies> legacy = std::nullopt,
                                     std::string_view name = "Hourly", bool overlap = true);

  // save_automation, then the run of the schedule's next slot admitted as
  // the dispatcher admits it; the run's id.
  std::string admit(std::string_view steps, std::optional<LegacyPolicies> legacy = std::nullopt,
                    std::string_view name = "Hourly");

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

  RunRecord run(std::string_view id);

  // Changes the stored run in one transaction, as another writer would.
  void change(std::string_view id, const std::function<void(RunRecord&)>& edit);

  // Blocks until the stored run satisfies `done`, looking again at every
  // event of the orchestrator; a hang fails after a minute.
  void wait_for(std::string_view id, const std::function<bool(const RunRecord&)>& done);

  void wait_idle(std::string_view id);

  // The answering side: the decision recorded on the step's question.
  void answer_step(std::string_view id, std::size_t step, runtime::ApprovalDecision decision);

  std::vector<Turn> turns(std::string_view conversation);

  std::shared_ptr<Orchestrator> orch_;
  std::string authority_;  // the draft's authority as JSON; none when empty
  std::map<std::string, runtime::ActionDescriptor> descriptors_;  // frozen by the activation
  std::map<std::string, FrozenSelection> selections_;             // by step id
  std::optional<OrchEventFeed> feed_;
  ThreadSet threads_;
  RunDriverServices services_ = fast_polls();
  static RunDriverServices fast_polls();
  std::shared_ptr<RunDrivers> drivers_;

  void start_drivers();

  // The turns of General's steps (and of agents' tasks) over the fixture's
  // store: a real engine, told "You are General.", without model retries,
  // critic or short-reply check.
  std::shared_ptr<TaskTurnConfig> step_turn_config() const;
};

}  // namespace qiv::orchestrate::testing
