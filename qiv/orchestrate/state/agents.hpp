// The orchestrator's agents as one face: copies of agent records taken under
// the state lock, and changes of one record at a time that reach the store
// once the lock is released.
//
//   auto agent = orch.agents().get(name);             // a copy, or none
//   orch.agents().change(name, [](AgentRecord& a) { a.inbox.clear(); });
//
// A face is a small value over its orchestrator; take one where it is used
// and keep the orchestrator, not the face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/state_watch.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/activity.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/orchestrate/state/versioned.hpp"

namespace qiv::runtime::harness {
class SteerQueue;
}  // namespace qiv::runtime::harness

namespace qiv::orchestrate {

struct CallerIdentity;
struct ModelBinding;

// Where a running turn creates agents: the root of its task's origin chain,
// the model its agents get by default, how many agents the root may create
// and how many it has.
struct CreatingTurn {
  std::string root;
  std::string model;
  std::uint32_t limit = 0;
  std::size_t created = 0;
};

inline constexpr std::uint32_t kMaxCreatedAgents = 8;

// What a making of an agent brings besides its spec: the running turn that
// asks for it (its task and the root of that task's tree), the request's id,
// the id of the model change it makes, and the record a creation from a chat
// stores beside the agent (needs the request's id).
//
// A model change is refused while the agent is busy, checked before the
// store write and not again when the binding is entered: a run that starts
// in between would have its lane retired under it. Nothing in the program
// asks for a model change yet; whatever comes to ask for one must hold the
// agent still from the check to the entering.
struct SpawnOptions {
  struct Creator {
    std::string task;
    std::string root;
  };
  std::optional<Creator> creator;
  std::optional<std::string> creation_request;
  std::optional<std::string> model_change;
  std::optional<Json> chat_creation;
};

class OrchAgents {
 public:
  explicit OrchAgents(Orchestrator& orch) : orch_(orch) {}

  // A copy of the agent by its exact name; none for an unknown name.
  std::optional<AgentRecord> get(std::string_view name) const;
  // Copies of every agent, terminated ones included, oldest created_ms
  // first, then by name.
  std::vector<AgentRecord> list() const;
  // The agent's state; none for an unknown agent.
  std::optional<AgentState> state_of(std::string_view agent) const;
  // The agent's scope (empty when it has none); none for an unknown agent.
  std::optional<std::string> scope(std::string_view agent) const;
  // The outside agent program the agent's model names; none for an unknown
  // agent or one that names none.
  std::optional<std::string> program_of(std::string_view agent) const;
  // The binding of the agent's last making; none for an unknown agent or
  // one not made yet.
  std::shared_ptr<const ModelBinding> binding(std::string_view agent) const;
  // The token the model source handed out for that binding; none for an
  // unknown agent or one not made yet.
  std::optional<std::uint64_t> source_token(std::string_view agent) const;
  // The watch the agent's state is published on; none for an unknown agent.
  std::shared_ptr<StateWatch<AgentState>> state_watch(std::string_view agent) const;

  // ---- Changes of one agent (each answers the changed copy, none for an unknown name) ----

  // Adds the task to the agent's running tasks; sets session when given.
  std::optional<AgentRecord> task_started(std::string_view agent, std::string_view task,
                                          std::optional<std::string> session);
  // Removes the task from the running tasks and counts a done or failed end.
  std::optional<AgentRecord> task_ended(std::string_view agent, std::string_view task, TaskState end);
  std::optional<AgentRecord> push_inbox(std::string_view agent, MailParts mail);
  std::optional<AgentRecord> touch(std::string_view agent);  // updated_ms now
  // Sets the agent's state, publishes it on its watch and emits agent_state;
  // nothing at all when the state is unchanged.
  void update_state(std::string_view agent, AgentState state);
  // Sets the agent's state from its live running tasks: idle, waiting when
  // all wait, else running. A terminated agent keeps its state, and so does
  // a suspended one unless `lift`.
  void recompute_state(std::string_view agent, bool lift);
  // Ends steering into the task's turn and hands the messages the turn did
  // not take to the agent as mail from "?", in order, in `thread`; one hold
  // of the lock, so every message reached the turn or lands in the inbox.
  void steering_to_inbox(std::string_view task, std::string_view agent,
                         const std::shared_ptr<runtime::harness::SteerQueue>& queue,
                         const std::optional<std::string>& thread);

  // ---- Messages between agents (state/messages.hpp) ----

