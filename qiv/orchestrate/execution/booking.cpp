// Booking every event of an agent's turn on its task and itself.
#include "qiv/orchestrate/execution/booking.hpp"

#include <limits>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/tool_call.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::orchestrate {

namespace {

// Compares the amount with the room left before adding, so the sum cannot wrap. For an 8-bit
// counter at 250 the room is 5: adding 4 gives 254, adding 5 or 9 gives 255. The counter must not
// be negative, or the subtraction could overflow.
template <typename T>
void add_saturating(T& counter, std::uint64_t amount) {
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<T>::max() - counter);
  counter = amount >= room ? std::numeric_limits<T>::max() : static_cast<T>(counter + amount);
}

constexpr std::size_t kPreviewChars = 200;
constexpr std::size_t kPreviewItems = 20;

}  // namespace

void usage_book_model_call(Usage& usage, const model::Usage& call) {
  // Must run before `model_calls` is raised below, because zero calls is what marks the first one.
  // Calls measured true, false, true leave the flag true, false, false.
  usage.measured = usage.model_calls == 0 ? call.measured : usage.measured && call.measured;
  add_saturating(usage.prompt_tokens, call.prompt_tokens);
  add_saturating(usage.completion_tokens, call.completion_tokens);
  add_saturating(usage.cached_tokens, call.cached_tokens);
  add_saturating(usage.model_calls, 1);
}

std::optional<std::string> exceeded_limit(const Usage& usage, const Budget& budget) {
  std::optional<std::string> limit;
  // The sum is made in 64 bits and saturates too, so huge counters cannot wrap round to a total
  // within the budget.
  std::uint64_t tokens = usage.prompt_tokens;
  add_saturating(tokens, usage.completion_tokens);
  if (budget.max_tokens && tokens > *budget.max_tokens) {
    limit = "tokens: " + std::to_string(tokens) + " of " + std::to_string(*budget.max_tokens);
  }
  // Tested second so that its text replaces the token text when both limits are passed.
  if (budget.max_model_calls && usage.model_calls > *budget.max_model_calls) {
    limit = "model calls: " + std::to_string(usage.model_calls) + " of " + std::to_string(*budget.max_model_calls);
  }
  return limit;
}

Json clip_json_value(const Json& input) {
  if (input.is_string()) return clip_trimmed(input.get_ref<const std::string&>(), kPreviewChars);
  if (input.is_array()) {
    Json out = Json::array();
    for (std::size_t i = 0; i < input.size() && i < kPreviewItems; ++i) out.push_back(clip_json_value(input[i]));
    return out;
  }
  if (input.is_object()) {
    Json out = Json::object();
    // Keys are copied whole and none is dropped; only the values are shortened.
    for (const auto& [key, value] : input.items()) out[key] = clip_json_value(value);
    return out;
  }
  // Numbers, booleans and null are returned unchanged.
  return input;
}

// Books on the task first, then on the agent, then emits the event, and only then acts on a passed
// limit. The callbacks read the event by reference, so it must stay intact until the emit moves it
// away. If the task is unknown, no limit is found but the event is still emitted.
void record_model_calls(Orchestrator& orch, std::string_view task, std::string_view agent,
                        runtime::HarnessEvent event) {
  namespace e = runtime::event;
  // The task's counters of steps, tool calls and reused calls are kept in
  // memory only; a model call or a tool result is persisted.
  std::optional<std::string> limit;
  (void)orch.tasks().change_if(task, [&](TaskRecord& record) {
    auto& usage = record.usage;
    if (std::holds_alternative<e::Step>(event)) {
      add_saturating(usage.steps, 1);
    } else if (const auto* call = std::get_if<e::ModelCall>(&event)) {
      usage_book_model_call(usage, call->usage);
      // Checked on the counters just booked, within the same change. Only model calls set the
      // limit, so steps and tool results cannot trigger a budget stop.
      limit = exceeded_limit(usage, record.budget);
      return true;
    } else if (const auto* started = std::get_if<e::ToolCall>(&event)) {
      tool_call_started(record.tool_calls, started->id, started->action);
    } else if (const auto* result = std::get_if<e::ToolResult>(&event)) {
      (void)tool_call_finished(record.tool_calls, result->id, result->ok, result->summary, result->invocation,
                               result->duration_ms);
      // Counted whether or not the id matched a logged call, as the result of the match is
      // ignored.
      add_saturating(usage.tool_calls, 1);
      return true;
    } else if (const auto* duplicate = std::get_if<e::Duplicate>(&event)) {
      tool_call_reused(record.tool_calls, duplicate->action, duplicate->reused);
    }
    return false;
  });
  // The agent's usage rides on its next persisted change. It is booked in a
  // hold of its own: a reader in between sees the task one booking ahead of
  // its agent, and only the task's counters are checked against a budget.
  orch.agents().change_in_memory(agent, [&](AgentRecord& record) {
    auto& usage = record.usage;
    if (std::holds_alternative<e::Step>(event)) {
      add_saturating(usage.steps, 1);
    } else if (const auto* context = std::get_if<e::Context>(&event)) {
      // Reports of other roles leave the last kept one in place.
      if (context->report.role == "reason") record.last_context = context->report;
    } else if (const auto* call = std::get_if<e::ModelCall>(&event)) {
      usage_book_model_call(usage, call->usage);
    } else if (std::holds_alternative<e::ToolResult>(event)) {
      add_saturating(usage.tool_calls, 1);
    }
  });
  if (const auto* started = std::get_if<e::ToolCall>(&event)) {
    orch.agents().set_current_call(
        agent, CurrentCall{std::string(task), started->action, clip_json_value(started->input), orch.now_ms()});
  }
  // Moves the event, so anything that reads it must come before this line.
  orch.events().emit(ev::Agent{std::string(task), std::string(agent), std::move(event)});
  // Comes after the emit so that subscribers see the model call before the budget event it caused.
  if (limit) budget_check_after_turn(orch, task, *limit);
}

void budget_check_after_turn(Orchestrator& orch, std::string_view task, const std::string& limit) {
  const auto found = orch.tasks().get(task);
  // Usage stays over the budget once it has passed it, so without the stop reason test each later
  // model call would emit again. The test also keeps an earlier reason, such as a cancellation,
  // from being replaced.
  if (!found || !is_unfinished(found->state) || orch.tasks().stop_reason(task)) return;
  orch.events().emit(ev::BudgetExceeded{std::string(task), limit});
  orch.tasks().tree_stop(task, StopReason::budget(limit));
}

}  // namespace qiv::orchestrate
