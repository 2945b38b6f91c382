#include "qiv/ui/resources/agent_task_arms.hpp"

#include <condition_variable>
#include <mutex>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/product_agent_task_ops.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::AgentSpec;
using orchestrate::Orchestrator;
using orchestrate::TaskSpec;

constexpr std::size_t kMaxRequestBytes = 128;

bool bounded_request(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxRequestBytes;
}


CallResult task_answer(std::expected<std::string, UiError> id) {
  if (!id) return std::unexpected(std::move(id).error());
  return Json{{"task", std::move(*id)}};
}

CallResult create_agent(AgentTaskOperations& ops, Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  const Json* request = p.find("request_id");
  if (!bounded_request(request)) return std::unexpected(std::string("a creation request is required"));
  auto spec = p.typed<AgentSpec>("spec");
  if (!spec) return std::unexpected(std::move(spec).error());
  if (spec->name.size() > orchestrate::kAgentNameMaxBytes || utf8::char_count(spec->role) > orchestrate::kRoleChars) {
    return std::unexpected(std::string("name or role is too long"));
  }
  return ops.create_agent_from_chat(orch, creation_key(cx.ref.location, request->get<std::string>()),
                                    std::move(*spec));
}

CallResult submit_task(AgentTaskOperations& ops, Orchestrator& orch, const ResourceContext& cx) {
  const Params p(cx.input);
  const bool idempotent = cx.input.is_object() && cx.input.contains("request_id");
  if (!idempotent) {
    auto spec = p.typed<TaskSpec>("task");
    if (!spec) return std::unexpected(std::move(spec).error());
    return task_answer(ops.submit_task_command(orch, p.text("agent"), std::move(*spec)));
  }
  const Json* request = p.find("request_id");
  if (!bounded_request(request)) return std::unexpected(std::string("a bounded message request is required"));
  const Json* task = p.find("task");
  if (!task || !task->is_object()) return std::unexpected(std::string("a chat turn needs an objective"));
  for (const auto& [key, value] : task->items()) {
    if (key != "objective" && key != "context" && key != "thread" && key != "images") {
      return std::unexpected(std::string("idempotent chat turns accept only objective, context, thread and images"));
    }
  }
  auto spec = p.typed<TaskSpec>("task");
  if (!spec) return std::unexpected(std::move(spec).error());
  if (trim_unicode_whitespace(spec->objective).empty()) return std::unexpected(std::string("a task needs an objective"));
  // A chat turn is the person writing to the agent: the page may not name the
  // flag (the keys above leave it out), so it is set here, and only for the
  // person's own page or window, as its carrier stamped the call. It is what
  // lets the turn bring its results back, reach every live colleague and set
  // its own role or group, which a saved token, a linked runtime or a call
  // forwarded from another runtime's project route is not given.
  spec->person = cx.caller == ResourceCaller::person;
  std::string key = chat_turn_key(cx.ref.location, request->get<std::string>(), spec->thread);
  return task_answer(ops.submit_task(orch, p.text("agent"), std::move(key), std::move(*spec)));
}

// The outcome of a command that runs on its own thread, kept for a waiter
// that may have stopped waiting.
struct CommandOutcome {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<std::expected<void, UiError>> result;
};

// Runs CancelTask on a task of the host and waits for it at most the
// configured time: a cancellation still running answers {"stopping": true}
// and goes on to its end by itself.
CallResult cancel_task(const ArmContext& arm, const std::shared_ptr<AgentTaskOperations>& ops,
                       const std::shared_ptr<Orchestrator>& orch, std::string task) {
  auto outcome = std::make_shared<CommandOutcome>();
  auto run = [ops, orch, task = std::move(task), outcome](std::stop_token closing) {
    auto result = ops->cancel_task(*orch, task, std::move(closing));
    {
      std::lock_guard lock(outcome->mutex);
      outcome->result.emplace(std::move(result));
    }
    outcome->done.notify_all();
  };
  if (!arm.tasks.spawn("cancel task", run)) return std::unexpected(std::string("stopped"));
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait_for(lock, arm.stop, arm.services.cancel_wait, [&] { return outcome->result.has_value(); });
  if (!outcome->result) return Json{{"stopping", true}};
  if (!*outcome->result) return std::unexpected(outcome->result->error());
  return Json::object();
}

}  // namespace

CallResult run_agent_task_arm(const ArmContext& arm, const ResourceContext& cx) {
  auto found = chat_orchestrator(arm, cx.ref);
  if (!found) return std::unexpected(std::move(found).error());
  const std::shared_ptr<Orchestrator> orch = std::move(*found);
  const std::shared_ptr<AgentTaskOperations> ops = arm.services.agent_tasks;

  const Params p(cx.input);
  switch (cx.kind) {
    case K::spawn_agent: {
      auto spec = p.typed<AgentSpec>("spec");
      if (!spec) return std::unexpected(std::move(spec).error());
      return ops->spawn_agent(*orch, std::move(*spec));
    }
    case K::create_agent:
      return create_agent(*ops, *orch, cx);
    case K::submit_task:
      return submit_task(*ops, *orch, cx);
    case K::cancel_task:
      return cancel_task(arm, ops, orch, p.text("task"));
    case K::retry_task: {
      auto retried = ops->retry_task(*orch, p.text("task"));
      if (!retried) return std::unexpected(std::move(retried).error());
      return Json::object();
    }
    default:
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui
