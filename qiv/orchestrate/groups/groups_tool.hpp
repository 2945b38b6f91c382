// groups.set: an agent makes or updates, from the person's own words, a named
// group of agents of its project that all follow the group's rules. Names
// that are not agents yet become new agents (their personality their
// standing instructions), existing agents join, and the rules are a rule set
// "group-<id>" saved as a new version whenever its texts change.
//
//   adapters.push_back(std::make_shared<GroupsTool>(orch.weak_from_this(), agent, task));
//   // the model calls groups.set {"name":"Writers","members":[{"name":"editor","role":"edits"}, ...]}
//   // and reads {"group":"g-…","name":"Writers","members":[...],"created":[...],"joined":[...],
//   //            "rules_changed":true}
//
// set_group holds the creation lock (agent_tool_lock) from after its model
// checks to its end, and the state lock only while it looks and plans. The
// group it finds is read again when its members are written, inside that
// write's own transaction, so a member's conversation or read position that
// the group chat recorded meanwhile stays. A group whose name differs only in
// the letter case of letters beyond ASCII has the same id and is found by it.
// When a new member fails to be made, those made before it are ended and
// marked "group-undone:<id>", nothing else is written, and a later call that
// names such an agent with a role makes it anew.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/groups/setup_tool.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kGroupsLog = "qiv_orchestrate::orchestrator::groups";

struct MemberArg {
  std::string name;  // normalised: trimmed, lower-cased, blanks as "-"
  std::string role;
  std::string personality;
  ModelChoice choice;
};

struct GroupArgs {
  std::string name;
  std::vector<MemberArg> members;
  std::optional<std::vector<std::string>> rules;  // none: keep the stored ones
};

struct GroupOutcome {
  std::string group;
  std::string name;
  std::vector<std::string> members;
  std::vector<std::string> created;
  std::vector<std::string> joined;
  bool rules_changed = false;

  Json to_json() const;
};

runtime::ActionDescriptor groups_set_descriptor();

// The argument checks of the tool, in order, each refusal an invalid input
// of `action`.
[[nodiscard]] std::expected<GroupArgs, ToolError> group_args_read(std::string_view action, const Json& input);

// The group whose name equals `name` under ASCII case folding and that has a
// member of this project; records that do not read are skipped.
[[nodiscard]] std::expected<std::optional<Group>, OrchError> find_group_by_name(Orchestrator& orch,
                                                                              std::string_view name);

[[nodiscard]] std::expected<GroupOutcome, OrchError> set_group(Orchestrator& orch, const GroupArgs& args,
                                                               std::string_view agent, std::string_view task,
                                                               std::stop_token stop = {});

// The whole tool call: the checks, the gate ("Make a group only from the
// person's own message, before reading anything else."), set_group.
[[nodiscard]] std::expected<Json, ToolError> groups_set_handle(const std::weak_ptr<Orchestrator>& orch,
                                                               std::string_view agent, std::string_view task,
                                                               std::string_view action, const Json& input,
                                                               std::stop_token stop);

class GroupsTool final : public SetupTool {
 public:
  GroupsTool(std::weak_ptr<Orchestrator> orch, std::string agent, std::string task)
      : SetupTool("groups", groups_set_descriptor(), &groups_set_handle, std::move(orch), std::move(agent),
                  std::move(task)) {}
};

}  // namespace qiv::orchestrate
