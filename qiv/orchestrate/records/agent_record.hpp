// AgentRecord: an agent as the orchestrator keeps it, stored as a record of
// kind "orch_agent" whose id is "<project>/<name>" and whose scope is the
// project.
//
// Written: creation_request, creation_task and creation_root only when
// present; current_task, session and last_context as null when none; every
// other key always (17 to 20 keys). Read from an object (name, project, scope,
// spec, state and created_ms required) or an array of up to 20 elements.
//
//   Json value = agent.write_json();
//   auto agent = AgentRecord::read_json(value);
//   auto by_name = read_agents_by_name(values);   // a project's stored agents
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/mail.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/orchestrate/records/usage.hpp"
#include "qiv/runtime/events/turn_records.hpp"

namespace qiv::orchestrate {

// How one model request's context was spent; the harness's own record.
using runtime::ContextReport;

inline constexpr std::string_view kAgentRecordKind = "orch_agent";
// The receipt of an agent made from a chat, keyed by its creation request, so
// the same request answers the same agent.
inline constexpr std::string_view kChatCreationKind = "orch_chat_creation";

struct AgentRecord {
  std::optional<std::string> creation_request;  // "chat-create:<request id>" for an agent made from a chat
  std::string name;
  std::string project;
  std::string scope;  // the agent's own context entry in the store's projects
  std::optional<std::string> creation_task;
  std::optional<std::string> creation_root;
  AgentSpec spec;
  AgentState state = AgentState::idle;
  std::optional<std::string> current_task;  // the first of `running`
  std::vector<std::string> running;
  std::optional<std::string> session;
  std::string model;
  std::string account;
  Usage usage = Usage::zero();
  std::uint32_t tasks_done = 0;
  std::uint32_t tasks_failed = 0;
  std::optional<ContextReport> last_context;
  std::vector<Mail> inbox;  // oldest first
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;

  Json write_json() const;
  [[nodiscard]] static std::expected<AgentRecord, rec::ReadError> read_json(const Json& value);
};

// The store id of an agent's record: "<project>/<name>".
std::string agent_record_id(std::string_view project, std::string_view name);

// The spec of an agent another one makes for work of its own (a schedule's
// runs): the maker's settings (model, profile, tools, skills, budget,
// delegates, its right to change things without asking and the rest) with
// the name, role, instructions and standing given and the maker as parent.
// Not the maker's face (title, description, look), which the new name
// replaces, nor its groups: a group lists its members itself, and an agent
// joins one only through the group.
AgentSpec agent_spec_for_child(const AgentRecord& maker, std::string name, std::string role, std::string instructions,
                               std::string standing);

// A colleague an agent creates: agent_spec_for_child without the creator's
// delegates and with allow_mutate off.
AgentSpec colleague_spec(const AgentRecord& creator, std::string name, std::string role, std::string instructions,
                         std::string standing);

// A project's stored agent records (as the store lists them) by name; of two
// records with one name the later in the list wins. The first value that does
// not read fails the whole call.
[[nodiscard]] std::expected<std::map<std::string, AgentRecord>, rec::ReadError> read_agents_by_name(std::span<const Json> values);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::AgentRecord> {
  using T = qiv::orchestrate::AgentRecord;
  static constexpr std::string_view name = "AgentRecord";
  static constexpr auto fields =
      Table{defaulted("creation_request", &T::creation_request, omit_none),
            required("name", &T::name),
            required("project", &T::project),
            required("scope", &T::scope),
            defaulted("creation_task", &T::creation_task, omit_none),
            defaulted("creation_root", &T::creation_root, omit_none),
            required("spec", &T::spec),
            required("state", &T::state),
            defaulted("current_task", &T::current_task, always),
            defaulted("running", &T::running, always),
            defaulted("session", &T::session, always),
            defaulted("model", &T::model, always),
            defaulted("account", &T::account, always),
            defaulted("usage", &T::usage, always),
            defaulted("tasks_done", &T::tasks_done, always),
            defaulted("tasks_failed", &T::tasks_failed, always),
            defaulted("last_context", &T::last_context, always),
            defaulted("inbox", &T::inbox, always),
            required("created_ms", &T::created_ms),
            defaulted("updated_ms", &T::updated_ms, always)};
};

// Compiled once, in agent_record.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::AgentRecord);
