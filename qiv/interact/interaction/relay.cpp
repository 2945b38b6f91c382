/*
 * Forwards the events of one feed in the order received; a lag matches neither branch and loops,
 * while any other outcome returns.
 */
#include "qiv/interact/interaction/relay.hpp"

#include <variant>

namespace qiv::interact {

void orchestrator_event_relay(OrchEventFeed feed, OrchEventChannel& out, std::stop_token stop) {
  while (true) {
    auto next = feed.recv(stop);
    if (auto* event = std::get_if<OrchEventPtr>(&next)) {
      out.send(std::move(*event));
    } else if (!std::holds_alternative<recv::Lagged>(next)) {
      return;  // closed or stopped
    }
  }
}

}  // namespace qiv::interact
