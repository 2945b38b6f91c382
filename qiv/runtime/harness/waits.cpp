/*
 * Chooses the event that ends a turn; an interrupt counts only without a cancellation.
 */
#include "qiv/runtime/harness/waits.hpp"

namespace qiv::runtime::harness {

HarnessEvent TurnSignals::stop_event() const {
  if (interrupt_fired() && !cancel_fired()) return HarnessEvent{event::Interrupted{}};
  return HarnessEvent{event::Cancelled{}};
}

}  // namespace qiv::runtime::harness
