/*
 * Classifies tasks by which record fields are set and derives from that their conversation, lane
 * key, title and execution mode. The predicates at the top are shared: side threads and titles
 * build on the agent-work test, while the mode decision builds on the person-message test and on
 * comparing conversations. Functions taking an orchestrator look tasks and agents up by id under
 * its state lock; the rest work on the records, strings or store passed in. Store failures and
 * unreadable records are returned as errors, except in the mode decision, which falls back to
 * manual.
 */
#include "qiv/orchestrate/state/general_threads.hpp"

#include <vector>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kAgentPrefix = "agent:";

bool has_none_of_conversation_run_submission(const TaskRecord& t) {
  return !t.conversation && !t.run && !t.submission;
}

bool external(const TaskRecord& t) { return std::holds_alternative<ExternalOrigin>(t.origin); }

// The conversation a task runs in, given its agent's session.
std::optional<std::string> conversation_with(const TaskRecord& t, const std::optional<std::string>& session) {
  return t.thread ? t.thread : session;
}

// Agent work without a thread of its own runs in the session, so it has no side thread. With no
// session known, a thread that is set counts as a side thread.
std::optional<std::string> side_thread(const TaskRecord& t, const std::optional<std::string>& session) {
  if (!has_none_of_conversation_run_submission(t) || !t.thread) return std::nullopt;
  if (session && *t.thread == *session) return std::nullopt;
  return t.thread;
}

// Not clip_line: a title keeps only the first line and its 60 characters come before the "…".
std::string thread_title(std::string_view objective) {
  constexpr std::string_view kEllipsis = "\u2026";
  auto line = objective.substr(0, objective.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string trimmed(trim_unicode_whitespace(line));
  if (utf8::char_count(trimmed) <= kThreadTitleChars) return trimmed;
  std::string cut = clip_chars(trimmed, kThreadTitleChars);  // the first 60 characters and "…"
  // Takes the ellipsis off by its byte length so that whitespace left at the cut can be trimmed
  // before it goes back on. If the 60th character is a space, the title is 59 characters and then
  // the ellipsis.
  cut.resize(cut.size() - kEllipsis.size());
  return std::string(trim_unicode_whitespace(cut)) + std::string(kEllipsis);
}

}  // namespace

std::optional<AgentReference> parse_agent_reference(std::string_view model) {
  // The length test rejects a bare "agent:". "agent::x" passes it and is rejected below for its
  // empty name.
  if (model.size() <= kAgentPrefix.size() || !model.starts_with(kAgentPrefix)) return std::nullopt;
  const auto rest = model.substr(kAgentPrefix.size());
  const auto colon = rest.find(':');
  // Only the first colon separates: "agent:codex:o3:high" gives name "codex" and rest "o3:high".
  // Without a colon the count is npos, so the name takes everything.
  AgentReference ref{.name = std::string(rest.substr(0, colon)), .rest = std::nullopt};
  // A trailing colon, as in "agent:claude:", leaves the rest unset instead of empty.
  if (colon != std::string_view::npos && colon + 1 < rest.size()) ref.rest = std::string(rest.substr(colon + 1));
  if (ref.name.empty()) return std::nullopt;
  return ref;
}

std::expected<void, OrchError> refuse_agent_program(const AgentRecord& agent) {
  if (agent.spec.model && parse_agent_reference(*agent.spec.model))
    return std::unexpected(orch_refusal(agent.name + " runs on an agent program, one conversation"));
  return {};
}

bool is_agent_work(const TaskRecord& t) { return has_none_of_conversation_run_submission(t); }

// A thread or a `continues` link doesn't disqualify a task here, so a person's message may be in a
// side thread or follow an earlier task.
bool is_person_message(const TaskRecord& t) {
  return external(t) && t.person && !t.reply && !t.group_turn && !t.run && !t.schedule && !t.conversation &&
         !t.submission && !t.item;
}

// The same conditions as is_person_message, except that a group turn is accepted too, with or
// without a person.
bool is_chat_turn(const TaskRecord& t) {
  return external(t) && (t.person || t.group_turn) && !t.reply && !t.run && !t.schedule && !t.conversation &&
         !t.submission && !t.item;
}

std::string main_lane_key(std::string_view project, std::string_view agent) {
  return std::string(project) + "/" + std::string(agent);
}

// Extends the main key, so project "p1", agent "ann" and thread "th1" give "p1/ann/thread/th1".
std::string thread_lane_key(std::string_view project, std::string_view agent, std::string_view thread) {
  return main_lane_key(project, agent) + "/thread/" + std::string(thread);
}

// An unknown task gives none. An unknown owner is treated as an agent without a session, so the
// task's thread still counts. The result is a copy and outlives the state lock.
std::optional<std::string> task_side_thread(Orchestrator& orch, std::string_view id) {
  auto s = StateAccess::state(orch);
  auto task = s->tasks.find(id);
  if (task == s->tasks.end()) return std::nullopt;
  auto agent = s->agents.find(task->second.record.owner);
  const std::optional<std::string> session =
      agent == s->agents.end() ? std::nullopt : agent->second.record.session;
  return side_thread(task->second.record, session);
}

