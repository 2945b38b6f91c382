#include "qiv/orchestrate/state/approval_routing.hpp"

#include <string>

namespace qiv::orchestrate {

std::expected<void, OrchError> check_approval_routing(const ModelBinding& binding,
                                                      const runtime::harness::PermissionCheck& routes) {
  const auto routed = [&routes](const model::SharedClient& client) {
    return client && (routes ? routes(*client) : runtime::harness::client_enforces_permissions(*client));
  };
  // Without a fast client of its own the binding's client serves the quick
  // roles too, and is asked once.
  if (!routed(binding.client) || (binding.fast && binding.fast != binding.client && !routed(binding.fast))) {
    return std::unexpected(orch_refusal(std::string(kUnroutedModel)));
  }
  return {};
}

}  // namespace qiv::orchestrate
