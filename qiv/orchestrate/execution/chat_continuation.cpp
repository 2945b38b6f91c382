/*
 * Decides whether an agent's chat gets one more task to use its colleagues' results, and creates
 * that task. continue_chat_with_results takes the hand-off lock, fetches the agent and the task
 * list, and lets decide work on those alone. What decide returns, a spec, a key and the id of the
 * person's request, is turned into a task, marked as continuing that request and passed to the
 * dispatch hook if there is one. The lock is held from the decision to the end, so the key check
 * and the creation form one step.
 */
#include "qiv/orchestrate/execution/chat_continuation.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

// Counted from the person's latest message in the chat, so a new message starts the count again.
constexpr std::size_t kMaxContinuations = 3;

// The conversation a thread names: none for the agent's main one.
std::optional<std::string> chat_of(const std::optional<std::string>& thread, const AgentRecord& agent) {
  // Folding the agent's own session into "none" lets two tasks of the main chat compare equal even
  // when one names the session and the other names no thread.
  if (!thread || thread == agent.session) return std::nullopt;
  return thread;
}

// Points into `task`, so the result lives no longer than that record; null when the origin is not
// an agent's task.
const std::string* origin_task(const TaskRecord& task) {
  const auto* from = std::get_if<AgentOrigin>(&task.origin);
  return from ? &from->task : nullptr;
}

struct Continuation {
  TaskSpec spec;
  std::string key;
  std::string request;
};

// Over copies of the agent and the project's tasks, taken under the
// hand-off lock: the continuation to create, none when the chat is not to be
// continued now.
std::optional<Continuation> decide(const AgentRecord& agent, const std::vector<TaskRecord>& tasks,
                                   const std::optional<std::string>& asked) {
  const std::string_view name = agent.name;
  // Views and pointers into `tasks`, which must stay unchanged while the index is in use.
  std::map<std::string_view, const TaskRecord*> by_id;
  for (const auto& t : tasks) by_id.emplace(t.id, &t);
  const auto find = [&](std::string_view id) -> const TaskRecord* {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  };
  if (agent.state != AgentState::idle && agent.state != AgentState::running && agent.state != AgentState::waiting) {
    return std::nullopt;
  }
  if (agent.spec.model && parse_agent_reference(*agent.spec.model)) return std::nullopt;
  const auto chat = chat_of(asked, agent);

  std::vector<const TaskRecord*> in_chat;
  for (const auto& t : tasks) {
    if (t.owner == name && is_agent_work(t) && chat_of(t.thread, agent) == chat) in_chat.push_back(&t);
  }
  // The chat goes on when the agent's own task in it ends.
  if (std::ranges::any_of(in_chat, [](const TaskRecord* t) { return is_unfinished(t->state); })) return std::nullopt;

  std::vector<const TaskRecord*> colleagues;
  // Colleagues are known by the result mails they left in this chat; a mail whose task is no
  // longer listed is passed over.
  for (const auto& mail : agent.inbox) {
    if (!mail.result || !mail.task || chat_of(mail.thread, agent) != chat) continue;
    if (const auto* t = find(*mail.task)) colleagues.push_back(t);
  }
  // An empty list also gives false, so a chat with no colleague results stops here, as does one
  // whose colleagues were all cancelled.
  const bool any_live =
      std::ranges::any_of(colleagues, [](const TaskRecord* t) { return t->state != TaskState::cancelled; });
  if (!any_live) return std::nullopt;

  for (const TaskRecord* colleague : colleagues) {
    const std::string* started_from = origin_task(*colleague);
    if (!started_from) continue;
    // Colleagues still working from the same task hold the chat back.
    for (const auto& t : tasks) {
      const std::string* from = origin_task(t);
      if (is_unfinished(t.state) && t.handoff_key && from && *from == *started_from) return std::nullopt;
    }
    // An origin that is not in the list does not block; only a failed or cancelled one does.
    if (const auto* origin = find(*started_from)) {
      const auto state = origin->state;
      if (state == TaskState::failed || state == TaskState::cancelled) return std::nullopt;
    }
  }

  // The latest message wins, and equal times are settled by the larger id, so the choice does not
  // depend on list order.
  const TaskRecord* request = nullptr;
  for (const TaskRecord* t : in_chat) {
    if (!is_person_message(*t)) continue;
    if (!request || t->created_ms > request->created_ms ||
        (t->created_ms == request->created_ms && t->id > request->id)) {
      request = t;
    }
  }
  if (!request) return std::nullopt;
  const auto made = static_cast<std::size_t>(std::ranges::count_if(
      in_chat, [&](const TaskRecord* t) { return t->continues && t->created_ms >= request->created_ms; }));
  if (made >= kMaxContinuations) return std::nullopt;
  // The count is part of the key, giving each step its own: request r1 hashes "continue:r1:0"
  // first, then "continue:r1:1" once one continuation is counted.
  std::string key = blake3_hex("continue:" + request->id + ":" + std::to_string(made));
  for (const auto& t : tasks) {
    if (t.handoff_key == key) return std::nullopt;
  }

  Continuation out;
  out.spec.objective = std::string(kContinueWithColleagues);
  // Uses the thread as the request stored it, not the folded form used for comparing.
  out.spec.thread = request->thread;
  out.key = std::move(key);
  out.request = request->id;
  return out;
}

void warn(std::string_view agent, const std::string& error) {
  log::warn(kThreadsLog, "could not continue the chat with its colleagues' results",
            {{"agent", std::string(agent)}, {"error", error}});
}

}  // namespace

void continue_chat_with_results(Orchestrator& orch, std::string_view agent, std::optional<std::string> chat) {
  auto held = orch.handoff_lock().acquire({});
  if (!held) return;
  const auto found = orch.agents().get(agent);
  if (!found) return;
  auto next = decide(*found, orch.tasks().list(), chat);
  if (!next) return;
  auto created = create_task_for_agent(orch, agent, std::move(next->spec), Origin{ExternalOrigin{}}, std::nullopt,
                                            next->key);
  if (!created) return warn(agent, created.error().full_text());
  // The mark is what later decisions count towards the limit, so it is set before the task can be
  // dispatched.
  orch.tasks().set_continues(*created, next->request);
  if (const auto* hooks = orch.hooks(); hooks && hooks->dispatch_ready) {
    if (auto ready = hooks->dispatch_ready(orch, *created); !ready) warn(agent, ready.error().full_text());
  }
}

}  // namespace qiv::orchestrate
