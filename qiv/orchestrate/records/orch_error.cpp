#include "qiv/orchestrate/records/orch_error.hpp"

#include <utility>

namespace qiv::orchestrate {

OrchError orch_refusal(std::string message) { return OrchError(OrchErrorKind::NotAllowed, std::move(message)); }

OrchError unknown_task_error(std::string_view id) {
  return OrchError(OrchErrorKind::UnknownTask, "no task `" + std::string(id) + "`");
}

OrchError unknown_agent_error(std::string_view name) {
  return OrchError(OrchErrorKind::UnknownAgent, "no agent named `" + std::string(name) + "`");
}

OrchError orch_store_error(store::StoreError error) {
  OrchError out(OrchErrorKind::Store, std::move(error.message));
  out.causes = std::move(error.causes);
  return out;
}

OrchError orch_json_error(std::string message) { return OrchError(OrchErrorKind::Json, std::move(message)); }

OrchError orch_runtime_error(std::string message) { return OrchError(OrchErrorKind::Runtime, std::move(message)); }

OrchError orch_provider_error(std::string message) { return OrchError(OrchErrorKind::Provider, std::move(message)); }

OrchError from_store_error(std::type_identity<OrchError>, store::StoreError error) {
  return orch_store_error(std::move(error));
}

}  // namespace qiv::orchestrate
