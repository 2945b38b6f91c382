// Task submission under a client's request id (Orchestrator::submit_task):
// the created task carries the request's hand-off key, so that a request
// sent again finds its task instead of making a second one.
#pragma once

#include <string>
#include <string_view>

namespace qiv::orchestrate {

// "client:<project>/<agent as given>/<request id>".
std::string client_request_key(std::string_view project, std::string_view agent, std::string_view request);

}  // namespace qiv::orchestrate
