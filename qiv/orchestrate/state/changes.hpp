// What the orchestrator's task and agent changes compute apart from the
// orchestrator itself: the waiting note of a task, the key under which a task
// remembers an approval decision, and the record-level step of starting a task
// on an agent. The changes themselves are members of the faces OrchTasks
// (tasks.hpp) and OrchAgents (agents.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/rules.hpp"

namespace qiv::orchestrate {

// The wait target that stands for the person's answer; every other target is
// a task id.
inline constexpr std::string_view kAnswerTarget = "@answer";

// The note a waiting task shows: "your answer" when any target is the answer,
// then "tasks " and the other targets (in order, repeats kept) joined with
// ", "; the two parts joined with "; ". No targets give the empty text.
//   {"@answer", "t1", "t2"} -> "your answer; tasks t1, t2"
std::string waiting_note_text(std::span<const std::string> targets);

// The key of one call for remembered decisions: the first 32 hex digits of
// the BLAKE3 digest of the action name, a line feed and the input's compact
// JSON text.
std::string decision_key(std::string_view action, const Json& input);

// Adds the task to the agent's running tasks unless it is there already;
// current_task becomes the oldest running task.
void add_running_task(AgentRecord& agent, std::string_view task);

// What a run of a task starts with.
struct RunFacts {
  std::string model;
  std::uint32_t brief_tokens = 0;
  struct Rules {
    std::vector<RuleRef> applied;
    std::uint64_t held_back = 0;
  };
  std::optional<Rules> rules;  // none: the task keeps the rules it had
};

// One mail put into an agent's inbox by the task-completion flow.
struct MailParts {
  std::string from;  // the sender
  std::string text;
  std::string task;  // the task the mail is about
  std::optional<std::string> thread;
  bool result = false;  // the report of a task that ended
};

}  // namespace qiv::orchestrate
