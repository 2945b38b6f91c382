// This runtime's hold on an automation run it claimed, from the claim for as
// long as its driver runs it. Every end of the hold gives the run back: a
// run still pending or running is interrupted, and the run's unfinished
// tasks of this orchestrator are stopped. The giving back runs on a tracked
// thread of the runtime, so a holder that lets go inside its own store
// transaction or state lock never waits on itself.
//
//   ExecutionOwnership owned(orch.upgrade_self(), run.id, threads);
//   owned.then([&] { driver_ended(run.id); });  // after the giving back
//   drive_run(...);            // owned ends with the driver, on every path
//   owned.keep_for_next_claim();   // the runtime stops: the run stays stored
//                                  // as it is, and the next opening takes it up
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qiv/core/threads.hpp"

namespace qiv::orchestrate {

class Orchestrator;

class ExecutionOwnership {
 public:
  ExecutionOwnership(std::shared_ptr<Orchestrator> orch, std::string run, ThreadSet& threads);
  ExecutionOwnership(ExecutionOwnership&& other) noexcept;
  ExecutionOwnership& operator=(ExecutionOwnership&&) = delete;
  ExecutionOwnership(const ExecutionOwnership&) = delete;
  ExecutionOwnership& operator=(const ExecutionOwnership&) = delete;
  ~ExecutionOwnership();

  const std::string& run() const { return run_; }

  // Lets the hold go without giving the run back: for a runtime that stops.
  void keep_for_next_claim();

  // Runs once the hold has ended: after the run was given back, or at once
  // when it was let go without that. A holder that may claim the run again
  // waits for this, so a later claim is never undone by an earlier release.
  void then(std::function<void()> after) { after_ = std::move(after); }

 private:
  // Gives the run back, once.
  void end();

  std::shared_ptr<Orchestrator> orch_;  // none once ended
  std::string run_;
  ThreadSet* threads_;
  std::function<void()> after_;
};

// Gives the run back now, on the calling thread: the release transaction,
// its failure logged ("could not release automation execution ownership"),
// then the run's unfinished tasks stopped. What an ownership's end runs.
void release_run_ownership(Orchestrator& orch, const std::string& run);

}  // namespace qiv::orchestrate
