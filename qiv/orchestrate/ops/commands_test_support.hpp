// The fixture of the tests of the person's orchestration commands: an
// orchestrator on a real store with the agent "scout", whose dispatches and
// automation run-nows are noted rather than run. Its bodies are compiled once
// in commands_test_support.cpp.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate::testing {

// A reply as one line: its text, or its kind and what identifies it.
std::string shown(const CommandReply& reply);

TaskSpec objective_spec(std::string text);

class Commands : public ExecFixture {
 protected:
  Commands();
  ~Commands() override;

  void SetUp() override;

  // The command's reply as shown(), or "error: " and the error's text.
  std::string run(OrchestrationCommand command, std::stop_token stop = {});

  // The task the last reply submitted, or "".
  std::string last_task() const;

  // An hourly schedule of the agent, made through the orchestrator.
  ScheduleRecord scheduled(std::string agent, std::string objective, ScheduleOptions options = {});

  // A schedule of an automation, stored and known.
  ScheduleRecord automation_schedule();

  // Ends the task as its run would: its record, then its finished watch.
  void end(const std::string& task);

  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<OpeningHooks> hooks_ = std::make_shared<OpeningHooks>();
  std::shared_ptr<Orchestrator> orch_;
  std::optional<CommandReply> last_;
  std::function<void(std::string_view)> step_hook_;
  std::mutex mutex_;
  std::vector<std::string> dispatched_;
  std::vector<std::string> run_keys_;
};

}  // namespace qiv::orchestrate::testing
