// Agent steps: a step whose target is a named agent becomes one task of
// that agent, created once with its submission (the keys follow from the
// run and the step, so a new driver finds what an earlier one made),
// admitted, and polled until it ends; its result and files are the step's
// output. A step General answers is one turn of its own (general_steps.hpp).
//
//   RunDriverServices services{.agent_steps = std::make_shared<TaskAgentSteps>(clock, poll, general)};
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/orchestrate/automation/general_steps.hpp"
#include "qiv/orchestrate/automation/run_driver.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::orchestrate {

// "wr-" over the step's work key, and "t-" over that submission id.
std::string step_submission_id(std::string_view run, std::string_view step);
std::string step_task_id(std::string_view submission);

// Creates the step's task and submission unless the submission exists, and
// marks the step running with the task as its receipt; the automation id.
// Emits `automation`.
[[nodiscard]] std::expected<std::string, OrchError> submit_step_task(Orchestrator& orch, const Run& run,
                                                                     std::size_t index, const Step& step,
                                                                     const Output& bound,
                                                                     const FrozenSelection& selection);

class TaskAgentSteps final : public AgentSteps {
 public:
  explicit TaskAgentSteps(std::shared_ptr<const Clock> clock = system_clock(),
                          std::chrono::milliseconds poll = std::chrono::milliseconds(50),
                          std::shared_ptr<GeneralStepTurns> general = nullptr)
      : clock_(std::move(clock)), poll_(poll), general_(std::move(general)) {}

  // Without General's turns a General step fails with "a General agent step
  // cannot run in this runtime".
  [[nodiscard]] std::expected<Output, OrchError> run_step(Orchestrator& orch, ExecutionAuthority& authority,
                                                          const Run& run, std::size_t index, const Step& step,
                                                          const Output& bound, std::stop_token stop) override;

 private:
  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds poll_;
  std::shared_ptr<GeneralStepTurns> general_;
};

}  // namespace qiv::orchestrate
