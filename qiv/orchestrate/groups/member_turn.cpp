/*
 * Turns a group's unseen messages into one task of the member agent, blocks until that task ends,
 * and posts its answer back to the group. The Group passed in is only read: new threads and
 * cursors go to the host's group store, so a caller has to load the group again before the next
 * turn to see them. Errors travel as OrchError and become plain text in group_member_turn. An
 * answer is posted and the cursor moved only after a done task with a non-blank result.
 */
#include "qiv/orchestrate/groups/member_turn.hpp"

#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

namespace {

// The state's name as the failure shows it: "Cancelled", "Failed", ...
std::string state_variant_name(TaskState state) {
  std::string name(task_state_name(state));
  // Shifts an ASCII lower-case first letter by its offset from 'a', so a name "failed" becomes
  // "Failed". The empty check comes first because name[0] is read after it.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

}  // namespace

std::optional<std::string> group_turn_failure(const TaskRecord& task) {
  // The task's own error wins over the state name, so a cancelled task whose error is "cancelled"
  // gives that text and not "the task ended Cancelled".
  if (task.state != TaskState::done) return task.error ? *task.error : "the task ended " + state_variant_name(task.state);
  if (trim_unicode_whitespace(task.result.value_or("")).empty()) return "no reply";
  return std::nullopt;
}

std::expected<std::string, OrchError> open_agent_conversation(Orchestrator& orch, std::string_view agent) {
  auto record = orch.agents().get(agent);
  if (!record) return std::unexpected(unknown_agent_error(agent));
  if (record->state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
  QIV_TRY(refuse_agent_program(*record));
  // Reached only after every check on the agent, so a refused agent leaves no unused conversation
  // in the store.
  auto made = QIV_TRY(session_insert_new(orch.store(), record->scope));
  return made.id;
}

std::expected<std::optional<std::string>, std::string> group_member_turn(GroupHost& host, const Group& group,
                                                                         const Member& member,
                                                                         std::span<const LiveMember> live,
                                                                         std::stop_token stop) {
  const auto text_of = [](const OrchError& error) { return std::unexpected(error.full_text()); };
  // One key, such as "p1/bob", indexes both the group's threads and its cursors.
  const std::string key = member.key();
  auto orch = host.member_conversations(member.project);
  if (!orch) return text_of(orch.error());

  std::string thread;
  if (auto it = group.threads.find(key); it != group.threads.end()) {
    thread = it->second;
  } else {
    auto opened = open_agent_conversation(**orch, member.agent);
    if (!opened) return text_of(opened.error());
    // Recorded before any message is read, so a turn that fails or ends later still leaves the
    // conversation for the next one to reuse. It must also precede the move out of `opened` below.
    if (auto kept = group_set_thread(host.group_store(), group.id, key, *opened); !kept) return text_of(kept.error());
    thread = std::move(*opened);
  }

  auto messages = store_list_group_messages(host.group_store(), group.id);
  if (!messages) return text_of(messages.error());
  std::optional<std::string> newest;
  // Taken from the same list the transcript is built from, before the task starts; reading it
  // after the wait would skip messages posted meanwhile.
  if (!messages->empty()) newest = messages->back().id;
  std::optional<std::string> cursor;
  if (auto it = group.cursors.find(key); it != group.cursors.end()) cursor = it->second;

  TaskSpec spec;
  spec.objective = group_transcript(live, *messages, member, cursor);
  if (spec.objective.empty()) return std::nullopt;
  spec.context = group_chat_preface(live, member);
  spec.thread = std::move(thread);
  spec.group_turn = true;
  auto task = create_task_and_dispatch(**orch, member.agent, std::move(spec));
  if (!task) return text_of(task.error());
  auto ended = wait_task_end(**orch, *task, std::move(stop));
  if (!ended) return text_of(ended.error());

  if (auto failure = group_turn_failure(*ended)) return std::unexpected(std::move(*failure));
  // Copied into its own string in this statement, because the temporary that value_or returns is
  // gone at the end of it.
  std::string answer(trim_unicode_whitespace(ended->result.value_or("")));
  auto posted = group_post_message(host.group_store(), group.id, member, answer, false, (*orch)->now_ms());
  if (!posted) return text_of(posted.error());
  // A cursor that could not move shows the member these messages again.
  std::ignore = group_set_cursor(host.group_store(), group.id, key, posted->id, newest);
  // Comes after the post, so a page that reloads the group on this event finds the answer.
  host.publish_ext("qiv:group", Json::object({{"id", group.id}}));
  return answer;
}

}  // namespace qiv::orchestrate
