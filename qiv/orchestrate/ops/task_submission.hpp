// Task submission under a client's request id: the created task carries
// the request's hand-off key, so that a request sent again finds its task
// instead of making a second one.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// Under the creation lock, the task an earlier copy of the request made
// (refused with "the request already names another message" when its
// owner, objective, context, thread or pictures differ), else a new task of
// the agent with the request's hand-off key, handed to the dispatcher.
[[nodiscard]] std::expected<std::string, OrchError> submit_task(Orchestrator& orch, std::string_view agent,
                                                                TaskSpec spec, std::string_view request,
                                                                std::stop_token stop = {});

// "client:<project>/<agent as given>/<request id>".
std::string client_request_key(std::string_view project, std::string_view agent, std::string_view request);

}  // namespace qiv::orchestrate
