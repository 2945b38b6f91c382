// The execution's authority as the action engine's guard: every call of a
// turn that works for an automation run (a General step's turn, or a task an
// agent runs for a step) is judged against the run's frozen grant, and every
// call that may run is reserved, started and settled as the run's effect.
//
//   auto guard = std::make_shared<ExecutionGuard>(authority);
//   setup = std::move(setup).with_authority_guard(guard);
#pragma once

#include <memory>
#include <string_view>

#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/runtime/engine/guard.hpp"

namespace qiv::orchestrate {

// The internal read the turn loop's meta tool stands for, when it is one.
std::optional<std::string_view> internal_read_name(std::string_view meta_tool);

class ExecutionGuard final : public runtime::ActionGuard {
 public:
  explicit ExecutionGuard(std::shared_ptr<ExecutionAuthority> authority) : authority_(std::move(authority)) {}

  // Covered when the grant allows the call without the person, not covered
  // when the person must approve it live, refused otherwise. A meta tool of
  // the turn loop is judged as the internal read it is.
  runtime::GuardVerdict check(std::string_view action, const Json& input,
                              const runtime::ActionDescriptor& descriptor) override;
  [[nodiscard]] runtime::GuardAnswer reserve(std::string_view project,
                                             const runtime::EffectReservation& reservation) override;
  [[nodiscard]] runtime::GuardAnswer start(std::string_view project,
                                           const runtime::EffectReservation& reservation) override;
  [[nodiscard]] runtime::GuardAnswer finish(std::string_view project,
                                            const runtime::EffectReservation& reservation) override;
  [[nodiscard]] runtime::GuardAnswer abandon(std::string_view project, const runtime::EffectReservation& reservation,
                                             bool started) override;

  const std::shared_ptr<ExecutionAuthority>& authority() const { return authority_; }

 private:
  std::shared_ptr<ExecutionAuthority> authority_;
};

}  // namespace qiv::orchestrate
