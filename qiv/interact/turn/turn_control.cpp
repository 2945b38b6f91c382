/*
 * Makes a turn's handles and stamps each harness event with the time since then as it joins the
 * live record.
 */
#include "qiv/interact/turn/turn_control.hpp"

#include <utility>

namespace qiv::interact {

std::shared_ptr<TurnControl> TurnControl::make(std::shared_ptr<const Clock> clock) {
  return std::make_shared<TurnControl>(Passkey{}, std::move(clock));
}

// started_ reads the member clock_, since the parameter has been moved from; clock_ must stay
// declared before started_.
TurnControl::TurnControl(Passkey, std::shared_ptr<const Clock> clock)
    : cancel(runtime::CancelScope::make()),
      steer(std::make_shared<runtime::harness::SteerQueue>()),
      mode(std::make_shared<ModeSlot>()),
      stored(std::make_shared<OneShot<std::optional<std::string>>>()),
      clock_(std::move(clock)),
      started_(clock_->now()) {}

std::uint64_t TurnControl::elapsed_ms() const {
  const auto since = clock_->now() - started_;
  // A clock that stepped back gives 0 instead of a huge unsigned number.
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Timed TurnControl::note_event(runtime::HarnessEvent event) {
  Timed timed{.at_ms = elapsed_ms(), .event = std::move(event)};
  live_.lock()->add(timed);
  return timed;
}

}  // namespace qiv::interact
