// The orchestrator event relay: copies one orchestrator's events, whole and
// unchanged, onto the registry's shared channel, so a listener subscribes
// once and hears every project.
//
// A lag on the orchestrator's feed is skipped (the relay goes on from the
// oldest event still held); an event sent while nobody listens on the shared
// channel is dropped. Only the close of the orchestrator's feed - the
// orchestrator is gone - or `stop` ends the relay.
#pragma once

#include <memory>
#include <stop_token>

#include "qiv/core/broadcast.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::interact {

using OrchEventPtr = std::shared_ptr<const orchestrate::OrchEvent>;
using OrchEventFeed = orchestrate::OrchEventFeed;
using OrchEventChannel = Broadcast<OrchEventPtr>;

// Blocks until the feed closes or stop is requested.
void orchestrator_event_relay(OrchEventFeed feed, OrchEventChannel& out, std::stop_token stop);

}  // namespace qiv::interact
