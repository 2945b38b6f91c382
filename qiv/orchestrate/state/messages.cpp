// Messages between agents: OrchAgents::deliver_message.

#include "qiv/orchestrate/state/messages.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "qiv/core/log.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/records.hpp"
#include "qiv/core/scrub.hpp"

namespace qiv::orchestrate {

namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// A running task of the receiver whose turn takes messages now.
struct Steerable {
  std::optional<std::string> thread;  // the conversation the turn runs in, none for the main one
  std::shared_ptr<SteeringInbox> inbox;
};

// The conversation a task's turn runs in, as far as messages go: its own
// thread, when it is a plain task of the agent on a thread other than the
// agent's current one.
std::optional<std::string> task_thread(const TaskRecord& task, const std::optional<std::string>& session) {
  if (task.conversation || task.run || task.submission || !task.thread) return std::nullopt;
  if (session && *task.thread == *session) return std::nullopt;
  return task.thread;
}

}  // namespace

std::string message_edge_id(std::uint64_t at_ms) {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return std::to_string(at_ms) + "-" + uuid;
}

std::string message_text_kept(std::string_view text) {
  return clip_trimmed(qiv::scrub_secrets(text), kMessageTextKept);
}

std::expected<bool, OrchError> OrchAgents::deliver_message(const CallerIdentity& caller, std::string_view receiver,
                                                          std::string_view text, std::string_view context,
                                                          std::optional<std::string> thread) {
  // A message that brings context says something even without text of its own.
  if (trim_unicode_whitespace(text).empty() && context.empty()) {
    return std::unexpected(orch_refusal("an empty message"));
  }
  if (context.size() > kMessageContextLimit) {
    return std::unexpected(orch_refusal("message context exceeds its size limit"));
  }

  const auto now = orch_.now_ms();
  bool delivered = false;
  std::optional<std::string> event_thread;
  {
    auto s = orch_.state();
    // Only an agent's own identity makes it a fellow agent; a person is
    // never one, whatever name a request carries.
    const bool fellow_agent = caller.is_agent && caller.name != receiver && s->agents.contains(caller.name);

    auto found = s->agents.find(receiver);
    if (found == s->agents.end()) return std::unexpected(unknown_agent_error(receiver));
    AgentRecord& agent = found->second.record;
    if (agent.state == AgentState::terminated) return std::unexpected(agent_terminated_error(receiver));

    std::optional<std::string> target_thread = thread;
    if (target_thread && agent.session && *target_thread == *agent.session) target_thread.reset();

    std::vector<Steerable> steerable;
    for (const auto& id : agent.running) {
      auto task = s->tasks.find(id);
      if (task == s->tasks.end() || !task->second.steering) continue;
      steerable.push_back({task_thread(task->second.record, agent.session), task->second.steering});
    }

    std::size_t pending = 0;
    for (const auto& mail : agent.inbox) pending = saturating_add(pending, mail.context.size());
    for (const auto& turn : steerable) pending = saturating_add(pending, turn.inbox->pending_context_bytes());
    pending = saturating_add(pending, context.size());
    if (pending > kPendingContextLimit) return std::unexpected(orch_refusal("pending message context is full"));

    const Steerable* chosen = nullptr;
    for (const auto& turn : steerable) {
      if (turn.thread == target_thread) {
        chosen = &turn;
        break;
      }
    }
    // An agent writing to an agent busy with one task reaches that task
    // whatever conversation it runs in.
    if (!chosen && !thread && fellow_agent && agent.running.size() == 1 && steerable.size() == 1) {
      chosen = &steerable.front();
    }

    if (chosen) {
      auto pushed = chosen->inbox->push_with_context("Message from " + caller.name + ": " + std::string(text),
                                                     std::string(context));
      if (!pushed) return std::unexpected(orch_refusal(std::move(pushed).error()));
      delivered = true;
      event_thread = chosen->thread;
    } else {
      agent.inbox.push_back(Mail{.from = caller.name,
                                 .text = std::string(text),
                                 .context = std::string(context),
                                 .task = caller.task,
                                 .at_ms = now,
                                 .thread = target_thread,
                                 .result = false});
      event_thread = std::move(target_thread);
    }
  }

  // The mail is stored with the agent.
  if (!delivered) orch_.agents().touch(receiver);

  MessageEdge edge{caller.name, std::string(receiver), caller.task, orch_.now_ms()};
  const std::string kept = message_text_kept(text);
  const std::string id = message_edge_id(edge.at_ms);
  const Json stored = rec::write_value(StoredMessageEdge{edge.from, edge.to, edge.task, edge.at_ms, kept});
  if (auto put = store::store_record_put(*orch_.store_, kMessageEdgeKind, id, orch_.project_.id, stored); !put) {
    log::warn(kOrchestratorLog, "could not store a message between agents: " + put.error().full_text(),
              {{"record", id}});
  }

  orch_.state()->messages.push_back(edge);

  orch_.events().emit(ev::Message{.from = std::move(edge.from),
                         .to = std::move(edge.to),
                         .task = std::move(edge.task),
                         .text = kept,
                         .delivered = delivered,
                         .thread = std::move(event_thread)});
  return delivered;
}

}  // namespace qiv::orchestrate
