// The work path of General turns through a project's orchestrator: its
// admission, turn slots, lanes and results (qiv/orchestrate/general).
//
//   deps.work = std::make_shared<OrchestratorWorkPath>(orch, lanes);          // the orchestrator's admission
//   deps.work = std::make_shared<OrchestratorWorkPath>(orch, admit, lanes);   // admission given (tests)
#pragma once

#include <memory>

#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/orchestrate/general/work_path.hpp"

namespace qiv::interact {

// The message admitted by the orchestrator itself: General work of the
// conversation's item (the message its objective, the conversation's model
// its selection) from origin "conversation" under the admission's request
// key; none when the work is busy.
orchestrate::GeneralAdmit orchestrator_general_admit(std::shared_ptr<orchestrate::Orchestrator> orch);

class OrchestratorWorkPath final : public GeneralWorkPath {
 public:
  OrchestratorWorkPath(std::shared_ptr<orchestrate::Orchestrator> orch,
                       std::shared_ptr<orchestrate::CapacitySource> lanes)
      : OrchestratorWorkPath(orch, orchestrator_general_admit(orch), std::move(lanes)) {}
  OrchestratorWorkPath(std::shared_ptr<orchestrate::Orchestrator> orch, orchestrate::GeneralAdmit admit,
                       std::shared_ptr<orchestrate::CapacitySource> lanes)
      : orch_(std::move(orch)), admit_(std::move(admit)), lanes_(std::move(lanes)) {}

  [[nodiscard]] std::expected<orchestrate::WorkReceipt, std::string> begin(std::string_view conversation, std::string_view message,
                                                             const std::optional<std::string>& model) override;
  [[nodiscard]] std::expected<Prepared, std::string> prepare(const orchestrate::WorkReceipt& receipt) override;
  [[nodiscard]] std::expected<orchestrate::GeneralWorkState, std::string> state(const orchestrate::WorkReceipt& receipt) override;
  void finish(const orchestrate::WorkReceipt& receipt) override;

 private:
  std::shared_ptr<orchestrate::Orchestrator> orch_;
  orchestrate::GeneralAdmit admit_;
  std::shared_ptr<orchestrate::CapacitySource> lanes_;
};

}  // namespace qiv::interact
