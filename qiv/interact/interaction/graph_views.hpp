// The orchestration graph's node views: one agent (AgentNode, 18 to 22 keys)
// and one task (TaskNode, 30 to 34 keys), written from the orchestrator's
// records and what the graph builder knows beside them.
//
//   Json node = agent_node(record, {.session = snapshot, .context = ContextUse{900, 8000}});
//   Json task = task_node(record, {.elapsed_ms = 1200, .waiting_for = {"t2"}});
//
// Node ids: "agent:<name>", "task:<id>", "art:<artifact id>"; an `Edge`'s
// ends hold such ids. Beside the nodes: a scheduled task's run (`RunView`),
// an agent as a contact and one automation run in a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/automation/listing.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"
#include "qiv/orchestrate/records/task_record.hpp"

namespace qiv::interact {

// An agent's use of its context budget.
struct ContextUse {
  std::uint32_t tokens = 0;
  std::uint32_t budget = 0;
};

// What an agent is doing now. The input only names the activity in the
// agent's label: the node's `step` is {task, action, since_ms}.
struct AgentStep {
  std::string task;
  std::string action;
  Json input;
  std::uint64_t since_ms = 0;
};

struct AgentNodeExtras {
  std::optional<model::SessionSnapshot> session;
  std::optional<ContextUse> context;
  std::optional<AgentStep> step;
};

struct TaskNodeExtras {
  std::uint64_t elapsed_ms = 0;
  std::vector<std::string> waiting_for;
};

enum class EdgeKind : std::uint8_t { owns, delegated, depends_on, parent, may_delegate, message, produced, input };

struct Edge {
  EdgeKind kind = EdgeKind::owns;
  std::string from;
  std::string to;
  std::optional<std::string> label;
  friend bool operator==(const Edge&, const Edge&) = default;
};

// One run of a scheduled task; `at` is the time as people read it in the
// schedule's time zone.
struct RunView {
  std::string task;
  orchestrate::TaskState state = orchestrate::TaskState::pending;
  std::string at;
  std::uint64_t at_ms = 0;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::vector<orchestrate::ArtifactRef> outputs;
  std::uint32_t attempts = 0;
  std::optional<std::string> waiting_on;
  friend bool operator==(const RunView&, const RunView&) = default;
};

Json agent_node(const orchestrate::AgentRecord& agent, const AgentNodeExtras& extras);
Json task_node(const orchestrate::TaskRecord& task, const TaskNodeExtras& extras);
// An agent as a contact (5 to 7 keys).
Json agent_contact(const orchestrate::AgentRecord& agent);
// One automation run in a list (always nine keys).
Json run_summary_view(const orchestrate::RunSummary& run);

}  // namespace qiv::interact

template <>
struct qiv::rec::EnumForm<qiv::interact::EdgeKind> {
  static constexpr std::string_view names[] = {"owns",         "delegated", "depends_on", "parent",
                                               "may_delegate", "message",   "produced",   "input"};
};

template <>
struct qiv::rec::Form<qiv::interact::Edge> {
  using T = qiv::interact::Edge;
  static constexpr std::string_view name = "Edge";
  static constexpr auto fields = Table{required("kind", &T::kind), required("from", &T::from),
                                       required("to", &T::to), optional("label", &T::label, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::interact::RunView> {
  using T = qiv::interact::RunView;
  static constexpr std::string_view name = "RunView";
  static constexpr auto fields =
      Table{required("task", &T::task),           required("state", &T::state),
            required("at", &T::at),               required("at_ms", &T::at_ms),
            optional("result", &T::result, always),       optional("error", &T::error, always),
            required("outputs", &T::outputs),     required("attempts", &T::attempts),
            optional("waiting_on", &T::waiting_on, always)};
};
