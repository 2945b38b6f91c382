/*
 * Carries out agent and task requests against the orchestrator passed to each call and answers
 * with JSON, an id or a UiError. Spawning, command submission, cancelling and retrying are wrapped
 * as command values and go through run_command. Creation from a chat and keyed submission call the
 * orchestrator's functions directly, because they carry a request key. The class itself keeps only
 * the model check, so what must survive between calls, such as a creation receipt, is read from
 * and written through the orchestrator.
 */
#include "qiv/ui/resources/product_agent_task_ops.hpp"

#include <utility>
#include <variant>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/ops/task_submission.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

namespace {

using orchestrate::AgentRecord;
using orchestrate::AgentSpec;
using orchestrate::OrchError;
using orchestrate::Orchestrator;
using orchestrate::orch_refusal;

// The one road of the person's orchestration commands; the error as the
// person reads it.
std::expected<orchestrate::CommandReply, UiError> command(Orchestrator& orch,
                                                          orchestrate::OrchestrationCommand command,
                                                          std::stop_token stop = {}) {
  // A caller that gives no stop passes a default stop_token, which can never be signalled, so only
  // cancel_task's wait can be ended this way.
  auto reply = orchestrate::run_command(orch, std::move(command), std::move(stop));
  if (!reply) return std::unexpected(ui_error(std::move(reply).error()));
  return std::move(*reply);
}

// Drops the reply of a command whose success is the whole answer, and passes its error on.
std::expected<void, UiError> task_done(std::expected<orchestrate::CommandReply, UiError> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// The pointer borrows from the object and is valid only while that object lives unchanged. Null
// stands both for a missing member and for one that is not a string.
const std::string* string_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The receipt is looked up before the name and the model are checked. A repeat would otherwise be
// refused because its name is taken, by the very agent the first request made.
std::expected<AgentRecord, OrchError> created_from_chat(Orchestrator& orch, const std::string& key, AgentSpec spec,
                                                        const ModelChoiceCheck& check_model) {
  // The creation lock makes the receipt's lookup and the creation one step:
  // a copy of the request arriving meanwhile finds the receipt made here.
  auto held = orch.agent_tool_lock().acquire({});
  if (!held) return std::unexpected(orchestrate::orch_runtime_error("the creation was stopped"));

  const std::string digest = QIV_TRY(agent_creation_digest(spec));

  const auto receipt = QIV_TRY(orchestrate::orch_store(store::store_record_get(orch.store(), kChatCreationKind, key)));
  if (receipt) {
    const std::string* stored_digest = receipt->is_object() ? string_member(*receipt, "digest") : nullptr;
    const std::string* project = receipt->is_object() ? string_member(*receipt, "project") : nullptr;
    // For example, key k1 sent first with spec A stores A's digest; k1 sent again with spec B has
    // another digest and is refused, not answered with A's agent.
    if (!stored_digest || *stored_digest != digest || !project || *project != orch.project_id()) {
      return std::unexpected(orch_refusal("that creation request has different inputs"));
    }
    // The receipt is an object here: had it not been, stored_digest would be null and the test
    // above would have refused it.
    const std::string* agent = string_member(*receipt, "agent");
    if (!agent) return std::unexpected(orch_refusal("invalid creation receipt"));
    // The answer is the agent as the registry holds it now. If it is gone, the repeat fails and
    // makes no second agent.
    auto found = orch.agents().get(*agent);
    if (!found) return std::unexpected(orchestrate::unknown_agent_error(*agent));
    return std::move(*found);
  }

  if (orch.agents().get(spec.name)) return std::unexpected(orch_refusal("an agent with that name already exists"));
  // Runs before the spawn, so a refused model ends the request with no agent made.
  if (spec.model && check_model) QIV_TRY(check_model(*spec.model));
  orchestrate::SpawnOptions options;
  options.creation_request = key;
  // These member names must match those read above, or a repeat could not be recognised. The name
  // is copied here, before the spec is moved away.
  options.chat_creation = Json{{"agent", spec.name}, {"project", orch.project_id()}, {"digest", digest}};
  return orchestrate::spawn_agent(orch, std::move(spec), std::move(options));
}

}  // namespace

// Receipts are compared by this digest alone, so a change in how a spec is written as text makes
// repeats of earlier requests look like different inputs.
std::expected<std::string, OrchError> agent_creation_digest(const AgentSpec& spec) {
  auto text = rec::try_write_value(spec);
  if (!text) return std::unexpected(orchestrate::orch_json_error(std::move(text.error().message)));
  return blake3_hex(print_json(*text));
}

AgentTaskOperations::AgentTaskOperations(ModelChoiceCheck check_model)
    : check_model_(std::move(check_model)) {}

std::expected<Json, UiError> AgentTaskOperations::spawn_agent(Orchestrator& orch, AgentSpec spec) {
  auto made = command(orch, {orchestrate::cmd::SpawnAgent{std::move(spec)}});
  if (!made) return std::unexpected(std::move(made).error());
  // Relies on run_command answering SpawnAgent with AgentCreated; std::get throws on another kind
  // of reply.
  return std::get<orchestrate::reply::AgentCreated>(made->kind).agent.write_json();
}

std::expected<Json, UiError> AgentTaskOperations::create_agent_from_chat(Orchestrator& orch,
                                                                               std::string key, AgentSpec spec) {
  // Only this path consults check_model_; spawn_agent hands its spec on without it.
  auto made = created_from_chat(orch, key, std::move(spec), check_model_);
  if (!made) return std::unexpected(ui_error(std::move(made).error()));
  return made->write_json();
}

std::expected<std::string, UiError> AgentTaskOperations::submit_task_command(Orchestrator& orch,
                                                                                  std::string agent,
                                                                                  orchestrate::TaskSpec spec) {
  auto submitted = command(orch, {orchestrate::cmd::SubmitTask{std::move(agent), std::move(spec)}});
  if (!submitted) return std::unexpected(std::move(submitted).error());
  return std::get<orchestrate::reply::TaskSubmitted>(submitted->kind).task;
}

std::expected<std::string, UiError> AgentTaskOperations::submit_task(Orchestrator& orch, std::string agent,
                                                                    std::string key, orchestrate::TaskSpec spec) {
  // The key goes last here, unlike in this method's own parameters.
  auto id = orchestrate::submit_task(orch, agent, std::move(spec), key);
  if (!id) return std::unexpected(ui_error(std::move(id).error()));
  return std::move(*id);
}

std::expected<void, UiError> AgentTaskOperations::cancel_task(Orchestrator& orch, std::string task,
                                                                    std::stop_token stop) {
  return task_done(command(orch, {orchestrate::cmd::CancelTask{std::move(task)}}, std::move(stop)));
}

std::expected<void, UiError> AgentTaskOperations::retry_task(Orchestrator& orch, std::string task) {
  return task_done(command(orch, {orchestrate::cmd::RetryTask{std::move(task)}}));
}

}  // namespace qiv::ui
