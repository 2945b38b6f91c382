// Connecting the person's accounts for agents: the start of a connection
// from the page or the chat, the background task that finishes it, and the
// approver that turns an agent's acquire_capability into a sign-in the
// person agrees to (target qiv_interact::capabilities).
//
//   auto url = QIV_TRY(capability_connect_start("mail", store, spawner));   // the page opens it
//   auto approver = std::make_shared<CapabilitySignInApprover>(inner, store, opener);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/connections/disconnect.hpp"
#include "qiv/connect/connections/store.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/runtime/engine/approvals.hpp"

namespace qiv::runtime {
class PluginRegistry;
}  // namespace qiv::runtime

namespace qiv::sdk {
class QivRuntime;
}  // namespace qiv::sdk

namespace qiv::interact {

// The tool namespaces at hand in a project: those of the runtime's own tool
// sources, then of the plugin adapters its engine offers the project.
std::vector<std::string> namespaces_at_hand(const sdk::QivRuntime& runtime, std::string_view project);

// The Capabilities view's records: the catalogue's rows (the store's, else
// the built-in catalogue's capabilities without a provider that a namespace
// serves), then one per server the person added, in registry order: "{n}
// tools from a server you added", ready while it runs, else unavailable
// with its last error ("stopped" without one).
std::vector<connect::CapabilityView> capabilities_view(const connect::ConnectionStore* store,
                                                       const std::vector<std::string>& namespaces,
                                                       const runtime::PluginRegistry* plugins,
                                                       const model::Environment& env = model::process_environment());

// finish under kSignInTimeout: "{label} connected as {name}" at info, or
// "{label} not connected: {error}" at warn. A stop ends the wait and closes
// the port.
void connection_finish_task(connect::PendingConnection pending, const std::string& label, std::stop_token stop);

// Starts a named background task; false when none can start any more.
using TaskSpawner = std::function<bool(std::string name, ThreadBody body)>;

// The sign-in of the capability named (id or label) begun, its completion
// handed to `spawn` as connection_finish_task, and the address the person
// must open. Refusals: "this app connects no accounts", "{label} needs no
// account", "{label} is already connected", then ConnectionStore::connect's.
[[nodiscard]] std::expected<std::string, std::string> capability_connect_start(
    std::string_view name, const connect::SharedConnections& store, const TaskSpawner& spawn,
    const model::Environment& env = model::process_environment());

// At the head of the approvers when the runtime has a connection store: an
// acquire_capability whose need names a capability of an outside account
// that no account serves yet becomes the question "Connect {provider} so
// QIV can {says}. ..."; a yes runs the sign-in in the browser and allows
// once only when the account that came back serves the capability. A
// decline, a failed or unfinished sign-in, or a stop denies; every other
// request goes to `inner` as it came.
class CapabilitySignInApprover final : public runtime::ApprovalAsker {
 public:
  // `opener`: none is the system's. `env` (client ids) outlives the approver.
  CapabilitySignInApprover(std::shared_ptr<runtime::ApprovalAsker> inner, connect::SharedConnections store,
                           std::shared_ptr<LinkOpener> opener = nullptr,
                           const model::Environment& env = model::process_environment());

  std::optional<runtime::ApprovalDecision> ask_person(const runtime::ApprovalRequest& request,
                                                      std::stop_token stop) override;

 private:
  std::shared_ptr<runtime::ApprovalAsker> inner_;
  connect::SharedConnections store_;
  std::shared_ptr<LinkOpener> opener_;
  const model::Environment* env_;
};

}  // namespace qiv::interact
