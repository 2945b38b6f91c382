// A webhook automation switched on over a connection verified on a local
// listener, for the tests and benches of deliveries: the setup, the check and
// the activation a person's webhook setup makes, without the HTTP between.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate::testing {

struct LocalWebhook {
  std::string endpoint;
  std::string connection;  // the active connection's id
};

// Sets the saved automation's webhook up (request "setup-1", revision 1, the
// hourly limit given), marks its connection verified locally at `now_ms`,
// then prepares and activates the automation over it.
[[nodiscard]] std::expected<LocalWebhook, OrchError> activate_local_webhook(Orchestrator& orch,
                                                                            std::string_view automation,
                                                                            std::uint32_t max_per_hour,
                                                                            std::uint64_t now_ms);

}  // namespace qiv::orchestrate::testing