std::map<std::string, std::string> agent_thread_titles(const AgentRecord& agent, std::span<const TaskRecord> tasks) {
  std::map<std::string, std::string> titles;
  for (const auto& t : tasks) {
    if (t.owner != agent.name) continue;
    std::optional<std::string> key;
    // A task with a conversation, run or submission counts towards the agent's session even if it
    // has a thread. If the agent has no session, such a task names nothing.
    if (has_none_of_conversation_run_submission(t) && t.thread)
      key = t.thread;
    else if (agent.session)
      key = agent.session;
    if (!key) continue;
    // A blank objective is skipped without claiming the key, so a later task can still title that
    // conversation.
    if (trim_unicode_whitespace(t.objective).empty() || titles.contains(*key)) continue;
    titles.emplace(*key, thread_title(t.objective));
  }
  return titles;
}

std::expected<void, OrchError> check_result_conversation(Orchestrator& orch, std::string_view conversation) {
  auto value = QIV_TRY(orch_store(store::store_session_get(orch.store(), conversation)));
  if (value) {
    auto session = QIV_TRY(orch_read(SessionRecord::from_json(*value)));
    // A conversation of the orchestrator's own project is accepted without taking the state lock.
    // One from another project passes if some agent's scope is that project; a conversation not in
    // the store gets the same refusal as a foreign one.
    if (session.project == orch.project_id()) return {};
    auto s = StateAccess::state(orch);
    for (const auto& [name, agent] : s->agents)
      if (agent.record.scope == session.project) return {};
  }
  return std::unexpected(orch_refusal("the schedule's result conversation is unavailable in this project"));
}

ExecutionMode task_execution_mode(Orchestrator& orch, const TaskRecord& task, const AgentRecord& agent,
                                  const SessionRecord& turn_conversation) {
  // Checked first, so an agent program stays manual even when a person writes to it in a chat with
  // another mode.
  if (agent.spec.model && parse_agent_reference(*agent.spec.model)) return ExecutionMode::manual;
  if (external(task)) {
    if (is_person_message(task)) return turn_conversation.execution_mode;
    // A continuation takes the chat's mode when its direct parent is a person's message to the
    // same owner in the same conversation. The parent's own `continues` isn't followed. An unknown
    // parent means manual.
    if (task.continues) {
      auto s = StateAccess::state(orch);
      auto parent = s->tasks.find(*task.continues);
      if (parent != s->tasks.end() && parent->second.record.owner == task.owner &&
          is_person_message(parent->second.record) &&
          conversation_with(parent->second.record, agent.session) == conversation_with(task, agent.session))
        return turn_conversation.execution_mode;
      return ExecutionMode::manual;
    }
  }
  if (task.later && external(task) && task.work && task.report_to) {
    // Background work inherits a mode only if the task named by `work` is a person's message to
    // the same owner, in the very conversation the work reports to. The inner scope releases the
    // state lock before the store is read.
    bool handed_by_chat = false;
    {
      auto s = StateAccess::state(orch);
      auto handing = s->tasks.find(*task.work);
      handed_by_chat = handing != s->tasks.end() && handing->second.record.owner == task.owner &&
                       is_person_message(handing->second.record) &&
                       conversation_with(handing->second.record, agent.session) == task.report_to;
    }
    if (!handed_by_chat) return ExecutionMode::manual;
    auto chat = store_find_session_by_prefix(orch.store(), *task.report_to);
    if (!chat) {
      log::warn(kThreadsLog, "could not read the chat's mode; its work asks",
                {{"chat", *task.report_to}, {"error", chat.error().message}});
      return ExecutionMode::manual;
    }
    // A missing or ambiguous chat is no error but an empty result, and it also means manual.
    return *chat ? (*chat)->execution_mode : ExecutionMode::manual;
  }
  return ExecutionMode::manual;
}

std::expected<std::optional<SessionRecord>, OrchError> store_find_session_by_prefix(store::Store& store,
                                                                                   std::string_view prefix) {
  auto value = QIV_TRY(orch_store(store::store_session_find_prefix(store, prefix)));
  // Finding nothing is a success holding an empty optional, so callers must test both the error
  // and the value.
  if (!value) return std::nullopt;
  auto session = QIV_TRY(orch_read(SessionRecord::from_json(*value)));
  // A mode never changed since the conversation was made reads as auto.
  if (session.execution_mode_revision == 0) session.execution_mode = ExecutionMode::auto_;
  return session;
}

std::expected<std::string, OrchError> require_turn_chat(const std::optional<std::string>& chat) {
  if (!chat) return std::unexpected(orch_refusal("this turn has no chat"));
  return *chat;
}

std::expected<void, OrchError> conversation_mark_background(store::Store& store, SessionRecord& conversation) {
  // Set on the caller's record, not on a copy, so the caller sees the flag too.
  conversation.background = true;
  auto value = conversation.write_json();
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  return orch_store(store::store_session_put(store, conversation.id, conversation.project, *value));
}

}  // namespace qiv::orchestrate
