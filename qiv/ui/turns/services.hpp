// What the host's chat turns and approvals use beyond the host itself: the
// labels of actions, the General conversation check, the push wake, the
// clock. The program's entry fills it from the interaction core and hands
// it to the host in HostOptions::turn_services; every member may be left
// empty, which gives the plain fallback named beside it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/turns/activity.hpp"
#include "qiv/ui/turns/records.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

class Host;

struct ChatTurnServices {
  // Labels of tool calls and results (none: the action name, the summary).
  ActivityLabels labels;
  // The one-line label of an approval's action (none: the request's preview).
  std::function<std::string(const runtime::ApprovalRequest&)> approval_line;
  // {"id", "name"} of the open project whose orchestrator holds the task,
  // or null (none: null).
  std::function<Json(Host&, const std::string& task)> task_project;
  // Wakes the native-push delivery (none: nothing to wake).
  std::function<void(const std::weak_ptr<Host>&)> wake_push;
  // The display label of a named model endpoint (none: the provider id).
  EndpointLabel endpoint_label;
  // A General conversation's check that its work can take this message
  // now, recorded in one store transaction (none: every message is taken).
  std::function<std::expected<void, std::string>(orchestrate::Orchestrator&, std::string_view session,
                                                 std::string_view input)>
      check_general;
  // Time stamps, and the pauses between tries of a turn's pending changes.
  std::shared_ptr<const Clock> clock = system_clock();
};

// The host's services, or the defaults when it was given none.
const ChatTurnServices& turn_services_of(const Host& host);

}  // namespace qiv::ui
