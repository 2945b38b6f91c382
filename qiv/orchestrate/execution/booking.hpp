// Booking a turn's events on its task and its agent, and the budget limits
// they pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/json.hpp"
#include "qiv/model/client.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/usage.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::runtime {
struct HarnessEvent;
}  // namespace qiv::runtime

namespace qiv::orchestrate {

// Adds the call to the usage; counters stop at the top of their range. The
// first call booked decides `measured`; later calls can only clear it.
void usage_book_model_call(Usage& usage, const model::Usage& call);

// The limit the usage exceeds ("model calls: <n> of <max>" before
// "tokens: <n> of <max>"), none within the budget. Reaching a limit is
// allowed; cached tokens do not count.
std::optional<std::string> exceeded_limit(const Usage& usage, const Budget& budget);

// A shortened copy: texts trimmed and cut to 200 characters, lists to their
// first 20 elements, inside lists and objects too.
Json clip_json_value(const Json& input);

// Books the event on the task's and the agent's usage and tool calls,
// passes it on as an `agent` event and, when a model call took the task
// past its budget, stops the task tree. Never fails.
void record_model_calls(Orchestrator& orch, std::string_view task, std::string_view agent,
                        runtime::HarnessEvent event);
// Emits budget_exceeded and stops the task tree with the limit, unless the
// task has finished or was stopped already.
void budget_check_after_turn(Orchestrator& orch, std::string_view task, const std::string& limit);

}  // namespace qiv::orchestrate
