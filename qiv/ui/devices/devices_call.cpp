/*
 * Copies the context's Notifier pointer, which may be null, without owning it.
 */
#include "qiv/ui/devices/devices_call.hpp"

#include "qiv/ui/host/call_context.hpp"

namespace qiv::ui {

DevicesCall::DevicesCall(const CallContext& call) : ChatCall(call), notifier(call.notifier) {}

}  // namespace qiv::ui
