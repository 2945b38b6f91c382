// The orchestrator registry: the program's one table of open orchestrators,
// one per project, opened on first use, each with approvals of its own bound
// to its project, and all their events relayed onto one shared channel.
//
//   auto registry = std::make_shared<OrchestratorRegistry>(opener, approver);
//   auto orch = QIV_TRY(registry->orchestrator_for(runtime, project));   // opened once
//   auto feed = registry->subscribe();                                  // every project's events
//
// The table's lock is held while the opener runs, so two first uses of one
// project open it once and the second waits for the first. Orchestrators are
// never removed. Each opened orchestrator gets a relay thread that runs
// until its orchestrator is gone or the registry ends (the registry stops
// and joins its relays when it goes).
//
// Orchestration is what the host keeps of the first engine: the registry,
// or else the one orchestrator a program without an opener was given.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/project.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/interact/interaction/error.hpp"
#include "qiv/interact/interaction/relay.hpp"
#include "qiv/interact/limits.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/sdk/agent_runtime.hpp"

namespace qiv::interact {

// Opens a project's orchestrator (the desktop's opens it with the built-in
// `coordinator` profile).
class OrchestratorOpener {
 public:
  virtual ~OrchestratorOpener() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<orchestrate::Orchestrator>, InteractError> open(
      const sdk::AgentRuntime& runtime, const Project& project, std::shared_ptr<runtime::Approvals> approvals) = 0;
};

class OrchestratorRegistry {
 public:
  OrchestratorRegistry(std::shared_ptr<OrchestratorOpener> opener, std::shared_ptr<runtime::ApprovalAsker> approver);
  OrchestratorRegistry(const OrchestratorRegistry&) = delete;
  OrchestratorRegistry& operator=(const OrchestratorRegistry&) = delete;
  ~OrchestratorRegistry();

  // The project's orchestrator, opened now when the table has none (the
  // opener's error leaves the table unchanged).
  [[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, InteractError> orchestrator_for(
      const sdk::AgentRuntime& runtime, const Project& project);

  // Every open orchestrator, in no fixed order.
  std::vector<std::shared_ptr<orchestrate::Orchestrator>> orchestrators();

  // A feed of every open orchestrator's events from now on.
  OrchEventFeed subscribe() const { return events_.subscribe(); }

 private:
  std::shared_ptr<OrchestratorOpener> opener_;
  std::shared_ptr<runtime::ApprovalAsker> approver_;
  OrchEventChannel events_{kOrchEventsCapacity};
  Guarded<std::map<std::string, std::shared_ptr<orchestrate::Orchestrator>, std::less<>>> table_{
      "orchestrator registry"};
  ThreadSet relays_;  // declared last: stopped and joined before the channel goes
};

struct Orchestration {
  std::shared_ptr<OrchestratorRegistry> registry;
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;  // used when there is no registry

  std::vector<std::shared_ptr<orchestrate::Orchestrator>> orchestrators() const;
  // Finds the open orchestrator with a task whose waiting question has the
  // id ("that question is no longer waiting" when none has) and answers it.
  [[nodiscard]] std::expected<void, InteractError> answer_question(std::string_view question,
                                                                   runtime::ApprovalDecision decision) const;
  // The registry's shared feed, else the orchestrator's own, else a feed
  // that reports itself closed.
  OrchEventFeed subscribe() const;
};

// A stored record that does not read as its form: its kind, its id (the
// value's string `id`; empty when it has none) and why it does not read.
struct UnreadableRecord {
  std::string kind;
  std::string id;
  std::string reason;
  friend bool operator==(const UnreadableRecord&, const UnreadableRecord&) = default;
};

// The kind an UnreadableRecord has for a project whose stored work did not
// open as a whole (a record of its agents that does not read, say): its id
// is the project's.
inline constexpr std::string_view kProjectWorkKind = "project_work";

// What stored work names: the sorted ids, without repeats, of the projects
// with schedules, automation runs pending, running or waiting for approval,
// or tasks not yet done, failed or cancelled; and the records of those kinds
// that do not read, in the order listed (schedules, runs, tasks), which name
// no project.
struct StoredWork {
  std::vector<std::string> projects;
  std::vector<UnreadableRecord> unreadable;
};

// One damaged record costs only itself: it is logged ("a stored record does
// not read; it is left as it is") and given back among `unreadable`. A store
// failure fails the whole computation.
[[nodiscard]] std::expected<StoredWork, InteractError> projects_with_stored_work(store::Store& store);

// Opens the orchestrator of every project with stored work (after the
// engine's own) and answers the stored records that did not read. A project
// that is gone is skipped with the warning "work names a project that is
// gone"; a store failure or an opener error ends it.
[[nodiscard]] std::expected<std::vector<UnreadableRecord>, InteractError> open_stored_work(
    OrchestratorRegistry& registry, const sdk::AgentRuntime& runtime);

}  // namespace qiv::interact