  // Carries a message from the caller to the agent `receiver`: straight into
  // a running turn of the receiver the message belongs to (true), or into
  // its inbox (false). Either way the message is stored as a MessageEdge and
  // announced with a `message` event.
  //
  // Refusals: "an empty message", "message context exceeds its size limit"
  // (over 8192 bytes), "no agent named `<receiver>`", "agent `<receiver>` is
  // terminated", "pending message context is full" (the receiver's waiting
  // context would pass 65536 bytes), or the running turn's own refusal.
  [[nodiscard]] std::expected<bool, OrchError> deliver_message(const CallerIdentity& caller, std::string_view receiver,
                                                               std::string_view text, std::string_view context,
                                                               std::optional<std::string> thread);

  // ---- Contacts between agents ----

  // Whether `from` may hand work to or message `to` within `task`.
  bool can_reach(std::string_view from, std::string_view task, std::string_view to) const;
  // Whether the two agents are in contact only through a group they share.
  bool group_only_contact(std::string_view from, std::string_view to) const;
  // Whether the chain of agent origins passes a contact through a shared
  // group alone; true when the chain does not end.
  bool origin_chain_has_group_contact(const Origin& origin, std::string_view to) const;
  bool allows_mutation(std::string_view agent) const;
  // The agent `asked` names that `from` may reach within `task`, or the
  // refusal to show the calling tool.
  [[nodiscard]] std::expected<std::string, std::string> resolve_reachable(std::string_view from, std::string_view task,
                                                                          std::string_view asked) const;
  // As resolve_reachable, allowing only the agents of `allowed`.
  [[nodiscard]] std::expected<std::string, std::string> resolve_listed(std::string_view from,
                                                                       std::span<const std::string> allowed,
                                                                       std::string_view asked) const;
  // Where a turn of `agent` running `task` creates an agent (see
  // CreatingTurn).
  [[nodiscard]] std::expected<CreatingTurn, OrchError> creation_context(std::string_view agent,
                                                                        std::string_view task) const;

  // Writes the copy whole under "orch_agent" (id "<project>/<name>"), scope
  // the project, unless a newer version of the record was written already.
  // Failures are logged.
  void persist(const AgentCopy& copy);

  // Applies `change` to the agent's record under the state lock and persists
  // the result; nothing when there is no such agent. `change` sees only the
  // record and must not take the state lock.
  std::optional<AgentRecord> change(std::string_view name, const std::function<void(AgentRecord&)>& change);
  // The same for a change that may find nothing to do: persisted only when
  // `change` answers true. None for an unknown name or when nothing changed.
  std::optional<AgentRecord> change_if(std::string_view name, const std::function<bool(AgentRecord&)>& change);
  // A change kept in memory only, for the bookings of a running turn that
  // come too often to store one by one: the agent's next persisted change
  // carries it. Nothing for an unknown name.
  void change_in_memory(std::string_view name, const std::function<void(AgentRecord&)>& change);
  // The tool call the agent's turn runs now; nothing for an unknown name.
  void set_current_call(std::string_view name, CurrentCall call);

  // ---- Making agents (state/entering.cpp) ----

  // The checks of a making before its store write, in one hold: "the agent
  // is busy" when `needs_idle` and it is not idle, "the creating turn is no
  // longer active" when the creator's task ended or was stopped or its
  // owner is gone, suspended or terminated. Answers the live record of an
  // agent made again and the version it was read at; none for a new agent.
  [[nodiscard]] std::expected<std::optional<std::pair<AgentRecord, std::uint64_t>>, OrchError> making_check(
      std::string_view name, bool needs_idle, const std::optional<SpawnOptions::Creator>& creator) const;
  // Enters the agent as its making stored it, with its binding, program and
  // the model source's token, and publishes its state. When the agent
  // changed after `read_version` (making_check), its live record is made
  // again through `remake` instead, so nothing it gained meanwhile is lost,
  // and that record is persisted. Answers the record now held.
  AgentRecord enter_made(AgentRecord stored, std::uint64_t read_version,
                         const std::function<AgentRecord(AgentRecord)>& remake,
                         std::shared_ptr<const ModelBinding> binding, std::optional<std::string> program,
                         std::uint64_t source_token);
  // Takes in the stored agent of admitted work (memory only): entered when
  // absent; an agent with no running task takes its state, running tasks
  // and current task, and publishes the state.
  void enter_admitted(const AgentRecord& agent);

  // What the project's agents are doing now (state/activity.hpp).
  ProjectActivity activity() const;

 private:
  Orchestrator& orch_;
};


}  // namespace qiv::orchestrate
