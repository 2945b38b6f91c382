// What the host's chat turns and approvals use beyond the host itself: the
// labels of actions, the push wake, the clock. The program's entry fills it from the interaction core and hands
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
#include "qiv/core/records/project.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/records.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

class Host;

struct ChatTurnServices {
  // The host's label providers: tool calls, results and approvals are
  // worded by them first, then by the interaction core's own rules.
  interact::Labels labels;
  // {"id", "name"} of the open project whose orchestrator holds the task,
  // or null (none: null).
  std::function<Json(Host&, const std::string& task)> task_project;
  // Wakes the native-push delivery (none: nothing to wake).
  std::function<void(const std::weak_ptr<Host>&)> wake_push;
  // The display label of a named model endpoint (none: the provider id).
  EndpointLabel endpoint_label;
  // Time stamps, and the pauses between tries of a turn's pending changes.
  std::shared_ptr<const Clock> clock = system_clock();
  // What every chat turn's agent is told and starts with: its system text,
  // role texts and preloaded actions (none: the harness defaults).
  std::shared_ptr<const runtime::harness::PromptSet> prompts;
  // A project's orchestrator from the program's table of them, opened on
  // first use; a null answer (or no function): there is no table, and the
  // host serves only the current chat's project
  // (qiv/ui/turns/host_conversation_work.hpp). Its error is the
  // orchestrator's, so the orchestrator's own callers keep its kind.
  std::function<std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError>(const Project&)>
      project_orchestrator;
};

// The host's services, or the defaults when it was given none.
const ChatTurnServices& turn_services_of(const Host& host);

}  // namespace qiv::ui
