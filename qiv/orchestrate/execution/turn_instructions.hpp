// The texts an agent's turn carries into the harness: its contacts, the
// sentence on approvals and the agent's instructions.
//
//   auto contacts = turn_contacts(orch, agent);
//   auto approval = turn_approval_text({.automation_step = false, .approval_route = true});
//   prompts.instructions = turn_instructions(base, agent.spec, contacts, approval);
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct AgentProfile;

inline constexpr std::string_view kAsksForApproval =
    "Some changes ask for approval first: call the action, it runs or the person decides. You are not read-only.";
inline constexpr std::string_view kChangesWithoutAsking = "You make changes without asking.";

struct TurnContact {
  std::string name;
  std::string role;
  friend bool operator==(const TurnContact&, const TurnContact&) = default;
};

// Every other agent of the orchestrator that is not terminated and that the
// agent's delegates_to names ("*" names all), sorted by name. Reads the
// names and roles only, never a copy of every record.
std::vector<TurnContact> turn_contacts(Orchestrator& orch, const AgentRecord& agent);

struct ApprovalFacts {
  bool automation_step = false;  // the task belongs to an automation run
  bool approval_route = false;   // the orchestrator has an approval route
  bool allow_mutate = false;     // the agent's spec allows changes
  bool changes_need_asking = true;
};

struct ApprovalText {
  std::optional<std::string_view> text;
  bool changes_without_asking = false;
};

// An automation step, or a task where the person decides, asks for approval;
// else an agent allowed to change things whose changes need no asking makes
// them without asking; else nothing is said.
ApprovalText turn_approval_text(const ApprovalFacts& facts);

// The base instructions: the agent's own when not blank, else those of its
// profile (the profile settings' "instructions"), else `fallback`.
std::string turn_base_instructions(const AgentSpec& spec, std::span<const AgentProfile> profiles,
                                   std::string_view fallback);

// The tools the agent's profile offers at most: the "tools" patterns of its
// settings; none when it names no profile or its profile lists no tools.
std::optional<std::vector<std::string>> profile_tool_patterns(const AgentSpec& spec,
                                                              std::span<const AgentProfile> profiles);

// The base, then who the agent is, the approval sentence, its contacts and
// the role the person set.
std::string turn_instructions(std::string_view base, const AgentSpec& spec, std::span<const TurnContact> contacts,
                              std::optional<std::string_view> approval);

// agents.delegate and agents.wait with contacts, diagram.create with
// diagrams, each added to `offered` when not there yet.
void add_always_offered(std::vector<std::string>& offered, bool has_contacts, bool diagrams);

}  // namespace qiv::orchestrate
