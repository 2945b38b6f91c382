// What a call of devices/ reaches of the host: a chat's call, widened with
// the push notices. Built implicitly from the call's context, in devices_call.cpp,
// the one file of devices/ outside client/ and mutations/ that sees it whole.
#pragma once

#include "qiv/ui/host/chat_call.hpp"

namespace qiv::ui {

class Notifier;
struct CallContext;

struct DevicesCall : ChatCall {
  DevicesCall(const CallContext& call);  // implicit: a call's context passes where a devices call is taken

  Notifier* notifier;  // none without push notices
};

}  // namespace qiv::ui
