#include "qiv/ui/resources/product_agent_task_ops.hpp"

#include <set>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/retry.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui {

namespace {

using orchestrate::AgentRecord;
using orchestrate::AgentSpec;
using orchestrate::OrchError;
using orchestrate::Orchestrator;
using orchestrate::orch_refusal;

std::string text_of(const OrchError& error) { return error.full_text(); }

std::expected<void, std::string> done(std::expected<void, OrchError> result) {
  if (!result) return std::unexpected(text_of(result.error()));
  return {};
}

const std::string* text_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::expected<AgentRecord, OrchError> created_from_chat(Orchestrator& orch, const std::string& key, AgentSpec spec,
                                                        const ModelChoiceCheck& check_model) {
  // The creation lock makes the receipt's lookup and the creation one step:
  // a copy of the request arriving meanwhile finds the receipt made here.
  auto held = orch.agent_tool_lock().acquire({});
  if (!held) return std::unexpected(orchestrate::orch_runtime_error("the creation was stopped"));

  const std::string digest = QIV_TRY(agent_creation_digest(spec));

  const auto receipt = QIV_TRY(orchestrate::orch_store(store::store_record_get(orch.store(), kChatCreationKind, key)));
  if (receipt) {
    const std::string* stored_digest = receipt->is_object() ? text_member(*receipt, "digest") : nullptr;
    const std::string* project = receipt->is_object() ? text_member(*receipt, "project") : nullptr;
    if (!stored_digest || *stored_digest != digest || !project || *project != orch.project_id()) {
      return std::unexpected(orch_refusal("that creation request has different inputs"));
    }
    const std::string* agent = text_member(*receipt, "agent");
    if (!agent) return std::unexpected(orch_refusal("invalid creation receipt"));
    auto found = orch.agent_get(*agent);
    if (!found) return std::unexpected(orchestrate::unknown_agent_error(*agent));
    return std::move(*found);
  }

  if (orch.agent_get(spec.name)) return std::unexpected(orch_refusal("an agent with that name already exists"));
  if (spec.model && check_model) QIV_TRY(check_model(*spec.model));
  orchestrate::SpawnOptions options;
  options.creation_request = key;
  options.chat_creation = Json{{"agent", spec.name}, {"project", orch.project_id()}, {"digest", digest}};
  return orch.spawn_agent(std::move(spec), std::move(options));
}

}  // namespace

std::expected<std::string, OrchError> agent_creation_digest(const AgentSpec& spec) {
  auto text = rec::try_write_value(spec);
  if (!text) return std::unexpected(orchestrate::orch_json_error(std::move(text.error().message)));
  return blake3_hex(print_json(*text));
}

ProductAgentTaskOperations::ProductAgentTaskOperations(ModelChoiceCheck check_model)
    : check_model_(std::move(check_model)) {}

std::expected<Json, std::string> ProductAgentTaskOperations::spawn_agent(Orchestrator& orch, AgentSpec spec) {
  // Two creations never interleave: the second starts once the first has
  // returned, failed or not.
  auto held = orch.agent_tool_lock().acquire({});
  if (!held) return std::unexpected(std::string("the creation was stopped"));
  auto made = orch.spawn_agent(std::move(spec));
  if (!made) return std::unexpected(text_of(made.error()));
  return made->write_json();
}

std::expected<Json, std::string> ProductAgentTaskOperations::create_agent_from_chat(Orchestrator& orch,
                                                                                   std::string key, AgentSpec spec) {
  auto made = created_from_chat(orch, key, std::move(spec), check_model_);
  if (!made) return std::unexpected(text_of(made.error()));
  return made->write_json();
}

std::expected<std::string, std::string> ProductAgentTaskOperations::submit_task_command(Orchestrator& orch,
                                                                                      std::string agent,
                                                                                      orchestrate::TaskSpec spec) {
  if (trim_unicode_whitespace(spec.objective).empty()) return std::unexpected(std::string("a task needs an objective"));
  auto id = orch.create_task_and_dispatch(agent, std::move(spec));
  if (!id) return std::unexpected(text_of(id.error()));
  return std::move(*id);
}

std::expected<void, std::string> ProductAgentTaskOperations::cancel_task(Orchestrator& orch, std::string task,
                                                                        std::stop_token stop) {
  return done(cancel_task_tree(orch, task, std::move(stop)));
}

std::expected<void, std::string> ProductAgentTaskOperations::retry_task(Orchestrator& orch, std::string task) {
  return done(orchestrate::retry_task(orch, task));
}

std::expected<void, OrchError> cancel_task_tree(Orchestrator& orch, std::string_view task, std::stop_token stop) {
  std::vector<std::string> stack{std::string(task)};
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(id).second) continue;
    QIV_TRY(orch.task_cancel(id));
    const auto ended = QIV_TRY(orch.wait_task_end(id, stop));
    stack.insert(stack.end(), ended.children.begin(), ended.children.end());
  }
  return {};
}

}  // namespace qiv::ui
