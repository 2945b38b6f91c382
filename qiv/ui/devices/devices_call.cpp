#include "qiv/ui/devices/devices_call.hpp"

#include "qiv/ui/host/call_context.hpp"

namespace qiv::ui {

DevicesCall::DevicesCall(const CallContext& call) : ChatCall(call), notifier(call.notifier) {}

DevicesCall::DevicesCall(Host& host) : DevicesCall(CallContext(host)) {}

}  // namespace qiv::ui
