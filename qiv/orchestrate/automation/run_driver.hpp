// The run step driver: one named thread per run this runtime has claimed,
// carrying the run from its first unfinished step to its end. It decides
// nothing from memory: each pass reads the run again, publishes every
// completed step (once), carries out the first step not completed and
// publishes it; every change is a transaction that refuses once another
// runtime owns the run. A driver that fails finishes the run as failed with
// its error; a runtime that stops leaves the run as stored for the next
// claim. Every other end of a driver gives the run back
// (ExecutionOwnership): a run it left unfinished is interrupted.
//
//   auto drivers = std::make_shared<RunDrivers>(threads, RunDriverServices{.agent_steps = steps});
//   auto run = QIV_TRY(drivers->settle(orch, run_id));   // claims it and starts its driver
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/output.hpp"

namespace qiv::orchestrate {

class Orchestrator;
class ExecutionAuthority;
struct ScheduleDispatchServices;
struct OpeningHooks;

// An agent step carried out: a turn of General in the step's conversation
// or a task of the named agent, under the run's authority; the step's
// output, or why it failed. `stop` is the driver's: the runtime stops.
class AgentSteps {
 public:
  virtual ~AgentSteps() = default;
  [[nodiscard]] virtual std::expected<Output, OrchError> run_step(Orchestrator& orch,
                                                                  ExecutionAuthority& authority, const Run& run,
                                                                  std::size_t index, const Step& step,
                                                                  const Output& bound, std::stop_token stop) = 0;
};

struct RunDriverServices {
  // None: a run reaching an agent step fails with "agent steps cannot run
  // in this runtime".
  std::shared_ptr<AgentSteps> agent_steps;
  ReportDeliverer deliver_reports;
  std::shared_ptr<const Clock> clock = system_clock();
  std::chrono::milliseconds approval_poll{100};
};

// Drives the run to its end or its first error; runs on the driver's thread.
[[nodiscard]] std::expected<void, OrchError> drive_run(Orchestrator& orch, const RunDriverServices& services,
                                                       std::string_view run, std::stop_token stop);

// drive_run, then the run finished as failed with the driver's error; when
// even that is refused, "could not retain automation failure" is logged and
// the run stays as stored.
void run_driver_task(Orchestrator& orch, const RunDriverServices& services, std::string_view run,
                     std::stop_token stop);

class RunDrivers : public std::enable_shared_from_this<RunDrivers> {
 public:
  RunDrivers(ThreadSet& threads, RunDriverServices services) : threads_(threads), services_(std::move(services)) {}

  // Settles the run in one transaction and, when this runtime claimed it,
  // starts its driver (unless one runs already); the run as stored after
  // settlement.
  [[nodiscard]] std::expected<Run, OrchError> settle(Orchestrator& orch, std::string_view run);

  // Settles every unfinished or interrupted run of the project; a run that
  // cannot be settled is logged and left as stored. Fails only when the runs
  // cannot be listed.
  [[nodiscard]] std::expected<void, OrchError> settle_all(Orchestrator& orch);

  // Blocks until no driver of the run runs in this set; false when `stop`
  // came first.
  bool wait_idle(std::string_view project, std::string_view run, std::stop_token stop = {});

  const RunDriverServices& services() const { return services_; }

 private:
  void ended(const std::string& key);

  ThreadSet& threads_;
  const RunDriverServices services_;
  std::mutex mutex_;
  std::condition_variable_any idle_;
  std::set<std::string, std::less<>> running_;  // "<project>/<run>"
};

// The schedule services with admitted automation runs settled by the
// drivers, and each pass's pending reports delivered by theirs.
void with_run_drivers(ScheduleDispatchServices& services, std::shared_ptr<RunDrivers> drivers);

// The hooks with the runs a previous process left settled at opening (after
// what the hooks settled before) and again in every maintenance round.
OpeningHooks with_run_settlement(OpeningHooks hooks, std::shared_ptr<RunDrivers> drivers);

}  // namespace qiv::orchestrate
